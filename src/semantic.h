// cmdlint --lsp's semantic tokens: each token of the script as cmdpack reads
// it, from the checker's token stream, so that a client colours glued tokens
// ("aA123 1 2 2001") as their fields; a slip's tokens carry a modifier, and
// the bytes past where cmdpack stops are of a type of their own, never
// coloured as commands.
#pragma once

#include <cstdint>
#include <vector>

#include "document.h"

namespace lsp {

// The legend: the protocol's own types where they fit, the server's own
// where they do not. A client that knows no type of the server's may colour
// "prefix" as a parameter, "month", "day" and "year" as numbers, "directive"
// as a comment, and "unread" as plain text.
inline constexpr const char* tokenTypes[] = {"keyword", "prefix",  "number",    "month", "day",
                                             "year",    "string",  "comment",   "directive", "unread"};
// A slip: a warning stands on the token (a letter of letter-case, the parts
// of a number written as 0x, ...).
inline constexpr const char* tokenModifiers[] = {"slip"};

// The tokens that meet the offsets from to to (a line a token: one over
// lines is cut at its line ends), in the protocol's relative form: for each,
// its line less the last one's, its character (less the last one's on the
// same line), its length, its type and its modifiers. They are read from the
// document's last checkpoint before from, where the check resumes.
std::vector<std::uint32_t> semanticTokens(const Document& document, const checker::Options& options,
                                          std::uint64_t from, std::uint64_t to, Encoding encoding);

}  // namespace lsp
