// The TextMate grammar of cmdpack's command scripts, by cmdpack's rules for
// one command a line, as the Neovim syntax highlights them; `node
// cmdscript.tmLanguage.js FILE` writes it to FILE as JSON.
//
// A command is followed token by token: its letter where a letter is expected
// (at the start of a line, or after a whole command), its prefix (one byte),
// its number, its date, an "i"'s text to the end of its line. Arguments and a
// text may stand on later lines, blank ones between, as cmdpack reads them.
// Where the tokens are glued together, a sign stands apart from its digits, or
// a letter or prefix is not ASCII, the command is highlighted no further, and
// the next line starts afresh: the diagnostics say what cmdpack reads there.
//
// Each token but a command's last is a rule that begins with the token and
// ends where the next is not at its end (\G): the next token is the only rule
// inside it, tried first (applyEndPatternLast), and once it has ended every
// rule around it ends at once, since none is at its own end any more. A token
// that ends its line takes the newline with it, so that \G stands at the
// start of the next line, where the next token may be. A command's last token
// leaves the newline, and a command on a later line starts from the top: the
// rules nest no deeper than one command's tokens, and the commands glued to
// it on its line.
"use strict";

// White space to cmdpack (not the newline, which ends the line here).
const blank = "[ \\t\\r\\x0B\\f]";
const number = "[-+]?[0-9]+(?=" + blank + "|$)";
// Ends at once, wherever it is tried (at the rule's end when the next token
// is not there, and right away once a rule inside it has ended), but past a
// newline, where the line is done and the next token may be on the next.
const always = "(?:\\G|(?!\\G))(?<!\\n)";

// Each token: its pattern, its scope, and the token that follows it, which
// is "command" after a command's last.
const tokens = {
  comment: ["#.*", "comment.line.number-sign.cmdscript", null],
  p: ["p", "keyword.other.command.cmdscript", "command"],
  a: ["a", "keyword.other.command.cmdscript", "prefixA"],
  i: ["i", "keyword.other.command.cmdscript", "prefixI"],
  letter: ["(?![#pai])[!-~]", "keyword.other.command.cmdscript", "prefix"],
  prefix: ["[!-~]", "variable.other.prefix.cmdscript", "number"],
  number: [number, "constant.numeric.integer.cmdscript", "command"],
  text: ["[^ \\t\\r\\x0B\\f\\n].*", "string.unquoted.text.cmdscript", null],
};
for (const kind of ["A", "I"]) {
  tokens["prefix" + kind] = ["[!-~]", "variable.other.prefix.cmdscript", "number" + kind];
  tokens["number" + kind] = [number, "constant.numeric.integer.cmdscript", "month" + kind];
  tokens["month" + kind] = [number, "constant.numeric.date.month.cmdscript", "day" + kind];
  tokens["day" + kind] = [number, "constant.numeric.date.day.cmdscript", "year" + kind];
  tokens["year" + kind] = [number, "constant.numeric.date.year.cmdscript", kind === "A" ? "command" : "text"];
}
const command = ["comment", "p", "a", "i", "letter"];

const repository = {};
// The rule of a token found at the anchor given: the start of a line for a
// command's letter there, \G for a token that follows another.
function rule(name, anchor) {
  const [pattern, scope, next] = tokens[name];
  const found = anchor + blank + "*+(" + pattern + ")";
  if (next === null) return { match: found, captures: { 1: { name: scope } } };
  const last = next === "command";
  return {
    begin: found + blank + "*+" + (last ? "" : "\\n?"),
    beginCaptures: { 1: { name: scope } },
    end: always,
    applyEndPatternLast: true,
    patterns: [{ include: "#" + (last ? "command" : "before-" + next) }],
  };
}
repository.command = { patterns: command.map((name) => rule(name, "\\G")) };
for (const [name, [, , next]] of Object.entries(tokens)) {
  if (next === null || next === "command" || repository["before-" + next]) continue;
  // The token, or a blank line before it.
  repository["before-" + next] = {
    patterns: [
      rule(next, "\\G"),
      { begin: "\\G" + blank + "*+\\n", end: always, applyEndPatternLast: true,
        patterns: [{ include: "#before-" + next }] },
    ],
  };
}

const grammar = {
  name: "cmdscript",
  scopeName: "source.cmdscript",
  patterns: command.map((name) => rule(name, "^")),
  repository,
};

if (require.main === module) require("fs").writeFileSync(process.argv[2], JSON.stringify(grammar, null, 2) + "\n");
module.exports = grammar;
