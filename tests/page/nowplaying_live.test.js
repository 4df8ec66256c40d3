// The now-playing card against the real watcher and push listener: a watched file whose title reaches
// icecast while a stream runs, an HTTP source on a local server (and its failure), and a push to the
// listener shown as active and later as inactive. Runs under with-pulse.sh and with-icecast.sh; the
// push port is the test build's fixed one (VELMORA_PUSH_PORT).
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const { spawn } = require("node:child_process");
const { startStudio, openPage, sleep, sharedStudioAndBrowser, invokeDirect, pageReady, showTab, setFields } = require("./harness");

const PORT = parseInt(process.env.VELMORA_ICECAST_PORT, 10);
const PASSWORD = process.env.VELMORA_ICECAST_SOURCE_PASSWORD;
const ADMIN_PASSWORD = process.env.VELMORA_ICECAST_ADMIN_PASSWORD;
const ICECAST = `http://127.0.0.1:${PORT}`;
const PUSH_PORT = parseInt(process.env.VELMORA_PUSH_PORT, 10);

const shared = sharedStudioAndBrowser();
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-np-"));
let tone = null;

before(async () => {
  tone = spawn(process.env.VELMORA_TONE, ["--freq", "1000", "--amp", "0.5", "--buffer-ms", "250"],
    { stdio: ["ignore", "pipe", "inherit"] });
  await new Promise((resolve) => tone.stdout.once("data", resolve));
});
after(() => {
  if (tone) tone.kill();
  fs.rmSync(tmp, { recursive: true, force: true });
});

async function openCard(studio = shared.studio) {
  const opened = await openPage(shared.browser, studio);
  await pageReady(opened.page);
  await showTab(opened.page, "streaming");
  return opened;
}

const statusLine = (page) => page.evaluate(() => document.getElementById("np-status-line").textContent);

async function waitForStatus(page, pattern, seconds = 20) {
  const end = Date.now() + seconds * 1000;
  let line = "";
  while (Date.now() < end) {
    line = await statusLine(page);
    if (pattern.test(line)) return line;
    await sleep(200);
  }
  assert.match(line, pattern);
  return line;
}

async function save(page) {
  await page.click("#npSaveBtn");
  await page.waitForFunction(() => document.getElementById("np-save-status").textContent !== "");
  return page.evaluate(() => [document.getElementById("np-save-status").textContent,
    getComputedStyle(document.getElementById("np-save-status")).color]);
}

async function reportedTitle(mount) {
  const response = await fetch(`${ICECAST}/admin/stats?mount=${encodeURIComponent(mount)}`, {
    headers: { Authorization: "Basic " + Buffer.from("admin:" + ADMIN_PASSWORD).toString("base64") },
  });
  const m = (await response.text()).match(/<title>(.*?)<\/title>/);
  return m ? m[1].replace(/&amp;/g, "&") : null;
}

async function waitForTitle(mount, title) {
  for (let i = 0; i < 100; i++) {
    if ((await reportedTitle(mount)) === title) return;
    await sleep(200);
  }
  assert.equal(await reportedTitle(mount), title);
}

function push(payload) {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify(payload);
    const req = http.request({ host: "127.0.0.1", port: PUSH_PORT, method: "POST", path: "/api/vdj-push",
      headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) } }, (res) => {
      let text = "";
      res.on("data", (d) => (text += d));
      res.on("end", () => resolve([res.statusCode, text]));
    });
    req.on("error", reject);
    req.end(body);
  });
}

