// The Streaming tab against the real program, without a capture or a streaming server: the form and its
// checks, what the page sends, the profiles, the manual title against closed ports and scripted servers,
// and the native-protocol dialog. Streams that go on the air are in streaming_live.test.js.
const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const net = require("node:net");
const { openPage, sleep, sharedStudioAndBrowser, invokeDirect, logLines, answerCommand, pageReady, showTab, setFields } = require("./harness");

const HOSTILE = JSON.parse(fs.readFileSync(path.join(__dirname, "fixtures/hostile-names.json"), "utf8"));
const REFUSED = "Capture läuft nicht — erst Capture starten, dann Streamen";

const shared = sharedStudioAndBrowser();

// With `capturing`, the level poll answers that a capture runs, so the Audio tab keeps the capture
// display that a test switches on by hand.
async function openStreaming(options = {}) {
  const { capturing, ...rest } = options;
  if (capturing) {
    rest.beforeLoad = (p) => answerCommand(p, "get_levels", { ok: true, value: { l: 0, r: 0, running: true } });
  }
  const opened = await openPage(shared.browser, shared.studio, rest);
  await pageReady(opened.page);
  await showTab(opened.page, "streaming");
  return opened;
}

const BASE_FORM = {
  protocol: "icecast2",
  "server-url": "http://127.0.0.1:1",
  mount: "/live",
  "source-password": "geheim",
  "api-key": "",
  "shoutcast-sid": "",
  "station-name": "Velmora Studio Live",
  genre: "Various",
  bitrate: "128",
  "reconnect-delay": "3",
};

const callsNamed = (calls, name) => calls.filter((c) => c.name === name);

// Runs the page's hostile-markup probe: nothing the fixture holds may have run or become an element.
function assertNothingRan(page, what) {
  return page
    .evaluate(() => ({
      pwned: window.__pwned,
      injected: document.querySelectorAll("img, svg, iframe, .main style, .main script, .log b, option b").length,
      shown: getComputedStyle(document.body).display,
    }))
    .then((seen) => assert.deepEqual(seen, { pwned: undefined, injected: 0, shown: "block" }, what));
}

// A title server that answers every request with the given raw reply (UTF-8) and closes.
function startReplyServer(reply) {
  const server = net.createServer((socket) => {
    let head = "";
    socket.on("data", (d) => {
      head += d;
      if (head.includes("\r\n\r\n")) socket.end(reply);
    });
    socket.on("error", () => undefined);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => resolve({ port: server.address().port, stop: () => server.close() }));
  });
}

// Waits for a log line that ends with the text; answers [text, class] of the last such line.
async function waitForLog(page, text) {
  await page.waitForFunction((t) => [...document.querySelectorAll("#log div")].some((l) => l.textContent.endsWith(t)), text);
  return (await logLines(page)).filter(([line]) => line.endsWith(text)).at(-1);
}

