// The companion extension end to end, as a user runs it: `kestrova install --browser
// chromium` registers the helper for the extension in extension/, a headless Chromium
// loads it unpacked, and the helper runs a stand-in llama-server (fake_llama_server.mjs)
// as its managed runtime. The options page must show the helper ready and list both
// catalog models and one the user added, and sets two earlier lines as context; then a page served on loopback
// adds a video with a WebVTT track, the video plays, and the overlay must show each cue's
// translation in turn, never the answer the helper flagged as superseded, with the two
// earlier cues, oldest first, as context in every prompt, and
// the helper's failure to translate the last cue as a status line.
// A screenshot of the overlay is saved to $KESTROVA_TEST_ARTIFACTS when it is set.
//
// Environment: KESTROVA_BINARY (the executable), CHROMIUM (default /usr/bin/chromium),
// KESTROVA_TEST_ARTIFACTS (optional folder for the screenshot).
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { binary, check, extensionId, kestrova, launch, privateFolders, processesWith, run, waitFor } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const extensionDir = path.resolve(here, "../../extension");
const fakeLlamaServer = path.join(here, "fake_llama_server.mjs");
const artifacts = process.env.KESTROVA_TEST_ARTIFACTS;

// Cue 2 is answered slowly and cue 3 starts while it is translated: the helper flags
// cue 2's answer as superseded, and the overlay draws it all the same while cue 2 still
// shows (two speakers, two lines). Cues 6 to 8 are held by the stand-in server past
// their end: each is cancelled when it ends, and the third in a row brings the
// "slower than the subtitles" line.
const subtitles = `WEBVTT

1
00:00:00.300 --> 00:00:01.500
Hello there.

2
00:00:01.700 --> 00:00:04.600
<v Anna>Wait for me.</v>

3
00:00:02.100 --> 00:00:04.600
Where are you going?

4
00:00:04.800 --> 00:00:06.200
I'll be <i>right</i> back.

5
00:00:06.400 --> 00:00:07.500
Nobody can translate this.

6
00:00:07.600 --> 00:00:08.000
Hold this line.

7
00:00:08.100 --> 00:00:08.500
Hold the door.

8
00:00:08.600 --> 00:00:09.000
Hold your horses.
`;

// The look-ahead page's track: 20 short lines, one every half second.
const aheadSubtitles = "WEBVTT\n\n" + Array.from({ length: 20 }, (_, i) => {
  const start = 0.5 * (i + 1) - 0.2;
  const time = (t) => `00:00:0${t.toFixed(3)}`.replace(/^00:00:0(\d\d)/, "00:00:$1");
  return `${i + 1}\n${time(start)} --> ${time(start + 0.4)}\nLine ${i + 1}.\n`;
}).join("\n");

const aheadPage = `<!doctype html><html><head><meta charset="utf-8"></head><body>
<video id="v" src="video.webm" muted width="640" height="360">
<track kind="subtitles" src="ahead.vtt" srclang="en" label="English" default></video>
<script>
window.shownAt = {};
const track = document.getElementById("v").textTracks[0];
track.addEventListener("cuechange", () => {
  for (const cue of track.activeCues) window.shownAt[cue.text] ??= Date.now();
});
</script></body></html>`;

// Cues that set their own line (MediaElement puts every cue three lines up): the
// browser draws them there, and the translation must go above them, not on them.
const linePage = `<!doctype html><html><head><meta charset="utf-8"><style>body { margin: 0; }</style></head><body>
<video id="v" src="video.webm" muted width="640" height="360">
<track kind="subtitles" src="line.vtt" srclang="en" label="English" default></video></body></html>`;
const lineSubtitles = `WEBVTT

00:00:00.300 --> 00:00:09.000 line:-3
Hello there.
`;

// Sites that fetch their subtitle file themselves and draw the lines in an element of
// their own: one fetches TTML with times in ticks (ten million a second) and lines of
// two rows, one fetches WebVTT through XMLHttpRequest as bytes. 20 lines as on the look-ahead page.
const siteCueTimes = (i) => [0.5 * (i + 1) - 0.2, 0.5 * (i + 1) + 0.2];
const siteTtml = `<?xml version="1.0" encoding="utf-8"?>
<tt xmlns="http://www.w3.org/ns/ttml" xmlns:ttp="http://www.w3.org/ns/ttml#parameter" ttp:tickRate="10000000" xml:lang="en">
<body><div>
${Array.from({ length: 20 }, (_, i) => {
    const [start, end] = siteCueTimes(i).map((t) => `${Math.round(t * 1e7)}t`);
    return `<p xml:id="c${i + 1}" begin="${start}" end="${end}">Tick ${i + 1},<br/>said the clock.</p>`;
  }).join("\n")}
</div></body></tt>`;
const siteVtt = "WEBVTT\n\n" + Array.from({ length: 20 }, (_, i) => {
  const [start, end] = siteCueTimes(i).map((t) => `00:00:${t.toFixed(3).padStart(6, "0")}`);
  return `${start} --> ${end}\n<i>Fetched</i> line ${i + 1}.\n`;
}).join("\n");
const sitePage = (load, { source = 'src="video.webm"', scripts = "" } = {}) => `<!doctype html><html><head><meta charset="utf-8">
${scripts}</head><body>
<div style="position:relative;width:640px;height:360px">
<video id="v" ${source} muted width="640" height="360"></video>
<div id="captions" style="position:absolute;left:0;right:0;bottom:24px;text-align:center;color:#fff;font:20px sans-serif"></div>
</div>
<script>
window.shownAt = {};
const video = document.getElementById("v");
const box = document.getElementById("captions");
let cues = [];
${load}
function draw() {
  const t = video.currentTime;
  const cue = cues.find((c) => c.start <= t && t < c.end);
  const html = cue ? cue.lines.join("<br>") : "";
  if (box.innerHTML !== html) {
    box.innerHTML = html;
    if (cue) window.shownAt[cue.lines.join(" ")] ??= Date.now();
  }
  requestAnimationFrame(draw);
}
requestAnimationFrame(draw);
</script></body></html>`;
// A site that changes video without reloading: after its third line, it fetches the
// next film's subtitle file and puts that film in the same <video>.
const switchVtt = "WEBVTT\n\n" + Array.from({ length: 20 }, (_, i) => {
  const [start, end] = siteCueTimes(i).map((t) => `00:00:${t.toFixed(3).padStart(6, "0")}`);
  return `${start} --> ${end}\nNext film line ${i + 1}.\n`;
}).join("\n");
// An HLS stream (hls.js, the picture in fMP4 segments) whose subtitles are WebVTT
// segments of 2 s listed in a media playlist: the player reads them as it plays and the
// page draws the lines it parses. Each segment's cue times count from the segment's
// start, tied to the stream's time by its X-TIMESTAMP-MAP.
const hlsSegments = Array.from({ length: 5 }, (_, segment) => "WEBVTT\n" +
  `X-TIMESTAMP-MAP=MPEGTS:${segment * 2 * 90000},LOCAL:00:00:00.000\n\n` +
  Array.from({ length: 4 }, (_, j) => {
    const i = segment * 4 + j;
    const [start, end] = siteCueTimes(i).map((t) => `00:00:${(t - segment * 2).toFixed(3).padStart(6, "0")}`);
    return `${start} --> ${end}\nSegment line ${i + 1}.\n`;
  }).join("\n"));
const hlsSubtitlePlaylist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n" +
  "#EXT-X-PLAYLIST-TYPE:VOD\n" + hlsSegments.map((_, i) => `#EXTINF:2.000,\nsubs${i}.vtt\n`).join("") + "#EXT-X-ENDLIST\n";
