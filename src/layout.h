// cmdfmt's layout of a script (layout.cpp says what it is), shared by cmdfmt
// and the language server's formatting.
#pragma once

#include <cstdint>
#include <string>

namespace layout {

// A read or write that failed, with its reason.
struct Failure {
    std::string reason;
};

struct Result {
    bool stops = false;    // cmdpack stops on the script, which is then not laid out
    std::string error;     // where, as cmdlint's text form says it, for a file of that name
    // Where: the error's offset, and the line of the command it is in.
    std::uint64_t stopsAt = 0, commandLine = 0;
    bool differs = false;  // the layout differs from the original, where compared or found so
};

// Lays out the script in the regular file original, read from its start, to
// the file to (none: -1); compare: find whether the two differ. A layout that
// is found to be the original (differs false) is not written: the original
// is its own layout. Memory stays flat. A failed read or write throws a
// Failure, and so does a file that changes while it is read (its status
// compared before and after). characters: the error's line may show its
// characters, where the locale is UTF-8, as cmdlint's does.
Result lay(int original, int to, bool compare, const char* name, bool characters);

// The first size bytes of the file from, written to the file to where it
// stands: copied in the kernel where it can, else through a buffer. A failed
// read or write throws a Failure; a file found shorter than size, what the
// layout throws where the file changed under it.
void copyStart(int from, int to, std::uint64_t size);

}  // namespace layout
