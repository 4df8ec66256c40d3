// The excluded application and the additional sources of the Audio tab, in headless Chromium against
// the real program and a private PulseAudio server with tone players: what the page does is heard in
// recordings.
const { describe, test, beforeEach } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { openPage, sharedStudioAndBrowser } = require("./harness");
const { startTone, toneCopy, toneLevels, quietStudio } = require("./audio_support");
const { logLines, waitForLog, waitForDevices, startCaptureFrom, recordUntilKb } = require("./audio_page");

const shared = sharedStudioAndBrowser();

beforeEach(async () => {
  const { context, page } = await openPage(shared.browser, shared.studio);
  await quietStudio(page);
  await context.close();
});

const optionTexts = (page, id) =>
  page.evaluate((i) => [...document.getElementById(i).options].map((o) => [o.value, o.textContent, o.disabled]), id);

// Records a second and a half (at 128 kbit/s) and measures the given tones; the file is removed afterwards.
async function heard(page, freqs) {
  const rec = await recordUntilKb(page, 24);
  try {
    return Object.fromEntries(toneLevels(rec.path, freqs).map((a, i) => [freqs[i], a]));
  } finally {
    fs.rmSync(rec.path, { force: true });
  }
}

function assertTones(levels, present, absent, what) {
  for (const f of present) assert.ok(levels[f] > 0.05, `${what}: ${f} Hz should be heard, ${JSON.stringify(levels)}`);
  for (const f of absent) assert.ok(levels[f] < 0.01, `${what}: ${f} Hz should be silent, ${JSON.stringify(levels)}`);
}

describe("excluded application", () => {
  test("leaves a playing application out of the main capture, and brings it back", async () => {
    const keep = await startTone({ sink: "velmora_f32", freq: 440, amp: 0.4, name: "Keep Me" });
    const drop = await startTone({ sink: "velmora_f32", freq: 1000, amp: 0.4, name: "Drop Me" });
    const { context, page } = await openPage(shared.browser, shared.studio);
    try {
      await waitForDevices(page);
      assert.deepEqual(await page.evaluate(() => [
        document.getElementById("main-exclude-inactive").hidden,
        document.getElementById("main-exclude-active").hidden,
      ]), [false, true]);
      await startCaptureFrom(page, "out::Velmora F32");

      // The list is read when the select gets the focus.
      await page.focus("#main-exclude-select");
      await page.waitForFunction(() => document.getElementById("main-exclude-select").options.length === 3);
      const options = await optionTexts(page, "main-exclude-select");
      assert.deepEqual(options[0], ["", "-- App auswählen (nur Apps mit Audio) --", false]);
      const dropOption = options.find(([, text]) => text.includes("Drop Me"));
      assert.equal(dropOption[1], "🔊  Drop Me  (velmora-tone)");
      assert.deepEqual(JSON.parse(dropOption[0]), { pid: drop.pid, name: "Drop Me" });

      // Without a choice nothing is sent.
      await page.click("#mainExcludeSetBtn");
      await waitForLog(page, "Bitte App auswählen");

      await page.selectOption("#main-exclude-select", dropOption[0]);
      await page.click("#mainExcludeSetBtn");
      await waitForLog(page, "Haupt-Capture schließt");
      const set = (await logLines(page)).find((l) => l.text.startsWith("Haupt-Capture schließt"));
      assert.deepEqual(set, { text: 'Haupt-Capture schließt "Drop Me" aus. Bitte Capture neu starten.', cls: "" });
      assert.equal(await page.evaluate(() => window.isCapturing), false, "the program stopped the capture");
      await page.waitForFunction(() => !document.getElementById("main-exclude-active").hidden);
      assert.equal(await page.textContent("#main-exclude-name-display"), "Drop Me");
      assert.equal(await page.evaluate(() => document.getElementById("main-exclude-inactive").hidden), true);

      await startCaptureFrom(page, "out::Velmora F32");
      assertTones(await heard(page, [440, 1000]), [440], [1000], "excluded");

      await page.click("#mainExcludeClearBtn");
      await waitForLog(page, "Haupt-Capture Exclude entfernt. Bitte Capture neu starten.");
      await page.waitForFunction(() => !document.getElementById("main-exclude-inactive").hidden);
      assert.equal(await page.evaluate(() => window.isCapturing), false);
      await startCaptureFrom(page, "out::Velmora F32");
      assertTones(await heard(page, [440, 1000]), [440, 1000], [], "cleared");
    } finally {
      keep.stop();
      drop.stop();
      await context.close();
    }
  });

  test("setting the exclusion while recording shows capture and recording as stopped", async () => {
    const tone = await startTone({ sink: "velmora_f32", freq: 440, name: "Any" });
    const { context, page } = await openPage(shared.browser, shared.studio);
    try {
      await waitForDevices(page);
      await startCaptureFrom(page, "out::Velmora F32");
      await page.click("#encodeBtn");
      await waitForLog(page, "Encoding gestartet");
      await page.click("#mainExcludeRefreshBtn");
      await page.waitForFunction(() => document.getElementById("main-exclude-select").options.length === 2);
      await page.selectOption("#main-exclude-select", { index: 1 });
      await page.click("#mainExcludeSetBtn");
      await waitForLog(page, "Haupt-Capture schließt");
      assert.deepEqual(await page.evaluate(() => [window.isCapturing, window.isEncoding,
        document.getElementById("captureBtn").textContent, document.getElementById("encodeBtn").textContent,
        document.getElementById("encoder-status").textContent, document.getElementById("encodeBtn").disabled]),
      [false, false, "▶ Capture starten", "⏺ Encoding starten", "nicht aktiv", true]);
    } finally {
      tone.stop();
      await context.close();
    }
  });
});

