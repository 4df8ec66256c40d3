// Run by the tabs window test inside the real window's page (--test-page-script): starts a capture
// with an additional source and loads the test gain plug-in (from window.velmoraPluginDir, which the
// test puts in front of this script) the way a user does, shows each tab in turn, at the window's
// minimum size reports every pair of visible controls that overlap, and at last opens the plug-in's
// editor. Each step is reported through the ping command, whose text the program logs; the test takes
// its screenshot and then presses "n" for the next.
(async () => {
  const shell = window.__SHELL__;
  const report = (text) => shell.invoke("ping", { text: "probe: " + text });
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (condition, what) => {
    for (let i = 0; i < 300; i++) {
      if (condition()) return;
      await sleep(100);
    }
    await report("gave up waiting for " + what);
    throw new Error(what);
  };
  const $ = (id) => document.getElementById(id);
  const choose = (select, value) => {
    select.value = value;
    select.dispatchEvent(new Event("change"));
  };
  const showTab = (name) => document.querySelector(`.tab[data-tab-target='${name}']`).click();
  const nextKey = () => new Promise((resolve) => {
    const onKey = (e) => {
      if (e.key !== "n") return;
      document.removeEventListener("keydown", onKey, true);
      resolve();
    };
    document.addEventListener("keydown", onKey, true);
  });

  await until(() => [...$("source").options].some((o) => o.value === "out::Velmora F32"), "the device list");
  choose($("source"), "out::Velmora F32");
  $("captureBtn").click();
  await until(() => window.isCapturing, "the capture");
  await until(() => $("add-source-select").options.length > 1, "the source list");
  choose($("add-source-select"), "out::Studio::Bus");
  $("addSourceBtn").click();
  await until(() => document.querySelector(".src-row"), "the source row");
  await until(() => parseFloat($("meter-l").style.width) > 10, "the meters");

  showTab("plugins");
  $("vst3SettingsToggle").click();
  $("vst3-custom-paths").value = window.velmoraPluginDir;
  $("vst3SavePathsBtn").click();
  await until(() => $("vst3-settings-status").textContent.startsWith("Gespeichert"), "the scan path");
  $("vst3SettingsToggle").click();
  $("vst3RescanBtn").click();
  const gainOption = () => [...document.querySelectorAll(".chain-slot:first-child option")]
    .find((o) => o.textContent.startsWith("Velmora Test Gain ·"));
  await until(gainOption, "the scanned gain in the slot select");
  choose(document.querySelector(".chain-slot:first-child .chain-plugin-select"), gainOption().value);
  document.querySelector(".chain-slot:first-child .chain-load-btn").click();
  await until(() => $("chain-status-line").textContent.startsWith("🟢 1/4"), "the gain in slot 1 with audio");

  for (const tab of ["audio", "streaming", "plugins"]) {
    showTab(tab);
    const next = nextKey();
    await report("shown " + tab);
    await next;
  }
  // The chain card stands below the plug-in list.
  $("chain-slots").scrollIntoView();
  const next = nextKey();
  await report("shown the chain");
  await next;
  document.querySelector(".main").scrollTop = 0;

  // The test now makes the window as small as it may be.
  await report("waiting for the minimum size");
  await until(() => window.innerWidth <= 720, "the minimum size");
  await sleep(500);
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== "hidden";
  };
  for (const tab of ["audio", "streaming", "plugins"]) {
    showTab(tab);
    await sleep(300);
    const panel = document.querySelector(`.tab-panel[data-tab='${tab}']`);
    const controls = [...panel.querySelectorAll("button, select, input:not([type=checkbox]), textarea, label.toggle-pill")]
      .filter(visible);
    const problems = [];
    const main = document.querySelector(".main").getBoundingClientRect();
    const name = (el) => el.id || el.className || el.tagName;
    controls.forEach((a, i) => {
      const ra = a.getBoundingClientRect();
      if (ra.left < main.left - 0.5 || ra.right > main.right + 0.5) problems.push(name(a) + " outside the panel");
      for (const b of controls.slice(i + 1)) {
        const rb = b.getBoundingClientRect();
        const w = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
        const h = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
        if (w > 1 && h > 1) problems.push(name(a) + " overlaps " + name(b));
      }
    });
    await report(`at ${window.innerWidth}x${window.innerHeight} ${tab}: ${controls.length} controls, ` +
      (problems.length ? "problems: " + problems.join("; ") : "no overlap"));
    const next = nextKey();
    await report("small " + tab);
    await next;
  }
  showTab("plugins");
  document.querySelector(".chain-slot:first-child .chain-gui-btn").click();
  await until(() => $("log").textContent.includes("Slot 1: GUI geöffnet"), "the editor");
  await report("editor opened");
  await report("done");
})();
