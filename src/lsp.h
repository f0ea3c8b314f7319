// cmdlint --lsp: the language server, over the checker of checker.h.
#pragma once

#include "checker.h"

namespace lsp {

// The largest message the server reads: a longer Content-Length is refused,
// its body skipped without being kept.
constexpr std::size_t largestMessage = std::size_t{256} << 20;
// The most diagnostics published for a document; past it, the last one says
// how many more there are.
constexpr std::size_t mostDiagnostics = 1000;
// The deepest nesting of arrays and objects in a message that the server
// reads (the protocol's own go 6 deep); a deeper message is refused.
constexpr std::size_t deepestNesting = 64;

// Serves the protocol on standard input and output until exit, or the end of
// the input; returns the exit status. defaults: the command line's -W options.
int serve(const checker::Options& defaults, const char* version);

}  // namespace lsp
