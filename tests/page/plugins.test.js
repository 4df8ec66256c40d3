// The Plugins tab against the real program, PulseAudio and the test plug-ins built from DPF: a scan of
// their folder, the gain in a slot with bypass and dry/wet, the status line while audio flows, chain
// presets, and the chain coming back at a new capture.
const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { openPage, sharedStudioAndBrowser } = require("./harness");
const { startTone } = require("./audio_support");
const { logLines, waitForLog, waitForDevices, startCaptureFrom } = require("./audio_page");

const PLUGIN_DIR = process.env.VELMORA_TEST_PLUGIN_DIR;
const GAIN = "Velmora Test Gain";
const shared = sharedStudioAndBrowser();

const status = (page) => page.evaluate(() => window.__SHELL__.invoke("chain_status"));
const statusLine = (page) => page.textContent("#chain-status-line");
const slotRow = (n) => `.chain-slot:nth-child(${n})`;

async function showTab(page, tab) {
  await page.click(`.tab[data-tab-target='${tab}']`);
}

// Chooses the gain in slot n's select and loads it with the slot's button.
async function loadGain(page, n) {
  const value = await page.evaluate((sel) => [...document.querySelector(sel).options]
    .find((o) => o.textContent.startsWith("Velmora Test Gain ·")).value, `${slotRow(n)} .chain-plugin-select`);
  await page.selectOption(`${slotRow(n)} .chain-plugin-select`, value);
  await page.click(`${slotRow(n)} .chain-load-btn`);
  await waitForLog(page, `Slot ${n}`);
}

