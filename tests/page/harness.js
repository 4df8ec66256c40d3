// Starts the real program with its test bridge and a headless Chromium that loads the page through it.
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const STUDIO = process.env.VELMORA_STUDIO;
const CHROMIUM = process.env.VELMORA_CHROMIUM || "/usr/bin/chromium";

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls `predicate` (which may be async) every 100 ms until it gives a true value, which it resolves
// to; rejects after `seconds` naming `what`.
async function waitFor(what, predicate, seconds = 20) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(100);
  }
}

// Runs velmora-studio --test-bridge with a private home folder (or the given one, which outlives the
// program: a second start then finds what the first one stored); resolves once the bridge's address exists.
// `program` runs another copy of it (an installed one), `env` adds to its environment.
async function startStudio({ home: givenHome, program = STUDIO, env: moreEnv = {} } = {}) {
  if (!program) throw new Error("VELMORA_STUDIO must name the velmora-studio binary");
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-page-"));
  const home = givenHome || path.join(dir, "home");
  fs.mkdirSync(home, { recursive: true });
  const urlFile = path.join(dir, "bridge-url");
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_DATA_HOME: path.join(home, ".local/share"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
    ...moreEnv,
  };
  const child = spawn(program, ["--test-bridge=" + urlFile], { env, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  let exited = null;
  child.on("exit", (code) => (exited = code));
  for (let i = 0; i < 200 && !fs.existsSync(urlFile); i++) {
    if (exited !== null) throw new Error("velmora-studio ended with " + exited + ": " + stderr);
    await sleep(50);
  }
  const url = fs.readFileSync(urlFile, "utf8").trim();
  const parsed = new URL(url);
  return {
    url,
    home,
    configDir: path.join(env.XDG_CONFIG_HOME, "velmora-studio"),
    base: url.slice(0, url.lastIndexOf("/") + 1),
    host: parsed.host,
    token: parsed.pathname.split("/")[1],
    stop() {
      child.kill("SIGTERM");
      fs.rmSync(dir, { recursive: true, force: true });
    },
    // What the program wrote to its standard error stream so far.
    stderrText: () => stderr,
    // Resolves once the program has ended (a second start on the same home must not meet the first).
    stopped() {
      if (exited !== null) return Promise.resolve(exited);
      return new Promise((resolve) => child.on("exit", resolve));
    },
  };
}

function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: false,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Opens the page in a fresh browser context; `calls` collects the name and the argument object of every
// command the page sends.
async function openPage(browser, studio, { locale = "de-DE", storedLang = null, beforeLoad } = {}) {
  const context = await browser.newContext({ locale });
  if (storedLang !== null) {
    await context.addInitScript((lang) => window.localStorage.setItem("velmora-lang", lang), storedLang);
  }
  const page = await context.newPage();
  const calls = [];
  page.on("request", (request) => {
    if (request.method() === "POST" && request.url().endsWith("/invoke")) {
      const call = JSON.parse(request.postData());
      calls.push({ name: call.name, args: call.args, at: Date.now() });
    }
  });
  if (beforeLoad) await beforeLoad(page);
  await page.goto(studio.url);
  return { context, page, calls };
}

// Answers one command from the test instead of the program (for states the program cannot reach).
// `reply` is the answer record, or a function of the call's arguments that returns it; every other
// command goes on to the test's other answers and then to the program.
async function answerCommand(page, name, reply) {
  await page.route("**/invoke", async (route) => {
    const call = JSON.parse(route.request().postData());
    if (call.name !== name) return route.fallback();
    const answer = typeof reply === "function" ? reply(call.args) : reply;
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answer) });
  });
}

// Calls one command straight through the bridge, as the page would (for setting up a state).
async function invokeDirect(studio, name, args = {}) {
  const response = await fetch(studio.base + "invoke", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ op: "invoke", name, args }),
  });
  const reply = await response.json();
  if (!reply.ok) throw new Error(name + ": " + reply.error);
  return reply.value;
}

// The log pane's lines after the ready line, without their time: [text, class].
function logLines(page) {
  return page.evaluate(() =>
    [...document.getElementById("log").children].slice(1).map((l) => [l.textContent.replace(/^\[[\d:]+\] /, ""), l.className]),
  );
}

// One program and one browser for a whole test file: registers the start and the stop, and returns the
// object whose `studio` and `browser` are set once the tests run. The changelog counts as seen, so that
// its overlay does not cover the page of a first start; tests of the changelog set what they need.
function sharedStudioAndBrowser() {
  const { before, after } = require("node:test");
  const shared = { studio: null, browser: null };
  before(async () => {
    shared.studio = await startStudio();
    await invokeDirect(shared.studio, "mark_changelog_seen");
    shared.browser = await launchBrowser();
  });
  after(async () => {
    if (shared.browser) await shared.browser.close();
    if (shared.studio) shared.studio.stop();
  });
  return shared;
}

// Waits until the page shows the program's version: its start-up calls have been answered.
function pageReady(page) {
  return page.waitForFunction(() => document.getElementById("version-label").textContent !== "Lade…");
}

// Shows a tab ("audio", "streaming", "plugins") as a click on it does.
function showTab(page, name) {
  return page.click(`.tab[data-tab-target='${name}']`);
}

// Writes form fields as a person would: keys are element ids, selects take their option value, and
// each field gets its change event.
function setFields(page, values) {
  return page.evaluate((v) => {
    for (const [id, value] of Object.entries(v)) {
      const el = document.getElementById(id);
      el.value = value;
      el.dispatchEvent(new Event("change"));
    }
  }, values);
}

module.exports = {
  startStudio, launchBrowser, openPage, answerCommand, sleep, waitFor, sharedStudioAndBrowser, invokeDirect,
  logLines, pageReady, showTab, setFields,
};
