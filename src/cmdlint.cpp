// cmdlint: reads command scripts by the rules cmdpack follows and reports, as a
// compiler does, each place where cmdpack stops (an error) and each place where
// it reads something that is most likely a slip (a warning), with its line and
// column. With --map it lists instead where each record that cmdpack writes
// begins in its output and where its command stands in the script.
//
// A file is read in one pass through a fixed buffer (the reader, below, says
// which positions it can show the line of). As in cmdpack, a zero byte follows
// the bytes read, so that the loops over white space and digits stop there
// without a bound check, and digits are read eight at a time.

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "companion.h"

#ifndef CMDPACK_INPUT_BUFFER
#define CMDPACK_INPUT_BUFFER (128 * 1024)
#endif
#ifndef CMDPACK_VERSION
#define CMDPACK_VERSION "unknown"
#endif

namespace {

using companion::isWhite;
using companion::white;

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
    X(wrap, "wrap", warning, "a number past 4294967295, a year past 65535")                                \
    X(byte, "byte", warning, "a month or a day past 255, which keeps its low 8 bits")                      \
    X(date, "date", warning, "a month outside 1 to 12, a day outside 1 to 31")                             \
    X(glued, "glued", warning, "a number run into a byte that is not white space")                         \
    X(textLine, "text-line", warning, "the text of an \"i\" on a later line than its year")                \
    X(textHash, "text-hash", warning, "a text that begins with \"#\"")                                     \
    X(textNul, "text-nul", warning, "a zero byte, which ends a text")                                      \
    X(textSpace, "text-space", warning, "a text that ends in white space")                                 \
    X(textCut, "text-cut", warning, "white space after a text of 255 bytes, which is dropped")            \
    X(prefixDigit, "prefix-digit", warning, "a digit or a sign as a prefix")                               \
    X(letterDigit, "letter-digit", warning, "a digit or a sign where a command letter is expected")        \
    X(directive, "directive", warning, "a directive too long, or with an unknown code or an error's")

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
constexpr CodeInfo codes[codeCount] = {
#define CMDLINT_INFO(code, name, severity, summary) {name, Severity::severity, summary},
    CMDLINT_CODES(CMDLINT_INFO)
#undef CMDLINT_INFO
};
#undef CMDLINT_CODES

using Codes = std::uint32_t;  // a set of codes, a bit each
static_assert(codeCount <= 8 * sizeof(Codes), "a set of codes has a bit for each code");
constexpr Codes bit(int code) { return Codes{1} << code; }

// The errors come first: a code is a warning from firstWarning on.
constexpr int firstWarning = [] {
    int errors = 0;
    while (errors < codeCount && codes[errors].severity == Severity::error) ++errors;
    for (int code = errors; code < codeCount; ++code)
        if (codes[code].severity == Severity::error) return -1;
    return errors;
}();
static_assert(firstWarning > 0, "the table lists the errors, then the warnings");

int codeNamed(const char* name, std::size_t length) {
    for (int code = 0; code < codeCount; ++code)
        if (std::strlen(codes[code].name) == length && std::memcmp(codes[code].name, name, length) == 0) return code;
    return -1;
}

enum class Format { text, gnu, json };

struct Settings {
    Format format = Format::text;
    bool color = false;
    bool warningsFail = false;
    bool map = false;
    Codes disabled = 0;
};
Settings settings;

companion::Output out;

// Each byte outside 0x20-0x7E, and the backslash, as \xHH.
void quote(std::string& to, const unsigned char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        unsigned char c = bytes[i];
        if (c >= 0x20 && c <= 0x7e && c != '\\') {
            to += static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            to += escaped;
        }
    }
}

std::string quoted(const unsigned char* bytes, std::size_t size) {
    std::string text = "\"";
    quote(text, bytes, size);
    return text + "\"";
}

std::string quoted(unsigned char c) { return quoted(&c, 1); }

struct Position {
    std::uint64_t offset, line, column;  // from 0, from 1, from 1
};

std::string at(const Position& position) {
    return std::to_string(position.line) + ":" + std::to_string(position.column);
}

// A fault of this program, not of the script: it stops before it could read
// outside its buffer or show a wrong line.
[[noreturn, gnu::cold]] void broken(const char* what) {
    std::fprintf(stderr, "cmdlint: internal error: %s\n", what);
    std::abort();
}

