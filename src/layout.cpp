// The layout of cmdfmt and of the language server's formatting: it changes
// white space only, and only where cmdpack reads it as white space, so that
// the formatted script packs to exactly the records of the original.
//
// It reads with cmdlint's checker, which hands it each command as cmdpack
// reads it (its letter's place, where its last argument ends, its text): a
// script where cmdpack stops gets cmdlint's error and is not formatted. The
// bytes between and inside the commands are read a second time, from the
// same file, and written with the layout's white space instead of their own:
//  - one command a line, at its start; the letter, the prefix and the numbers
//    one space apart, a sign joined to its digits;
//  - an "i"'s text one space after its year, its bytes kept to its line's end,
//    where cmdpack takes them, even from a later line; the white space that
//    cmdpack drops after a full text of 255 bytes is dropped;
//  - a comment on a line of its own at the line's start, one after a command
//    one space after it, its trailing white space dropped; runs of blank lines
//    become one; the file ends in one newline.
// A line ends as the file's first line does, in CRLF or LF; a text keeps its
// own line end, whose carriage return, if any, is a byte of the text.
// Most lines are in the layout already: a line end and the command or the
// comment after it, found as the layout writes them, are left in a run of
// the original's bytes, copied in one go where the run ends.

#include "layout.h"

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "checker.h"
#include "script.h"

#ifndef CMDPACK_INPUT_BUFFER
#define CMDPACK_INPUT_BUFFER (64 * 1024)
#endif

namespace layout {

namespace {

using companion::isWhite;

// The bytes of a file, read at any offset through a fixed window.
class Bytes {
public:
    explicit Bytes(int descriptor) : fd(descriptor) {}

    // The bytes held from offset on, held of them: at least one, unless the
    // file ends at offset.
    const unsigned char* from(std::uint64_t offset, std::size_t& held) {
        if (offset < base || offset >= base + size) {
            base = offset;
            size = 0;
            for (;;) {
                ssize_t got = pread(fd, window, sizeof window - spare, static_cast<off_t>(offset));
                if (got >= 0) {
                    size = static_cast<std::size_t>(got);
                    break;
                }
                if (errno != EINTR) throw Failure{std::strerror(errno)};
            }
        }
        held = static_cast<std::size_t>(base + size - offset);
        return window + (offset - base);
    }
    // The same, but none where the window does not hold offset: it stays.
    const unsigned char* held(std::uint64_t offset, std::size_t& held) const {
        held = offset >= base && offset < base + size ? static_cast<std::size_t>(base + size - offset) : 0;
        return window + (offset - base);
    }

private:
    int fd;
    std::uint64_t base = 0;
    std::size_t size = 0;
    // The reader's size, down to the builds of small buffers, so that
    // their tests find the commands and comments that straddle a window; the
    // bytes to spare after it are never read into (and start as zeros), so
    // that a load of 32 bytes from any byte held stays inside what is set.
    static constexpr std::size_t spare = 32;
    unsigned char window[CMDPACK_INPUT_BUFFER + spare] = {};
};

// Which of 32 bytes are spaces and which digits, a bit each, the first
// byte's lowest.
struct Classes {
    std::uint32_t space = 0, digit = 0;
};
Classes classify(const unsigned char* bytes) {
    Classes c;
#if defined(__SSE2__)
    auto bits = [](__m128i low, __m128i high) {
        return static_cast<std::uint32_t>(_mm_movemask_epi8(low)) |
               static_cast<std::uint32_t>(_mm_movemask_epi8(high)) << 16;
    };
    auto space = [](__m128i v) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')); };
    // Less '0', a digit is at most 9, unsigned.
    auto digit = [](__m128i v) {
        __m128i less = _mm_sub_epi8(v, _mm_set1_epi8('0'));
        return _mm_cmpeq_epi8(_mm_min_epu8(less, _mm_set1_epi8(9)), less);
    };
    __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16));
    c.space = bits(space(low), space(high));
    c.digit = bits(digit(low), digit(high));
#else
    for (unsigned i = 0; i < 32; ++i) {
        if (bytes[i] == ' ') c.space |= std::uint32_t{1} << i;
        if (bytes[i] >= '0' && bytes[i] <= '9') c.digit |= std::uint32_t{1} << i;
    }
#endif
    return c;
}

