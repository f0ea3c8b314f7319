// cmdlint's checker: reads a command script by the rules cmdpack follows and
// hands to a sink each place where cmdpack stops (an error), each place where
// it reads something that is most likely a slip (a warning), and each record
// that cmdpack writes, with where its command stands.
//
// A script is read in one pass through a fixed buffer (the reader, below, says
// which positions it can show the line of), from a file descriptor or from a
// document in memory alike. As in cmdpack, a zero byte follows the bytes read,
// so that the loops over white space and digits stop there without a bound
// check, and digits are read eight at a time.

#include "checker.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The reader's buffer, on the stack, and every page of it touched on a
// script of some size: half of cmdpack's, so that the command line's peak
// memory stays well under 2 MiB, where most of it is libc's and the program's
// code. Reading 64 KiB at a time costs no more than 128.
#ifndef CMDPACK_INPUT_BUFFER
#define CMDPACK_INPUT_BUFFER (64 * 1024)
#endif

namespace checker {

using companion::isWhite;
using companion::white;

std::string at(const Position& position) {
    return std::to_string(position.line) + ":" + std::to_string(position.column);
}

// The positions a number of bytes after and before one, on its line.
Position ahead(const Position& position, std::uint64_t bytes) {
    return {position.offset + bytes, position.line, position.column + bytes};
}
Position behind(const Position& position, std::uint64_t bytes) {
    return {position.offset - bytes, position.line, position.column - bytes};
}

void broken(const char* what) {
    std::fprintf(stderr, "%s: internal error: %s\n", companion::program, what);
    std::abort();
}

namespace {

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


// A directive is read whole from the look-ahead: at most longestDirective
// bytes after its "#", then its newline.
constexpr std::size_t longestDirective = 512;

// Whether the rest of a line after a capital "A", "I" or "P" holds what the
// small letter takes: a prefix and four numbers, then nothing but a comment
// for an "a" and a text for an "i"; nothing but a comment for a "p". Its bytes
// are fed in as they come, through the newline or the end of the input, and
// it settles at the first that shows, however many blanks come before it.
class Takes {
public:
    enum Verdict { open, yes, no };
    explicit Takes(unsigned char small = 'p') : command(small), step(small == 'p' ? Step::trailer : Step::prefix) {}
    Verdict feed(const unsigned char* bytes, std::size_t size) {
        for (std::size_t i = 0; i < size && verdict == open; ++i) take(bytes[i]);
        return verdict;
    }
    // The line ends, at a newline or at the end of the input.
    Verdict end() {
        if (verdict == open) {
            if (step == Step::digits && ++numbers == 4) step = Step::trailer;
            verdict = step == Step::trailer && command != 'i' ? yes : no;
        }
        return verdict;
    }
    Verdict verdict = open;

private:
    enum class Step { prefix, number, sign, digits, trailer };
    void take(unsigned char c) {
        if (c == '\n') {
            end();
            return;
        }
        bool blank = isWhite(c), digit = c >= '0' && c <= '9';
        switch (step) {
        case Step::prefix:  // any byte, after blanks; the first number may follow it at once
            if (!blank) step = Step::number, blanks = true;
            return;
        case Step::number:  // blanks, then a sign or a digit
            if (blank)
                blanks = true;
            else if (blanks && (c == '+' || c == '-'))
                step = Step::sign;
            else if (blanks && digit)
                step = Step::digits;
            else
                verdict = no;
            return;
        case Step::sign:  // blanks, then a digit
            if (digit)
                step = Step::digits;
            else if (!blank)
                verdict = no;
            return;
        case Step::digits:
            if (digit) return;
            blanks = false;
            step = ++numbers == 4 ? Step::trailer : Step::number;
            return take(c);
        case Step::trailer:  // blanks, then a comment, or a text after at least one
            if (blank)
                blanks = true;
            else
                verdict = (command == 'i' ? blanks : c == '#') ? yes : no;
            return;
        }
    }
    unsigned char command;
    Step step;
    bool blanks = false;  // blanks since the last token
    int numbers = 0;
};

class Reader;

// A position whose window the reader keeps for as long as the mark lives.
// Marks are locals, so they end in the reverse order of their taking: the
// live ones are a stack.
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
    // Reads input, whose first byte stands at a position; the reader starts
    // lead bytes into it, which are there only for the windows of what
    // follows on their line.
    void start(Source input, const Position& at, std::size_t lead) {
        source = input;
        pos = end = 0;
        base = at.offset;
        line = at.line;
        lineStart = at.offset - (at.column - 1);
        ended = false;
        live = 0;
        following = nullptr;
        error = 0;
        data[0] = 0;
        told = blanksFrom = at.offset + lead;
        opened = past = false;
        while (end < lead && refill()) {
        }
        pos = std::min(lead, end);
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
    // no blank (glued ones) or a single blank or newline, which is stepped
    // over first: a byte above a blank is neither white space nor the zero
    // after the input.
    [[gnu::always_inline]] bool skipWhite() {
        if (data[pos] == ' ' && data[pos + 1] > ' ') {
            ++pos;
            return true;
        }
        if (data[pos] > ' ') return true;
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

    // The byte at the reader once skipWhite has found one, which is then in
    // the input and no newline; and its consuming, with no look at it.
    unsigned char token() const { return data[pos]; }
    void skipToken() { ++pos; }

    // Skips white space and consumes the byte after it; false when the input
    // ends first.
    [[gnu::always_inline]] bool takeToken(unsigned char& c) {
        if (!skipWhite()) return false;
        c = token();
        skipToken();
        return true;
    }

    // Consumes the rest of the line through its newline; false when the input
    // ends first.
    bool skipLine() {
        for (;;) {
            bool newline;
            pos += newlineIn(data + pos, end - pos, newline);
            if (newline) {
                advance();
                return true;
            }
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

    // A number of at most 15 digits at the reader, with no sign, whose
    // digits a byte in the buffer follows: no refill can come while it is
    // read, and its digits stay in the buffer until the reader moves on.
    // They are consumed, their value returned (where allValued is false, 0
    // for fewer than 8 digits), and next set to that byte, white space or
    // the byte they run into. False, the reader where it stands, for any
    // other number: a sign, more digits, or digits that run into the zero
    // after the bytes read so far (they may go on after a refill).
    [[gnu::always_inline]] bool shortNumber(bool allValued, std::uint64_t& value, std::size_t& count,
                                            unsigned char& next) {
        using namespace companion;
        std::uint64_t first = load8(data + pos) - zeros;
        std::uint64_t nonDigit = nonDigits(first);
        if (nonDigit != 0) {
            count = static_cast<unsigned>(__builtin_ctzll(nonDigit)) / 8;
            if (count == 0) return false;
            value = allValued ? leadingDigits(first, static_cast<unsigned>(count)) : 0;
        } else {
            // Eight digits: the zero after the input is at most at the next
            // word's first byte, so the word is within the spare bytes.
            std::uint64_t second = load8(data + pos + 8) - zeros;
            nonDigit = nonDigits(second);
            if (nonDigit == 0) return false;
            auto more = static_cast<unsigned>(__builtin_ctzll(nonDigit)) / 8;
            count = 8 + more;
            value = eightDigits(first);
            if (more > 0) value = value * power[more] + leadingDigits(second, more);
        }
        next = data[pos + count];
        if (!white[next] && pos + count == end) return false;
        pos += count;
        return true;
    }

    // The bytes from an offset, size of them, which must still be in the
    // buffer.
    const unsigned char* kept(std::uint64_t offset, std::size_t size) const {
        index(offset + size);
        return data + index(offset);
    }

    // The bytes behind the reader that the buffer always holds.
    static constexpr std::size_t behind = companion::longestText + before;
    // Whether the buffer still holds the byte at an offset.
    bool holds(std::uint64_t offset) const { return offset >= base && offset - base < end; }

    // The bytes from here up to the next newline, when the buffer holds it:
    // they need no refill to be read.
    bool lineHeld(const unsigned char*& bytes, std::size_t& size) const {
        bool newline;
        bytes = data + pos;
        size = newlineIn(bytes, end - pos, newline);
        return newline;
    }
    // Consumes the size bytes of a line held, and its newline.
    void skipHeld(std::size_t size) {
        pos += size;
        advance();
    }

#if defined(__SSE2__)
    // A bit for each byte of the block of 64 at p that is c or d. A block may
    // be read from any byte up to the end of the input, as the spare bytes
    // follow it.
    static std::uint64_t blockOf(const unsigned char* p, char c, char d) {
        std::uint64_t found = 0;
        for (int k = 0; k < 4; ++k) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)), _mm_cmpeq_epi8(bytes, _mm_set1_epi8(d)));
            found |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(hits))} << (16 * k);
        }
        return found;
    }
    // The bits of a block's first size bytes.
    static std::uint64_t within(std::size_t size) { return size >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << size) - 1; }