// ---- Reading a script, with the positions of its bytes ----------------------
//
// The input goes through a fixed buffer. A refill keeps the keep bytes behind
// the reader and drops those before them; it never runs more than lookAhead
// bytes ahead of the reader. The text form shows a diagnostic's window: the
// bytes of its line around its position, up to before bytes before it and
// after bytes after it. A diagnostic is reported at one of two kinds of place:
//  - a position in the kept bytes, reported before the reader has moved on
//    far: the byte under the reader, one in the text just read (at most
//    longestText bytes behind it) or a word of a directive in the look-ahead.
//    Its window is copied from the buffer, and index() checks every offset
//    taken from it, so that a position whose bytes have been dropped stops
//    the program as broken instead of reading outside the buffer;
//  - a mark, taken from the reader where it stands, for a position reported
//    after the reader has gone on however far: a number's sign, the first
//    blank dropped after a full text, a comment's "#". The reader copies the
//    window of each live mark before a refill could drop its bytes, and tops it
//    up from each refill and when it is shown, reading ahead if need be, up to
//    the end of its line or after bytes past the position.

constexpr std::size_t before = 60, after = 40;
struct Window {
    unsigned char bytes[before + 1 + after];
    std::size_t size = 0, caret = 0;  // the position is bytes[caret]
    bool cutBefore = false, cutAfter = false;
    bool open = false;  // the line goes on past the bytes copied so far
};

// A directive is read whole from the look-ahead: at most longestDirective
// bytes after its "#", then its newline.
constexpr std::size_t longestDirective = 512;

class Reader;

// A position whose window the reader keeps for as long as the mark lives.
class Mark {
public:
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    inline ~Mark();
    inline const Position& position() const;

private:
    friend class Reader;
    Mark(Reader& owner, unsigned index) : reader(owner), slot(index) {}
    Reader& reader;
    unsigned slot;
};

class Reader {
public:
    void start(int input) {
        fd = input;
        pos = end = 0;
        base = 0;
        line = 1;
        lineStart = 0;
        ended = false;
        live = 0;
        error = 0;
        data[0] = 0;
    }

    // The next byte, or -1 at the end of the input.
    int peek() { return pos < end || refill() ? data[pos] : -1; }

    void advance() {
        if (data[pos++] == '\n') {
            ++line;
            lineStart = base + pos;
        }
    }

    Position here() const { return {base + pos, line, base + pos - lineStart + 1}; }

    // Skips white space; false when the input ends first. Most tokens follow
    // a single blank or newline, which is stepped over first: a byte above a
    // blank is neither white space nor the zero after the input.
    bool skipWhite() {
        if (data[pos] == ' ' && data[pos + 1] > ' ') {
            ++pos;
            return true;
        }
        if (data[pos] == '\n' && data[pos + 1] > ' ') {
            advance();
            return true;
        }
        for (;;) {
            while (white[data[pos]]) advance();
            if (pos < end) return true;
            if (!refill()) return false;
        }
    }

    // Consumes the rest of the line through its newline; false when the input
    // ends first.
    bool skipLine() {
        for (;;) {
            auto* newline = static_cast<const unsigned char*>(std::memchr(data + pos, '\n', end - pos));
            if (newline) {
                pos = static_cast<std::size_t>(newline - data);
                advance();
                return true;
            }
            pos = end;
            if (!refill()) return false;
        }
    }

    // The run of digits at the reader, as far as the buffer holds it: they
    // are consumed, and their value joined to wide, modulo 2^64. The spare
    // bytes after the input let a caller copy 16 bytes from any of them.
    std::size_t takeDigits(const unsigned char*& run, std::uint64_t& wide) {
        using namespace companion;
        run = data + pos;
        for (;;) {
            std::uint64_t word = load8(data + pos) - zeros;
            std::uint64_t nonDigit = nonDigits(word);
            if (nonDigit == 0) {
                wide = wide * 100000000 + eightDigits(word);
                pos += 8;
                continue;
            }
            auto digits = static_cast<unsigned>(__builtin_ctzll(nonDigit)) / 8;
            if (digits > 0) {
                wide = wide * power[digits] + leadingDigits(word, digits);
                pos += digits;
            }
            return static_cast<std::size_t>(data + pos - run);
        }
    }

    // Copies the bytes from here up to the next newline or the end of the
    // input, at most size of them, and consumes them; the newline stays.
    std::size_t takeLine(unsigned char* to, std::size_t size) {
        std::size_t taken = 0;
        while (taken < size && (pos < end || refill())) {
            std::size_t left = std::min(size - taken, end - pos);
            auto* newline = static_cast<const unsigned char*>(std::memchr(data + pos, '\n', left));
            std::size_t run = newline ? static_cast<std::size_t>(newline - (data + pos)) : left;
            std::memcpy(to + taken, data + pos, run);
            taken += run;
            pos += run;
            if (newline) break;
        }
        return taken;
    }

