// cmdlint --lsp: the server, whose members are defined by concern: its loop,
// the life of the documents and the settings in lsp.cpp, the diagnostics in
// lsp_diagnostics.cpp, hovers in lsp_hover.cpp, code actions in
// lsp_actions.cpp, inlay hints in lsp_hints.cpp, semantic tokens in
// lsp_semantic.cpp and formatting in lsp_formatting.cpp. What only the server
// knows: the documents, the position encoding agreed on at initialize, and
// the settings.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "document.h"
#include "fixes.h"
#include "lsp_frames.h"

namespace lsp {

using checker::Codes;

// ---- Errors ----------------------------------------------------------------

enum ErrorCode {
    parseError = -32700,
    invalidRequest = -32600,
    methodNotFound = -32601,
    invalidParams = -32602,
    serverNotInitialized = -32002,
    requestFailed = -32803,
};

struct Error {
    int code;
    std::string message;
};

[[noreturn]] inline void badParams(const std::string& what) { throw Error{invalidParams, what}; }

// A member of the type asked for, or invalid params.
inline const json& member(const json& object, const char* name, json::value_t type) {
    if (!object.is_object()) badParams(std::string("an object is needed around \"") + name + "\"");
    auto found = object.find(name);
    bool numeric = type == json::value_t::number_unsigned;
    if (found == object.end() || (numeric ? !found->is_number_unsigned() : found->type() != type))
        badParams(std::string("\"") + name + "\" is missing or of the wrong type");
    return *found;
}
inline const json& object(const json& in, const char* name) { return member(in, name, json::value_t::object); }
inline const std::string& string(const json& in, const char* name) {
    return member(in, name, json::value_t::string).get_ref<const std::string&>();
}
inline std::uint64_t unsignedNumber(const json& in, const char* name) {
    return member(in, name, json::value_t::number_unsigned).get<std::uint64_t>();
}

// ---- The server --------------------------------------------------------------

// A diagnostic as the checker gives it, with what the protocol's needs.
struct Found {
    checker::Code code;
    Position position;
    std::string message;
    Position command;
    bool inCommand;
    std::uint64_t sequence;  // in the checker's order, for a stable sort
    bool fixed = false;      // for a code action: it has a certain fix, fix
    checker::Fix fix{};
};

// What a request gives: a JSON value, and for the semantic tokens the numbers
// of the result's "data", an empty array in the value, which are written into
// it as the frame goes out (frames' send), never held as JSON values.
struct Result {
    Result(json v) : value(std::move(v)) {}
    json value;
    std::vector<std::uint32_t> numbers;
};

class Server {
public:
    Server(const checker::Options& defaults, const char* version) : base(defaults), serverVersion(version) {}

    // Changes that come while a check runs are applied together when it
    // ends, and only the last text is checked: a document is published once
    // no message waits to be read, or before a request is answered.
    int run();

private:
    // The loop, the documents and the settings (lsp.cpp).
    void refuse(const Message& message);
    const std::string* untakenDocument(const json& message) const;
    void handle(json& message);
    void reply(const json& id, const Result& result) {
        send({{"jsonrpc", "2.0"}, {"id", id}, {"result", result.value}}, result.numbers);
    }
    void reply(const json& id, const Error& error);
    Result call(const std::string& name, json& params);
    void notice(const std::string& name, json& params);
    json initialize(const json& params);
    bool applySettings(const json& settings);
    void configure(const json& params);
    Document& document(const json& params);
    void open(json& params);
    void change(json& params);
    void close(const json& params);
    static std::pair<std::uint64_t, std::uint64_t> place(const json& range, const char* which);
    json position(const Document& document, const Position& p) const;
    checker::Options options() const;

    // Diagnostics (lsp_diagnostics.cpp).
    static std::uint64_t tokenEnd(const Document& document, std::uint64_t at);
    json range(const Document& document, const Position& p) const;
    json diagnostic(const Document& document, const Found& f) const;
    void publishChanged();
    void publish(const std::string& uri, Document& document);

    // Hovers (lsp_hover.cpp).
    json hover(const json& params);
    // Words of a hover in the form the client reads, Markdown or plain text,
    // with a byte in double quotes, as the diagnostics' messages have it. No
    // code span: Neovim 0.7 shows its backticks. In Markdown each ASCII
    // punctuation byte of a quoted byte is escaped, which every renderer
    // hides, so that "*", "`", "_" or "\x5C" is shown as it is.
    std::string strong(const std::string& words) const { return markdown ? "**" + words + "**" : words; }
    std::string printable(unsigned char c) const;

    // Code actions (lsp_actions.cpp).
    // The kind of the action that applies every certain fix at once.
    static constexpr const char* fixAllKind = "source.fixAll.cmdlint";
    json codeActions(const json& params);
    json fixAll(const Document& document) const;
    json edit(const Document& document, std::uint64_t from, std::uint64_t to, Position at, const std::string& with) const;
    static bool holds(const Document& document, const checker::Fix& fix);
    json edit(const Document& document, const checker::Fix& fix) const;
    static checker::ReadAt reader(const Document& document);
    // An edit that certainly makes a diagnostic go, with its title;
    // preferred: it writes what was most likely meant.
    struct Fix {
        std::string title;
        json edit;
        bool preferred = false;
    };
    std::vector<Fix> fixes(const Document& document, const Found& f, bool first) const;

    // Inlay hints (lsp_hints.cpp).
    json inlayHint(const json& params);
    // Semantic tokens (lsp_semantic.cpp).
    Result semanticTokens(const json& params, bool ranged);

    // Formatting (lsp_formatting.cpp).
    json formatting(const json& params);
    static bool isUtf8(const std::string& bytes);
    static void keepCharacters(const std::string& text, std::string& laid);

    checker::Options base;
    const char* serverVersion;
    Encoding encoding = Encoding::utf16;
    bool markdown = false;  // hovers in Markdown, else in plain text
    bool showHints = true;  // turned off by the settings
    bool refreshesHints = false;  // the client asks for the hints again when told to
    std::uint64_t requests = 0;  // sent to the client
    Codes disabled = 0;
    bool warningsAreErrors = false;
    bool initialized = false, shutDown = false, exited = false;
    std::map<std::string, Document> documents;
};

}  // namespace lsp
