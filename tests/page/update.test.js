// The changelog after start and the update check of the version bar, against the real program: the
// changelog reads and stores the last seen version in the real configuration store, and a second start
// on the same home shows nothing. Update answers the program cannot give in this build tree are
// answered by the test (answerCommand), each named where it is used.
const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const {
  startStudio, launchBrowser, openPage, answerCommand, sleep, waitFor, sharedStudioAndBrowser, invokeDirect, logLines,
} = require("./harness");

const HOSTILE = JSON.parse(fs.readFileSync(path.join(__dirname, "fixtures/hostile-names.json"), "utf8"));
const shared = sharedStudioAndBrowser();

const NOTES_015_DE = [
  "Audio-Source wird beim Neustart automatisch wiederhergestellt",
  "Aufnahme-Speicherort frei wählbar (Audio-Tab → \"Aufnahme-Speicherort\")",
  "Aufnahme-Dateinamen mit Timestamp, keine Überschreibungen mehr",
  "VST3-Plugins greifen jetzt auch bei Mono-Aufnahmen (Mic-Setups)",
  "Neues \"Was ist neu?\"-Fenster nach jedem Update",
];

// What the changelog overlay shows: heading, [version, items] per entry, button; null without overlay.
function changelog(page) {
  return page.evaluate(() => {
    const overlay = document.querySelector(".changelog-overlay");
    if (!overlay) return null;
    return {
      heading: overlay.querySelector("h3").textContent,
      entries: [...overlay.querySelectorAll(".changelog-version")].map((v) =>
        [v.textContent, [...v.nextElementSibling.querySelectorAll("li")].map((li) => li.textContent)]),
      button: document.getElementById("changelog-close-btn").textContent,
      versionColour: getComputedStyle(overlay.querySelector(".changelog-version")).color,
    };
  });
}

async function setLastSeen(studio, version) {
  const { settings } = await invokeDirect(studio, "get_app_settings");
  await invokeDirect(studio, "set_app_settings", { settings: { ...settings, last_seen_changelog_version: version } });
}

const lastSeen = async (studio) => (await invokeDirect(studio, "get_app_settings")).settings.last_seen_changelog_version;

// The changelog timer fires 1.5 s after start and asks for the version, then the settings; this waits
// well past it, and on a busy machine, where a timer may fire late, until both have been asked for.
async function pastChangelogTimer(calls) {
  await sleep(2500);
  await waitFor("the changelog timer's calls", () => {
    const version = calls.findIndex((c) => c.name === "studio_version");
    return version >= 0 && calls.slice(version).some((c) => c.name === "get_app_settings");
  });
}

