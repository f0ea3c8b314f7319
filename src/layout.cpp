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
// It takes no warning away: where cmdlint warns on the white space or the
// line ends that it would change, the bytes stand as they are (see Layout),
// and a file of mixed line ends is left as it is.
// Most lines are in the layout already: a command or a comment and the white
// space before it, found as the layout writes them, are left in a run of the
// original's bytes, copied in one go where the run ends. A command in the
// layout after a blank on its line joins the run too, where a line end is
// one byte: the blank, in the window, is made the newline that it becomes.
// As long as the output is the original's own bytes from its start, as it is
// all through a script in the layout, it is not written (Formatted).

#include "layout.h"

#include <sys/stat.h>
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
#include "rewrite.h"
#include "script.h"

#ifndef CMDPACK_INPUT_BUFFER
#define CMDPACK_INPUT_BUFFER (64 * 1024)
#endif

namespace layout {

namespace {

using companion::isWhite;

// The original's bytes, read a second time, found other than the checker
// read them: the file changed since it was first read, or else the layout is
// broken.
struct Lost {
    const char* what;
};

// The bytes of a file, read at any offset through a fixed window.
class Bytes {
public:
    explicit Bytes(int descriptor) : fd(descriptor) {}
    // The reader's size, down to the builds of small buffers, so that their
    // tests find the commands and comments that straddle a window.
    static constexpr std::size_t capacity = CMDPACK_INPUT_BUFFER;

