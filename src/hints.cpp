// cmdlint --lsp's inlay hints (see hints.h).

#include "hints.h"

#include <algorithm>
#include <cstring>

namespace lsp {

namespace {

std::string bytes(std::uint64_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

// The hints of the records that end in from..to, from the record where the
// check resumes to the first whose letter is past to, or past the stop.
class Hints : public checker::Sink {
public:
    Hints(const Document& d, std::uint64_t f, std::uint64_t t) : document(d), from(f), to(t) { records = true; }
    void diagnostic(const checker::Diagnostic&) override {}
    bool record(const checker::Record& r) override {
        if (r.letter.offset > to || r.past) return false;
        const std::string& text = document.text;
        // After the last byte that cmdpack reads into the record: a text of
        // the full 255 bytes, not the white space dropped after it.
        std::uint64_t end = std::min<std::uint64_t>(r.last, text.size());
        // The byte where cmdpack stops may be past the end of the input, or
        // begin a character: the hint stands after it, between characters.
        while (end < text.size() && (text[document.index(end)] & 0xc0) == 0x80) ++end;
        // A text may end in carriage returns, which the protocol takes for
        // line ends (the CR of a CRLF, or a lone one): the hint stands before
        // them, at the end of the text's line. A text begins with a byte that
        // is no white space.
        if (r.hasText)
            while (text[document.index(end - 1)] == '\r') --end;
        if (end < from || end > to) return true;
        std::string record = "record " + std::to_string(r.index) + ", at offset " + std::to_string(r.offset) +
                             " of cmdpack's output";
        std::string offset = "@" + std::to_string(r.offset);
        if (r.stops)
            list.push_back({after(r, end), offset + " +" + std::to_string(r.written) + ", cmdpack stops here",
                            "cmdpack stops at this command: it writes " + bytes(r.written) + " of " + record +
                                ", then ends with status 1"});
        else
            list.push_back({after(r, end), offset + " +" + std::to_string(r.size), record + ": " + bytes(r.size)});
        return true;
    }

    std::vector<Hint> list;

private:
    // The position of end, on the command's last line: its arguments may
    // stand on lines after its letter's.
    Position after(const checker::Record& r, std::uint64_t end) const {
        document.lineOf(r.letter);
        const char* text = document.text.data();
        std::size_t at = document.index(r.letter.offset), stop = document.index(end);
        Position p{end, r.letter.line, r.letter.column + (end - r.letter.offset)};
        while (const void* found = at < stop ? std::memchr(text + at, '\n', stop - at) : nullptr) {
            at = static_cast<std::size_t>(static_cast<const char*>(found) - text) + 1;
            ++p.line;
            p.column = end - at + 1;
        }
        return p;
    }

    const Document& document;
    std::uint64_t from, to;
};

}  // namespace

std::vector<Hint> inlayHints(const Document& document, std::uint64_t from, std::uint64_t to) {
    Hints hints(document, from, to);
    int error = 0;
    // A command before a checkpoint has its hint there, or a character past
    // it, where cmdpack stops on it at a byte that the next letter is read
    // from.
    constexpr std::uint64_t longestCharacter = 4;
    checker::check(checker::Source{-1, document.bytes(), document.text.size()}, checker::Options{}, hints, error,
                   document.checkpointBefore(from - std::min(from, longestCharacter)));
    return std::move(hints.list);
}

}  // namespace lsp