describe("protocol hints and field states", () => {
  const cases = [
    { protocol: "icecast2", hint: /^Velmora: https:\/\/stream\.velmora\.example\/source\/<kunde>\/ \+ Mount \/live\. Andere Hoster/,
      codes: 3, mount: [false, "1", "Mount"], key: [true, "0.45"], sid: true },
    { protocol: "shoutcast2", hint: /\(gleicher Apache-Endpunkt wie Icecast2\)\. Andere Hoster: Port wie :8000 \+ SID\.$/,
      codes: 3, mount: [true, "0.4", "Mount (bei Shoutcast nicht benötigt)"], key: [true, "0.45"], sid: false },
    { protocol: "shoutcast1", hint: /^Shoutcast v1 ist Raw-TCP, kein HTTP\. Direkter Port, .*stream\.velmora\.example:8011\. .*Mount wird ignoriert\.$/,
      codes: 1, mount: [true, "0.4", "Mount (bei Shoutcast nicht benötigt)"], key: [true, "0.45"], sid: true },
    { protocol: "velmora-native", hint: /^Nur mit Velmora-Server\. WebSocket über HTTPS auf wss:\/\/stream\.velmora\.example\/source-native\/<kunde> mit Opus-Codec\..*64-96 kbps reicht\.$/,
      codes: 1, mount: [false, "1", "Mount"], key: [false, "1"], sid: true },
  ];
  const look = (page) =>
    page.evaluate(() => {
      const hint = document.getElementById("protocol-hint");
      const mount = document.getElementById("mount");
      return {
        hint: hint.textContent,
        codes: hint.querySelectorAll("code").length,
        bold: hint.querySelectorAll("b").length,
        mount: [mount.disabled, mount.style.opacity, document.getElementById("mount-label").textContent],
        mountCursor: getComputedStyle(mount).cursor,
        key: [document.getElementById("api-key").disabled, document.getElementById("api-key-field").style.opacity],
        sid: document.getElementById("shoutcast-sid-field").hidden,
        sidShown: getComputedStyle(document.getElementById("shoutcast-sid-field")).display !== "none",
        sidEnabled: !document.getElementById("shoutcast-sid").disabled,
      };
    });

  for (const locale of ["de-DE", "en-US"]) {
    test(`each protocol sets its hint and the fields (${locale}); a language switch brings the general hint back`, async () => {
      const { context, page } = await openStreaming({ locale });
      const general = await page.evaluate(() => window.i18n.t("streaming.protocol_hint"));
      const start = await look(page);
      assert.equal(start.hint, general, "the general hint shows until a protocol is chosen");
      assert.deepEqual(start.mount, [false, "1", locale === "de-DE" ? "Mount" : "Mount"]);
      for (const c of cases) {
        await page.selectOption("#protocol", c.protocol);
        const seen = await look(page);
        assert.match(seen.hint, c.hint, c.protocol);
        assert.equal(seen.codes, c.codes, c.protocol);
        assert.deepEqual(seen.mount, c.mount, c.protocol);
        assert.equal(seen.mountCursor, c.mount[0] ? "not-allowed" : "default", c.protocol);
        assert.deepEqual(seen.key, c.key, c.protocol);
        assert.equal(seen.sid, c.sid, c.protocol);
        assert.equal(seen.sidShown, !c.sid, c.protocol);
        assert.equal(seen.sidEnabled, true, c.protocol);
      }
      // Switching the language writes the general hint and "Mount" again; the field states stay.
      await page.selectOption("#lang-select", locale === "de-DE" ? "en" : "de");
      await page.selectOption("#protocol", "shoutcast1");
      await page.selectOption("#lang-select", locale === "de-DE" ? "de" : "en");
      const switched = await look(page);
      assert.equal(switched.hint, general);
      assert.deepEqual(switched.mount, [true, "0.4", "Mount"]);
      await context.close();
    });
  }
});

