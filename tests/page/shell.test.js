// The page shell and the translation module in headless Chromium, talking to the real program through
// the test bridge.
const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { openPage, answerCommand, sleep, waitFor, sharedStudioAndBrowser, pageReady } = require("./harness");

const READY = { de: "Bereit.", en: "Ready." };
const SUBTITLE = { de: "Dev-Preview v0.1: Phase 2 Audio-Capture", en: "Dev preview v0.1: Phase 2 audio capture" };
const VERSION_LABEL = "Velmora Studio v0.1.8 · RELEASE";

const shared = sharedStudioAndBrowser();

const levelsRunning = (page) => answerCommand(page, "get_levels", { ok: true, value: { l: 0, r: 0, running: true } });

async function waitForVersion(page) {
  await pageReady(page);
}

function pageState(page) {
  return page.evaluate(() => ({
    lang: window.i18n.getLang(),
    htmlLang: document.documentElement.lang,
    select: document.getElementById("lang-select").value,
    ready: document.querySelector("#log [data-i18n='log.ready']").textContent,
    subtitle: document.querySelector("[data-i18n='header.subtitle']").textContent,
    stored: window.localStorage.getItem("velmora-lang"),
  }));
}

describe("page shell at start", () => {
  test("shows the frame, the ready line and the version from a real version call", async () => {
    const { context, page, calls } = await openPage(shared.browser, shared.studio);
    await waitForVersion(page);
    const state = await page.evaluate(() => ({
      version: document.getElementById("version-label").textContent,
      log: [...document.getElementById("log").children].map((l) => l.textContent),
      pill: document.getElementById("status").textContent,
      pillClass: document.getElementById("status").className,
      playDisabled: document.getElementById("play").disabled,
      playLive: document.getElementById("play").classList.contains("live"),
      activeTabs: [...document.querySelectorAll(".tab.active")].map((t) => t.dataset.tabTarget),
      shownPanels: [...document.querySelectorAll(".tab-panel")].filter((p) => getComputedStyle(p).display !== "none")
        .map((p) => p.dataset.tab),
      flags: [window.isCapturing, window.isEncoding, window.isStreaming],
      modalHidden: document.getElementById("update-modal").hidden,
      bodyOverflow: getComputedStyle(document.body).overflow,
    }));
    assert.equal(state.version, VERSION_LABEL);
    // Tabs may add start-up lines of their own after the ready line; the shell adds none.
    assert.equal(state.log[0], "Bereit.");
    assert.ok(!state.log.some((l) => l.includes("Backend nicht erreichbar")), state.log.join("\n"));
    assert.equal(state.pill, "Offline");
    assert.equal(state.pillClass, "status-pill");
    assert.equal(state.playDisabled, true);
    assert.equal(state.playLive, false);
    assert.deepEqual(state.activeTabs, ["audio"]);
    assert.deepEqual(state.shownPanels, ["audio"]);
    assert.deepEqual(state.flags, [false, false, false]);
    assert.equal(state.modalHidden, true);
    assert.equal(state.bodyOverflow, "hidden");
    assert.equal(calls[0].name, "version", "the version is the page's first call");
    await context.close();
  });

  test("tab buttons show their panel and leave the others hidden", async () => {
    const { context, page } = await openPage(shared.browser, shared.studio);
    for (const tab of ["streaming", "plugins", "audio"]) {
      await page.click(`.tab[data-tab-target='${tab}']`);
      const shown = await page.evaluate(() => ({
        active: [...document.querySelectorAll(".tab.active")].map((t) => t.dataset.tabTarget),
        panels: [...document.querySelectorAll(".tab-panel.active")].map((p) => p.dataset.tab),
      }));
      assert.deepEqual(shown, { active: [tab], panels: [tab] });
    }
    await context.close();
  });

  // These tests show a capture without an audio server: the level poll has to report it as running,
  // or the page notices that the program captures nothing and shows the capture as stopped.
  test("the capture and stream flags drive the pill and the play button", async () => {
    const { context, page } = await openPage(shared.browser, shared.studio, { beforeLoad: levelsRunning });
    const look = () =>
      page.evaluate(() => {
        const pill = document.getElementById("status");
        const play = document.getElementById("play");
        return [pill.textContent, pill.className, play.disabled, play.className];
      });
    await page.evaluate(() => setCapturing(true));
    assert.deepEqual(await look(), ["Capturing", "status-pill capturing", false, "play-btn"]);
    await page.evaluate(() => setStreaming(true));
    assert.deepEqual(await look(), ["Live", "status-pill live", false, "play-btn live"]);
    await page.evaluate(() => setStreaming(false));
    assert.deepEqual(await look(), ["Capturing", "status-pill capturing", false, "play-btn"]);
    await page.evaluate(() => setCapturing(false));
    assert.deepEqual(await look(), ["Offline", "status-pill", true, "play-btn"]);
    await context.close();
  });

  test("a failed version call keeps 'Lade…' and logs that the backend is unreachable", async () => {
    const { context, page } = await openPage(shared.browser, shared.studio, {
      beforeLoad: (p) => answerCommand(p, "version", { ok: false, error: "Verbindung weg" }),
    });
    await page.waitForFunction(() => [...document.querySelectorAll("#log div")].some((l) => l.textContent.includes("Backend")));
    const line = await page.evaluate(() => {
      const l = [...document.querySelectorAll("#log div")].find((d) => d.textContent.includes("Backend"));
      return { text: l.textContent, cls: l.className };
    });
    assert.match(line.text, /^\[\d\d:\d\d:\d\d\] Backend nicht erreichbar: Verbindung weg$/);
    assert.equal(line.cls, "err");
    assert.equal(await page.textContent("#version-label"), "Lade…");
    await context.close();
  });

  test("without __SHELL__ the page shows its translated markup and does nothing else", async () => {
    const context = await shared.browser.newContext({ locale: "en-US" });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto("file://" + path.resolve(__dirname, "../../dist/index.html"));
    await page.waitForFunction(() => document.documentElement.lang === "en");
    await page.selectOption("#lang-select", "de");
    await sleep(100);
    const state = await pageState(page);
    assert.equal(state.ready, "Ready.");
    assert.equal(state.lang, "en", "the language select has no effect");
    assert.equal(await page.textContent("#version-label"), "Lade…");
    assert.equal(errors.length, 1, "the script stops at its first statement");
    await context.close();
  });
});

