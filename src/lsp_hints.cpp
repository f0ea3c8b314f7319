// cmdlint --lsp: inlay hints, those of hints.h that stand in the range asked
// for, none where the settings turn them off.

#include "lsp_server.h"

#include <utility>

#include "hints.h"

namespace lsp {

// textDocument/inlayHint: the hints that stand in the range asked for
// (hints.h), none where the settings turn them off.
json Server::inlayHint(const json& params) {
    Document& document = this->document(params);
    const json& range = object(params, "range");
    auto [fromLine, fromUnits] = place(range, "start");
    auto [toLine, toUnits] = place(range, "end");
    if (std::make_pair(toLine, toUnits) < std::make_pair(fromLine, fromUnits))
        badParams("a range that ends before it starts");
    json list = json::array();
    if (!showHints) return list;
    std::uint64_t from = document.offset(fromLine, fromUnits, encoding);
    std::uint64_t to = document.offset(toLine, toUnits, encoding);
    for (Hint& hint : lsp::inlayHints(document, from, to))
        list.push_back({{"position", position(document, hint.at)},
                        {"label", std::move(hint.label)},
                        {"tooltip", std::move(hint.tooltip)},
                        {"paddingLeft", true}});
    return list;
}

}  // namespace lsp
