// Lint of the page's scripts. The rule that matters most: text that comes from a command must never
// become markup, so every write of HTML (innerHTML, outerHTML, insertAdjacentHTML, document.write, ...)
// is an error unless a reviewed exception says why it is safe.
const js = require("@eslint/js");
const globals = require("globals");
const html = require("eslint-plugin-html");
const noUnsanitized = require("eslint-plugin-no-unsanitized");

module.exports = [
  {
    files: ["dist/**/*.js", "dist/**/*.html", "tests/page/fixtures/**/*.html", "tests/shell/**/*.js"],
    plugins: { html, "no-unsanitized": noUnsanitized },
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "script",
      globals: { ...globals.browser, i18n: "readonly" },
    },
    rules: {
      ...js.configs.recommended.rules,
      "no-unsanitized/method": "error",
      "no-unsanitized/property": "error",
      "no-unused-vars": ["error", { varsIgnorePattern: "^(is[A-Z]|on[A-Z]|set[A-Z])", caughtErrors: "none" }],
    },
  },
  {
    files: ["tests/page/**/*.js", "eslint.config.js"],
    // Test code runs in node; the callbacks it hands to the page run in the browser beside the page's script.
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "commonjs",
      globals: { ...globals.node, ...globals.browser, log: "readonly", setCapturing: "readonly", setStreaming: "readonly" },
    },
    rules: { ...js.configs.recommended.rules },
  },
];