// The formatted bytes: written to a file, if one is given, and compared with
// the original's as they go, where it matters whether they differ.
class Formatted {
public:
    Formatted(int original, int to, bool compare) : before(original), fd(to), differs(!compare) {}

    void put(const unsigned char* bytes, std::size_t count) {
        while (count > 0) {
            std::size_t room = std::min(count, sizeof buffer - used);
            std::memcpy(buffer + used, bytes, room);
            used += room;
            bytes += room;
            count -= room;
            if (used == sizeof buffer) flush();
        }
    }
    void put(unsigned char c) {
        buffer[used++] = c;
        if (used == sizeof buffer) flush();
    }
    void put(const char* text) { put(reinterpret_cast<const unsigned char*>(text), std::strlen(text)); }
    // Room for size bytes (at most the buffer's), filled through the pointer
    // and handed back with commit at where they end.
    unsigned char* reserve(std::size_t size) {
        if (size > sizeof buffer - used) flush();
        return buffer + used;
    }
    void commit(const unsigned char* stop) {
        used = static_cast<std::size_t>(stop - buffer);
        if (used == sizeof buffer) flush();
    }

    // Whether the bytes differ from the original's, all of them written.
    bool finish() {
        flush();
        std::size_t held;
        before.from(offset, held);
        return differs || held > 0;
    }

private:
    void flush() {
        for (std::size_t compared = 0; !differs && compared < used;) {
            std::size_t held;
            const unsigned char* original = before.from(offset + compared, held);
            held = std::min(held, used - compared);
            differs = held == 0 || std::memcmp(original, buffer + compared, held) != 0;
            compared += held;
        }
        for (std::size_t written = 0; fd >= 0 && written < used;) {
            ssize_t n = write(fd, buffer + written, used - written);
            if (n < 0 && errno != EINTR) throw Failure{std::strerror(errno)};
            if (n > 0) written += static_cast<std::size_t>(n);
        }
        offset += used;
        used = 0;
    }

    Bytes before;
    int fd;
    std::uint64_t offset = 0;  // of the buffer's first byte
    bool differs = false;
    unsigned char buffer[64 * 1024];
    std::size_t used = 0;
};

// The layout: a sink of the checker's records, which writes the bytes up to
// the end of each command as it comes.
class Layout : public checker::Sink {
public:
    Layout(const char* file, bool showCharacters, int original, Formatted& to)
        : name(file), characters(showCharacters), in(original), firstLine(original), out(to) {
        records = true;
        windows = true;
    }

    void diagnostic(const checker::Diagnostic& d) override {
        if (checker::codes[d.code].severity != checker::Severity::error || failed) return;
        failed = true;
        error = checker::textForm(name, d, false, false, characters);
    }

    bool record(const checker::Record& r) override {
        if (r.stops || failed) return false;
        if (!unchanged(r)) {
            between(r.letter.offset);
            if (!unchanged(r)) command(r);
        }
        return true;
    }

    // The rest of the file after the last command.
    void finish() {
        between(UINT64_MAX);
        if (running) copyUnchanged();
        if (any) endLine(afterText);
    }

