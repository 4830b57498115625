// The extension's reading of subtitle files, in a real Chromium (TTML needs its XML
// parser): extension/subtitle_files.js loaded into a plain page, and a table of files as
// sites and tools write them, each with the cues it must give (start, end, text).
//
// Environment: CHROMIUM (default /usr/bin/chromium).
import { chromium } from "playwright-core";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { check, run } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const script = path.resolve(here, "../../extension/subtitle_files.js");

// Files read whole: [name, text, cues, language?]; null cues: not a file this reads.
const files = [
  ["SubRip from a Windows editor: BOM, CRLF, indices, comma, tags, a position override",
    "\uFEFF1\r\n00:00:01,000 --> 00:00:02,500\r\n<i>Hello</i> there,\r\n{\\an8}General Kenobi.\r\n\r\n" +
    "2\r\n00:00:03,250 --> 00:00:04,000\r\n<font color=\"#ffff00\">Yellow</font> words\r\n\r\n",
    [[1, 2.5, "Hello there, General Kenobi."], [3.25, 4, "Yellow words"]]],
  ["SubRip with short hours, points, two-digit fractions, no spaces round the arrow, CR only",
    "1\r0:00:01.5-->0:00:02.25\rOne\r\r2\r00:00:03,000 -->   00:00:04,000   \rTwo\r",
    [[1.5, 2.25, "One"], [3, 4, "Two"]]],
  ["WebVTT: header text, STYLE and NOTE blocks, no hours, cue settings, voices, entities, timestamps",
    "WEBVTT - made by hand\n\nSTYLE\n::cue { color: yellow }\n\nNOTE a comment\nover two lines\n\n" +
    "intro\n00:05.000 --> 00:06.000 line:90% align:center\n<v Bob>Fish &amp; chips &lt;3</v>\n\n" +
    "00:07.000 --> 00:09.000\nKaraoke <00:00:07.500>words &#x4e2d;&#25991;\n",
    [[5, 6, "Fish & chips <3"], [7, 9, "Karaoke words 中文"]]],
  ["cues out of order, an empty one, and one that ends before it starts",
    "WEBVTT\n\n00:00:10.000 --> 00:00:11.000\nLater\n\n00:00:02.000 --> 00:00:03.000\nEarlier\n\n" +
    "00:00:04.000 --> 00:00:05.000\n\n00:00:06.000 --> 00:00:05.000\nBackwards\n",
    [[2, 3, "Earlier"], [10, 11, "Later"]]],
  ["TTML with ticks, spans, line breaks and a language",
    `<?xml version="1.0" encoding="UTF-8"?>
<tt xmlns="http://www.w3.org/ns/ttml" xmlns:ttp="http://www.w3.org/ns/ttml#parameter"
    xmlns:tts="http://www.w3.org/ns/ttml#styling" ttp:tickRate="10000000" xml:lang="en-US">
<body><div><p begin="12345670t" end="23456780t"><span tts:fontStyle="italic">Ticks</span><br/>and more</p></div></body></tt>`,
    [[1.234567, 2.345678, "Ticks and more"]], "en-US"],
  ["TTML with clock times in frames at 23.976 fps, a dur, and begins on the div",
    `<tt xmlns="http://www.w3.org/ns/ttml" xmlns:ttp="http://www.w3.org/ns/ttml#parameter"
    ttp:frameRate="24" ttp:frameRateMultiplier="1000 1001">
<body begin="10s"><div begin="00:00:02.000"><p begin="00:00:01:12" end="00:00:02:00">Frames</p>
<p begin="1500ms" dur="0.5s">Offsets</p></div></body></tt>`,
    [[13.5, 14, "Offsets"], [13.5005, 14, "Frames"]]],
  ["DFXP in the old namespace",
    `<?xml version="1.0" encoding="utf-8"?><tt xmlns="http://www.w3.org/2006/10/ttaf1" xml:lang="en">
<body><div><p begin="00:00:01.00" end="00:00:02.00">Old<br />namespace</p></div></body></tt>`,
    [[1, 2, "Old namespace"]], "en"],
  ["TTML whose elements all carry a prefix, the root too",
    `<?xml version="1.0"?>
<tt:tt xmlns:tt="http://www.w3.org/ns/ttml" xmlns:tts="http://www.w3.org/ns/ttml#styling">
<tt:body><tt:div begin="00:00:10.000"><tt:p begin="00:00:01.000" end="00:00:02.000">Prefixed<tt:br/>all through</tt:p>
</tt:div></tt:body></tt:tt>`,
    [[11, 12, "Prefixed all through"]]],
  ["broken XML", `<tt xmlns="http://www.w3.org/ns/ttml"><body><p begin="1s" end="2s">Unclosed</body></tt>`, null],
];

// Segments of an HLS playlist, handed in batches in the order they were fetched:
// [name, batches of [start, duration, text], cues].
const segment = (map, ...cues) => `WEBVTT${map ? `\nX-TIMESTAMP-MAP=${map}` : ""}\n\n` +
  cues.map(([start, end, text]) => `${start} --> ${end}\n${text}\n`).join("\n");
