// Steps on the Audio tab that several page tests take, done the way a user does them.
const TIME = /^\[\d\d:\d\d:\d\d\] /;

// The log pane's lines without their time, with their class.
function logLines(page) {
  return page.evaluate(() =>
    [...document.getElementById("log").children].map((l) => ({ text: l.textContent, cls: l.className })),
  ).then((lines) => lines.map((l) => ({ text: l.text.replace(TIME, ""), cls: l.cls })));
}

// Waits for a log line holding `part`; a time-out names the lines the pane holds.
async function waitForLog(page, part, timeout = 20000) {
  try {
    await page.waitForFunction((p) => [...document.getElementById("log").children].some((l) => l.textContent.includes(p)),
      part, { timeout });
  } catch {
    const lines = await logLines(page).catch(() => []);
    throw new Error(`no log line with "${part}"; the pane holds:\n` + lines.map((l) => l.text).join("\n"));
  }
}

// The main source list has arrived (or the page gave up on it).
function waitForDevices(page) {
  return page.waitForFunction(() => {
    const select = document.getElementById("source");
    return select.options.length > 0 && select.options[0].dataset.i18n === undefined;
  });
}

async function startCaptureFrom(page, deviceId) {
  await page.selectOption("#source", deviceId);
  await page.click("#captureBtn");
  await page.waitForFunction(() => window.isCapturing, null, { timeout: 20000 });
}

// Records with the recording button until the page shows `kb` KB written (a minute at most: on a busy
// machine the capture and the encoder may lag behind the clock for a while); returns the file, its size
// text and the output line.
async function recordUntilKb(page, kb) {
  await page.click("#encodeBtn");
  await page.waitForFunction((least) => {
    const m = document.getElementById("encoder-status").textContent.match(/^encoding · (\d+\.\d) KB$/);
    return m && Number(m[1]) >= least;
  }, kb, { timeout: 60000 });
  const count = await page.evaluate(() => document.getElementById("log").children.length);
  await page.click("#encodeBtn");
  await page.waitForFunction((n) => {
    const lines = [...document.getElementById("log").children].slice(n);
    return lines.some((l) => l.textContent.includes("Encoding gestoppt"));
  }, count);
  const line = (await logLines(page)).slice(count).find((l) => l.text.startsWith("Encoding gestoppt"));
  const m = line.text.match(/^Encoding gestoppt, (\d+\.\d) KB MP3 geschrieben: (.+)$/);
  if (!m || line.cls !== "ok") throw new Error("unexpected stop line: " + JSON.stringify(line));
  return { kb: m[1], path: m[2], output: await page.textContent("#encoder-output") };
}

module.exports = { logLines, waitForLog, waitForDevices, startCaptureFrom, recordUntilKb };
