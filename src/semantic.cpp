// cmdlint --lsp's semantic tokens (see semantic.h).

#include "semantic.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "fixes.h"

namespace lsp {

namespace {

using checker::Kind;

// The type of each kind of the checker's tokens in the legend, or -1 for the
// white space and the newlines, which have none.
constexpr int typeOf(Kind kind) {
    constexpr int types[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, -1, -1, 9};
    return types[static_cast<int>(kind)];
}
static_assert(typeOf(Kind::past) == 9 && typeOf(Kind::white) == -1 && typeOf(Kind::directive) == 8,
              "the legend follows the kinds");
constexpr std::uint32_t slip = 1;  // the modifier's bit
constexpr int unread = 9;

// The bytes of a token's part on one line, as the protocol counts lines,
// before a character that two tokens share is given to the first.
struct Span {
    std::uint64_t from, to;
};

// The parts of the tokens that meet from..to, in the protocol's form, each as
// it comes (a line a token, so that one over lines is cut at its line ends),
// with their bytes, and the warnings that stand on them, read from the
// checker's token stream, which begins at the check's start (or where it
// resumes) and ends once a command's letter is past to. A warning may come
// after the tokens it stands on: its modifier is set once all are known.
class Pieces : public checker::Sink {
public:
    Pieces(const Document& d, std::uint64_t f, std::uint64_t t, const checker::Resume* resume, Encoding e)
        : document(d), from(f), to(t), encoding(e) {
        tokens = true;
        records = true;
        if (resume) {
            line = resume->at.line;
            lineStart = document.lineOf(resume->at);
            if (resume->stopped) stopsAt = resume->stop;
        }
    }
    bool record(const checker::Record& r) override { return r.letter.offset <= to; }
    void diagnostic(const checker::Diagnostic& d) override {
        // One past to may stand on a token that meets the range (a text's last blank).
        // Its certain fix's bytes too (the parts of a "0x" number).
        if (checker::codes[d.code].severity != checker::Severity::warning) return;
        Warning w{d.position.offset, d.position.offset + 1};
        checker::Fix fix;
        if (checker::certainFix(d, fix)) {
            w.first = std::min(w.first, fix.from);
            w.last = std::max(w.last, fix.to);
        }
        warnings.push_back(w);
    }
    void token(const checker::Token& t) override {
        if (t.kind == Kind::newline) {
            ++line;
            lineStart = t.to;
            return;
        }
        const int type = typeOf(t.kind);
        if (type < 0) return;
        // Cut at each line end, which only the bytes past the stop may hold
        // but for a carriage return, which a text or a comment may. The bytes
        // past the stop run to the end of the document, whether or not the
        // check read them all before it stopped past to.
        const char* text = document.text.data();
        const std::uint64_t last = t.kind == Kind::past ? document.text.size() : t.to;
        std::uint64_t at = t.from;
        // A check resumed past the stop begins those bytes where it resumes,
        // inside the whole document's token of them: its piece of that line
        // begins at the stop, or at the line's start, whichever is later.
        if (t.kind == Kind::past && stopsAt)
            at = std::max(*stopsAt, document.line(Position{t.from, line, t.from - lineStart + 1}).second);
        while (at < last && at < to) {
            std::size_t begin = document.index(at), end = document.index(last);
            const void* found = std::memchr(text + begin, '\n', end - begin);
            std::size_t stop = found ? static_cast<std::size_t>(static_cast<const char*>(found) - text) : end;
            if (const void* cr = std::memchr(text + begin, '\r', stop - begin))
                stop = static_cast<std::size_t>(static_cast<const char*>(cr) - text);
            if (stop > begin && at < to && stop > from) piece(at, stop, Position{at, line, at - lineStart + 1}, type);
            at = stop;
            if (at < last) {
                if (text[document.index(at)] == '\n') {
                    ++line;
                    lineStart = at + 1;
                }
                ++at;
            }
        }
    }

    // The bytes a warning stands on, and those its certain fix rewrites.
    struct Warning {
        std::uint64_t first, last;
    };
    std::vector<std::uint32_t> data;  // five numbers a part
    std::vector<Span> spans;          // a span a part
    std::vector<Warning> warnings;

private:
    // A part, from..to at at, in the protocol's form, relative to the one
    // before it. A character that two tokens share (a letter and its prefix,
    // "\u00e9 5") is of the first, which its first byte begins.
    void piece(std::uint64_t first, std::uint64_t last, Position at, int type) {
        const Span span{first, last};
        while (within(first)) ++first;
        while (within(last)) ++last;
        if (first >= last) return;
        at.column += first - at.offset;
        at.offset = first;
        auto [protocolLine, start] = document.line(at);
        std::uint64_t character = document.column(start, first, encoding);
        std::uint64_t length = document.column(start, last, encoding) - character;
        data.insert(data.end(), {static_cast<std::uint32_t>(protocolLine - lastLine),
                                 static_cast<std::uint32_t>(protocolLine == lastLine ? character - lastCharacter
                                                                                     : character),
                                 static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(type), 0});
        spans.push_back(span);
        lastLine = protocolLine;
        lastCharacter = character;
    }
    bool within(std::uint64_t at) const {
        return at < document.text.size() && (document.text[document.index(at)] & 0xc0) == 0x80;
    }

    const Document& document;
    std::uint64_t from, to;
    Encoding encoding;
    std::uint64_t lastLine = 0, lastCharacter = 0;  // the protocol's, of the last part
    std::uint64_t line = 1, lineStart = 0;  // the checker's, where the stream stands
    std::optional<std::uint64_t> stopsAt;  // where cmdpack stops, where the check resumes past it
};

}  // namespace

std::vector<std::uint32_t> semanticTokens(const Document& document, const checker::Options& options,
                                          std::uint64_t from, std::uint64_t to, Encoding encoding) {
    const checker::Resume* resume = document.checkpointBefore(from);
    Pieces pieces(document, from, to, resume, encoding);
    int error = 0;
    checker::check(checker::Source{-1, document.bytes(), document.text.size()}, options, pieces, error, resume);
    // A warning's modifier on the tokens it stands on, and on those its
    // certain fix rewrites: read, not past.
    const std::vector<Span>& spans = pieces.spans;
    std::vector<std::uint32_t>& data = pieces.data;
    for (const auto& w : pieces.warnings) {
        auto p = std::lower_bound(spans.begin(), spans.end(), w.first,
                                  [](const Span& span, std::uint64_t at) { return span.to <= at; });
        for (; p != spans.end() && p->from < w.last; ++p) {
            std::size_t at = 5 * static_cast<std::size_t>(p - spans.begin());
            if (data[at + 3] != static_cast<std::uint32_t>(unread)) data[at + 4] |= slip;
        }
    }
    return std::move(data);
}

}  // namespace lsp
