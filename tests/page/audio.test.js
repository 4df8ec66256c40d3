// The Audio tab in headless Chromium against the real program and a private PulseAudio server: main
// source, capture, level meters, local recording and its folder.
const { describe, test, beforeEach } = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { openPage, sharedStudioAndBrowser } = require("./harness");
const { startTone, toneLevels, quietStudio } = require("./audio_support");
const { logLines, waitForLog, waitForDevices, startCaptureFrom, recordUntilKb } = require("./audio_page");

const shared = sharedStudioAndBrowser();

beforeEach(async () => {
  const { context, page } = await openPage(shared.browser, shared.studio);
  await quietStudio(page);
  await context.close();
});

describe("main source and capture", () => {
  test("lists the devices in two groups, starts the capture, meters follow the tone, stop", async () => {
    const tone = await startTone({ sink: "velmora_f32", freq: 440, amp: 0.5 });
    const { context, page } = await openPage(shared.browser, shared.studio);
    try {
      await waitForDevices(page);
      const list = await page.evaluate(() =>
        [...document.getElementById("source").querySelectorAll("optgroup")].map((g) => ({
          label: g.label,
          options: [...g.children].map((o) => [o.value, o.textContent]),
        })));
      assert.equal(list.length, 2);
      assert.equal(list[0].label, "🔊  Ausgänge / Loopback (was aus den Lautsprechern kommt)");
      assert.equal(list[1].label, "🎤  Eingänge / Mikrofone (direkte Aufnahme)");
      // The default sink first, the others by name; the " [Loopback]" ending of the outputs' names
      // is dropped here.
      assert.deepEqual(list[0].options, [
        ["out::Velmora F32", "★ 🔊  Velmora F32  ·  2ch · 48kHz"],
        ["out::Studio::Bus", "🔊  Studio::Bus  ·  2ch · 48kHz"],
        ["out::Velmora 6ch", "🔊  Velmora 6ch  ·  6ch · 48kHz"],
        ["out::Velmora S16", "🔊  Velmora S16  ·  2ch · 44kHz"],
      ]);
      assert.deepEqual(list[1].options, [["in::Velmora Pipe", "★ 🎤  Velmora Pipe  ·  2ch · 48kHz"]]);
      assert.equal(await page.inputValue("#source"), "out::Velmora F32", "the default output is preselected");
      const found = (await logLines(page)).find((l) => l.text.includes("Audio-Devices gefunden"));
      assert.deepEqual(found, { text: "5 Audio-Devices gefunden (4 Ausgänge, 1 Eingänge)", cls: "ok" });

      await startCaptureFrom(page, "out::Velmora F32");
      const started = await page.evaluate(() => ({
        button: [document.getElementById("captureBtn").textContent, document.getElementById("captureBtn").className],
        info: document.getElementById("captureInfo").textContent,
        pill: document.getElementById("status").textContent,
        encode: [document.getElementById("encodeBtn").disabled, document.getElementById("encodeInfo").textContent],
        play: document.getElementById("play").disabled,
      }));
      assert.deepEqual(started, {
        button: ["■ Capture stoppen", "capture-btn stop"],
        info: "Loopback · 2ch · 48000 Hz",
        pill: "Capturing",
        encode: [false, "bereit zum Encoden"],
        play: false,
      });
      assert.ok((await logLines(page)).some((l) => l.cls === "ok" && l.text === "Capture gestartet: Velmora F32 (2ch @ 48000Hz)"));

      // A sine of amplitude 0.5 reads -6.0 dB on both meters, half the bar wide.
      await page.waitForFunction(() => ["db-l", "db-r"].every((id) => document.getElementById(id).textContent === "-6.0"),
        null, { timeout: 15000 });
      const half = await page.evaluate(() => ["meter-l", "meter-r"].map((id) => parseFloat(document.getElementById(id).style.width)));
      for (const w of half) assert.ok(Math.abs(w - 50) < 1, `meter width ${w}`);

      // Full scale clips; silence reads minus infinity.
      tone.stop();
      const loud = await startTone({ sink: "velmora_f32", freq: 440, amp: 1.0 });
      await page.waitForFunction(() => document.getElementById("db-l").classList.contains("clip"), null, { timeout: 15000 });
      loud.stop();
      await page.waitForFunction(() => ["db-l", "db-r"].every((id) => {
        const db = document.getElementById(id);
        return db.textContent === "-∞" && !db.classList.contains("clip");
      }), null, { timeout: 15000 });

      await page.click("#captureBtn");
      await waitForLog(page, "Capture gestoppt");
      const stopped = await page.evaluate(() => ({
        button: document.getElementById("captureBtn").textContent,
        info: document.getElementById("captureInfo").textContent,
        pill: document.getElementById("status").textContent,
        encode: [document.getElementById("encodeBtn").disabled, document.getElementById("encodeInfo").textContent],
        meters: ["meter-l", "meter-r"].map((id) => document.getElementById(id).style.width),
      }));
      assert.deepEqual(stopped, {
        button: "▶ Capture starten",
        info: "nicht aktiv",
        pill: "Offline",
        encode: [true, "Erst Capture starten"],
        meters: ["0%", "0%"],
      });
      const levels = await page.evaluate(() => window.__SHELL__.invoke("get_levels"));
      assert.equal(levels.running, false, "the program's capture is stopped");
    } finally {
      tone.stop();
      await context.close();
    }
  });

  test("the chosen source is stored and selected again at the next start; a vanished one is not", async () => {
    let { context, page } = await openPage(shared.browser, shared.studio);
    await waitForDevices(page);
    await page.selectOption("#source", "out::Studio::Bus");
    await page.waitForFunction(() =>
      window.__SHELL__.invoke("get_app_settings").then((v) => v.settings.last_audio_source === "out::Studio::Bus"));
    await context.close();

    ({ context, page } = await openPage(shared.browser, shared.studio));
    await waitForDevices(page);
    await waitForLog(page, "Audio-Source vom letzten Start wiederhergestellt");
    assert.equal(await page.inputValue("#source"), "out::Studio::Bus");
    const restored = (await logLines(page)).find((l) => l.text.startsWith("Audio-Source vom"));
    assert.deepEqual(restored, { text: "Audio-Source vom letzten Start wiederhergestellt: Studio::Bus  ·  2ch · 48kHz", cls: "info" });
    await page.evaluate(() => window.__SHELL__.invoke("set_last_audio_source", { sourceId: "out::Gone" }));
    await context.close();

    ({ context, page } = await openPage(shared.browser, shared.studio));
    await waitForDevices(page);
    await page.waitForFunction(() => window.__SHELL__.invoke("get_app_settings").then(() => true));
    await page.waitForTimeout(300);
    assert.equal(await page.inputValue("#source"), "out::Velmora F32", "the first option stays selected");
    assert.ok(!(await logLines(page)).some((l) => l.text.startsWith("Audio-Source vom")));
    await context.close();
  });

  test("a capture that the program ended is shown as stopped, with a warning", async () => {
    const tone = await startTone({ sink: "velmora_f32", freq: 440 });
    const { context, page } = await openPage(shared.browser, shared.studio);
    try {
      await waitForDevices(page);
      await startCaptureFrom(page, "out::Velmora F32");
      // Setting an exclusion behind the page's back stops the program's main capture.
      await page.evaluate((pid) => window.__SHELL__.invoke("set_main_capture_exclude", { args: { pid, name: "x" } }), tone.pid);
      await waitForLog(page, "Capture wurde backend-seitig beendet");
      const line = (await logLines(page)).find((l) => l.text.startsWith("Capture wurde"));
      assert.deepEqual(line, { text: "Capture wurde backend-seitig beendet (vermutlich Device-Fehler)", cls: "warn" });
      assert.equal(await page.evaluate(() => window.isCapturing), false);
      assert.equal(await page.textContent("#captureBtn"), "▶ Capture starten");
    } finally {
      tone.stop();
      await context.close();
    }
  });
});

