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

// A token's part on one line, as the protocol counts lines.
struct Piece {
    std::uint64_t from, to;  // its bytes
    Position at;             // where from stands
    int type;
    std::uint32_t modifiers = 0;
};

// The pieces of the tokens that meet from..to, and the warnings that stand
// on them, read from the checker's token stream, which begins at the check's
// start (or where it resumes) and ends once a command's letter is past to.
class Pieces : public checker::Sink {
public:
    Pieces(const Document& d, std::uint64_t f, std::uint64_t t, const checker::Resume* resume)
        : document(d), from(f), to(t) {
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
        if (checker::codes[d.code].severity == checker::Severity::warning)
            warnings.push_back({d.code, d.position, d.command.offset});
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
            if (stop > begin && at < to && stop > from)
                list.push_back({at, stop, Position{at, line, at - lineStart + 1}, type});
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

    struct Warning {
        checker::Code code;
        Position position;
        std::uint64_t command;
    };
    std::vector<Piece> list;
    std::vector<Warning> warnings;

private:
    const Document& document;
    std::uint64_t from, to;
    std::uint64_t line = 1, lineStart = 0;  // the checker's, where the stream stands
    std::optional<std::uint64_t> stopsAt;  // where cmdpack stops, where the check resumes past it
};

}  // namespace

std::vector<std::uint32_t> semanticTokens(const Document& document, const checker::Options& options,
                                          std::uint64_t from, std::uint64_t to, Encoding encoding) {
    const checker::Resume* resume = document.checkpointBefore(from);
    Pieces pieces(document, from, to, resume);
    int error = 0;
    checker::check(checker::Source{-1, document.bytes(), document.text.size()}, options, pieces, error, resume);
    std::vector<Piece>& list = pieces.list;
    // A warning's modifier on the tokens it stands on, and on those its
    // certain fix rewrites (the parts of a "0x" number): read, not past.
    const std::string& text = document.text;
    checker::ReadAt read = [&text](std::uint64_t offset, unsigned char* into, std::size_t size) -> std::size_t {
        if (offset >= text.size()) return 0;
        auto count = static_cast<std::size_t>(std::min<std::uint64_t>(size, text.size() - offset));
        std::memcpy(into, text.data() + offset, count);
        return count;
    };
    for (const auto& w : pieces.warnings) {
        std::uint64_t first = w.position.offset, last = w.position.offset + 1;
        checker::Fix fix;
        if (checker::certainFix(w.code, w.position, w.command, read, text.size(), fix)) {
            first = std::min(first, fix.from);
            last = std::max(last, fix.to);
        }
        auto p = std::lower_bound(list.begin(), list.end(), first,
                                  [](const Piece& piece, std::uint64_t at) { return piece.to <= at; });
        for (; p != list.end() && p->from < last; ++p)
            if (p->type != unread) p->modifiers |= slip;
    }
    // In the protocol's form, each relative to the one before it.
    std::vector<std::uint32_t> data;
    data.reserve(5 * list.size());
    std::uint64_t lastLine = 0, lastCharacter = 0;
    // A character that two tokens share (a letter and its prefix, "\u00e9 5")
    // is of the first, which its first byte begins.
    auto within = [&text, &document](std::uint64_t at) {
        return at < text.size() && (text[document.index(at)] & 0xc0) == 0x80;
    };
    for (Piece& p : list) {
        while (within(p.from)) ++p.from;
        while (within(p.to)) ++p.to;
        if (p.from >= p.to) continue;
        p.at.column += p.from - p.at.offset;
        p.at.offset = p.from;
        auto [line, start] = document.line(p.at);
        std::uint64_t character = document.column(start, p.from, encoding);
        std::uint64_t length = document.column(start, p.to, encoding) - character;
        data.insert(data.end(), {static_cast<std::uint32_t>(line - lastLine),
                                 static_cast<std::uint32_t>(line == lastLine ? character - lastCharacter : character),
                                 static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(p.type), p.modifiers});
        lastLine = line;
        lastCharacter = character;
    }
    return data;
}

}  // namespace lsp