    bool failed = false;  // cmdpack stops on the script
    std::string error;    // where, in cmdlint's text form

private:
    // The white space and comments before offset, or the end of the file.
    void between(std::uint64_t until) {
        while (at < until) {
            std::size_t held;
            const unsigned char* p = look(at, held);
            if (held == 0) break;
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(held, until - at)), i = 0;
            for (; i < n && p[i] != '#'; ++i) newlines += p[i] == '\n';
            at += i;
            if (i < n && !unchangedComment()) comment();
        }
    }

    // The bytes held from offset on, as in.from gives them; the run is
    // copied before the window moves on past it.
    const unsigned char* look(std::uint64_t offset, std::size_t& held) {
        const unsigned char* p = in.held(offset, held);
        if (held > 0) return p;
        if (running) copyUnchanged();
        return in.from(offset, held);
    }

    // Where the last thing laid out ends, the bytes from it to offset, which
    // is at a line's start, when they are the layout's line end before it.
    const unsigned char* afterLineEnd(std::uint64_t offset, std::size_t& held) {
        std::size_t lineEnd = crlf && !afterText ? 2 : 1;
        if (offset - laid != lineEnd || !decided) return nullptr;
        const unsigned char* p = look(laid, held);
        if (held <= lineEnd || (lineEnd == 2 && p[0] != '\r')) return nullptr;
        held -= lineEnd;
        return p + lineEnd;
    }

    // Whether the line end before a command and the command are laid out
    // already, as in most lines of most scripts: they are then left in the
    // run of bytes that the layout keeps, copied in one go when it ends.
    bool unchanged(const checker::Record& r) {
        std::size_t held;
        const unsigned char* p = r.letter.column == 1 ? afterLineEnd(r.letter.offset, held) : nullptr;
        auto size = static_cast<std::size_t>(r.end - r.letter.offset);
        if (!p || size > std::min<std::size_t>(held, shortCommand) || !inLayout(r, p, size)) return false;
        afterText = r.hasText;
        if (r.hasText) textLast = p[size - 1];
        extendRun(r.end);
        return true;
    }

    // The same for a comment at at: at its line's start, after the layout's
    // line end, and its newline held, with no white space before it.
    bool unchangedComment() {
        std::size_t held;
        const unsigned char* p = newlines == 1 ? afterLineEnd(at, held) : nullptr;
        if (!p) return false;
        auto* newline = static_cast<const unsigned char*>(std::memchr(p, '\n', held));
        if (!newline || isWhite(newline[-1])) return false;
        afterText = false;
        extendRun(at + static_cast<std::uint64_t>(newline - p));
        return true;
    }

    // The run of bytes left as they are, from runFrom to laid, goes on to end.
    void extendRun(std::uint64_t end) {
        if (!running) runFrom = laid;
        running = true;
        at = laid = end;
        newlines = 0;
    }

    // The run, copied.
    void copyUnchanged() {
        copy(runFrom, laid);
        running = false;
    }

    // What stands between the last thing laid out and the next, which is a
    // comment or not.
    void separate(bool isComment) {
        if (running) copyUnchanged();
        std::uint64_t lines = newlines;
        newlines = 0;
        if (!any) {
            any = true;
            return;
        }
        if (isComment && lines == 0) {
            out.put(' ');
            return;
        }
        endLine(afterText);
        if (lines >= 2) endLine(false);
        afterText = false;
    }

    // A comment, at its "#", through its last byte that is not white space;
    // its newline stays, for the next gap.
    void comment() {
        separate(true);
        std::uint64_t start = at, last = at;
        for (;;) {
            std::size_t held;
            const unsigned char* p = in.from(at, held);
            if (held == 0) break;
            auto* newline = static_cast<const unsigned char*>(std::memchr(p, '\n', held));
            std::size_t run = newline ? static_cast<std::size_t>(newline - p) : held;
            for (std::size_t i = run; i > 0; --i)
                if (!isWhite(p[i - 1])) {
                    last = at + i - 1;
                    break;
                }
            at += run;
            if (newline) break;
        }
        copy(start, last + 1);
        laid = at;
        decide(false, 0);
    }

    // A command, from its letter to the end of its last argument.
    void command(const checker::Record& r) {
        separate(false);
        at = r.letter.offset;
        std::size_t held;
        const unsigned char* p = in.from(at, held);
        if (r.end - at <= std::min<std::size_t>(held, shortCommand)) return shortOne(r, p);
        copy(at, at + 1);
        ++at;
        bool full = false;
        if (r.command != 'p') {
            skipWhite();
            out.put(' ');
            copy(at, at + 1);
            ++at;
            for (int n = r.command == 'a' || r.command == 'i' ? 4 : 1; n > 0; --n) number();
            if (r.hasText) full = text();
        }
        if (at != r.end && !full) lost();
        at = laid = r.end;
        decide(r.hasText && afterText, textLast);
    }

    // A command that the window holds whole, most are: laid out from its
    // bytes at p in one go. Its tokens are what stands between its white
    // space, a sign and its digits one token, but for its text, which runs
    // to its end, less the blanks dropped after a full one.
    static constexpr std::size_t shortCommand = 4096;
    void shortOne(const checker::Record& r, const unsigned char* p) {
        auto size = static_cast<std::size_t>(r.end - r.letter.offset);
        // Each token gains at most its space; a word of digits is stored whole.
        unsigned char* o = out.reserve(2 * size + 8);
        *o++ = p[0];
        std::size_t i = 1;
        if (r.command != 'p') {
            while (isWhite(p[i])) ++i;
            *o++ = ' ';
            *o++ = p[i++];
            for (int n = r.command == 'a' || r.command == 'i' ? 4 : 1; n > 0; --n) {
                while (isWhite(p[i])) ++i;
                *o++ = ' ';
                if (p[i] == '+' || p[i] == '-') {
                    *o++ = p[i++];
                    while (isWhite(p[i])) ++i;
                }
                // Eight digits at a time, stored as a word and counted up to
                // the first byte that is none, within the command: the bytes
                // past it in the word may be anything.
                for (std::size_t digits = 8; digits == 8;) {
                    std::uint64_t nonDigit = companion::nonDigits(companion::load8(p + i) - companion::zeros);
                    digits = nonDigit ? static_cast<unsigned>(__builtin_ctzll(nonDigit)) / 8 : 8;
                    digits = std::min(digits, size - i);
                    std::memcpy(o, p + i, 8);
                    o += digits;
                    i += digits;
                }
            }
        }
        if (r.hasText) {
            while (isWhite(p[i])) ++i;
            std::size_t length = std::min(companion::longestText, size - i);
            *o++ = ' ';
            std::memcpy(o, p + i, length);
            o += length;
            textLast = p[i + length - 1];
            afterText = textLast == '\r' || length < companion::longestText;
            i = size;
        }
        if (i != size) lost();
        out.commit(o);
        at = laid = r.end;
        decide(r.hasText && afterText, textLast);
    }

    // Whether a command of size bytes at o, of which 32 can be loaded, is in
    // the layout already, as most are: its letter, a space, its prefix, a
    // space and its numbers within its first 32 bytes, digits alone (a sign
    // is rare), one space apart; then, where it has a text shorter than a
    // full one, a space and the text. Each run of digits is then one number,
    // and the text begins after the sixth space, as cmdpack reads them.
    static bool inLayout(const checker::Record& r, const unsigned char* o, std::size_t size) {
        if (r.command == 'p' || size < 5 || o[1] != ' ' || isWhite(o[2]) || o[3] != ' ') return false;
        Classes c = classify(o);
        std::size_t numbersEnd = size;
        if (r.hasText) {
            std::uint32_t sixth = c.space;
            for (int n = 0; n < 5; ++n) sixth &= sixth - 1;
            if (sixth == 0) return false;
            numbersEnd = static_cast<std::size_t>(__builtin_ctz(sixth));
            std::size_t text = numbersEnd + 1;
            if (text >= size || size - text >= companion::longestText || isWhite(o[text])) return false;
        }
        if (numbersEnd > 32) return false;
        auto below = [](std::size_t n) { return static_cast<std::uint32_t>((std::uint64_t{1} << n) - 1); };
        std::uint32_t numbers = below(numbersEnd) & ~below(4);
        return (numbers & ~(c.digit | c.space)) == 0 && (c.space & c.space >> 1 & numbers) == 0 && (o[4] != ' ');
    }

    // A number: its sign joined to its digits.
    void number() {
        skipWhite();
        out.put(' ');
        if (byte() == '+' || byte() == '-') {
            copy(at, at + 1);
            ++at;
            skipWhite();
        }
        for (;;) {
            std::size_t held;
            const unsigned char* p = in.from(at, held);
            std::size_t digits = 0;
            while (digits < held && p[digits] >= '0' && p[digits] <= '9') ++digits;
            out.put(p, digits);
            at += digits;
            if (digits < held || held == 0) return;
        }
    }

    // An "i"'s text, to its line's end or its 255th byte; whether it is full.
    bool text() {
        skipWhite();
        out.put(' ');
        std::size_t taken = 0;
        unsigned char last = 0;
        while (taken < companion::longestText) {
            std::size_t held;
            const unsigned char* p = in.from(at, held);
            if (held == 0) break;
            held = std::min(held, companion::longestText - taken);
            auto* newline = static_cast<const unsigned char*>(std::memchr(p, '\n', held));
            std::size_t run = newline ? static_cast<std::size_t>(newline - p) : held;
            out.put(p, run);
            if (run > 0) last = p[run - 1];
            taken += run;
            at += run;
            if (newline) break;
        }
        bool full = taken == companion::longestText;
        // A text keeps its own line end; only after a full one, whose last
        // byte is no carriage return, does a line end of the file's follow.
        afterText = last == '\r' || !full;
        textLast = last;
        return full;
    }

    // The line end, once the first thing is laid out: a text's own, where the
    // first line ends in it, else the file's first line's. The formatted file
    // then decides the same.
    void decide(bool textEnd, unsigned char last) {
        if (decided) return;
        decided = true;
        if (textEnd) {
            crlf = last == '\r';
            return;
        }
        unsigned char previous = 0;
        for (std::uint64_t offset = 0;;) {
            std::size_t held;
            const unsigned char* p = firstLine.from(offset, held);
            if (held == 0) return;
            if (auto* newline = static_cast<const unsigned char*>(std::memchr(p, '\n', held))) {
                if (newline > p) previous = newline[-1];
                crlf = previous == '\r';
                return;
            }
            previous = p[held - 1];
            offset += held;
        }
    }

    // A line end: a text's own newline, or the file's line end.
    void endLine(bool ownNewline) {
        if (crlf && !ownNewline) out.put('\r');
        out.put('\n');
    }

    [[noreturn]] static void lost() {
        std::fputs("cmdfmt: internal error: the layout lost its place in a command\n", stderr);
        std::abort();
    }

    int byte() {
        std::size_t held;
        const unsigned char* p = in.from(at, held);
        return held > 0 ? *p : -1;
    }
    void skipWhite() {
        for (int c; (c = byte()) >= 0 && isWhite(static_cast<unsigned char>(c));) ++at;
    }
    // The original's bytes from offset to end.
    [[gnu::always_inline]] void copy(std::uint64_t offset, std::uint64_t end) {
        while (offset < end) {
            std::size_t held;
            const unsigned char* p = in.from(offset, held);
            if (held == 0) return;
            held = static_cast<std::size_t>(std::min<std::uint64_t>(held, end - offset));
            out.put(p, held);
            offset += held;
        }
    }

    const char* name;
    bool characters;
    Bytes in, firstLine;
    Formatted& out;
    std::uint64_t at = 0;        // the bytes before it are laid out
    std::uint64_t newlines = 0;  // since the last thing laid out
    bool any = false;            // something is laid out
    bool afterText = false;      // it ended in a text, whose own line end comes next
    bool decided = false;
    unsigned char textLast = 0;  // the last byte of the last text
    std::uint64_t laid = 0;      // where the last thing laid out ends
    bool running = false;        // the bytes from runFrom to laid are left as they are
    std::uint64_t runFrom = 0;
    bool crlf = false;  // lines end in CRLF

};

}  // namespace

Result lay(int original, int to, bool compare, const char* name, bool characters) {
    Formatted formatted(original, to, compare);
    Layout layout(name, characters, original, formatted);
    checker::Options options;
    options.disabled = ~checker::Codes{0};  // errors alone are looked at
    int error = 0;
    // The checker reads from the descriptor's offset, the layout with pread.
    if (lseek(original, 0, SEEK_SET) != 0) throw Failure{std::strerror(errno)};
    checker::check(checker::Source{original}, options, layout, error);
    if (error != 0) throw Failure{std::strerror(error)};
    Result result;
    if (layout.failed) {
        result.stops = true;
        result.error = layout.error;
        return result;
    }
    layout.finish();
    result.differs = formatted.finish();
    return result;
}

}  // namespace layout