describe("local recording", () => {
  test("records the tone to a decodable file, in the folder chosen in the page", async () => {
    const tone = await startTone({ sink: "velmora_f32", freq: 440, amp: 0.5 });
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-rec-"));
    const { context, page, calls } = await openPage(shared.browser, shared.studio);
    try {
      await waitForDevices(page);
      await page.waitForFunction(() => document.getElementById("recording-dir-input").value !== "");
      const start = await page.evaluate(() => ({
        dir: document.getElementById("recording-dir-input").value,
        placeholder: document.getElementById("recording-dir-input").placeholder,
        hint: document.getElementById("recording-dir-default-hint").textContent,
      }));
      assert.match(start.dir, /\/Music\/Velmora$|\/Velmora$/);
      assert.equal(start.placeholder, start.dir);
      assert.equal(start.hint, start.dir);

      await startCaptureFrom(page, "out::Velmora F32");
      const first = await recordUntilKb(page, 32); // two seconds at 128 kbit/s
      assert.ok(first.path.startsWith(start.dir + "/velmora-recording-"), first.path);
      assert.match(path.basename(first.path), /^velmora-recording-\d{8}-\d{6}\.mp3$/);
      assert.equal(first.output, `Datei: ${first.path}  ·  ${first.kb} KB`);
      assert.ok(fs.statSync(first.path).size >= Number(first.kb) * 1024 - 52, "the file holds what was reported");
      const [a440] = toneLevels(first.path, [440]);
      assert.ok(Math.abs(a440 - 0.5) < 0.1, `440 Hz at ${a440}`);
      fs.rmSync(first.path);

      // A cancelled folder picker changes nothing and sends nothing.
      await page.evaluate(() => { window.__SHELL__.pickFolder = () => Promise.resolve(null); });
      const before = calls.filter((c) => c.name === "set_recording_dir").length;
      const lines = (await logLines(page)).length;
      await page.click("#recordingDirBrowseBtn");
      await page.waitForTimeout(300);
      assert.equal(calls.filter((c) => c.name === "set_recording_dir").length, before);
      assert.equal((await logLines(page)).length, lines);

      // The folder dialog itself is the desktop's (tested in the window); here it answers a folder,
      // and is asked with the title and the current folder.
      await page.evaluate((dir) => {
        window.__asked = [];
        window.__SHELL__.pickFolder = (options) => {
          window.__asked.push(options);
          return Promise.resolve(dir);
        };
      }, folder);
      await page.click("#recordingDirBrowseBtn");
      await waitForLog(page, "Aufnahme-Speicherort geändert");
      assert.deepEqual(await page.evaluate(() => window.__asked), [{ title: "Aufnahme-Speicherort wählen", defaultPath: start.dir }]);
      assert.equal(await page.inputValue("#recording-dir-input"), folder);
      const second = await recordUntilKb(page, 19);
      assert.equal(path.dirname(second.path), folder);
      assert.ok(fs.statSync(second.path).size > 0);

      await page.click("#recordingDirResetBtn");
      await waitForLog(page, "Aufnahme-Speicherort auf Default zurückgesetzt: " + start.dir);
      assert.equal(await page.inputValue("#recording-dir-input"), start.dir);
    } finally {
      tone.stop();
      await context.close();
      fs.rmSync(folder, { recursive: true, force: true });
    }
  });

  // A small tmpfs as the recording folder, nearly full; mounting it needs root.
  function smallFullDisk() {
    if (process.getuid() !== 0) return { skip: "mounting a tmpfs needs root" };
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-disk-"));
    try {
      execFileSync("mount", ["-t", "tmpfs", "-o", "size=2m", "tmpfs", dir], { stdio: "pipe" });
    } catch (e) {
      fs.rmSync(dir, { recursive: true, force: true });
      return { skip: "no tmpfs can be mounted here: " + e.message };
    }
    const free = Number(execFileSync("df", ["--output=avail", "-B1", dir], { encoding: "utf8" }).trim().split("\n").pop());
    fs.writeFileSync(path.join(dir, "filler"), Buffer.alloc(free - 150000)); // some four seconds at 320 kbit/s
    return {
      dir,
      freeUp: () => fs.rmSync(path.join(dir, "filler")),
      remove() {
        execFileSync("umount", ["-l", dir]);
        fs.rmSync(dir, { recursive: true, force: true });
      },
    };
  }

  test("a recording whose disk fills up ends: the program's message once in the log, the button back", async (t) => {
    const disk = smallFullDisk();
    if (disk.skip) return t.skip(disk.skip);
    const tone = await startTone({ sink: "velmora_f32", freq: 440, amp: 0.5 });
    const { context, page } = await openPage(shared.browser, shared.studio);
    try {
      await waitForDevices(page);
      await page.evaluate((dir) => window.__SHELL__.invoke("set_recording_dir", { dir }), disk.dir);
      await page.evaluate(() => { document.getElementById("bitrate").value = "320"; }); // the Streaming tab's select
      await startCaptureFrom(page, "out::Velmora F32");
      await page.click("#encodeBtn");
      await waitForLog(page, "Encoding gestartet");
      await waitForLog(page, "Aufnahme abgebrochen", 30000);
      const failed = (await logLines(page)).filter((l) => l.text.startsWith("Aufnahme abgebrochen"));
      assert.deepEqual(failed, [{ text: "Aufnahme abgebrochen: MP3-File-Schreibfehler: No space left on device (os error 28)", cls: "err" }]);
      assert.ok(!(await logLines(page)).some((l) => l.text.startsWith("Encoding gestoppt")), "no stop reported as a success");
      assert.deepEqual(await page.evaluate(() => [window.isEncoding,
        document.getElementById("encodeBtn").textContent,
        document.getElementById("encoder-status").textContent,
        document.getElementById("encodeInfo").textContent]),
      [false, "⏺ Encoding starten", "nicht aktiv", "bereit zum Encoden"]);
      const output = await page.textContent("#encoder-output");
      const m = output.match(/^Datei: (.+) {2}· {2}(\d+\.\d) KB$/);
      assert.ok(m && m[1].startsWith(disk.dir + "/velmora-recording-"), output);
      assert.ok(Math.abs(fs.statSync(m[1]).size / 1024 - Number(m[2])) <= 0.05, "the size shown is the file's");
      const [a440] = toneLevels(m[1], [440]);
      assert.ok(Math.abs(a440 - 0.5) < 0.1, `440 Hz at ${a440}`);
      // Further polls add nothing: the message stands once.
      await page.waitForTimeout(1200);
      assert.equal((await logLines(page)).filter((l) => l.text.startsWith("Aufnahme abgebrochen")).length, 1);

      // With room again the next recording is an ordinary one.
      disk.freeUp();
      const next = await recordUntilKb(page, 47); // 1.2 s at 320 kbit/s
      assert.ok(next.path.startsWith(disk.dir + "/"), next.path);
      assert.ok(fs.statSync(next.path).size > 40000);
    } finally {
      tone.stop();
      await context.close();
      disk.remove();
    }
  });

  test("a recording the program ended, and a refused start, leave the display consistent", async () => {
    const { context, page } = await openPage(shared.browser, shared.studio);
    try {
      await waitForDevices(page);
      // Without a capture the program refuses; the page only logs.
      await page.evaluate(() => { document.getElementById("encodeBtn").disabled = false; });
      await page.click("#encodeBtn");
      await waitForLog(page, "Encoder-Start fehlgeschlagen");
      const refused = (await logLines(page)).find((l) => l.text.startsWith("Encoder-Start"));
      assert.deepEqual(refused, { text: "Encoder-Start fehlgeschlagen: Capture läuft nicht — erst Capture starten", cls: "err" });
      assert.equal(await page.evaluate(() => window.isEncoding), false);

      await startCaptureFrom(page, "out::Velmora F32");
      await page.click("#encodeBtn");
      await waitForLog(page, "Encoding gestartet");
      // Stopping the recording behind the page's back: the status poll notices it.
      await page.evaluate(() => window.__SHELL__.invoke("stop_encoder"));
      await page.waitForFunction(() => !window.isEncoding);
      assert.deepEqual(await page.evaluate(() => [
        document.getElementById("encodeBtn").textContent,
        document.getElementById("encoder-status").textContent,
        document.getElementById("encodeInfo").textContent,
      ]), ["⏺ Encoding starten", "nicht aktiv", "bereit zum Encoden"]);
    } finally {
      await context.close();
    }
  });
});