const hlsMaster = `#EXTM3U
#EXT-X-VERSION:6
#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID="subs",NAME="English",LANGUAGE="en",DEFAULT=YES,AUTOSELECT=YES,URI="subs.m3u8"
#EXT-X-STREAM-INF:BANDWIDTH=120000,RESOLUTION=640x360,CODECS="vp09.00.10.08",SUBTITLES="subs"
hls-video.m3u8
`;
const sitePages = {
  "site-ttml.html": sitePage(`fetch("site.ttml").then((r) => r.text()).then((text) => {
  const xml = new DOMParser().parseFromString(text, "application/xml");
  cues = [...xml.getElementsByTagNameNS("*", "p")].map((p) => ({
    start: parseInt(p.getAttribute("begin")) / 1e7, end: parseInt(p.getAttribute("end")) / 1e7,
    lines: [...p.childNodes].filter((n) => n.nodeType === 3).map((n) => n.nodeValue),
  }));
});`),
  "site-switch.html": sitePage(`const load = (file) => fetch(file).then((r) => r.text()).then((text) => {
  cues = text.split("\\n\\n").slice(1).map((block) => {
    const [times, line] = block.split("\\n");
    const [start, end] = times.split(" --> ").map((t) => Number(t.slice(6)));
    return { start, end, lines: [line] };
  });
});
load("site-xhr.vtt").then(() => {
  const next = () => {
    if (video.currentTime < 1.6) return;
    video.removeEventListener("timeupdate", next);
    cues = [];
    load("site-switch.vtt").then(() => {
      video.src = "video.webm?next";
      video.play();
    });
  };
  video.addEventListener("timeupdate", next);
});`),
  "site-xhr.html": sitePage(`const request = new XMLHttpRequest();
request.open("GET", "site-xhr.vtt");
request.responseType = "arraybuffer"; // as players that read every part as bytes
request.onload = () => {
  cues = new TextDecoder().decode(request.response).split("\\n\\n").slice(1).map((block) => {
    const [times, line] = block.split("\\n");
    const [start, end] = times.split(" --> ").map((t) => Number(t.slice(6)));
    return { start, end, lines: [line.replace(/<[^>]+>/g, "")] };
  });
};
request.send();`),
  "site-hls.html": sitePage(`const hls = new Hls({ renderTextTracksNatively: false });
hls.on(Hls.Events.CUES_PARSED, (event, data) => {
  for (const cue of data.cues) cues.push({ start: cue.startTime, end: cue.endTime, lines: [cue.text] });
});
hls.loadSource(location.hash === "#es" ? "master-es.m3u8" : "master.m3u8");
hls.attachMedia(video);`, { source: "", scripts: '<script src="hls.min.js"></script>' }),
};

// Shaka Player with its own interface, playing the HLS stream with subtitles of one
// long line per segment: by default it draws the lines itself (in its text container,
// raised above its control bar while that shows); with "#native" the browser draws them
// from a native track. Its control bar stays in place, transparent, while hidden.
const shakaSegments = Array.from({ length: 5 }, (_, i) => "WEBVTT\n" +
  `X-TIMESTAMP-MAP=MPEGTS:${i * 2 * 90000},LOCAL:00:00:00.000\n\n` +
  `00:00:00.200 --> 00:00:01.800\nShaka line ${i + 1}.\n`);
const shakaSubtitlePlaylist = hlsSubtitlePlaylist.replace(/subs(\d)\.vtt/g, "shaka-subs$1.vtt");
const shakaMaster = hlsMaster.replace("subs.m3u8", "shaka-subs.m3u8");
const shakaPage = `<!doctype html><html><head><meta charset="utf-8"><link rel="stylesheet" href="controls.css">
<script src="shaka-player.ui.js"></script><style>body { margin: 0; }</style></head><body>
<div id="c" style="width:640px;height:360px;margin:20px"><video id="v" muted width="640" height="360"></video></div>
<script>
(async () => {
  const video = document.getElementById("v");
  const player = new shaka.Player();
  if (location.hash === "#native") player.configure("textDisplayFactory", (p) => new shaka.text.NativeTextDisplayer(p));
  const ui = new shaka.ui.Overlay(player, document.getElementById("c"), video);
  ui.configure({ fadeDelay: 0.5 });
  await player.attach(video);
  await player.load("shaka-master.m3u8");
  const [track] = player.getTextTracks();
  if (track) player.selectTextTrack(track);
})();
window.controlsShown = () => document.querySelector(".shaka-controls-container")?.getAttribute("shown") === "true";
window.controlsBox = () => document.querySelector(".shaka-bottom-controls").getBoundingClientRect();
window.captionBoxes = () => [...document.querySelectorAll(".shaka-text-container span")].map((e) => e.getBoundingClientRect());
</script></body></html>`;

// The slow-machine pages: eight lines of 1.6 s, one every 3 s, that the stand-in server
// answers one at a time in 3 s each ("Slow ..."), and one it answers in 8 s ("Hold ..."),
// played once with look-ahead off and once on (with their own words, so that the second
// play does not find the first one's answers).
const slowSubtitles = (mode) => "WEBVTT\n\n" + Array.from({ length: 8 }, (_, i) => {
  const start = 3 * i + 0.3;
  const time = (t) => `00:00:${t.toFixed(3).padStart(6, "0")}`;
  const text = i === 2 ? `Hold this line (${mode}).` : `Slow line ${i + 1} (${mode}).`;
  return `${i + 1}\n${time(start)} --> ${time(start + 1.6)}\n${text}\n`;
}).join("\n");

const slowPage = (mode) => `<!doctype html><html><head><meta charset="utf-8"></head><body>
<video id="v" src="long.webm" muted width="640" height="360">
<track kind="subtitles" src="slow-${mode}.vtt" srclang="en" default></video>
<script>
window.records = [];
const track = document.getElementById("v").textTracks[0];
let current = null;
const overlayNow = () => {
  const overlay = document.querySelector("kestrova-overlay");
  if (!overlay || !overlay.isConnected) return "";
  return [...overlay.shadowRoot.querySelectorAll(".line:not(.status)")].map((l) => l.textContent).join("|");
};
track.addEventListener("cuechange", () => {
  const cue = track.activeCues[0];
  current = cue ? { text: cue.text, shown: false, before: overlayNow() } : null;
  if (current) window.records.push(current);
});
setInterval(() => {
  if (current && !current.shown && overlayNow() && overlayNow() !== current.before) current.shown = true;
}, 20);
</script></body></html>`;

// The seek page: two lines well after the start that the stand-in server holds 8 s each
// ("Hold ..."), so that their look-ahead requests are still out when the viewer seeks.
const seekSubtitles = `WEBVTT

1
00:00:10.000 --> 00:00:11.000
Hold the first (seek).

2
00:00:12.000 --> 00:00:13.000
Hold the second (seek).
`;

const seekPage = `<!doctype html><html><head><meta charset="utf-8"></head><body>
<video id="v" src="long.webm" muted width="320" height="180">
<track kind="subtitles" src="seek.vtt" srclang="en" default></video></body></html>`;

// What the player pages play: two cues, long enough to pause inside one.
const playerSubtitles = `WEBVTT

1
00:00:00.300 --> 00:00:04.000
Hello there.

2
00:00:04.200 --> 00:00:09.000
Where are you going?
`;

// Pages made with players installed from npm (tests/e2e/package.json): video.js with its
// defaults (captions drawn from its own track list), and Plyr (the track hidden, captions
// drawn by the player).
const playerPages = {
  "videojs.html": `<!doctype html><html><head><meta charset="utf-8"><link rel="stylesheet" href="video-js.min.css">
<style>body { margin: 0; } .video-js { margin: 20px; }</style></head><body>
<video id="v" class="video-js" controls muted preload="auto" width="640" height="360">
<source src="video.webm" type="video/webm">
<track kind="subtitles" src="player-subtitles.vtt" srclang="en" label="English" default></video>
<script src="video.min.js"></script>
<script>
window.player = videojs("v");
window.captionsOff = () => { for (const track of Array.from(player.textTracks())) track.mode = "disabled"; };
window.captionBoxes = () => [...document.querySelectorAll(".vjs-text-track-cue > div")].map((e) => e.getBoundingClientRect());
window.controlsBox = () => document.querySelector(".vjs-control-bar").getBoundingClientRect();
</script></body></html>`,
  "plyr.html": `<!doctype html><html><head><meta charset="utf-8"><link rel="stylesheet" href="plyr.css">
<style>body { margin: 0; } .plyr { margin: 20px; width: 640px; }</style></head><body>
<video id="v" controls muted playsinline>
<source src="video.webm" type="video/webm">
<track kind="captions" src="player-subtitles.vtt" srclang="en" label="English" default></video>
<script src="plyr.min.js"></script>
<script>
window.player = new Plyr("#v", { captions: { active: true, language: "en", update: false }, clickToPlay: false });
window.captionsOff = () => player.toggleCaptions(false);
window.captionBoxes = () => [...document.querySelectorAll(".plyr__caption")].map((e) => e.getBoundingClientRect());
window.controlsBox = () => document.querySelector(".plyr__controls").getBoundingClientRect();
</script></body></html>`,
};

// Lines the stand-in server holds 8 s, a gap between each: on a player page every one
// ends unanswered while the player's caption element comes and goes. Each player has
// its own words: answers that came late for one page must not be there for the next.
const playerHoldSubtitles = (player) => `WEBVTT

00:00:00.300 --> 00:00:01.300
Hold ${player} line 1.

00:00:01.900 --> 00:00:02.900
Hold ${player} line 2.

00:00:03.500 --> 00:00:04.500
Hold ${player} line 3.

00:00:05.100 --> 00:00:06.100
Hold ${player} line 4.

00:00:06.700 --> 00:00:07.700
Hold ${player} line 5.
`;

