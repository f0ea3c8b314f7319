// The documents of cmdlint --lsp: each the UTF-8 text that the editor sends,
// and the positions in it, converted exactly between the checker's (byte
// offsets, lines that end at a newline, byte columns) and the protocol's (a
// line, ending at a newline, a CRLF or a lone carriage return, and a count of
// the units of the encoding agreed on).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "checker.h"

namespace lsp {

using checker::Position;

enum class Encoding { utf8, utf16, utf32 };

// The units of the encoding that the UTF-8 character at bytes[0] takes, and
// its length in bytes. The documents come from JSON, which holds UTF-8 only;
// a byte that begins no character counts as one of each.
inline std::size_t character(const unsigned char* bytes, std::size_t size, Encoding encoding, std::uint64_t& units) {
    std::uint32_t point = 0;
    std::size_t length = checker::utf8(bytes, size, point);
    if (length == 0) length = 1;
    units = encoding == Encoding::utf8 ? length : encoding == Encoding::utf16 && point > 0xffff ? 2 : 1;
    return length;
}

struct Document {
    std::string text;
    // Where a check can be resumed, from the last full one: a hover reads
    // from the last one before it.
    std::vector<checker::Resume> checkpoints;
    // The last checkpoint before an offset, or null for the start: a check
    // resumed from it reads every command that ends after the offset. (A
    // command before a checkpoint ends there, or, where cmdpack stops on it
    // at a byte that the next command letter is read from, after that byte.)
    const checker::Resume* checkpointBefore(std::uint64_t offset) const {
        auto after = std::lower_bound(checkpoints.begin(), checkpoints.end(), offset,
                                      [](const checker::Resume& r, std::uint64_t o) { return r.at.offset < o; });
        return after == checkpoints.begin() ? nullptr : &*std::prev(after);
    }
    // Where cmdpack stops, by the last full check, for a hover past it.
    std::optional<Position> stop;
    // Why the editor's text of it could not be taken, or empty: it is then
    // not checked until a change gives the whole text.
    std::string untaken;
    // Lines end as the protocol counts them, at a newline, a CRLF or a lone
    // carriage return; the checker's end at a newline only. The offsets of
    // the lone carriage returns, in order, make up the difference: most
    // documents have none.
    std::vector<std::uint64_t> loneReturns;
    // Changed since its diagnostics were last published.
    bool unpublished = false;
    // A line start seen last, where the next look-up most likely starts from:
    // edits are made where the cursor is.
    std::uint64_t cachedLine = 0, cachedOffset = 0;

    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(text.data()); }

    // An offset in the text as an index of it. The text is held in memory,
    // so that an offset up to its size fits a size_t on any host; one past
    // it stops the server as broken.
    std::size_t index(std::uint64_t offset) const {
        if (offset > text.size()) checker::broken("an offset past the end of the document");
        return static_cast<std::size_t>(offset);
    }

    // Where the line of a position begins, the position checked as the
    // reader checks its own: in the text, its column after a line's start.
    // Every position the server turns into the protocol's, or indexes the
    // text from, is one of these or some bytes on along its line; one that
    // is not stops the server as broken rather than give a wrong range.
    std::uint64_t lineOf(const Position& p) const {
        std::uint64_t start = p.offset - (p.column - 1);
        if (p.column < 1 || p.column - 1 > p.offset || p.offset > text.size() ||
            (start > 0 && text[index(start - 1)] != '\n'))
            checker::broken("a position outside the document, or not on its line");
        return start;
    }

    // The offset where line (from 0) begins, or the end of the text for a
    // line past the last. It is looked for from the line cached, or from the
    // start of a checkpoint's line where that is nearer before it, so that
    // it reads at most a checkpoint's spacing or the bytes from the line
    // cached, whatever the document's size.
    std::uint64_t lineStart(std::uint64_t line) {
        if (line < cachedLine) cachedLine = cachedOffset = 0;
        // The protocol's line of a checkpoint's line start: the checker's,
        // and one more for each lone carriage return before it.
        auto lineOfStart = [this](const checker::Resume& r) {
            std::uint64_t start = lineOf(r.at);
            return std::pair(r.at.line - 1 + static_cast<std::uint64_t>(
                                                 std::lower_bound(loneReturns.begin(), loneReturns.end(), start) -
                                                 loneReturns.begin()),
                             start);
        };
        auto after = std::upper_bound(checkpoints.begin(), checkpoints.end(), line,
                                      [&](std::uint64_t l, const checker::Resume& r) { return l < lineOfStart(r).first; });
        if (after != checkpoints.begin()) {
            auto [nearLine, nearOffset] = lineOfStart(*std::prev(after));
            if (nearLine > cachedLine) {
                cachedLine = nearLine;
                cachedOffset = nearOffset;
            }
        }
        const char* data = text.data();
        std::uint64_t offset = cachedOffset;
        auto lone = std::lower_bound(loneReturns.begin(), loneReturns.end(), offset);
        for (std::uint64_t at = cachedLine; at < line; ++at) {
            // The line ends at a newline before the next lone carriage
            // return, or there: a newline is looked for up to it, not to the
            // end of a text whose lines all end in lone ones.
            std::uint64_t limit = lone != loneReturns.end() ? *lone : text.size();
            auto* newline = static_cast<const char*>(std::memchr(data + offset, '\n', index(limit) - index(offset)));
            std::uint64_t end = newline ? static_cast<std::uint64_t>(newline - data) : limit;
            if (!newline && lone != loneReturns.end()) ++lone;
            if (end == text.size()) return end;
            offset = end + 1;
        }
        cachedLine = line;
        cachedOffset = offset;
        return offset;
    }