describe("now playing, live", () => {
  test("a watched file: the status line, then its title on icecast when a stream starts and when it changes", async () => {
    const file = path.join(tmp, "now playing.txt");
    fs.writeFileSync(file, "Artist Eins - Titel Eins\n");
    const { context, page } = await openCard();
    await waitForStatus(page, /^Aus\nVDJ-Plugin: ○ nicht verbunden$/);
    await setFields(page, { "np-mode": "file", "np-file-path": file, "np-file-format": "plain_text" });
    assert.deepEqual(await save(page), ["✓ Gespeichert, Watcher läuft", "rgb(34, 197, 94)"]);
    await waitForStatus(page, new RegExp(`^Datei: ${file.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&")} \\(plain\\) {2}· {2}läuft\\n` +
      "Letzter Track: Artist Eins - Titel Eins {2}\\(vor \\d+s\\)\\nVDJ-Plugin: ○ nicht verbunden$"));
    await page.waitForFunction(() => document.getElementById("np-save-status").textContent === "", null, { timeout: 6000 });

    await invokeDirect(shared.studio, "start_capture", { deviceId: "out::Velmora F32" });
    await page.evaluate(() => setCapturing(true));
    await setFields(page, { protocol: "icecast2", "server-url": ICECAST, mount: "/np", "source-password": PASSWORD });
    await page.click("#play");
    await page.waitForFunction(() => document.getElementById("status").textContent === "Live", null, { timeout: 20000 });
    await waitForTitle("/np", "Artist Eins - Titel Eins");
    fs.writeFileSync(file, "Artist Zwei - Titel Zwei\n");
    await waitForTitle("/np", "Artist Zwei - Titel Zwei");
    await page.click("#play");
    await page.waitForFunction(() => !window.isStreaming);
    await invokeDirect(shared.studio, "stop_capture");
    await context.close();
  });

  test("an HTTP source: its title, its interval in the summary, and a failing poll as the error line", async () => {
    let answer = { status: 200, body: JSON.stringify({ now: { artist: "HTTP Artist", title: "HTTP Titel" } }) };
    const server = http.createServer((req, res) => res.writeHead(answer.status).end(answer.body));
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    const url = `http://127.0.0.1:${server.address().port}/np.json`;
    const { context, page } = await openCard();
    await setFields(page, { "np-mode": "http", "np-http-url": url, "np-http-interval": "1", "np-http-format": "json_key",
      "np-json-key": "now.title" });
    await page.click(".np-preset[data-preset='azuracast']");
    await setFields(page, { "np-http-interval": "1" });
    answer = { status: 200, body: JSON.stringify({ artist: "HTTP Artist", title: "HTTP Titel" }) };
    assert.deepEqual((await save(page))[0], "✓ Gespeichert, Watcher läuft");
    const escaped = url.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");
    await waitForStatus(page, new RegExp(`^HTTP: ${escaped} alle 1s {2}· {2}läuft\\nLetzter Track: HTTP Artist - HTTP Titel`));
    answer = { status: 500, body: "kaputt" };
    await waitForStatus(page, new RegExp(`^HTTP: ${escaped} alle 1s {2}· {2}läuft\\nLetzter Track: HTTP Artist - HTTP Titel.*\\nFehler: .+\\nVDJ-Plugin: `));
    server.close();
    await setFields(page, { "np-mode": "disabled" });
    await save(page);
    await waitForStatus(page, /^Aus\n/);
    await context.close();
  });

  test("a push to the listener shows the bridge as active, and as inactive once it is older than 10 s", async () => {
    // The listener's port is fixed and machine-wide: a program that finds it taken at its start has no
    // listener. This test starts a program of its own until that program holds the port.
    shared.studio.stop();
    await shared.studio.stopped();
    let studio = null;
    for (let attempt = 0; attempt < 10 && !studio; attempt++) {
      const started = await startStudio({ env: { VELMORA_LOG: "info" } });
      let text = "";
      for (let i = 0; i < 50 && !/VDJ-Push-Listener (aktiv|konnte nicht)/.test(text); i++) {
        await sleep(100);
        text = started.stderrText();
      }
      if (text.includes(`VDJ-Push-Listener aktiv auf http://127.0.0.1:${PUSH_PORT}`)) {
        studio = started;
      } else {
        started.stop();
        await started.stopped();
        await sleep(1000);
      }
    }
    assert.ok(studio, "a program that holds the push listener's port");
    await invokeDirect(studio, "mark_changelog_seen");
    try {
      const { context, page } = await openCard(studio);
      const [code, text] = await push({ live_deck: 1, live_artist: "VDJ Artist", live_title: "VDJ Titel", crossfader: 0.5,
        master_volume: 1, live_bpm: 128 });
      assert.deepEqual([code, text], [200, "ok"]);
      await waitForStatus(page, /\nLetzter Track: VDJ Artist - VDJ Titel.*\nVDJ-Plugin: ● aktiv \(vor \d+s\)$/);
      await waitForStatus(page, /\nVDJ-Plugin: ○ inaktiv \(letzter Push vor 1[1-9]s\)$/, 30);
      await context.close();
    } finally {
      studio.stop();
    }
  });
});
