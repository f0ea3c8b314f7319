// The codes of cmdlint's diagnostics, one table: each code's name, whether it
// is an error (where cmdpack stops) or a warning (a likely slip that cmdpack
// accepts), and what --help says of it. The enum, the names, the help's lists
// and the sets of codes that options and directives turn off all come from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace checker {

// Every code: its name, whether it is an error (where cmdpack stops) or a
// warning (a likely slip that cmdpack accepts), and what --help says of it.
// The enum, the names and the help's lists come from this table, errors first:
// a new code is one line.
#define CMDLINT_CODES(X)                                                                                   \
    X(missing, "missing", error, "the input ends before an argument")                                      \
    X(number, "number", error, "a byte that is not a digit where a number is needed")                      \
    X(textLong, "text-long", error, "a text runs past 255 bytes on its line")                              \
    X(commentEof, "comment-eof", error, "the input ends inside a comment, before its newline")             \
    X(wrap, "wrap", warning, "a number past 4294967295 (or -4294967295), a year past 65535")          \
    X(byte, "byte", warning, "a month or a day past 255, which keeps its low 8 bits")                      \
    X(date, "date", warning, "a month outside 1 to 12, a day outside its month") \
    X(year, "year", warning, "a year that is not of four digits, or negative")                             \
    X(glued, "glued", warning, "a number run into a byte that is not white space")                         \
    X(textLine, "text-line", warning, "the text of an \"i\" on a later line than its year")                \
    X(textHash, "text-hash", warning, "a text that begins with \"#\" or holds one between blanks")         \
    X(textNul, "text-nul", warning, "a zero byte, which ends a text")                                      \
    X(textSpace, "text-space", warning, "a text that ends in white space")                                 \
    X(crlf, "crlf", warning, "a text that ends in the CR of a CRLF line end, said once")      \
    X(lineEnds, "line-ends", warning, "a file whose lines end in both CRLF and LF, said once")            \
    X(textCut, "text-cut", warning, "white space after a text of 255 bytes, which is dropped")            \
    X(prefixDigit, "prefix-digit", warning, "a digit or a sign as a prefix")                               \
    X(letterDigit, "letter-digit", warning, "a digit or a sign where a command letter is expected")        \
    X(letterByte, "letter-byte", warning, "a byte outside ASCII as a command letter")                     \
    X(letterCase, "letter-case", warning, "\"A\", \"I\" or \"P\" followed by what the small letter takes") \
    X(comment, "comment", warning, "a comment begun with \"//\" or \";\" instead of \"#\"")                \
    X(directive, "directive", warning, "a directive too long, with a code unknown or an error's, or none")

enum Code {
#define CMDLINT_ENUM(code, name, severity, summary) code,
    CMDLINT_CODES(CMDLINT_ENUM)
#undef CMDLINT_ENUM
        codeCount
};

enum class Severity { error, warning };
struct CodeInfo {
    const char* name;
    Severity severity;
    const char* summary;
};
inline constexpr CodeInfo codes[codeCount] = {
#define CMDLINT_INFO(code, name, severity, summary) {name, Severity::severity, summary},
    CMDLINT_CODES(CMDLINT_INFO)
#undef CMDLINT_INFO
};
#undef CMDLINT_CODES

using Codes = std::uint32_t;  // a set of codes, a bit each
static_assert(codeCount <= 8 * sizeof(Codes), "a set of codes has a bit for each code");
constexpr Codes bit(int code) { return Codes{1} << code; }

// The errors come first: a code is a warning from firstWarning on.
inline constexpr int firstWarning = [] {
    int errors = 0;
    while (errors < codeCount && codes[errors].severity == Severity::error) ++errors;
    for (int code = errors; code < codeCount; ++code)
        if (codes[code].severity == Severity::error) return -1;
    return errors;
}();
static_assert(firstWarning > 0, "the table lists the errors, then the warnings");

inline int codeNamed(const char* name, std::size_t length) {
    for (int code = 0; code < codeCount; ++code)
        if (std::strlen(codes[code].name) == length && std::memcmp(codes[code].name, name, length) == 0) return code;
    return -1;
}

// The warning whose name is closest to a name that is no code's (one edit, or
// two for a longer one: "glue" for "glued"), or -1 where none is that close.
int codeNear(const char* name, std::size_t length);

}  // namespace checker