describe("changelog", () => {
  test("first start shows the newest entry up to the running version; closing stores it; the next start shows nothing", async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-changelog-"));
    const browser = await launchBrowser();
    try {
      let studio = await startStudio({ home });
      let { context, page, calls } = await openPage(browser, studio);
      await page.waitForSelector(".changelog-overlay", { timeout: 10000 });
      assert.deepEqual(await changelog(page), {
        heading: "🎉 Was ist neu in Velmora Studio v0.1.8?",
        entries: [["v0.1.5", NOTES_015_DE]],
        button: "Verstanden, los geht’s",
        versionColour: "rgb(200, 180, 255)",
      });
      assert.equal(calls.filter((c) => c.name === "mark_changelog_seen").length, 0, "nothing stored before the click");
      assert.equal(await lastSeen(studio), null);
      await page.click("#changelog-close-btn");
      await page.waitForSelector(".changelog-overlay", { state: "detached" });
      assert.equal(await lastSeen(studio), "0.1.8");
      await context.close();
      studio.stop();
      await studio.stopped();

      studio = await startStudio({ home });
      ({ context, page, calls } = await openPage(browser, studio));
      await pastChangelogTimer(calls);
      assert.equal(await changelog(page), null);
      // The version and the settings are read (the Audio tab reads the settings too); nothing is stored.
      const names = calls.map((c) => c.name);
      assert.ok(names.includes("studio_version") && names.includes("get_app_settings"), names.join(", "));
      assert.equal(names.filter((n) => n === "mark_changelog_seen").length, 0, "nothing stored again");
      await context.close();
      studio.stop();
    } finally {
      await browser.close();
      fs.rmSync(home, { recursive: true, force: true });
    }
  });

  test("the entries between the last seen and the running version, newest first, in the page's language", async () => {
    const cases = [
      { seen: "0.1.2", locale: "de-DE", versions: ["v0.1.5", "v0.1.4", "v0.1.3"], heading: "🎉 Was ist neu in Velmora Studio v0.1.8?" },
      { seen: "0.1.3", locale: "en-US", versions: ["v0.1.5", "v0.1.4"], heading: "🎉 What's new in Velmora Studio v0.1.8?",
        button: "Got it, let’s go", firstItem: "Audio source is automatically restored on restart" },
      { seen: "0.0.9", locale: "en-US", versions: ["v0.1.5", "v0.1.4", "v0.1.3", "v0.1.2", "v0.1.1"] },
    ];
    for (const c of cases) {
      await setLastSeen(shared.studio, c.seen);
      const { context, page, calls } = await openPage(shared.browser, shared.studio, { locale: c.locale });
      await page.waitForSelector(".changelog-overlay", { timeout: 10000 });
      const shown = await changelog(page);
      assert.deepEqual(shown.entries.map(([v]) => v), c.versions, c.seen);
      if (c.heading) assert.equal(shown.heading, c.heading);
      if (c.button) assert.equal(shown.button, c.button);
      if (c.firstItem) assert.equal(shown.entries[0][1][0], c.firstItem);
      // The overlay closes only by its button.
      await page.keyboard.press("Escape");
      await page.mouse.click(5, 5);
      assert.notEqual(await changelog(page), null);
      assert.equal(calls.filter((c2) => c2.name === "mark_changelog_seen").length, 0);
      await page.click("#changelog-close-btn");
      assert.equal(await lastSeen(shared.studio), "0.1.8");
      await context.close();
    }
  });

  test("a last seen version at or above the running one shows nothing and stores nothing; one with no newer entry is stored at once", async () => {
    const cases = [
      { seen: "0.1.8", marked: false },
      { seen: "0.1.10", marked: false },
      { seen: "1.0.0", marked: false },
      { seen: "0.1.5", marked: true },
      { seen: "0.1.7", marked: true },
    ];
    for (const c of cases) {
      await setLastSeen(shared.studio, c.seen);
      const { context, page, calls } = await openPage(shared.browser, shared.studio);
      await pastChangelogTimer(calls);
      if (c.marked) await waitFor("the version stored as seen", async () => (await lastSeen(shared.studio)) === "0.1.8");
      assert.equal(await changelog(page), null, c.seen);
      assert.equal(calls.some((call) => call.name === "mark_changelog_seen"), c.marked, c.seen);
      assert.equal(await lastSeen(shared.studio), c.marked ? "0.1.8" : c.seen, c.seen);
      await context.close();
    }
  });

  test("a running version inside the table bounds the entries; a failed call shows nothing and warns on the console", async () => {
    // The build's version is fixed at 0.1.8: an older running version is answered by the test.
    await setLastSeen(shared.studio, null);
    let opened = await openPage(shared.browser, shared.studio, {
      beforeLoad: (p) => answerCommand(p, "studio_version", { ok: true, value: "0.1.4" }),
    });
    await opened.page.waitForSelector(".changelog-overlay", { timeout: 10000 });
    const shown = await changelog(opened.page);
    assert.equal(shown.heading, "🎉 Was ist neu in Velmora Studio v0.1.4?");
    assert.deepEqual(shown.entries.map(([v]) => v), ["v0.1.4"]);
    await opened.context.close();

    const warnings = [];
    opened = await openPage(shared.browser, shared.studio, {
      beforeLoad: (p) => {
        p.on("console", (m) => m.type() === "warning" && warnings.push(m.text()));
        return answerCommand(p, "get_app_settings", { ok: false, error: "Einstellungen kaputt" });
      },
    });
    await pastChangelogTimer(opened.calls);
    await waitFor("the changelog's warning", () => warnings.length > 0);
    assert.equal(await changelog(opened.page), null);
    assert.deepEqual(warnings, ["Changelog-Modal: Einstellungen kaputt"]);
    assert.equal(opened.calls.some((c) => c.name === "mark_changelog_seen"), false);
    await opened.context.close();
    await setLastSeen(shared.studio, "0.1.8");
  });

  test("versions compare part by part as numbers", async () => {
    const { context, page } = await openPage(shared.browser, shared.studio);
    const cases = [
      ["0.1.10", "0.1.9", 1], ["0.1.9", "0.1.10", -1], ["0.1.8", "0.1.8", 0], ["", "0.0.0", 0], [null, "0.0.1", -1],
      ["1.x.3", "1.0.3", 0], ["0.1.8.9", "0.1.8", 0], ["2.0.0", "1.99.99", 1],
    ];
    const results = await page.evaluate((list) => list.map(([a, b]) => Math.sign(window.compareVersions(a, b))), cases);
    assert.deepEqual(results, cases.map(([, , expected]) => expected));
    await context.close();
  });
});

