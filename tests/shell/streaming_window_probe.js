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
  // The signs in front of labels come from the installed fonts: the one of the native-protocol button is
  // drawn as itself, not as the empty box of a code point no font has; the icons of the tabs and of the
  // Streaming tab's buttons come from the colour emoji font, which ignores the fill colour (a plain font
  // would draw them all in the red they are filled with).
  const signs = () => {
    const draw = (sign, el) => {
      const canvas = document.createElement("canvas");
      canvas.width = canvas.height = 48;
      const g = canvas.getContext("2d");
      g.font = `32px ${getComputedStyle(el).fontFamily}`;
      g.fillStyle = "#f00";
      g.fillText(sign, 4, 36);
      return g.getImageData(0, 0, 48, 48).data;
    };
    const first = (el) => String.fromCodePoint(el.textContent.trim().codePointAt(0));
    const problems = [];
    const info = document.getElementById("native-info-btn");
    const box = draw("\u0378", info);
    if (draw(first(info), info).every((v, i) => v === box[i])) problems.push(first(info) + " drawn as the empty box");
    const iconed = [...document.querySelectorAll(".tab, .tab-panel[data-tab='streaming'] button")]
      .filter((el) => /^\p{Extended_Pictographic}/u.test(el.textContent.trim()));
    for (const el of iconed) {
      const px = draw(first(el), el);
      let coloured = 0;
      for (let i = 0; i < px.length; i += 4) if (px[i + 3] > 128 && (px[i + 1] > 60 || px[i + 2] > 60)) coloured++;
      if (coloured < 50) problems.push(first(el) + " not in colour");
    }
    return problems.length ? problems.join("; ") : `drawn (${iconed.length} icons)`;
  };
  try {
    await shell.invoke("mark_changelog_seen", {});
    await shell.invoke("start_capture", { deviceId: "out::Velmora F32" });
    window.setCapturing(true);
    document.querySelector(".tab[data-tab-target='streaming']").click();
    await report("signs " + signs());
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