describe("plug-ins in the chain", () => {
  test("scan, load the gain, bypass and dry/wet, and the status line while audio flows", async () => {
    if (!PLUGIN_DIR) throw new Error("VELMORA_TEST_PLUGIN_DIR must name the test plug-ins' folder");
    const tone = await startTone({ sink: "velmora_f32", freq: 440 });
    const { context, page } = await openPage(shared.browser, shared.studio);
    try {
      await waitForDevices(page);
      await showTab(page, "plugins");
      await page.waitForFunction(() => document.getElementById("vst3-summary").textContent.includes("Plugin"));
      assert.equal(await page.textContent("#vst3-summary"), "0 Plugins · noch nie gescant");
      await page.waitForFunction(() => document.getElementById("chain-status-line").textContent.startsWith("⚫"));
      assert.equal(await statusLine(page), "⚫ 0/4 Slots · - · in:0 out:0 drop:0 · kein Audio im Worker");

      // The folder of the test plug-ins as a scan path, then a scan.
      await page.click("#vst3SettingsToggle");
      await page.fill("#vst3-custom-paths", `  ${PLUGIN_DIR}  \n\n`);
      await page.click("#vst3SavePathsBtn");
      await page.waitForFunction(() => document.getElementById("vst3-settings-status").textContent === "Gespeichert (1 Pfad)");
      assert.deepEqual((await page.evaluate(() => window.__SHELL__.invoke("get_vst3_settings"))).custom_scan_paths, [PLUGIN_DIR]);
      await page.click("#vst3RescanBtn");
      await waitForLog(page, "VST3-Scan: ");
      const scanLine = (await logLines(page)).find((l) => l.text.startsWith("VST3-Scan: "));
      assert.match(scanLine.text, /^VST3-Scan: \d+ Plugins gefunden(, \d+ Fehler)?\.$/);
      assert.equal(await page.textContent("#vst3RescanBtn"), "🔍 Jetzt scannen");
      assert.match(await page.textContent("#vst3-summary"), /^\d+ Plugins · Zuletzt gescant: \d\d\.\d\d\.\d\d, \d\d:\d\d$/);
      const names = await page.evaluate(() => [...document.querySelectorAll(".vst3-name")].map((n) => n.textContent));
      assert.ok(names.includes(GAIN), names.join(", "));
      // The list watch offers the scanned plug-ins in the slot selects within two seconds.
      await page.waitForFunction(() => [...document.querySelectorAll(".chain-slot:first-child option")]
        .some((o) => o.textContent.startsWith("Velmora Test Gain ·")), null, { timeout: 5000 });

      // Without a capture the program refuses the load.
      await loadGain(page, 1);
      const refused = (await logLines(page)).find((l) => l.text.startsWith("Slot 1 Laden fehlgeschlagen: "));
      assert.equal(refused.cls, "warn");
      assert.equal(await page.textContent(`${slotRow(1)} .chain-load-btn`), "▶ Laden");

      await showTab(page, "audio");
      await startCaptureFrom(page, "out::Velmora F32");
      await showTab(page, "plugins");
      await page.waitForFunction(() => document.getElementById("chain-status-line").textContent.startsWith("🟡"));
      assert.match(await statusLine(page), /^🟡 0\/4 Slots · - · in:\d+ out:\d+ drop:\d+ · Audio läuft, aber keine Plugins geladen$/);

      await loadGain(page, 1);
      await waitForLog(page, `Slot 1: ${GAIN} geladen`);
      assert.deepEqual(await page.evaluate((r) => [document.querySelector(r + " .chain-load-btn").textContent,
        document.querySelector(r + " .chain-plugin-select").selectedOptions[0].textContent.startsWith("Velmora Test Gain"),
        document.querySelector(r + " .chain-gui-btn").disabled], slotRow(1)), ["🔁 Wechseln", true, false]);
      // The plug-in sees audio: green, and its count grows.
      await page.waitForFunction(() => /^🟢 1\/4 Slots · 48000Hz · .* · S1:[1-9]\d*$/.test(
        document.getElementById("chain-status-line").textContent), null, { timeout: 10000 });
      const first = Number((await statusLine(page)).match(/S1:(\d+)/)[1]);
      await page.waitForFunction((n) => Number(document.getElementById("chain-status-line").textContent
        .match(/S1:(\d+)/)[1]) > n, first, { timeout: 10000 });

      await page.click(`${slotRow(1)} .chain-bypass-toggle`);
      await page.waitForFunction(() => window.__SHELL__.invoke("chain_status").then((s) => s.slots[0].bypass === true));
      await page.locator(`${slotRow(1)} .chain-wet-slider`).fill("40");
      await page.waitForFunction(() => window.__SHELL__.invoke("chain_status").then((s) => Math.abs(s.slots[0].wet - 0.4) < 1e-6));
      assert.equal(await page.textContent(`${slotRow(1)} .chain-wet-val`), "40%");
      assert.match(await statusLine(page), /^🟢 1\/4 Slots/);

      await page.click(`${slotRow(1)} .chain-unload-btn`);
      await waitForLog(page, "Slot 1: entladen");
      assert.equal((await status(page)).slots[0].plugin_loaded, false);
      assert.equal(await page.textContent(`${slotRow(1)} .chain-load-btn`), "▶ Laden");
    } finally {
      tone.stop();
      await context.close();
    }
  });

  test("presets: save, load and delete; the saved chain comes back at a new capture", async () => {
    const tone = await startTone({ sink: "velmora_f32", freq: 440 });
    const { context, page } = await openPage(shared.browser, shared.studio);
    try {
      await waitForDevices(page);
      await startCaptureFrom(page, "out::Velmora F32");
      await showTab(page, "plugins");
      await page.waitForFunction(() => [...document.querySelectorAll(".chain-slot:nth-child(2) option")]
        .some((o) => o.textContent.startsWith("Velmora Test Gain ·")), null, { timeout: 5000 });
      await loadGain(page, 2);
      await waitForLog(page, `Slot 2: ${GAIN} geladen`);

      await page.fill("#preset-new-name", "  Abendshow  ");
      await page.click("#presetSaveBtn");
      await waitForLog(page, 'Preset "Abendshow" gespeichert');
      assert.equal(await page.inputValue("#preset-new-name"), "");
      assert.equal(await page.inputValue("#preset-select"), "Abendshow");
      const option = await page.evaluate(() => document.getElementById("preset-select").selectedOptions[0].textContent);
      assert.match(option, /^Abendshow {2}· {2}1\/4 Slots {2}· {2}\d\d\.\d\d\.\d{4}$/);

      await page.click(`${slotRow(2)} .chain-unload-btn`);
      await waitForLog(page, "Slot 2: entladen");
      await page.click("#presetLoadBtn");
      await waitForLog(page, 'Preset "Abendshow" geladen');
      assert.equal(await page.textContent(`${slotRow(2)} .chain-load-btn`), "🔁 Wechseln");
      assert.equal((await status(page)).slots[1].plugin_name, GAIN);

      // The chain was saved after the preset load: a new capture brings it back and the page says so.
      await showTab(page, "audio");
      await page.click("#captureBtn");
      await waitForLog(page, "Capture gestoppt");
      await page.evaluate(() => window.__SHELL__.invoke("chain_unload_slot", { args: { slot: 1 } }));
      await page.click("#captureBtn");
      await waitForLog(page, "Plugin-Chain wiederhergestellt: " + GAIN);
      await page.waitForFunction(() => document.querySelector(".chain-slot:nth-child(2) .chain-load-btn").textContent === "🔁 Wechseln");

      await showTab(page, "plugins");
      await page.evaluate(() => { window.confirm = () => Promise.resolve(true); });
      await page.selectOption("#preset-select", "Abendshow");
      await page.click("#presetDeleteBtn");
      await waitForLog(page, 'Preset "Abendshow" gelöscht');
      assert.deepEqual(await page.evaluate(() => window.__SHELL__.invoke("chain_list_presets")), []);
      assert.equal(await page.inputValue("#preset-select"), "");
    } finally {
      tone.stop();
      await context.close();
    }
  });
});