    // The bytes from here up to the next newline, or to the end of the input,
    // when there are at most longestDirective of them; returns false for a
    // longer line, of which the first longestDirective bytes are given.
    bool lineAhead(const unsigned char*& bytes, std::size_t& size, bool& newline) {
        while (!ended && end - pos < lookAhead && !std::memchr(data + pos, '\n', end - pos)) refill();
        bytes = data + pos;
        std::size_t left = std::min(lookAhead, end - pos);
        auto* found = static_cast<const unsigned char*>(std::memchr(bytes, '\n', left));
        newline = found != nullptr;
        size = found ? static_cast<std::size_t>(found - bytes) : std::min(longestDirective, left);
        return found || (ended && size == end - pos);
    }

    // A mark at the reader.
    Mark mark() {
        auto slot = static_cast<unsigned>(__builtin_ctz(~live));
        if (slot >= marks) broken("more marks live at once than the reader keeps");
        live |= 1u << slot;
        pinned[slot].position = here();
        pinned[slot].copied = false;
        return Mark(*this, slot);
    }

    // The window of a mark, complete.
    Window window(const Mark& mark) {
        Pinned& pin = pinned[mark.slot];
        for (update(pin); pin.window.open && refill();) update(pin);
        return pin.window;
    }

    // The window of a position in the kept bytes, complete.
    Window window(const Position& position) {
        Window window;
        copyWindow(window, position);
        for (std::uint64_t seen = base + end; window.open && refill(); seen = base + end) appendWindow(window, seen);
        return window;
    }

    int error = 0;  // errno of a failed read, which ends the input

private:
    friend class Mark;

    bool refill() {
        if (ended) return false;
        for (unsigned rest = live; rest != 0; rest &= rest - 1) update(pinned[__builtin_ctz(rest)]);
        std::size_t from = pos > keep ? pos - keep : 0;
        std::memmove(data, data + from, end - from);
        pos -= from;
        end -= from;
        base += from;
        if (end > keep + lookAhead) broken("the reader has read further ahead than its buffer holds");
        ssize_t got = companion::readSome(fd, data + end, inputSize);
        if (got <= 0) {
            if (got < 0) error = errno;
            ended = true;
            data[end] = 0;
            return false;
        }
        end += static_cast<std::size_t>(got);
        data[end] = 0;
        return true;
    }

    // The index in the buffer of the byte at an offset in the input, which
    // must still be there (the end of the input included).
    std::size_t index(std::uint64_t offset) const {
        if (offset < base || offset - base > end) broken("a position outside the bytes kept in the buffer");
        return static_cast<std::size_t>(offset - base);
    }

    // Up to before bytes of its line before the position, and what the
    // buffer holds of the rest, up to after bytes past it.
    void copyWindow(Window& window, const Position& position) {
        std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(before, position.column - 1));
        std::size_t from = index(position.offset - shown);
        std::memcpy(window.bytes, data + from, shown);
        window.size = window.caret = shown;
        window.cutBefore = position.column - 1 > before;
        window.cutAfter = false;
        window.open = true;
        appendWindow(window, position.offset);
    }

    // The bytes of the buffer from an offset on, to a window whose line is
    // still open.
    void appendWindow(Window& window, std::uint64_t offset) {
        for (std::size_t i = index(offset); i < end && window.open; ++i) {
            if (data[i] == '\n') {
                window.open = false;
            } else if (window.size == window.caret + after + 1) {
                window.cutAfter = true;
                window.open = false;
            } else {
                window.bytes[window.size++] = data[i];
            }
        }
    }

    // A mark's window, copied once its mark is taken and topped up after.
    struct Pinned {
        Position position;
        Window window;
        bool copied;
        std::uint64_t seen;  // the offset up to which the window has seen the input
    };
    void update(Pinned& pin) {
        if (pin.copied) {
            appendWindow(pin.window, pin.seen);
        } else {
            copyWindow(pin.window, pin.position);
            pin.copied = true;
        }
        pin.seen = base + end;
    }

    static constexpr std::size_t inputSize = CMDPACK_INPUT_BUFFER;
    // Behind the reader, the bytes a text's window needs; ahead of it, a
    // directive's line and its newline. Both are as small as they can be.
    static constexpr std::size_t keep = companion::longestText + before;
    static constexpr std::size_t lookAhead = longestDirective + 1;
    static_assert(lookAhead > after, "a window reads ahead no further than the look-ahead");
    // The zero after the input, and what is loaded past it: a word of 8 at
    // the zero, a copy of 16 from a digit before it.
    static constexpr std::size_t spare = 16;
    static constexpr unsigned marks = 4;  // live at once: one is today, the rest are to spare
    int fd = -1;
    unsigned char data[keep + lookAhead + inputSize + spare] = {};
    std::size_t pos = 0, end = 0;
    std::uint64_t base = 0;  // the offset of data[0] in the file
    std::uint64_t line = 1, lineStart = 0;
    bool ended = false;
    Pinned pinned[marks] = {};
    unsigned live = 0;  // the slots of live marks, a bit each
};
Reader reader;