describe("update check", () => {
  const statusOf = (page) => page.evaluate(() => {
    const s = document.getElementById("update-status");
    const b = document.getElementById("btn-check-update");
    return [s.textContent, getComputedStyle(s).color, b.textContent, b.disabled];
  });
  const GREY = "rgb(125, 133, 144)";
  const AMBER = "rgb(196, 162, 76)";
  const GREEN = "rgb(134, 239, 172)";
  const answer = (status, more = {}) => ({ ok: true, value: { status, current_version: "0.1.8", available_version: null,
    release_notes: null, error: null, ...more } });

  test("the real program's answer to a manual check shows in the bar, the silent one stays quiet", async () => {
    await setLastSeen(shared.studio, "0.1.8");
    const real = await invokeDirect(shared.studio, "check_update").then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }));
    const { context, page, calls } = await openPage(shared.browser, shared.studio);
    for (let i = 0; i < 100 && !calls.some((c) => c.name === "check_update"); i++) await sleep(100);
    assert.ok(calls.some((c) => c.name === "check_update"), "the silent check runs after start");
    // The silent check's answer sets the status colour.
    await page.waitForFunction(() => document.getElementById("update-status").style.color !== "", null, { timeout: 10000 });
    const afterSilent = await statusOf(page);
    await page.click("#btn-check-update");
    await page.waitForFunction(() => !document.getElementById("btn-check-update").disabled);
    const afterManual = await statusOf(page);
    if (real.ok) {
      assert.equal(real.v.status, "dev_mode", "a build tree is no installation");
      assert.deepEqual(afterSilent, ["Dev-Build, kein Auto-Update", GREY, "Nach Updates suchen", false]);
      assert.deepEqual(afterManual, ["Dev-Build, kein Auto-Update", GREY, "Nach Updates suchen", false]);
    } else {
      assert.deepEqual(afterSilent, ["", AMBER, "Nach Updates suchen", false]);
      assert.deepEqual(afterManual,
        ["Fehler: " + real.e.message.replace(/^check_update: /, ""), AMBER, "Nach Updates suchen", false]);
    }
    assert.equal(calls.filter((c) => c.name === "check_update").length, 2);
    await context.close();
  });

  test("each status of a check, manual and silent, with its colour and its clearing", async () => {
    await setLastSeen(shared.studio, "0.1.8");
    // The states a release feed gives are answered by the test here.
    const cases = [
      { status: "up_to_date", manual: ["auf dem neuesten Stand", GREY], silent: ["auf dem neuesten Stand", GREY], clearsAfter: 4000 },
      { status: "no_feed", manual: ["Noch kein Release-Feed veröffentlicht", GREY], silent: ["", GREY], clearsAfter: 5000 },
      { status: "error", manual: ["Update-Server nicht erreichbar", AMBER], silent: ["", AMBER], clearsAfter: 5000 },
      { status: "dev_mode", manual: ["Dev-Build, kein Auto-Update", GREY], silent: ["Dev-Build, kein Auto-Update", GREY] },
      // Another copy installing an update is told either way; the manual answer goes, the next check asks again.
      { status: "busy", manual: ["Eine andere Kopie installiert gerade ein Update", AMBER],
        silent: ["Eine andere Kopie installiert gerade ein Update", AMBER], clearsAfter: 5000 },
    ];
    for (const c of cases) {
      const { context, page } = await openPage(shared.browser, shared.studio, {
        beforeLoad: (p) => answerCommand(p, "check_update", answer(c.status, { error: c.status === "up_to_date" ? null : "x" })),
      });
      await page.waitForFunction(() => document.getElementById("update-status").style.color !== "", null, { timeout: 10000 });
      assert.deepEqual((await statusOf(page)).slice(0, 2), c.silent, c.status + " silent");
      // The page's own clock stamps every change of the status: a busy machine may hold the clearing
      // back, never bring it forward, so the time it stayed shown is a bound that load cannot break.
      await page.evaluate(() => {
        const status = document.getElementById("update-status");
        status.replaceChildren();
        window.statusChanges = [];
        new MutationObserver(() => window.statusChanges.push([performance.now(), status.textContent]))
          .observe(status, { childList: true, characterData: true, subtree: true });
      });
      await page.click("#btn-check-update");
      await page.waitForFunction(() => !document.getElementById("btn-check-update").disabled);
      assert.deepEqual(await statusOf(page), [...c.manual, "Nach Updates suchen", false], c.status + " manual");
      if (c.clearsAfter) {
        await page.waitForFunction(() => document.getElementById("update-status").textContent === "", null, { timeout: 60000 });
        const changes = await page.evaluate(() => window.statusChanges);
        const shown = changes.find(([, text]) => text === c.manual[0]);
        const cleared = changes.find(([at, text]) => text === "" && shown && at >= shown[0]);
        assert.ok(shown && cleared && cleared[0] - shown[0] >= c.clearsAfter - 50,
          `${c.status}: shown for its time: ${JSON.stringify(changes)}`);
      } else {
        await sleep(5500);
        assert.equal((await statusOf(page))[0], c.manual[0], c.status + " stays");
      }
      assert.equal(await page.evaluate(() => document.getElementById("update-modal").hidden), true);
      await context.close();
    }
  });

  test("a found update opens the dialog with its notes as text; later hides it; a failed install is shown as text", async () => {
    // A published release is answered by the test; the install runs against the real program.
    await setLastSeen(shared.studio, "0.1.8");
    let reply = null;
    const { context, page, calls } = await openPage(shared.browser, shared.studio, {
      beforeLoad: (p) => p.route("**/invoke", (route) => {
        const call = JSON.parse(route.request().postData());
        if (call.name !== "check_update" || reply === null) return route.continue();
        return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(reply) });
      }),
    });
    // The silent check goes to the real program first; the dialogs below come from the button.
    await page.waitForFunction(() => document.getElementById("update-status").textContent !== "", null, { timeout: 10000 });
    for (const [i, name] of HOSTILE.entries()) {
      const en = i % 2 === 1;
      await page.selectOption("#lang-select", en ? "en" : "de");
      const notes = i === 0 ? "" : "## Neu\n- " + name + "\n- zweite Zeile";
      const version = i === 1 ? name : "0.1.9";
      const current = i === 2 ? name : "0.1.8";
      reply = answer("update_available", { available_version: version, current_version: current, release_notes: notes || null });
      await page.click("#btn-check-update");
      await page.waitForFunction(() => !document.getElementById("update-modal").hidden &&
        !document.getElementById("btn-check-update").disabled);
      const seen = await page.evaluate(() => ({
        title: document.getElementById("update-modal-title").textContent,
        body: document.getElementById("update-modal-body").textContent,
        strong: document.querySelector("#update-modal-body strong").textContent,
        notes: document.getElementById("update-modal-notes").textContent,
        notesHidden: document.getElementById("update-modal-notes").hidden,
        notesBreaks: getComputedStyle(document.getElementById("update-modal-notes")).whiteSpace,
        status: [document.getElementById("update-status").textContent, getComputedStyle(document.getElementById("update-status")).color],
        elements: document.querySelectorAll("#update-modal img, #update-modal svg, #update-modal iframe, #update-modal style, #update-modal b").length,
      }));
      assert.equal(seen.title, en ? `Update to v${version} available` : `Update auf v${version} verfügbar`, name);
      assert.equal(seen.strong, "v" + current, name);
      assert.ok(seen.body.startsWith(en ? `You are currently on v${current}.` : `Du hast aktuell v${current}.`), seen.body);
      assert.equal(seen.notes, notes, name);
      assert.equal(seen.notesHidden, notes === "", name);
      assert.equal(seen.notesBreaks, "pre-wrap");
      assert.deepEqual(seen.status, [en ? `Update ${version} available` : `Update ${version} verfügbar`, GREEN]);
      assert.equal(seen.elements, 0, name);
      assert.equal(await page.evaluate(() => window.__pwned), undefined, name);
      if (i > 2) {
        await page.click("#btn-update-cancel");
        assert.equal(await page.evaluate(() => document.getElementById("update-modal").hidden), true);
        continue;
      }
      // The install against the real program, which cannot update a build tree.
      const applies = calls.filter((c) => c.name === "apply_update").length;
      await page.click("#btn-update-apply");
      await page.waitForFunction((n) => document.querySelectorAll("#log .err").length > n &&
        !document.getElementById("btn-update-apply").disabled, i);
      const failed = await page.evaluate(() => ({
        body: document.getElementById("update-modal-body").textContent,
        colour: document.getElementById("update-modal-body").style.color,
        apply: document.getElementById("btn-update-apply").textContent,
        later: document.getElementById("btn-update-cancel").disabled,
      }));
      const [line, cls] = (await logLines(page)).at(-1);
      assert.match(line, /^Update failed: UpdateManager init: /);
      assert.equal(cls, "err");
      const error = line.slice("Update failed: ".length);
      assert.deepEqual(failed, { body: (en ? "Error: " : "Fehler: ") + error, colour: "rgb(255, 148, 144)",
        apply: en ? "Install now" : "Jetzt installieren", later: false });
      assert.equal(calls.filter((c) => c.name === "apply_update").length, applies + 1);
      assert.equal(await page.evaluate(() => document.getElementById("update-modal").hidden), false);
      await page.click("#btn-update-cancel");
    }
    await context.close();
  });
});
