// cmdpack's command scripts in VS Code: `cmdlint --lsp` started for them, its
// settings passed on as they change, and a word before a save where the
// editor cannot hold a script's bytes, on which cmdpack's records depend.
"use strict";
const vscode = require("vscode");
const childProcess = require("child_process");
const fs = require("fs");
const path = require("path");
const { LanguageClient } = require("vscode-languageclient/node");

let client = null;
let bom = null;          // the diagnostics of byte order marks, which the server cannot see
const told = new Set();  // the documents whose bytes the person was told about
const opened = new Map();  // each document's bytes on disk as it was opened (a promise), or null

function config() {
  return vscode.workspace.getConfiguration("cmdscript");
}

// The server's settings, as its initializationOptions and its
// workspace/didChangeConfiguration take them.
function settings() {
  return { disable: config().get("disable", []), warningsAreErrors: config().get("warningsAreErrors", false),
           inlayHints: config().get("inlayHints", true) };
}

// The program named, looked up on PATH as the system would where it has no
// slash; null where there is none to run.
function find(name) {
  const runnable = (file) => {
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return fs.statSync(file).isFile();
    } catch {
      return false;
    }
  };
  if (name.includes(path.sep)) return runnable(name) ? name : null;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    const file = path.join(dir || ".", name);
    if (runnable(file)) return file;
  }
  return null;
}

// The bytes of DOCUMENT's file as it was opened, read once; null where there
// is no file to read.
function bytesOf(document) {
  const key = document.uri.toString();
  if (!opened.has(key))
    opened.set(key, document.uri.scheme !== "file" ? Promise.resolve(null)
      : Promise.resolve(vscode.workspace.fs.readFile(document.uri)).catch(() => null));
  return opened.get(key);
}

function beginsWithBom(bytes) {
  return bytes !== null && bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf;
}

// A script whose file begins with a byte order mark is not what its text
// says: cmdpack reads the mark's first two bytes as a command and stops at
// the third, and the server, which is sent the text without the mark, reads
// the commands after it. Its semantic tokens and inlay hints are cmdpack's
// reading instead: every token unread, and one hint, at the start, where
// cmdpack stops.
const middleware = {
  async provideDocumentSemanticTokens(document, token, next) {
    return beginsWithBom(await bytesOf(document)) ? unread(document, null) : next(document, token);
  },
  async provideDocumentRangeSemanticTokens(document, range, token, next) {
    return beginsWithBom(await bytesOf(document)) ? unread(document, range) : next(document, range, token);
  },
  async provideInlayHints(document, range, token, next) {
    if (!beginsWithBom(await bytesOf(document))) return next(document, range, token);
    if (!config().get("inlayHints", true) || !range.contains(new vscode.Position(0, 0))) return [];
    const hint = new vscode.InlayHint(new vscode.Position(0, 0), "@0 +2, cmdpack stops here");
    hint.paddingRight = true;
    hint.tooltip = "cmdpack stops at this command, the byte order mark's first two bytes: " +
                   "it writes 2 bytes of record 0, at offset 0 of cmdpack's output, then ends with status 1";
    return [hint];
  },
};

// Each line of DOCUMENT that meets RANGE (all of them without one) as one
// token of the type that the server's legend has for the bytes past where
// cmdpack stops.
function unread(document, range) {
  const type = client.initializeResult.capabilities.semanticTokensProvider.legend.tokenTypes.indexOf("unread");
  const builder = new vscode.SemanticTokensBuilder();
  const first = range ? range.start.line : 0, last = range ? range.end.line : document.lineCount - 1;
  for (let line = first; line <= last && line < document.lineCount; line++) {
    const length = document.lineAt(line).text.length;
    if (length > 0) builder.push(line, 0, length, type, 0);
  }
  return builder.build();
}

async function start() {
  const name = config().get("server.path", "cmdlint") || "cmdlint";
  const server = find(name);
  if (!server) {
    const where = name.includes(path.sep) ? "is not a program" : "is not on PATH";
    vscode.window.showErrorMessage(
      `cmdscript: ${name} ${where}: no diagnostics, hovers or quick fixes. ` +
      'Set "cmdscript.server.path" to the program cmdlint.');
    return;
  }
  client = new LanguageClient(
    "cmdscript", "cmdlint",
    { command: server, args: ["--lsp"] },
    { documentSelector: [{ language: "cmdscript" }], initializationOptions: settings(), middleware });
  await client.start();
}

