// cmdlint --lsp: semantic tokens, those of semantic.h, of the whole document
// or of the range asked for.

#include "lsp_server.h"

#include "semantic.h"

namespace lsp {

// textDocument/semanticTokens/full and /range: the tokens of the whole
// document, or of the range asked for (semantic.h).
Result Server::semanticTokens(const json& params, bool ranged) {
    Document& document = this->document(params);
    std::uint64_t from = 0, to = document.text.size();
    if (ranged) {
        const json& range = object(params, "range");
        if (place(range, "end") < place(range, "start")) badParams("a range that ends before it starts");
        auto [fromLine, fromUnits] = place(range, "start");
        auto [toLine, toUnits] = place(range, "end");
        from = document.offset(fromLine, fromUnits, encoding);
        to = document.offset(toLine, toUnits, encoding);
    }
    Result result(json{{"data", json::array()}});
    result.numbers = lsp::semanticTokens(document, options(), from, to, encoding);
    return result;
}

}  // namespace lsp
