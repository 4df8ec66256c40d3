// What the page tells about the stored profiles when the program could not use them as they were: a
// damaged profiles.json that was moved aside, and a password whose key file is gone. The real program
// on a home folder that outlives it, so that each start finds what the one before left.
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { startStudio, launchBrowser, openPage, invokeDirect, logLines, pageReady, showTab } = require("./harness");

const PROFILE = {
  name: "Haupt",
  protocol: "icecast2",
  server_url: "http://127.0.0.1:1",
  mount: "/live",
  source_password: "geheim-1",
  bitrate: 128,
  station_name: "Velmora FM",
  genre: "Jazz",
};

let home;
let browser;
before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-notices-"));
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  fs.rmSync(home, { recursive: true, force: true });
});

// Starts the program on the shared home, marks the release notes seen (their overlay would cover the
// page), runs `body` and stops the program again.
async function withStudio(body) {
  const studio = await startStudio({ home });
  try {
    await invokeDirect(studio, "mark_changelog_seen");
    await body(studio);
  } finally {
    studio.stop();
    await studio.stopped();
  }
}

// Opens the Streaming tab in the language, selects the profile again (a second list_profiles) and
// answers the warning lines of the log.
async function warningsAfterReselect(studio, locale, profileName) {
  const { context, page, calls } = await openPage(browser, studio, { locale });
  try {
    await pageReady(page);
    await showTab(page, "streaming");
    await page.waitForFunction(() => [...document.querySelectorAll("#log div")].some((l) => l.className === "warn"));
    if (profileName) {
      await page.selectOption("#profile-select", "");
      await page.selectOption("#profile-select", profileName);
      await page.waitForFunction((n) => [...document.querySelectorAll("#log div")].some((l) => l.textContent.endsWith("Profil \"" + n + "\" geladen")), profileName);
      assert.ok(calls.filter((c) => c.name === "list_profiles").length >= 2, "the list was asked for again");
    }
    return (await logLines(page)).filter(([, cls]) => cls === "warn").map(([text]) => text);
  } finally {
    await context.close();
  }
}

describe("stored profiles the program could not use", () => {
  test("a password whose key file is gone is told once, in the page's language", async () => {
    await withStudio((studio) => invokeDirect(studio, "save_profile", { profile: PROFILE }));
    const key = path.join(home, ".local/share/velmora-studio/secret.key");
    fs.renameSync(key, key + ".saved");
    await withStudio(async (studio) => {
      const cases = [
        { locale: "de-DE", text: "Das gespeicherte Passwort des Profils \"Haupt\" ließ sich nicht lesen (Schlüsseldatei fehlt oder passt nicht); es bleibt erhalten, solange das Feld leer bleibt" },
        { locale: "en-US", text: "The stored password of profile \"Haupt\" could not be read (key file missing or not matching); it is kept as long as the field stays empty" },
      ];
      for (const c of cases) {
        assert.deepEqual(await warningsAfterReselect(studio, c.locale, "Haupt"), [c.text], c.locale);
      }
    });
    fs.renameSync(key + ".saved", key);
    await withStudio(async (studio) => {
      const store = await invokeDirect(studio, "list_profiles");
      assert.equal(store.profiles[0].source_password, "geheim-1", "the key back, the password opens again");
      assert.deepEqual(store.unreadable_secrets, []);
    });
  });

  test("a damaged profiles.json is told once with the name it was moved to, at every start that met one", async () => {
    const config = path.join(home, ".config/velmora-studio");
    const cases = [
      { locale: "de-DE", bytes: "{\"profiles\":[", backup: "profiles.json.bak",
        text: (p) => "Die gespeicherten Profile (profiles.json) waren beschädigt (EOF while parsing a value at line 1 column 14) und liegen jetzt in " + p },
      { locale: "en-US", bytes: "kaputt", backup: "profiles.json.1.bak",
        text: (p) => "The stored profiles (profiles.json) were damaged (expected value at line 1 column 1) and now lie in " + p },
    ];
    for (const c of cases) {
      fs.writeFileSync(path.join(config, "profiles.json"), c.bytes);
      await withStudio(async (studio) => {
        const backup = path.join(config, c.backup);
        const warnings = await warningsAfterReselect(studio, c.locale, null);
        assert.deepEqual(warnings, [c.text(backup)], c.locale);
        assert.equal(fs.readFileSync(backup, "utf8"), c.bytes);
      });
    }
  });
});
