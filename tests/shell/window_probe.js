// Run by the window test inside the real window's page (--test-page-script): asks for what the window
// must refuse and reports each outcome through the ping command, whose text the program logs.
(async () => {
  const shell = window.__SHELL__;
  const report = (text) => shell.invoke("ping", { text: "probe: " + text });
  for (const url of ["file:///etc/passwd", "javascript:void(0)", "/etc/passwd", "velmora://app/index.html"]) {
    await shell.openUrl(url).then(
      () => report("opened " + url),
      (e) => report("refused " + url + " with " + typeof e),
    );
  }
  const opened = window.open("https://example.invalid/", "_blank");
  await report("window.open " + (opened ? "opened" : "refused"));
  const answer = await window.confirm("Wirklich?"); // the test closes the box: no
  await report("confirm answered " + answer);
  const folder = await shell.pickFolder({ title: "Ordner für die Probe" }); // the test cancels it
  await report("pickFolder answered " + folder);
  window.location.href = "https://example.invalid/";
  setTimeout(() => report("still on " + window.location.href), 1500);
})();