    // The bytes held from offset on, held of them: at least one, unless the
    // file ends at offset, and at least want where the file and the window
    // have them (the window is read afresh from offset where it holds fewer).
    const unsigned char* from(std::uint64_t offset, std::size_t& held, std::size_t want = 1) {
        if (offset < base || offset >= base + size || (base + size - offset < want && offset > base && size == capacity)) {
            base = offset;
            size = 0;
            for (;;) {
                ssize_t got = pread(fd, window, capacity, static_cast<off_t>(offset));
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
    // A byte of the window set to c, where it holds offset, until the window
    // moves on.
    void set(std::uint64_t offset, unsigned char c) { window[offset - base] = c; }
    // The same, but none where the window does not hold offset: it stays.
    // The offset in the window is found before a pointer is made of it.
    const unsigned char* held(std::uint64_t offset, std::size_t& held) const {
        std::uint64_t in = offset - base;  // past the window's size where it is before base
        if (in >= size) {
            held = 0;
            return window;
        }
        held = size - static_cast<std::size_t>(in);
        return window + in;
    }

private:
    int fd;
    std::uint64_t base = 0;
    std::size_t size = 0;
    // The bytes to spare after the window are never read into (and start as
    // zeros), so that a load of 64 bytes from any byte held stays inside what
    // is set.
    static constexpr std::size_t spare = 64;
    unsigned char window[capacity + spare] = {};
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

// The bytes at bytes, all written to the file to.
void writeAll(int to, const unsigned char* bytes, std::size_t size) {
    for (std::size_t written = 0; written < size;) {
        ssize_t n = ::write(to, bytes + written, size - written);
        if (n < 0 && errno != EINTR) throw Failure{std::strerror(errno)};
        if (n > 0) written += static_cast<std::size_t>(n);
    }
}

// The formatted bytes: written to a file, if one is given, and compared with
// the original's as they go, where it matters whether they differ. As long as
// they are the original's own, from its start, they are neither written nor
// compared: they are copied into the file from the original, in the kernel
// where it can, only once something else follows them; a file in the layout
// is then not written at all.
class Formatted {
public:
    Formatted(int original, int to, bool compare)
        : before(original), source(original), fd(to), compared(compare) {}

    void put(const unsigned char* bytes, std::size_t count) {
        if (inStep) leave();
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
        if (inStep) leave();
        buffer[used++] = c;
        if (used == sizeof buffer) flush();
    }
    // Room for size bytes (at most the buffer's), filled through the pointer
    // and handed back with commit at where they end.
    unsigned char* reserve(std::size_t size) {
        if (inStep) leave();
        if (size > sizeof buffer - used) flush();
        return buffer + used;
    }
    void commit(const unsigned char* stop) {
        used = static_cast<std::size_t>(stop - buffer);
        if (used == sizeof buffer) flush();
    }
    // The original's bytes from offset from to end, where they follow the
    // original's own so far: whether they are taken so, with nothing to do.
    bool keep(std::uint64_t from, std::uint64_t end) {
        if (!inStep || from != offset) return false;
        offset = end;
        return true;
    }

    // Whether the bytes differ from the original's, all of them written
    // where they do (none of them where they do not).
    bool finish() {
        flush();
        std::size_t held;
        before.from(offset, held);
        if (inStep && held == 0) return false;
        if (inStep) leave();
        return !compared || differs || held > 0;
    }

private:
    // The bytes so far, the original's first ones, are written to the file.
    void leave() {
        inStep = false;
        if (fd >= 0) copyStart(source, fd, offset);
    }
    void flush() {
        for (std::size_t done = 0; compared && !differs && done < used;) {
            std::size_t held;
            const unsigned char* original = before.from(offset + done, held);
            held = std::min(held, used - done);
            differs = held == 0 || std::memcmp(original, buffer + done, held) != 0;
            done += held;
        }
        if (fd >= 0) write(buffer, used);
        offset += used;
        used = 0;
    }
    void write(const unsigned char* bytes, std::size_t size) { writeAll(fd, bytes, size); }

    Bytes before;
    int source, fd;
    bool compared;
    bool inStep = true;  // the bytes so far are the original's first ones, not yet written
    std::uint64_t offset = 0;  // of the buffer's first byte
    bool differs = false;
    // Written to the file 256 KiB at a time: a script laid out whole (dense
    // lines) costs the kernel less in these writes than in four times as many
    // of 64 KiB, about a tenth of cmdfmt's cpu.
    unsigned char buffer[256 * 1024];
    std::size_t used = 0;
};

// What the layout takes of a command's record.
struct Command {
    checker::Position letter;
    std::uint64_t end;
    unsigned char command;
    bool hasText, fullText;
};

// The layout: a sink of the checker's records, which writes the bytes up to
// the end of each command as it comes, one command behind the checker: where
// cmdlint warns, on a command, in the white space or the comments after it or
// at the next one's letter (a number run into it), or on a line that a letter
// explains, the command and what stands before it since the last one are left
// as they stand, so that the formatted script has the same warnings.
class Layout : public checker::Sink {
public:
    Layout(const char* file, bool showCharacters, int original, Formatted& to)
        : name(file), characters(showCharacters), in(original), firstLine(original), out(to) {
        records = true;
        windows = true;
        warningWindows = false;
    }

    void diagnostic(const checker::Diagnostic& d) override {
        if (checker::codes[d.code].severity == checker::Severity::warning) {
            if (!(standsFor & checker::bit(d.code))) return;
            warnedFirst = std::min(warnedFirst, d.position.offset);
            warnedLast = d.position.offset;
            if (d.code == checker::letterCase || d.code == checker::comment) explainedLine = d.position.line;
            // Mixed line ends, which the layout would make one: the file is
            // left as it stands (what is laid out so far is dropped).
            standing = standing || d.code == checker::lineEnds;
            return;
        }
        if (failed) return;
        failed = true;
        error = checker::textForm(name, d, false, false, characters);
        stopsAt = d.position.offset;
        commandLine = d.command.line;
    }

    bool record(const checker::Record& r) override {
        if (r.stops || failed || standing) return !(r.stops || failed);  // it goes on for an error to come
        if (waiting) settle(r.letter.offset);
        // The warnings since the last record are on this command or before
        // it, but one at its end (a number run into the next letter), which
        // is the next one's too, as if it came again.
        bool warned = warnedFirst != none || r.letter.line == explainedLine;
        warnedFirst = warnedLast = warnedLast != none && warnedLast >= r.end ? r.end : none;
        // One in the layout already after a line end, as most are, is laid
        // at once: as its bytes stay, what comes after it has the same
        // warnings, whatever they are.
        if (!warned && !waiting && joinsRun(r)) return true;
        pending = {r.letter, r.end, r.command, r.hasText, r.hasText && r.length == companion::longestText + 1};
        keep = warned;
        waiting = true;
        return true;
    }

    // The bytes of a command, from its letter to the end of its last
    // argument: one past 4 GiB (white space or digits that long) does not fit
    // a 32-bit size_t, and is taken as what it is, longer than any window.
    template <class Record>
    static std::size_t sizeOf(const Record& r) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(r.end - r.letter.offset, SIZE_MAX / 2));
    }

    // The rest of the file after the last command.
    void finish() {
        if (waiting) settle(none);
        // A warning after the last command: the rest as it stands.
        if (warnedFirst != none) {
            if (running) copyUnchanged();
            copy(laid, none);
            return;
        }
        between(UINT64_MAX);
        // The file's last line end, where it is the layout's, stays in the run.
        unsigned char s[4];
        std::size_t size = any ? separator(false, 1, s) : 0;
        std::size_t held;
        const unsigned char* p = at - laid == size ? look(laid, held, size) : nullptr;
        if (p && held == size && same(p, s, size)) {
            extendRun(at);
        } else {
            if (running) copyUnchanged();
            out.put(s, size);
        }
        if (running) copyUnchanged();
    }

    bool failed = false;  // cmdpack stops on the script
    bool standing = false;  // its line ends are mixed: it is left as it stands
    std::string error;    // where, in cmdlint's text form
    std::uint64_t stopsAt = 0, commandLine = 0;

private:
    static constexpr std::uint64_t none = ~std::uint64_t{0};
    // The warnings that the layout could take away, on the white space
    // between tokens and where lines end (a text's carriage return among
    // them), a letter's or a comment's place on its line; the others are on
    // bytes that it keeps as they are: a number's digits, a prefix, a text.
    static constexpr checker::Codes standsFor =
        checker::bit(checker::glued) | checker::bit(checker::textLine) | checker::bit(checker::textCut) |
        checker::bit(checker::lineEnds) | checker::bit(checker::letterDigit) | checker::bit(checker::letterByte) |
        checker::bit(checker::letterCase) | checker::bit(checker::comment) | checker::bit(checker::directive) |
        checker::bit(checker::crlf);

    // The last command, now that the next one's letter is known (none at the
    // end): as it stands, or laid out.
    // A warning after it, up to the next letter, keeps it too where it runs
    // over lines, which the layout would join: the letter's line would then
    // hold what the command's first line holds, which may explain it.
    [[gnu::always_inline]] void settle(std::uint64_t next) {
        waiting = false;
        if (keep || pending.letter.line == explainedLine ||
            (warnedFirst != none && warnedFirst <= next && overLines(pending)))
            asItStands(pending);
        else
            place(pending);
    }

    // Whether a command's bytes hold a newline.
    [[gnu::noinline]] bool overLines(const Command& r) {
        if (running) copyUnchanged();
        for (std::uint64_t offset = r.letter.offset; offset < r.end;) {
            std::size_t held;
            const unsigned char* p = in.from(offset, held);
            if (held == 0) return false;
            held = static_cast<std::size_t>(std::min<std::uint64_t>(held, r.end - offset));
            if (std::memchr(p, '\n', held)) return true;
            offset += held;
        }
        return false;
    }

    // A command and what stands before it since the last thing laid out, the
    // original's bytes.
    [[gnu::noinline]] void asItStands(const Command& r) {
        if (running) copyUnchanged();
        copy(laid, r.end);
        any = true;
        newlines = 0;
        at = laid = r.end;
        afterText = false;
        if (r.hasText) {
            std::size_t held;
            textLast = *in.from(r.end - 1, held);
            afterText = textLast == '\r' || !r.fullText;
        }
        decide(r.hasText && afterText, textLast);
    }

    void place(const Command& r) {
        if (joinsRun(r)) return;
        std::size_t held;
        const unsigned char* g = in.held(laid, held);
        command(r, g, held);
    }

    // Most commands are in the layout already, after the layout's line end,
    // which the window holds with them: they are left in the run of bytes
    // that the layout keeps, copied in one go when it ends. So is one after
    // a blank on its line, where the line end is one byte: the window's blank
    // becomes that newline. Whether it is one, then laid so.
    template <class Record>
    [[gnu::always_inline]] bool joinsRun(const Record& r) {
        std::size_t held, lineEnd = crlf && !afterText ? 2 : 1;
        const unsigned char* g = in.held(laid, held);
        std::size_t size = sizeOf(r);
        std::uint64_t gap = r.letter.offset - laid;
        bool inWindow = gap + size <= held, full = false;
        bool lineStart = inWindow && gap == lineEnd && g[gap - 1] == '\n' && (gap == 1 || g[0] == '\r');
        const unsigned char* p = inWindow ? g + gap : nullptr;
        if (!any || !(lineStart || (inWindow && gap == 1 && lineEnd == 1 && isWhite(g[0]))) ||
            !inLayout(r, p, size, full))
            return false;
        if (!lineStart) {
            in.set(laid, '\n');
            patched = true;
        }
        // As extendRun(), of which the rest holds already.
        if (!running) runFrom = laid;
        running = true;
        at = laid = r.letter.offset + size;
        afterText = r.hasText && (p[size - 1] == '\r' || !full);
        if (r.hasText) textLast = p[size - 1];
        return true;
    }

    // The white space and comments before offset, or the end of the file.
    [[gnu::noinline]] void between(std::uint64_t until) {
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
    const unsigned char* look(std::uint64_t offset, std::size_t& held, std::size_t want = 1) {
        const unsigned char* p = in.held(offset, held);
        if (held >= want) return p;
        if (running) copyUnchanged();
        return in.from(offset, held, want);
    }

    // What separate() writes before the next thing, a comment or not, after
    // lines newlines since the last thing: at most two line ends.
    std::size_t separator(bool isComment, std::uint64_t lines, unsigned char* s) const {
        if (!any) return 0;
        if (isComment && lines == 0) {
            s[0] = ' ';
            return 1;
        }
        std::size_t size = 0;
        if (crlf && !afterText) s[size++] = '\r';
        s[size++] = '\n';
        if (lines >= 2) {
            if (crlf) s[size++] = '\r';
            s[size++] = '\n';
        }
        return size;
    }
    static bool same(const unsigned char* a, const unsigned char* b, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }

    // Whether the comment at at and the white space before it are in the
    // layout already: that white space is the layout's, the window holds the
    // comment's newline, and no white space comes before its line end. It is
    // then left in the run of bytes that the layout keeps, and so are the
    // comments on the lines after it that the window holds, as long as each
    // is in the layout too.
    bool unchangedComment() {
        std::uint64_t gap = at - laid;
        unsigned char s[4];
        std::size_t size = separator(true, newlines, s), held;
        if (gap != size) return false;
        const unsigned char* g = look(laid, held, size + 1);
        if (held <= size || !same(g, s, size)) return false;
        const unsigned char* newline = newlineIn(g + size, held - size);
        // One that runs past the window: the window read afresh.
        if (!newline) {
            g = look(laid, held, Bytes::capacity);
            newline = newlineIn(g + size, held - size);
        }
        decide(false, 0);
        const unsigned char* end = newline ? commentEnd(newline) : nullptr;
        if (!end) return false;
        if (newlines > 0) afterText = false;
        const unsigned char* stop = g + held;
        std::size_t lineEnd = crlf ? 2 : 1;
        for (const unsigned char* next; stop - end > static_cast<std::ptrdiff_t>(lineEnd) && end[lineEnd] == '#' &&
                                        end[lineEnd - 1] == '\n' && (lineEnd == 1 || end[0] == '\r') &&
                                        (newline = newlineIn(end + lineEnd, static_cast<std::size_t>(stop - end) - lineEnd)) &&
                                        (next = commentEnd(newline));)
            end = next;
        extendRun(laid + static_cast<std::uint64_t>(end - g));
        return true;
    }

    // Where a comment whose newline is at newline ends in the layout, if it
    // is in the layout: at its line end, with no white space before it.
    const unsigned char* commentEnd(const unsigned char* newline) const {
        const unsigned char* end = crlf && newline[-1] == '\r' ? newline - 1 : newline;
        return isWhite(end[-1]) ? nullptr : end;
    }

    // The first newline of size bytes at p, of which 64 can be loaded, if any:
    // looked for in the first 64 in one go, as most comments are shorter.
    static const unsigned char* newlineIn(const unsigned char* p, std::size_t size) {
#if defined(__SSE2__)
        __m128i newline = _mm_set1_epi8('\n');
        std::uint64_t found = 0;
        for (int k = 0; k < 4; ++k) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            found |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, newline)))} << (16 * k);
        }
        if (size < 64) found &= (std::uint64_t{1} << size) - 1;
        if (found) return p + __builtin_ctzll(found);
        if (size <= 64) return nullptr;
        return static_cast<const unsigned char*>(std::memchr(p + 64, '\n', size - 64));
#else
        return static_cast<const unsigned char*>(std::memchr(p, '\n', size));
#endif
    }

