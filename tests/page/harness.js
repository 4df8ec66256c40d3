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

// Runs velmora-studio --test-bridge with a private home folder; resolves once the bridge's address exists.
async function startStudio() {
  if (!STUDIO) throw new Error("VELMORA_STUDIO must name the velmora-studio binary");
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-page-"));
  const home = path.join(dir, "home");
  fs.mkdirSync(home);
  const urlFile = path.join(dir, "bridge-url");
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_DATA_HOME: path.join(home, ".local/share"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
  };
  const child = spawn(STUDIO, ["--test-bridge=" + urlFile], { env, stdio: ["ignore", "ignore", "pipe"] });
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
    base: url.slice(0, url.lastIndexOf("/") + 1),
    host: parsed.host,
    token: parsed.pathname.split("/")[1],
    stop() {
      child.kill("SIGTERM");
      fs.rmSync(dir, { recursive: true, force: true });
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

// Opens the page in a fresh browser context; `calls` collects the name of every command the page sends.
async function openPage(browser, studio, { locale = "de-DE", storedLang = null, beforeLoad } = {}) {
  const context = await browser.newContext({ locale });
  if (storedLang !== null) {
    await context.addInitScript((lang) => window.localStorage.setItem("velmora-lang", lang), storedLang);
  }
  const page = await context.newPage();
  const calls = [];
  page.on("request", (request) => {
    if (request.method() === "POST" && request.url().endsWith("/invoke")) {
      calls.push({ name: JSON.parse(request.postData()).name, at: Date.now() });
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

// One program and one browser for a whole test file: registers the start and the stop, and returns the
// object whose `studio` and `browser` are set once the tests run.
function sharedStudioAndBrowser() {
  const { before, after } = require("node:test");
  const shared = { studio: null, browser: null };
  before(async () => {
    shared.studio = await startStudio();
    shared.browser = await launchBrowser();
  });
  after(async () => {
    if (shared.browser) await shared.browser.close();
    if (shared.studio) shared.studio.stop();
  });
  return shared;
}

module.exports = { startStudio, launchBrowser, openPage, answerCommand, sleep, sharedStudioAndBrowser };