Mark::~Mark() { reader.live &= ~(1u << slot); }
const Position& Mark::position() const { return reader.pinned[slot].position; }

// ---- Checking one file -------------------------------------------------------

// The numbers of a command, and what the byte after their digits begins.
enum class Field { number, month, day, year };
constexpr const char* fieldNames[] = {"number", "month", "day", "year"};
constexpr const char* nextCommand = "the next command letter";

class Checker {
public:
    explicit Checker(const char* file) : name(file) {}

    // Reads the whole file; returns whether it has a diagnostic that fails the run.
    bool check();

private:
    // A failed read of an argument: reported, then the line is skipped.
    struct Failed {};

    // A diagnostic at a position in the kept bytes, or at a mark.
    void report(Code code, const Position& position, const std::string& message) {
        report(code, position, nullptr, message);
    }
    void report(Code code, const Mark& mark, const std::string& message) {
        report(code, mark.position(), &mark, message);
    }
    void report(Code code, const Position& position, const Mark* mark, const std::string& message);
    [[noreturn]] void fail(Code code, const Position& position, const std::string& message) {
        report(code, position, message);
        stop();
    }
    [[noreturn]] void fail(Code code, const Mark& mark, const std::string& message) {
        report(code, mark, message);
        stop();
    }
    [[noreturn]] void stop() {
        stopped = true;
        throw Failed{};
    }
    void readPrefix();
    // A number as written, for the messages about it.
    struct Numeral {
        bool sign, negative;
        std::uint64_t count;  // its digits
        static constexpr std::size_t kept = 20;  // of which the first are kept
        char digits[kept + 16];
    };
    std::uint32_t readNumber(Field field, const char* following);
    [[noreturn, gnu::cold, gnu::noinline]] void badNumber(Field field, bool sign);
    [[gnu::cold, gnu::noinline]] void numberWarnings(Field field, const Mark& start, const Numeral& numeral,
                                                      std::uint32_t value, bool wraps, bool undated, bool glues,
                                                      const char* following);
    std::uint32_t readText();
    void readComment();
    void readDirective(const unsigned char* bytes, std::size_t size, const Position& start, bool whole);
    std::string of(const char* argument) const {
        return std::string("the ") + argument + " of " + quoted(letter) + " (at " + at(letterAt) + ")";
    }
    std::string of(Field field) const { return of(fieldNames[static_cast<int>(field)]); }

    const char* name;
    bool failing = false;      // a diagnostic fails the run
    bool stopped = false;      // cmdpack has stopped here: the map ends
    bool seenCommand = false;  // a command letter has been read
    Codes fileDisabled = 0, pendingDisabled = 0, commandDisabled = 0;
    unsigned char letter = 0, prefix = 0;
    Position letterAt{};
    std::uint64_t written = 0;  // the bytes that cmdpack writes before this record
};

void Checker::report(Code code, const Position& position, const Mark* mark, const std::string& message) {
    bool error = codes[code].severity == Severity::error;
    if (!error && ((settings.disabled | fileDisabled | commandDisabled) & bit(code))) return;
    if (error || settings.warningsFail) failing = true;
    const char* severity = error ? "error" : "warning";
    std::string line;
    if (settings.map || settings.format != Format::json) {
        bool color = settings.color && !settings.map;
        auto paint = [color](const char* sgr, const std::string& text) {
            return color ? "\033[" + std::string(sgr) + "m" + text + "\033[0m" : text;
        };
        line = paint("1", std::string(name) + ":" + at(position) + ":") + " " +
               paint(error ? "1;31" : "1;35", std::string(severity) + ":") + " " + message + " [" +
               codes[code].name + "]\n";
        if (settings.format == Format::text && !settings.map) {
            // The line and a caret under the byte; odd bytes shown as \xHH,
            // tabs kept, so that the caret stands under its byte.
            Window window = mark ? reader.window(*mark) : reader.window(position);
            std::string source, caret;
            if (window.cutBefore) {
                source += "...";
                caret += "   ";
            }
            std::size_t size = window.size;
            if (!window.cutAfter && size > window.caret && window.bytes[size - 1] == '\r') --size;
            for (std::size_t i = 0; i < size; ++i) {
                unsigned char c = window.bytes[i];
                std::size_t width = source.size();
                if (c == '\t')
                    source += '\t';
                else
                    quote(source, &c, 1);
                if (i < window.caret) caret += c == '\t' ? std::string("\t") : std::string(source.size() - width, ' ');
            }
            if (window.cutAfter) source += "...";
            line += source + "\n" + caret + paint("1;32", "^") + "\n";
        }
    } else {
        auto string = [&line](const std::string& value) {
            line += '"';
            for (char c : value) {
                if (c == '"' || c == '\\') line += '\\';
                line += c;
            }
            line += '"';
        };
        // A file's name may hold any byte: quoted like a message's, it is ASCII.
        std::string file;
        quote(file, reinterpret_cast<const unsigned char*>(name), std::strlen(name));
        line += "{\"file\": ";
        string(file);
        line += ", \"line\": " + std::to_string(position.line) + ", \"column\": " + std::to_string(position.column) +
                ", \"offset\": " + std::to_string(position.offset) + ", \"severity\": \"" + severity +
                "\", \"code\": \"" + codes[code].name + "\", \"message\": ";
        string(message);
        line += "}\n";
    }
    if (settings.map) {
        std::fputs(line.c_str(), stderr);
    } else {
        out.put(line.data(), line.size());
    }
}

