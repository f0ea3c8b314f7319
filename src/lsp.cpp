// cmdlint --lsp: a language server (LSP 3.17) on standard input and output.
// It holds the documents that the editor opens, as the UTF-8 bytes that the
// editor writes when it saves them, checks each whole after every change with
// the same checker as the command line, and publishes its diagnostics; it
// answers hovers with the record of the command under the cursor, code
// actions with the edits that make a diagnostic go (each, or all the certain
// ones at once), and formatting with cmdfmt's layout. It opens no file and
// runs nothing: every byte it checks comes from the client (the layout reads
// and writes files in memory).
//
// This file holds its loop over the messages, their dispatch, the life of the
// documents (open, change, close) and the settings; lsp_server.h says where
// the rest is. Positions in the protocol are a line and a count of the
// encoding's units on it, lines ending at a newline, a CRLF or a lone
// carriage return; the checker's are byte offsets, lines that end at a
// newline only, and byte columns. They are converted both ways, exactly, by
// the documents of document.h.

#include "lsp_server.h"

#include "semantic.h"

#include <malloc.h>

#include <algorithm>

namespace lsp {

// Changes that come while a check runs are applied together when it
// ends, and only the last text is checked: a document is published once
// no message waits to be read, or before a request is answered.
int Server::run() {
    Input input;
    for (;;) {
        if (!input.waiting()) publishChanged();
        if (!input.next()) break;
        Message message = read(input);
        if (!input.finish()) return 1;  // the input ends inside the body
        if (message.parsed && !message.notUtf8)
            handle(message.root);
        else
            refuse(message);
        if (exited) return shutDown ? 0 : 1;
    }
    return 1;
}

// A message whose parse stopped, or that holds bytes that are not
// UTF-8: answered where its id was read, skipped otherwise. A didOpen or
// didChange whose document can be named leaves it known, and not
// checked: its text is not known.
void Server::refuse(const Message& message) {
    Error error = message.tooDeep ? Error{invalidRequest, "a message nested deeper than " +
                                                              std::to_string(deepestNesting) + " levels"}
                  : message.notUtf8 ? Error{parseError, "a message with bytes that are not UTF-8"}
                                    : Error{parseError, "a message that is not JSON"};
    const json& root = message.root;
    auto id = root.is_object() ? root.find("id") : root.end();
    bool readable = id != root.end() && (id->is_number_integer() || id->is_string());
    const std::string* uri = readable ? nullptr : untakenDocument(root);
    Input::log("%s, %s", error.message.c_str(),
               readable ? "answered with its id" : uri ? "its document not checked" : "skipped");
    if (readable) reply(*id, error);
    if (!uri) return;
    Document& document = documents[*uri];
    document = Document{};
    document.untaken = message.tooDeep
                           ? "its message nests deeper than " + std::to_string(deepestNesting) + " levels"
                       : message.notUtf8 ? "it holds bytes that are not UTF-8, which a message cannot carry (is the "
                                           "file in another encoding?)"
                                         : "its message is not JSON";
    document.unpublished = true;
}

// The document of a didOpen, or of a didChange of an open one, that a
// message read in part names; null if it is no such message.
const std::string* Server::untakenDocument(const json& message) const {
    if (!message.is_object()) return nullptr;
    auto method = message.find("method");
    auto params = message.find("params");
    if (method == message.end() || params == message.end() || !params->is_object()) return nullptr;
    bool opens = *method == "textDocument/didOpen";
    if (!opens && *method != "textDocument/didChange") return nullptr;
    auto item = params->find("textDocument");
    if (item == params->end() || !item->is_object()) return nullptr;
    auto uri = item->find("uri");
    if (uri == item->end() || !uri->is_string()) return nullptr;
    const std::string& name = uri->get_ref<const std::string&>();
    // A URI that held bytes of no character is not the editor's.
    if (name.find("\xef\xbf\xbd") != std::string::npos) return nullptr;
    return opens || documents.count(name) ? &name : nullptr;
}

void Server::handle(json& message) {
    if (!message.is_object()) {
        Input::log("a message that is not a JSON object, skipped");
        return;
    }
    auto id = message.find("id");
    bool request = id != message.end();
    auto method = message.find("method");
    bool named = method != message.end() && method->is_string();
    // A response to a request of the server's (a refresh, whose answer
    // says nothing).
    bool response = !named && (message.find("result") != message.end() || message.find("error") != message.end());
    if (response) return;
    if (request && !id->is_number_integer() && !id->is_string()) {
        Input::log("a request whose id is not an integer or a string, answered with -32600 and id null");
        reply(nullptr, Error{invalidRequest, "an id is an integer or a string"});
        return;
    }
    if (!named) {
        if (request)
            reply(*id, Error{invalidRequest, "a request needs a method, a string"});
        else
            Input::log("a notification without a method, a string, skipped");
        return;
    }
    const std::string& name = method->get_ref<const std::string&>();
    json none = json::object();
    auto paramsAt = message.find("params");
    json& params = paramsAt == message.end() ? none : *paramsAt;
    try {
        if (request) {
            publishChanged();
            reply(*id, call(name, params));
        } else {
            notice(name, params);
        }
    } catch (Error& error) {
        if (request)
            reply(*id, error);
        else
            Input::log("%s: %s", name.c_str(), error.message.c_str());
    } catch (json::exception& error) {
        if (request)
            reply(*id, Error{invalidParams, error.what()});
        else
            Input::log("%s: %s", name.c_str(), error.what());
    }
}

void Server::reply(const json& id, const Error& error) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", error.code}, {"message", error.message}}}});
}