    // The run of bytes left as they are, from runFrom to laid, goes on to end.
    void extendRun(std::uint64_t end) {
        if (!running) runFrom = laid;
        running = true;
        any = true;
        at = laid = end;
        newlines = 0;
    }

    // The run, copied, unless the output is the original's so far.
    void copyUnchanged() {
        if (patched || !out.keep(runFrom, laid)) copy(runFrom, laid);
        running = patched = false;
    }

    // What stands between the last thing laid out and the next, which is a
    // comment or not.
    void separate(bool isComment) {
        if (running) copyUnchanged();
        unsigned char* o = out.reserve(4);
        out.commit(o + separator(isComment, newlines, o));
        if (any && (!isComment || newlines > 0)) afterText = false;
        any = true;
        newlines = 0;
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

    // Any other command, after the white space and the comments since the
    // last thing laid out. One in the layout already is left in the run with
    // that white space where it is the layout's, else written as it is after
    // the layout's; any other is laid out.
    // g: the held bytes from the last thing's end on.
    [[gnu::noinline]] bool command(const Command& r, const unsigned char* g, std::size_t held) {
        // The white space before it, where the window holds it with the
        // command, read here; else between() reads it, and the comments.
        std::size_t size = sizeOf(r);
        std::uint64_t gap = r.letter.offset - laid;
        bool white = gap <= 4 && gap + size <= held;
        for (std::size_t i = 0; white && i < gap; ++i) {
            newlines += g[i] == '\n';
            white = g[i] != '#';
        }
        const unsigned char* p = white ? g + gap : nullptr;
        if (!white) {
            newlines = 0;
            between(r.letter.offset);
            gap = r.letter.offset - laid;
            // From where the white space begins, where it may be the layout's.
            std::uint64_t from = gap <= 4 ? laid : r.letter.offset;
            auto want = static_cast<std::size_t>(r.end - from);
            g = size <= shortCommand ? look(from, held, want) : nullptr;
            if (!g || held < want) {
                layOut(r);
                return true;
            }
            p = g + (r.letter.offset - from);
            if (from != laid) g = nullptr;
        }
        bool full = false;
        if (!inLayout(r, p, size, full)) {
            layOut(r);
            return true;
        }
        unsigned char s[4] = {};
        std::size_t between = separator(false, newlines, s);
        if (g && between == gap && same(g, s, between)) {
            extendRun(r.letter.offset + size);
        } else {
            if (running) copyUnchanged();
            // A command of up to 32 bytes is copied as 32.
            unsigned char* o = out.reserve(4 + size + 32);
            std::memcpy(o, s, 4);
            o += between;
            if (size <= 32)
                std::memcpy(o, p, 32);
            else
                std::memcpy(o, p, size);
            out.commit(o + size);
            any = true;
            newlines = 0;
            at = laid = r.letter.offset + size;
        }
        afterText = false;
        if (r.hasText) {
            textLast = p[size - 1];
            afterText = textLast == '\r' || !full;
        }
        decide(r.hasText && afterText, textLast);
        return true;
    }

    // A command, from its letter to the end of its last argument, laid out.
    [[gnu::noinline]] void layOut(const Command& r) {
        separate(false);
        at = r.letter.offset;
        std::size_t held;
        const unsigned char* p = in.from(at, held, static_cast<std::size_t>(std::min<std::uint64_t>(r.end - at, shortCommand)));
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
    void shortOne(const Command& r, const unsigned char* p) {
        std::size_t size = sizeOf(r);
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
    // the layout already, as most are: a "p" alone; else its letter, a space,
    // its prefix, a space and its numbers within its first 32 bytes, digits
    // alone (a sign is rare), one space apart; then, where it has one, a space
    // and the text (full: of 255 bytes, where size becomes its end). Each run
    // of digits is then one number, and the text begins after the sixth
    // space, as cmdpack reads them.
    template <class Record>
    static bool inLayout(const Record& r, const unsigned char* o, std::size_t& size, bool& full) {
        if (r.command == 'p') return size == 1;
        Classes c = classify(o);
        std::size_t numbersEnd = size;
        if (r.hasText) {
            std::uint32_t sixth = c.space;
            for (int n = 0; n < 5; ++n) sixth &= sixth - 1;
            if (sixth == 0) return false;
            numbersEnd = static_cast<std::size_t>(__builtin_ctz(sixth));
            std::size_t text = numbersEnd + 1;
            if (text >= size || isWhite(o[text])) return false;
            // The white space that cmdpack drops after a full text is left
            // to what comes after it.
            full = size - text >= companion::longestText;
            if (full) size = text + companion::longestText;
        }
        if (numbersEnd < 5 || numbersEnd > 32) return false;
        // Spaces at 1 and 3, none at 4; from 4 on, digits and single spaces.
        std::uint32_t numbers = static_cast<std::uint32_t>((std::uint64_t{1} << numbersEnd) - 1) & ~std::uint32_t{0xF};
        std::uint32_t wrong = (numbers & ~(c.digit | c.space)) | (c.space & c.space >> 1 & numbers) |
                              (c.space & 0x10) | (~c.space & 0xA);
        return wrong == 0 && !isWhite(o[2]);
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

    [[noreturn]] static void lost() { throw Lost{"the layout lost its place in a command"}; }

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
    bool running = false;        // the bytes from runFrom to laid, in the window, are written as they are
    bool patched = false;        // the run holds a blank of the window made a newline
    std::uint64_t runFrom = 0;
    bool crlf = false;  // lines end in CRLF
    // The last command's record, not yet laid out (waiting), and whether a
    // warning before it since the one before it, or at its letter, keeps it
    // as it stands; the first and the last warning since it, and the last
    // line that a letter explains.
    bool waiting = false, keep = false;
    Command pending{};
    std::uint64_t warnedFirst = none, warnedLast = none, explainedLine = 0;

};

}  // namespace

Result lay(int original, int to, bool compare, const char* name, bool characters) {
    // The file as the layout begins to read it; one that changes while it is
    // read is not laid out.
    struct stat read, now;
    if (fstat(original, &read) != 0) throw Failure{std::strerror(errno)};
    auto changed = [&] { return fstat(original, &now) != 0 || !companion::unchanged(now, read); };
    Formatted formatted(original, to, compare);
    Layout layout(name, characters, original, formatted);
    checker::Options options;
    int error = 0;
    // The checker reads from the descriptor's offset, the layout with pread.
    if (lseek(original, 0, SEEK_SET) != 0) throw Failure{std::strerror(errno)};
    Result result;
    try {
        checker::check(checker::Source{original}, options, layout, error);
        if (error != 0) throw Failure{std::strerror(error)};
        if (layout.failed) {
            result.stops = true;
            result.error = layout.error;
            result.stopsAt = layout.stopsAt;
            result.commandLine = layout.commandLine;
        } else if (!layout.standing) {
            layout.finish();
            result.differs = formatted.finish();
        }
    } catch (Lost& lost) {
        if (changed()) throw Failure{"changed while it was read"};
        // An internal error: the abort's handler removes a new file.
        std::fprintf(stderr, "cmdfmt: internal error: %s\n", lost.what);
        std::abort();
    }
    if (changed()) throw Failure{"changed while it was read"};
    return result;
}

void copyStart(int from, int to, std::uint64_t size) {
    off_t at = 0;
    // The bytes left, up to most: the distance may not fit a size_t.
    auto left = [&](std::uint64_t most) {
        return static_cast<std::size_t>(std::min(most, size - static_cast<std::uint64_t>(at)));
    };
    while (left(1) > 0) {
        ssize_t n = copy_file_range(from, &at, to, nullptr, left(1 << 30), 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) throw Lost{"the file was cut short while it was read"};
        // Where the kernel does not copy between these two (or fails to):
        // through a buffer, and where that fails too, says why.
        unsigned char buffer[64 * 1024];
        while (left(1) > 0) {
            ssize_t got = pread(from, buffer, left(sizeof buffer), at);
            if (got == 0) throw Lost{"the file was cut short while it was read"};
            if (got < 0 && errno != EINTR) throw Failure{std::strerror(errno)};
            if (got > 0) {
                writeAll(to, buffer, static_cast<std::size_t>(got));
                at += got;
            }
        }
    }
}

}  // namespace layout
