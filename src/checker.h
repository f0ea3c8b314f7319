// The checker that cmdlint's command line and its language server share: it
// reads a script by the rules cmdpack follows, from a byte source (a file
// descriptor, or a document in memory), and hands each diagnostic and each
// command's record to a sink. The text, gnu, json and --map forms of the
// command line, and the language server's diagnostics and hovers, are sinks.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "companion.h"

namespace checker {

// ---- What is reported ------------------------------------------------------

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

// A message as built: its text, where each byte outside 0x20-0x7E is \xHH,
// and where in it stands each UTF-8 character of the script that it gives
// with its code point, so that a form may show that character as it is.
struct Words {
    Words(std::string words = {}) : text(std::move(words)) {}
    Words(const char* words) : text(words) {}
    struct Character {
        std::size_t at, size;  // its \xHH in text
        unsigned char bytes[4];
        std::size_t length;
    };
    std::string text;
    std::vector<Character> characters;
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

struct Diagnostic {
    Code code;
    Position position;
    Message message;
    Position command;  // the letter of the command it belongs to, or of the comment it is in
    bool inCommand;    // false for one in a comment, or before the first command
    const Window* window;  // its line, for a sink that asks for windows; else null
};

// A command's record as cmdpack writes it, and where the command stands.
struct Record {
    std::uint64_t index;   // from 0
    std::uint64_t offset;  // where it begins in cmdpack's output
    std::uint64_t size;    // its bytes when whole
    Position letter;       // its command letter
    std::uint64_t end;     // the offset after its last argument, or after the byte where cmdpack stops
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

// A fault of this program, not of the script: it stops, saying so, before it
// could read outside its buffer or show a wrong place.
[[noreturn, gnu::cold]] void broken(const char* what);
// The certain fix of a diagnostic (its code, at its position, in the command
// or comment at the offset command), where it has one: the edit that writes
// what was most likely meant, which cmdlint --fix applies and the server
// prefers where a Confirmation keeps it. The bytes from from to to, on the
// diagnostic's line, are replaced by with. read copies up to size bytes of the
// input from an offset, and returns how many there are; size is the input's.
struct Fix {
    std::uint64_t from, to;
    std::string with, title;
    Position at;  // where from stands
    Code code = missing;
    std::uint64_t command = 0;
};
using ReadAt = std::function<std::size_t(std::uint64_t offset, unsigned char* to, std::size_t size)>;
bool certainFix(Code code, const Position& position, std::uint64_t command, const ReadAt& read, std::uint64_t size,
                Fix& fix);
// A certain fix begins at most this many bytes before its diagnostic's
// position: the "0" of a "0x" number, the byte order mark before the byte
// where cmdpack stops on it.
constexpr std::uint64_t fixReach = 2;
// The fixes in the order of their places, less those that two diagnostics
// want differently at the same bytes: neither is certain then. Fixes that
// overlap, each the next in that order beginning inside what those before it
// reach (or where one of them inserts), are a group: it gives one fix where
// they are all the same, else none.
std::vector<Fix> agreed(std::vector<Fix> fixes);
// The same rule as the fixes come, for a consumer that applies them as the
// check goes: each fix is added with a bound, a place before which no fix to
// come begins, and handed to apply, in the order of their places, once its
// group is known. The checker gives its diagnostics in the order of their
// positions, so that the last one's position less fixReach is a bound: what
// is held is the fixes of the last few bytes.
class Agreement {
public:
    explicit Agreement(std::function<void(const Fix&)> applying) : apply(std::move(applying)) {}
    void add(Fix fix, std::uint64_t bound);
    // No more fixes come: those held are handed out.
    void end();

private:
    void take();
    void close();
    std::function<void(const Fix&)> apply;
    std::deque<Fix> held;  // in the order of their places, after those taken into the group
    std::uint64_t bound = 0;
    // The group of the fixes taken last: its first fix, whether any other
    // differs from it, where they reach to, and whether one inserts there.
    bool grouped = false, differs = false, inserts = false;
    Fix first;
    std::uint64_t reach = 0;
};

// The fixes that Agreement hands out, kept where reading what they write
// gives what they promise, and handed to apply in the order of their places.
// A fix changes how the bytes after it are read, as far as the reading of the
// fixed bytes and that of the original come to stand before the same command
// letter again (or both reach the end): from the fix's command to there, the
// fixed bytes are read with the checker, and the fix is kept only where they
// hold no error and no diagnostic that has a certain fix or is of the fix's
// own code. cmdpack then reads the fixed script as far as the original and
// further, to the same records after that place, and the fixes are applied
// once: a second --fix finds nothing to fix there. Fixes whose readings
// overlap are judged together, as they are applied; one whose reading does
// not come back within a window of a few KiB is not kept. It holds a few
// fixes and the bytes of that window, whatever the input's size; read gives
// the original's bytes, size of them.
class Confirmation {
public:
    Confirmation(const Options& options, ReadAt read, std::uint64_t size, std::function<void(const Fix&)> apply);
    ~Confirmation();
    Confirmation(const Confirmation&) = delete;
    Confirmation& operator=(const Confirmation&) = delete;
    void add(Fix fix);
    // No more fixes come: those held are judged and handed out.
    void end();

private:
    struct Reading;
    void judge();
    bool window(std::uint64_t start, std::uint64_t from, bool token, std::size_t& got, bool& whole,
                std::uint64_t& next);
    bool settle(std::uint64_t start, std::size_t got, bool whole, std::uint64_t bound, bool ends);
    void close();
    Reading* reading;
    Options options;
    ReadAt read;
    std::uint64_t size;
    std::function<void(const Fix&)> apply;
    std::vector<Fix> group;  // the fixes judged together, in the order of their places
    bool kept = false;       // the group is kept, as judged so far
    std::uint64_t reach = 0;  // where the original's reading comes back, after the group
};

// Each byte outside 0x20-0x7E, and the backslash, as \xHH.
void quote(std::string& to, const unsigned char* bytes, std::size_t size);
// A JSON string of the bytes, ASCII throughout (see checker.cpp).
void jsonString(std::string& to, const unsigned char* bytes, std::size_t size);
// The length of a hexadecimal number written after a "0", "x" or "X" and 1 to
// 8 digits, that white space or the end of the bytes follows, with its value;
// 0 where the bytes begin none.
std::size_t hexadecimal(const unsigned char* bytes, std::size_t size, std::uint32_t& value);
// The text form of a diagnostic, cmdlint's default, in colour or not; a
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
// The length of the UTF-8 character that bytes begin, with its code point, or
// 0 where they do not begin one.
std::size_t utf8(const unsigned char* bytes, std::size_t size, std::uint32_t& point);

}  // namespace checker