describe("language", () => {
  const cases = [
    { stored: null, locale: "en-GB", expect: "en" },
    { stored: null, locale: "en-US", expect: "en" },
    { stored: null, locale: "fr-FR", expect: "de" },
    { stored: null, locale: "de-AT", expect: "de" },
    { stored: "en", locale: "fr-FR", expect: "en" },
    { stored: "de", locale: "en-US", expect: "de" },
    { stored: "xx", locale: "en-GB", expect: "en" },
    { stored: "EN", locale: "fr-FR", expect: "de" },
  ];
  for (const c of cases) {
    test(`stored ${c.stored} with shared.browser language ${c.locale} starts in ${c.expect}`, async () => {
      const { context, page } = await openPage(shared.browser, shared.studio, { locale: c.locale, storedLang: c.stored });
      await waitForVersion(page);
      const state = await pageState(page);
      assert.deepEqual(state, {
        lang: c.expect,
        htmlLang: c.expect,
        select: c.expect,
        ready: READY[c.expect],
        subtitle: SUBTITLE[c.expect],
        stored: c.stored, // detection writes nothing
      });
      await context.close();
    });
  }

  test("switching rewrites the marked texts, keeps log lines and the pill, stores the choice", async () => {
    const { context, page } = await openPage(shared.browser, shared.studio, { locale: "de-DE", beforeLoad: levelsRunning });
    await waitForVersion(page);
    await page.evaluate(() => {
      window.__events = [];
      document.addEventListener("i18n:changed", (e) => window.__events.push(e.detail.lang));
      log("Zeile vor dem Wechsel", "ok");
      setCapturing(true);
    });
    await page.selectOption("#lang-select", "en");
    let state = await pageState(page);
    assert.equal(state.lang, "en");
    assert.equal(state.htmlLang, "en");
    assert.equal(state.ready, "Ready.");
    assert.equal(state.subtitle, SUBTITLE.en);
    assert.equal(state.stored, "en");
    const kept = await page.evaluate(() => ({
      events: window.__events,
      lines: [...document.getElementById("log").children].map((l) => l.textContent.replace(/^\[[\d:]+\] /, "")),
      pill: [document.getElementById("status").textContent, document.getElementById("status").className],
      version: document.getElementById("version-label").textContent,
    }));
    assert.deepEqual(kept.events, ["en"]);
    assert.equal(kept.lines[0], "Ready.");
    assert.ok(kept.lines.includes("Zeile vor dem Wechsel"), kept.lines.join("\n"));
    assert.deepEqual(kept.pill, ["Capturing", "status-pill capturing"]);
    assert.equal(kept.version, VERSION_LABEL);

    // The language already set, or one without a table: nothing happens, no event.
    await page.evaluate(() => {
      window.i18n.setLang("en");
      window.i18n.setLang("fr");
    });
    assert.deepEqual(await page.evaluate(() => window.__events), ["en"]);

    // The stored choice wins over the shared.browser language at the next start.
    await page.reload();
    await waitForVersion(page);
    state = await pageState(page);
    assert.equal(state.lang, "en");
    assert.equal(state.ready, "Ready.");
    await context.close();
  });

  test("t fills placeholders, falls back to German and to the key; apply writes markup only for tagged texts", async () => {
    const { context, page } = await openPage(shared.browser, shared.studio, { locale: "en-US" });
    const out = await page.evaluate(() => {
      const t = window.i18n.t;
      const results = {
        filledEn: t("log.devices_found", { n: 3, out: 2, in: 1 }),
        unfilled: t("log.devices_found"),
        partly: t("log.devices_found", { n: 3 }),
        germanOnly: t("streaming.np_file_format_vdj"),
        missing: t("no.such.key"),
        groupOnly: t("log"),
        escaped: t("update.modal_body", { current: "<img src=x>" }),
        langs: window.i18n.availableLangs(),
      };
      window.i18n.setLang("de");
      results.filledDe = t("log.devices_found", { n: 3, out: 2, in: 1 });
      const root = document.createElement("div");
      root.innerHTML =
        '<p data-i18n="native_info.note"></p><p data-i18n="log.ready">x<b>old</b></p>' +
        '<input data-i18n-attr="title=header.lang_label, placeholder = common.save ,broken, =log.ready">';
      window.i18n.apply(root);
      const [note, ready, input] = root.children;
      results.noteStrong = note.querySelector("strong") !== null;
      results.readyHtml = ready.innerHTML;
      results.attrs = [input.getAttribute("title"), input.getAttribute("placeholder")];
      return results;
    });
    assert.equal(out.filledEn, "3 audio devices found (2 outputs, 1 inputs)");
    assert.equal(out.filledDe, "3 Audio-Devices gefunden (2 Ausgänge, 1 Eingänge)");
    assert.equal(out.unfilled, "{n} audio devices found ({out} outputs, {in} inputs)");
    assert.equal(out.partly, "3 audio devices found ({out} outputs, {in} inputs)");
    assert.equal(out.germanOnly, "VirtualDJ Tracklist (letzte Zeile, Uhrzeit-Prefix wird gestrippt)");
    assert.equal(out.missing, "no.such.key");
    assert.equal(typeof out.groupOnly, "object");
    assert.match(out.escaped, /<strong>v&lt;img src=x&gt;<\/strong>/);
    assert.deepEqual(out.langs, ["de", "en"]);
    assert.equal(out.noteStrong, true);
    assert.equal(out.readyHtml, "Bereit.");
    assert.deepEqual(out.attrs, ["Sprache", "Speichern"]);
    await context.close();
  });
});