    // The protocol's line (from 0) of a checker's position, and the offset
    // where it begins.
    std::pair<std::uint64_t, std::uint64_t> line(const Position& p) const {
        auto lone = std::lower_bound(loneReturns.begin(), loneReturns.end(), p.offset);
        std::uint64_t start = lineOf(p);
        if (lone != loneReturns.begin()) start = std::max(start, *std::prev(lone) + 1);
        return {p.line - 1 + static_cast<std::uint64_t>(lone - loneReturns.begin()), start};
    }

    // The offset of a protocol position: past the end of its line it is the
    // line's end, before its CRLF, inside a character the character's start.
    std::uint64_t offset(std::uint64_t line, std::uint64_t units, Encoding encoding) {
        std::size_t at = index(lineStart(line));
        while (at < text.size() && text[at] != '\n' && text[at] != '\r') {
            std::uint64_t width;
            std::size_t length = character(bytes() + at, text.size() - at, encoding, width);
            if (units < width) break;
            units -= width;
            at += length;
        }
        return at;
    }

    // Whether the words of 8 bytes at p are ASCII.
    static bool ascii(const unsigned char* p, int words) {
        std::uint64_t any = 0;
        for (int i = 0; i < words; ++i) any |= companion::load8(p + 8 * i);
        return (any & 0x8080808080808080) == 0;
    }

    // The units of the bytes from..to, on one line; a character that to is
    // inside of counts as ending there, so that a position in it stands at
    // its start.
    std::uint64_t units(std::uint64_t from, std::uint64_t to, Encoding encoding) const {
        std::uint64_t count = 0;
        while (from < to) {
            // ASCII bytes, a unit each in every encoding, 32 at once where
            // they come (a line may hold millions of them), else 8.
            if (to - from >= 32 && ascii(bytes() + from, 4)) {
                from += 32;
                count += 32;
                continue;
            }
            if (to - from >= 8 && ascii(bytes() + from, 1)) {
                from += 8;
                count += 8;
                continue;
            }
            std::uint64_t width;
            std::size_t length = character(bytes() + from, text.size() - index(from), encoding, width);
            if (from + length > to) break;
            from += length;
            count += width;
        }
        return count;
    }

    // The units from a line's start to an offset on it. They are counted on
    // from the nearer of the last two counts on that line before it that
    // ended at a character's start, so that the starts and ends of a line's
    // diagnostics, taken in order, cost the line's length once, however many
    // there are.
    std::uint64_t column(std::uint64_t lineStart, std::uint64_t to, Encoding encoding) const {
        const Count* from = nullptr;
        for (const Count& c : counts)
            if (c.line == lineStart && c.to <= to && (!from || c.to > from->to)) from = &c;
        std::uint64_t count = from ? from->units + units(from->to, to, encoding) : units(lineStart, to, encoding);
        if (to == text.size() || (static_cast<unsigned char>(text[index(to)]) & 0xc0) != 0x80) {
            counts[older] = {lineStart, to, count};
            older ^= 1;
        }
        return count;
    }
    struct Count {
        std::uint64_t line, to, units;  // the units from the line's start to to
    };
    mutable Count counts[2] = {};
    mutable int older = 0;
    // The last token whose end was looked for: each byte of it has that end.
    mutable std::uint64_t tokenFrom = 0, tokenTo = 0;

    // Forgets what was counted from an offset on, where the text changes. A
    // line that begins there after a lone carriage return may no longer
    // begin there: a newline put after the CR makes one line end of the two.
    void changed(std::uint64_t from) {
        if (cachedOffset > from || (cachedOffset == from && from > 0 && text[index(from - 1)] == '\r'))
            cachedLine = cachedOffset = 0;
        for (Count& c : counts)
            if (c.to > from) c = {};
        if (tokenTo >= from) tokenFrom = tokenTo = 0;  // a byte at its end may join it
    }

    // Replaces the whole text.
    void assign(std::string&& with) {
        text = std::move(with);
        untaken.clear();
        checkpoints.clear();
        changed(0);
        loneReturns = loneReturnsIn(0, text.size());
    }

    // Replaces the bytes from..to; what was found before them stays. A
    // carriage return just before them may have become lone, or stopped
    // being; those after them move.
    void replace(std::uint64_t from, std::uint64_t to, const std::string& with) {
        text.replace(index(from), index(to) - index(from), with);
        changed(from);
        // Those before the change still stand, until the next check.
        checkpoints.erase(std::lower_bound(checkpoints.begin(), checkpoints.end(), from,
                                           [](const checker::Resume& r, std::uint64_t o) { return r.at.offset < o; }),
                          checkpoints.end());
        std::uint64_t before = from == 0 ? 0 : from - 1;
        std::vector<std::uint64_t> found = loneReturnsIn(before, from + with.size());
        auto first = std::lower_bound(loneReturns.begin(), loneReturns.end(), before);
        auto last = std::lower_bound(first, loneReturns.end(), to);
        for (auto moved = last; moved != loneReturns.end(); ++moved) *moved = *moved - to + from + with.size();
        loneReturns.insert(loneReturns.erase(first, last), found.begin(), found.end());
    }

    // The lone carriage returns at from..to.
    std::vector<std::uint64_t> loneReturnsIn(std::uint64_t from, std::uint64_t to) const {
        std::vector<std::uint64_t> found;
        const char* data = text.data();
        while (const void* at = from < to ? std::memchr(data + from, '\r', index(to) - index(from)) : nullptr) {
            from = static_cast<std::uint64_t>(static_cast<const char*>(at) - data);
            if (from + 1 == text.size() || data[from + 1] != '\n') found.push_back(from);
            ++from;
        }
        return found;
    }
};

}  // namespace lsp