#endif

    // The bytes at p before the first newline of the size there, and whether
    // one comes; p is at most the end of the input. Most lines are shorter
    // than a block of 64, which settles them with no branch on their bytes;
    // a longer one goes on by memchr.
    static std::size_t newlineIn(const unsigned char* p, std::size_t size, bool& newline) {
        std::size_t searched = 0;
#if defined(__SSE2__)
        std::uint64_t newlines = blockOf(p, '\n', '\n') & within(size);
        newline = newlines != 0;
        if (newline) return static_cast<unsigned>(__builtin_ctzll(newlines));
        if (size <= 64) return size;
        searched = 64;
#endif
        auto* found = static_cast<const unsigned char*>(std::memchr(p + searched, '\n', size - searched));
        newline = found != nullptr;
        return newline ? static_cast<std::size_t>(found - p) : size;
    }

    // The same for a text; odd is set where the bytes may hold a zero byte or
    // a "#", which are looked for in the same block.
    static std::size_t lineRun(const unsigned char* p, std::size_t size, bool& newline, bool& odd) {
#if defined(__SSE2__)
        std::uint64_t newlines = blockOf(p, '\n', '\n') & within(size);
        std::uint64_t zerosOrHashes = blockOf(p, 0, '#') & within(size);
        if (newlines != 0) {
            newline = true;
            // Only the bytes of the run count, up to its first newline.
            odd |= (zerosOrHashes & ((newlines & (0 - newlines)) - 1)) != 0;
            return static_cast<unsigned>(__builtin_ctzll(newlines));
        }
        odd |= zerosOrHashes != 0;
        if (size <= 64) {
            newline = false;
            return size;
        }
        odd = true;
        return 64 + newlineIn(p + 64, size - 64, newline);
#else
        odd = true;
        return newlineIn(p, size, newline);
#endif
    }

    // Copies the bytes from here up to the next newline or the end of the
    // input, at most size of them, and consumes them; the newline stays.
    // odd is false only where they hold no zero byte and no "#", which are
    // then not looked for. to has room for size + 1 bytes; past the bytes
    // taken, it may be written to.
    std::size_t takeLine(unsigned char* to, std::size_t size, bool& odd) {
        std::size_t taken = 0;
        odd = false;
        while (taken < size && (pos < end || refill())) {
            std::size_t left = std::min(size - taken, end - pos);
            bool newline;
            std::size_t run = lineRun(data + pos, left, newline, odd);
            // A run shorter than a block is copied as the whole block, which
            // the buffer holds as it holds the block read.
            if (run < 64 && taken + 64 <= size + 1)
                std::memcpy(to + taken, data + pos, 64);
            else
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

    // Feeds a line's bytes from an offset on to takes, each once, as far as
    // the buffer holds them, before any refill could drop them, and when
    // followed() is asked, until it settles; null for none.
    void follow(Takes* takes, std::uint64_t from) {
        following = takes;
        fed = from;
    }
    // What the line followed holds, from what the reader has read so far.
    Takes::Verdict followed() {
        std::size_t from = index(fed);
        following->feed(data + from, end - from);
        fed = base + end;
        return ended ? following->end() : following->verdict;
    }

    // A mark at the reader.
    Mark mark() { return mark(here()); }
    // A mark at a position behind the reader on its line whose window the
    // buffer still holds, such as a byte of the text just read.
    Mark markBehind(const Position& at) {
        index(at.offset - std::min<std::uint64_t>(before, at.column - 1));
        return mark(at);
    }

    // The window of a mark, complete.
    Window window(const Mark& mark) {
        Pinned& pin = pinned[mark.slot];
        for (update(mark.slot); pin.window.open && refill();) update(mark.slot);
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

    // ---- The tokens, for a sink that asks for them ----
    // Those before told have been handed out, but for the white space from
    // blanksFrom, whose run goes on. A token whose end is not yet read is open
    // at told; where none is, each refill hands out the white space before the
    // reader, before it can drop those bytes: so a token's bytes are those of
    // its range, and the white space's runs and newlines are found in the
    // bytes as they pass. Once cmdpack stops (past), the rest of the input is
    // one token.
    void stream(Sink* to) { tokens = to; }
    bool streaming() const { return tokens != nullptr; }
    // A token of the bytes from one offset to another, which the reader has
    // just read: what stands before it is white space.
    [[gnu::always_inline]] void token(Kind kind, std::uint64_t from, std::uint64_t to) {
        open(kind, from);
        close(kind, to);
    }
    // A token begins at an offset, whose end is read later, maybe after
    // refills: its kind may be known only then.
    [[gnu::always_inline]] void open(Kind kind, std::uint64_t from) {
        if (past) return;
        blanks(from);
        openKind = kind;
        opened = true;
    }
    [[gnu::always_inline]] void close(Kind kind, std::uint64_t to) {
        if (past) return;
        tokens->token({kind, told, to});
        told = blanksFrom = to;
        opened = false;
    }
    // cmdpack stops at an offset, with the open token there (a comment that
    // the input ends in): the bytes from there on are past the stop.
    [[gnu::cold, gnu::noinline]] void stopAt(std::uint64_t at) {
        if (!tokens || past) return;
        if (opened)
            close(openKind, at);
        else
            blanks(at);
        past = true;
    }
    // The check ends where the reader stands.
    void finish() {
        const std::uint64_t at = base + pos;
        if (past) {
            if (told < at) tokens->token({Kind::past, told, at});
        } else {
            blanks(at);
        }
        told = blanksFrom = at;
    }

    // The line ends, looked for in each block as it is read, from an
    // offset on (where a check resumes): the kind of the first (1 for LF, 2
    // for CRLF) and where it stands, and the first that differs from it,
    // with its window, until it is reported (mixed), which is once the
    // reader has passed it or at a diagnostic past it.
    unsigned lineEnds = 0;
    std::uint64_t firstEnd = 0, endsFrom = 0;
    bool mixed = false, mixedSaid = false;
    Position mixedAt{};
    Window mixedWindow;
    unsigned firstKind = 0;
    // The kinds of line end before the reader, as a check resumed there
    // has them.
    unsigned lineEndsBefore() const {
        if (lineEnds == 0 || firstEnd >= base + pos) return 0;
        return mixedSaid ? 3 : firstKind;
    }
    void resumeLineEnds(unsigned kinds, std::uint64_t from) {
        lineEnds = firstKind = kinds;
        mixedSaid = kinds == 3;
        endsFrom = from;
    }

    // Whether the line of the reader holds a byte that is not white space
    // before it: a token on it.
    bool tokenBefore() const {
        if (tokenOn == lineStart) return true;
        for (std::uint64_t at = std::max(lineStart, base); at < base + pos; ++at)
            if (!isWhite(data[at - base])) return true;
        return false;
    }

private:
    friend class Mark;

    // Hands out the white space from told to an offset, which the buffer
    // holds: a token for each newline and for each run of other white space
    // that ends, at a newline or at the offset where a token begins (ends);
    // else the run goes on past the offset.
    // Most runs between tokens are a blank or a newline alone, after the
    // last token, which are handed out here; the rest by moreBlanks().
    [[gnu::always_inline]] void blanks(std::uint64_t to, bool ends = true) {
        if (to == told + 1 && ends && blanksFrom == told && told - base < end) {
            tokens->token({data[told - base] == '\n' ? Kind::newline : Kind::white, told, to});
            told = blanksFrom = to;
            return;
        }
        if (to > told || (ends && blanksFrom < told)) moreBlanks(to, ends);
    }
    [[gnu::noinline]] void moreBlanks(std::uint64_t to, bool ends) {
        if (to > told) {
            const std::size_t last = index(to);
            for (std::size_t i = index(told); i < last;) {
                auto* newline = static_cast<const unsigned char*>(std::memchr(data + i, '\n', last - i));
                if (!newline) break;
                i = static_cast<std::size_t>(newline - data);
                if (blanksFrom < base + i) tokens->token({Kind::white, blanksFrom, base + i});
                tokens->token({Kind::newline, base + i, base + i + 1});
                blanksFrom = base + ++i;
            }
            told = to;
        }
        if (ends && blanksFrom < told) tokens->token({Kind::white, blanksFrom, told});
        if (ends) blanksFrom = told;
    }

    // The line ends of the bytes from one index to another, just read.
    void lookAtLineEnds(std::size_t from, std::size_t to) {
        auto found = [&](std::size_t i) { return base + i >= endsFrom; };
        for (std::size_t i = from; i < to && !mixedSaid && !mixed;) {
            if (lineEnds == 0 || lineEnds == 2) {
                // The first line end, or, after CRLF, an LF alone.
                auto* newline = static_cast<const unsigned char*>(std::memchr(data + i, '\n', to - i));
                if (!newline) return;
                i = static_cast<std::size_t>(newline - data);
                bool cr = i > 0 && data[i - 1] == '\r' && (base + i > 0);
                if (found(i) && lineEnds == 0) {
                    lineEnds = firstKind = cr ? 2 : 1;
                    firstEnd = base + i;
                } else if (found(i) && !cr) {
                    differs(i);
                }
                ++i;
            } else {
                // After LF, a CRLF: a carriage return and then a newline.
                auto* cr = static_cast<const unsigned char*>(std::memchr(i > 0 ? data + i - 1 : data, '\r', to - (i > 0 ? i - 1 : 0)));
                if (!cr) return;
                std::size_t at = static_cast<std::size_t>(cr - data);
                if (at + 1 < to && data[at + 1] == '\n' && found(at + 1)) differs(at);
                i = at + 2;
            }
        }
    }
    // The first line end that differs, at the byte at index i: its line and
    // column, from the reader's, and its window.
    [[gnu::cold, gnu::noinline]] void differs(std::size_t i) {
        std::uint64_t lines = 0, start = lineStart;
        for (std::size_t k = pos; k < i; ++k)
            if (data[k] == '\n') {
                ++lines;
                start = base + k + 1;
            }
        mixedAt = {base + i, line + lines, base + i - start + 1};
        copyWindow(mixedWindow, mixedAt);
        mixed = true;
        lineEnds = 3;
    }

    // Its window is copied at the next refill, before any of its bytes are
    // dropped, or when it is shown.
    Mark mark(const Position& at) {
        unsigned slot = live++;
        if (slot >= marks) broken("more marks live at once than the reader keeps");
        marked[slot] = at;
        pinned[slot].copied = false;
        return Mark(*this, slot);
    }

    [[gnu::noinline]] bool refill() {
        if (ended) return false;
        if (tokens && !opened && !past) moreBlanks(base + pos, false);
        for (unsigned slot = 0; slot < live; ++slot) update(slot);
        if (following) followed();
        std::size_t from = pos > keep ? pos - keep : 0;
        // Whether the bytes of the reader's line that are dropped hold a token.
        if (tokenOn != lineStart)
            for (std::uint64_t at = std::max(lineStart, base); at < base + from; ++at)
                if (!isWhite(data[at - base])) {
                    tokenOn = lineStart;
                    break;
                }
        std::memmove(data, data + from, end - from);
        pos -= from;
        end -= from;
        base += from;
        if (end > keep + lookAhead) broken("the reader has read further ahead than its buffer holds");
        ssize_t got = source.read(data + end, inputSize);
        if (got <= 0) {
            if (got < 0) error = errno;
            ended = true;
            data[end] = 0;
            return false;
        }
        end += static_cast<std::size_t>(got);
        data[end] = 0;
        if (lineEnds != 3) lookAtLineEnds(end - static_cast<std::size_t>(got), end);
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

    // A mark's window, copied once its mark is taken and topped up after;
    // its position is kept apart, in marked, so that a mark costs little to take.
    struct Pinned {
        Window window;
        bool copied;
        std::uint64_t seen;  // the offset up to which the window has seen the input
    };
    void update(unsigned slot) {
        Pinned& pin = pinned[slot];
        if (pin.copied) {
            appendWindow(pin.window, pin.seen);
        } else {
            copyWindow(pin.window, marked[slot]);
            pin.copied = true;
        }
        pin.seen = base + end;
    }

    static constexpr std::size_t inputSize = CMDPACK_INPUT_BUFFER;
    // Behind the reader, the bytes a text's window needs; ahead of it, a
    // directive's line and its newline. Both are as small as they can be.
    static constexpr std::size_t keep = behind;
    static constexpr std::size_t lookAhead = longestDirective + 1;
    static_assert(lookAhead > after, "a window reads ahead no further than the look-ahead");
    // The zero after the input, and what is loaded past it: a word of 8 at
    // the zero, a copy of 16 from a digit before it, a block of 64 from a
    // byte of a text before it.
    static constexpr std::size_t spare = 64;
    static constexpr unsigned marks = 4;  // live at once: one is today, the rest are to spare
    Source source;
    unsigned char data[keep + lookAhead + inputSize + spare] = {};
    std::size_t pos = 0, end = 0;
    std::uint64_t base = 0;  // the offset of data[0] in the file
    std::uint64_t line = 1, lineStart = 0;
    bool ended = false;
    Position marked[marks] = {};
    Pinned pinned[marks] = {};
    unsigned live = 0;  // the live marks, in pinned[0] to pinned[live - 1]
    Takes* following = nullptr;
    std::uint64_t fed = 0;  // the offset up to which it has been fed
    // The start of the line whose bytes dropped from the buffer hold a
    // token, if it is the reader's line.
    std::uint64_t tokenOn = ~std::uint64_t{0};

    // The tokens' sink, or null, and where they stand.
    Sink* tokens = nullptr;
    std::uint64_t told = 0, blanksFrom = 0;
    bool opened = false, past = false;
    Kind openKind = Kind::comment;
};
Mark::~Mark() {
    if (slot + 1 != reader.live) broken("a mark ended before one taken after it");
    --reader.live;
}
const Position& Mark::position() const { return reader.marked[slot]; }

// ---- Checking one file -------------------------------------------------------

// The bytes that cmdpack writes of a command as far as it has read it: the
// fields of its record in the order it writes them, each once it has been
// read, up to the first that has not. That order is the letter, the prefix,
// the number, then an "i"'s text (its length and its bytes) and last the date,
// which an "i" reads before its text and writes after it: an "i" that stops
// at its text writes no date.
std::uint64_t writtenOf(const Record& r) {
    const bool p = r.command == 'p', i = r.command == 'i', dated = i || r.command == 'a';
    const struct {
        bool in, read;
        std::uint64_t size;
    } fields[] = {
        {!p, r.fields >= 1, 1},                      // the prefix
        {!p, r.fields >= 2, 4},                      // the number
        {i, r.hasText, 4 + std::uint64_t{r.length}},  // the text's length and its bytes
        {dated, r.fields >= 3, 4},                   // the month, the day and the year
    };
    std::uint64_t bytes = 1;  // the letter
    for (const auto& field : fields) {
        if (!field.in) continue;
        if (!field.read) break;
        bytes += field.size;
    }
    return bytes;
}

constexpr std::uint32_t monthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr const char* monthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
constexpr bool leap(std::uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The numbers of a command, and what the byte after their digits begins.
enum class Field { number, month, day, year };
constexpr const char* fieldNames[] = {"number", "month", "day", "year"};
// The kind of a field's tokens.
constexpr Kind kindOf(Field field) { return static_cast<Kind>(static_cast<int>(Kind::number) + static_cast<int>(field)); }
static_assert(kindOf(Field::year) == Kind::year, "the kinds of the fields follow each other as the fields do");
constexpr const char* nextCommand = "the next command letter";

// The command letters and prefixes that may be a slip, found with a single
// look-up: a digit or a sign (as either), a letter that the rest of its line
// may explain, or a byte outside ASCII.
enum Unusual : unsigned char { usual, digitOrSign, explained, foreign };
constexpr std::array<Unusual, 256> unusual = [] {
    std::array<Unusual, 256> table{};
    for (std::size_t c = 0x80; c < 0x100; ++c) table[c] = foreign;
    for (char c : std::string_view("0123456789+-")) table[static_cast<unsigned char>(c)] = digitOrSign;
    for (char c : std::string_view("AIP;/")) table[static_cast<unsigned char>(c)] = explained;
    return table;
}();

class Checker {
public:
    Checker(const Options& settings, Sink& to) : options(settings), sink(to) {}

    Resume state() const {
        return {reader.here(), written,         record.index,  stopped,   seenCommand,      crlfSeen,
                reader.lineEndsBefore(), fileDisabled, pendingDisabled, explainedLine, uncovered, stopAt};
    }
    // As before a check, for another one.
    void reset() {
        resume(Resume{});
        failing = inCommand = false;
        commandDisabled = 0;
        explaining.active = false;
        explaining.count = 0;
    }
    void resume(const Resume& from) {
        written = record.offset = from.written;
        record.index = from.index;
        stopped = from.stopped;
        stopAt = from.stop;
        seenCommand = from.seenCommand;
        crlfSeen = from.crlfSeen;
        reader.resumeLineEnds(from.lineEnds, from.at.offset);
        fileDisabled = from.fileDisabled;
        pendingDisabled = from.pendingDisabled;
        explainedLine = from.explainedLine;
        uncovered = from.uncovered;
    }

    // Reads the whole input, whose first byte stands at a position, from lead
    // bytes into it (see Reader::start); returns whether it has a diagnostic
    // that fails the run. error is set as check()'s.
    bool check(Source source, const Position& at, std::size_t lead, int& error);

private:
    // A failed read of an argument: reported, then the line is skipped.
    struct Failed {};

    // A diagnostic at a position in the kept bytes, or at a mark; returns
    // whether it is shown. Its message is what build, a callable, returns:
    // built only where the sink asks for it.
    template <class Build>
    bool report(Code code, const Position& position, const Build& build) {
        return emit(code, position, nullptr, messageOf(build));
    }
    template <class Build>
    bool report(Code code, const Mark& mark, const Build& build) {
        return emit(code, mark.position(), &mark, messageOf(build));
    }
    template <class Build>
    bool report(Code code, const Position& position, const Mark* mark, const Build& build) {
        return emit(code, position, mark, messageOf(build));
    }
    // The same for a diagnostic with a certain fix, which fixing, a callable
    // that sets a Fix and returns whether there is one, makes from the bytes
    // the reader holds when it is asked for.
    template <class Build, class Fixing>
    bool report(Code code, const Position& position, const Build& build, const Fixing& fixing) {
        return emit(code, position, nullptr, messageOf(build), nullptr, certainOf(fixing));
    }
    template <class Build, class Fixing>
    bool report(Code code, const Mark& mark, const Build& build, const Fixing& fixing) {
        return emit(code, mark.position(), &mark, messageOf(build), nullptr, certainOf(fixing));
    }
    bool emit(Code code, const Position& position, const Mark* mark, Message message, const Window* given = nullptr,
              Certain fix = {});
    // The first line end that differs from the file's first, once the
    // reader has found it, before any diagnostic past it.
    void mixedLineEnds();
    // Whether a warning, neither left out nor held, is one that the sink
    // only counts: it is then counted.
    bool counted(Code code, const Position& position) {
        if (position.offset < sink.countFrom) return false;
        if (options.failing & bit(code)) failing = true;
        ++sink.counted;
        return true;
    }
    // The same for a warning found on the most frequent paths, before any
    // message or window: whether it is settled here, counted or left out,
    // as emit would; false where emit must take it.
    [[gnu::always_inline]] bool countedOnly(Code code, const Position& position) {
        return !explaining.active && position.offset >= sink.countFrom &&
               (quiet(code, position) || counted(code, position));
    }
    // Whether a warning at a position is left out: turned off, or on a line
    // that a letter explains.
    bool quiet(Code code, const Position& position) const {
        return codes[code].severity == Severity::warning &&
               (((options.disabled | fileDisabled | commandDisabled) & bit(code)) || position.line == explainedLine);
    }
    // A diagnostic held back, with its message built and its window.
    struct Held {
        Code code;
        Position position, command;
        bool inCommand;
        Words message;
        Window window;
        bool fixed = false;  // it has a certain fix, fix
        Fix fix{};
    };
    void emit(const Held& held);
    void settle();
    void resolve();
    template <class Build>
    [[noreturn]] void fail(Code code, const Position& position, const Build& build) {
        failAt(code, position, position, build);
    }
    // The same, reported at one place, where cmdpack stops at another.
    template <class Build>
    [[noreturn]] void failAt(Code code, const Position& position, const Position& stops, const Build& build) {
        report(code, position, build);
        stopOn(stops);
    }
    template <class Build>
    [[noreturn]] void fail(Code code, const Mark& mark, const Build& build) {
        report(code, mark, build);
        stop(reader.here().offset);
    }
    template <class Build, class Fixing>
    [[noreturn]] void fail(Code code, const Position& position, const Build& build, const Fixing& fixing) {
        report(code, position, build, fixing);
        stopOn(position);
    }
    // cmdpack stops on the byte at a position, which ends the record.
    [[noreturn, gnu::always_inline]] void stopOn(const Position& stops) {
        record.last = record.end = stops.offset + 1;
        stop(stops.offset);
    }
    template <class Build, class Fixing>
    [[noreturn]] void fail(Code code, const Mark& mark, const Build& build, const Fixing& fixing) {
        report(code, mark, build, fixing);
        stop(reader.here().offset);
    }
    // cmdpack stops at an offset: the bytes from there on are past the stop.
    [[noreturn]] void stop(std::uint64_t at) {
        if (!stopped) stopAt = at;
        stopped = true;
        reader.stopAt(at);
        throw Failed{};
    }
    // The loop over the script, which hands out the tokens (streamed) or not:
    // the most frequent paths are inlined in each, and those of a sink that
    // asks for no tokens stay as they are.
    template <bool streamed>
    bool run(Source source, const Position& at, std::size_t lead, int& error);
    // Inlined, as the most frequent paths.
    template <bool streamed>
    [[gnu::always_inline]] inline void readPrefix();
    // A number as written, for the messages about it.
    struct Numeral {
        bool sign, negative;
        std::uint64_t count;  // its digits
        static constexpr std::size_t kept = 20;  // of which the first are kept
        char digits[kept + 16];
    };
    // What cmdpack writes of a number, and what in it is most likely a slip.
    struct Value {
        std::uint32_t value;
        bool wraps, undated, glues;
        bool warns() const { return wraps | undated | glues; }
    };
    template <Field field, bool streamed>
    [[gnu::always_inline]] inline std::uint32_t readNumber(const char* following);
    template <Field field>
    [[gnu::noinline]] std::uint32_t readAnyNumber(const char* following);
    template <Field field>
    [[gnu::always_inline]] inline Value valueOf(std::uint64_t wide, bool negative, bool tooLong, int next,
                                                const char* following) const;
    [[noreturn, gnu::cold, gnu::noinline]] void badNumber(Field field, bool sign);
    [[noreturn, gnu::cold, gnu::noinline]] void missingPrefix();
    bool lastTokenEnd(Position& at);
    std::string endsBefore(const char* argument) const {
        return "the line of " + quoted(letter) + " (at " + at(letterAt) + ") ends before its " + argument;
    }
    template <Field field>
    [[gnu::cold, gnu::noinline]] void shortNumberWarnings(std::size_t count, std::uint64_t wide, unsigned char next,
                                                          const char* following);
    void gluedNumber(Field field, bool loneZero, const char* following);
    [[gnu::cold, gnu::noinline]] void numberWarnings(Field field, const Position& start, const Mark* mark,
                                                      const Numeral& numeral, const Value& value,
                                                      const char* following);
    template <bool streamed>
    std::uint32_t readText();
    [[gnu::noinline]] void trailingBlanks(const Position& first, std::size_t size);
    [[gnu::noinline]] void fullText(const Position& first, std::size_t size, bool blankEnd);
    std::string endsInWhite(std::size_t from, std::size_t to) const;
    Words found(bool inNumber = false);
    Words splitCharacter(const Position& here);
    std::string inDecimal();
    std::string letterForDigit(std::string before);
    bool digitsFix(bool glued, Fix& fix);
    [[gnu::cold, gnu::noinline]] void foreignLetter();
    [[gnu::cold, gnu::noinline]] void unusualLetter();
    [[gnu::cold, gnu::noinline]] void digitPrefix();
    void explainLetter();
    template <bool streamed>
    void readComment();
    [[gnu::noinline]] void readLongComment();
    void readDirective(const unsigned char* bytes, std::size_t size, const Position& start, bool whole);
    std::string of(const char* argument) const {
        return std::string("the ") + argument + " of " + quoted(letter) + " (at " + at(letterAt) + ")";
    }
    std::string of(Field field) const { return of(fieldNames[static_cast<int>(field)]); }

    // What a check holds is all here, the reader and its buffer too, so
    // that checks can run side by side.
    Reader reader;
    const Options& options;
    Sink& sink;
    Record record{};  // of the command being read
    bool inCommand = false;  // what is read belongs to a command, not to a comment
    bool failing = false;      // a diagnostic fails the run
    bool stopped = false;      // cmdpack has stopped here: the map ends
    std::uint64_t stopAt = 0;  // where, the byte it stops at
    bool seenCommand = false;  // a command letter has been read
    Codes fileDisabled = 0, pendingDisabled = 0, commandDisabled = 0;
    unsigned char letter = 0, prefix = 0;
    Position letterAt{};
    std::uint32_t month = 0, day = 0;  // of the command being read
    // A line whose letter has a warning that explains the rest of the line,
    // whose warnings are then left out; 0 for none.
    std::uint64_t explainedLine = 0;
    // A capital letter whose line may hold what the small letter takes, as far
    // as the look-ahead shows, and runs on past it (a long run of blanks):
    // its warning (cause) and the diagnostics reported after it are held until
    // the line shows, then given, or left out with the rest of the line's.
    // What is read meanwhile is a prefix, four numbers and the blanks
    // between them: a few commands, each with a few diagnostics at most.
    struct Explaining {
        bool active = false;
        Takes takes;
        Held cause;
        std::size_t count = 0;
        Held held[32];
    } explaining;
    bool crlfSeen = false;  // a text has ended in the carriage return of a CRLF
    bool afresh = false;    // the line where cmdpack stops is read as one of commands
    bool directiveRead = false;  // the comment just read is a directive
    Uncovered uncovered;    // the directives that cover no command yet
    std::uint64_t written = 0;  // the bytes that cmdpack writes before this record
};

bool Checker::emit(Code code, const Position& position, const Mark* mark, Message message, const Window* given,
                   Certain fix) {
    if (reader.mixed && position.offset >= reader.mixedAt.offset && code != lineEnds) mixedLineEnds();
    if (explaining.active) settle();
    if (quiet(code, position)) return false;
    if (explaining.active) {
        if (explaining.count == std::size(explaining.held))
            broken("more diagnostics after a letter that may explain its line than are held");
        Held& held = explaining.held[explaining.count++];
        held = {code, position, letterAt, inCommand, message.words(), {}};
        held.fixed = fix(held.fix);
        if (sink.windows) held.window = given ? *given : mark ? reader.window(*mark) : reader.window(position);
        return true;
    }
    bool error = codes[code].severity == Severity::error;
    if (!error && counted(code, position)) return true;
    if (error || (options.failing & bit(code))) failing = true;
    if (!sink.windows || (!error && !sink.warningWindows)) {
        sink.diagnostic({code, position, message, letterAt, inCommand, nullptr, fix});
        return true;
    }
    Window window = given ? *given : mark ? reader.window(*mark) : reader.window(position);
    sink.diagnostic({code, position, message, letterAt, inCommand, &window, fix});
    return true;
}

void Checker::mixedLineEnds() {
    reader.mixed = false;
    reader.mixedSaid = true;
    const Position at = reader.mixedAt;
    const Window& window = reader.mixedWindow;
    const bool crlfLine = window.size > window.caret && window.bytes[window.caret] == '\r';
    auto message = [&] {
        const char *kind = crlfLine ? "CRLF" : "LF", *other = crlfLine ? "LF" : "CRLF";
        return "line " + std::to_string(at.line) + " ends in " + kind + ", where the lines before it end in " + other +
               ": the file's line ends are mixed, so that a text ends in a carriage return on some lines and not "
               "on others; give every line the same line end";
    };
    // A property of the file, of no command: a directive for a command
    // does not cover it, and it stands for its own command, where it may
    // come before any.
    const bool within = inCommand;
    const Position command = letterAt;
    inCommand = false;
    letterAt = at;
    emit(lineEnds, at, nullptr, messageOf(message), &window);
    inCommand = within;
    letterAt = command;
}

void Checker::emit(const Held& held) {
    if (codes[held.code].severity == Severity::error || (options.failing & bit(held.code))) failing = true;
    auto text = [&] { return held.message; };
    auto fixing = [&](Fix& fix) {
        if (held.fixed) fix = held.fix;
        return held.fixed;
    };
    sink.diagnostic({held.code, held.position, messageOf(text), held.command, held.inCommand,
                     sink.windows ? &held.window : nullptr, certainOf(fixing)});
}

// The line of a letter that may explain it, as far as it is read: once it
// shows, the diagnostics held are given.
void Checker::settle() {
    if (reader.followed() != Takes::open) resolve();
}

// Gives the warning of a letter that explains its line, if it does, and the
// diagnostics held after it, but the warnings on that line.
void Checker::resolve() {
    explaining.active = false;
    reader.follow(nullptr, 0);
    bool explains = explaining.takes.verdict == Takes::yes;
    if (explains) {
        emit(explaining.cause);
        explainedLine = explaining.cause.position.line;
    }
    for (std::size_t i = 0; i < explaining.count; ++i) {
        const Held& held = explaining.held[i];
        if (!explains || codes[held.code].severity == Severity::error || held.position.line != explainedLine)
            emit(held);
    }
    explaining.count = 0;
}

template <bool streamed>
void Checker::readPrefix() {
    if (!reader.takeToken(prefix)) missingPrefix();
    if constexpr (streamed) reader.token(Kind::prefix, reader.here().offset - 1, reader.here().offset);
    if (unusual[prefix] == digitOrSign) digitPrefix();
}

// The input ends before the prefix: said at the end of the last line, after
// the letter.
void Checker::missingPrefix() {
    Position here = reader.here(), last;
    if (lastTokenEnd(last) && here.line > letterAt.line)
        failAt(missing, last, here, [&] { return endsBefore("prefix") + ": the input ends there"; });
    fail(missing, here, [&] { return of("prefix") + " is missing: the input ends"; });
}

// Where the last token before the reader, which white space alone follows,
// ends, where it, the start of its line and its window are among the bytes
// that the buffer holds behind the reader whatever it has read ahead, so that
// the place does not depend on what a sink asks for.
bool Checker::lastTokenEnd(Position& last) {
    const Position here = reader.here();
    std::uint64_t offset = here.offset, lines = 0;
    const std::uint64_t limit = here.offset - std::min<std::uint64_t>(here.offset, Reader::behind);
    auto held = [&](std::uint64_t at) { return at > limit && reader.holds(at - 1); };
    for (; held(offset) && isWhite(*reader.kept(offset - 1, 1)); --offset) lines += *reader.kept(offset - 1, 1) == '\n';
    if (!held(offset)) return false;
    std::uint64_t lineStart = here.offset - (here.column - 1);
    if (lines > 0) {
        for (lineStart = offset; held(lineStart) && *reader.kept(lineStart - 1, 1) != '\n';) --lineStart;
        if (lineStart > 0 && !held(lineStart)) return false;
    }
    last = {offset, here.line - lines, offset - lineStart + 1};
    // And the first byte of its window, which its line may begin far before.
    const std::uint64_t shown = std::min<std::uint64_t>(before, last.column - 1);
    return shown == 0 || held(offset - shown + 1);
}

// A digit or a sign as the prefix just read, which is no newline: it stands
// before the reader on its line.
void Checker::digitPrefix() {
    report(prefixDigit, behind(reader.here(), 1), [&] {
        return of("prefix") + " is " + quoted(prefix) +
               ": a digit or a sign as a prefix is most often a forgotten prefix, which shifts every argument";
    });
}

// Reads a number as cmdpack does: an optional sign, white space, digits; the
// value is taken modulo 2^32, a year's modulo 2^16. following says what the
// byte after the digits begins. Most numbers are short, unsigned and wholly in
// the buffer with the byte after them, and are read without a mark: the
// reader stays on their line, so that their position is the reader's less
// their digits.
template <Field field, bool streamed>
std::uint32_t Checker::readNumber(const char* following) {
    if (!reader.skipWhite()) badNumber(field, false);
    std::uint64_t wide;
    std::size_t count;
    unsigned char next;
    // The value of a number of fewer than 8 digits is worked out where it
    // counts: a date's is checked, and a record holds it; a number's cannot
    // wrap, and is given as 0 where no record holds it.
    if (!reader.shortNumber(field != Field::number || sink.records, wide, count, next))
        return readAnyNumber<field>(following);
    if constexpr (streamed) reader.token(kindOf(field), reader.here().offset - count, reader.here().offset);
    Value value = valueOf<field>(wide, false, false, next, following);
    // Glued and no more, past what the sink shows: only counted.
    if (value.warns() && (value.wraps || value.undated || !countedOnly(glued, reader.here())))
        shortNumberWarnings<field>(count, wide, next, following);
    return value.value;
}

// Any number: its sign may stand apart from its digits, and they may run on
// across any number of refills.
template <Field field>
std::uint32_t Checker::readAnyNumber(const char* following) {
    // A number stands at its sign, which its digits may follow after any
    // amount of white space: it is marked there.
    Mark start = reader.mark();
    // Locals, not the Numeral, which is filled only for a warning, so that
    // they stay in registers.
    int c = reader.peek();
    bool sign = c == '+' || c == '-', negative = c == '-';
    const bool streamed = reader.streaming();
    if (sign) {
        reader.advance();
        if (streamed) reader.token(kindOf(field), start.position().offset, start.position().offset + 1);
        if (!reader.skipWhite()) badNumber(field, true);
        c = reader.peek();
    }
    if (c < '0' || c > '9') badNumber(field, sign);
    if (streamed) reader.open(kindOf(field), reader.here().offset);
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
        // The first digits, for a message, in blocks of 16: the buffer holds
        // a block after the run.
        static_assert(Numeral::kept <= 32, "two blocks hold the digits kept");
        if (count < Numeral::kept) {
            std::memcpy(numeral.digits + count, run, 16);
            if (size > 16 && count + 16 < Numeral::kept) std::memcpy(numeral.digits + count + 16, run + 16, 16);
        }
        count += size;
    }
    if (streamed) reader.close(kindOf(field), reader.here().offset);
    Value value = valueOf<field>(wide, negative, count > 19 && count - leadingZeros > 19, c, following);
    if (value.warns()) {
        numeral.sign = sign;
        numeral.negative = negative;
        numeral.count = count;
        numberWarnings(field, start.position(), &start, numeral, value, following);
    }
    return value.value;
}

// A number's value, from its digits' modulo 2^64 (wide), exact but for one of
// more than 19 digits after its leading zeros (tooLong); next is the byte
// after its digits, or -1 at the end of the input.
template <Field field>
Checker::Value Checker::valueOf(std::uint64_t wide, bool negative, bool tooLong, int next,
                                const char* following) const {
    const std::uint64_t largest = field == Field::year ? 0xffff : 0xffffffff;
    auto value = static_cast<std::uint32_t>(wide);
    if (negative) value = 0u - value;
    if (field == Field::year) value &= 0xffff;
    bool wraps = wide > largest || tooLong;
    // Outside the calendar: a month, a day past its month's end (the 31st
    // where the month is none), a year not of four digits or a February 29
    // of a year that is not a leap year.
    bool undated = false;
    if (field == Field::month)
        undated = value - 1 > 11;
    else if (field == Field::day)
        undated = value - 1 >= (month - 1 < 12 ? monthDays[month - 1] : 31);
    else if (field == Field::year)
        undated = (negative && value != 0) || value - 1000 > 8999 || (day == 29 && month == 2 && !leap(value));
    // A "#" after the last argument of a command begins a comment; anywhere
    // else it is read like any other byte.
    bool glues = !white[static_cast<unsigned char>(next)] && !(next == '#' && following == nextCommand) && next >= 0;
    return {value, wraps, undated, glues};
}

// A number that cannot be read: the input ends, or the byte found is not a
// digit, either of them maybe after a sign.
void Checker::badNumber(Field field, bool sign) {
    int c = reader.peek();
    Position here = reader.here(), last;
    // The line of the command ends before the number (the token before it is
    // on the command's line, and the number is not): said there, at the end
    // of its last token, and at the end of the input there too. A byte that
    // begins its line then begins a line of commands, read afresh, past
    // where cmdpack stops.
    const bool tokenFound = lastTokenEnd(last), crossed = !sign && !reader.tokenBefore();
    const bool lineEnded = crossed && tokenFound && last.line == letterAt.line;
    const Position& at = tokenFound ? last : here;
    const char* name = fieldNames[static_cast<int>(field)];
    if (c < 0 && lineEnded) failAt(missing, at, here, [&] { return endsBefore(name) + ": the input ends there"; });
    if (c < 0)
        failAt(missing, at, here, [&] { return of(field) + " is missing: the input ends" + (sign ? " after its sign" : ""); });
    afresh = crossed;
    if (lineEnded)
        failAt(number, at, here, [&] {
            return endsBefore(name) + ": cmdpack reads on, and stops at " + found(true) + " on line " +
                   std::to_string(here.line) + ", which is not a number";
        });
    // A UTF-8 byte order mark is read as a command letter and its prefix,
    // and its third byte fails as the number: its fix removes it. Else the
    // number may be a word of letters that stand for digits.
    const bool byteOrderMark = here.offset == 2 && letterAt.offset == 0 && letter == 0xef && prefix == 0xbb && c == 0xbf;
    auto fixing = [&](Fix& fix) {
        if (!byteOrderMark) return digitsFix(false, fix);
        fix = {0, 3, "", "Remove the byte order mark", {}};
        return true;
    };
    fail(number, here, [&] {
        Words message = of(field) + " is not a number: ";
        if (byteOrderMark)
            message += "found \"\\xBF\"; the file begins with a UTF-8 byte order mark, which cmdpack reads as the "
                       "command \"\\xEF\" with the prefix \"\\xBB\"";
        else if (Words split = field == Field::number && !sign ? splitCharacter(here) : ""; !split.text.empty())
            message += split;
        else
            message += "found " + found(true) + (sign ? " after its sign" : "") + letterForDigit("");
        return message;
    }, fixing);
}

// Where the number of a command is read at here, right after its prefix: a
// character of several bytes that the command letter or the prefix begins,
// taken a byte at a time, said as typed and as read; else nothing.
Words Checker::splitCharacter(const Position& here) {
    const unsigned char* rest;
    std::size_t size;
    bool newline;
    reader.lineAhead(rest, size, newline);
    if (size == 0) return "";
    constexpr const char* counts[] = {"", "one", "two", "three", "four"};
    // Letter and prefix with no blank between (the number after them or
    // not), or prefix and number.
    bool glued = !isWhite(*reader.kept(here.offset - 1, 1));
    bool fromLetter = letter >= 0xc2 && reader.holds(letterAt.offset + 1) &&
                      !isWhite(*reader.kept(letterAt.offset + 1, 1));
    bool fromPrefix = glued && prefix >= 0xc2;
    for (bool letterToo : {true, false}) {
        if (letterToo ? !fromLetter : !fromPrefix) continue;
        unsigned char bytes[4];
        std::size_t taken = 0;
        if (letterToo) bytes[taken++] = letter;
        bytes[taken++] = prefix;
        std::size_t more = glued ? std::min(sizeof bytes - taken, size) : 0;
        std::memcpy(bytes + taken, rest, more);
        std::uint32_t point;
        std::size_t length = utf8(bytes, taken + more, point);
        if (length < 2) continue;
        Words character = described(bytes, length, false);
        if (length == 2 && letterToo)
            return "found " + found(true) + " where the number should be, after " + character +
                   ", which is two bytes, taken as the command letter " + quoted(letter) + " and its prefix " +
                   quoted(prefix);
        return character + " is " + counts[length] + " bytes, and " +
               (letterToo ? "a command letter and a prefix are one each: " + quoted(letter) +
                                " is taken as the command letter, " + quoted(prefix) + " as its prefix"
                          : "a prefix is one: " + quoted(prefix) + " is taken as the prefix") +
               " and " + quoted(rest[0]) + " where the number should be";
    }
    return "";
}

// The character at the reader, for a message: the byte, or the UTF-8 character
// that it begins, with its name.
Words Checker::found(bool inNumber) {
    const unsigned char* bytes;
    std::size_t size;
    bool newline;
    reader.lineAhead(bytes, size, newline);
    return size > 0 ? described(bytes, size, inNumber) : Words(quoted(static_cast<unsigned char>(reader.peek())));
}

// The warnings on a short number just read, of count digits whose value is
// wide (as shortNumber gives it) and which next follows, still in the buffer,
// on the reader's line. Its value is worked out again here, so that the fast
// path keeps none of it in memory.
template <Field field>
void Checker::shortNumberWarnings(std::size_t count, std::uint64_t wide, unsigned char next, const char* following) {
    Value value = valueOf<field>(wide, false, false, next, following);
    // Most often it is glued and no more: its digits are not needed.
    if (!value.wraps && !value.undated)
        return gluedNumber(field, count == 1 && *reader.kept(reader.here().offset - 1, 1) == '0', following);
    Position start = behind(reader.here(), count);
    Numeral numeral;
    numeral.sign = numeral.negative = false;
    numeral.count = count;
    std::memcpy(numeral.digits, reader.kept(start.offset, count), count);
    numberWarnings(field, start, nullptr, numeral, value, following);
}

// The warnings on a number just read, at its start, which is a mark for one
// that the reader may have gone far past; rare enough to go out of line.
void Checker::numberWarnings(Field field, const Position& start, const Mark* mark, const Numeral& numeral,
                             const Value& read, const char* following) {
    const std::uint32_t value = read.value;
    const bool wraps = read.wraps, undated = read.undated, glues = read.glues;
    // The number as written, or its first 10 digits and their count.
    auto text = [&] {
        std::string number = of(field) + ", " + (numeral.sign ? numeral.negative ? "-" : "+" : "");
        if (numeral.count <= Numeral::kept)
            return number + std::string(numeral.digits, static_cast<std::size_t>(numeral.count)) + ",";
        return number + std::string(numeral.digits, 10) + "... (" + std::to_string(numeral.count) + " digits),";
    };
    // A negative number is taken modulo 2^32, a year modulo 2^16, which is said first.
    bool negative = numeral.negative && value != 0;
    const char* largest = field == Field::year ? "65535" : "4294967295";
    if (wraps)
        report(wrap, start, mark, [&] {
            return text() + " is " + (numeral.negative ? "less than -" : "more than ") + largest +
                   ": it is written as " + std::to_string(value);
        });
    // A year that is not of four digits, and a February 29 in a year that is
    // not a leap year; a month or a day past 255 is out of range too, and
    // loses its high bits.
    if (field == Field::year) {
        if (undated && !wraps && (negative || value - 1000 > 8999))
            report(year, start, mark, [&] {
                return negative ? text() + " is negative: a year is taken modulo 2^16, so it is written as " +
                                      std::to_string(value)
                                : text() + " is not a year of four digits (1000 to 9999): it is written as " +
                                      std::to_string(value) +
                                      (value < 100 ? ", not as " + std::to_string(1900 + value) + " or " +
                                                         std::to_string(2000 + value)
                                                   : "");
            });
        if (undated && day == 29 && month == 2 && !leap(value))
            report(date, start, mark, [&] { return text() + " is not a leap year, so its February has no day 29"; });
    } else if (undated && value > 255) {
        report(byte, start, mark, [&] {
            return text() +
                   (negative ? " is negative: it is taken modulo 2^32, as " + std::to_string(value) + ", which" : "") +
                   " is more than 255: only its low 8 bits are written, as " + std::to_string(value & 255);
        });
    } else if (undated && field == Field::day && value >= 1 && value <= 31) {
        report(date, start, mark, [&] {
            return text() + " is past the end of " + monthNames[month - 1] + ", which has " +
                   (month == 2 ? "28 days, 29 in a leap year" : std::to_string(monthDays[month - 1]) + " days");
        });
    } else if (undated) {
        report(date, start, mark, [&] {
            return text() + " is not a " + fieldNames[static_cast<int>(field)] +
                   (field == Field::month ? " (1 to 12)" : " (1 to 31)");
        });
    }
    if (glues) gluedNumber(field, numeral.count == 1 && numeral.digits[0] == '0', following);
}

// The warning on a number whose digits run into the byte at the reader;
// loneZero: they are a lone "0", as that of a 0x number.
void Checker::gluedNumber(Field field, bool loneZero, const char* following) {
    // "0x1F", the "0" after white space or a sign, is written in decimal:
    // the "0" and the hexadecimal digits after it; else a word of letters
    // that stand for digits after the number's digits, in digits.
    auto fixing = [&](Fix& fix) {
        const std::uint64_t at = reader.here().offset;
        const unsigned char before = loneZero && at >= 2 ? *reader.kept(at - 2, 1) : ' ';
        if (loneZero && (isWhite(before) || before == '+' || before == '-')) {
            const unsigned char* bytes;
            std::size_t size;
            bool newline;
            reader.lineAhead(bytes, size, newline);
            std::uint32_t value;
            if (std::size_t length = hexadecimal(bytes, size, value)) {
                fix = {at - 1, at + length, std::to_string(value),
                       "Write 0" + std::string(reinterpret_cast<const char*>(bytes), length) + " as " +
                           std::to_string(value), {}};
                return true;
            }
        }
        return digitsFix(true, fix);
    };
    report(glued, reader.here(), [&] {
        std::string hint = loneZero ? inDecimal() : std::string();
        if (hint.empty()) {
            // The digits before it, as far as the buffer holds them.
            std::uint64_t from = reader.here().offset;
            auto digit = [&](std::uint64_t offset) {
                return reader.holds(offset) && static_cast<unsigned>(*reader.kept(offset, 1) - '0') < 10;
            };
            while (from > 0 && reader.here().offset - from < 20 && digit(from - 1)) --from;
            auto count = static_cast<std::size_t>(reader.here().offset - from);  // 20 at most
            const unsigned char* digits = reader.kept(from, count);
            hint = letterForDigit(std::string(reinterpret_cast<const char*>(digits), count));
        }
        return of(field) + " runs into " + found() + ", which is read as " + following +
               ": a number ends at its first byte that is not a digit" + hint;
    }, fixing);
}

// For a word at the reader of letters that stand for digits, and digits,
// that the digits before (or none) begin: the number most likely meant, to
// write; else nothing. Where digits run into it, it is one only where it
// ends its line (but for a comment): else its letter may begin a command.
std::string Checker::letterForDigit(std::string before) {
    const unsigned char* bytes;
    std::size_t size;
    bool newline;
    bool whole = reader.lineAhead(bytes, size, newline);
    std::string digits = before, typed;
    std::size_t length = size > 0 ? digitsMeant(bytes, size, digits) : 0, letterLength;
    if (length == 0 || (!before.empty() && !restBlank(bytes + length, size - length, whole))) return "";
    char meant = digitOf(bytes, size, letterLength);
    quote(typed, bytes, letterLength);
    quote(before, bytes, length);
    return "; \"" + typed + "\" is a letter, not the digit " + meant + ": " + before + " is most likely " + digits +
           ", so write " + digits;
}

// The fix of a word at the reader of letters that stand for digits, and
// digits, that the digits before it (glued: a number's, at most 20, as far as
// the buffer holds them) or none begin: the word written in digits. Where
// digits run into it, it is one only where blanks alone follow it on its line
// (but for a comment). The word, and those blanks, are looked for in the 128
// bytes after the digits before it at most.
bool Checker::digitsFix(bool glued, Fix& fix) {
    constexpr std::size_t back = 20, looked = back + 128;
    const std::uint64_t at = reader.here().offset;
    std::uint64_t first = at;
    auto digit = [&](std::uint64_t offset) {
        return reader.holds(offset) && static_cast<unsigned>(*reader.kept(offset, 1) - '0') < 10;
    };
    if (glued)
        while (first > 0 && at - first < back && digit(first - 1)) --first;
    std::string digits(reinterpret_cast<const char*>(reader.kept(first, static_cast<std::size_t>(at - first))),
                       static_cast<std::size_t>(at - first));
    const std::size_t x = glued ? static_cast<std::size_t>(std::min<std::uint64_t>(at, back)) : 0;
    const unsigned char* line;
    std::size_t size;
    bool newline;
    reader.lineAhead(line, size, newline);
    // The bytes after the digits before, through the line's newline, within
    // those looked at.
    std::string ahead(reinterpret_cast<const char*>(line), std::min(size, looked - x));
    if (newline && ahead.size() < looked - x) ahead += '\n';
    const auto* bytes = reinterpret_cast<const unsigned char*>(ahead.data());
    const bool ended = ahead.size() < looked - x;  // they run to the input's end, or to the newline
    if (ahead.empty()) return false;
    std::string typed = digits;
    std::size_t length = digitsMeant(bytes, ahead.size(), digits);
    if (length == 0 || (length == ahead.size() && !ended)) return false;
    if (glued && !restBlank(bytes + length, ahead.size() - length, ended)) return false;
    typed.append(ahead, 0, length);
    fix = {at, at + length, digits.substr(typed.size() - length), "Write " + typed + " as " + digits, {}};
    return true;
}

// For a number "0" that runs into a hexadecimal number, the number to write;
// else nothing.
std::string Checker::inDecimal() {
    const unsigned char* bytes;
    std::size_t size;
    bool newline;
    reader.lineAhead(bytes, size, newline);
    std::uint32_t value;
    std::size_t length = hexadecimal(bytes, size, value);
    if (length == 0) return "";
    return "; numbers are decimal: 0" + std::string(reinterpret_cast<const char*>(bytes), length) + " is " +
           std::to_string(value) + ", so write " + std::to_string(value);
}

// Reads the text of an "i" as cmdpack does; returns its length in the record,
// with its zero byte.
template <bool streamed>
std::uint32_t Checker::readText() {
    std::uint64_t yearLine = reader.here().line;
    if (!reader.skipWhite()) {
        Position here = reader.here(), last;
        failAt(missing, lastTokenEnd(last) ? last : here, here,
               [&] { return of("text") + " is missing: the input ends"; });
    }
    Position first = reader.here();
    // A text holds no newline, so the position of its byte i is ahead(first, i).
    if (first.line != yearLine)
        report(textLine, first, [&] {
            return of("text") + " is not on its line: it is taken from line " + std::to_string(first.line) +
                   ", which is then not read as a command";
        });
    bool hashFirst = reader.peek() == '#';
    if (hashFirst)
        report(textHash, first,
               [&] { return of("text") + " begins with \"#\": after the year of an \"i\" it is text, not a comment"; });
    // The text is read into the record, and there looked at.
    constexpr std::size_t longest = companion::longestText;
    unsigned char* text = record.text;
    bool odd;
    if constexpr (streamed) reader.open(Kind::text, first.offset);
    std::size_t taken = reader.takeLine(text, longest, odd);
    if constexpr (streamed) reader.close(Kind::text, first.offset + taken);
    record.last = first.offset + taken;
    // The bytes before the first zero byte are the text in the record.
    auto* zero = odd ? static_cast<const unsigned char*>(std::memchr(text, 0, taken)) : nullptr;
    std::size_t kept = zero ? static_cast<std::size_t>(zero - text) : taken;
    text[kept] = 0;
    record.length = static_cast<std::uint32_t>(kept + 1);
    // A "#" between blanks, or after a blank at the end, is most often a
    // comment meant after the text; "Order #5" is not.
    for (auto* hash = text; odd && !hashFirst && (hash = static_cast<unsigned char*>(std::memchr(hash, '#', kept - static_cast<std::size_t>(hash - text))));
         ++hash) {
        auto i = static_cast<std::size_t>(hash - text);
        if (i > 0 && isWhite(text[i - 1]) && (i + 1 == kept || isWhite(text[i + 1]))) {
            report(textHash, ahead(first, i), [&] {
                return of("text") + " holds a \"#\" between blanks, which stays part of it: a comment cannot follow "
                                    "the text of an \"i\", which runs to the end of its line";
            });
            break;
        }
    }
    if (kept < taken)
        report(textNul, ahead(first, kept), [&] {
            return "a zero byte ends " + of("text") +
                   ": the rest of its line is dropped, and it still counts toward the 255 bytes";
        });
    // Most texts end in a byte that is no white space; a zero byte ends one
    // before the blanks that come before it, which are then part of its slip.
    bool blankEnd = kept == taken && kept > 0 && isWhite(text[kept - 1]);
    int next;
    if (taken == longest && (next = reader.peek()) >= 0 && next != '\n')
        fullText(first, kept, blankEnd);
    else if (blankEnd)
        trailingBlanks(first, kept);
    record.hasText = true;
    return record.length;
}

// A text of the full 255 bytes, from first on its line, of which the record
// holds size, that more follows on its line: white space, which is dropped,
// then anything else, which runs past the 255 bytes, where cmdpack stops. The
// text's own trailing blanks (blankEnd) are a slip of their own only where its
// line ends after the white space dropped: however long that run is, it is
// read first, and they are reported after it at a mark.
void Checker::fullText(const Position& first, std::size_t size, bool blankEnd) {
    std::size_t trailing = size;
    while (blankEnd && trailing > 0 && isWhite(record.text[trailing - 1])) --trailing;
    Mark blanks = reader.markBehind(ahead(first, trailing));
    Mark dropped = reader.mark();
    int c;
    while ((c = reader.peek()) >= 0 && c != '\n' && isWhite(static_cast<unsigned char>(c))) reader.advance();
    if (c >= 0 && c != '\n')
        fail(textLong, reader.here(), [&] {
            return of("text") + " runs past 255 bytes: found " + found() +
                   " after them; cmdpack takes at most 255, so shorten the text";
        });
    // The fix removes the text's blanks and those dropped after it, but for
    // a CRLF's carriage return.
    auto fixing = [&](Fix& fix) {
        std::uint64_t end = reader.here().offset;
        if (c == '\n' && *reader.kept(end - 1, 1) == '\r') --end;
        fix = {blanks.position().offset, end, "", "Remove the white space at the end of the text", {}};
        return true;
    };
    if (blankEnd) report(textSpace, blanks, [&] { return endsInWhite(trailing, size); }, fixing);
    report(textCut, dropped, [&] {
        return of("text") + " has the full 255 bytes: the white space after it on its line is dropped, where a "
                            "shorter text keeps it";
    });
}

// The message on a text that ends in white space, the bytes of the record's
// text from one offset to another.
std::string Checker::endsInWhite(std::size_t from, std::size_t to) const {
    const unsigned char* text = record.text;
    return of("text") + " ends in white space, " + quoted(text + from, to - from) + " (" +
           blanksNamed(text + from, to - from) + "), which stays part of the text in the record";
}

// The white space that a text just read ends in, size bytes from first on
// its line, as the record holds them, where its line ends after it: the
// carriage return of a CRLF line end is reported once for the file, other
// blanks as a slip.
void Checker::trailingBlanks(const Position& first, std::size_t size) {
    const unsigned char* text = record.text;
    bool crlfEnd = text[size - 1] == '\r' && reader.peek() == '\n';
    std::size_t blanksEnd = crlfEnd ? size - 1 : size;
    std::size_t trailing = blanksEnd;
    while (trailing > 0 && isWhite(text[trailing - 1])) --trailing;
    // The fix removes them, but for a CRLF's carriage return.
    auto fixing = [&](Fix& fix) {
        fix = {first.offset + trailing, first.offset + blanksEnd, "", "Remove the white space at the end of the text", {}};
        return true;
    };
    if (trailing < blanksEnd)
        report(textSpace, ahead(first, trailing), [&] { return endsInWhite(trailing, blanksEnd); }, fixing);
    if (crlfEnd && !crlfSeen) {
        crlfSeen = true;
        report(crlf, ahead(first, size - 1), [&] {
            return "this line ends in CRLF, and so " + of("text") +
                   " ends in a carriage return, which stays part of it in the record: with CRLF line ends every "
                   "text does, and this is said only once for the file; give the file LF line ends to keep the "
                   "carriage returns out of the texts";
        });
    }
}

// A command letter that may be a slip.
void Checker::unusualLetter() {
    if (unusual[letter] == explained) {
        // A line that a letter may explain has shown by the time another
        // such letter is read on it: what the small letter takes holds only
        // digits, signs and blanks after its prefix.
        if (explaining.active) settle();
        if (explaining.active) broken("a letter that may explain its line where such a line has not shown");
        explainLetter();
    } else if (unusual[letter] == foreign) {
        foreignLetter();
    } else
        report(letterDigit, letterAt, [&] {
            return quoted(letter) + " where a command letter is expected: most often an argument too many, or the "
                                    "rest of a command whose letter was mistyped; it is read as a command";
        });
}

// A command letter outside ASCII, which cmdpack takes as a byte: said as typed
// and as read. One that a number runs into has that number's warning, and a
// character of three or four bytes the error at its third, which say so.
void Checker::foreignLetter() {
    if (letterAt.offset > 0 && reader.holds(letterAt.offset - 1) &&
        static_cast<unsigned>(*reader.kept(letterAt.offset - 1, 1) - '0') < 10)
        return;
    const unsigned char* rest;
    std::size_t size;
    bool newline;
    reader.lineAhead(rest, size, newline);
    unsigned char bytes[4] = {letter};
    std::size_t more = std::min<std::size_t>(3, size);
    std::memcpy(bytes + 1, rest, more);
    std::uint32_t point;
    std::size_t length = utf8(bytes, 1 + more, point);
    if (length > 2) return;
    report(letterByte, letterAt, [&] {
        Words message = quoted(letter) + " as a command letter is not ASCII";
        if (length < 2) return message + ", nor the first byte of a UTF-8 character: most often a stray byte, or a "
                                         "character of another encoding than UTF-8";
        return message + ": it begins " + described(bytes, length, false) + ", which is two bytes: cmdpack takes " +
               quoted(letter) + " as the command letter and " + quoted(bytes[1]) + " as its prefix";
    });
}

// A command letter that is most likely a slip that the rest of its line shows:
// a capital "A", "I" or "P" followed by what the small letter takes, or a
// comment begun with "//" or ";". The cause is reported at the letter, and
// the warnings that follow from it on its line are left out.
void Checker::explainLetter() {
    const unsigned char* bytes;
    std::size_t size;
    bool newline;
    bool whole = reader.lineAhead(bytes, size, newline);
    bool shown;
    if (letter == ';' || letter == '/') {
        if (letter == '/' && (size == 0 || bytes[0] != '/')) return;
        shown = report(comment, letterAt, [&] {
            return std::string(letter == ';' ? "\";\"" : "\"//\"") +
                   " where a command letter is expected: comments begin with \"#\"; cmdpack reads " +
                   (letter == ';' ? "\";\" as a command letter, with what follows as its prefix and number"
                                  : "\"/\" as a command letter, with the second \"/\" as its prefix");
        });
    } else {
        auto small = static_cast<unsigned char>(letter - 'A' + 'a');
        Takes holds(small);
        if (holds.feed(bytes, size) == Takes::open && whole) holds.end();
        if (holds.verdict == Takes::no) return;
        const char* takes = small == 'p' ? "nothing" : small == 'a' ? "a prefix, a number and a date"
                                                                   : "a prefix, a number, a date and a text";
        // The fix writes the small letter.
        auto fixing = [&](Fix& fix) {
            fix = {letterAt.offset, letterAt.offset + 1, std::string(1, static_cast<char>(small)),
                   "Write " + std::string(1, static_cast<char>(letter)) + " as " + static_cast<char>(small), {}};
            return true;
        };
        auto message = [&] {
            return quoted(letter) + " is a command of its own, which takes a prefix and a number only: letters "
                                    "are compared exactly, and this line holds what " +
                   (small == 'p' ? "a " : "an ") + quoted(small) + " takes, " + takes +
                   (small == 'p' ? "; its prefix and number are taken from what follows"
                                 : "; the rest of the line is read as other commands");
        };
        if (holds.verdict == Takes::open) {
            // The rest of the line is read on, past the look-ahead.
            if (quiet(letterCase, letterAt)) return;
            explaining.cause = {letterCase, letterAt, letterAt, true, message(), {}};
            explaining.cause.fixed = fixing(explaining.cause.fix);
            if (sink.windows) explaining.cause.window = reader.window(letterAt);
            explaining.takes = holds;
            explaining.active = true;
            reader.follow(&explaining.takes, reader.here().offset + size);
            return;
        }
        shown = report(letterCase, letterAt, message, fixing);
    }
    if (shown) explainedLine = letterAt.line;
}

// The warning on a comment that begins like a directive and is none, at
// bytes, what it has where expected stands.
std::string notDirective(const char* expected, const unsigned char* bytes, std::size_t size) {
    std::size_t to = 0;
    while (to < size && to < 20 && !isWhite(bytes[to])) ++to;
    return std::string("this comment begins like a cmdlint directive but is none: expected ") + expected + ", found " +
           (to > 0 ? quoted(bytes, to) : std::string("the end of the line")) + "; it turns nothing off";
}

// Whether the bytes of a comment after the blanks that follow its "#" begin
// like a directive: "cmdlint" and a colon, or "cmdlint" and "disable=" (the
// colon forgotten), in any case and with blanks between. warning is then what
// keeps it from being one by its first word: "cmdlint:" mistyped, or more
// bytes than a directive holds (whole false; the bytes are the first of
// them); it stays empty for a directive to read.
bool directiveLike(const unsigned char* bytes, std::size_t size, bool whole, std::string& warning) {
    std::size_t i = 0;
    auto word = [&](const char* expected) {
        std::size_t from = i, length = std::strlen(expected);
        while (i < size && i - from < length && (bytes[i] | 0x20) == expected[i - from]) ++i;
        return i - from == length;
    };
    auto blanks = [&] {
        while (i < size && (bytes[i] == ' ' || bytes[i] == '\t')) ++i;
    };
    if (!word("cmdlint")) return false;
    blanks();
    if (i == size) return false;
    if (bytes[i] != ':') {
        if (!word("disable")) return false;
        blanks();
        if (i == size || bytes[i] != '=') return false;
    }
    if (std::memcmp(bytes, "cmdlint:", 8) != 0)
        warning = notDirective("\"cmdlint:\" (small letters, no blank before the colon)", bytes, size);
    else if (!whole)
        warning = "a directive holds at most " + std::to_string(longestDirective) +
                  " bytes after its \"#\": this longer one is read as a plain comment";
    return true;
}

// A comment, at its "#" (letterAt); it may be a directive. Only a comment
// whose first word begins with a "c" may be one. Most comments end on a
// newline that the buffer holds, and are read there whole.
template <bool streamed>
void Checker::readComment() {
    if constexpr (streamed) {
        directiveRead = false;
        reader.open(Kind::comment, letterAt.offset);
    }
    const unsigned char* line;
    std::size_t size;
    if (!reader.lineHeld(line, size)) {
        readLongComment();
    } else {
        // The newline at line[size] stops the blanks, and is no "c".
        std::size_t i = 1;
        while (line[i] == ' ' || line[i] == '\t') ++i;
        if ((line[i] | 0x20) == 'c') {
            bool whole = size - 1 <= longestDirective;
            readDirective(line + i, whole ? size - i : std::min(size - i, longestDirective),
                          ahead(letterAt, i), whole);
        }
        reader.skipHeld(size);
    }
    // It ends before its newline, which it is read through.
    if constexpr (streamed) reader.close(directiveRead ? Kind::directive : Kind::comment, reader.here().offset - 1);
}

// A comment that runs on past the bytes read so far, maybe to the end of the
// input: its "#" is marked, for the error there.
void Checker::readLongComment() {
    Mark hash = reader.mark();
    std::string warning;
    reader.advance();
    // The blanks before the first word are stepped over, as the comment is
    // skipped anyway.
    int c;
    while ((c = reader.peek()) == ' ' || c == '\t') reader.advance();
    if ((c | 0x20) == 'c') {
        const unsigned char* bytes;
        std::size_t size;
        bool newline;
        Position start = reader.here();
        std::uint64_t blanks = start.offset - hash.position().offset - 1;
        bool whole = reader.lineAhead(bytes, size, newline) && blanks + size <= longestDirective;
        if (newline)
            readDirective(bytes, size, start, whole);
        else if (!whole)
            directiveLike(bytes, size, false, warning);
    }
    // The warning on a directive whose line runs on past the look-ahead is
    // given once its line is known to end: a comment that ends the input has
    // its error alone, as a shorter one has.
    Mark word = reader.mark();
    // Its fix is the newline, at the end.
    auto fixing = [&](Fix& fix) {
        const std::uint64_t end = reader.here().offset;
        fix = {end, end, "\n", "Add the final newline", {}};
        return true;
    };
    if (!reader.skipLine())
        fail(commentEof, hash, [] {
            return std::string("the input ends inside this comment, before its newline: cmdpack then stops with "
                               "status 1 and no message");
        }, fixing);
    if (!warning.empty()) report(directive, word, [&] { return warning; });
}

// A comment "# cmdlint: disable=CODE[,CODE...]", blanks allowed around the
// words and nothing but white space after the list, turns those warnings off
// for the next command, or for the whole file before the first command. One
// that begins like it, with "cmdlint" and a colon in any case, and is not one
// is a plain comment, and said to be. The bytes are the comment's after the
// blanks that follow its "#"; whole is false for a comment longer than a
// directive may be, of which they are the first bytes.
void Checker::readDirective(const unsigned char* bytes, std::size_t size, const Position& start, bool whole) {
    std::string warning;
    if (!directiveLike(bytes, size, whole, warning)) return;
    if (!warning.empty()) {
        report(directive, start, [&] { return warning; });
        return;
    }
    std::size_t i = std::strlen("cmdlint:");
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
    auto notOne = [&](const char* expected) {
        report(directive, ahead(start, i), [&] { return notDirective(expected, bytes + i, size - i); });
    };
    if (!word("disable")) return notOne("\"disable=\"");
    if (!word("=")) return notOne("\"=\" after \"disable\"");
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
        if (i == from) return notOne("a code, in small letters");
        words.push_back({from, i - from});
        blanks();
        if (i == size || bytes[i] != ',') break;
        ++i;
    }
    std::size_t listEnd = i;
    while (i < size && isWhite(bytes[i])) ++i;
    if (i != size) {
        i = listEnd;
        return notOne("\",\" or the end of the line after a code (a note goes on a comment of its own)");
    }
    Codes turnedOff = 0;
    for (const Word& w : words) {
        std::string found(reinterpret_cast<const char*>(bytes + w.from), w.length);
        int code = codeNamed(found.data(), found.size());
        if (code >= firstWarning) {
            turnedOff |= bit(code);
        } else {
            report(directive, ahead(start, w.from), [&] {
                if (code >= 0) return "\"" + found + "\" is an error's code; errors cannot be turned off";
                int near = codeNear(found.data(), found.size());
                return "unknown code \"" + found + "\" in a cmdlint directive" +
                       (near >= 0 ? "; did you mean \"" + std::string(codes[near].name) + "\"?" : "");
            });
        }
    }
    directiveRead = true;
    (seenCommand ? pendingDisabled : fileDisabled) |= turnedOff;
    if (seenCommand && turnedOff != 0 && uncovered.count++ == 0) {
        uncovered.at = start;
    }
}

bool Checker::check(Source source, const Position& at, std::size_t lead, int& error) {
    if (!sink.tokens) return run<false>(source, at, lead, error);
    reader.stream(&sink);
    return run<true>(source, at, lead, error);
}

template <bool streamed>
bool Checker::run(Source source, const Position& at, std::size_t lead, int& error) {
    reader.start(source, at, lead);
    // A check resumed past where cmdpack stops reads past the stop alone.
    if (streamed && stopped) reader.stopAt(reader.here().offset);
    // What the sink asks for is said once, and kept in locals.
    const bool records = sink.records;
    std::uint64_t nextCheckpoint = sink.checkpoints ? 0 : ~std::uint64_t{0};
    for (;;) {
        bool stoppedBefore = stopped;
        if (reader.mixed && reader.here().offset > reader.mixedAt.offset) mixedLineEnds();
        if (reader.here().offset >= nextCheckpoint && !explaining.active) {
            sink.checkpoint(state());
            nextCheckpoint = reader.here().offset + checkpointSpacing;
        }
        try {
            if (!reader.skipWhite()) break;
            letterAt = reader.here();
            letter = reader.token();
            if (letter == '#') {
                commandDisabled = 0;
                inCommand = false;
                readComment<streamed>();
                continue;
            }
            reader.skipToken();
            if constexpr (streamed) reader.token(Kind::letter, letterAt.offset, letterAt.offset + 1);
            seenCommand = inCommand = true;
            commandDisabled = pendingDisabled;
            pendingDisabled = 0;
            uncovered.count = 0;
            // The record is filled, as far as it is read, only for a sink
            // that asks for records.
            if (records) {
                record.letter = letterAt;
                record.command = letter;
                record.fields = 0;
                record.hasText = false;
            }
            if (unusual[letter] != usual) unusualLetter();
            std::uint64_t size = 1;
            if (letter != 'p') {
                bool dated = letter == 'a' || letter == 'i';
                readPrefix<streamed>();
                if (records) {
                    record.prefix = prefix;
                    record.fields = 1;
                }
                std::uint32_t number = readNumber<Field::number, streamed>(dated ? "the month" : nextCommand);
                if (records) {
                    record.number = number;
                    record.fields = 2;
                }
                size = 6;
                if (dated) {
                    month = readNumber<Field::month, streamed>("the day");
                    day = readNumber<Field::day, streamed>("the year");
                    std::uint32_t year = readNumber<Field::year, streamed>(letter == 'i' ? "the text" : nextCommand);
                    if (records) {
                        record.year = year;
                        record.month = month;
                        record.day = day;
                        record.fields = 3;
                    }
                    size = 10;
                    if (letter == 'i') size += 4 + readText<streamed>();
                }
            }
            if (records) {
                record.size = size;
                record.written = stopped ? 0 : size;
                record.end = reader.here().offset;
                if (letter != 'i') record.last = record.end;
                record.stops = false;
                record.past = stopped;
                if (!sink.record(record)) break;
            }
            if (!stopped) {
                written += size;
                record.offset = written;
                ++record.index;
            }
        } catch (Failed&) {
            // The record of the command where cmdpack stops, as far as it is
            // written, or of one past it, of which nothing is; then go on at
            // the next line, expecting a command letter.
            if (records && inCommand) {
                record.stops = !stoppedBefore;
                record.past = stoppedBefore;
                record.written = stoppedBefore ? 0 : writtenOf(record);
                if (!sink.record(record)) break;
            }
            if (!afresh && !reader.skipLine()) break;
            afresh = false;
        }
    }
    // A line that a letter may explain shows by the end of the input (a sink
    // that stops the check early asks for no more diagnostics).
    if (explaining.active) {
        if (reader.followed() == Takes::open) explaining.takes.end();
        resolve();
    }
    if (reader.mixed && reader.here().offset > reader.mixedAt.offset) mixedLineEnds();
    // The input has ended after a comment (a sink stops the check at a
    // command, where none is left). Only now is it known that no command
    // follows the directive: the warning stands here, at the end, after the
    // diagnostics of the comments between, and names the directive's place.
    if (uncovered.count > 0) {
        std::uint64_t more = uncovered.count - 1;
        report(directive, reader.here(), [&] {
            return "no command follows the directive at " + std::to_string(uncovered.at.line) + ":" +
                   std::to_string(uncovered.at.column) +
                   ", so it turns nothing off: a directive covers the next command after it, or the whole file "
                   "when it stands before the first" +
                   (more == 1  ? " (nor does the one after it)"
                    : more > 1 ? " (nor do the " + std::to_string(more) + " after it)"
                               : std::string());
        });
    }
    if constexpr (streamed) reader.finish();
    error = reader.error;
    return failing;
}

}  // namespace

// Spaced so that a check resumed from the last one before an offset reads at
// most a few buffers' worth.
const std::size_t checkpointSpacing = 8 * CMDPACK_INPUT_BUFFER;

bool check(Source source, const Options& options, Sink& sink, int& error, const Resume* from) {
    Checker checker(options, sink);
    Position at{0, 1, 1};
    std::size_t lead = 0;
    if (from) {
        // A document in memory, read from the bytes of the resumed line that
        // a window may show.
        checker.resume(*from);
        lead = static_cast<std::size_t>(std::min<std::uint64_t>(before, from->at.column - 1));
        at = {from->at.offset - lead, from->at.line, from->at.column - lead};
        source.bytes += at.offset;
        source.size -= static_cast<std::size_t>(at.offset);
    }
    return checker.check(source, at, lead, error);
}

struct Rereading::Kept {
    Kept(const Options& o, Sink& sink) : options(o), checker(options, sink) {}
    Options options;
    Checker checker;
};

Rereading::Rereading(const Options& options, Sink& sink) : kept(new Kept(options, sink)) {}
Rereading::~Rereading() { delete kept; }

void Rereading::run(const unsigned char* bytes, std::size_t size, std::uint64_t at) {
    kept->checker.reset();
    int error = 0;
    kept->checker.check(Source{-1, bytes, size}, Position{at, 1, 1}, 0, error);
}

}  // namespace checker
