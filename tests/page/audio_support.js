// What the Audio tab's tests need beside the page: the private PulseAudio server of with-pulse.sh
// (sinks, tone players), the tone measurement of recordings, and a way back to a quiet program.
const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const TONE = process.env.VELMORA_TONE;
const TONE_LEVELS = path.resolve(__dirname, "../support/tone_levels.py");

function pactl(...args) {
  return execFileSync("pactl", args, { encoding: "utf8" }).trim();
}

// A null sink whose description (the device name the program reports) is `description`, any text.
// The description passes two quoting layers: the module's arguments and the property list.
function loadSink(sinkName, description, { rate = 48000, channels = 2 } = {}) {
  const inner = description.replace(/\\/g, "\\\\").replace(/"/g, '\\"').replace(/'/g, "\\'");
  const id = pactl("load-module", "module-null-sink", `sink_name=${sinkName}`, `rate=${rate}`,
    `channels=${channels}`, "format=float32le", `sink_properties='device.description="${inner}"'`);
  return { id, unload: () => pactl("unload-module", id) };
}

// Plays a sine until stopped; resolves once the player's stream exists, with the pid that owns it.
// `program` may name a copy of the player (an application under another file name).
function startTone({ sink, freq = 440, amp = 0.5, name, program = TONE } = {}) {
  if (!TONE) throw new Error("VELMORA_TONE must name the velmora-tone binary");
  const args = ["--freq", String(freq), "--amp", String(amp)];
  if (sink) args.push("--sink", sink);
  if (name !== undefined) args.push("--name", name);
  const child = spawn(program, args, { stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("tone player not ready: " + err)), 15000);
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`tone player ended with ${code}: ${err}`));
    });
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/ready (\d+)/);
      if (!m) return;
      clearTimeout(timer);
      child.removeAllListeners("exit");
      resolve({
        pid: Number(m[1]),
        stop() {
          child.kill("SIGTERM");
        },
      });
    });
  });
}

// The player copied under another file name, so that the application list names it so.
function toneCopy(fileName) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-app-"));
  const copy = path.join(dir, fileName);
  fs.copyFileSync(TONE, copy);
  fs.chmodSync(copy, 0o755);
  return { program: copy, remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// The amplitude of each frequency in an audio file (median over 0.1 s windows).
function toneLevels(file, freqs) {
  const out = execFileSync("python3", [TONE_LEVELS, file, ...freqs.map(String)], { encoding: "utf8" });
  return out.trim().split("\n").map(Number);
}

// Stops what an earlier test left running in the shared program, through the page's own invoke.
async function quietStudio(page) {
  await page.evaluate(async () => {
    const call = (name, args) => window.__SHELL__.invoke(name, args).catch(() => undefined);
    await call("stop_capture");
    await call("clear_main_capture_exclude");
    for (const s of (await call("list_audio_sources")) || []) await call("remove_audio_source", { args: { id: s.id } });
    await call("set_recording_dir", { dir: null });
  });
}

module.exports = { pactl, loadSink, startTone, toneCopy, toneLevels, quietStudio };