void Checker::readPrefix() {
    if (!reader.skipWhite()) fail(missing, reader.here(), of("prefix") + " is missing: the input ends");
    Position position = reader.here();
    prefix = static_cast<unsigned char>(reader.peek());
    reader.advance();
    if ((prefix >= '0' && prefix <= '9') || prefix == '+' || prefix == '-')
        report(prefixDigit, position,
               of("prefix") + " is " + quoted(prefix) +
                   ": a digit or a sign as a prefix is most often a forgotten prefix, which shifts every argument");
}

// Reads a number as cmdpack does: an optional sign, white space, digits; the
// value is taken modulo 2^32, a year's modulo 2^16. following says what the
// byte after the digits begins.
std::uint32_t Checker::readNumber(Field field, const char* following) {
    if (!reader.skipWhite()) badNumber(field, false);
    // A number stands at its sign, which its digits may follow after any
    // amount of white space: it is marked there.
    Mark start = reader.mark();
    // Locals, not the Numeral, which is filled only for a warning, so that
    // they stay in registers.
    int c = reader.peek();
    bool sign = c == '+' || c == '-', negative = c == '-';
    if (sign) {
        reader.advance();
        if (!reader.skipWhite()) badNumber(field, true);
        c = reader.peek();
    }
    if (c < '0' || c > '9') badNumber(field, sign);
    Numeral numeral;
    // The value modulo 2^64, exact for up to 19 digits after the leading
    // zeros; modulo 2^32 it is what cmdpack writes.
    std::uint64_t wide = 0, count = 0, leadingZeros = 0;
    for (; c >= '0' && c <= '9'; c = reader.peek()) {
        const unsigned char* run;
        bool leading = wide == 0;
        std::size_t size = reader.takeDigits(run, wide);
        if (leading && run[0] == '0')
            for (std::size_t i = 0; i < size && run[i] == '0'; ++i) ++leadingZeros;
        // The first digits, for a message, 16 at a time: the reader's spare
        // bytes after the input hold a block after the run.
        for (std::size_t i = 0; i < size && count + i < Numeral::kept; i += 16)
            std::memcpy(numeral.digits + count + i, run + i, 16);
        count += size;
    }
    const std::uint64_t largest = field == Field::year ? 0xffff : 0xffffffff;
    auto value = static_cast<std::uint32_t>(wide);
    if (negative) value = 0u - value;
    if (field == Field::year) value &= 0xffff;
    bool wraps = count - leadingZeros > 19 || wide > largest;
    bool undated = (field == Field::month && (value - 1 > 11)) || (field == Field::day && (value - 1 > 30));
    // A "#" after the last argument of a command begins a comment; anywhere
    // else it is read like any other byte.
    bool glues = !white[static_cast<unsigned char>(c)] && !(c == '#' && following == nextCommand) && c >= 0;
    if (wraps || undated || glues) {
        numeral.sign = sign;
        numeral.negative = negative;
        numeral.count = count;
        numberWarnings(field, start, numeral, value, wraps, undated, glues, following);
    }
    return value;
}

// A number that cannot be read: the input ends, or the byte found is not a
// digit, either of them maybe after a sign.
void Checker::badNumber(Field field, bool sign) {
    int c = reader.peek();
    Position here = reader.here();
    if (c < 0) fail(missing, here, of(field) + " is missing: the input ends" + (sign ? " after its sign" : ""));
    std::string message =
        of(field) + " is not a number: found " + quoted(static_cast<unsigned char>(c)) + (sign ? " after its sign" : "");
    // A UTF-8 byte order mark is read as a command letter and its prefix, and
    // its third byte fails as the number.
    if (here.offset == 2 && letterAt.offset == 0 && letter == 0xef && prefix == 0xbb && c == 0xbf)
        message += "; the file begins with a UTF-8 byte order mark, which cmdpack reads as the command \"\\xEF\" "
                   "with the prefix \"\\xBB\"";
    fail(number, here, message);
}

