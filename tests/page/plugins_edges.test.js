// Edge cases of the Plugins tab in German and English: the status line's health icons, the slot rows
// drawn from a chain state, the plug-in list's filter, the scan paths, the preset controls, and plug-in
// and preset names that look like markup. Chain states and plug-in lists that the program cannot
// reach here come from the test; the commands the tab sends otherwise go to the real program.
const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { openPage, answerCommand, sharedStudioAndBrowser } = require("./harness");
const { logLines, waitForLog } = require("./audio_page");

const HOSTILE = JSON.parse(fs.readFileSync(path.join(__dirname, "fixtures/hostile-names.json"), "utf8"));
const shared = sharedStudioAndBrowser();
const LOCALES = { de: "de-DE", en: "en-US" };
const ok = (value) => ({ ok: true, value });
const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(", ")})`;

const plugin = (name, vendor, cid) => ({ bundle_path: `/vst3/${name}.vst3`, binary_path: `/vst3/${name}.so`, name, vendor,
  category: "Audio Module Class", cid_hex: cid, sdk_version: "" });
const slot = (index, loaded, { name = null, bypass = false, wet = 1, count = 0 } = {}) => ({ index, plugin_loaded: loaded,
  plugin_name: loaded ? name : null, plugin_vendor: null, bypass, wet, process_count: count });
const chain = (slots, { rate = 48000, chunksIn = 10 } = {}) => ({
  slots: [0, 1, 2, 3].map((i) => slots.find((s) => s.index === i) || slot(i, false)), sample_rate: rate, chunks_in: chunksIn, chunks_out: chunksIn,
  chunks_dropped: 0,
});

async function openPlugins(lang, answers) {
  const opened = await openPage(shared.browser, shared.studio, {
    locale: LOCALES[lang],
    beforeLoad: async (p) => {
      for (const [name, reply] of Object.entries(answers)) await answerCommand(p, name, reply);
    },
  });
  await opened.page.click(".tab[data-tab-target='plugins']");
  return opened;
}

for (const lang of ["de", "en"]) {
  describe(`edge cases of the Plugins tab (${lang})`, () => {
    test("the status line: inactive, no audio, no plug-in, healthy, a plug-in that sees no audio, no rate", async () => {
      let status = null;
      const { context, page } = await openPlugins(lang, {
        chain_status: () => (status ? ok(status) : { ok: false, error: "noch keine Antwort" }),
      });
      await page.waitForTimeout(1200);
      assert.equal(await page.textContent("#chain-status-line"), { de: "Chain inaktiv.", en: "Chain inactive." }[lang]);
      const cases = [
        { what: "no audio yet, a plug-in loaded", status: chain([slot(0, true, { name: "G" })], { chunksIn: 0 }),
          text: "⚫ 1/4 Slots · 48000Hz · in:0 out:0 drop:0 · kein Audio im Worker", color: "#7d8590" },
        { what: "audio, no plug-in", status: chain([], { rate: null }),
          text: "🟡 0/4 Slots · - · in:10 out:10 drop:0 · Audio läuft, aber keine Plugins geladen", color: "#fbbf24" },
        { what: "bypassed slot without audio beside one with audio",
          status: chain([slot(0, true, { name: "A", bypass: true, count: 0 }), slot(1, true, { name: "B", count: 120 })]),
          text: "🟢 2/4 Slots · 48000Hz · in:10 out:10 drop:0 · S1:0 S2:120", color: "#86efac" },
        { what: "every loaded slot bypassed", status: chain([slot(2, true, { name: "C", bypass: true })], { rate: 44100.4 }),
          text: "🟢 1/4 Slots · 44100Hz · in:10 out:10 drop:0 · S3:0", color: "#86efac" },
        { what: "a plug-in that sees no audio", status: chain([slot(0, true, { name: "A", count: 5 }), slot(3, true, { name: "D" })]),
          text: "🔴 2/4 Slots · 48000Hz · in:10 out:10 drop:0 · S1:5 S4:0 (Plugin sieht KEIN Audio!)", color: "#fca5a5" },
      ];
      for (const c of cases) {
        status = c.status;
        await page.waitForFunction((t) => document.getElementById("chain-status-line").textContent === t, c.text,
          { timeout: 5000 }).catch(() => undefined);
        const seen = await page.evaluate(() => {
          const line = document.getElementById("chain-status-line");
          return [line.textContent, line.style.color];
        });
        assert.deepEqual(seen, [c.text, rgb(c.color)], c.what);
      }
      await context.close();
    });

    test("slot rows follow the chain state and the plug-in list; loading with no plug-in chosen sends nothing", async () => {
      const plugins = [plugin("Gain", "Velmora", "A1"), plugin("Echo", "", "B2"), plugin("Gain", "Other", "C3")];
      const state = chain([slot(0, true, { name: "Gain", wet: 0.35 }), slot(1, true, { name: "Gone", bypass: true })]);
      const { context, page } = await openPlugins(lang, {
        list_vst3_plugins: ok(plugins),
        get_vst3_settings: ok({ custom_scan_paths: ["/a", "/b"], cached_plugins: plugins, last_scan_unix: 0 }),
        chain_status: ok(state),
      });
      // The list watch redraws the slots once the list has arrived; the state comes with the audio tab's
      // restore or a slot command, here set the way the audio tab sets it.
      await page.waitForFunction(() => document.querySelectorAll(".chain-plugin-select option").length === 16);
      await page.evaluate((s) => { window.setChainState(s); window.renderChain(); }, state);
      const rows = await page.evaluate(() => [...document.querySelectorAll(".chain-slot")].map((r) => ({
        num: [r.querySelector(".chain-slot-num").textContent, r.querySelector(".chain-slot-num").style.color],
        selected: r.querySelector(".chain-plugin-select").selectedOptions[0].textContent,
        load: r.querySelector(".chain-load-btn").textContent,
        disabled: [".chain-unload-btn", ".chain-gui-btn", ".chain-bypass-toggle", ".chain-wet-slider"]
          .map((c) => r.querySelector(c).disabled),
        bypass: r.querySelector(".chain-bypass-toggle").checked,
        wet: [r.querySelector(".chain-wet-slider").value, r.querySelector(".chain-wet-val").textContent],
        dim: r.querySelector(".chain-dim") ? getComputedStyle(r.querySelector(".chain-dim")).opacity : null,
      })));
      const none = { de: "-- Kein Plugin --", en: "-- No plugin --" }[lang];
      assert.deepEqual(rows[0], { num: ["1", rgb("#4f8cff")], selected: "Gain · Velmora", load: "🔁 Wechseln",
        disabled: [false, false, false, false], bypass: false, wet: ["35", "35%"], dim: "1" });
      // A loaded plug-in the list does not hold: the empty option, while the button reads "Wechseln".
      assert.deepEqual(rows[1], { num: ["2", rgb("#4f8cff")], selected: none, load: "🔁 Wechseln",
        disabled: [false, false, false, false], bypass: true, wet: ["100", "100%"], dim: "1" });
      assert.deepEqual(rows[2], { num: ["3", rgb("#484f58")], selected: none, load: "▶ Laden",
        disabled: [true, true, true, true], bypass: false, wet: ["100", "100%"], dim: "0.4" });
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".chain-slot:first-child option")]
        .map((o) => [o.value, o.textContent])), [["", none], ["0", "Gain · Velmora"], ["1", "Echo"], ["2", "Gain · Other"]]);

      const sent = [];
      page.on("request", (r) => r.url().endsWith("/invoke") && sent.push(JSON.parse(r.postData()).name));
      await page.click(".chain-slot:nth-child(3) .chain-load-btn");
      await waitForLog(page, { de: "Kein Plugin für Slot 3 ausgewählt", en: "No plugin selected for slot 3" }[lang]);
      assert.ok(!sent.includes("chain_load_slot"));
      // The wet slider shows its value while it moves and sends nothing until it is released.
      await page.evaluate(() => {
        const s = document.querySelector(".chain-slot:first-child .chain-wet-slider");
        s.value = "70";
        s.dispatchEvent(new Event("input"));
      });
      assert.equal(await page.textContent(".chain-slot:first-child .chain-wet-val"), "70%");
      assert.ok(!sent.includes("chain_set_slot_wet"));
      await context.close();
    });

    test("the plug-in list and its filter; scan paths are trimmed before they are sent", async () => {
      const plugins = [plugin("Gain", "Velmora", "A1"), plugin("Echo Room", "", "B2")];
      const settings = { custom_scan_paths: [], cached_plugins: plugins, last_scan_unix: 1765000000 };
      const stored = [];
      const { context, page } = await openPlugins(lang, {
        list_vst3_plugins: ok(plugins),
        get_vst3_settings: ok(settings),
        set_vst3_settings: (args) => {
          stored.push(args.args.custom_scan_paths);
          return ok(settings);
        },
      });
      await page.waitForSelector(".vst3-row");
      assert.match(await page.textContent("#vst3-summary"), /^2 Plugins · Zuletzt gescant: \d\d\.\d\d\.\d\d, \d\d:\d\d$/);
      const rows = () => page.evaluate(() => [...document.querySelectorAll("#vst3-list > div")].map((r) => r.textContent));
      assert.deepEqual(await rows(), ["GainVelmoraEffekt", "Echo RoomUnbekannter HerstellerEffekt"]);
      await page.fill("#vst3-filter", "   ");
      assert.equal((await rows()).length, 2, "a filter of spaces shows everything");
      await page.fill("#vst3-filter", "VELMORA");
      assert.deepEqual(await rows(), ["GainVelmoraEffekt"]);
      await page.fill("#vst3-filter", "zzz");
      assert.deepEqual(await rows(), [{ de: "Kein Plugin passt zum Filter.", en: "No plugin matches this filter." }[lang]]);

      await page.click("#vst3SettingsToggle");
      for (const c of [
        { text: "  /opt/a  \n\n /opt/b\n", paths: ["/opt/a", "/opt/b"], shown: "Gespeichert (2 Pfade)" },
        { text: "/opt/one", paths: ["/opt/one"], shown: "Gespeichert (1 Pfad)" },
        { text: " \n ", paths: [], shown: "Gespeichert (0 Pfade)" },
      ]) {
        await page.fill("#vst3-custom-paths", c.text);
        await page.click("#vst3SavePathsBtn");
        // Read at the moment it shows, as it is emptied again three seconds later.
        const shown = await page.waitForFunction((t) => {
          const line = document.getElementById("vst3-settings-status");
          return line.textContent === t && [line.textContent, line.style.color];
        }, c.shown);
        assert.deepEqual(stored[stored.length - 1], c.paths);
        assert.deepEqual(await shown.jsonValue(), [c.shown, rgb("#2ea043")]);
      }
      await page.waitForFunction(() => document.getElementById("vst3-settings-status").textContent === "", null,
        { timeout: 5000 });
      await context.close();
    });

    test("presets: the select, its buttons, saving without a name, declining a delete", async () => {
      let presets = [{ name: "Abend", created_at: 1765000000, loaded_slots: 2 }, { name: "Morgen", created_at: 1700000000, loaded_slots: 0 }];
      const sent = [];
      const { context, page } = await openPlugins(lang, {
        chain_list_presets: () => ok(presets),
        chain_delete_preset: (args) => {
          sent.push(args.args.name);
          presets = presets.filter((p) => p.name !== args.args.name);
          return ok(null);
        },
      });
      await page.waitForFunction(() => document.getElementById("preset-select").options.length === 3);
      const options = await page.evaluate(() => [...document.getElementById("preset-select").options].map((o) => [o.value, o.textContent]));
      assert.deepEqual(options, [["", { de: "-- auswählen --", en: "-- select --" }[lang]],
        ["Abend", "Abend  ·  2/4 Slots  ·  06.12.2025"], ["Morgen", "Morgen  ·  0/4 Slots  ·  14.11.2023"]]);
      const buttons = () => page.evaluate(() => [document.getElementById("presetLoadBtn").disabled,
        document.getElementById("presetDeleteBtn").disabled]);
      assert.deepEqual(await buttons(), [true, true]);
      await page.click("#presetSaveBtn");
      await waitForLog(page, { de: "Bitte Preset-Namen eingeben", en: "Enter a preset name" }[lang]);

      await page.selectOption("#preset-select", "Morgen");
      assert.deepEqual(await buttons(), [false, false]);
      await page.evaluate(() => { window.confirm = () => Promise.resolve(false); });
      await page.click("#presetDeleteBtn");
      await page.waitForTimeout(200);
      assert.deepEqual(sent, [], "declined: nothing deleted");
      await page.evaluate(() => {
        window.__asked = [];
        window.confirm = (q) => {
          window.__asked.push(q);
          return Promise.resolve(true);
        };
      });
      await page.click("#presetDeleteBtn");
      await waitForLog(page, 'Preset "Morgen" gelöscht');
      assert.deepEqual(await page.evaluate(() => window.__asked), ['Preset "Morgen" wirklich löschen?']);
      assert.deepEqual(sent, ["Morgen"]);
      await page.waitForFunction(() => document.getElementById("preset-select").options.length === 2);
      assert.equal(await page.inputValue("#preset-select"), "");
      assert.deepEqual(await buttons(), [true, true]);
      await context.close();
    });
  });
}

describe("plug-in and preset names that look like markup", () => {
  test("the list, the slot selects, the status, the presets and the log show them as text", async () => {
    const names = HOSTILE;
    const plugins = names.map((n, i) => ({ ...plugin(n, n, "C" + i), category: n }));
    const state = chain([slot(0, true, { name: names[0], count: 3 })]);
    const { context, page } = await openPlugins("de", {
      list_vst3_plugins: ok(plugins),
      get_vst3_settings: ok({ custom_scan_paths: names, cached_plugins: plugins, last_scan_unix: 0 }),
      chain_status: ok(state),
      chain_list_presets: ok(names.map((n, i) => ({ name: n, created_at: 1765000000 + i, loaded_slots: 1 }))),
      chain_load_slot: ok(state),
      chain_load_preset: { ok: false, error: names[1] },
    });
    await page.waitForFunction((n) => document.querySelectorAll(".chain-slot:first-child option").length === n + 1, names.length);
    await page.waitForFunction((n) => document.getElementById("preset-select").options.length === n + 1, names.length);
    await page.selectOption(".chain-slot:nth-child(2) .chain-plugin-select", "2");
    await page.click(".chain-slot:nth-child(2) .chain-load-btn");
    await waitForLog(page, "Slot 2: " + names[2] + " geladen");
    await page.selectOption("#preset-select", names[3]);
    await page.click("#presetLoadBtn");
    await waitForLog(page, "Preset laden fehlgeschlagen: " + names[1]);
    await page.evaluate(() => window.i18n.setLang("en"));
    const seen = await page.evaluate(() => ({
      list: [...document.querySelectorAll(".vst3-row")].map((r) => [r.querySelector(".vst3-name").textContent,
        r.querySelector(".vst3-vendor").textContent, r.querySelector(".vst3-category").textContent]),
      options: [...document.querySelectorAll(".chain-slot:first-child option")].slice(1).map((o) => o.textContent),
      selected: document.querySelector(".chain-slot:first-child .chain-plugin-select").selectedOptions[0].textContent,
      presets: [...document.getElementById("preset-select").options].slice(1).map((o) => o.value),
      paths: document.getElementById("vst3-custom-paths").value,
      injected: document.body.querySelectorAll("img, svg, iframe, style, b, :not(body) > script").length,
      pwned: window.__pwned,
      bodyShown: getComputedStyle(document.body).display,
    }));
    assert.deepEqual(seen.list, names.map((n) => [n, n, n]));
    assert.deepEqual(seen.options, names.map((n) => n + " · " + n));
    assert.equal(seen.selected, names[0] + " · " + names[0]);
    assert.deepEqual(seen.presets, names);
    assert.equal(seen.paths, names.join("\n"));
    assert.deepEqual([seen.injected, seen.pwned, seen.bodyShown], [0, undefined, "block"]);
    assert.ok(!(await logLines(page)).some((l) => l.text.endsWith(" geladen") && l.text.startsWith("Preset ")),
      "a failed preset load logs no success");
    await context.close();
  });
});