describe("stream start from the form", () => {
  // Each case: form values over BASE_FORM, then either the message logged without a call, or the
  // arguments start_stream received (the program refuses them, as no capture runs).
  const cases = [
    { what: "no server URL", form: { "server-url": "  " }, error: "Server-URL fehlt" },
    { what: "Icecast without mount", form: { mount: " " }, error: "Mount fehlt (nur bei Icecast nötig)" },
    { what: "native without mount", form: { protocol: "velmora-native", mount: "", "api-key": "k" },
      error: "Mount fehlt (nur bei Icecast nötig)" },
    { what: "Icecast without password", form: { "source-password": "" }, error: "Source-Passwort fehlt" },
    { what: "native without key and password", form: { protocol: "velmora-native", "source-password": "", "api-key": " " },
      error: "API-Key ODER Source-Passwort nötig (bei Native)" },
    { what: "native with a key only", form: { protocol: "velmora-native", "source-password": "", "api-key": " key_1 " },
      args: { protocol: "velmora-native", source_password: "", api_key: "key_1" } },
    { what: "Shoutcast v1 without mount", form: { protocol: "shoutcast1", mount: "", "server-url": " http://127.0.0.1:1/ " },
      args: { protocol: "shoutcast1", mount: "/", server_url: "http://127.0.0.1:1/" } },
    { what: "Shoutcast v2 with SID 7", form: { protocol: "shoutcast2", "shoutcast-sid": "7" },
      args: { protocol: "shoutcast2", shoutcast_sid: 7 } },
    { what: "SID 0, key left in the form, no reconnect, no station or genre, 320 kbps",
      form: { "shoutcast-sid": "0", "api-key": "left_over", "reconnect-delay": "0", "station-name": " ", genre: "",
        bitrate: "320", "source-password": " pw with blanks " },
      args: { shoutcast_sid: null, api_key: "left_over", reconnect_delay_secs: 0, station_name: null, genre: null,
        bitrate: 320, source_password: " pw with blanks " } },
    { what: "SID that is no whole number", form: { "shoutcast-sid": "0.5" }, args: { shoutcast_sid: null } },
  ];
  const FULL_ARGS = {
    protocol: "icecast2", server_url: "http://127.0.0.1:1", mount: "/live", source_password: "geheim", api_key: null,
    shoutcast_sid: null, bitrate: 128, station_name: "Velmora Studio Live", genre: "Various", reconnect_delay_secs: 3,
  };

  for (const locale of ["de-DE", "en-US"]) {
    test(`checks come before the call, and all ten keys are sent (${locale})`, async () => {
      const { context, page, calls } = await openStreaming({ locale, capturing: true });
      await page.evaluate(() => setCapturing(true));
      for (const c of cases) {
        const before = (await logLines(page)).length;
        const startsBefore = callsNamed(calls, "start_stream").length;
        await setFields(page, { ...BASE_FORM, ...c.form });
        await page.click("#play");
        if (c.error) {
          await page.waitForFunction((n) => document.getElementById("log").children.length > n, before);
          assert.deepEqual((await logLines(page)).slice(before), [[c.error, "err"]], c.what);
          assert.equal(callsNamed(calls, "start_stream").length, startsBefore, c.what + ": no call");
        } else {
          await page.waitForFunction((n) => document.getElementById("log").children.length > n + 2, before);
          const lines = (await logLines(page)).slice(before);
          const sent = callsNamed(calls, "start_stream").at(-1).args.args;
          assert.deepEqual(sent, { ...FULL_ARGS, ...c.args }, c.what);
          assert.deepEqual(Object.keys(sent), Object.keys(FULL_ARGS), c.what + ": key order");
          assert.deepEqual(lines, [
            [`Verbinde mit ${sent.server_url}${sent.mount} via ${sent.protocol}…`, ""],
            ["Stream-Start fehlgeschlagen: " + REFUSED, "err"],
          ], c.what);
        }
        const state = await page.evaluate(() => [window.isStreaming, document.getElementById("status").textContent]);
        assert.deepEqual(state, [false, "Capturing"], c.what);
      }
      await context.close();
    });
  }

  test("the play button stops what the page shows, and the poll notices a stream the core does not run", async () => {
    const { context, page, calls } = await openStreaming({ capturing: true });
    // stop_stream without a running stream answers zero bytes and no protocol.
    // The click follows at once: the status poll would otherwise find no stream first.
    await page.evaluate(() => {
      setCapturing(true);
      setStreaming(true);
      document.getElementById("stream-listen").textContent = "🔊 Höre live auf: alt";
      document.getElementById("play").click();
    });
    assert.deepEqual(await waitForLog(page, "Stream gestoppt, 0.0 KB gesendet (?)"),
      ["Stream gestoppt, 0.0 KB gesendet (?)", "ok"]);
    assert.equal(await page.textContent("#stream-listen"), "");
    assert.deepEqual(await page.evaluate(() => [document.getElementById("status").textContent,
      document.getElementById("status").className, document.getElementById("play").className]),
    ["Capturing", "status-pill capturing", "play-btn"]);

    // The poll runs only while the page shows a stream, and ends the display when the core has none.
    const polled = callsNamed(calls, "stream_status").length;
    await sleep(1200);
    assert.equal(callsNamed(calls, "stream_status").length, polled, "no poll while no stream shows");
    await page.evaluate(() => setStreaming(true));
    await page.waitForFunction(() => !window.isStreaming, null, { timeout: 5000 });
    assert.deepEqual((await logLines(page)).at(-1), ["Stream wurde backend-seitig beendet", "warn"]);
    assert.equal(await page.textContent("#status"), "Capturing");
    await page.evaluate(() => {
      setCapturing(false);
      setStreaming(true);
    });
    await page.waitForFunction(() => !window.isStreaming, null, { timeout: 5000 });
    assert.deepEqual(await page.evaluate(() => [document.getElementById("status").textContent,
      document.getElementById("status").className]), ["Offline", "status-pill"]);
    await context.close();
  });

  test("a listen hint with markup or a script address is shown as text and never linked", async () => {
    const { context, page } = await openStreaming();
    const seen = await page.evaluate((names) =>
      names.map((hint) => {
        window.showListenHint(hint);
        const link = document.querySelector("#stream-listen a");
        return [document.getElementById("stream-listen").textContent, link.textContent, link.getAttribute("href")];
      }), [...HOSTILE, "http://127.0.0.1:8000/live"]);
    HOSTILE.forEach((hint, i) => assert.deepEqual(seen[i], ["🔊 Höre live auf: " + hint, hint, null], hint));
    assert.deepEqual(seen.at(-1).slice(1), ["http://127.0.0.1:8000/live", "http://127.0.0.1:8000/live"]);
    await assertNothingRan(page, "listen hint");
    await context.close();
  });
});

