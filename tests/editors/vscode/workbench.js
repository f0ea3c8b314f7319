// Drives VS Code's workbench, served by code-server, in Debian's chromium as a
// person would: it opens the scripts of a plan that workbench.py wrote,
// reads the Problems panel, a hover, the notifications, the semantic tokens
// (with the command that inspects them) and the inlay hints in the lines,
// applies a quick fix, formats, changes settings and saves, and writes what
// it saw. Every step waits for what it needs to see, with no time limit:
// workbench.py watches the processes and ends a run that stops working. So
// that it can tell, this prints "work" each time the page has changed (a
// mutation of its DOM) since it last looked; on SIGUSR1 it saves a
// screenshot beside SEEN.
//
//   node workbench.js PLAN.json SEEN.json
"use strict";
const fs = require("fs");

const plan = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const seenFile = process.argv[3];
const { chromium } = require(plan.playwright);
const seen = {};
const forever = { timeout: 0 };

function step(name) {
  console.log("step: " + name);
}

function settingsText(more) {
  return JSON.stringify(Object.assign({}, plan.baseSettings, more));
}

async function main() {
  fs.writeFileSync(plan.settings, settingsText(plan.startSettings));
  const browser = await chromium.launch({ executablePath: plan.chromium, args: ["--no-sandbox"] });
  const context = await browser.newContext({ viewport: { width: 1400, height: 1000 },
                                             permissions: ["clipboard-read", "clipboard-write"] });
  const page = await context.newPage();
  page.setDefaultTimeout(0);
  await page.addInitScript(() => {
    window.mutations = 0;
    new MutationObserver(() => window.mutations++).observe(document, { subtree: true, childList: true,
                                                                       attributes: true, characterData: true });
  });
  let mutations = 0;
  setInterval(async () => {
    const now = await page.evaluate(() => window.mutations).catch(() => mutations);
    if (now !== mutations) console.log("work");
    mutations = now;
  }, 1000).unref();
  process.on("SIGUSR1", async () => {
    await page.screenshot({ path: seenFile + ".png" }).catch(() => {});
    console.log("screenshot: " + seenFile + ".png");
  });
  const editor = ".part.editor .monaco-editor.focused";

  // Runs a command from the palette.
  async function command(name) {
    await page.keyboard.press("F1");
    await page.waitForSelector(".quick-input-widget .quick-input-box input", forever);
    await page.keyboard.type(name);
    await page.waitForSelector(`.quick-input-list .monaco-list-row.focused[aria-label^="${name}"]`, forever);
    await page.keyboard.press("Enter");
  }
  async function open(name) {
    await page.keyboard.press("Control+P");
    await page.waitForSelector(".quick-input-widget .quick-input-box input", forever);
    await page.keyboard.type(name);
    await page.waitForSelector(`.quick-input-list .monaco-list-row.focused[aria-label*="${name}"]`, forever);
    await page.keyboard.press("Enter");
    await page.waitForSelector(`.tab.active[data-resource-name="${name}"]`, forever);
    await page.waitForSelector(editor, forever);
  }
  // Changes the user's settings as a person does, in their JSON file in the
  // editor, which the workbench applies as it is saved.
  async function settings(more) {
    const text = settingsText(more);
    await command("Preferences: Open User Settings (JSON)");
    await page.waitForSelector('.tab.active[data-resource-name="settings.json"]', forever);
    await page.waitForSelector(editor, forever);
    // Pasted, as typing would have the editor close brackets and indent.
    await page.evaluate((text) => navigator.clipboard.writeText(text), text);
    await page.keyboard.press("Control+A");
    await page.keyboard.press("Control+V");
    await page.waitForSelector('.tab.active.dirty[data-resource-name="settings.json"]', forever);
    await save();
    await page.click('.tab[data-resource-name="settings.json"] .tab-actions .action-label');
    await page.waitForSelector('.tab[data-resource-name="settings.json"]', { state: "detached", timeout: 0 });
  }
  async function goTo(line, column) {
    await page.keyboard.press("Control+G");
    await page.waitForSelector(".quick-input-widget .quick-input-box input", forever);
    await page.keyboard.type(line + ":" + column);
    await page.keyboard.press("Enter");
    await page.waitForSelector(editor, forever);
  }
  async function save() {
    await page.keyboard.press("Control+S");
    await page.waitForSelector(".tab.active:not(.dirty)", forever);
  }
  // Makes the document dirty with the same text, so that the save writes it.
  async function touch() {
    await page.keyboard.press("Control+End");
    await page.keyboard.type(" ");
    await page.keyboard.press("Backspace");
    await page.waitForSelector(".tab.active.dirty", forever);
  }
  // The messages of the notifications whose text holds WORDS, once there are.
  async function notifications(words) {
    await command("Notifications: Show Notifications");
    const found = await page.waitForFunction((words) => {
      const all = [...document.querySelectorAll(".notifications-center .notification-list-item-message")];
      const texts = all.map((e) => e.textContent).filter((t) => t.includes(words));
      return texts.length > 0 ? texts : null;
    }, words, { timeout: 0, polling: 500 });
    const texts = await found.jsonValue();
    await command("Notifications: Clear All Notifications");
    await page.keyboard.press("Escape");
    return texts;
  }
  // The Problems panel's rows for the active file, once there are COUNT.
  async function problems(name, count) {
    await command("View: Focus Problems (Errors, Warnings, Infos)");
    const found = await page.waitForFunction(([count, name]) => {
      let file = null;
      const rows = [];
      for (const row of document.querySelectorAll(".markers-panel .monaco-list-row")) {
        const label = row.getAttribute("aria-label") || "";
        if (row.getAttribute("aria-level") === "1") file = label;
        else if (file && file.includes(" " + name + " ")) rows.push({ label, text: row.innerText });
      }
      return rows.length === count ? rows : null;
    }, [count, name], { timeout: 0, polling: 500 });
    const rows = await found.jsonValue();
    return rows;
  }

  step("workbench");
  await page.goto(plan.url);
  await page.waitForSelector(".monaco-workbench .part.editor", forever);
  await page.waitForSelector(".statusbar", forever);

  step("no server");
  await open(plan.slips);
  seen.missing = await notifications("cmdscript:");
  await settings(plan.serverSettings);

  step("problems");
  await open(plan.slips);
  seen.problems = await problems(plan.slips, plan.problems);
  step("a warning turned off");
  await settings(Object.assign({}, plan.serverSettings, { "cmdscript.disable": [plan.disable] }));
  await open(plan.slips);
  seen.disabled = await problems(plan.slips, plan.problemsDisabled);
  await settings(plan.serverSettings);
  await open(plan.slips);
  seen.enabled = await problems(plan.slips, plan.problems);

  step("hover");
  await open(plan.slips);
  await goTo(plan.hover.line, plan.hover.column);
  await command("Show or Focus Hover");
  const hover = await page.waitForFunction(() => {
    const found = document.querySelector(".monaco-hover-content");
    return found && found.innerText.includes("SPARC") ? found.innerText : null;
  }, null, { timeout: 0, polling: 500 });
  seen.hover = await hover.jsonValue();
  await page.keyboard.press("Escape");

  step("quick fix");
  await goTo(plan.quickFix.line, plan.quickFix.column);
  await page.keyboard.press("Control+.");
  const fix = `.action-widget .monaco-list-row:has-text("${plan.quickFix.title}")`;
  await page.waitForSelector(fix, forever);
  await page.click(fix);
  await page.waitForSelector(".tab.active.dirty", forever);
  await save();

  step("format");
  await open(plan.layout);
  await command("Format Document");
  await page.waitForSelector(".tab.active.dirty", forever);
  await save();

  // What the editor's lines show, the inlay hints among them, from the first
  // line down (the DOM holds them in any order).
  async function lines(condition) {
    const found = await page.waitForFunction((condition) => {
      const rows = [...document.querySelectorAll(".part.editor .monaco-editor.focused .view-lines .view-line")]
        .sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top))
        .map((e) => e.innerText.replace(/\u00a0/g, " "));
      const hinted = rows.some((row) => /@\d+ \+\d+/.test(row));
      return rows.length > 0 && rows[0] !== "" && hinted === (condition === "hints") ? rows : null;
    }, condition, { timeout: 0, polling: 500 });
    return found.jsonValue();
  }

  // The semantic token at each of PROBES (line and column), as the command
  // that inspects the tokens shows it: its text, its type and its modifiers.
  async function inspect(probes) {
    const tokens = [];
    for (const [line, column] of probes) {
      await goTo(line, column);
      await command("Developer: Inspect Editor Tokens and Scopes");
      // The widget shows its tables once it has the server's tokens.
      const inspected = await page.waitForFunction(() => {
        const widget = document.querySelector(".token-inspect-widget");
        if (!widget || !widget.querySelector(".tiw-metadata-table")) return null;
        const rows = {};
        for (const row of widget.querySelectorAll(".tiw-metadata-table tr")) {
          const [key, value] = row.querySelectorAll("td");
          if (key && value && !(key.innerText in rows)) rows[key.innerText] = value.innerText;
        }
        const token = widget.querySelector(".tiw-token");
        return { text: token ? token.firstChild.textContent : "", type: rows["semantic token type"] || "",
                 modifiers: rows["modifiers"] || "" };
      }, null, { timeout: 0, polling: 500 });
      tokens.push(await inspected.jsonValue());
      await page.keyboard.press("Escape");
      await page.waitForSelector(".token-inspect-widget", { state: "detached", timeout: 0 });
    }
    return tokens;
  }

  step("semantic tokens");
  // With the hints off from the start, so that the lines read once the
  // tokens have come show whether the server heard it.
  await settings(Object.assign({}, plan.serverSettings, { "cmdscript.inlayHints": false }));
  await open(plan.tokens);
  seen.tokens = await inspect(plan.probes);
  step("inlay hints off");
  seen.hintsOff = await lines("none");
  step("inlay hints");
  await settings(plan.serverSettings);
  await open(plan.tokens);
  seen.hints = await lines("hints");

  step("saved unchanged");
  seen.announced = {};
  for (const name of plan.unchanged) {
    await open(name);
    if (plan.announced.includes(name)) seen.announced[name] = await notifications(name);
    await touch();
    await save();
  }
  await open(plan.bom);
  seen.bomProblems = await problems(plan.bom, plan.bomProblems);
  step("a byte order mark's tokens and hints");
  seen.bomTokens = await inspect(plan.bomProbes);
  seen.bomHints = await lines("hints");

  step("fix all on save");
  await settings(Object.assign({}, plan.serverSettings, { "editor.codeActionsOnSave": { "source.fixAll": "explicit" } }));
  await open(plan.fixAll);
  await touch();
  await save();

  step("done");
  await browser.close();
  fs.writeFileSync(seenFile, JSON.stringify(seen, null, 1));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
