// The now-playing card against the real program: the panels and presets, the configuration the card
// sends for each mode, and the checks before a save.
const { describe, test, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { openPage, sleep, sharedStudioAndBrowser, logLines, pageReady, showTab, setFields } = require("./harness");

const HOSTILE = JSON.parse(fs.readFileSync(path.join(__dirname, "fixtures/hostile-names.json"), "utf8"));

const shared = sharedStudioAndBrowser();
// The program watches the file the card sends: a name of this run's own, which nothing else writes.
const watchedDir = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-np-card-"));
const WATCHED = path.join(watchedDir, "now playing.txt");
after(() => fs.rmSync(watchedDir, { recursive: true, force: true }));
async function openCard(options = {}) {
  const opened = await openPage(shared.browser, shared.studio, options);
  await pageReady(opened.page);
  await showTab(opened.page, "streaming");
  return opened;
}

const panels = (page) => page.evaluate(() => ["np-file-panel", "np-http-panel", "np-json-key-panel", "np-json-at-panel"]
  .map((id) => getComputedStyle(document.getElementById(id)).display !== "none"));

describe("now-playing card", () => {
  test("the panels follow mode and format; presets fill mode, format and hints but keep path and URL", async () => {
    const { context, page, calls } = await openCard({ locale: "en-US" });
    assert.deepEqual(await panels(page), [false, false, false, false]);
    const modes = [
      [{ "np-mode": "file" }, [true, false, false, false]],
      [{ "np-mode": "http", "np-http-format": "plain_text" }, [false, true, false, false]],
      [{ "np-http-format": "json_key" }, [false, true, true, false]],
      [{ "np-http-format": "json_artist_title" }, [false, true, false, true]],
      [{ "np-mode": "file" }, [true, false, false, false]],
      [{ "np-mode": "disabled" }, [false, false, false, false]],
    ];
    for (const [values, shown] of modes) {
      await setFields(page, values);
      assert.deepEqual(await panels(page), shown, JSON.stringify(values));
    }

    await setFields(page, { "np-file-path": "/srv/eigener/pfad.txt", "np-http-url": "http://127.0.0.1:9/eigene",
      "np-http-interval": "7", "np-json-artist": "a", "np-json-title": "t", "np-json-sep": "|" });
    const card = () => page.evaluate(() => ({
      mode: document.getElementById("np-mode").value,
      file: [document.getElementById("np-file-format").value, document.getElementById("np-file-path").value,
        document.getElementById("np-file-path").placeholder],
      http: [document.getElementById("np-http-format").value, document.getElementById("np-http-url").value,
        document.getElementById("np-http-url").placeholder, document.getElementById("np-http-interval").value],
      json: ["np-json-artist", "np-json-title", "np-json-sep"].map((id) => document.getElementById(id).value),
    }));
    const startPlaceholder = await page.evaluate(() => document.getElementById("np-http-url").placeholder);
    assert.equal(startPlaceholder, "z. B. http://127.0.0.1:8888/?pass=PASSWORT");
    const presets = [
      ["vdj-history", { mode: "file", file: ["vdj_tracklist", "/srv/eigener/pfad.txt",
        "z. B. C:\\Users\\<username>\\AppData\\Local\\VirtualDJ\\History\\tracklist.txt"] }],
      ["mixxx", { mode: "file", file: ["plain_text", "/srv/eigener/pfad.txt",
        "z. B. C:\\Users\\DJ\\Mixxx\\live_nowplaying.txt (muss in Mixxx aktiviert sein)"] }],
      ["serato", { mode: "file", file: ["last_line", "/srv/eigener/pfad.txt", "Serato History-Export-Pfad"] }],
      ["azuracast", { mode: "http", http: ["json_artist_title", "http://127.0.0.1:9/eigene",
        "z. B. https://radio.example.com/api/nowplaying/1", "10"], json: ["artist", "title", " - "] }],
      ["radioboss", { mode: "http", http: ["plain_text", "http://127.0.0.1:9/eigene", startPlaceholder, "3"] }],
    ];
    for (const [preset, expected] of presets) {
      // The file presets sit in the file panel, the HTTP presets in the HTTP panel: show the right one first.
      await setFields(page, { "np-mode": expected.mode });
      if (preset === "azuracast") await setFields(page, { "np-json-artist": "x", "np-json-title": "y", "np-json-sep": "" });
      await page.click(`.np-preset[data-preset='${preset}']`);
      const seen = await card();
      assert.equal(seen.mode, expected.mode, preset);
      for (const key of ["file", "http", "json"]) if (expected[key]) assert.deepEqual(seen[key], expected[key], preset);
    }
    assert.deepEqual(await panels(page), [false, true, false, false], "presets update the panels");
    assert.equal(calls.filter((c) => c.name === "set_now_playing_config").length, 0, "a preset stores nothing");
    // The tracklist format has no English text: the German one shows in both languages.
    assert.equal(await page.textContent("#np-file-format option[value='vdj_tracklist']"),
      "VirtualDJ Tracklist (letzte Zeile, Uhrzeit-Prefix wird gestrippt)");
    assert.equal(await page.textContent("#np-file-format option[value='plain_text']"), "Plain (entire file content = title)");
    await context.close();
  });

  test("the configuration sent for each mode, with defaults and clamped intervals; empty path or URL sends nothing", async () => {
    const { context, page, calls } = await openCard();
    const cases = [
      [{ "np-mode": "disabled", "np-file-path": "/x" }, { mode: "disabled" }],
      [{ "np-mode": "file", "np-file-path": `  ${WATCHED}  `, "np-file-format": "vdj_tracklist" },
        { mode: "file", path: WATCHED, format: { kind: "vdj_tracklist" } }],
      [{ "np-mode": "http", "np-http-url": " http://127.0.0.1:9/np ", "np-http-format": "plain_text", "np-http-interval": "0" },
        { mode: "http", url: "http://127.0.0.1:9/np", format: { kind: "plain_text" }, interval_secs: 1 }],
      [{ "np-http-interval": "100" }, { mode: "http", url: "http://127.0.0.1:9/np", format: { kind: "plain_text" }, interval_secs: 60 }],
      [{ "np-http-interval": "" }, { mode: "http", url: "http://127.0.0.1:9/np", format: { kind: "plain_text" }, interval_secs: 5 }],
      [{ "np-http-interval": "12", "np-http-format": "json_key", "np-json-key": "  " },
        { mode: "http", url: "http://127.0.0.1:9/np", format: { kind: "json_key", key: "song" }, interval_secs: 12 }],
      [{ "np-http-format": "json_key", "np-json-key": " now.title " },
        { mode: "http", url: "http://127.0.0.1:9/np", format: { kind: "json_key", key: "now.title" }, interval_secs: 12 }],
      [{ "np-http-format": "json_artist_title", "np-json-artist": "", "np-json-title": " ", "np-json-sep": "" },
        { mode: "http", url: "http://127.0.0.1:9/np",
          format: { kind: "json_artist_title", artist_key: "artist", title_key: "title", separator: " - " }, interval_secs: 12 }],
      [{ "np-json-artist": " a ", "np-json-title": "t", "np-json-sep": "   " },
        { mode: "http", url: "http://127.0.0.1:9/np",
          format: { kind: "json_artist_title", artist_key: "a", title_key: "t", separator: "   " }, interval_secs: 12 }],
    ];
    for (const [values, mode] of cases) {
      const before = calls.filter((c) => c.name === "set_now_playing_config").length;
      await setFields(page, values);
      await page.click("#npSaveBtn");
      await page.waitForFunction(() => !document.getElementById("npSaveBtn").disabled &&
        document.getElementById("np-save-status").textContent !== "");
      const sent = calls.filter((c) => c.name === "set_now_playing_config");
      assert.equal(sent.length, before + 1, JSON.stringify(values));
      assert.deepEqual(sent.at(-1).args, { config: { mode } }, JSON.stringify(values));
      assert.equal(await page.textContent("#npSaveBtn"), "💾 Speichern & starten");
      await page.evaluate(() => document.getElementById("np-save-status").replaceChildren());
    }

    const checks = [
      [{ "np-mode": "file", "np-file-path": "   " }, "Datei-Pfad angeben oder Modus auf \"Aus\" stellen"],
      [{ "np-mode": "http", "np-http-url": "" }, "URL angeben oder Modus auf \"Aus\" stellen"],
    ];
    const sentBefore = calls.filter((c) => c.name === "set_now_playing_config").length;
    for (const [values, warning] of checks) {
      await setFields(page, values);
      await page.click("#npSaveBtn");
      assert.deepEqual((await logLines(page)).at(-1), [warning, "warn"]);
    }
    await sleep(200);
    assert.equal(calls.filter((c) => c.name === "set_now_playing_config").length, sentBefore);
    await context.close();
  });

  test("each status line text, and what a failed call leaves", async () => {
    // Exact ages and the boundary of the bridge's activity are answered by the test; the real states are
    // in nowplaying_live.test.js.
    const answers = {};
    const { context, page } = await openCard({
      beforeLoad: (p) => p.route("**/invoke", (route) => {
        const call = JSON.parse(route.request().postData());
        let reply = answers[call.name];
        if (reply === undefined) return route.continue();
        // An age is counted from the moment of the answer.
        if (reply.value && reply.value.last_update_unix === "AGO12") {
          reply = { ok: true, value: { ...reply.value, last_update_unix: Date.now() / 1000 - 12 } };
        }
        return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(reply) });
      }),
    });
    const off = { mode_summary: "Aus", running: false, last_track: "", last_update_unix: null, last_error: null };
    const file = { mode_summary: "Datei: /tmp/np.txt (plain)", running: true, last_track: "Artist - Song" };
    const none = { active: false, last_push_ago_secs: null };
    const ok = (value) => ({ ok: true, value });
    const cases = [
      [off, none, /^Aus\nVDJ-Plugin: ○ nicht verbunden$/],
      [{ ...file, last_update_unix: "AGO12", last_error: null }, none,
        /^Datei: \/tmp\/np\.txt \(plain\) {2}· {2}läuft\nLetzter Track: Artist - Song {2}\(vor 1[23]s\)\nVDJ-Plugin: ○ nicht verbunden$/],
      [{ ...file, last_update_unix: 0, last_error: "" }, none,
        /^Datei: \/tmp\/np\.txt \(plain\) {2}· {2}läuft\nLetzter Track: Artist - Song\nVDJ-Plugin: ○ nicht verbunden$/],
      [{ ...file, running: false, last_update_unix: null, last_error: "HTTP 500 vom Server" }, { active: true, last_push_ago_secs: 10 },
        /^Datei: \/tmp\/np\.txt \(plain\)\nLetzter Track: Artist - Song\nFehler: HTTP 500 vom Server\nVDJ-Plugin: ● aktiv \(vor 10s\)$/],
      [off, { active: false, last_push_ago_secs: 11 }, /^Aus\nVDJ-Plugin: ○ inaktiv \(letzter Push vor 11s\)$/],
      [off, { active: true, last_push_ago_secs: null }, /^Aus\nVDJ-Plugin: ● aktiv$/],
      [{ ...off, mode_summary: "HTTP: http://127.0.0.1:9/ alle 5s" }, "fail", /^HTTP: http:\/\/127\.0\.0\.1:9\/ alle 5s$/],
    ];
    const line = () => page.evaluate(() => document.getElementById("np-status-line").textContent);
    for (const [status, vdj, expected] of cases) {
      answers.now_playing_status = ok(status);
      answers.vdj_plugin_status = vdj === "fail" ? { ok: false, error: "weg" } : ok(vdj);
      await page.waitForFunction((re) => new RegExp(re).test(document.getElementById("np-status-line").textContent),
        expected.source, { timeout: 5000 }).catch(() => undefined);
      assert.match(await line(), expected);
    }
    // The line breaks show as lines.
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("np-status-line")).whiteSpace), "pre-line");
    // A failed status call keeps the line; a language switch shows the loading text until the next refresh.
    const kept = await line();
    answers.now_playing_status = { ok: false, error: "weg" };
    await sleep(2500);
    assert.equal(await line(), kept);
    await page.selectOption("#lang-select", "en");
    assert.equal(await line(), "Loading…");
    answers.now_playing_status = ok(off);
    answers.vdj_plugin_status = ok(none);
    await page.waitForFunction(() => document.getElementById("np-status-line").textContent.startsWith("Aus\n"));

    // Hostile texts from the watcher or the bridge stay text.
    for (const name of HOSTILE) {
      answers.now_playing_status = ok({ mode_summary: name, running: true, last_track: name, last_update_unix: null, last_error: name });
      await page.waitForFunction((n) => document.getElementById("np-status-line").textContent.startsWith(n + "  ·  läuft"), name);
      assert.equal(await line(), `${name}  ·  läuft\nLetzter Track: ${name}\nFehler: ${name}\nVDJ-Plugin: ○ nicht verbunden`);
    }
    assert.deepEqual(await page.evaluate(() => [window.__pwned,
      document.querySelectorAll("#np-status-line *, #np-card img, #np-card svg, #np-card iframe, #np-card style").length]),
    [undefined, 0]);
    await context.close();
  });
});
