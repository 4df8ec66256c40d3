// A found update in the page, from a real signed release feed: the test copy of the program (which asks
// https://localhost:PORT/releases/ and trusts the build's test key) is installed into a private home
// from a package made with the release tool; a local HTTPS server serves a feed with a newer release
// whose notes hold the hostile-names fixture. The page's silent check must open the dialog with the
// notes as text.
//   VELMORA_UPDATE_PROGRAM, VELMORA_UPDATE_HELPER, VELMORA_RELEASE_TOOL, VELMORA_UPDATE_KEY, VELMORA_UPDATE_PORT
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const https = require("node:https");
const os = require("node:os");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { startStudio, launchBrowser, openPage, logLines } = require("./harness");

const HOSTILE = JSON.parse(fs.readFileSync(path.join(__dirname, "fixtures/hostile-names.json"), "utf8"));
const PORT = parseInt(process.env.VELMORA_UPDATE_PORT, 10);
const NOTES = "## Neu in 1.1.0\n" + HOSTILE.map((name) => "- " + name).join("\n") + "\n";

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-page-feed-"));
let server = null;
let browser = null;
let studio = null;

function stage(version) {
  const dir = path.join(tmp, "stage-" + version);
  fs.mkdirSync(path.join(dir, "bin"), { recursive: true });
  fs.mkdirSync(path.join(dir, "share"));
  fs.copyFileSync(process.env.VELMORA_UPDATE_PROGRAM, path.join(dir, "bin/velmora-studio"));
  fs.copyFileSync(process.env.VELMORA_UPDATE_HELPER, path.join(dir, "bin/velmora-update-helper"));
  fs.writeFileSync(path.join(dir, "share/marker.txt"), version);
  return dir;
}

function publish(releases, version, notes) {
  const args = ["publish", "--stage", stage(version), "--version", version, "--releases", releases,
    "--key", process.env.VELMORA_UPDATE_KEY];
  if (notes !== undefined) {
    const file = path.join(tmp, "notes-" + version);
    fs.writeFileSync(file, notes);
    args.push("--notes", file);
  }
  execFileSync(process.env.VELMORA_RELEASE_TOOL, args, { stdio: "pipe" });
}

before(async () => {
  const openssl = (...args) => execFileSync("openssl", args, { cwd: tmp, stdio: "pipe" });
  openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
    "-subj", "/CN=Velmora Page Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
    "-addext", "keyUsage=critical,keyCertSign,cRLSign");
  openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost");
  fs.writeFileSync(path.join(tmp, "server.ext"), "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
    "-out", "server.crt", "-days", "2", "-extfile", "server.ext");

  const releases = path.join(tmp, "releases");
  publish(releases, "1.0.0");
  const home = path.join(tmp, "home");
  const env = { HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"), XDG_DATA_HOME: path.join(home, ".local/share"),
    XDG_CACHE_HOME: path.join(home, ".cache"), SSL_CERT_FILE: path.join(tmp, "ca.pem") };
  fs.mkdirSync(home);
  execFileSync(process.env.VELMORA_UPDATE_PROGRAM, ["--install", path.join(releases, "1.0.0/velmora-studio-1.0.0.tar.zst")],
    { env: { ...process.env, ...env }, stdio: "pipe" });
  publish(releases, "1.1.0", NOTES);

  server = https.createServer({ key: fs.readFileSync(path.join(tmp, "server.key")), cert: fs.readFileSync(path.join(tmp, "server.crt")) },
    (req, res) => {
      const rel = req.url.startsWith("/releases/") ? req.url.slice("/releases/".length) : null;
      const file = rel && !rel.split("/").includes("..") ? path.join(releases, rel) : null;
      if (!file || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { "Content-Length": fs.statSync(file).size });
      fs.createReadStream(file).pipe(res);
    });
  await new Promise((resolve) => server.listen(PORT, "127.0.0.1", resolve));
  studio = await startStudio({ home, program: path.join(home, ".local/bin/velmora-studio"), env });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (studio) studio.stop();
  if (server) server.close();
  fs.rmSync(tmp, { recursive: true, force: true });
});

test("the silent check of an installed program opens the dialog with the feed's notes as text", async () => {
  const { context, page, calls } = await openPage(browser, studio);
  await page.waitForSelector(".changelog-overlay", { timeout: 10000 });
  await page.click("#changelog-close-btn");
  await page.waitForFunction(() => !document.getElementById("update-modal").hidden, null, { timeout: 30000 });
  const seen = await page.evaluate(() => ({
    title: document.getElementById("update-modal-title").textContent,
    strong: document.querySelector("#update-modal-body strong").textContent,
    notes: document.getElementById("update-modal-notes").textContent,
    notesShown: !document.getElementById("update-modal-notes").hidden,
    status: [document.getElementById("update-status").textContent, getComputedStyle(document.getElementById("update-status")).color],
    injected: document.querySelectorAll("#update-modal img, #update-modal svg, #update-modal iframe, #update-modal style, #update-modal b").length,
    pwned: window.__pwned,
  }));
  assert.deepEqual(seen, {
    title: "Update auf v1.1.0 verfügbar",
    strong: "v0.1.8",
    notes: NOTES,
    notesShown: true,
    status: ["Update 1.1.0 verfügbar", "rgb(134, 239, 172)"],
    injected: 0,
    pwned: undefined,
  });
  assert.equal(calls.filter((c) => c.name === "check_update").length, 1, "one silent check");

  // Later hides the dialog and stores nothing: the next check shows it again.
  await page.click("#btn-update-cancel");
  assert.equal(await page.evaluate(() => document.getElementById("update-modal").hidden), true);
  await page.click("#btn-check-update");
  await page.waitForFunction(() => !document.getElementById("update-modal").hidden);
  assert.equal(await page.textContent("#btn-check-update"), "Nach Updates suchen");
  assert.deepEqual((await logLines(page)).filter(([, cls]) => cls === "err"), []);
  await context.close();
});
