// The viewer's figure: how long after a subtitle line appears its translation shows.
// The extension plays a 60-second video with 20 lines of ordinary subtitle length in a
// headless Chromium, through the native host and the real llama-server on a model of a
// 0.6B chat model's shape quantized to Q5_K_M (as real models are shipped; random
// weights), once with look-ahead on and once with it off, in one run. Reported per
// mode: the time from a line becoming active to a translation on screen (p50, p90, max)
// and the lines that ended untranslated.
//
// Usage: node bench/viewer_bench.mjs PATH-TO-KESTROVA MODEL.gguf
// Environment: KESTROVA_TEST_LLAMA_SERVER (the llama-server), CHROMIUM (optional).
import { execFileSync } from "node:child_process";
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
  // The model as a user adds one, with the catalog models' prompt.
  kestrova(folders, ["model", "add", model, "--name", "bench", "--prompt", "subtitle-v1"]);
  kestrova(folders, ["model", "use", "user/bench"]);
  const results = {};
  // A browser (and so a helper, with an empty cache) of its own for each mode.
  for (const lookAhead of [false, true]) {
    const { context, worker } = await launch(profile, extensionDir, {
      ...folders, KESTROVA_BACKEND: "cpu", KESTROVA_LLAMA_SERVER_CPU: process.env.KESTROVA_TEST_LLAMA_SERVER,
    }, ["--autoplay-policy=no-user-gesture-required"]);
    try {
      await worker.evaluate((on) => chrome.storage.local.set({ lookAhead: on, contextLines: 1 }), lookAhead);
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
      const tab = await context.newPage();
      await tab.goto(`http://127.0.0.1:${server.address().port}/index.html`);
      await tab.waitForFunction(() => document.querySelector("video").readyState >= 2, null, { timeout: 30000 });
      await tab.waitForTimeout(1000);
      await tab.evaluate(() => document.querySelector("video").play());
      await tab.waitForFunction(() => document.querySelector("video").ended, null, { timeout: 120000 });
      await tab.waitForTimeout(500);
      const records = await tab.evaluate(() => window.records);
      await tab.close();
      const latencies = records.filter((r) => r.shownAt).map((r) => r.shownAt - r.activeAt);
      const untranslated = records.filter((r) => !r.shownAt).map((r) => lines.indexOf(r.text) + 1);
      results[lookAhead ? "on" : "off"] = { latencies, untranslated };
      const label = lookAhead ? "look-ahead on " : "look-ahead off";
      console.log(`${label}: display latency p50 ${percentile(latencies, 50).toFixed(0)} ms, ` +
        `p90 ${percentile(latencies, 90).toFixed(0)} ms, max ${Math.max(...latencies).toFixed(0)} ms; ` +
        `${untranslated.length} of ${records.length} lines ended untranslated` +
        (untranslated.length ? ` (lines ${untranslated.join(", ")})` : ""));
    } finally {
      await context.close();
      await waitFor(() => processesWith(data).length === 0, 15000);
    }
  }
  try {
    const on = results.on.latencies;
    const off = results.off.latencies;
    console.log(`p50 off/on ${(percentile(off, 50) / Math.max(1, percentile(on, 50))).toFixed(1)}x, ` +
      `p90 off/on ${(percentile(off, 90) / Math.max(1, percentile(on, 90))).toFixed(1)}x`);
  } finally {
    server.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

await main();
