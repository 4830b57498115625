// The viewer's figure: how many subtitle lines show translated, and how long after a
// line appears its translation shows. The extension plays a 60-second video with 20
// lines of ordinary subtitle length in a headless Chromium, through the native host and
// the real llama-server on a model of a 0.6B chat model's shape quantized to Q5_K_M (as
// real models are shipped; random weights), with look-ahead off and on, in three
// settings measured in one run:
//   quiet   the 24-token prompt of the catalog models, nothing else running;
//   slow    the chat prompt a user's model gets (64 tokens a line): a model about as
//           slow as the lines;
//   busy    the 24-token prompt beside four busy loops.
// Reported per setting and mode: lines shown translated, the time from a line becoming
// active to a translation on screen (p50, p90, max), and the inferences wasted
// (completions llama-server started minus those whose answer went back to Kestrova,
// which caches and stores every one it gets), counted by a recording proxy in front of
// llama-server (recording_llama_server.mjs), not by the helper. And what the viewer
// pays in frames: the video frames the browser dropped during the play
// (getVideoPlaybackQuality()), per mode, and in the first setting also with the
// extension off, side by side.
//
// Usage: node bench/viewer_bench.mjs PATH-TO-KESTROVA MODEL.gguf
// Environment: KESTROVA_TEST_LLAMA_SERVER (the llama-server), CHROMIUM (optional),
// VIEWER_SETTINGS (optional: a comma-separated subset of quiet,slow,busy), VIEWER_KEEP
// (optional: keep the recordings and the helper's log).
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
process.env.KESTROVA_BINARY = path.resolve(process.argv[2] || "");
const model = path.resolve(process.argv[3] || "");
const { extensionId, kestrova, launch, privateFolders, processesWith, waitFor } = await import(
  path.join(here, "../tests/e2e/harness.mjs"));
const extensionDir = path.resolve(here, "../extension");

const lines = [
  "Where were you last night?", "I was at the station, waiting for the last train.",
  "The last train left at midnight.", "I know. I missed it by a minute.", "Then how did you get home?",
  "I walked along the river until the sun came up.", "You could have called me.",
  "My phone had no battery left.", "We were worried sick about you.", "I'm sorry. It won't happen again.",
  "Did anyone see you on the way?", "Only an old man feeding the ducks.", "At four in the morning?",
  "He said he couldn't sleep either.", "Let's get you something warm to drink.", "Is there any coffee left?",
  "I made a fresh pot an hour ago.", "You always know what I need.", "Sit down before you fall over.",
  "Thank you for waiting up for me.",
];
const time = (t) => {
  const s = Math.floor(t);
  const ms = Math.round((t - s) * 1000);
  return `00:00:${String(s).padStart(2, "0")}.${String(ms).padStart(3, "0")}`;
};
// One line every 3 seconds, each shown for 2.4 seconds.
const vtt = "WEBVTT\n\n" + lines.map((text, i) => `${i + 1}\n${time(i * 3 + 0.5)} --> ${time(i * 3 + 2.9)}\n${text}\n`).join("\n");
const page = `<!doctype html><html><head><meta charset="utf-8"></head><body>
<video id="v" src="video.webm" muted width="640" height="360">
<track kind="subtitles" src="lines.vtt" srclang="en" default></video>
<script>
window.records = [];
const video = document.getElementById("v");
const track = video.textTracks[0];
let current = null;
const overlayText = () => {
  const overlay = document.querySelector("kestrova-overlay");
  if (!overlay || !overlay.isConnected) return "";
  return [...overlay.shadowRoot.querySelectorAll(".line:not(.status)")].map((l) => l.textContent).join("|");
};
track.addEventListener("cuechange", () => {
  const cue = track.activeCues[0];
  if (current && !current.shownAt) current.untranslated = true;
  current = cue ? { text: cue.text, activeAt: performance.now(), before: overlayText() } : null;
  if (current) window.records.push(current);
});
const poll = () => {
  if (current && !current.shownAt) {
    const now = overlayText();
    if (now && now !== current.before) current.shownAt = performance.now();
  }
  requestAnimationFrame(poll);
};
requestAnimationFrame(poll);
</script></body></html>`;

function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

const settings = [
  { name: "quiet", label: "quiet, 24-token prompt", model: "user/bench", busy: 0 },
  { name: "slow", label: "chat prompt (as slow as the lines)", model: "user/bench-chat", busy: 0 },
  { name: "busy", label: "24-token prompt, four busy loops", model: "user/bench", busy: 4 },
].filter((setting) => !process.env.VIEWER_SETTINGS || process.env.VIEWER_SETTINGS.split(",").includes(setting.name));

// Inferences llama-server started, and of them those delivered and given up.
function inferences(logFile) {
  const lines = fs.existsSync(logFile) ? fs.readFileSync(logFile, "utf8").trim().split("\n").filter(Boolean) : [];
  const entries = lines.map((line) => JSON.parse(line));
  const started = entries.filter((e) => e.started).length;
  const delivered = entries.filter((e) => e.delivered).length;
  return { started, delivered, wasted: started - delivered };
}

