// Text from commands reaches the page only as text, and the test bridge answers only its own page.
const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const http = require("node:http");
const fs = require("node:fs");
const path = require("node:path");
const { execFileSync, spawnSync } = require("node:child_process");
const { startStudio, openPage, answerCommand, sharedStudioAndBrowser, pageReady } = require("./harness");

const HOSTILE = JSON.parse(fs.readFileSync(path.join(__dirname, "fixtures/hostile-names.json"), "utf8"));
const ROOT = path.resolve(__dirname, "../..");

const shared = sharedStudioAndBrowser();

function request(method, pathName, { host = shared.studio.host, body } = {}) {
  const [hostname, port] = shared.studio.host.split(":");
  return new Promise((resolve, reject) => {
    const headers = { Host: host };
    if (body !== undefined) headers["Content-Length"] = Buffer.byteLength(body);
    const req = http.request({ hostname, port, method, path: pathName, headers }, (res) => {
      let data = "";
      res.on("data", (d) => (data += d));
      res.on("end", () => resolve({ status: res.statusCode, body: data }));
    });
    req.on("error", reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

describe("hostile names", () => {
  test("a command's texts are shown as text, never run as markup", async () => {
    for (const name of HOSTILE) {
      const { context, page } = await openPage(shared.browser, shared.studio, {
        beforeLoad: (p) =>
          answerCommand(p, "version", { ok: true, value: { name, version: "0.1.8", build_mode: "release" } }),
      });
      await pageReady(page);
      const seen = await page.evaluate((text) => {
        log(text, "err");
        window.i18n.setLang(window.i18n.getLang() === "de" ? "en" : "de");
        return {
          label: document.getElementById("version-label").textContent,
          line: document.getElementById("log").lastElementChild.textContent.replace(/^\[[\d:]+\] /, ""),
          injected: document.body.querySelectorAll("img, svg, iframe, style, b, :not(body) > script").length,
          pwned: window.__pwned,
          bodyShown: getComputedStyle(document.body).display,
        };
      }, name);
      assert.equal(seen.label, `${name} v0.1.8 · RELEASE`, name);
      assert.equal(seen.line, name, name);
      assert.equal(seen.injected, 0, name);
      assert.equal(seen.pwned, undefined, name);
      assert.equal(seen.bodyShown, "block", name);
      await context.close();
    }
  });

  test("an error text from a command is logged as text", async () => {
    const name = HOSTILE[0];
    const { context, page } = await openPage(shared.browser, shared.studio, {
      beforeLoad: (p) => answerCommand(p, "version", { ok: false, error: name }),
    });
    await page.waitForFunction(() => [...document.querySelectorAll("#log div")].some((l) => l.textContent.includes("Backend")));
    const seen = await page.evaluate(() => ({
      line: [...document.querySelectorAll("#log div")].find((l) => l.textContent.includes("Backend")).textContent,
      images: document.querySelectorAll("img").length,
      pwned: window.__pwned,
    }));
    assert.ok(seen.line.endsWith("Backend nicht erreichbar: " + name));
    assert.equal(seen.images, 0);
    assert.equal(seen.pwned, undefined);
    await context.close();
  });
});

describe("lint", () => {
  test("the page's scripts pass, and the rule against unsanitized markup is live", () => {
    const eslint = path.join(ROOT, "node_modules/.bin/eslint");
    const pageTests = fs.readdirSync(__dirname).filter((f) => f.endsWith(".js")).map((f) => "tests/page/" + f);
    execFileSync(eslint, ["dist", "eslint.config.js", "tests/shell", ...pageTests], { cwd: ROOT, stdio: "pipe" });
    const bad = spawnSync(eslint, ["tests/page/fixtures/unsafe-markup.html"], { cwd: ROOT, encoding: "utf8" });
    assert.equal(bad.status, 1, bad.stdout + bad.stderr);
    assert.match(bad.stdout, /no-unsanitized\/property/);
    assert.match(bad.stdout, /no-unsanitized\/method/);
  });
});

describe("test bridge", () => {
  test("serves the page and answers calls only with the token and its own Host", async () => {
    const invoke = JSON.stringify({ op: "invoke", name: "studio_version", args: {} });
    const cases = [
      { what: "page with token", method: "GET", path: `/${shared.studio.token}/index.html`, status: 200 },
      { what: "module with token", method: "GET", path: `/${shared.studio.token}/i18n.js`, status: 200 },
      { what: "call with token", method: "POST", path: `/${shared.studio.token}/invoke`, body: invoke, status: 200 },
      { what: "page without token", method: "GET", path: "/index.html", status: 403 },
      { what: "call without token", method: "POST", path: "/invoke", body: invoke, status: 403 },
      { what: "call with a wrong token", method: "POST", path: `/${"0".repeat(shared.studio.token.length)}/invoke`,
        body: invoke, status: 403 },
      { what: "call with a shortened token", method: "POST", path: `/${shared.studio.token.slice(1)}/invoke`, body: invoke,
        status: 403 },
      { what: "call with Host localhost", method: "POST", path: `/${shared.studio.token}/invoke`, body: invoke,
        host: "localhost:" + shared.studio.host.split(":")[1], status: 403 },
      { what: "call with a foreign Host", method: "POST", path: `/${shared.studio.token}/invoke`, body: invoke,
        host: "evil.example", status: 403 },
    ];
    for (const c of cases) {
      const res = await request(c.method, c.path, { host: c.host, body: c.body });
      assert.equal(res.status, c.status, c.what);
      if (c.status === 403) assert.doesNotMatch(res.body, /0\.1\.8/, c.what);
    }
    const ok = await request("POST", `/${shared.studio.token}/invoke`, { body: invoke });
    assert.deepEqual(JSON.parse(ok.body), { ok: true, value: "0.1.8" });
    const unknown = await request("POST", `/${shared.studio.token}/invoke`,
      { body: JSON.stringify({ op: "invoke", name: "Version", args: {} }) });
    assert.equal(JSON.parse(unknown.body).ok, false);
    const page = await request("GET", `/${shared.studio.token}/index.html`);
    assert.ok(page.body.indexOf("__SHELL__") < page.body.indexOf('src="i18n.js"'), "the shell is injected first");
  });

  test("each launch has its own token", async () => {
    const second = await startStudio();
    try {
      assert.notEqual(second.token, shared.studio.token);
      assert.match(second.token, /^[0-9a-f]{48}$/);
    } finally {
      second.stop();
    }
  });
});