describe("log pane", () => {
  test("lines carry the German time, the message and their class, and the pane follows the last line", async () => {
    const { context, page } = await openPage(shared.browser, shared.studio);
    await waitForVersion(page);
    const lines = await page.evaluate(() => {
      const before = document.getElementById("log").children.length;
      log("eins");
      log("zwei", "err");
      log("drei", "warn");
      log("vier", "ok");
      log("fünf", "info");
      return [...document.getElementById("log").children].slice(before).map((l) => [l.textContent, l.className]);
    });
    const time = /^\[([01]\d|2[0-3]):[0-5]\d:[0-5]\d\] /;
    assert.deepEqual(
      lines.map(([text, cls]) => [text.replace(time, ""), cls]),
      [["eins", ""], ["zwei", "err"], ["drei", "warn"], ["vier", "ok"], ["fünf", "info"]],
    );
    for (const [text] of lines) assert.match(text, time);
    const scroll = await page.evaluate(() => {
      const before = document.getElementById("log").children.length;
      for (let i = 0; i < 40; i++) log("Zeile " + i);
      const pane = document.getElementById("log");
      return { added: pane.children.length - before, atEnd: pane.scrollTop + pane.clientHeight >= pane.scrollHeight - 1 };
    });
    assert.equal(scroll.added, 40, "the pane keeps every line");
    assert.equal(scroll.atEnd, true);
    await context.close();
  });
});

