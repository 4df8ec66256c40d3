// Run by streaming_window_test.sh inside the real window's page (--test-page-script): puts a stream on
// the air from the Streaming tab, then waits for the window to be made smaller and reports whether the
// page fits, then, on the test's sign, opens the update dialog. Each step is reported through the ping command, whose text
// the program logs. The test writes the server's address and password over the placeholders.
(async () => {
  const shell = window.__SHELL__;
  const report = (text) => shell.invoke("ping", { text: "probe: " + text });
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (what, check, seconds = 30) => {
    for (let i = 0; i < seconds * 10; i++) {
      if (check()) return true;
      await sleep(100);
    }
    await report("timed out: " + what);
    return false;
  };
  // Everything that shows lies inside the window: no sideways scrolling anywhere, bars in view.
  const fits = () => {
    const main = document.querySelector(".main");
    const wide = [...document.querySelectorAll(".app *")].filter((el) => el.getBoundingClientRect().right > window.innerWidth + 0.5 &&
      el.getClientRects().length > 0 && !el.closest("[hidden]"));
    const bar = document.querySelector(".version-bar").getBoundingClientRect();
    return main.scrollWidth <= main.clientWidth && document.documentElement.scrollWidth <= window.innerWidth &&
      wide.length === 0 && bar.bottom <= window.innerHeight + 0.5 ? "fits" : "overflows " +
      wide.slice(0, 3).map((el) => el.id || el.className || el.tagName).join(",");
  };
  try {
    await shell.invoke("mark_changelog_seen", {});
    await shell.invoke("start_capture", { deviceId: "out::Velmora F32" });
    window.setCapturing(true);
    document.querySelector(".tab[data-tab-target='streaming']").click();
    const set = (id, value) => {
      const el = document.getElementById(id);
      el.value = value;
      el.dispatchEvent(new Event("change"));
    };
    set("protocol", "icecast2");
    set("server-url", "@SERVER_URL@");
    set("mount", "/fenster");
    set("source-password", "@PASSWORD@");
    document.getElementById("song-title").value = "Nova Lane, Midnight Drive";
    document.getElementById("play").click();
    if (!(await until("live", () => document.getElementById("status").textContent === "Live" &&
      document.getElementById("stream-listen").textContent !== ""))) return;
    document.getElementById("songUpdateBtn").click();
    if (!(await until("title", () => document.getElementById("song-status").textContent.startsWith("✓")))) return;
    await report("live " + fits());
    if (!(await until("the small window", () => window.innerWidth === 720 && window.innerHeight === 560))) return;
    await sleep(500);
    await report("small " + fits());
    // The test takes its screenshot, then widens the window for a moment as the sign to go on.
    if (!(await until("the sign", () => window.innerWidth > 720, 60))) return;
    await report("sign seen");
    if (!(await until("the small window again", () => window.innerWidth === 720 && window.innerHeight === 560))) return;
    window.showUpdateModal({ status: "update_available", current_version: "0.1.8", available_version: "0.1.9",
      release_notes: "- Neue Titel-Erkennung für HTTP-Quellen\n- Schnelleres Wiederverbinden\n- Kleinere Korrekturen im Streaming-Tab",
      error: null });
    await sleep(300);
    const card = document.querySelector(".update-card").getBoundingClientRect();
    await report("modal " + (card.left >= 0 && card.right <= window.innerWidth && card.top >= 0 &&
      card.bottom <= window.innerHeight ? "fits" : "overflows"));
  } catch (e) {
    await report("failed " + e);
  }
})();