describe("additional sources", () => {
  test("adds a device and an application; gain, mute, solo and remove are heard in recordings", async () => {
    const main = await startTone({ sink: "velmora_f32", freq: 440, amp: 0.3, name: "Main" });
    const bus = await startTone({ sink: "velmora_colon", freq: 1000, amp: 0.3, name: "Bus Player" });
    const side = await startTone({ sink: "velmora_6ch", freq: 1500, amp: 0.3, name: "Side App" });
    const { context, page } = await openPage(shared.browser, shared.studio);
    const sent = [];
    page.on("request", (r) => {
      if (r.method() === "POST" && r.url().endsWith("/invoke")) sent.push(JSON.parse(r.postData()));
    });
    try {
      await waitForDevices(page);
      await page.waitForSelector("#sources-list .empty-state");
      assert.equal(await page.textContent("#sources-list"), "Keine zusätzlichen Quellen aktiv.");
      await page.waitForFunction(() => document.getElementById("add-source-select").options.length > 1);
      const devices = await optionTexts(page, "add-source-select");
      assert.deepEqual(devices[0], ["", "-- Device auswählen --", false]);
      // This list keeps the program's names, " [Loopback]" included.
      assert.ok(devices.some(([v, t]) => v === "out::Studio::Bus" && t === "Studio::Bus [Loopback] · 48000Hz"),
        JSON.stringify(devices));

      await startCaptureFrom(page, "out::Velmora F32");
      await page.click("#addSourceBtn");
      await waitForLog(page, "Bitte Device auswählen");
      await page.selectOption("#add-source-select", "out::Studio::Bus");
      await page.click("#addSourceBtn");
      await waitForLog(page, "Zusätzliche Quelle hinzugefügt: Studio::Bus");
      assert.equal(await page.inputValue("#add-source-select"), "");

      await page.click(".src-type-tab[data-src-type='app']");
      assert.deepEqual(await page.evaluate(() => [document.getElementById("src-type-device").hidden,
        document.getElementById("src-type-app").hidden]), [true, false]);
      await page.waitForFunction(() => [...document.getElementById("add-app-select").options].some((o) => o.textContent.includes("Side App")));
      const sideValue = (await optionTexts(page, "add-app-select")).find(([, t]) => t.includes("Side App"))[0];
      await page.selectOption("#add-app-select", sideValue);
      await page.click("#addAppBtn");
      await waitForLog(page, "App-Loopback hinzugefügt: Side App");

      await page.waitForFunction(() => document.querySelectorAll("#sources-list .src-row").length === 2);
      const rows = await page.evaluate(() => [...document.querySelectorAll(".src-row")].map((r) => ({
        id: r.dataset.sourceId,
        icon: r.querySelector(".src-icon").textContent,
        name: r.querySelector(".src-name").textContent,
        gain: r.querySelector(".src-gain").value,
      })));
      assert.match(rows[0].id, /^out::Studio::Bus::\d+$/);
      assert.deepEqual(rows.map((r) => [r.icon, r.name, r.gain]),
        [["🔊", "Studio::Bus", "100"], ["📱", "Side App", "100"]]);
      // The peak bars move with the sources' tones.
      await page.waitForFunction(() => [...document.querySelectorAll(".peak-bar-l, .peak-bar-r")]
        .every((b) => parseFloat(b.style.width) > 50), null, { timeout: 15000 });

      assertTones(await heard(page, [440, 1000, 1500]), [440, 1000, 1500], [], "all sources");

      const busRow = `.src-row[data-source-id="${rows[0].id}"]`;
      const sideRow = `.src-row[data-source-id="${rows[1].id}"]`;
      // The slider ends at 200 %: the page never sends a gain above 2.
      await page.focus(`${busRow} .src-gain`);
      await page.keyboard.press("End");
      await page.locator(`${busRow} .src-gain`).fill("0");
      await page.click(`${sideRow} .mute-pill`);
      assert.deepEqual(await page.evaluate((s) => [document.querySelector(s + " .mute-pill").className,
        document.querySelector(s + " .src-gain").title], busRow), ["toggle-pill mute-pill", "Lautstärke: 0%"]);
      assert.equal(await page.evaluate((s) => document.querySelector(s + " .mute-pill").className, sideRow),
        "toggle-pill mute-pill active");
      await page.waitForFunction(() => window.__SHELL__.invoke("list_audio_sources")
        .then((l) => l[0].gain === 0 && l[1].muted === true));
      const gains = sent.filter((c) => c.name === "set_source_gain").map((c) => c.args.args.gain);
      assert.deepEqual([Math.max(...gains), gains[gains.length - 1]], [2, 0]);
      assertTones(await heard(page, [440, 1000, 1500]), [440], [1000, 1500], "bus at gain 0, side muted");

      await page.locator(`${busRow} .src-gain`).fill("100");
      await page.click(`${sideRow} .mute-pill`);
      await page.click(`${busRow} .solo-pill`);
      await page.waitForFunction(() => window.__SHELL__.invoke("list_audio_sources")
        .then((l) => l[0].solo === true && l[0].gain === 1 && l[1].muted === false));
      assert.equal(await page.evaluate((s) => document.querySelector(s + " .solo-pill").className, busRow),
        "toggle-pill solo-pill active");
      assertTones(await heard(page, [440, 1000, 1500]), [440, 1000], [1500], "bus solo");

      // The rows were built once: the polls never replaced them.
      await page.evaluate((s) => { window.__busRow = document.querySelector(s); }, busRow);
      await page.waitForTimeout(500);
      assert.equal(await page.evaluate((s) => document.querySelector(s) === window.__busRow, busRow), true);

      await page.click(`${busRow} .src-remove`);
      await page.click(`${sideRow} .src-remove`);
      await page.waitForSelector("#sources-list .empty-state");
      const removed = (await logLines(page)).filter((l) => l.text === "Source entfernt");
      assert.equal(removed.length, 2);
      assert.deepEqual(await page.evaluate(() => window.__SHELL__.invoke("list_audio_sources")), []);
    } finally {
      main.stop();
      bus.stop();
      side.stop();
      await context.close();
    }
  });

  test("a source the program refuses is logged and adds no row", async () => {
    const { context, page } = await openPage(shared.browser, shared.studio);
    try {
      await waitForDevices(page);
      await page.waitForFunction(() => document.getElementById("add-source-select").options.length > 1);
      // A device whose rate differs from the main capture's is refused by the program.
      await startCaptureFrom(page, "out::Velmora F32");
      await page.selectOption("#add-source-select", "out::Velmora S16");
      await page.click("#addSourceBtn");
      await waitForLog(page, "Source hinzufügen fehlgeschlagen: ");
      const line = (await logLines(page)).find((l) => l.text.startsWith("Source hinzufügen"));
      assert.deepEqual(line, { text: "Source hinzufügen fehlgeschlagen: Sample-Rate-Mismatch: Device hat 44100Hz, " +
        "Haupt-Capture läuft auf 48000Hz. Aktuell müssen alle Sources die gleiche Sample-Rate haben.", cls: "warn" });
      assert.deepEqual(await page.evaluate(() => [document.getElementById("addSourceBtn").disabled,
        document.getElementById("addSourceBtn").textContent]), [false, "➕ Hinzufügen"]);
      assert.equal(await page.locator(".src-row").count(), 0);
    } finally {
      await context.close();
    }
  });
});