describe("timers", () => {
  test("poll at their periods, the status polls only while their activity runs, tabs pause nothing", async () => {
    // A recording that the program reports as running, so that the page keeps polling its status.
    const recording = (p) =>
      answerCommand(p, "encoder_status", { ok: true, value: { running: true, bytes_written: 0, output_path: null } });
    const { context, page, calls } = await openPage(shared.browser, shared.studio, { beforeLoad: recording });
    await waitForVersion(page);
    await sleep(500);
    const count = (from, to) => {
      const n = {};
      for (const c of calls) if (c.at >= from && c.at < to) n[c.name] = (n[c.name] || 0) + 1;
      return n;
    };
    // Bounds follow the window actually measured: a busy machine may stretch a sleep, and every
    // call inside the longer window counts. A timer never fires more often than its period; on a
    // busy machine it may lag behind it by any amount, so a running poll must show at least one call
    // (a paused poll shows none).
    const within = (name, n, span, period) => {
      const lo = 1;
      const hi = Math.floor(span / period) + 1;
      assert.ok(n >= lo && n <= hi, `${name}: ${n} calls in ${span} ms, expected ${lo}..${hi}`);
    };
    const t0 = Date.now();
    await page.click(".tab[data-tab-target='plugins']");
    await sleep(4000);
    const t0end = Date.now();
    const idle = count(t0, t0end);
    const idleSpan = t0end - t0;
    within("get_levels", idle.get_levels || 0, idleSpan, 50);
    within("list_audio_sources", idle.list_audio_sources || 0, idleSpan, 80);
    within("chain_status", idle.chain_status || 0, idleSpan, 1000);
    within("now_playing_status", idle.now_playing_status || 0, idleSpan, 2000);
    within("vdj_plugin_status", idle.vdj_plugin_status || 0, idleSpan, 2000);
    assert.equal(idle.encoder_status, undefined, "no recording: no encoder status poll");
    assert.equal(idle.stream_status, undefined, "no stream: no stream status poll");
    const atStart = count(0, t0);
    assert.equal(atStart.chain_list_presets, 1, "the preset list is read once at start");
    assert.ok(atStart.now_playing_status >= 1, "now playing is read once at start");

    await page.evaluate(() => {
      // The tabs' handlers would end the display at the core's first "not running"; only the timers count here.
      window.onEncoderStatus = null;
      window.onStreamStatus = null;
      window.isEncoding = true;
      window.isStreaming = true;
    });
    const t1 = Date.now();
    await sleep(2000);
    const t1end = Date.now();
    const active = count(t1, t1end);
    within("encoder_status", active.encoder_status || 0, t1end - t1, 500);
    within("stream_status", active.stream_status || 0, t1end - t1, 500);
    await context.close();
  });
});

describe("links", () => {
  test("a click that would open a new window on a web or mail link goes to the URL opener", async () => {
    const { context, page } = await openPage(shared.browser, shared.studio);
    await waitForVersion(page);
    const opened = [];
    page.on("request", (r) => {
      if (r.method() === "POST" && r.url().endsWith("/invoke")) {
        const call = JSON.parse(r.postData());
        if (call.op === "openUrl") opened.push(call.url);
      }
    });
    await page.evaluate(() => {
      const add = (id, href, target) => {
        const a = document.createElement("a");
        a.id = id;
        a.href = href;
        a.textContent = id;
        if (target) a.target = target;
        document.querySelector(".tab-panel.active").appendChild(a);
        return a;
      };
      add("blank", "https://example.invalid/docs", "_blank");
      add("mail", "mailto:studio@example.invalid");
      add("handled", "https://example.invalid/handled", "_blank").addEventListener("click", (e) => e.preventDefault());
    });
    await page.click("#blank");
    await page.click("#mail", { modifiers: ["Shift"] });
    await page.click("#handled");
    await waitFor("the two links to be opened", () => opened.length >= 2, 10);
    await page.waitForTimeout(300); // the handled link would be opened right behind them
    assert.deepEqual(opened, ["https://example.invalid/docs", "mailto:studio@example.invalid"]);
    assert.equal(context.pages().length, 1, "no second window");
    assert.ok(page.url().endsWith("/index.html"), "the page stays");
    await context.close();
  });
});