describe("profiles", () => {
  // Answers the next name prompt; resolves to the suggestion it showed.
  function answerPrompt(page, answer) {
    return new Promise((resolve) => {
      page.once("dialog", async (dialog) => {
        const shown = [dialog.type(), dialog.message(), dialog.defaultValue()];
        if (answer === null) await dialog.dismiss();
        else await dialog.accept(answer);
        resolve(shown);
      });
    });
  }
  const optionTexts = (page) =>
    page.evaluate(() => [...document.getElementById("profile-select").options].map((o) => [o.value, o.textContent]));

  test("save, select, replace by name in any letter case, delete after confirmation; the password stays sealed", async () => {
    const { context, page, calls } = await openStreaming();
    await setFields(page, { ...BASE_FORM, protocol: "shoutcast2", "server-url": "radio.example.org:8000/x",
      "source-password": "Pa55-wort-im-Klartext", "shoutcast-sid": "4", "api-key": "key_9", bitrate: "192",
      "reconnect-delay": "0", "station-name": "", genre: " Jazz " });
    let shown = answerPrompt(page, " Studio A ");
    await page.click("#profileSaveBtn");
    assert.deepEqual(await shown, ["prompt", "Profil-Name:", "radio.example.org"]);
    await page.waitForFunction(() => document.getElementById("profile-select").value === "Studio A");
    assert.deepEqual(callsNamed(calls, "save_profile").at(-1).args, { profile: {
      name: "Studio A", protocol: "shoutcast2", server_url: "radio.example.org:8000/x", mount: "/live",
      source_password: "Pa55-wort-im-Klartext", api_key: "key_9", bitrate: 192, station_name: "", genre: "Jazz",
      reconnect_delay_secs: 0, shoutcast_sid: 4 } });
    assert.deepEqual((await logLines(page)).at(-1), ['Profil "Studio A" gespeichert', "ok"]);
    assert.equal(await page.isDisabled("#profileDeleteBtn"), false);

    const onDisk = fs.readFileSync(path.join(shared.studio.configDir, "profiles.json"), "utf8");
    assert.ok(onDisk.includes('"name": "Studio A"'), onDisk);
    assert.ok(!onDisk.includes("Pa55-wort-im-Klartext") && !onDisk.includes("key_9"), "secrets sealed on disk");
    assert.deepEqual(await page.evaluate(() => [document.getElementById("source-password").type,
      document.getElementById("api-key").type]), ["password", "password"]);

    // A second profile from a changed form, then back to the first by the select.
    await setFields(page, { ...BASE_FORM, "server-url": "http://second.example:8000" });
    await page.selectOption("#profile-select", "");
    await page.waitForFunction(() => document.getElementById("profileDeleteBtn").disabled);
    assert.deepEqual(callsNamed(calls, "set_last_used_profile").at(-1).args, { name: null });
    assert.equal(await page.inputValue("#server-url"), "http://second.example:8000", "the form keeps its content");
    shown = answerPrompt(page, "Zweites");
    await page.click("#profileSaveBtn");
    assert.equal((await shown)[2], "second.example");
    await page.waitForFunction(() => document.getElementById("profile-select").value === "Zweites");
    await page.selectOption("#profile-select", "Studio A");
    await page.waitForFunction(() => document.getElementById("server-url").value === "radio.example.org:8000/x");
    const form = await page.evaluate(() => Object.fromEntries(["protocol", "server-url", "mount", "source-password",
      "api-key", "bitrate", "station-name", "genre", "reconnect-delay", "shoutcast-sid"]
      .map((id) => [id, document.getElementById(id).value])));
    assert.deepEqual(form, { protocol: "shoutcast2", "server-url": "radio.example.org:8000/x", mount: "/live",
      "source-password": "Pa55-wort-im-Klartext", "api-key": "key_9", bitrate: "192", "station-name": "", genre: "Jazz",
      "reconnect-delay": "0", "shoutcast-sid": "4" });
    assert.equal(await page.evaluate(() => document.getElementById("shoutcast-sid-field").hidden), false);
    await page.waitForFunction(() => document.getElementById("log").lastElementChild.textContent.endsWith('Profil "Studio A" geladen'));
    assert.deepEqual(callsNamed(calls, "set_last_used_profile").at(-1).args, { name: "Studio A" });

    // A name equal but for letter case replaces the profile in its place; the select shows it as saved.
    shown = answerPrompt(page, "STUDIO a");
    await page.click("#profileSaveBtn");
    assert.equal((await shown)[2], "Studio A", "the selected profile's name is suggested");
    await page.waitForFunction(() => document.getElementById("profile-select").value === "STUDIO a");
    assert.deepEqual(await optionTexts(page), [["", "(neues Profil)"], ["STUDIO a", "STUDIO a"], ["Zweites", "Zweites"]]);

    // A reload starts with the last used profile in the form.
    await page.reload();
    await showTab(page, "streaming");
    await page.waitForFunction(() => document.getElementById("profile-select").value === "STUDIO a");
    assert.equal(await page.inputValue("#source-password"), "Pa55-wort-im-Klartext");
    assert.match(await page.textContent("#protocol-hint"), /Shoutcast v2|\+ SID\.$/);
    assert.equal(await page.evaluate(() => document.getElementById("mount").disabled), true);
    await page.waitForFunction(() => [...document.querySelectorAll("#log div")].some((l) => l.textContent.endsWith('Profil geladen: "STUDIO a"')));

    // Deleting asks first; no is no.
    await page.evaluate(() => { window.confirm = (q) => { window.__asked = q; return Promise.resolve(false); }; });
    await page.click("#profileDeleteBtn");
    await page.waitForFunction(() => window.__asked !== undefined);
    await sleep(300); // a delete call would follow the answer at once
    assert.equal(await page.evaluate(() => window.__asked), 'Profil "STUDIO a" wirklich löschen?');
    assert.equal(callsNamed(calls, "delete_profile").length, 0);
    await page.evaluate(() => { window.confirm = () => Promise.resolve(true); });
    await page.click("#profileDeleteBtn");
    await page.waitForFunction(() => document.getElementById("profile-select").options.length === 2);
    assert.deepEqual(await optionTexts(page), [["", "(neues Profil)"], ["Zweites", "Zweites"]]);
    assert.equal(await page.evaluate(() => document.getElementById("profile-select").selectedIndex), 0);
    assert.equal(await page.isDisabled("#profileDeleteBtn"), true);
    assert.equal(await page.inputValue("#server-url"), "radio.example.org:8000/x", "the form keeps its content");
    assert.deepEqual((await logLines(page)).at(-1), ['Profil "STUDIO a" gelöscht', "ok"]);
    await invokeDirect(shared.studio, "delete_profile", { name: "Zweites" });
    await context.close();
  });

  test("the suggested name, a cancelled prompt, an empty URL and a blank name", async () => {
    const { context, page, calls } = await openStreaming({ locale: "en-US" });
    const suggestions = [
      ["", "Neues Profil"], ["radio.example.com:8000/live", "radio.example.com"],
      ["https://Stream.Example.org/source/x/", "stream.example.org"], ["http://", "Neues Profil"],
      ["wss://host.example/y", "wss"],
    ];
    for (const [url, expected] of suggestions) {
      await setFields(page, { "server-url": url });
      const shown = answerPrompt(page, null);
      await page.click("#profileSaveBtn");
      assert.equal((await shown)[2], expected, url);
    }
    await setFields(page, { "server-url": "" });
    let shown = answerPrompt(page, "Leer");
    await page.click("#profileSaveBtn");
    await shown;
    assert.deepEqual(await waitForLog(page, "Server-URL fehlt, nicht gespeichert"), ["Server-URL fehlt, nicht gespeichert", "err"]);
    await setFields(page, { "server-url": "http://x.example" });
    shown = answerPrompt(page, "   ");
    await page.click("#profileSaveBtn");
    await shown;
    assert.deepEqual(await waitForLog(page, "Profil-Name darf nicht leer sein"),
      ["Speichern fehlgeschlagen: Profil-Name darf nicht leer sein", "err"]);
    assert.equal(callsNamed(calls, "save_profile").length, 1, "only the blank name reached the core");
    // English keys in the tab; the first option, rebuilt from the store at start, reads German in both.
    assert.deepEqual(await optionTexts(page), [["", "(neues Profil)"]]);
    assert.equal(await page.textContent("#profileDeleteBtn"), "🗑 Delete");
    assert.equal(await page.textContent("#profileSaveBtn"), "💾 Save");
    await context.close();
  });

  test("hostile profile names are options and log text; nothing runs", async () => {
    const { context, page, calls } = await openStreaming();
    await setFields(page, { "server-url": "http://127.0.0.1:8000" });
    const saved = [];
    for (const name of HOSTILE) {
      const shown = answerPrompt(page, name);
      await page.click("#profileSaveBtn");
      await shown;
      await page.waitForFunction((n) => [...document.querySelectorAll("#log div")]
        .filter((l) => l.textContent.endsWith(" gespeichert")).length === n, saved.length + 1);
      const sent = callsNamed(calls, "save_profile").at(-1).args.profile.name;
      assert.equal(sent, name.trim(), "the name is sent as answered, trimmed");
      saved.push(sent);
      assert.equal(await page.inputValue("#profile-select"), sent, name);
      assert.deepEqual((await logLines(page)).at(-1), [`Profil "${sent}" gespeichert`, "ok"], name);
    }
    const options = (await optionTexts(page)).slice(1).map(([value, text]) => {
      assert.equal(value, text);
      return text;
    });
    assert.deepEqual(options, saved);
    await page.selectOption("#profile-select", { index: 1 });
    await waitForLog(page, `Profil "${saved[0]}" geladen`);
    await page.reload();
    await page.waitForFunction(() => document.getElementById("profile-select").options.length === 11);
    await assertNothingRan(page, "profile names");
    for (const name of saved) await invokeDirect(shared.studio, "delete_profile", { name });
    await context.close();
  });
});