// The warnings on a number just read, which is rare enough to go out of line.
void Checker::numberWarnings(Field field, const Mark& start, const Numeral& numeral, std::uint32_t value,
                             bool wraps, bool undated, bool glues, const char* following) {
    // The number as written, or its first 10 digits and their count.
    std::string text = of(field) + ", " + (numeral.sign ? numeral.negative ? "-" : "+" : "");
    if (numeral.count <= Numeral::kept)
        text += std::string(numeral.digits, numeral.count) + ",";
    else
        text += std::string(numeral.digits, 10) + "... (" + std::to_string(numeral.count) + " digits),";
    if (wraps)
        report(wrap, start,
               text + " is more than " + (field == Field::year ? "65535" : "4294967295") + ": it is written as " +
                   std::to_string(value));
    // A month or a day past 255 is out of range too, and loses its high bits.
    if (undated && value > 255) {
        report(byte, start,
               text + " is more than 255: only its low 8 bits are written, as " + std::to_string(value & 255));
    } else if (undated) {
        report(date, start,
               text + " is not a " + fieldNames[static_cast<int>(field)] +
                   (field == Field::month ? " (1 to 12)" : " (1 to 31)"));
    }
    if (glues) {
        auto c = static_cast<unsigned char>(reader.peek());
        report(glued, reader.here(),
               of(field) + " runs into " + quoted(c) + ", which is read as " + following +
                   ": a number ends at its first byte that is not a digit");
    }
}

// Reads the text of an "i" as cmdpack does; returns its length in the record,
// with its zero byte.
std::uint32_t Checker::readText() {
    std::uint64_t yearLine = reader.here().line;
    if (!reader.skipWhite()) fail(missing, reader.here(), of("text") + " is missing: the input ends");
    Position first = reader.here();
    // A text holds no newline, so the position of its byte i is first's plus i.
    auto nth = [&first](std::size_t i) { return Position{first.offset + i, first.line, first.column + i}; };
    if (first.line != yearLine)
        report(textLine, first,
               of("text") + " is not on its line: it is taken from line " + std::to_string(first.line) +
                   ", which is then not read as a command");
    if (reader.peek() == '#')
        report(textHash, first, of("text") + " begins with \"#\": after the year of an \"i\" it is text, not a comment");
    unsigned char text[255];
    std::size_t taken = reader.takeLine(text, sizeof text);
    // The bytes before the first zero byte are the text in the record.
    auto* zero = static_cast<const unsigned char*>(std::memchr(text, 0, taken));
    std::size_t kept = zero ? static_cast<std::size_t>(zero - text) : taken;
    std::size_t trailing = kept;
    while (trailing > 0 && isWhite(text[trailing - 1])) --trailing;
    if (trailing < kept)
        report(textSpace, nth(trailing),
               of("text") + " ends in white space, " + quoted(text + trailing, kept - trailing) +
                   ", which stays part of the text in the record");
    if (kept < taken)
        report(textNul, nth(kept),
               "a zero byte ends " + of("text") +
                   ": the rest of its line is dropped, and it still counts toward the 255 bytes");
    if (taken == sizeof text) {
        Mark dropped = reader.mark();
        int c;
        while ((c = reader.peek()) >= 0 && c != '\n' && isWhite(static_cast<unsigned char>(c))) reader.advance();
        if (c >= 0 && c != '\n')
            fail(textLong, reader.here(),
                 of("text") + " runs past 255 bytes: found " + quoted(static_cast<unsigned char>(c)) + " after them");
        if (reader.here().offset != dropped.position().offset)
            report(textCut, dropped,
                   of("text") + " has the full 255 bytes: the white space after it on its line is dropped, where a "
                                "shorter text keeps it");
    }
    return static_cast<std::uint32_t>(kept + 1);
}

// A comment, at its "#"; it may be a directive.
void Checker::readComment() {
    Mark hash = reader.mark();
    reader.advance();
    const unsigned char* bytes;
    std::size_t size;
    bool newline;
    Position start = reader.here();
    bool whole = reader.lineAhead(bytes, size, newline);
    if (newline || !whole) readDirective(bytes, size, start, whole);
    bool ended = !reader.skipLine();
    if (ended)
        fail(commentEof, hash,
             "the input ends inside this comment, before its newline: cmdpack then stops with status 1 and no message");
}

