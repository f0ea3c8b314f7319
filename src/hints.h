// cmdlint --lsp's inlay hints: beside each command, where its record stands
// in cmdpack's output and how long it is, as cmdlint --map and the hover give
// them; at the command where cmdpack stops, that it stops there and how many
// bytes of the record it writes. Commands past the stop write nothing and
// have none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "checker.h"
#include "document.h"

namespace lsp {

struct Hint {
    // After the command's last argument, or after the character where
    // cmdpack stops on it.
    Position at;
    std::string label, tooltip;
};

// The hints that stand at offsets from to to of a document, read from its
// last checkpoint before from: what the check reads is the range's bytes and
// at most a checkpoint's spacing before them, whatever the document's size.
std::vector<Hint> inlayHints(const Document& document, std::uint64_t from, std::uint64_t to);

}  // namespace lsp