describe("application lists", () => {
  test("no application playing; a process name ending in .EXE; an exclusion without a name", async () => {
    const { context, page } = await openPage(shared.browser, shared.studio);
    const copy = toneCopy("Spotify.EXE");
    let app = null;
    try {
      await waitForDevices(page);
      await page.click(".src-type-tab[data-src-type='app']");
      await page.waitForFunction(() => document.getElementById("add-app-select").options.length === 2);
      assert.deepEqual(await optionTexts(page, "add-app-select"), [
        ["", "-- App auswählen (nur Apps mit Audio) --", false],
        ["", "(keine App spielt gerade Audio, starte z.B. YouTube)", true],
      ]);
      await page.click("#mainExcludeRefreshBtn");
      await page.waitForTimeout(300);
      assert.deepEqual(await optionTexts(page, "main-exclude-select"),
        [["", "-- App auswählen (nur Apps mit Audio) --", false]]);

      app = await startTone({ sink: "velmora_f32", name: "", program: copy.program });
      await page.click("#refreshAppsBtn");
      await page.waitForFunction(() => document.getElementById("add-app-select").options.length === 2 &&
        !document.getElementById("add-app-select").options[1].disabled);
      const [, spotify] = await optionTexts(page, "add-app-select");
      assert.equal(spotify[1], "🔊  Spotify  (Spotify.EXE)");
      assert.deepEqual(JSON.parse(spotify[0]), { pid: app.pid, name: "Spotify.EXE" });

      await page.evaluate((pid) => window.__SHELL__.invoke("set_main_capture_exclude", { args: { pid, name: "" } }), app.pid);
      await page.reload();
      await page.waitForFunction(() => !document.getElementById("main-exclude-active").hidden);
      assert.equal(await page.textContent("#main-exclude-name-display"), "pid " + app.pid);
    } finally {
      if (app) app.stop();
      copy.remove();
      await context.close();
    }
  });
});
