// cmdlint --lsp: the diagnostics published for each document, checked whole
// after its changes, at most mostDiagnostics of them in position order, the
// last saying how many more there are; each ranges over its token.

#include "lsp_server.h"

#include <algorithm>
#include <optional>

namespace lsp {

namespace {

bool before(const Found& a, const Found& b) {
    return a.position.offset != b.position.offset ? a.position.offset < b.position.offset : a.sequence < b.sequence;
}

// Keeps the first mostDiagnostics diagnostics in position order, with their
// messages, and counts all. Those kept are a heap whose top is the last of
// them: once there are that many, a diagnostic after it is only counted, its
// message never built, and one before it takes its place.
class Collector : public checker::Sink {
public:
    Collector() { checkpoints = true; }
    void checkpoint(const checker::Resume& at) override { resumes.push_back(at); }
    void diagnostic(const checker::Diagnostic& d) override {
        if (!stop && checker::codes[d.code].severity == checker::Severity::error) stop = d.position;
        // Those the checker only counted came before this one.
        std::uint64_t sequence = counted + count++;
        if (found.size() == mostDiagnostics) {
            if (d.position.offset >= countFrom) return;
            std::pop_heap(found.begin(), found.end(), before);
            found.pop_back();
        }
        found.push_back({d.code, d.position, d.message(), d.command, d.inCommand, sequence});
        std::push_heap(found.begin(), found.end(), before);
        // A later one comes after an equal offset: past the last kept, the
        // checker counts them.
        if (found.size() == mostDiagnostics) countFrom = found.front().position.offset;
    }
    // Those kept, in position order, and the count of all.
    void sort() {
        std::sort_heap(found.begin(), found.end(), before);
        count += counted;
    }
    std::vector<Found> found;
    std::uint64_t count = 0;
    std::vector<checker::Resume> resumes;
    std::optional<Position> stop;  // the first error, where cmdpack stops
};

// The document checked whole, which leaves its checkpoints and its stop.
Collector checked(Document& document, checker::Options options) {
    Collector collector;
    int error = 0;
    checker::check(checker::Source{-1, document.bytes(), document.text.size()}, options, collector, error);
    collector.sort();
    document.checkpoints = std::move(collector.resumes);
    document.stop = collector.stop;
    return collector;
}

}  // namespace

// The offset after the token or byte at an offset, on its line.
std::uint64_t Server::tokenEnd(const Document& document, std::uint64_t at) {
    const std::string& text = document.text;
    if (at >= text.size()) return at;
    auto c = static_cast<unsigned char>(text[document.index(at)]);
    if (companion::isWhite(c)) return at + 1;
    if (at >= document.tokenFrom && at < document.tokenTo) return document.tokenTo;
    document.tokenFrom = at;
    // Words of 8 bytes none of which is 32 or below hold no white space,
    // looked at 4 at once: a token may run on for millions of bytes.
    const unsigned char* bytes = document.bytes();
    auto low = [bytes](std::uint64_t from) {
        constexpr std::uint64_t ones = 0x0101010101010101;
        std::uint64_t any = 0;
        for (int i = 0; i < 4; ++i) {
            std::uint64_t word = companion::load8(bytes + from + 8 * i);
            any |= (word - 0x21 * ones) & ~word & 0x80 * ones;
        }
        return any != 0;
    };
    while (text.size() - at >= 32 && !low(at)) at += 32;
    while (at < text.size() && !companion::isWhite(bytes[at])) ++at;
    return document.tokenTo = at;
}

json Server::range(const Document& document, const Position& p) const {
    document.lineOf(p);
    const std::string& text = document.text;
    std::uint64_t end = tokenEnd(document, p.offset);
    // A CRLF is one line end: a range that ends inside it ends after it.
    if (end > p.offset && end < text.size() && text[document.index(end - 1)] == '\r' &&
        text[document.index(end)] == '\n')
        ++end;
    Position last = p;
    if (end > p.offset && text[document.index(end - 1)] == '\n') {
        last = {end, p.line + 1, 1};
    } else {
        last = {end, p.line, p.column + (end - p.offset)};
    }
    return {{"start", position(document, p)}, {"end", position(document, last)}};
}

json Server::diagnostic(const Document& document, const Found& f) const {
    bool error = checker::codes[f.code].severity == checker::Severity::error;
    return {{"range", range(document, f.position)},
            {"severity", error || warningsAreErrors || (base.failing & checker::bit(f.code)) ? 1 : 2},
            {"code", checker::codes[f.code].name},
            {"source", "cmdlint"},
            {"message", f.message}};
}

// Each document changed since its last publish, checked and published.
void Server::publishChanged() {
    for (auto& [uri, document] : documents) {
        if (!document.unpublished) continue;
        document.unpublished = false;
        publish(uri, document);
    }
}

void Server::publish(const std::string& uri, Document& document) {
    json list = json::array();
    if (!document.untaken.empty()) {
        // At the start, as the text is not known.
        list.push_back({{"range", range(document, Position{0, 1, 1})},
                        {"severity", 1},
                        {"source", "cmdlint"},
                        {"message", "this document is not checked: the text that the editor sent cannot be "
                                    "taken, as " +
                                        document.untaken +
                                        "; it is checked again once the editor sends its whole text, and cmdlint "
                                        "on the file checks its bytes"}});
    } else {
        Collector collector = checked(document, options());
        std::size_t shown = collector.count > mostDiagnostics ? mostDiagnostics - 1 : collector.found.size();
        for (std::size_t i = 0; i < shown; ++i) list.push_back(diagnostic(document, collector.found[i]));
        if (shown < collector.count) {
            const Found& next = collector.found[shown];
            list.push_back({{"range", range(document, next.position)},
                            {"severity", 3},
                            {"source", "cmdlint"},
                            {"message", std::to_string(collector.count - shown) +
                                            " more diagnostics from here on are not shown: at most " +
                                            std::to_string(mostDiagnostics) +
                                            " are, and cmdlint --format=json lists them all"}});
        }
    }
    send({{"jsonrpc", "2.0"},
          {"method", "textDocument/publishDiagnostics"},
          {"params", {{"uri", uri}, {"diagnostics", std::move(list)}}}});
}

}  // namespace lsp