async function stop() {
  const running = client;
  client = null;
  if (running) await running.stop();
}

// What the bytes on disk hold that the editor's text cannot: each reason in
// words, with what cmdpack reads there and what a save would write.
function unheld(bytes, eol) {
  const ending = eol === vscode.EndOfLine.CRLF ? "CRLF" : "LF";
  const reasons = [];
  if (beginsWithBom(bytes))
    reasons.push("it begins with a UTF-8 byte order mark, which VS Code hides from the text and writes back: " +
                 "cmdpack reads its bytes as a command and stops there (the error on the first line), " +
                 "and cmdlint --fix removes it");
  try {
    new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    reasons.push("it holds bytes that are not UTF-8, which cmdpack reads as they stand: VS Code shows each as " +
                 "U+FFFD, and a save writes that character's three bytes in their place");
  }
  let crlf = false, lf = false, cr = false;
  for (let i = 0; i < bytes.length; i++) {
    if (bytes[i] === 0x0a) {
      if (i > 0 && bytes[i - 1] === 0x0d) crlf = true;
      else lf = true;
    } else if (bytes[i] === 0x0d && bytes[i + 1] !== 0x0a) {
      cr = true;
    }
  }
  if (cr)
    reasons.push("it has a carriage return with no newline after it, which cmdpack reads as white space " +
                 `(or a text's byte) and VS Code as a line end: a save writes it as ${ending}`);
  if (crlf && lf)
    reasons.push("its lines end in both LF and CRLF, and cmdpack reads the CR of each CRLF as white space " +
                 `(or a text's byte): VS Code holds one kind, and a save writes every line end as ${ending}`);
  return reasons;
}

// Tells the person, once for a document opened, what a save would change in
// its bytes, and shows the byte order mark's error, which the server is not
// sent: cmdlint reads the file for it.
async function look(document) {
  if (document.languageId !== "cmdscript" || document.uri.scheme !== "file") return;
  const key = document.uri.toString();
  if (told.has(key)) return;
  told.add(key);
  const bytes = await bytesOf(document);
  if (bytes === null) return;
  const reasons = unheld(bytes, document.eol);
  if (reasons.length === 0) return;
  vscode.window.showWarningMessage(
    `cmdscript: ${path.basename(document.uri.fsPath)} holds bytes that VS Code cannot keep: ` +
    reasons.join("; ") + ".");
  if (beginsWithBom(bytes)) markBom(document);
}

function markBom(document) {
  const server = find(config().get("server.path", "cmdlint") || "cmdlint");
  if (!server) return;
  childProcess.execFile(server, ["--format=json", "--max-errors=1", document.uri.fsPath], (error, stdout) => {
    const first = stdout.split("\n").find((line) => line.startsWith("{"));
    if (!first) return;
    const found = JSON.parse(first);
    const diagnostic = new vscode.Diagnostic(
      new vscode.Range(0, 0, 0, 1), found.message,
      found.severity === "error" ? vscode.DiagnosticSeverity.Error : vscode.DiagnosticSeverity.Warning);
    diagnostic.source = "cmdlint";
    diagnostic.code = found.code;
    bom.set(document.uri, [diagnostic]);
  });
}

async function activate(context) {
  bom = vscode.languages.createDiagnosticCollection("cmdscript-bom");
  context.subscriptions.push(
    bom,
    vscode.workspace.onDidOpenTextDocument(look),
    vscode.workspace.onDidCloseTextDocument((document) => {
      told.delete(document.uri.toString());
      opened.delete(document.uri.toString());
      bom.delete(document.uri);
    }),
    vscode.workspace.onDidChangeConfiguration(async (event) => {
      if (event.affectsConfiguration("cmdscript.server.path")) {
        await stop();
        await start();
      } else if (client && ["disable", "warningsAreErrors", "inlayHints"].some(
                     (name) => event.affectsConfiguration("cmdscript." + name))) {
        await client.sendNotification("workspace/didChangeConfiguration", { settings: { cmdlint: settings() } });
      }
    }));
  vscode.workspace.textDocuments.forEach(look);
  await start();
}

function deactivate() {
  return stop();
}

module.exports = { activate, deactivate };