const page = `<!doctype html>
<html><head><meta charset="utf-8"><title>Kestrova subtitle test</title>
<style>body { margin: 0; background: #fff; } video { display: block; margin: 20px; }</style></head>
<body><h1>A video</h1><div id="player"></div>
<script>
// The video arrives after the page has loaded, as players add theirs.
window.addVideo = () => {
  const video = document.createElement("video");
  video.src = "video.webm";
  video.muted = true;
  video.controls = true;
  video.width = 640;
  video.height = 360;
  const track = document.createElement("track");
  track.kind = "subtitles";
  track.srclang = "en";
  track.label = "English";
  track.src = "subtitles.vtt";
  track.default = true;
  video.append(track);
  document.getElementById("player").append(video);
};
</script></body></html>`;

function serve(folder) {
  const types = {
    ".html": "text/html; charset=utf-8", ".vtt": "text/vtt; charset=utf-8", ".webm": "video/webm",
    ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml",
    ".m3u8": "application/vnd.apple.mpegurl", ".m4s": "video/iso.segment", ".mp4": "video/mp4",
  };
  const requested = new Map(); // file name -> how many times it was asked for
  const server = http.createServer((request, response) => {
    const name = path.basename(new URL(request.url, "http://127.0.0.1").pathname) || "index.html";
    requested.set(name, (requested.get(name) || 0) + 1);
    const file = path.join(folder, name);
    if (!fs.existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    const body = fs.readFileSync(file);
    const type = types[path.extname(name)] || "application/octet-stream";
    // Ranges, so that the video can be seeked.
    const range = /^bytes=(\d+)-(\d*)$/.exec(request.headers.range || "");
    if (range) {
      const start = Number(range[1]);
      const end = range[2] ? Math.min(Number(range[2]), body.length - 1) : body.length - 1;
      response.writeHead(206, {
        "Content-Type": type, "Accept-Ranges": "bytes", "Content-Length": end - start + 1,
        "Content-Range": `bytes ${start}-${end}/${body.length}`,
      });
      response.end(body.subarray(start, end + 1));
      return;
    }
    response.writeHead(200, { "Content-Type": type, "Accept-Ranges": "bytes", "Content-Length": body.length });
    response.end(body);
  });
  server.requested = requested;
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// Opens a page of the test site in `page` and waits until its video can play; `play`
// starts it.
async function openVideo(page, server, name, play = true) {
  await page.goto(`http://127.0.0.1:${server.address().port}/${name}`);
  await page.waitForFunction(() => document.querySelector("video")?.readyState >= 2, null, { timeout: 15000 });
  if (play) await page.evaluate(() => document.querySelector("video").play());
}

// The overlay's lines as the page sees them ("" when there is no overlay).
function overlayText() {
  const overlay = document.querySelector("kestrova-overlay");
  if (!overlay || !overlay.isConnected || !overlay.shadowRoot) return "";
  return [...overlay.shadowRoot.querySelectorAll(".line")].map((line) => line.textContent).join(" | ");
}

async function main() {
  const { root, folders, data, profile } = privateFolders("subtitles");
  let server = null;
  let context = null;
  try {
    const site = path.join(root, "site");
    fs.mkdirSync(site);
    execFileSync("ffmpeg", [
      "-loglevel", "error", "-f", "lavfi", "-i", "color=c=0x34506b:s=640x360:d=10:r=10",
      "-c:v", "libvpx", "-b:v", "100k", "-y", path.join(site, "video.webm"),
    ]);
    fs.writeFileSync(path.join(site, "subtitles.vtt"), subtitles);
    fs.writeFileSync(path.join(site, "index.html"), page);
    fs.writeFileSync(path.join(site, "player-subtitles.vtt"), playerSubtitles);
    fs.writeFileSync(path.join(site, "ahead.vtt"), aheadSubtitles);
    fs.writeFileSync(path.join(site, "ahead.html"), aheadPage);
    execFileSync("ffmpeg", [
      "-loglevel", "error", "-f", "lavfi", "-i", "color=c=0x34506b:s=320x180:d=26:r=5",
      "-c:v", "libvpx", "-b:v", "50k", "-y", path.join(site, "long.webm"),
    ]);
    for (const mode of ["off", "on"]) {
      fs.writeFileSync(path.join(site, `slow-${mode}.vtt`), slowSubtitles(mode));
      fs.writeFileSync(path.join(site, `slow-${mode}.html`), slowPage(mode));
    }
    fs.writeFileSync(path.join(site, "seek.vtt"), seekSubtitles);
    fs.writeFileSync(path.join(site, "seek.html"), seekPage);
    for (const [name, html] of Object.entries(playerPages)) {
      fs.writeFileSync(path.join(site, name), html);
      fs.writeFileSync(path.join(site, `hold-${name}`), html.replace("player-subtitles.vtt", `hold-${name}.vtt`));
      fs.writeFileSync(path.join(site, `hold-${name}.vtt`), playerHoldSubtitles(path.basename(name, ".html")));
    }
    fs.writeFileSync(path.join(site, "site.ttml"), siteTtml);
    fs.writeFileSync(path.join(site, "line.html"), linePage);
    fs.writeFileSync(path.join(site, "line.vtt"), lineSubtitles);
    fs.writeFileSync(path.join(site, "site-xhr.vtt"), siteVtt);
    fs.writeFileSync(path.join(site, "site-switch.vtt"), switchVtt);
    for (const [name, html] of Object.entries(sitePages)) fs.writeFileSync(path.join(site, name), html);
    execFileSync("ffmpeg", [
      "-loglevel", "error", "-f", "lavfi", "-i", "color=c=0x34506b:s=640x360:d=10:r=10",
      "-c:v", "libvpx-vp9", "-b:v", "100k", "-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod",
      "-hls_segment_type", "fmp4", "-hls_segment_filename", path.join(site, "hls-video%d.m4s"),
      "-hls_fmp4_init_filename", "hls-init.mp4", "-y", path.join(site, "hls-video.m3u8"),
    ]);
    fs.writeFileSync(path.join(site, "master.m3u8"), hlsMaster);
    fs.writeFileSync(path.join(site, "subs.m3u8"), hlsSubtitlePlaylist);
    // The same lines as a Spanish rendition, by the multivariant playlist's word alone.
    fs.writeFileSync(path.join(site, "master-es.m3u8"),
      hlsMaster.replace('LANGUAGE="en"', 'LANGUAGE="es"').replace("subs.m3u8", "subs-other.m3u8"));
    fs.writeFileSync(path.join(site, "subs-other.m3u8"), hlsSubtitlePlaylist);
    hlsSegments.forEach((text, i) => fs.writeFileSync(path.join(site, `subs${i}.vtt`), text));
    fs.writeFileSync(path.join(site, "shaka-master.m3u8"), shakaMaster);
    fs.writeFileSync(path.join(site, "shaka-subs.m3u8"), shakaSubtitlePlaylist);
    shakaSegments.forEach((text, i) => fs.writeFileSync(path.join(site, `shaka-subs${i}.vtt`), text));
    fs.writeFileSync(path.join(site, "shaka.html"), shakaPage);
    const modules = path.join(here, "node_modules");
    for (const file of ["video.js/dist/video.min.js", "video.js/dist/video-js.min.css", "plyr/dist/plyr.min.js",
      "plyr/dist/plyr.css", "plyr/dist/plyr.svg", "hls.js/dist/hls.min.js",
      "shaka-player/dist/shaka-player.ui.js", "shaka-player/dist/controls.css"]) {
      fs.copyFileSync(path.join(modules, file), path.join(site, path.basename(file)));
    }
    server = await serve(site);
    const url = `http://127.0.0.1:${server.address().port}/index.html`;

    const id = extensionId(extensionDir);
    const installed = kestrova(folders, ["install", "--browser", "chromium", "--extension-id", id, "--path", binary]);
    check("install registers the extension's ID", installed.startsWith("\u2713 Chromium integration installed"), installed);
    // The selected model's file only has to exist: the stand-in server never reads it.
    const models = path.join(data, "kestrova", "models");
    fs.mkdirSync(models, { recursive: true });
    // (of the catalog's size, so that it counts as downloaded; sparse, so it costs nothing).
    const selected = path.join(models, "Marlo-EN-ZH-TW-0.6B-Q5_K_M.gguf");
    fs.writeFileSync(selected, "GGUF");
    fs.truncateSync(selected, 381332736);
    // A model of the user's own: a GGUF header (version 3, one tensor, one entry) is all
    // that `model add` reads of it.
    const own = Buffer.alloc(1024);
    own.write("GGUF", 0, "latin1");
    own.writeUInt32LE(3, 4);
    own.writeBigUInt64LE(1n, 8);
    own.writeBigUInt64LE(1n, 16);
    const ownFile = path.join(root, "My-Chat-Model.Q4_K_M.gguf");
    fs.writeFileSync(ownFile, own);
    const addedOwn = kestrova(folders, ["model", "add", ownFile]);
    check("model add takes a local GGUF file", addedOwn.includes("\u2713 Model added"), addedOwn);
    const llamaLog = path.join(root, "llama-requests.jsonl");
    const hostEnv = {
      ...folders,
      KESTROVA_BACKEND: "cpu",
      KESTROVA_LLAMA_SERVER_CPU: fakeLlamaServer,
      KESTROVA_FAKE_LLAMA_LOG: llamaLog,
    };
    const launched = await launch(profile, extensionDir, hostEnv, ["--autoplay-policy=no-user-gesture-required"]);
    context = launched.context;
    const worker = launched.worker;
    // Before anything started the helper: pages that load with translation or look-ahead
    // turned off must not start it.
    await checkSettingsFirst(context, server, worker, data);

    // The options page: health (this also starts the helper and its server) and models.
    const options = await context.newPage();
    await options.goto(`chrome-extension://${id}/options.html`);
    const ready = await waitFor(async () => {
      const text = await options.textContent("#health");
      if (text.startsWith("Ready")) return true;
      await options.click("#refresh");
      return false;
    }, 30000);
    check("options page shows the helper ready", ready, await options.textContent("#health"));
    await options.waitForSelector("#models tbody tr", { timeout: 10000 });
    const channels = await options.$$eval("#models tbody tr", (rows) => rows.map((row) => row.dataset.channel));
    check("options page lists both catalog models and the user's own",
      channels.join(",") === "stable,1.7b,user/my-chat-model.q4_k_m", JSON.stringify(channels));
    const ownRow = await options.textContent("#models tbody tr:nth-child(3)");
    check("the user's model is marked as theirs", ownRow.includes("your model"), ownRow);
    const firstRow = await options.textContent("#models tbody tr");
    check("the selected model is marked in use", firstRow.includes("(in use)"), firstRow);
    // Sizes as the command line prints them: 381,332,736 bytes are 364 MB in powers of 1024.
    const size = await options.textContent("#models tbody tr .size");
    check("sizes are counted in powers of 1024", size === "364 MB", size);
    // Two earlier lines as context, set as a user sets it; look-ahead off for the first
    // page (every line asked for as it shows), on again for the look-ahead page.
    await options.fill("#context-lines", "2");
    await options.dispatchEvent("#context-lines", "change");
    await options.uncheck("#look-ahead");
    const stored = await waitFor(async () => {
      const settings = await worker.evaluate(() => chrome.storage.local.get(["contextLines", "lookAhead"]));
      return settings.contextLines === 2 && settings.lookAhead === false;
    }, 5000);
    check("the options page stores the context setting", stored);
    // Display settings go to sync storage; they are put back before any video plays.
    await options.selectOption("#caption-font", "serif");
    await options.fill("#caption-size", "150");
    await options.dispatchEvent("#caption-size", "change");
    const display = await waitFor(async () => {
      const got = await worker.evaluate(() => chrome.storage.sync.get(["captionFont", "captionSize"]));
      return got.captionFont === "serif" && got.captionSize === 150;
    }, 5000);
    check("the options page stores the display settings in sync storage", display);
    await worker.evaluate(() => chrome.storage.sync.clear());
    await options.close();

    // Every answer the helper sends, as the service worker receives it.
    await worker.evaluate(() => {
      globalThis.testRequests = [];
      const send = globalThis.nativeRequest;
      globalThis.nativeRequest = (type, payload, ...rest) => {
        if (type === "translate") {
          globalThis.testRequests.push({ text: payload.currentText, priority: payload.priority || "current", at: Date.now(),
            context: payload.contextLines || [] });
        }
        return send(type, payload, ...rest);
      };
      globalThis.testAnswers = [];
      const deliver = globalThis.handleNativeMessage;
      globalThis.handleNativeMessage = (message) => {
        globalThis.testAnswers.push(message);
        deliver(message);
      };
    });

    const video = await context.newPage();
    await video.setViewportSize({ width: 720, height: 480 });
    await video.goto(url);
    // The page records every text the overlay shows, polled every 20 ms.
    await video.evaluate(`(() => {
      window.addVideo();
      window.seen = [""];
      const overlayText = ${overlayText.toString()};
      setInterval(() => {
        const text = overlayText();
        if (window.seen[window.seen.length - 1] !== text) window.seen.push(text);
      }, 20);
    })()`);
    await video.waitForFunction(() => document.querySelector("video")?.readyState >= 2, null, { timeout: 15000 });
    await video.evaluate(() => document.querySelector("video").play());

    // In fullscreen the overlay stays open and is drawn on top, over the whole screen:
    // its lines are painted red for a moment and the screenshot must show red there.
    await video.waitForFunction(`(${overlayText.toString()})() === "你要去哪裡？"`, null, { timeout: 20000 });
    const fullscreen = await video.evaluate(async () => {
      await document.querySelector("video").requestFullscreen();
      const overlay = document.querySelector("kestrova-overlay");
      if (!overlay) return { open: false };
      const paint = document.createElement("style");
      paint.id = "test-paint";
      paint.textContent = ".line { background: rgb(255, 0, 0) !important; padding: 12px !important; }";
      overlay.shadowRoot.append(paint);
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      const line = overlay.shadowRoot.querySelector(".line").getBoundingClientRect();
      return {
        open: overlay.matches(":popover-open"),
        width: Math.round(overlay.getBoundingClientRect().width),
        screen: window.innerWidth,
        x: Math.round(line.x + 4),
        y: Math.round(line.y + 4),
      };
    });
    let pixel = [];
    if (fullscreen.open) {
      const shot = path.join(root, "fullscreen.png");
      await video.screenshot({ path: shot });
      const rgb = execFileSync("ffmpeg", ["-loglevel", "error", "-i", shot, "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"]);
      const at = (fullscreen.y * fullscreen.screen + fullscreen.x) * 3;
      pixel = [...rgb.subarray(at, at + 3)];
    }
    await video.evaluate(async () => {
      document.querySelector("kestrova-overlay")?.shadowRoot.getElementById("test-paint")?.remove();
      await document.exitFullscreen();
    });
    check("in fullscreen the overlay stays open, on top, over the whole video",
      fullscreen.open && fullscreen.width === fullscreen.screen && pixel[0] > 200 && pixel[1] < 60 && pixel[2] < 60,
      JSON.stringify({ ...fullscreen, pixel }));
    await video.waitForFunction(`(${overlayText.toString()})() === "我馬上回來。"`, null, { timeout: 20000 })
      .then(async () => {
        if (artifacts) {
          fs.mkdirSync(artifacts, { recursive: true });
          await video.screenshot({ path: path.join(artifacts, "extension-overlay.png") });
        }
      }, () => {});
    await video.waitForFunction(() => document.querySelector("video").ended, null, { timeout: 20000 });
    const seen = await video.evaluate(() => window.seen.filter((text) => text !== ""));
    const expected = ["你好。", "你要去哪裡？", "我馬上回來。"];
    const order = expected.map((text) => seen.indexOf(text));
    check("the overlay shows each cue's translation in turn",
      order.every((at) => at >= 0) && order[0] < order[1] && order[1] < order[2], JSON.stringify(seen));
    check("a failure shows as a status line", seen.includes("Kestrova: Backend returned an error."), JSON.stringify(seen));
    check("two cues showing at once get a line each, the superseded one too",
      seen.includes("等等我。 | 你要去哪裡？"), JSON.stringify(seen));
    const slowNotice = "Kestrova is slower than the subtitles on this machine: a smaller model, fewer " +
      "programs running, or a server on another machine (kestrova backend set) helps. Options";
    check("answers that keep coming after their cues end bring one notice",
      seen.includes(slowNotice), JSON.stringify(seen));
    check("the overlay is removed when the notice has been shown",
      await video.waitForFunction(() => !document.querySelector("kestrova-overlay"), null, { timeout: 12000 })
        .then(() => true, () => false));
    const aborted = await waitFor(() => fs.readFileSync(llamaLog, "utf8").includes('{"aborted":"Hold your horses."}'), 5000);
    check("a cue that ended is cancelled and its server request given up", aborted,
      fs.readFileSync(llamaLog, "utf8"));

    // A seek back draws the translations the helper already has, at once.
    const seekBack = await video.evaluate(async (overlaySource) => {
      const overlayNow = eval(overlaySource);
      const element = document.querySelector("video");
      element.currentTime = 0.8;
      const started = performance.now();
      await element.play();
      while (performance.now() - started < 3000) {
        if (overlayNow().includes("你好。")) return Math.round(performance.now() - started);
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      return -1;
    }, `(${overlayText.toString()})`);
    check("a seek back draws the cached translation at once", seekBack >= 0 && seekBack < 700, `${seekBack} ms`);
    await video.evaluate(() => document.querySelector("video").pause());

    await video.close();
    await checkLookAhead(context, server, worker);
    await checkPopup(context, server, worker, id);
    for (const name of Object.keys(sitePages)) await checkSiteCaptions(context, server, worker, name);
    await checkHlsLanguage(context, server, worker);
    await checkCueLine(context, server);
    for (const drawnBy of ["player", "browser"]) await checkShaka(context, server, worker, drawnBy);
    await checkSlowMachine(context, server, worker);
    await checkSeekDropsAhead(context, server, worker);
    for (const name of Object.keys(playerPages)) await checkPlayer(context, server, worker, name);
    for (const name of Object.keys(playerPages)) await checkPlayerNotice(context, server, name);
    await checkTranslatedTrack(context, server, site, folders, root);

    const answers = await worker.evaluate(() => globalThis.testAnswers);
    const slow = answers.find((answer) => answer.payload && answer.payload.translation === "等等我。");
    check("the helper answered the slow cue as superseded", slow && slow.payload.superseded === true, JSON.stringify(answers));

    const prompts = fs.readFileSync(llamaLog, "utf8").trim().split("\n").map((line) => JSON.parse(line))
      .filter((prompt) => prompt.current !== undefined);
    const contextOf = (current) => prompts.find((prompt) => prompt.current === current)?.context;
    check("each prompt carries the two cues before it as context, oldest first",
      JSON.stringify(contextOf("Wait for me.")) === JSON.stringify(["Hello there."]) &&
        JSON.stringify(contextOf("Where are you going?")) === JSON.stringify(["Hello there.", "Wait for me."]) &&
        JSON.stringify(contextOf("I'll be right back.")) === JSON.stringify(["Wait for me.", "Where are you going?"]),
      JSON.stringify(prompts));
  } finally {
    if (context) await context.close();
    if (server) server.close();
    const left = await waitFor(() => processesWith(data).length === 0, 15000);
    check("the helper and its server end with the browser", left, JSON.stringify(processesWith(data)));
    fs.rmSync(root, { recursive: true, force: true });
  }
}

// The stored settings hold from a page's first moment: with translation off, a page with
// a default track that loads and plays never has a line sent, so the helper never starts
// and nothing is written to the translation store; with look-ahead off, a page that loads
// (and does not play) asks for nothing either.
async function checkSettingsFirst(context, server, worker, data) {
  const store = path.join(data, "kestrova", "translations.db");
  // The browser's own processes carry the test's folders too: only the helper and its
  // server count.
  const helpers = () => processesWith(data, (cmdline) => cmdline.includes(binary) || cmdline.includes(fakeLlamaServer));
  const loadAhead = async (play) => {
    const page = await context.newPage();
    try {
      await page.goto(`http://127.0.0.1:${server.address().port}/ahead.html`);
      await page.waitForFunction(() => {
        const video = document.querySelector("video");
        return video?.readyState >= 2 && video.textTracks[0]?.cues?.length > 0;
      }, null, { timeout: 15000 });
      if (play) {
        await page.evaluate(() => document.querySelector("video").play());
        await page.waitForFunction(() => Object.keys(window.shownAt).length >= 3, null, { timeout: 10000 });
        await page.evaluate(() => document.querySelector("video").pause());
      }
      // Look-ahead asks within moments of a track loading: a second more is plenty.
      await page.waitForTimeout(1000);
    } finally {
      await page.close();
    }
  };
  await worker.evaluate(() => chrome.storage.local.set({ enabled: false }));
  await loadAhead(true);
  check("with translation off, a page that loads and plays never starts the helper",
    helpers().length === 0 && !fs.existsSync(store),
    JSON.stringify({ processes: helpers(), store: fs.existsSync(store) }));
  // An HLS page's subtitle segments are fetched by its player alone.
  server.requested.clear();
  const hls = await context.newPage();
  try {
    await openVideo(hls, server, "site-hls.html");
    await hls.waitForFunction(() => Object.keys(window.shownAt).length >= 4, null, { timeout: 10000 });
    await hls.waitForTimeout(1000);
  } finally {
    await hls.close();
  }
  const segments = hlsSegments.map((_, i) => server.requested.get(`subs${i}.vtt`) || 0);
  check("with translation off, an HLS page's subtitle segments are fetched by its player only",
    segments[0] === 1 && segments.every((count) => count <= 1), JSON.stringify(segments));
  await worker.evaluate(() => chrome.storage.local.set({ enabled: true, lookAhead: false }));
  await loadAhead(false);
  check("with look-ahead off, a page that loads asks for nothing and starts no helper",
    helpers().length === 0 && !fs.existsSync(store),
    JSON.stringify({ processes: helpers(), store: fs.existsSync(store) }));
  await worker.evaluate(() => chrome.storage.local.set({ lookAhead: true }));
}

// Look-ahead: the next lines (at most 8) are asked for before they show, a line that
// shows is drawn from the answers already there (no request at show time), and a seek
// re-targets the window to the new position.
async function checkLookAhead(context, server, worker) {
  await worker.evaluate(async () => {
    await chrome.storage.local.set({ lookAhead: true });
    globalThis.testRequests = [];
  });
  const page = await context.newPage();
  try {
    await openVideo(page, server, "ahead.html", false);
    const requests = () => worker.evaluate(() => globalThis.testRequests);
    const first = await waitFor(async () => (await requests()).length >= 8, 10000);
    const before = await requests();
    check("look-ahead asks for the next 8 lines before any shows, in play order",
      first && before.slice(0, 8).every((r, i) => r.text === `Line ${i + 1}.` && r.priority === "ahead"),
      JSON.stringify(before));
    await page.waitForTimeout(500);
    await page.evaluate(() => document.querySelector("video").play());
    const drawn = await page.waitForFunction(`(${overlayText.toString()})() === "〔Line 3.〕"`, null, { timeout: 10000 })
      .then(() => true, () => false);
    check("a line asked for ahead is drawn when it shows", drawn);
    await page.evaluate(() => document.querySelector("video").pause());
    const shownAt = await page.evaluate(() => window.shownAt);
    const played = await requests();
    const current = played.filter((r) => r.priority === "current").map((r) => r.text);
    const earlyEnough = ["Line 1.", "Line 2.", "Line 3."].every((text) => {
      const asked = played.find((r) => r.text === text && r.priority === "ahead");
      return asked && shownAt[text] && asked.at < shownAt[text];
    });
    check("lines are asked for before they show, and none is asked for when it shows",
      earlyEnough && current.length === 0, JSON.stringify({ shownAt, played }));
    await checkDisplayLive(page, worker);
    // (Turning translation on again asked for the lines ahead once more: counted from here.)
    await page.waitForTimeout(300);
    const seekFrom = (await requests()).length;
    await page.evaluate(() => { document.querySelector("video").currentTime = 8.0; });
    const retargeted = await waitFor(async () => (await requests()).length > seekFrom, 5000);
    const afterSeek = (await requests()).slice(seekFrom).filter((r) => r.priority === "ahead");
    check("a seek re-targets the look-ahead to the new position",
      retargeted && afterSeek.length > 0 && Number(afterSeek[0].text.match(/\d+/)[0]) >= 16,
      JSON.stringify(afterSeek));
  } finally {
    await page.close();
  }
}

// A cue three lines up (line:-3, 23 px a line at this size): its translation sits above
// it, more than three lines above the picture's bottom.
async function checkCueLine(context, server) {
  const page = await context.newPage();
  try {
    await openVideo(page, server, "line.html");
    const drawn = await page.waitForFunction(`(${overlayText.toString()})() === "你好。"`, null, { timeout: 10000 })
      .then(() => true, () => false);
    await page.evaluate(() => document.querySelector("video").pause());
    await page.waitForTimeout(200);
    const boxes = await page.evaluate(() => ({
      line: document.querySelector("kestrova-overlay")?.shadowRoot?.querySelector(".line")?.getBoundingClientRect().toJSON(),
      video: document.querySelector("video").getBoundingClientRect().toJSON(),
    }));
    check("a cue that sets its own line gets its translation above it", drawn && boxes.line &&
      boxes.video.bottom - boxes.line.bottom >= 70, JSON.stringify(boxes));
  } finally {
    await page.close();
  }
}

// A site that fetches its subtitle file and draws the lines itself: once its first line
// shows, the file is matched to the video, the next lines are asked for ahead of time
// (before the page shows them), and the translation sits just above the site's caption.
async function checkSiteCaptions(context, server, worker, name) {
  await worker.evaluate(() => { globalThis.testRequests = []; });
  server.requested.clear();
  const page = await context.newPage();
  try {
    await openVideo(page, server, name);
    const line = (n) => (name === "site-ttml.html" ? `Tick ${n}, said the clock.` :
      name === "site-switch.html" ? `Next film line ${n}.` : name === "site-hls.html" ? `Segment line ${n}.` :
        `Fetched line ${n}.`);
    const drawn = await page.waitForFunction(`(${overlayText.toString()})() === ${JSON.stringify(`〔${line(6)}〕`)}`, null,
      { timeout: 15000 }).then(() => true, () => false);
    await page.evaluate(() => document.querySelector("video").pause());
    const shownAt = await page.evaluate(() => window.shownAt);
    const requests = await worker.evaluate(() => globalThis.testRequests);
    const early = [4, 5, 6].every((n) => {
      const asked = requests.find((r) => r.text === line(n) && r.priority === "ahead");
      return asked && shownAt[line(n)] && asked.at < shownAt[line(n)];
    });
    check(`${name}: the fetched file's lines are asked for ahead and drawn`, drawn && early,
      JSON.stringify({ drawn, shownAt, requests }).slice(0, 1500));
    if (name === "site-hls.html") {
      // Each segment once by the extension, once (or not yet) by the player.
      const segments = hlsSegments.map((_, i) => server.requested.get(`subs${i}.vtt`) || 0);
      check(`${name}: every subtitle segment is fetched, none more than once besides the player's`,
        segments.every((count) => count >= 1 && count <= 2), JSON.stringify(segments));
    }
    const boxes = await page.evaluate(() => ({
      lines: [...(document.querySelector("kestrova-overlay")?.shadowRoot?.querySelectorAll(".line") ?? [])]
        .map((e) => e.getBoundingClientRect().toJSON()),
      caption: document.getElementById("captions").getBoundingClientRect().toJSON(),
    }));
    check(`${name}: the translation sits just above the site's own caption`,
      boxes.lines.length > 0 && boxes.lines.every((box) => box.bottom <= boxes.caption.top + 1 &&
        box.bottom >= boxes.caption.top - 40), JSON.stringify(boxes));
  } finally {
    await page.close();
  }
}

// An HLS rendition in a language other than English (named only in the multivariant
// playlist) is not translated: none of its lines is asked for.
async function checkHlsLanguage(context, server, worker) {
  await worker.evaluate(() => { globalThis.testRequests = []; });
  const page = await context.newPage();
  try {
    await openVideo(page, server, "site-hls.html#es");
    await page.waitForFunction(() => Object.keys(window.shownAt).length >= 5, null, { timeout: 10000 });
    await page.evaluate(() => document.querySelector("video").pause());
    const requests = await worker.evaluate(() => globalThis.testRequests);
    const overlay = await page.evaluate(`(${overlayText.toString()})()`);
    check("an HLS rendition the multivariant playlist calls Spanish is not translated",
      requests.length === 0 && overlay === "", JSON.stringify({ requests, overlay }).slice(0, 800));
  } finally {
    await page.close();
  }
}

// Shaka Player's interface: its lines are asked for ahead (read from the HLS playlist
// when it draws them itself, from the native track when the browser does) and the
// translation stays clear of its control bar while that shows, and comes down when it
// hides (the bar is still there, transparent). Played at a quarter of the speed, so
// that one line lasts through both.
async function checkShaka(context, server, worker, drawnBy) {
  await worker.evaluate(() => { globalThis.testRequests = []; });
  const page = await context.newPage();
  await page.setViewportSize({ width: 720, height: 480 });
  const name = `shaka.html (lines drawn by the ${drawnBy})`;
  try {
    await openVideo(page, server, `shaka.html${drawnBy === "browser" ? "#native" : ""}`);
    const drawn = await page.waitForFunction(`(${overlayText.toString()})() === "〔Shaka line 2.〕"`, null,
      { timeout: 15000 }).then(() => true, () => false);
    await page.evaluate(() => { document.querySelector("video").playbackRate = 0.25; });
    const requests = await worker.evaluate(() => globalThis.testRequests);
    const ahead = ["Shaka line 2.", "Shaka line 3."].every((text) => requests.some((r) => r.text === text && r.priority === "ahead"));
    check(`${name}: its lines are asked for ahead and drawn`, drawn && ahead, JSON.stringify({ drawn, requests }).slice(0, 1500));
    const boxes = async () => page.evaluate(() => ({
      lines: [...(document.querySelector("kestrova-overlay")?.shadowRoot?.querySelectorAll(".line") ?? [])]
        .map((e) => e.getBoundingClientRect().toJSON()),
      captions: window.captionBoxes().map((box) => box.toJSON()),
      controls: window.controlsBox().toJSON(),
      time: document.querySelector("video").currentTime,
    }));
    const aboveCaption = (at) => drawnBy === "browser" || (at.captions.length > 0 && at.lines.every((line) =>
      at.captions.every((caption) => line.bottom <= caption.top + 1 && line.bottom >= caption.top - 40)));
    await page.mouse.move(360, 200);
    await page.waitForFunction(() => window.controlsShown(), null, { timeout: 5000 }).catch(() => {});
    await page.waitForTimeout(500);
    const shown = await boxes();
    check(`${name}: with the controls shown the translation is above them`, shown.lines.length > 0 &&
      shown.lines.every((line) => line.bottom <= shown.controls.top + 1) && aboveCaption(shown), JSON.stringify(shown));
    await page.mouse.move(715, 475);
    await page.waitForFunction(() => !window.controlsShown(), null, { timeout: 5000 }).catch(() => {});
    await page.waitForTimeout(700);
    const hidden = await boxes();
    check(`${name}: with the controls hidden the translation comes down, no room kept for them`,
      hidden.lines.length > 0 && hidden.lines.every((line) => line.bottom > hidden.controls.top + 10) &&
        aboveCaption(hidden), JSON.stringify(hidden));
  } finally {
    await page.close();
  }
}

// The toolbar button's popup, opened as a page for the video's tab: the helper's state
// in one line; saving the track (every cue with its own times, the original line over
// its translation); and the switch for the site, which takes the overlay away in the
// tab and brings it back, kept by origin.
async function checkPopup(context, server, worker, id) {
  const page = await context.newPage();
  const popup = await context.newPage();
  try {
    const url = `http://127.0.0.1:${server.address().port}/ahead.html`;
    await page.goto(url);
    await page.waitForFunction(() => {
      const video = document.querySelector("video");
      return video?.readyState >= 2 && video.textTracks[0]?.cues?.length === 20;
    }, null, { timeout: 15000 });
    // (The extension may not read the addresses of tabs: the tab is the one whose page
    // names this site; the test's other pages are closed.)
    const tabId = await worker.evaluate(async (site) => {
      for (const tab of await chrome.tabs.query({})) {
        const page = await chrome.tabs.sendMessage(tab.id, { type: "page_site" }, { frameId: 0 }).catch(() => null);
        if (page && page.site === site) return tab.id;
      }
      return undefined;
    }, new URL(url).origin);
    await popup.goto(`chrome-extension://${id}/popup.html?tab=${tabId}`);
    const health = await popup.waitForFunction(() => /^Ready: /.test(document.querySelector("#health").textContent),
      null, { timeout: 10000 }).then(() => true, () => false);
    check("the popup says in one line that the helper is ready", health, await popup.textContent("#health"));

    const offered = await popup.waitForFunction(() => !document.querySelector("#save-vtt").disabled, null,
      { timeout: 5000 }).then(() => true, () => false);
    const download = page.waitForEvent("download", { timeout: 60000 }).then(
      async (file) => ({ name: file.suggestedFilename(), text: fs.readFileSync(await file.path(), "utf8") }),
      (error) => ({ name: "", text: String(error) }));
    await popup.check("#bilingual");
    if (offered) await popup.click("#save-vtt");
    const saved = offered ? await download : { name: "", text: await popup.textContent("#save-state") };
    const times = await page.evaluate(() => [...document.querySelector("video").textTracks[0].cues]
      .map((cue) => [cue.startTime, cue.endTime]));
    const stamp = (t) => new Date(Math.round(t * 1000)).toISOString().slice(11, 23);
    const blocks = saved.text.replace(/^WEBVTT\n\n/, "").trim().split("\n\n");
    const whole = offered && saved.text.startsWith("WEBVTT\n\n") && saved.name.endsWith(".zh-Hant.vtt") &&
      blocks.length === 20 && blocks.every((block, i) =>
        block === `${stamp(times[i][0])} --> ${stamp(times[i][1])}\nLine ${i + 1}.\n〔Line ${i + 1}.〕`);
    check("the popup saves the track: every cue with its times, the original over its translation", whole,
      JSON.stringify(saved).slice(0, 600));

    // (The line that says the track was saved goes after a few seconds.)
    const told = await page.waitForFunction(`/Kestrova: saved 20 translated lines/.test((${overlayText.toString()})())`,
      null, { timeout: 3000 }).then(() => true, () => false);
    await page.waitForFunction(`!/Kestrova: sav/.test((${overlayText.toString()})())`, null, { timeout: 10000 });
    check("the video says the track was saved", told);
    // The switch for the site: off takes the overlay away while the video plays, on brings it back.
    await page.evaluate(() => { document.querySelector("video").currentTime = 0.5; });
    await page.evaluate(() => document.querySelector("video").play());
    const drawn = () => page.waitForFunction(`/〔Line/.test((${overlayText.toString()})())`, null, { timeout: 5000 })
      .then(() => true, () => false);
    const before = await drawn();
    await popup.uncheck("#site");
    const off = await page.waitForFunction(`(${overlayText.toString()})() === ""`, null, { timeout: 3000 })
      .then(() => true, () => false);
    const stored = await worker.evaluate(() => chrome.storage.local.get("sitesOff"));
    await page.evaluate(() => { document.querySelector("video").currentTime = 0.5; });
    await page.waitForTimeout(1000);
    const quiet = (await page.evaluate(`(${overlayText.toString()})()`)) === "";
    await popup.check("#site");
    await page.evaluate(() => { document.querySelector("video").currentTime = 0.5; });
    const back = await drawn();
    check("the popup's switch turns translation off for the site, kept by origin, and on again",
      before && off && quiet && back && stored.sitesOff?.[new URL(url).origin] === true,
      JSON.stringify({ before, off, quiet, back, stored }));
  } finally {
    await popup.close();
    await page.close();
  }
}

// The display settings change the line that shows, while it shows: size, background
// and font, then back to the defaults.
async function checkDisplayLive(page, worker) {
  const look = () => page.evaluate(() => {
    const line = document.querySelector("kestrova-overlay")?.shadowRoot?.querySelector(".line");
    if (!line) return null;
    const style = getComputedStyle(line);
    return { size: parseFloat(style.fontSize), background: style.backgroundColor, font: style.fontFamily };
  });
  const before = await look();
  await worker.evaluate(() => chrome.storage.sync.set({ captionSize: 150, captionBackground: 20, captionFont: "serif" }));
  let after = null;
  const changed = await waitFor(async () => {
    after = await look();
    return after && before && Math.abs(after.size / before.size - 1.5) < 0.1 &&
      after.background === "rgba(0, 0, 0, 0.2)" && /serif/.test(after.font) && !/system-ui/.test(after.font);
  }, 5000);
  check("display settings restyle the line that shows, at once", changed, JSON.stringify({ before, after }));
  // Below the original: the overlay draws the original over its translation, in the
  // original's place, and the browser's own drawing of the line is hidden; the
  // translation only: the translation alone, the original still hidden.
  const drawn = () => page.evaluate(() => ({
    lines: [...(document.querySelector("kestrova-overlay")?.shadowRoot?.querySelectorAll(".line") ?? [])]
      .map((line) => `${line.classList.contains("original") ? "original " : ""}${line.textContent}`).join(" | "),
    hidden: document.querySelector("video").getAttribute("data-kestrova-original"),
  }));
  const becomes = async (settings, lines, hidden) => {
    await worker.evaluate((values) => chrome.storage.sync.set(values), settings);
    let now = null;
    const done = await waitFor(async () => {
      now = await drawn();
      return now.lines === lines && now.hidden === hidden;
    }, 5000);
    return { done, now };
  };
  const shownLine = (await drawn()).lines;
  const below = await becomes({ captionPlace: "below" }, `original ${shownLine.slice(1, -1)} | ${shownLine}`, "hidden");
  const only = await becomes({ captionShow: "translation", captionPlace: "above" }, shownLine, "hidden");
  check("below the original and the translation only are drawn at once, the page's own line hidden",
    below.done && only.done, JSON.stringify({ shownLine, below, only }));
  await worker.evaluate(() => chrome.storage.sync.clear());
  const back = await waitFor(async () => {
    const now = await look();
    const lines = await drawn();
    return now && before && now.size === before.size && now.background === before.background && now.font === before.font &&
      lines.lines === shownLine && lines.hidden === null;
  }, 5000);
  check("cleared display settings are the defaults again", back);
  // The shortcut's command turns translation off in the tab, and on again.
  const toggle = () => worker.evaluate(async () => {
    for (const tab of await chrome.tabs.query({})) await toggleTab(tab.id);
  });
  const shown = await page.evaluate(`(${overlayText.toString()})()`);
  await toggle();
  const off = await page.waitForFunction(`(${overlayText.toString()})() === ""`, null, { timeout: 3000 })
    .then(() => true, () => false);
  await toggle();
  const on = await page.waitForFunction(`(${overlayText.toString()})() === ${JSON.stringify(shown)}`, null, { timeout: 5000 })
    .then(() => true, () => false);
  check("the shortcut turns translation off in the tab, and on again", shown !== "" && off && on, shown);
}

// A machine as slow as the lines: with look-ahead on, later lines are asked for ahead
// and shown, at least as many as with it off; a line that ends while its look-ahead
// request is out cancels that request too.
async function checkSlowMachine(context, server, worker) {
  await worker.evaluate(() => {
    globalThis.aheadIds = new Set();
    globalThis.canceledIds = new Set();
    const send = globalThis.nativeRequest;
    globalThis.nativeRequest = (type, payload, timeout, onId = () => {}) =>
      send(type, payload, timeout, (id) => {
        if (type === "translate" && payload.priority === "ahead") globalThis.aheadIds.add(id);
        onId(id);
      }).then((answer) => {
        if (answer && answer.error && answer.error.code === "request_canceled") globalThis.canceledIds.add(answer.id);
        return answer;
      });
  });
  const shown = {};
  for (const mode of ["off", "on"]) {
    await worker.evaluate((on) => chrome.storage.local.set({ lookAhead: on, contextLines: 1 }), mode === "on");
    const page = await context.newPage();
    try {
      await openVideo(page, server, `slow-${mode}.html`);
      await page.waitForFunction(() => document.querySelector("video").ended, null, { timeout: 60000 });
      const records = await page.evaluate(() => window.records);
      shown[mode] = records.filter((r) => r.shown).map((r) => r.text);
    } finally {
      await page.close();
    }
  }
  check("on a machine as slow as the lines, look-ahead shows lines, at least as many as without it",
    shown.on.length > 0 && shown.on.length >= shown.off.length, JSON.stringify(shown));
  const canceledAhead = await worker.evaluate(() => [...globalThis.canceledIds].filter((id) => globalThis.aheadIds.has(id)).length);
  check("a line that ends while its look-ahead request is out cancels that request", canceledAhead > 0,
    `${canceledAhead} cancelled look-ahead requests`);
}

// A seek gives up the look-ahead still in flight (its lines are asked for again for the
// new position): held requests sent before a seek, for lines that are still ahead after
// it, are cancelled at once rather than left to finish.
async function checkSeekDropsAhead(context, server, worker) {
  await worker.evaluate(async () => {
    await chrome.storage.local.set({ lookAhead: true });
    globalThis.heldAhead = new Map(); // id -> sent before the seek
    globalThis.seekDone = false;
    const send = globalThis.nativeRequest;
    globalThis.nativeRequest = (type, payload, timeout, onId = () => {}) =>
      send(type, payload, timeout, (id) => {
        if (type === "translate" && payload.priority === "ahead" && payload.currentText.startsWith("Hold")) {
          globalThis.heldAhead.set(id, !globalThis.seekDone);
        }
        onId(id);
      });
  });
  const page = await context.newPage();
  try {
    await openVideo(page, server, "seek.html", false);
    const inFlight = await waitFor(() => worker.evaluate(() => globalThis.heldAhead.size > 0), 10000);
    await worker.evaluate(() => { globalThis.seekDone = true; });
    const before = await worker.evaluate(() => [...globalThis.heldAhead].filter(([, early]) => early).map(([id]) => id));
    await page.evaluate(() => { document.querySelector("video").currentTime = 3; });
    const dropped = await waitFor(() => worker.evaluate((ids) => ids.every((id) => globalThis.canceledIds.has(id)), before),
      3000);
    check("a seek cancels the look-ahead requests still in flight",
      inFlight && before.length > 0 && dropped, JSON.stringify({ inFlight, before }));
  } finally {
    await page.close();
  }
}

// A file `kestrova translate` wrote is read by the browser as it read the source: as
// many cues (one follows another without a blank line), the translation's "<" escaped
// and shown as text, a voice span kept, speakers' dashes on lines of their own.
async function checkTranslatedTrack(context, server, site, folders, root) {
  const source = "WEBVTT\n\n00:00.200 --> 00:01.000\nthere are other &lt; worlds\n" +
    "00:01.000 --> 00:02.000\n<v Bob>Hello there.\n\n00:02.000 --> 00:03.000\n- One?\n- Two.\n";
  fs.writeFileSync(path.join(site, "source.vtt"), source);
  const port = await new Promise((resolve) => {
    const probe = http.createServer().listen(0, "127.0.0.1", () => {
      const { port: free } = probe.address();
      probe.close(() => resolve(free));
    });
  });
  const llama = spawn(process.execPath, [fakeLlamaServer, "--port", String(port)], { stdio: "ignore" });
  try {
    await waitFor(async () => {
      try {
        return (await fetch(`http://127.0.0.1:${port}/health`)).ok;
      } catch {
        return false;
      }
    }, 10000);
    const output = path.join(site, "translated.vtt");
    kestrova({ ...folders, XDG_DATA_HOME: path.join(root, "translate-data") },
      ["translate", path.join(site, "source.vtt"), "-o", output, "--backend-url", `http://127.0.0.1:${port}`]);
    fs.writeFileSync(path.join(site, "track.html"), `<!doctype html><html><body>
<video src="video.webm" muted><track id="source" kind="subtitles" srclang="en" src="source.vtt">
<track id="translated" kind="subtitles" srclang="zh-Hant" src="translated.vtt"></video></body></html>`);
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/track.html`);
    const read = await page.evaluate(async () => {
      const cuesOf = (id) => new Promise((resolve) => {
        const element = document.getElementById(id);
        element.track.mode = "hidden";
        const done = () => resolve([...element.track.cues].map((cue) => {
          const box = document.createElement("div");
          box.append(cue.getCueAsHTML());
          return { html: box.innerHTML, text: box.textContent };
        }));
        if (element.readyState === 2) done();
        else element.addEventListener("load", done);
      });
      return { source: await cuesOf("source"), translated: await cuesOf("translated") };
    });
    await page.close();
    check("the browser reads as many cues in the translation as in the source",
      read.source.length === 3 && read.translated.length === 3, JSON.stringify(read));
    const [first, second, third] = read.translated;
    check("a translation's \"<\" is escaped and shown as text",
      first?.text === "\u3014there are other < worlds\u3015", JSON.stringify(first));
    check("a voice span is kept around its translation",
      second?.html === '<span title="Bob">\u4f60\u597d\u3002</span>', JSON.stringify(second));
    check("speakers' dashes stay on lines of their own",
      third?.text === "- \u3014One?\u3015\n- \u3014Two.\u3015", JSON.stringify(third));
  } finally {
    llama.kill("SIGTERM");
  }
}

// One player's page: a cue's translation is drawn, sits above the player's own caption
// and controls (element boxes, with the video paused so the controls show), and goes
// when captions are turned off in the player.
// On a player that draws its own captions, lines that end before their answers come
// bring the "slower than the subtitles" notice, as they do on a native track.
async function checkPlayerNotice(context, server, name) {
  const page = await context.newPage();
  await page.setViewportSize({ width: 720, height: 480 });
  try {
    await openVideo(page, server, `hold-${name}`);
    const noticed = await page.waitForFunction(`(${overlayText.toString()})().includes("slower than the subtitles")`,
      null, { timeout: 15000 }).then(() => true, () => false);
    check(`${name}: lines that end unanswered bring the slow-machine notice`, noticed,
      await page.evaluate(`(${overlayText.toString()})()`));
  } finally {
    await page.close();
  }
}

async function checkPlayer(context, server, worker, name) {
  await worker.evaluate(() => { globalThis.testRequests = []; });
  const page = await context.newPage();
  await page.setViewportSize({ width: 720, height: 480 });
  try {
    await openVideo(page, server, name);
    const drawn = await page.waitForFunction(`(${overlayText.toString()})() === "你好。"`, null, { timeout: 15000 })
      .then(() => true, () => false);
    check(`${name}: a cue's translation is drawn`, drawn, await page.evaluate(`(${overlayText.toString()})()`));
    if (name === "plyr.html") {
      // Plyr keeps the track it draws from as a hidden native track: the next line is
      // asked for ahead, before it shows.
      const ahead = await waitFor(async () => (await worker.evaluate(() => globalThis.testRequests))
        .some((r) => r.text === "Where are you going?" && r.priority === "ahead"), 5000);
      check(`${name}: the next line is asked for ahead of time`, ahead,
        JSON.stringify(await worker.evaluate(() => globalThis.testRequests)));
    }
    if (name === "videojs.html") {
      // video.js fetches its track with XMLHttpRequest: the file is known in full, the
      // next line is asked for ahead, and a seek back draws the lines seen before from
      // memory at once (any new request for them carries the context they had).
      await page.waitForFunction(`(${overlayText.toString()})() === "你要去哪裡？"`, null, { timeout: 15000 })
        .catch(() => {});
      const asked = (await worker.evaluate(() => globalThis.testRequests))
        .filter((r) => r.text === "Where are you going?");
      const drawnAfterSeek = async (time, text) => {
        await page.evaluate((to) => { document.querySelector("video").currentTime = to; }, time);
        return page.waitForFunction(`(${overlayText.toString()})() === ${JSON.stringify(text)}`, null, { timeout: 1500 })
          .then(() => true, () => false);
      };
      const second = await drawnAfterSeek(5, "你要去哪裡？");
      const first = await drawnAfterSeek(0.5, "你好。");
      const again = (await worker.evaluate(() => globalThis.testRequests))
        .filter((r) => r.text === "Where are you going?").slice(asked.length);
      check(`${name}: the next line is asked ahead, and a seek back draws lines seen before from memory`,
        asked.length > 0 && asked[0].priority === "ahead" && second && first &&
          again.every((r) => JSON.stringify(r.context) === JSON.stringify(asked[0].context)),
        JSON.stringify({ asked, again, second, first }));
    }
    await page.evaluate(() => document.querySelector("video").pause());
    await page.waitForTimeout(400);
    const boxes = await page.evaluate(() => {
      const overlay = document.querySelector("kestrova-overlay");
      const lines = overlay ? [...overlay.shadowRoot.querySelectorAll(".line")].map((e) => e.getBoundingClientRect()) : [];
      return { lines, captions: window.captionBoxes(), controls: window.controlsBox() };
    });
    if (artifacts) {
      fs.mkdirSync(artifacts, { recursive: true });
      await page.screenshot({ path: path.join(artifacts, `extension-${path.basename(name, ".html")}.png`) });
    }
    const overlaps = (a, b) => a.top < b.bottom && b.top < a.bottom && a.left < b.right && b.left < a.right;
    const clear = boxes.lines.length > 0 && boxes.captions.length > 0 &&
      boxes.lines.every((line) => boxes.captions.every((caption) => !overlaps(line, caption)) &&
        (boxes.controls.height === 0 || line.bottom <= boxes.controls.top + 1));
    check(`${name}: the translation stays clear of the original caption and the controls`, clear, JSON.stringify(boxes));
    await page.evaluate(() => window.captionsOff());
    const removed = await page.waitForFunction(() => !document.querySelector("kestrova-overlay"), null, { timeout: 3000 })
      .then(() => true, () => false);
    check(`${name}: turning captions off in the player removes the overlay`, removed);
  } finally {
    await page.close();
  }
}

if (!binary) {
  console.log("FAIL KESTROVA_BINARY is required");
  process.exit(1);
}
await run(main);