async function main() {
  const { root, folders, data, profile } = privateFolders("viewer-bench");
  const site = path.join(root, "site");
  fs.mkdirSync(site);
  execFileSync("ffmpeg", ["-loglevel", "error", "-f", "lavfi", "-i", "color=c=0x34506b:s=640x360:d=62:r=10",
    "-c:v", "libvpx", "-b:v", "100k", "-y", path.join(site, "video.webm")]);
  fs.writeFileSync(path.join(site, "lines.vtt"), vtt);
  fs.writeFileSync(path.join(site, "index.html"), page);
  const server = http.createServer((request, response) => {
    const file = path.join(site, path.basename(new URL(request.url, "http://x").pathname) || "index.html");
    if (!fs.existsSync(file)) return response.writeHead(404).end();
    const body = fs.readFileSync(file);
    response.writeHead(200, { "Content-Length": body.length, "Accept-Ranges": "none" });
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const id = extensionId(extensionDir);
  kestrova(folders, ["install", "--browser", "chromium", "--extension-id", id]);
  // The model as a user adds one: with the catalog models' prompt, and with the chat
  // prompt a general chat model gets.
  kestrova(folders, ["model", "add", model, "--name", "bench", "--prompt", "subtitle-v1"]);
  kestrova(folders, ["model", "add", model, "--name", "bench-chat", "--prompt", "chat-v1"]);
  try {
    for (const setting of settings) {
      kestrova(folders, ["model", "use", setting.model]);
      const results = {};
      if (setting === settings[0]) {
        kestrova(folders, ["cache", "clear"]);
        const r = await play(setting, false, { root, folders, data, profile, id, server }, false);
        console.log(`${setting.label}, extension off:  video frames dropped ${r.frames.dropped} of ${r.frames.total}`);
      }
      for (const lookAhead of [false, true]) {
        // The translation store would answer the second mode from the first one's work.
        kestrova(folders, ["cache", "clear"]);
        const label = `${setting.label}, look-ahead ${lookAhead ? "on " : "off"}`;
        results[lookAhead ? "on" : "off"] = await play(setting, lookAhead, { root, folders, data, profile, id, server });
        const r = results[lookAhead ? "on" : "off"];
        const line = `${label}: ${r.shown} of ${r.records} lines shown translated, display latency ` +
          `p50 ${percentile(r.latencies, 50).toFixed(0)} ms, p90 ${percentile(r.latencies, 90).toFixed(0)} ms, ` +
          `max ${r.latencies.length ? Math.max(...r.latencies).toFixed(0) : NaN} ms; ` +
          `inferences started ${r.inferences.started}, delivered ${r.inferences.delivered}, wasted ${r.inferences.wasted}; ` +
          `video frames dropped ${r.frames.dropped} of ${r.frames.total}` +
          (r.untranslated.length ? ` (untranslated: lines ${r.untranslated.join(", ")})` : "");
        console.log(line);
      }
    }
  } finally {
    server.close();
    // VIEWER_KEEP=1 keeps the recordings and the helper's log for a look.
    if (process.env.VIEWER_KEEP) console.log(`kept: ${root}`);
    else fs.rmSync(root, { recursive: true, force: true });
  }
}

// One play of the video in a browser (and so a helper, with an empty cache) of its own;
// `enabled` false plays it with translation turned off in the options.
async function play(setting, lookAhead, { root, folders, data, profile, id, server }, enabled = true) {
  const log = path.join(root, `llama-${setting.name}-${lookAhead ? "on" : "off"}.jsonl`);
  const { context, worker } = await launch(profile, extensionDir, {
    ...folders, KESTROVA_BACKEND: "cpu", KESTROVA_LLAMA_SERVER_CPU: path.join(here, "recording_llama_server.mjs"),
    RECORDING_LLAMA_SERVER: process.env.KESTROVA_TEST_LLAMA_SERVER, RECORDING_LLAMA_LOG: log,
  }, ["--autoplay-policy=no-user-gesture-required"]);
  const busy = [];
  let result;
  try {
    await worker.evaluate(([on, translate]) => chrome.storage.local.set({ lookAhead: on, contextLines: 1, enabled: translate }),
      [lookAhead, enabled]);
    // The helper and its llama-server are started first, as for a viewer who opened
    // the options page once: the figures are of translation, not of start-up.
    const options = await context.newPage();
    await options.goto(`chrome-extension://${id}/options.html`);
    const ready = await waitFor(async () => {
      if ((await options.textContent("#health")).startsWith("Ready")) return true;
      await options.click("#refresh");
      return false;
    }, 60000);
    const health = await options.textContent("#health");
    await options.close();
    if (!ready) throw new Error(`the helper did not become ready: ${health}`);
    for (let i = 0; i < setting.busy; i++) {
      const loop = spawn("sh", ["-c", "while :; do :; done"], { stdio: "ignore" });
      busy.push(loop);
    }
    const tab = await context.newPage();
    await tab.goto(`http://127.0.0.1:${server.address().port}/index.html`);
    await tab.waitForFunction(() => document.querySelector("video").readyState >= 2, null, { timeout: 30000 });
    await tab.waitForTimeout(1000);
    await tab.evaluate(() => document.querySelector("video").play());
    await tab.waitForFunction(() => document.querySelector("video").ended, null, { timeout: 120000 });
    await tab.waitForTimeout(500);
    const records = await tab.evaluate(() => window.records);
    const frames = await tab.evaluate(() => {
      const quality = document.querySelector("video").getVideoPlaybackQuality();
      return { dropped: quality.droppedVideoFrames, total: quality.totalVideoFrames };
    });
    await tab.close();
    const latencies = records.filter((r) => r.shownAt).map((r) => r.shownAt - r.activeAt);
    const untranslated = records.filter((r) => !r.shownAt).map((r) => lines.indexOf(r.text) + 1);
    result = { latencies, untranslated, records: records.length, shown: latencies.length, frames };
  } finally {
    for (const loop of busy) loop.kill("SIGKILL");
    await context.close();
    await waitFor(() => processesWith(data).length === 0, 15000);
  }
  return { ...result, inferences: inferences(log) };
}

await main();