// A comment "# cmdlint: disable=CODE[,CODE...]", blanks allowed around the
// words and nothing but white space after the list, turns those warnings off
// for the next command, or for the whole file before the first command. The
// bytes are the comment's after its "#"; whole is false for a comment longer
// than a directive may be, of which they are the first longestDirective.
void Checker::readDirective(const unsigned char* bytes, std::size_t size, const Position& start, bool whole) {
    std::size_t i = 0;
    auto blanks = [&] {
        while (i < size && (bytes[i] == ' ' || bytes[i] == '\t')) ++i;
    };
    auto word = [&](const char* expected) {
        blanks();
        std::size_t length = std::strlen(expected);
        if (size - i < length || std::memcmp(bytes + i, expected, length) != 0) return false;
        i += length;
        return true;
    };
    auto positionOf = [&start](std::size_t from) {
        return Position{start.offset + from, start.line, start.column + from};
    };
    blanks();
    std::size_t first = i;
    if (!word("cmdlint:")) return;
    if (!whole) {
        report(directive, positionOf(first),
               "a directive holds at most " + std::to_string(longestDirective) +
                   " bytes after its \"#\": this longer one is read as a plain comment");
        return;
    }
    if (!word("disable") || !word("=")) return;
    // The list is read whole before its codes count: with anything after it,
    // the line is a plain comment.
    struct Word {
        std::size_t from, length;
    };
    std::vector<Word> words;
    for (;;) {
        blanks();
        std::size_t from = i;
        while (i < size && ((bytes[i] >= 'a' && bytes[i] <= 'z') || bytes[i] == '-')) ++i;
        if (i == from) return;
        words.push_back({from, i - from});
        blanks();
        if (i == size || bytes[i] != ',') break;
        ++i;
    }
    while (i < size && isWhite(bytes[i])) ++i;
    if (i != size) return;
    Codes turnedOff = 0;
    for (const Word& w : words) {
        std::string found(reinterpret_cast<const char*>(bytes + w.from), w.length);
        int code = codeNamed(found.data(), found.size());
        if (code >= firstWarning) {
            turnedOff |= bit(code);
        } else {
            report(directive, positionOf(w.from),
                   code >= 0 ? "\"" + found + "\" is an error's code; errors cannot be turned off"
                             : "unknown code \"" + found + "\" in a cmdlint directive");
        }
    }
    (seenCommand ? pendingDisabled : fileDisabled) |= turnedOff;
}

bool Checker::check() {
    for (;;) {
        try {
            if (!reader.skipWhite()) break;
            letterAt = reader.here();
            letter = static_cast<unsigned char>(reader.peek());
            if (letter == '#') {
                commandDisabled = 0;
                readComment();
                continue;
            }
            reader.advance();
            seenCommand = true;
            commandDisabled = pendingDisabled;
            pendingDisabled = 0;
            if (settings.map && !stopped) {
                std::string line = std::to_string(written) + " " + name + ":" + at(letterAt) + " ";
                quote(line, &letter, 1);
                line += '\n';
                out.put(line.data(), line.size());
            }
            if ((letter >= '0' && letter <= '9') || letter == '+' || letter == '-')
                report(letterDigit, letterAt,
                       quoted(letter) + " where a command letter is expected: most often an argument too many, or the "
                                        "rest of a command whose letter was mistyped; it is read as a command");
            std::uint64_t size = 1;
            if (letter != 'p') {
                bool dated = letter == 'a' || letter == 'i';
                readPrefix();
                readNumber(Field::number, dated ? "the month" : nextCommand);
                size = 6;
                if (dated) {
                    readNumber(Field::month, "the day");
                    readNumber(Field::day, "the year");
                    readNumber(Field::year, letter == 'i' ? "the text" : nextCommand);
                    size = 10;
                    if (letter == 'i') size += 4 + readText();
                }
            }
            if (!stopped) written += size;
        } catch (Failed&) {
            // Go on at the next line, expecting a command letter.
            if (!reader.skipLine()) break;
        }
    }
    return failing;
}

// ---- The command line ----------------------------------------------------------

const char usage[] = "usage: cmdlint [--format=text|gnu|json] [--color=auto|always|never] [-Wno-CODE] [-Werror] "
                     "[--map] [FILE]...\n";

const char helpOptions[] =
    "Checks command scripts as cmdpack reads them and reports, with its line and\n"
    "column, each place where cmdpack stops (an error) and each place where it\n"
    "reads what is most likely a slip (a warning). Reads standard input when no\n"
    "FILE is given or a FILE is -.\n"
    "\n"
    "  --format=FORMAT   text (the default: the line and a caret under the column),\n"
    "                    gnu (FILE:LINE:COLUMN: error: MESSAGE [CODE]) or json\n"
    "  --color=WHEN      auto (on a terminal, unless NO_COLOR is set), always, never\n"
    "  -Wno-CODE         turn the warning CODE off; -WCODE turns it on again\n"
    "  -Werror           make warnings fail the run\n"
    "  --map             list OFFSET FILE:LINE:COLUMN LETTER for each record cmdpack\n"
    "                    writes, where it begins in cmdpack's output and where its\n"
    "                    command stands; diagnostics go to standard error\n"
    "  -h, --help        show this help and exit\n"
    "      --version     show the version and exit\n";

