// Edge cases of the Audio tab in German and English, and names from the audio server that try to be
// markup. Answers the program cannot give here (no devices at all, a recording without a file, chosen
// peak values) come from the test; everything else is the real program and PulseAudio.
const { describe, test, beforeEach } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { openPage, answerCommand, sharedStudioAndBrowser } = require("./harness");
const { loadSink, startTone, quietStudio } = require("./audio_support");
const { logLines, waitForLog, waitForDevices, startCaptureFrom } = require("./audio_page");

const HOSTILE = JSON.parse(fs.readFileSync(path.join(__dirname, "fixtures/hostile-names.json"), "utf8"));
const shared = sharedStudioAndBrowser();
const LOCALES = { de: "de-DE", en: "en-US" };
const ok = (value) => ({ ok: true, value });

beforeEach(async () => {
  const { context, page } = await openPage(shared.browser, shared.studio);
  await quietStudio(page);
  await context.close();
});

const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(", ")})`;

for (const lang of ["de", "en"]) {
  describe(`edge cases of the Audio tab (${lang})`, () => {
    test("no devices at all: one empty option, the log says so, a capture start asks for a device", async () => {
      const { context, page } = await openPage(shared.browser, shared.studio, {
        locale: LOCALES[lang],
        beforeLoad: (p) => answerCommand(p, "list_audio_devices", ok([])),
      });
      await waitForDevices(page);
      assert.deepEqual(await page.evaluate(() => [...document.getElementById("source").options].map((o) => [o.value, o.text])),
        [["", "Keine Devices gefunden"]]);
      await page.click("#captureBtn");
      await waitForLog(page, "Bitte Device wählen");
      const lines = await logLines(page);
      const noDevices = { text: { de: "Keine Audio-Devices gefunden", en: "No audio devices found" }[lang], cls: "err" };
      const chooseOne = { text: "Bitte Device wählen", cls: "err" };
      const at = (line) => lines.findIndex((l) => l.text === line.text && l.cls === line.cls);
      assert.ok(at(noDevices) > 0 && at(chooseOne) > at(noDevices), JSON.stringify(lines));
      assert.ok(!lines.some((l) => l.text.includes("Audio-Devices gefunden (")), "no count of devices");
      await context.close();
    });

    test("level values read as the meters' texts, widths and clip marks", async () => {
      const levels = { l: 0, r: 0, running: true };
      const { context, page } = await openPage(shared.browser, shared.studio, {
        locale: LOCALES[lang],
        beforeLoad: (p) => answerCommand(p, "get_levels", () => ok(levels)),
      });
      // Each case reads differently from the one before, so that the test sees when it has arrived.
      const cases = [
        { v: 1.2, width: "100%", db: "+1.6", clip: true },
        { v: 0.00001, width: "0.001%", db: "-∞", clip: false },
        { v: 0.99, width: "99%", db: "-0.1", clip: true },
        { v: 0, width: "0%", db: "-∞", clip: false },
        { v: 0.5, width: "50%", db: "-6.0", clip: false },
      ];
      for (const c of cases) {
        levels.l = c.v;
        levels.r = c.v / 2;
        await page.waitForFunction((db) => document.getElementById("db-l").textContent === db, c.db);
        const seen = await page.evaluate(() => ({
          width: document.getElementById("meter-l").style.width,
          clip: document.getElementById("db-l").classList.contains("clip"),
        }));
        assert.deepEqual(seen, { width: c.width, clip: c.clip }, `level ${c.v}`);
      }
      await context.close();
    });

    test("a recording stopped without a file reads (leer); a started capture keeps its texts across a switch", async () => {
      const { context, page } = await openPage(shared.browser, shared.studio, {
        locale: LOCALES[lang],
        beforeLoad: async (p) => {
          await answerCommand(p, "get_levels", ok({ l: 0, r: 0, running: true }));
          await answerCommand(p, "start_capture", ok({ ok: true, device: { id: "in::Mic", name: "Mic", kind: "in", is_default: false, channels: 1, sample_rate: 44100 } }));
          await answerCommand(p, "start_encoder", ok({ ok: true, output_path: null, sample_rate: 44100, channels: 1, bitrate_kbps: 128 }));
          await answerCommand(p, "stop_encoder", ok({ running: false, bytes_written: 2048, output_path: null }));
          await answerCommand(p, "encoder_status", ok({ running: true, bytes_written: 1024, output_path: null }));
        },
      });
      await waitForDevices(page);
      await page.click("#captureBtn");
      await page.waitForFunction(() => window.isCapturing);
      assert.equal(await page.textContent("#captureInfo"), "Input · 1ch · 44100 Hz");
      await page.click("#encodeBtn");
      await page.waitForFunction(() => document.getElementById("encoder-status").textContent === "encoding · 1.0 KB");
      // A switch of language while both run keeps every state text as the script wrote it.
      const other = lang === "de" ? "en" : "de";
      await page.selectOption("#lang-select", other);
      const kept = await page.evaluate(() => ["captureBtn", "captureInfo", "encodeBtn", "encodeInfo", "encoder-status"]
        .map((id) => document.getElementById(id).textContent));
      assert.deepEqual(kept, ["■ Capture stoppen", "Input · 1ch · 44100 Hz", "■ Encoding stoppen",
        "läuft, Bytes werden geschrieben", "encoding · 1.0 KB"]);
      await page.click("#encodeBtn");
      await waitForLog(page, "Encoding gestoppt");
      assert.equal(await page.textContent("#encoder-output"), "Datei: (leer)  ·  2.0 KB");
      await context.close();
    });

    test("a switch of language with nothing running shows the idle texts in the new language", async () => {
      const tone = await startTone({ sink: "velmora_f32" });
      const other = lang === "de" ? "en" : "de";
      const { context, page } = await openPage(shared.browser, shared.studio, { locale: LOCALES[lang] });
      try {
        await waitForDevices(page);
        await page.waitForSelector("#sources-list .empty-state");
        await startCaptureFrom(page, "out::Velmora F32");
        await page.selectOption("#lang-select", other);
        assert.deepEqual(await page.evaluate(() => [document.getElementById("captureBtn").textContent,
          document.getElementById("captureInfo").textContent, document.getElementById("status").textContent]),
        ["■ Capture stoppen", "Loopback · 2ch · 48000 Hz", "Capturing"]);
        await page.click("#captureBtn");
        await waitForLog(page, "Capture gestoppt");
        await page.selectOption("#lang-select", lang);
        const idle = await page.evaluate(() => ["captureBtn", "captureInfo", "encodeBtn", "encodeInfo", "encoder-status"]
          .map((id) => document.getElementById(id).textContent).concat(
            document.querySelector("#sources-list .empty-state").textContent,
            document.getElementById("mainExcludeRefreshBtn").title));
        assert.deepEqual(idle, {
          de: ["▶ Capture starten", "nicht aktiv", "⏺ Aufnahme starten", "Erst Capture starten", "nicht aktiv",
            "Keine zusätzlichen Quellen aktiv.", "App-Liste neu laden"],
          en: ["▶ Start capture", "inactive", "⏺ Start recording", "Start capture first", "inactive",
            "No additional sources active.", "Reload app list"],
        }[lang]);
      } finally {
        tone.stop();
        await context.close();
      }
    });

    test("source peaks: bar widths and colours, and the fall of a peak that stops", async () => {
      const queue = [];
      let rest = [];
      const source = (id, peak) => ({ id, name: "Quelle " + id, device_id: "in::x", kind: "input", sample_rate: 48000,
        channels: 2, gain: 1, muted: false, solo: false, peak_l: peak, peak_r: peak });
      const { context, page } = await openPage(shared.browser, shared.studio, {
        locale: LOCALES[lang],
        beforeLoad: (p) => answerCommand(p, "list_audio_sources", () => ok(queue.length ? queue.shift() : rest)),
      });
      const cases = [
        { peak: 0.25, width: "79.9%", color: "#22c55e" },
        { peak: 0.5, width: "90.0%", color: "#eab308" },
        { peak: 0.001, width: "0.0%", color: "#22c55e" },
        { peak: 1.0, width: "100.0%", color: "#ef4444" },
        { peak: 2.0, width: "100.0%", color: "#ef4444" },
      ];
      rest = cases.map((c, i) => source("s" + i, c.peak));
      await page.waitForFunction(() => document.querySelectorAll(".src-row").length === 5);
      const bars = await page.evaluate(() => [...document.querySelectorAll(".src-row")].map((r) =>
        [parseFloat(r.querySelector(".peak-bar-l").style.width).toFixed(1) + "%",
          r.querySelector(".peak-bar-r").style.backgroundColor]));
      assert.deepEqual(bars, cases.map((c) => [c.width, rgb(c.color)]));

      // A peak that falls from 1.0 to nothing is shown falling by 0.82 per poll.
      await page.evaluate(() => {
        window.__widths = [];
        const bar = document.querySelector(".src-row[data-source-id='s3'] .peak-bar-l");
        new MutationObserver(() => {
          const width = parseFloat(bar.style.width).toFixed(1) + "%";
          if (window.__widths[window.__widths.length - 1] !== width) window.__widths.push(width);
        }).observe(bar, { attributes: true });
      });
      const others = rest.filter((s) => s.id !== "s3");
      queue.push(...[0, 1, 2, 3].map(() => [...others, source("s3", 0)]));
      rest = [...others, source("s3", 0)];
      await page.waitForFunction(() => window.__widths.length >= 4);
      const pct = (v) => (((20 * Math.log10(v) + 60) / 60) * 100).toFixed(1) + "%";
      assert.deepEqual((await page.evaluate(() => window.__widths)).slice(0, 4),
        [0.82, 0.6724, 0.551368, 0.45212176].map(pct));
      // An empty answer brings back the empty-state line.
      queue.length = 0;
      rest = [];
      await page.waitForSelector("#sources-list .empty-state");
      assert.equal(await page.locator(".src-row").count(), 0);
      await context.close();
    });
  });
}

describe("names from the audio server that look like markup", () => {
  test("devices, applications, sources and the exclusion show them as text and run nothing", async () => {
    const names = HOSTILE.filter((n) => !/[\n\t]/.test(n));
    const sinks = names.map((n, i) => loadSink("hostile" + i, n));
    const apps = [];
    const { context, page } = await openPage(shared.browser, shared.studio);
    try {
      for (const [i, n] of names.slice(0, 3).entries()) {
        apps.push(await startTone({ sink: "hostile" + i, freq: 500 + 100 * i, name: n }));
      }
      await waitForDevices(page);
      await page.waitForFunction((n) => document.getElementById("add-source-select").options.length > n, names.length);
      const listed = await page.evaluate(() => ({
        main: [...document.getElementById("source").options].map((o) => [o.value, o.textContent]),
        extra: [...document.getElementById("add-source-select").options].map((o) => [o.value, o.textContent]),
      }));
      for (const n of names) {
        assert.ok(listed.main.some(([v, t]) => v === "out::" + n && t === `🔊  ${n}  ·  2ch · 48kHz`), n);
        assert.ok(listed.extra.some(([v, t]) => v === "out::" + n && t === `${n} [Loopback] · 48000Hz`), n);
      }

      // A hostile device as the main source and as an additional source; its row works by its id.
      await startCaptureFrom(page, "out::" + names[0]);
      await page.selectOption("#add-source-select", "out::" + names[1]);
      await page.click("#addSourceBtn");
      await waitForLog(page, "Zusätzliche Quelle hinzugefügt: " + names[1]);
      await page.click(".src-type-tab[data-src-type='app']");
      await page.waitForFunction((n) => [...document.getElementById("add-app-select").options].some((o) => o.textContent.includes(n)), names[2]);
      const appValue = await page.evaluate((n) => [...document.getElementById("add-app-select").options]
        .find((o) => o.textContent.includes(n)).value, names[2]);
      assert.equal(JSON.parse(appValue).name, names[2]);
      await page.selectOption("#add-app-select", appValue);
      await page.click("#addAppBtn");
      await waitForLog(page, "App-Loopback hinzugefügt: " + names[2]);
      await page.waitForFunction(() => document.querySelectorAll(".src-row").length === 2);
      const rows = await page.evaluate(() => [...document.querySelectorAll(".src-row")].map((r) => [r.dataset.sourceId,
        r.querySelector(".src-name").textContent]));
      assert.ok(rows[0][0].startsWith("out::" + names[1] + "::"), rows[0][0]);
      assert.deepEqual(rows.map((r) => r[1]), [names[1], names[2]]);
      await page.evaluate((id) => {
        const row = [...document.querySelectorAll(".src-row")].find((r) => r.dataset.sourceId === id);
        row.querySelector(".src-mute").click();
        row.querySelector(".src-solo").click();
      }, rows[0][0]);
      await page.waitForFunction((id) => window.__SHELL__.invoke("list_audio_sources")
        .then((l) => l.some((s) => s.id === id && s.muted && s.solo)), rows[0][0]);

      // The exclusion of a hostile application, shown by its name.
      await page.focus("#main-exclude-select");
      await page.waitForFunction((n) => [...document.getElementById("main-exclude-select").options].some((o) => o.textContent.includes(n)), names[0]);
      const exValue = await page.evaluate((n) => [...document.getElementById("main-exclude-select").options]
        .find((o) => o.textContent.includes(n)).value, names[0]);
      await page.selectOption("#main-exclude-select", exValue);
      await page.click("#mainExcludeSetBtn");
      await waitForLog(page, `Haupt-Capture schließt "${names[0]}" aus.`);
      await page.waitForFunction((n) => document.getElementById("main-exclude-name-display").textContent === n, names[0]);

      await page.evaluate(() => window.i18n.setLang("en"));
      const seen = await page.evaluate(() => ({
        injected: document.body.querySelectorAll("img, svg, iframe, style, b, :not(body) > script").length,
        pwned: window.__pwned,
        bodyShown: getComputedStyle(document.body).display,
      }));
      assert.deepEqual(seen, { injected: 0, pwned: undefined, bodyShown: "block" });
    } finally {
      for (const a of apps) a.stop();
      await context.close();
      for (const s of sinks) s.unload();
    }
  });
});

describe("a recording that failed", () => {
  // The stop can come before the status poll has seen the failure: the stop's answer carries it then.
  test("a stop answered with the recording's failure logs that, once, and not a successful stop", async () => {
    const failed = { running: false, bytes_written: 4096, output_path: "/rec/r.mp3", error: "MP3-File-Schreibfehler: Disk voll" };
    const { context, page } = await openPage(shared.browser, shared.studio, {
      beforeLoad: async (p) => {
        await answerCommand(p, "get_levels", ok({ l: 0, r: 0, running: true }));
        await answerCommand(p, "start_capture", ok({ ok: true, device: { id: "in::Mic", name: "Mic", kind: "in", is_default: false, channels: 1, sample_rate: 44100 } }));
        await answerCommand(p, "start_encoder", ok({ ok: true, output_path: "/rec/r.mp3", sample_rate: 44100, channels: 1, bitrate_kbps: 128 }));
        await answerCommand(p, "encoder_status", () => ok({ running: true, bytes_written: 1024, output_path: "/rec/r.mp3" }));
        await answerCommand(p, "stop_encoder", ok(failed));
      },
    });
    try {
      await waitForDevices(page);
      await page.click("#captureBtn");
      await page.waitForFunction(() => window.isCapturing);
      await page.click("#encodeBtn");
      await page.waitForFunction(() => document.getElementById("encoder-status").textContent === "encoding · 1.0 KB");
      await page.click("#encodeBtn");
      await waitForLog(page, "Aufnahme abgebrochen");
      await page.waitForTimeout(700); // a status poll that was under way changes nothing
      const lines = (await logLines(page)).filter((l) => /^(Aufnahme abgebrochen|Encoding gestoppt|Stop-Fehler)/.test(l.text));
      assert.deepEqual(lines, [{ text: "Aufnahme abgebrochen: MP3-File-Schreibfehler: Disk voll", cls: "err" }]);
      assert.deepEqual(await page.evaluate(() => [window.isEncoding, document.getElementById("encodeBtn").textContent,
        document.getElementById("encoder-output").textContent]),
      [false, "⏺ Encoding starten", "Datei: /rec/r.mp3  ·  4.0 KB"]);
    } finally {
      await context.close();
    }
  });
});