Result Server::call(const std::string& name, json& params) {
    if (name == "initialize") {
        if (initialized) throw Error{invalidRequest, "initialize was sent already"};
        return initialize(params);
    }
    if (!initialized) throw Error{serverNotInitialized, "the server is not initialized"};
    if (shutDown) throw Error{invalidRequest, "the server is shut down"};
    if (name == "shutdown") {
        shutDown = true;
        return json(nullptr);
    }
    if (name == "textDocument/hover") return hover(params);
    if (name == "textDocument/codeAction") return codeActions(params);
    if (name == "textDocument/formatting") return formatting(params);
    if (name == "textDocument/inlayHint") return inlayHint(params);
    if (name == "textDocument/semanticTokens/full") return semanticTokens(params, false);
    if (name == "textDocument/semanticTokens/range") return semanticTokens(params, true);
    throw Error{methodNotFound, "no method " + name};
}

void Server::notice(const std::string& name, json& params) {
    if (name == "exit") {
        exited = true;
        return;
    }
    if (!initialized || shutDown) return;
    if (name == "textDocument/didOpen") return open(params);
    if (name == "textDocument/didChange") return change(params);
    if (name == "textDocument/didClose") return close(params);
    if (name == "workspace/didChangeConfiguration") return configure(params);
    // initialized, $/cancelRequest (every request is answered before the
    // next is read) and the rest: nothing to do.
}

json Server::initialize(const json& params) {
    if (!params.is_object()) badParams("the params of initialize are an object");
    encoding = Encoding::utf16;
    markdown = false;
    auto capabilities = params.find("capabilities");
    if (capabilities != params.end() && capabilities->is_object()) {
        const json* refresh = &*capabilities;
        for (const char* name : {"workspace", "inlayHint", "refreshSupport"}) {
            auto found = refresh->is_object() ? refresh->find(name) : refresh->end();
            refresh = found != refresh->end() ? &*found : nullptr;
            if (!refresh) break;
        }
        refreshesHints = refresh && *refresh == true;
        const json* formats = &*capabilities;
        for (const char* name : {"textDocument", "hover", "contentFormat"}) {
            auto found = formats->is_object() ? formats->find(name) : formats->end();
            formats = found != formats->end() ? &*found : nullptr;
            if (!formats) break;
        }
        if (formats && formats->is_array())
            markdown = std::find(formats->begin(), formats->end(), "markdown") != formats->end();
        auto general = capabilities->find("general");
        if (general != capabilities->end() && general->is_object()) {
            auto offered = general->find("positionEncodings");
            if (offered != general->end() && offered->is_array()) {
                bool utf32 = false;
                for (const json& e : *offered) {
                    if (e == "utf-8") encoding = Encoding::utf8;
                    utf32 = utf32 || e == "utf-32";
                }
                if (encoding != Encoding::utf8 && utf32) encoding = Encoding::utf32;
            }
        }
    }
    auto options = params.find("initializationOptions");
    if (options != params.end()) applySettings(*options);
    initialized = true;
    const char* names[] = {"utf-8", "utf-16", "utf-32"};
    return {
        {"capabilities",
         {{"positionEncoding", names[static_cast<int>(encoding)]},
          {"textDocumentSync", {{"openClose", true}, {"change", 2}}},
          {"hoverProvider", true},
          {"codeActionProvider", {{"codeActionKinds", {"quickfix", fixAllKind}}}},
          {"documentFormattingProvider", true},
          {"inlayHintProvider", true},
          {"semanticTokensProvider",
           {{"legend", {{"tokenTypes", tokenTypes}, {"tokenModifiers", tokenModifiers}}},
            {"range", true},
            {"full", true}}}}},
        {"serverInfo", {{"name", "cmdlint"}, {"version", serverVersion}}},
    };
}