const playlists = [
  ["times from each segment's start, each segment mapped, read from the middle first",
    [[[4, 2, segment("MPEGTS:360000,LOCAL:00:00:00.000", ["00:00:00.500", "00:00:01.000", "Third"])]],
      [[0, 2, segment("MPEGTS:0,LOCAL:00:00:00.000", ["00:00:00.500", "00:00:01.000", "First"])],
        [2, 2, segment("MPEGTS:180000,LOCAL:00:00:00.000", ["00:00:00.500", "00:00:01.000", "Second"])]]],
    [[0.5, 1, "First"], [2.5, 3, "Second"], [4.5, 5, "Third"]]],
  ["times of the whole stream, the same mapping in every segment, a cue in two segments kept once",
    [[[12, 6, segment("MPEGTS:900000,LOCAL:00:00:00.000", ["00:00:13.000", "00:00:14.000", "Thirteen"],
      ["00:00:17.500", "00:00:18.500", "Across"])],
    [18, 6, segment("LOCAL:00:00:00.000,MPEGTS:900000", ["00:00:17.500", "00:00:18.500", "Across"],
      ["00:00:20.000", "00:00:21.000", "Twenty"])]]],
    [[13, 14, "Thirteen"], [17.5, 18.5, "Across"], [20, 21, "Twenty"]]],
  ["a cue cut at a segment's boundary, its parts in two segments read in either order",
    [[[2, 2, segment("", ["00:00:02.000", "00:00:02.500", "Cut in two"], ["00:00:03.000", "00:00:03.500", "After"])]],
      [[0, 2, segment("", ["00:00:00.500", "00:00:01.000", "Before"], ["00:00:01.500", "00:00:02.000", "Cut in two"])]],
      [[4, 2, segment("", ["00:00:04.000", "00:00:04.800", "Cut at four"])],
        [2, 2, segment("", ["00:00:03.600", "00:00:04.000", "Cut at four"])]]],
    [[0.5, 1, "Before"], [1.5, 2.5, "Cut in two"], [3, 3.5, "After"], [3.6, 4.8, "Cut at four"]]],
  ["no mapping: the stream's times as written",
    [[[6, 6, segment("", ["00:00:07.000", "00:00:08.000", "Seven"])], [0, 6, segment("", ["00:00:01.000", "00:00:02.000", "One"])]]],
    [[1, 2, "One"], [7, 8, "Seven"]]],
  ["a LOCAL time other than zero",
    [[[0, 6, segment("MPEGTS:900000,LOCAL:00:00:10.000", ["00:00:10.500", "00:00:11.000", "Half"])],
      [6, 6, segment("MPEGTS:1440000,LOCAL:00:00:10.000", ["00:00:10.500", "00:00:11.000", "Later"])]]],
    [[0.5, 1, "Half"], [6.5, 7, "Later"]]],
  ["the stream's clock wrapping round past 2^33 ticks",
    [[[0, 2, segment(`MPEGTS:${2 ** 33 - 90000},LOCAL:00:00:00.000`, ["00:00:00.500", "00:00:00.900", "Before"])],
      [2, 2, segment("MPEGTS:90000,LOCAL:00:00:00.000", ["00:00:00.500", "00:00:00.900", "After"])]]],
    [[0.5, 0.9, "Before"], [2.5, 2.9, "After"]]],
];

const near = (a, b) => Math.abs(a - b) < 0.0015;
function same(got, want) {
  if (want === null) return got === null;
  return got !== null && got.length === want.length &&
    got.every(([start, end, text], i) => near(start, want[i][0]) && near(end, want[i][1]) && text === want[i][2]);
}

run(async () => {
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium" });
  try {
    const page = await browser.newPage();
    await page.setContent("<!doctype html><title>subtitle files</title>");
    await page.addScriptTag({ path: script });
    for (const [name, text, want, language] of files) {
      const got = await page.evaluate((file) => {
        const parsed = globalThis.kestrovaSubtitleFiles.parseSubtitles(file);
        return parsed && { cues: parsed.cues.map((c) => [c.startTime, c.endTime, c.text]), language: parsed.language };
      }, text);
      check(`${name}`, same(got && got.cues, want) && (!language || got.language === language), JSON.stringify(got));
    }
    for (const [name, batches, want] of playlists) {
      const got = await page.evaluate((handed) => {
        const files = globalThis.kestrovaSubtitleFiles;
        const track = { cues: [], segments: files.newSegmentState() };
        const first = [];
        for (const batch of handed) {
          files.addSegments(track, batch.map(([start, duration, text]) => ({ start, duration, text })));
          first.push(track.cues[0]);
        }
        // The cues a track had stay the same objects as batches come.
        const kept = first.every((cue) => track.cues.includes(cue));
        return { cues: track.cues.map((c) => [c.startTime, c.endTime, c.text]), kept };
      }, batches);
      check(`HLS segments: ${name}`, same(got.cues, want) && got.kept, JSON.stringify(got));
    }
    const bounded = await page.evaluate(() => {
      const files = globalThis.kestrovaSubtitleFiles;
      const many = "WEBVTT\n\n" + Array.from({ length: 30 }, (_, i) => `00:00:${String(i).padStart(2, "0")}.000 --> ` +
        `00:00:${String(i).padStart(2, "0")}.500\nLine ${i}\n`).join("\n");
      const track = { cues: [], segments: files.newSegmentState() };
      const added = files.addSegments(track, [{ start: 0, duration: 30, text: many }], 10);
      const whole = files.parseSubtitles("WEBVTT\n\n" + "00:00:01.000 --> 00:00:02.000\nx\n\n".repeat(files.MAX_CUES + 5));
      return { added, kept: track.cues.length, parsed: whole.cues.length, max: files.MAX_CUES };
    });
    check("a track and a file keep at most their bound of cues",
      bounded.added === 10 && bounded.kept === 10 && bounded.parsed === bounded.max, JSON.stringify(bounded));
  } finally {
    await browser.close();
  }
});