describe("manual title", () => {
  test("the checks, Enter sends like the button, and the core's error shows in the card", async () => {
    const { context, page, calls } = await openStreaming({ locale: "en-US" });
    await page.fill("#song-title", "   ");
    await page.click("#songUpdateBtn");
    assert.deepEqual((await logLines(page)).at(-1), ["Titel leer, nichts zu senden", "warn"]);
    assert.equal(await page.evaluate(() => document.activeElement.id), "song-title");

    const cases = [
      { form: { mount: "" }, error: "Server-URL / Passwort / Mount müssen im Streaming-Form ausgefüllt sein" },
      { form: { protocol: "shoutcast2", "source-password": "" }, error: "Server-URL / Passwort müssen im Streaming-Form ausgefüllt sein" },
      { form: { protocol: "velmora-native", "source-password": "", "api-key": "key" },
        error: "Server-URL / Passwort / Mount müssen im Streaming-Form ausgefüllt sein" },
      { form: { "server-url": " " }, error: "Server-URL / Passwort / Mount müssen im Streaming-Form ausgefüllt sein" },
    ];
    await page.fill("#song-title", "Artist, Song");
    for (const c of cases) {
      await setFields(page, { ...BASE_FORM, ...c.form });
      await page.click("#songUpdateBtn");
      assert.deepEqual((await logLines(page)).at(-1), [c.error, "err"], JSON.stringify(c.form));
    }
    assert.equal(callsNamed(calls, "update_metadata").length, 0);

    // Shoutcast with an empty mount sends "/" without a mount check; the closed port is the core's error.
    await setFields(page, { ...BASE_FORM, protocol: "shoutcast1", mount: "", "server-url": " http://127.0.0.1:1/ " });
    await page.fill("#song-title", "  Artist, Song  ");
    await page.press("#song-title", "Enter");
    await page.waitForFunction(() => document.getElementById("song-status").textContent.startsWith("✗ "));
    assert.deepEqual(callsNamed(calls, "update_metadata").at(-1).args, { args: { server_url: "http://127.0.0.1:1/",
      mount: "/", source_password: "geheim", song: "Artist, Song", protocol: "shoutcast1" } });
    const status = await page.evaluate(() => {
      const s = document.getElementById("song-status");
      return [s.textContent, getComputedStyle(s).color, document.getElementById("songUpdateBtn").disabled];
    });
    assert.match(status[0], /^✗ TCP-Connect 127\.0\.0\.1:1 fehlgeschlagen: /);
    assert.deepEqual(status.slice(1), ["rgb(255, 136, 136)", false]);
    assert.deepEqual((await logLines(page)).at(-1), ["Titel-Update fehlgeschlagen: " + status[0].slice(2), "err"]);
    await context.close();
  });

  test("hostile titles and server answers are shown as text", async () => {
    const { context, page } = await openStreaming();
    for (const [i, name] of HOSTILE.entries()) {
      const line = name.replace(/[\r\n]/g, " ");
      const ok = i % 2 === 0;
      const server = await startReplyServer(ok ? `HTTP/1.0 200 ${line}\r\n\r\n` : `HTTP/1.0 403 ${line}\r\n\r\n${line}\r\n`);
      try {
        await setFields(page, { ...BASE_FORM, "server-url": `http://127.0.0.1:${server.port}` });
        await page.fill("#song-title", name);
        const title = (await page.inputValue("#song-title")).trim();
        await page.click("#songUpdateBtn");
        await page.waitForFunction(() => !document.getElementById("songUpdateBtn").disabled &&
          document.getElementById("song-status").textContent !== "sende …");
        const shown = await page.textContent("#song-status");
        if (ok) {
          assert.equal(shown, `✓ gesendet · HTTP/1.0 200 ${line.trim()}`, name);
          assert.deepEqual((await logLines(page)).at(-1), [`Titel gesetzt: "${title}"`, "ok"], name);
        } else {
          assert.ok(shown.startsWith(`✗ Server-Ablehnung: 'HTTP/1.0 403 ${line.trim()}'`), shown);
          assert.equal((await logLines(page)).at(-1)[0], "Titel-Update fehlgeschlagen: " + shown.slice(2), name);
        }
      } finally {
        server.stop();
      }
    }
    await assertNothingRan(page, "titles and server answers");
    await context.close();
  });
});