// {"disable": [CODE, ...], "warningsAreErrors": bool, "inlayHints":
// bool}, a member left out meaning none, false and true; false when it is
// not such an object, and then nothing changes.
bool Server::applySettings(const json& settings) {
    if (!settings.is_object()) return false;
    auto disable = settings.find("disable");
    auto errors = settings.find("warningsAreErrors");
    auto hints = settings.find("inlayHints");
    if (disable == settings.end() && errors == settings.end() && hints == settings.end()) return false;
    if ((disable != settings.end() && !disable->is_array()) || (errors != settings.end() && !errors->is_boolean()) ||
        (hints != settings.end() && !hints->is_boolean())) {
        Input::log("settings: \"disable\" is not an array, or \"warningsAreErrors\" or \"inlayHints\" not a "
                   "boolean, let be");
        return false;
    }
    Codes off = 0;
    if (disable != settings.end()) {
        for (const json& code : *disable) {
            int found = code.is_string() ? checker::codeNamed(code.get_ref<const std::string&>().c_str(),
                                                              code.get_ref<const std::string&>().size())
                                         : -1;
            if (found >= checker::firstWarning)
                off |= checker::bit(found);
            else
                Input::log("settings: \"disable\" holds what is no warning's code");
        }
    }
    disabled = off;
    warningsAreErrors = errors != settings.end() && errors->get<bool>();
    showHints = hints == settings.end() || hints->get<bool>();
    return true;
}

// New settings: the diagnostics published again, and the hints asked for
// again where they were turned on or off and the client can be asked to.
void Server::configure(const json& params) {
    const json& settings = object(params, "settings");
    auto nested = settings.find("cmdlint");
    bool hinted = showHints;
    if (!applySettings(nested != settings.end() ? *nested : settings)) return;
    for (auto& entry : documents) entry.second.unpublished = true;
    if (showHints != hinted && refreshesHints)
        send({{"jsonrpc", "2.0"}, {"id", ++requests}, {"method", "workspace/inlayHint/refresh"}});
}

Document& Server::document(const json& params) {
    const std::string& uri = string(object(params, "textDocument"), "uri");
    auto found = documents.find(uri);
    if (found == documents.end()) badParams("the document " + uri + " is not open");
    return found->second;
}

void Server::open(json& params) {
    json& item = const_cast<json&>(object(params, "textDocument"));
    const std::string& uri = string(item, "uri");
    string(item, "text");
    Document& document = documents[uri];
    document = Document{};
    document.assign(std::move(item["text"].get_ref<std::string&>()));
    document.unpublished = true;
}

// Every change is checked before any is applied, so that a bad one
// leaves the document as it was rather than half changed. A range is
// checked on its numbers alone: an offset grows with its line, then with
// its character, whatever the text.
void Server::change(json& params) {
    Document& document = this->document(params);
    json& changes = const_cast<json&>(member(params, "contentChanges", json::value_t::array));
    for (const json& change : changes) {
        string(change, "text");
        if (change.find("range") == change.end()) continue;
        const json& range = object(change, "range");
        if (place(range, "end") < place(range, "start")) badParams("a range that ends before it starts");
    }
    for (json& change : changes) {
        std::string& text = change["text"].get_ref<std::string&>();
        auto range = change.find("range");
        if (range == change.end()) {
            document.assign(std::move(text));
            continue;
        }
        if (!document.untaken.empty()) continue;  // of a text not known
        auto [fromLine, fromUnits] = place(*range, "start");
        auto [toLine, toUnits] = place(*range, "end");
        document.replace(document.offset(fromLine, fromUnits, encoding), document.offset(toLine, toUnits, encoding),
                         text);
    }
    document.unpublished = true;
}

void Server::close(const json& params) {
    const std::string& uri = string(object(params, "textDocument"), "uri");
    document(params);
    documents.erase(uri);
    send({{"jsonrpc", "2.0"},
          {"method", "textDocument/publishDiagnostics"},
          {"params", {{"uri", uri}, {"diagnostics", json::array()}}}});
}

// The line and the character of a range's start or end.
std::pair<std::uint64_t, std::uint64_t> Server::place(const json& range, const char* which) {
    const json& position = object(range, which);
    return {unsignedNumber(position, "line"), unsignedNumber(position, "character")};
}

json Server::position(const Document& document, const Position& p) const {
    auto [line, lineStart] = document.line(p);
    return {{"line", line}, {"character", document.column(lineStart, p.offset, encoding)}};
}

// The checker's options: the command line's, and the warnings the
// settings turn off.
checker::Options Server::options() const {
    checker::Options options = base;
    options.disabled |= disabled;
    return options;
}

int serve(const checker::Options& defaults, const char* version) {
    // A document's bytes, and the string its JSON is read into, are each
    // mapped on their own and given back to the system when freed, so that
    // the peak of an edit is what it holds at once and no more. (Past a
    // freed block's size, glibc would otherwise take them from its heap,
    // which keeps what is freed.)
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    return Server(defaults, version).run();
}

}  // namespace lsp
