// cmdlint --lsp: code actions: a diagnostic's quick fixes (its certain fix, and
// a directive that turns a warning off), and every certain fix at once, as
// cmdlint --fix applies them.

#include "lsp_server.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <tuple>

namespace lsp {

json Server::codeActions(const json& params) {
    const std::string& uri = string(object(params, "textDocument"), "uri");
    Document& document = this->document(params);
    const json& context = object(params, "context");
    const json& wanted = member(context, "diagnostics", json::value_t::array);
    // The kinds asked for (context.only): a kind is asked for with the
    // kinds it falls under ("source" asks for "source.fixAll.cmdlint").
    // The fixes of all the document are given only where asked for by
    // kind, as clients do on save; the quick fixes where no kind is.
    auto only = context.find("only");
    bool kinds = only != context.end() && only->is_array();
    auto asks = [&](const std::string& kind) {
        if (!kinds) return kind == "quickfix";
        for (const json& k : *only)
            if (k.is_string() && (kind == k.get_ref<const std::string&>() ||
                                  kind.compare(0, k.get_ref<const std::string&>().size() + 1,
                                               k.get_ref<const std::string&>() + ".") == 0))
                return true;
        return false;
    };
    json actions = json::array();
    if (asks(fixAllKind)) {
        json edits = fixAll(document);
        if (!edits.empty())
            actions.push_back({{"title", "Apply the certain fixes of cmdlint"},
                               {"kind", fixAllKind},
                               {"edit", {{"changes", {{uri, std::move(edits)}}}}}});
    }
    if (wanted.empty() || !asks("quickfix")) return actions;
    // The checker's diagnostics at the places of those asked about, the
    // first of each code at each: no more are kept.
    using Place = std::tuple<std::uint64_t, std::uint64_t, std::string>;  // line, character, code
    std::vector<Place> asked;
    for (const json& diagnostic : wanted) {
        if (!diagnostic.is_object()) continue;
        auto code = diagnostic.find("code");
        auto range = diagnostic.find("range");
        if (code == diagnostic.end() || !code->is_string() || range == diagnostic.end()) continue;
        auto [line, character] = place(*range, "start");
        asked.emplace_back(line, character, code->get<std::string>());
    }
    class AtPlaces : public checker::Sink {
    public:
        AtPlaces(const Server& s, const Document& d, const std::vector<Place>& asked) : server(s), document(d) {
            records = true;
            for (const Place& p : asked) {
                places.emplace(p, std::nullopt);
                lines.insert(std::get<0>(p));
            }
        }
        // The first command's letter, which every check hands out.
        bool record(const checker::Record& r) override {
            if (!firstSeen) firstCommand = r.letter.offset;
            firstSeen = true;
            return true;
        }
        void diagnostic(const checker::Diagnostic& d) override {
            if (lines.count(document.line(d.position).first) == 0) return;
            const json at = server.position(document, d.position);
            auto found = places.find(Place{at["line"].get<std::uint64_t>(), at["character"].get<std::uint64_t>(),
                                           checker::codes[d.code].name});
            if (found != places.end() && !found->second) {
                found->second = Found{d.code, d.position, d.message(), d.command, d.inCommand, 0};
                found->second->fixed = checker::certainFix(d, found->second->fix);
            }
        }
        const Server& server;
        const Document& document;
        std::map<Place, std::optional<Found>> places;
        std::set<std::uint64_t> lines;
        bool firstSeen = false;
        std::uint64_t firstCommand = 0;
    } atPlaces(*this, document, asked);
    checker::Options options = this->options();
    int error = 0;
    checker::check(checker::Source{-1, document.bytes(), document.text.size()}, options, atPlaces, error);
    for (const Place& p : asked) {
        const std::optional<Found>& f = atPlaces.places.at(p);
        if (!f) continue;
        for (auto& [title, edit, preferred] : fixes(document, *f, f->command.offset == atPlaces.firstCommand)) {
            json action = {{"title", title},
                           {"kind", "quickfix"},
                           {"diagnostics", json::array({diagnostic(document, *f)})},
                           {"edit", {{"changes", {{uri, json::array({edit})}}}}}};
            if (preferred) action["isPreferred"] = true;
            actions.push_back(std::move(action));
        }
    }
    return actions;
}

// The edits of every certain fix of the document, as cmdlint --fix
// applies them: none that two diagnostics want differently.
json Server::fixAll(const Document& document) const {
    json edits = json::array();
    checker::Options options = this->options();
    checker::Fixes fixes(
        options, reader(document), document.text.size(),
        [&](const checker::Fix& fix) { edits.push_back(edit(document, fix)); },
        [&document](const checker::Fix& fix) { return holds(document, fix); });
    int error = 0;
    checker::check(checker::Source{-1, document.bytes(), document.text.size()}, options, fixes, error);
    fixes.end();
    return edits;
}

json Server::edit(const Document& document, std::uint64_t from, std::uint64_t to, Position at, const std::string& with) const {
    Position end{to, at.line, at.column + (to - from)};
    return {{"range", {{"start", position(document, at)}, {"end", position(document, end)}}}, {"newText", with}};
}

// Whether a fix's edit, applied to the document's text, gives the bytes
// that the fix writes: it begins and ends between characters, and what
// it writes is UTF-8. A position inside a character stands at its start,
// and a byte of none cannot be sent.
bool Server::holds(const Document& document, const checker::Fix& fix) {
    auto between = [&document](std::uint64_t at) {
        return at >= document.text.size() || (document.text[document.index(at)] & 0xc0) != 0x80;
    };
    return between(fix.from) && between(fix.to) && isUtf8(fix.with);
}

// A certain fix's edit.
json Server::edit(const Document& document, const checker::Fix& fix) const {
    return edit(document, fix.from, fix.to, fix.at, fix.with);
}

// The bytes of a document, as the checker's certain fixes read them.
checker::ReadAt Server::reader(const Document& document) {
    return [&document](std::uint64_t offset, unsigned char* to, std::size_t size) -> std::size_t {
        const std::string& text = document.text;
        if (offset >= text.size()) return 0;
        auto count = static_cast<std::size_t>(std::min<std::uint64_t>(size, text.size() - offset));
        std::memcpy(to, text.data() + offset, count);
        return count;
    };
}

// The fixes of a diagnostic; first: its command is the file's first.
std::vector<Server::Fix> Server::fixes(const Document& document, const Found& f, bool first) const {
    std::vector<Fix> list;
    const std::string& text = document.text;
    // Before the first command (the line ends of a file of blank lines),
    // a diagnostic has no command.
    if (f.inCommand) document.lineOf(f.command);
    document.lineOf(f.position);
    std::string name = checker::codes[f.code].name;
    bool warning = checker::codes[f.code].severity == checker::Severity::warning;
    // A directive on a line of its own above the command's line: only
    // where the command begins its line, so that it is the next command;
    // above the first command, it covers the whole file.
    if (warning && f.inCommand) {
        std::uint64_t lineStart = document.line(f.command).second;
        bool begins = true;
        for (std::uint64_t i = lineStart; i < f.command.offset; ++i)
            begins = begins && companion::isWhite(static_cast<unsigned char>(text[document.index(i)]));
        if (begins) {
            std::size_t from = document.index(lineStart);
            std::string indent = text.substr(from, document.index(f.command.offset) - from);
            Position start{lineStart, f.command.line, f.command.column - (f.command.offset - lineStart)};
            // Its line ends as the command's does, so that it mixes no
            // LF into CRLF lines.
            std::size_t newline = text.find('\n', document.index(f.command.offset));
            const char* end = newline != std::string::npos && newline > 0 && text[newline - 1] == '\r' ? "\r\n" : "\n";
            list.push_back({"Turn off " + name + (first ? " for the whole file" : " for this command"),
                            edit(document, lineStart, lineStart, start, indent + "# cmdlint: disable=" + name + end)});
        }
    }
    // The certain fix, which cmdlint --fix applies too.
    checker::Fixes certain(
        options(), reader(document), text.size(),
        [&](const checker::Fix& fix) { list.push_back({fix.title, edit(document, fix), true}); },
        [&document](const checker::Fix& fix) { return holds(document, fix); });
    if (f.fixed) certain.add(f.fix, f.position.offset);
    certain.end();
    return list;
}

}  // namespace lsp
