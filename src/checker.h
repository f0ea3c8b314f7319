// The checker that cmdlint's command line and its language server share: it
// reads a script by the rules cmdpack follows, from a byte source (a file
// descriptor, or a document in memory), and hands each diagnostic and each
// command's record to a sink. The text, gnu, json and --map forms of the
// command line, and the language server's diagnostics and hovers, are sinks.
// Beside it: the codes of what it reports (codes.h), the words its messages
// name bytes and characters with (words.h), the text form (text_form.cpp) and
// the certain fixes' agreement and confirmation (fixes.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "codes.h"
#include "companion.h"
#include "words.h"

namespace checker {

struct Position {
    std::uint64_t offset, line, column;  // from 0, from 1, from 1 (in bytes)
};

// The bytes of a diagnostic's line around its position, for the text form:
// up to before bytes before it and after bytes after it.
constexpr std::size_t before = 60, after = 40;
struct Window {
    unsigned char bytes[before + 1 + after];
    std::size_t size = 0, caret = 0;  // the position is bytes[caret]
    bool cutBefore = false, cutAfter = false;
    bool open = false;  // the line goes on past the bytes copied so far
};

// A diagnostic's message, built when it is asked for: a sink asks only for
// those it shows, so that a script of millions of slips costs no more than
// counting those past what is shown. It lives as long as the diagnostic.
struct Message {
    std::string operator()() const { return build(context).text; }
    Words words() const { return build(context); }
    Words (*build)(const void*);
    const void* context;
};
// The message that build, a callable returning its text or its Words, makes.
template <class Build>
Message messageOf(const Build& build) {
    return {[](const void* context) -> Words { return (*static_cast<const Build*>(context))(); }, &build};
}

// The certain fix of a diagnostic, where it has one: the edit that writes what
// was most likely meant, which cmdlint --fix applies and the server prefers
// where the fixes' confirmation keeps it (fixes.h). It replaces tokens that
// the checker has just read: the bytes from from to to, on the diagnostic's
// line, are replaced by with (a "0x" number's digits and the hexadecimal
// after them, a letter, a text's trailing blanks and the white space after
// it, the end of a comment that ends the input, a word of letters that stand
// for digits, the byte order mark).
struct Fix {
    std::uint64_t from, to;
    std::string with, title;
    Position at;  // where from stands
    Code code = missing;
    std::uint64_t command = 0;  // the offset of the command, or comment, of its diagnostic
};
// A diagnostic's certain fix, built when it is asked for, as its message is,
// by the checker from the bytes it holds: false where it has none. Its from,
// to, with and title are set. It lives as long as the diagnostic.
struct Certain {
    bool operator()(Fix& fix) const { return build != nullptr && build(context, fix); }
    bool (*build)(const void*, Fix&) = nullptr;
    const void* context = nullptr;
};
// The certain fix that build, a callable taking the Fix to set and returning
// whether there is one, makes.
template <class Build>
Certain certainOf(const Build& build) {
    return {[](const void* context, Fix& fix) -> bool { return (*static_cast<const Build*>(context))(fix); }, &build};
}

struct Diagnostic {
    Code code;
    Position position;
    Message message;
    Position command;  // the letter of the command it belongs to, or of the comment it is in
    bool inCommand;    // false for one in a comment, or before the first command
    const Window* window;  // its line, for a sink that asks for windows; else null
    Certain fix{};         // its certain fix, where it has one
};

// A command's record as cmdpack writes it, and where the command stands.
struct Record {
    std::uint64_t index;   // from 0
    std::uint64_t offset;  // where it begins in cmdpack's output
    std::uint64_t size;    // its bytes when whole
    Position letter;       // its command letter
    std::uint64_t end;     // where the reader stands after it: after its last argument (and the white space
                           // dropped after a text of the full 255 bytes), or after the byte where cmdpack stops
    std::uint64_t last;    // the same, but before that white space: after the last byte of the command that
                           // cmdpack reads into its record, or where it stops
    unsigned char command, prefix;
    std::uint32_t number, month, day, year;
    std::size_t fields;  // of prefix, number, the date: how many were read (0 to 3), for a record cut short
    bool hasText;          // the text is read, and written: it ends on its line by 255 bytes
    std::uint32_t length;  // the text's, with its zero
    unsigned char text[companion::longestText + 1];
    bool stops;             // cmdpack stops at this command
    bool past;              // cmdpack has stopped at an earlier one: none of this one is written
    std::uint64_t written;  // the bytes of it that cmdpack writes: size, or fewer where it stops
};

// The first directive since the last command that turns warnings off for the
// next command, which may never come, and how many such directives there are.
struct Uncovered {
    Position at{};
    std::uint64_t count = 0;
};

// What the checker carries from one command to the next, where it stands
// before a command letter: a check resumed from it goes on as the whole one.
struct Resume {
    Position at;  // where the reader stands
    std::uint64_t written = 0, index = 0;  // cmdpack's output so far, and the records
    bool stopped = false, seenCommand = false, crlfSeen = false;
    unsigned lineEnds = 0;  // the kinds of line end seen: 1 for LF, 2 for CRLF
    Codes fileDisabled = 0, pendingDisabled = 0;
    std::uint64_t explainedLine = 0;
    Uncovered uncovered;
    std::uint64_t stop = 0;  // where stopped: the byte where cmdpack stops, where the bytes past it begin
};

// The script as cmdpack reads it, a token at a time: every byte of the input
// belongs to exactly one token, and the tokens, in the order they are handed
// out, join to give it back. A number is a token for its sign and one for its
// digits, each of its field's kind; a comment is a directive where it reads
// as one, well formed; white space is a run of it on one line, each newline a
// token of its own; and past the stop is one token, from the byte where
// cmdpack stops (the first that it does not take, where it stops on one) to
// the end of the input: what the checker reads there is no part of cmdpack's
// reading. A token is a range of offsets, handed out once the reader has read
// past it: its bytes may be gone from the buffer by then, so that no token
// holds the input, however long.
#define CMDLINT_TOKENS(X) \
    X(letter) X(prefix) X(number) X(month) X(day) X(year) X(text) X(comment) X(directive) X(white) X(newline) X(past)
enum class Kind : unsigned char {
#define CMDLINT_KIND(kind) kind,
    CMDLINT_TOKENS(CMDLINT_KIND)
#undef CMDLINT_KIND
};
inline constexpr const char* kindNames[] = {
#define CMDLINT_KIND_NAME(kind) #kind,
    CMDLINT_TOKENS(CMDLINT_KIND_NAME)
#undef CMDLINT_KIND_NAME
};
#undef CMDLINT_TOKENS
struct Token {
    Kind kind;
    std::uint64_t from, to;  // its bytes' offsets, to past the last
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual void diagnostic(const Diagnostic& diagnostic) = 0;
    // Each command read, the one where cmdpack stops and those read past it
    // (past) included; false ends the check there.
    virtual bool record(const Record&) { return true; }
    bool windows = false;  // the diagnostics carry their windows
    bool warningWindows = true;  // with windows: those of warnings too
    // Warnings at this offset or past it are only counted, in counted: for
    // a sink that keeps the first diagnostics in position order, once it has
    // all it keeps. Errors, one a line at most, are all handed out.
    std::uint64_t countFrom = ~std::uint64_t{0};
    std::uint64_t counted = 0;
    bool records = false;  // record() is called
    // With checkpoints, checkpoint() is called where the check could be
    // resumed from, every checkpointSpacing bytes or so.
    virtual void checkpoint(const Resume&) {}
    bool checkpoints = false;
    // With tokens, token() is called for each token, in the order of the
    // input, from where the check starts (or resumes) to where it ends. A
    // sink that does not ask for them costs the check nothing.
    virtual void token(const Token&) {}
    bool tokens = false;
};

// Where the bytes come from: a file descriptor, or bytes in memory. The bytes
// read from a descriptor are written to keep as well, where it is given, as
// they come: a script read once (a pipe's) is kept to be read again, as far
// as it is read.
struct Source {
    int fd = -1;
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
    int keep = -1;
    ssize_t read(unsigned char* to, std::size_t room) {
        if (fd >= 0) {
            ssize_t got = companion::readSome(fd, to, room);
            if (got > 0 && keep >= 0 && !companion::writeAll(keep, to, static_cast<std::size_t>(got))) return -1;
            return got;
        }
        std::size_t n = size < room ? size : room;
        if (n == 0) return 0;  // bytes may be null then (an empty vector's)
        std::memcpy(to, bytes, n);
        bytes += n;
        size -= n;
        return static_cast<ssize_t>(n);
    }
};

struct Options {
    Codes disabled = 0;  // the warnings turned off
    Codes failing = 0;   // the warnings that fail the run
};

// Checks a whole script; returns whether a diagnostic fails the run. error is
// set to the errno of a failed read, which ends the input.
// from: where to resume a check of a document in memory (source, whole), or
// null for the start.
bool check(Source source, const Options& options, Sink& sink, int& error, const Resume* from = nullptr);
extern const std::size_t checkpointSpacing;

// A checker kept to read a few bytes at a time, each run from a fresh start
// as a whole script whose first byte stands at an offset, its diagnostics and
// records handed to sink: the fixes' confirmation reads the bytes of each fix
// with one, and the original's beside them.
class Rereading {
public:
    Rereading(const Options& options, Sink& sink);
    ~Rereading();
    Rereading(const Rereading&) = delete;
    Rereading& operator=(const Rereading&) = delete;
    // The bytes, whose first stands at offset at (line 1, column 1).
    void run(const unsigned char* bytes, std::size_t size, std::uint64_t at);

private:
    struct Kept;
    Kept* kept;
};

// A fault of this program, not of the script: it stops, saying so, before it
// could read outside its buffer or show a wrong place.
[[noreturn, gnu::cold]] void broken(const char* what);
// The text form of a diagnostic (text_form.cpp), cmdlint's default, in colour or not; a
// warning that fails the run (made) is shown as an error, named by its option.
// characters: in a UTF-8 locale, the script's characters are shown as they
// are, in a line of UTF-8 and where the message gives one with its code point
// (the text form); else every byte outside 0x20-0x7E is \xHH, as in the gnu
// form. The locale is loaded where a character outside ASCII is to be shown.
std::string textForm(const char* name, const Diagnostic& diagnostic, bool color, bool made, bool characters);
// The same, at the end of line, whose room serves from one diagnostic to the
// next: the command line writes millions of them at the pace of their bytes.
void textForm(std::string& line, const char* name, const Diagnostic& diagnostic, bool color, bool made,
              bool characters);
}  // namespace checker
