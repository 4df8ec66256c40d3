// Streams started from the page go on the air: the real program captures a private PulseAudio null
// sink that plays 1 kHz, streams it to the real icecast2 of tests/support/with-icecast.sh (and to a
// Shoutcast v2 stand-in), ffmpeg listens on the mount, and icecast reports the title the page sent.
// Runs under with-pulse.sh and with-icecast.sh; VELMORA_TONE names the tone player.
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const net = require("node:net");
const path = require("node:path");
const { spawn, execFileSync } = require("node:child_process");
const { openPage, waitFor, sharedStudioAndBrowser, invokeDirect, logLines, pageReady, showTab, setFields } = require("./harness");

const HOSTILE = JSON.parse(fs.readFileSync(path.join(__dirname, "fixtures/hostile-names.json"), "utf8"));
const PORT = parseInt(process.env.VELMORA_ICECAST_PORT, 10);
const PASSWORD = process.env.VELMORA_ICECAST_SOURCE_PASSWORD;
const ADMIN_PASSWORD = process.env.VELMORA_ICECAST_ADMIN_PASSWORD;
const ICECAST = `http://127.0.0.1:${PORT}`;

const shared = sharedStudioAndBrowser();
let tone = null;

before(async () => {
  tone = spawn(process.env.VELMORA_TONE, ["--freq", "1000", "--amp", "0.5", "--buffer-ms", "250"],
    { stdio: ["ignore", "pipe", "inherit"] });
  await new Promise((resolve) => tone.stdout.once("data", resolve));
});
after(() => tone && tone.kill());

async function waitForLog(page, text, seconds = 20) {
  await page.waitForFunction((t) => [...document.querySelectorAll("#log div")].some((l) => l.textContent.includes(t)),
    text, { timeout: seconds * 1000 });
  return (await logLines(page)).filter(([line]) => line.includes(text)).at(-1);
}

// The page with a running capture of the null sink's monitor, on the Streaming tab.
async function openCapturing(options = {}) {
  const opened = await openPage(shared.browser, shared.studio, options);
  await pageReady(opened.page);
  await invokeDirect(shared.studio, "start_capture", { deviceId: "out::Velmora F32" });
  await opened.page.evaluate(() => setCapturing(true));
  await showTab(opened.page, "streaming");
  return opened;
}

const pill = (page) => page.evaluate(() => [document.getElementById("status").textContent, document.getElementById("status").className]);

// Three seconds of the mount through ffmpeg, as mono 8 kHz samples.
function listen(mount) {
  const raw = execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-rw_timeout", "10000000", "-i", ICECAST + mount,
    "-t", "3", "-f", "s16le", "-ac", "1", "-ar", "8000", "-"], { timeout: 60000, maxBuffer: 1 << 24 });
  const samples = [];
  for (let i = 0; i + 1 < raw.length; i += 2) samples.push(raw.readInt16LE(i) / 32768);
  return samples;
}

// Share of the signal's power at one frequency (Goertzel); a pure sine at that frequency gives 1.
function toneShare(samples, freq, rate = 8000) {
  const coeff = 2 * Math.cos((2 * Math.PI * freq) / rate);
  let s1 = 0;
  let s2 = 0;
  let total = 0;
  for (const x of samples) {
    [s1, s2] = [x + coeff * s1 - s2, s1];
    total += x * x;
  }
  const power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return total ? power / ((total * samples.length) / 2) : 0;
}

// toneShare in windows of a quarter second, the median over them. A stream fed on a busy machine may
// lose a moment (a chunk dropped on the way leaves a hole or a step in the phase), which spoils the
// window it falls in, where one share over the whole would read the tone low as a whole.
function medianToneShare(samples, freq, rate = 8000) {
  const window = rate / 4;
  const shares = [];
  for (let i = 0; i + window <= samples.length; i += window) shares.push(toneShare(samples.slice(i, i + window), freq, rate));
  shares.sort((a, b) => a - b);
  return shares.length ? shares[Math.floor(shares.length / 2)] : 0;
}

function assertHearsTone(mount) {
  const samples = listen(mount);
  const share = medianToneShare(samples, 1000);
  assert.ok(samples.length > 16000 && share > 0.8 && medianToneShare(samples, 1500) < 0.01,
    `listener on ${mount}: ${samples.length} samples, median 1 kHz share ${share.toFixed(3)}`);
}

async function reportedTitle(mount) {
  const response = await fetch(`${ICECAST}/admin/stats?mount=${encodeURIComponent(mount)}`, {
    headers: { Authorization: "Basic " + Buffer.from("admin:" + ADMIN_PASSWORD).toString("base64") },
  });
  const xml = await response.text();
  const m = xml.match(/<title>(.*?)<\/title>/);
  return m ? m[1].replace(/&amp;/g, "&").replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&quot;/g, '"') : null;
}

