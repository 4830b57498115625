// Subtitle files as pages fetch them, read into cues ({ id, startTime, endTime, text },
// sorted by start): WebVTT, SubRip, TTML/DFXP, and the WebVTT segments of an HLS
// playlist. Loaded before content.js, in the same world; it takes what it needs from
// `kestrovaSubtitleFiles`. No state of its own: the tests load it into a plain page.
"use strict";

globalThis.kestrovaSubtitleFiles = (() => {
  // At most this many cues a file (a feature film has 1,000 to 2,000), ids this long.
  const MAX_CUES = 20000;
  const MAX_CUE_ID_LENGTH = 128;

  // Text on one line: runs of whitespace (line breaks too) as one space.
  const normalize = (text) => String(text || "").replace(/\s+/g, " ").trim();

  // Subtitle files: WebVTT and SubRip (blocks of a time line and text lines), and
  // TTML/DFXP (XML); { cues, language } or null. Players forgive a lot, and so does this:
  // a missing hour, a comma or a point before the milliseconds, a missing index, tags
  // and styling in the text, CR line ends, a byte-order mark.
  function parseSubtitles(text) {
    const body = text.replace(/^\uFEFF/, "");
    // (The root may carry a prefix: <tt:tt xmlns:tt="...">.)
    if (/<(?:[\w.-]+:)?tt[\s>]/.test(body.slice(0, 4000))) return parseTtml(body);
    return parseTimedBlocks(body);
  }

  // "01:02:03.456", "02:03.456", "01:02:03,456" in seconds; NaN when it is not a time.
  function clockSeconds(value) {
    const match = /^(?:(\d+):)?(\d{1,2}):(\d{1,2})(?:[.,](\d{1,3}))?$/.exec(value.trim());
    if (!match) return NaN;
    const [, hours, minutes, seconds, fraction] = match;
    return Number(hours || 0) * 3600 + Number(minutes) * 60 + Number(seconds) +
      (fraction ? Number(fraction.padEnd(3, "0")) / 1000 : 0);
  }

  const ENTITIES = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'", nbsp: " ", lrm: "", rlm: "" };
  // A cue's words without its markup: tags, SubStation overrides ({\an8}), entities.
  function plainText(markup) {
    return markup.replace(/<[^>]*>/g, "").replace(/\{\\[^}]*\}/g, "")
      .replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (whole, name) => {
        if (name[0] !== "#") return ENTITIES[name.toLowerCase()] ?? whole;
        const code = name[1] === "x" || name[1] === "X" ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
        return code > 0 && code < 0x110000 ? String.fromCodePoint(code) : "";
      });
  }

  function parseTimedBlocks(text) {
    const lines = text.split(/\r\n|\r|\n/);
    const cues = [];
    for (let i = 0; i < lines.length && cues.length < MAX_CUES; i++) {
      const arrow = lines[i].indexOf("-->");
      if (arrow < 0) continue;
      const start = clockSeconds(lines[i].slice(0, arrow));
      const end = clockSeconds(lines[i].slice(arrow + 3).trim().split(/\s+/)[0] || "");
      const id = i > 0 ? lines[i - 1].trim() : "";
      const words = [];
      for (i++; i < lines.length && lines[i].trim() !== "" && !lines[i].includes("-->"); i++) words.push(lines[i]);
      i--; // the loop steps past the blank line (or onto the next time line)
      const shown = normalize(plainText(words.join("\n")));
      if (start >= 0 && end > start && shown) {
        cues.push({ id: id.slice(0, MAX_CUE_ID_LENGTH), startTime: start, endTime: end, text: shown });
      }
    }
    cues.sort((a, b) => a.startTime - b.startTime);
    return { cues, language: "" };
  }

  // TTML and DFXP: each <p> is a cue; its times count from the begin of the <div> and
  // <body> around it. Times are clock times (with frames at ttp:frameRate) or offsets in
  // hours, minutes, seconds, milliseconds, frames or ticks (at ttp:tickRate, often ten
  // million a second).
  function parseTtml(text) {
    const document = new DOMParser().parseFromString(text, "application/xml");
    if (document.getElementsByTagName("parsererror").length > 0) return null;
    const root = document.documentElement;
    const parameter = (name) => root.getAttributeNS("http://www.w3.org/ns/ttml#parameter", name) ||
      root.getAttribute(`ttp:${name}`) || "";
    const frameRate = Number(parameter("frameRate")) || 30;
    const [numerator, denominator] = parameter("frameRateMultiplier").split(/\s+/).map(Number);
    const fps = numerator > 0 && denominator > 0 ? (frameRate * numerator) / denominator : frameRate;
    const tickRate = Number(parameter("tickRate")) || (parameter("frameRate") ? fps : 1);
    const UNITS = { h: 3600, m: 60, s: 1, ms: 0.001, f: 1 / fps, t: 1 / tickRate };
    const time = (value) => {
      const written = String(value || "").trim();
      let match = /^(\d+(?:\.\d+)?)(h|ms|m|s|f|t)$/.exec(written);
      if (match) return Number(match[1]) * UNITS[match[2]];
      match = /^(\d+):(\d{2}):(\d{2})(?:\.(\d+)|:(\d+)(?:\.\d+)?)?$/.exec(written);
      if (!match) return NaN;
      return Number(match[1]) * 3600 + Number(match[2]) * 60 + Number(match[3]) +
        (match[4] ? Number(`0.${match[4]}`) : 0) + (match[5] ? Number(match[5]) / fps : 0);
    };
    // A paragraph's text in document order, <br/> as a line break (walked, not recursed:
    // the nesting is the file's).
    const words = (paragraph) => {
      let out = "";
      const walker = document.createTreeWalker(paragraph, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (node.nodeType === Node.TEXT_NODE) out += node.nodeValue;
        else if (node.localName === "br") out += "\n";
      }
      return out;
    };
    const cues = [];
    for (const paragraph of root.getElementsByTagNameNS("*", "p")) {
      if (cues.length >= MAX_CUES) break;
      let offset = 0;
      for (let element = paragraph.parentElement; element && element !== root; element = element.parentElement) {
        const begin = time(element.getAttribute("begin"));
        if (begin > 0) offset += begin;
      }
      const begin = time(paragraph.getAttribute("begin"));
      let end = time(paragraph.getAttribute("end"));
      if (!(end >= 0)) end = begin + time(paragraph.getAttribute("dur"));
      const shown = normalize(words(paragraph));
      if (begin >= 0 && end > begin && shown) {
        const id = paragraph.getAttribute("xml:id") || paragraph.getAttribute("id") || "";
        cues.push({ id: id.slice(0, MAX_CUE_ID_LENGTH), startTime: offset + begin, endTime: offset + end, text: shown });
      }
    }
    cues.sort((a, b) => a.startTime - b.startTime);
    return { cues, language: root.getAttribute("xml:lang") || "" };
  }

  // A WebVTT segment of an HLS playlist, `start` seconds into the playlist and
  // `duration` long: its cues, and how far to move them onto the video's time. The
  // segment's X-TIMESTAMP-MAP ties a cue time (LOCAL) to a time of the stream (MPEGTS,
  // 90 kHz, 33 bits); without one, cue times are the stream's. The video's time is the
  // stream's less the stream time where the video begins (`base`), which the page does
  // not tell; the first segment with cues does: packagers write cue times of the whole
  // stream with the same mapping in every segment, or times from the segment's start
  // with the segment's own mapping, and videos begin at a stream time of 10 s (Apple's
  // tools), 1.4 s (FFmpeg's) or 0. The first of these that puts the segment's cues
  // inside the segment is taken.
  function segmentCues(text, start, duration, base) {
    const blank = text.search(/\r?\n\r?\n/);
    const header = blank < 0 ? text : text.slice(0, blank);
    const map = /X-TIMESTAMP-MAP=([^\r\n]*)/.exec(header);
    let stream = 0;
    if (map) {
      const mpegts = /MPEGTS:(\d+)/.exec(map[1]);
      const local = /LOCAL:([0-9:.]+)/.exec(map[1]);
      const localSeconds = local ? clockSeconds(local[1]) : 0;
      stream = (mpegts ? Number(mpegts[1]) / 90000 : 0) - (Number.isFinite(localSeconds) ? localSeconds : 0);
    }
    const cues = parseTimedBlocks(text).cues;
    if (cues.length === 0) return { cues, offset: 0, base };
    if (base === undefined) {
      const first = cues[0].startTime;
      const inside = (time) => time >= start - 1 && time <= start + Math.max(duration || 0, 1) + 1;
      base = [stream, stream - start, 10, 1.4, 0].find((candidate) => inside(first + stream - candidate)) ?? stream;
    }
    // Stream times wrap around after 2^33 ticks (26.5 hours).
    const wrap = 2 ** 33 / 90000;
    let offset = stream - base;
    if (offset < -wrap / 2) offset += wrap;
    else if (offset > wrap / 2) offset -= wrap;
    return { cues, offset, base };
  }

  // What a playlist's track keeps besides its cues: the stream time where the video
  // begins (once known), the cues it has (a cue that spans two segments is in both and
  // kept once), its cues by text and end and by text and start (packagers that cut a
  // cue at a segment's boundary write its two parts into the two segments: they become
  // one cue again), and how much text it has read.
  function newSegmentState() {
    return { base: undefined, keys: new Set(), byEnd: new Map(), byStart: new Map(), chars: 0 };
  }

  const at = (text, seconds) => `${text}|${seconds.toFixed(3)}`;

  // Adds a batch of an HLS playlist's WebVTT segments ([{ start, duration, text }], at
  // most 100) to its track ({ cues, segments: newSegmentState() }), at most `maxCues`
  // cues and `maxChars` of text in all. The track's cue list is replaced, sorted, and
  // the cues it had are kept as they were (a cue's other part lengthens it). How many
  // cues were added or lengthened.
  function addSegments(track, segments, maxCues = MAX_CUES, maxChars = Infinity) {
    const state = track.segments;
    const added = [];
    let lengthened = 0;
    for (const segment of Array.isArray(segments) ? segments.slice(0, 100) : []) {
      if (!segment || typeof segment.text !== "string" || !Number.isFinite(segment.start)) continue;
      state.chars += segment.text.length;
      if (state.chars > maxChars) break;
      const { cues, offset, base } = segmentCues(segment.text, segment.start, Number(segment.duration), state.base);
      state.base = base;
      for (const cue of cues) {
        cue.startTime += offset;
        cue.endTime += offset;
        const key = `${cue.startTime.toFixed(3)}|${cue.endTime.toFixed(3)}|${cue.text}`;
        if (cue.startTime < 0 || state.keys.has(key)) continue;
        const before = state.byEnd.get(at(cue.text, cue.startTime));
        const after = before ? null : state.byStart.get(at(cue.text, cue.endTime));
        if (!before && !after && track.cues.length + added.length >= maxCues) break;
        state.keys.add(key);
        if (before) {
          state.byEnd.delete(at(before.text, before.endTime));
          before.endTime = cue.endTime;
          state.byEnd.set(at(before.text, before.endTime), before);
          lengthened++;
        } else if (after) {
          state.byStart.delete(at(after.text, after.startTime));
          after.startTime = cue.startTime;
          state.byStart.set(at(after.text, after.startTime), after);
          lengthened++;
        } else {
          state.byEnd.set(at(cue.text, cue.endTime), cue);
          state.byStart.set(at(cue.text, cue.startTime), cue);
          added.push(cue);
        }
      }
    }
    if (added.length + lengthened > 0) {
      track.cues = [...track.cues, ...added].sort((a, b) => a.startTime - b.startTime);
    }
    return added.length + lengthened;
  }

  return Object.freeze({
    MAX_CUES, MAX_CUE_ID_LENGTH, normalize, clockSeconds, parseSubtitles, segmentCues, newSegmentState, addSegments,
  });
})();
