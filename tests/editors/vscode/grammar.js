// The extension's TextMate grammar, run by the engine VS Code runs it with
// (vscode-textmate on vscode-oniguruma), on a table of scripts: each line
// with a mark under each of its characters for the scope it must get.
//
//   node grammar.js NODE_MODULES GRAMMAR.js
"use strict";
const fs = require("fs");
const path = require("path");

const [modules, grammarFile] = process.argv.slice(2);
const textmate = require(path.join(modules, "vscode-textmate"));
const oniguruma = require(path.join(modules, "vscode-oniguruma"));

// The marks: the scope's kind, or "." for a character in no token.
const MARKS = [
  ["comment.line", "c"], ["keyword.other.command", "k"], ["variable.other.prefix", "p"],
  ["constant.numeric.integer", "n"], ["constant.numeric.date.month", "m"], ["constant.numeric.date.day", "d"],
  ["constant.numeric.date.year", "y"], ["string.unquoted.text", "t"],
];

// Each script: its lines, each followed by its marks.
const SCRIPTS = [
  ["# a comment", "ccccccccccc"],
  ["  p", "..k", "pp p", "kk.k", "p\x0bp\fp", "k.k.k"],
  ["a A 1 2 3 2001", "k.p.n.m.d.yyyy"],
  // Tokens glued together, as cmdpack reads them.
  ["aA123 1 2 2001", "kpnnn.m.d.yyyy", "d#5", "kpn", "d # 5", "k.p.n"],
  ["i A 17 12 25 2001 Hello world  ", "k.p.nn.mm.dd.yyyy.ttttttttttttt"],
  // "#" after a year begins an i's text, and after an a's a comment.
  ["i A 1 2 3 2001 # text", "k.p.n.m.d.yyyy.tttttt", "a A 1 2 3 2001 # note", "k.p.n.m.d.yyyy.cccccc"],
  ["d Q -5 +7 8", "k.p.nn.kp.n", "x 1 5 p", "k.p.n.k"],
  // Arguments and a text on later lines, with blank lines between.
  ["a A 1", "k.p.n", "", "", "  2 3", "..m.d", "\t2001 p", ".yyyy.k"],
  ["i A 1 2 3 2001", "k.p.n.m.d.yyyy", "   ", "...", "  hello # x ", "..tttttttttt", "p", "k"],
  ["d Q", "k.p", "5 p", "n.k"],
  // A whole command's line ends it: the next line starts afresh.
  ["a A 1 2 3 2001", "k.p.n.m.d.yyyy", "x 1 2", "k.p.n"],
  ["p", "k", "1 2 3", "k.p.n"],
  // Where cmdpack stops, or reads otherwise than one command a line shows,
  // nothing further is highlighted on the line: the diagnostics say it.
  ["0x1F 5", "kp....", "d Q - 5 p", "k.p......", "d Q 5p 6", "k.p.....", "a A x p", "k.p...."],
  ["\u00e9 5 p", ".....", "d \u00e9 5", "k...."],
  // A byte order mark is two bytes of a command, and cmdpack stops at its
  // third: the "#" after it begins no comment. (VS Code hides the mark from
  // the grammar; the extension's semantic tokens say how cmdpack reads it.)
  ["\ufeff# note", ".......", "p", "k"],
  // A broken command, and the next line's command starts afresh; a comment
  // where an argument was expected begins a line of its own.
  ["a A", "k.p", "p", "k", "a A 1", "k.p.n", "# c", "ccc", "2 3 2001 4", "k.p.nnnn.k"],
];

function marksOf(tokens, line) {
  let marks = "";
  for (const token of tokens) {
    const scopes = token.scopes.slice(1);
    const found = MARKS.find(([scope]) => scopes.some((s) => s.startsWith(scope + ".")));
    const end = Math.min(token.endIndex, line.length);
    marks += (found ? found[1] : ".").repeat(Math.max(0, end - token.startIndex));
  }
  return marks;
}

async function main() {
  const wasm = fs.readFileSync(path.join(modules, "vscode-oniguruma", "release", "onig.wasm"));
  await oniguruma.loadWASM(wasm.buffer.slice(wasm.byteOffset, wasm.byteOffset + wasm.byteLength));
  const grammarJson = require(path.resolve(grammarFile));
  const registry = new textmate.Registry({
    onigLib: Promise.resolve({
      createOnigScanner: (patterns) => new oniguruma.OnigScanner(patterns),
      createOnigString: (s) => new oniguruma.OnigString(s),
    }),
    loadGrammar: async () => textmate.parseRawGrammar(JSON.stringify(grammarJson), "cmdscript.json"),
  });
  const grammar = await registry.loadGrammar("source.cmdscript");

  let failures = 0;
  for (const script of SCRIPTS) {
    let stack = textmate.INITIAL;
    const seen = [];
    let wrong = false;
    for (let n = 0; n < script.length; n += 2) {
      const result = grammar.tokenizeLine(script[n], stack);
      stack = result.ruleStack;
      const marks = marksOf(result.tokens, script[n]);
      seen.push(marks);
      wrong = wrong || marks !== script[n + 1];
    }
    if (wrong) {
      failures++;
      console.log("FAIL:");
      for (let n = 0; n < script.length; n += 2)
        console.log("  " + JSON.stringify(script[n]) + "\n    want " + script[n + 1] + "\n    got  " + seen[n / 2]);
    }
  }

  // The rules nest no deeper than a command's tokens: a long script of
  // whole commands, glued and on lines of their own, leaves no more rules
  // open at its end than one line of it.
  let stack = textmate.INITIAL;
  let deepest = 0;
  for (let n = 0; n < 2000; n++) {
    stack = grammar.tokenizeLine(n % 2 ? "a A 1 2 3 2001 pp" : "i A 1 2 3 2001 text", stack).ruleStack;
    deepest = Math.max(deepest, stack.depth);
  }
  if (deepest > 4) {
    failures++;
    console.log("FAIL: the rules nest " + deepest + " deep after 2000 lines of whole commands");
  }
  console.log(failures === 0 ? SCRIPTS.length + " scripts highlighted as cmdpack reads them" : failures + " failed");
  process.exit(failures === 0 ? 0 : 1);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
