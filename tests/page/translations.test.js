// The translation tables and the page's marks, read without a browser: both languages hold the same
// keys, and every key the page marks exists.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const DIST = path.resolve(__dirname, "../../dist");

// Loads i18n.js in a bare sandbox and returns its tables by walking t() over the German key list.
function loadModule(language) {
  const sandbox = {
    window: { localStorage: null },
    navigator: { language },
    document: { readyState: "loading", addEventListener() {} },
  };
  vm.runInNewContext(fs.readFileSync(path.join(DIST, "i18n.js"), "utf8"), sandbox);
  return sandbox.window.i18n;
}

function tableKeys(source, lang) {
  // The tables are plain object literals: group: { key: "text", ... }.
  const start = source.indexOf(`\n  ${lang}: {`);
  const end = source.indexOf("\n  },", start);
  const keys = [];
  let group = null;
  for (const line of source.slice(start, end).split("\n")) {
    const g = line.match(/^ {4}([a-z_]+): \{$/);
    if (g) group = g[1];
    const k = line.match(/^ {6}([a-z_0-9]+): "/);
    if (k) keys.push(group + "." + k[1]);
  }
  return keys;
}

test("both tables hold the same 182 keys in ten groups; German alone has the tracklist format", () => {
  const source = fs.readFileSync(path.join(DIST, "i18n.js"), "utf8");
  const de = tableKeys(source, "de");
  const en = tableKeys(source, "en");
  assert.equal(en.length, 182);
  assert.deepEqual(de.filter((k) => !en.includes(k)), ["streaming.np_file_format_vdj"]);
  assert.deepEqual(en.filter((k) => !de.includes(k)), []);
  assert.deepEqual([...new Set(en.map((k) => k.split(".")[0]))],
    ["header", "tabs", "audio", "streaming", "plugins", "native_info", "sources", "log", "update", "common"]);
  const en18n = loadModule("en-US");
  for (const key of en) assert.notEqual(en18n.t(key), key, key);
});

test("every key the page marks exists in both languages", () => {
  const page = fs.readFileSync(path.join(DIST, "index.html"), "utf8");
  const marked = [...page.matchAll(/data-i18n="([^"]+)"/g)].map((m) => m[1]);
  for (const m of page.matchAll(/data-i18n-attr="([^"]+)"/g)) {
    for (const pair of m[1].split(",")) marked.push(pair.split("=")[1].trim());
  }
  assert.ok(marked.length > 0);
  for (const lang of ["de-DE", "en-US"]) {
    const i18n = loadModule(lang);
    for (const key of marked) assert.notEqual(i18n.t(key), key, `${lang}: ${key}`);
  }
});

test("the German texts the markup carries are the table's own", () => {
  const page = fs.readFileSync(path.join(DIST, "index.html"), "utf8");
  const i18n = loadModule("de-DE");
  // An element's whole content up to its closing tag: texts with markup are compared as written.
  const marked = [...page.matchAll(/<([a-z0-9]+)\b[^>]*\bdata-i18n="([^"]+)"[^>]*>([\s\S]*?)<\/\1>/g)];
  assert.ok(marked.some((m) => m[3].includes("<code>")), "a text with markup is among them");
  for (const [, , key, content] of marked) {
    assert.equal(content, i18n.t(key), key);
  }
});