const char helpDirectives[] =
    "\n"
    "In a script, a comment line \"# cmdlint: disable=CODE[,CODE...]\", of at most\n"
    "512 bytes after its \"#\", turns those warnings off for the next command, or\n"
    "for the whole file before the first.\n"
    "\n"
    "Exit status: 0 when nothing fails, 1 when a file has an error (or, with\n"
    "-Werror, a warning), 2 on a bad option, a file that cannot be read or a\n"
    "write error.\n";

// The usage line, the options, and a line for each code with its summary.
std::string help() {
    std::string text = std::string(usage) + helpOptions;
    for (Severity severity : {Severity::error, Severity::warning}) {
        text += severity == Severity::error ? "\nErrors, where cmdpack stops:\n" : "\nWarnings, each turned off by -Wno-CODE:\n";
        for (const CodeInfo& code : codes) {
            if (code.severity != severity) continue;
            std::string name = code.name;
            text += "  " + name + std::string(name.size() < 14 ? 14 - name.size() : 1, ' ') + code.summary + "\n";
        }
    }
    return text + helpDirectives;
}

int tell(const char* text) {
    out.put(text);
    out.flush();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    companion::program = "cmdlint";
    companion::streamFailure = 2;
    enum { formatOption = 256, colorOption, mapOption, versionOption };
    const option options[] = {
        {"format", required_argument, nullptr, formatOption},
        {"color", required_argument, nullptr, colorOption},
        {"map", no_argument, nullptr, mapOption},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, versionOption},
        {nullptr, 0, nullptr, 0},
    };
    const char* noColor = std::getenv("NO_COLOR");
    const bool colorAuto = isatty(STDOUT_FILENO) && (noColor == nullptr || *noColor == 0);
    settings.color = colorAuto;
    opterr = 0;
    for (int option; (option = getopt_long(argc, argv, ":hW:", options, nullptr)) != -1;) {
        switch (option) {
        case formatOption:
            if (std::strcmp(optarg, "text") == 0)
                settings.format = Format::text;
            else if (std::strcmp(optarg, "gnu") == 0)
                settings.format = Format::gnu;
            else if (std::strcmp(optarg, "json") == 0)
                settings.format = Format::json;
            else
                companion::usageError(usage, "unknown format '%s': text, gnu or json", optarg);
            break;
        case colorOption:
            if (std::strcmp(optarg, "always") == 0)
                settings.color = true;
            else if (std::strcmp(optarg, "never") == 0)
                settings.color = false;
            else if (std::strcmp(optarg, "auto") == 0)
                settings.color = colorAuto;
            else
                companion::usageError(usage, "unknown colour setting '%s': auto, always or never", optarg);
            break;
        case 'W': {
            if (std::strcmp(optarg, "error") == 0) {
                settings.warningsFail = true;
                break;
            }
            bool off = std::strncmp(optarg, "no-", 3) == 0;
            const char* name = optarg + (off ? 3 : 0);
            int code = codeNamed(name, std::strlen(name));
            if (code < firstWarning) companion::usageError(usage, "no warning is called '%s'", name);
            if (off)
                settings.disabled |= bit(code);
            else
                settings.disabled &= ~bit(code);
            break;
        }
        case mapOption: settings.map = true; break;
        case 'h': return tell(help().c_str());
        case versionOption: return tell("cmdlint " CMDPACK_VERSION "\n");
        default: companion::badOption(usage, option, argv, options);
        }
    }
    if (settings.format == Format::json) settings.color = false;

    int status = 0;
    static const char* standardInput[] = {"-"};
    char** files = optind < argc ? argv + optind : const_cast<char**>(standardInput);
    int count = optind < argc ? argc - optind : 1;
    for (int i = 0; i < count; ++i) {
        bool isStdin = std::strcmp(files[i], "-") == 0;
        const char* name = isStdin ? "<stdin>" : files[i];
        int fd = isStdin ? STDIN_FILENO : open(files[i], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            out.flush();
            std::fprintf(stderr, "cmdlint: %s: %s\n", name, std::strerror(errno));
            status = 2;
            continue;
        }
        reader.start(fd);
        if (Checker(name).check() && status == 0) status = 1;
        out.flush();
        if (reader.error != 0) {
            std::fprintf(stderr, "cmdlint: %s: %s\n", name, std::strerror(reader.error));
            status = 2;
        }
        if (!isStdin) close(fd);
    }
    out.flush();
    return status;
}