describe("native-protocol dialog", () => {
  test("opens as a modal, closes by ×, OK, backdrop and Escape; a refused browser keeps it open", async () => {
    const { context, page } = await openStreaming({ locale: "en-US" });
    const isOpen = () => page.evaluate(() => document.getElementById("native-info-dialog").open);
    const closers = [
      () => page.click("#native-info-close"),
      () => page.click("#native-info-ok"),
      () => page.mouse.click(5, 5),
      () => page.keyboard.press("Escape"),
    ];
    for (const close of closers) {
      await page.click("#native-info-btn");
      assert.equal(await isOpen(), true);
      assert.equal(await page.evaluate(() => document.getElementById("native-info-dialog").matches(":modal")), true);
      await close();
      assert.equal(await isOpen(), false, close.toString());
    }
    await page.click("#native-info-btn");
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#native-info-dialog [data-i18n]")]
      .slice(0, 2).map((e) => e.textContent)), ["VELMORA NATIVE PROTOCOL", "The exclusive protocol between Studio and Velmora server"]);
    // A click inside the content is no backdrop click.
    await page.click(".ni-usp");
    assert.equal(await isOpen(), true);
    await page.click("#native-info-more");
    assert.deepEqual(await waitForLog(page, "Im Test-Bridge nicht verfügbar"),
      ["Konnte Browser nicht öffnen: Im Test-Bridge nicht verfügbar", "err"]);
    assert.equal(await isOpen(), true);
    await context.close();
  });
});