async function stopFromPage(page, protocolLabel) {
  await page.click("#play");
  const [line, cls] = await waitForLog(page, "Stream gestoppt, ");
  assert.match(line, new RegExp(`^Stream gestoppt, \\d+\\.\\d KB gesendet \\(${protocolLabel}\\)$`));
  assert.equal(cls, "ok");
  assert.equal(await page.textContent("#stream-listen"), "");
  assert.deepEqual(await pill(page), ["Capturing", "status-pill capturing"]);
}

describe("on the air from the page", () => {
  test("Icecast 2: saved profile, live pill, the tone on the mount, a manual title on the status page, stop", async () => {
    const { context, page } = await openCapturing();
    await setFields(page, { protocol: "icecast2", "server-url": ICECAST + "/", mount: "page", "source-password": PASSWORD,
      bitrate: "128", "reconnect-delay": "1" });
    page.once("dialog", (d) => d.accept("Lokales Icecast"));
    await page.click("#profileSaveBtn");
    await waitForLog(page, 'Profil "Lokales Icecast" gespeichert');
    const onDisk = fs.readFileSync(path.join(shared.studio.configDir, "profiles.json"), "utf8");
    assert.ok(!onDisk.includes(PASSWORD), "the source password is sealed on disk");

    await page.click("#play");
    assert.deepEqual(await waitForLog(page, "Stream LIVE: "),
      ["Stream LIVE: Icecast 2 Source · 128 kbps · 48000 Hz (2ch)", "ok"]);
    assert.equal((await logLines(page)).at(-2)[0], `Verbinde mit ${ICECAST}/page via icecast2…`);
    const listenLine = await page.evaluate(() => {
      const a = document.querySelector("#stream-listen a");
      return [document.getElementById("stream-listen").textContent, a.getAttribute("href"), a.target];
    });
    assert.deepEqual(listenLine, [`🔊 Höre live auf: ${ICECAST}/page`, `${ICECAST}/page`, "_blank"]);
    await page.waitForFunction(() => document.getElementById("status").textContent === "Live");
    assert.deepEqual(await pill(page), ["Live", "status-pill live"]);
    assert.equal(await page.evaluate(() => document.getElementById("play").classList.contains("live")), true);
    assertHearsTone("/page");
    assert.deepEqual(await pill(page), ["Live", "status-pill live"], "the poll keeps the pill live");

    await page.fill("#song-title", "Page-Titel & mehr");
    await page.press("#song-title", "Enter");
    await page.waitForFunction(() => document.getElementById("song-status").textContent.startsWith("✓"));
    assert.equal(await page.textContent("#song-status"), "✓ gesendet · HTTP/1.0 200 OK");
    assert.deepEqual((await logLines(page)).at(-1), ['Titel gesetzt: "Page-Titel & mehr"', "ok"]);
    await waitFor("the title on icecast", async () => (await reportedTitle("/page")) === "Page-Titel & mehr", 10);

    // The server goes away and comes back: the poll reports both, once each.
    execFileSync(process.env.VELMORA_ICECAST_STOP);
    assert.deepEqual(await waitForLog(page, "Verbindung abgerissen"), ["Verbindung abgerissen, reconnect läuft…", "warn"]);
    assert.deepEqual(await pill(page), ["reconnecting…", "status-pill capturing"]);
    execFileSync(process.env.VELMORA_ICECAST_START);
    assert.deepEqual(await waitForLog(page, "Verbindung wiederhergestellt", 40), ["Verbindung wiederhergestellt ✓", "ok"]);
    await page.waitForFunction(() => document.getElementById("status").textContent === "Live");
    const lines = (await logLines(page)).map(([l]) => l);
    assert.equal(lines.filter((l) => l.startsWith("Verbindung abgerissen")).length, 1);
    assert.equal(lines.filter((l) => l.startsWith("Verbindung wiederhergestellt")).length, 1);

    await stopFromPage(page, "Icecast 2 Source");
    await context.close();
  });

  test("a refused password: the stream keeps reconnecting, and the title shows the server's refusal", async () => {
    const { context, page } = await openCapturing({ locale: "en-US" });
    await setFields(page, { protocol: "icecast2", "server-url": ICECAST, mount: "/refused", "source-password": "falsch",
      "reconnect-delay": "1" });
    await page.click("#play");
    await waitForLog(page, "Stream LIVE: ");
    assert.deepEqual(await waitForLog(page, "Verbindung abgerissen"), ["Verbindung abgerissen, reconnect läuft…", "warn"]);
    assert.deepEqual(await pill(page), ["reconnecting…", "status-pill capturing"]);
    await page.fill("#song-title", "Titel");
    await page.click("#songUpdateBtn");
    await page.waitForFunction(() => document.getElementById("song-status").textContent.startsWith("✗"));
    const shown = await page.textContent("#song-status");
    assert.match(shown, /^✗ Server-Ablehnung: 'HTTP\/1\.[01] 401 /);
    assert.deepEqual((await logLines(page)).at(-1), ["Titel-Update fehlgeschlagen: " + shown.slice(2), "err"]);
    await stopFromPage(page, "Icecast 2 Source");
    await context.close();
  });

  test("Shoutcast v1 from the form: empty mount, the tone on the Shoutcast mount", async () => {
    const { context, page, calls } = await openCapturing();
    await setFields(page, { protocol: "shoutcast1", "server-url": `http://127.0.0.1:${PORT + 1}`, mount: "",
      "source-password": PASSWORD, "reconnect-delay": "1" });
    await page.click("#play");
    assert.deepEqual(await waitForLog(page, "Stream LIVE: "), ["Stream LIVE: Shoutcast v1 Source · 128 kbps · 48000 Hz (2ch)", "ok"]);
    assert.equal(calls.filter((c) => c.name === "start_stream").at(-1).args.args.mount, "/");
    await page.waitForFunction(() => document.getElementById("status").textContent === "Live", null, { timeout: 20000 });
    assertHearsTone("/sc1");
    await stopFromPage(page, "Shoutcast v1 Source");
    await context.close();
  });

  test("Shoutcast v2 from the form sends its SID and goes live", async () => {
    let head = "";
    const server = net.createServer((socket) => {
      let answered = false;
      socket.on("data", (d) => {
        if (answered) return;
        head += d.toString("latin1");
        if (head.includes("\r\n\r\n")) {
          answered = true;
          socket.write("HTTP/1.1 200 OK\r\n\r\n");
        }
      });
      socket.on("error", () => undefined);
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    const { context, page } = await openCapturing();
    await setFields(page, { protocol: "shoutcast2", "server-url": `http://127.0.0.1:${server.address().port}`, mount: "",
      "source-password": "sc2-pass", "shoutcast-sid": "7", "station-name": "Seite", genre: "Test" });
    await page.click("#play");
    assert.deepEqual(await waitForLog(page, "Stream LIVE: "), ["Stream LIVE: Shoutcast v2 Source · 128 kbps · 48000 Hz (2ch)", "ok"]);
    await page.waitForFunction(() => document.getElementById("status").textContent === "Live", null, { timeout: 20000 });
    assert.match(head, /^POST \/ HTTP\/1\.1\r\n/);
    assert.match(head, /\r\nSID: 7\r\n/);
    assert.match(head, /\r\nIce-Name: Seite\r\n/);
    assert.match(head, /\r\nIce-Genre: Test\r\n/);
    await stopFromPage(page, "Shoutcast v2 Source");
    server.close();
    await context.close();
  });
});

describe("stream and recording", () => {
  test("a running recording is stopped before the checks; a failed check leaves it stopped and starts nothing", async () => {
    const { context, page, calls } = await openCapturing();
    await invokeDirect(shared.studio, "start_encoder", { args: { bitrate: 128 } });
    await page.evaluate(() => (window.isEncoding = true));
    await setFields(page, { protocol: "icecast2", "server-url": "", "source-password": PASSWORD });
    await page.click("#play");
    assert.deepEqual(await waitForLog(page, "Server-URL fehlt"), ["Server-URL fehlt", "err"]);
    assert.equal((await invokeDirect(shared.studio, "encoder_status")).running, false);
    assert.equal(await page.evaluate(() => window.isEncoding), false);
    assert.equal(calls.filter((c) => c.name === "start_stream").length, 0);
    assert.ok(calls.some((c) => c.name === "stop_encoder"));
    await context.close();
  });

  test("a hostile mount comes back in the listen hint as text; stopping the capture ends the display", async () => {
    const { context, page } = await openCapturing();
    for (const name of HOSTILE.slice(0, 4)) {
      await setFields(page, { protocol: "icecast2", "server-url": ICECAST, mount: "/" + name,
        "source-password": PASSWORD, "reconnect-delay": "1" });
      await page.click("#play");
      await waitForLog(page, "Stream LIVE: ");
      const shown = await page.evaluate(() => [document.getElementById("stream-listen").textContent,
        document.querySelector("#stream-listen a").getAttribute("href")]);
      assert.deepEqual(shown, [`🔊 Höre live auf: ${ICECAST}/${name}`, `${ICECAST}/${name}`], name);
      await stopFromPage(page, "Icecast 2 Source");
      await page.evaluate(() => document.getElementById("log").replaceChildren(document.createElement("div")));
    }
    assert.deepEqual(await page.evaluate(() => [window.__pwned, document.querySelectorAll(".main img, .main svg, .main iframe").length]),
      [undefined, 0]);

    await setFields(page, { mount: "/ende" });
    await page.click("#play");
    await waitForLog(page, "Stream LIVE: ");
    await invokeDirect(shared.studio, "stop_capture");
    await page.evaluate(() => setCapturing(false));
    assert.deepEqual(await waitForLog(page, "Stream wurde backend-seitig beendet"), ["Stream wurde backend-seitig beendet", "warn"]);
    assert.deepEqual(await pill(page), ["Offline", "status-pill"]);
    assert.equal(await page.evaluate(() => window.isStreaming), false);
    await context.close();
  });
});
