// Run by bench/page_cpu.sh inside the real window's page (--test-page-script): reports once the page
// has started, and on the key "c" starts a capture with four additional sources through the page's
// own controls, then reports again.
(async () => {
  const shell = window.__SHELL__;
  const report = (text) => shell.invoke("ping", { text: "bench: " + text });
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const $ = (id) => document.getElementById(id);
  const until = async (condition) => {
    while (!condition()) await sleep(100);
  };
  const choose = (select, value) => {
    select.value = value;
    select.dispatchEvent(new Event("change"));
  };
  await until(() => [...$("add-source-select").options].some((o) => o.value === "out::Bench D"));
  await report("page ready");
  await new Promise((resolve) => document.addEventListener("keydown", (e) => e.key === "c" && resolve()));
  choose($("source"), "out::Velmora F32");
  $("captureBtn").click();
  await until(() => window.isCapturing);
  for (const [i, id] of ["out::Bench A", "out::Bench B", "out::Bench C", "out::Bench D"].entries()) {
    choose($("add-source-select"), id);
    $("addSourceBtn").click();
    await until(() => document.querySelectorAll(".src-row").length === i + 1);
  }
  await report("capturing with 4 sources");
})();
