// Kestrova's content script: finds the page's videos and their subtitles, sends each cue
// the viewer sees to the service worker with the cues before it as context, and draws
// the translations over the video, just above the original caption, while their cues
// are showing.
//
// Where the cues come from:
// - a subtitle track the browser shows (`mode` "showing");
// - a "hidden" track whose active cue the player draws itself (Plyr, and players like
//   it): followed only while that text is visible in the player, so captions turned off
//   in the player (dash.js keeps its hidden tracks' cues active) remove the overlay;
// - the caption elements of players that keep their own track lists (video.js);
// - a subtitle file the page fetched itself (WebVTT, SubRip, TTML/DFXP; page_hook.js
//   hands it over), once the page shows its line of the moment in an element of its own
//   (sites that draw their own captions).
//
// A track known in full is also translated ahead of the playhead (look-ahead): the
// answers are kept here, keyed by cue, and a cue that begins to show is drawn from them
// at once.
"use strict";

(() => {
  const { MAX_CUES, MAX_CUE_ID_LENGTH, normalize, parseSubtitles, newSegmentState, addSegments } =
    globalThis.kestrovaSubtitleFiles;
  const MAX_CONTEXT_LINES = 8;
  const LOADING_RETRY_MS = 1000;
  // A cue change keeps the old line this long while the new one is translated, so the
  // overlay does not blink between lines.
  const HOLD_MS = 200;
  // Answers that arrive after their cue ended, in a row, before the viewer is told that
  // this machine is slower than the subtitles.
  const LATE_ANSWERS_FOR_NOTICE = 3;
  // Player captions whose context is remembered across seeks, per video.
  const MAX_REMEMBERED_CONTEXTS = 2000;
  const NOTICE_MS = 10000;
  // A saved track holds at most this many cues (a feature film has 1,000 to 2,000).
  const MAX_SAVED_CUES = 5000;
  // Subtitle files the page fetched: the newest few are kept, each of a bounded size.
  const MAX_CAPTURED_TRACKS = 8;
  const MAX_CAPTURED_CUES = MAX_CUES;
  const MAX_CAPTURED_CHARS = 4 * 1024 * 1024;
  // Look-ahead: the cues of the next 30 seconds, at most 8, are asked for before they
  // show (30 s of subtitles is about 8 to 12 lines, several inferences of work on a slow
  // machine; further ahead is mostly wasted when the viewer seeks), 2 at a time per
  // video (the helper has 2 places for them, so current cues never wait for a place).
  const AHEAD_SECONDS = 30;
  const AHEAD_CUES = 8;
  const AHEAD_IN_FLIGHT = 2;
  // Where answers take longer than this (or nothing is known yet), one look-ahead
  // request at a time: a processor-bound server is no faster with two, and each comes
  // back sooner alone, which is what decides whether its line can be reached.
  const AHEAD_ONE_AT_A_TIME_MS = 1000;
  const AHEAD_RETRY_MS = 1000;
  // A line is worth asking for only when its answer can come this long before it ends.
  const SHOW_MARGIN_MS = 300;
  // How long answers take is the median of the last few fresh ones (round trips, so the
  // helper's queue and the machine's load are in it); when no fresh answer came for a
  // while, one line is asked for anyway, to measure again.
  const LATENCY_SAMPLES = 6;
  const MEASURE_AGAIN_MS = 20000;
  const settings = { enabled: true, contextLines: 1, allLanguages: false, lookAhead: true };
  const videos = new Set(); // every video being watched, for settings changes
  // How the translations look, kept in sync storage (they follow the viewer to other
  // computers): the size in percent of the usual (5% of the picture's height), the
  // background's opacity in percent, the font, whether the original line shows too
  // ("both") or only the translation ("translation"), and whether the translation goes
  // above the original or below it.
  const DISPLAY_DEFAULTS = {
    captionSize: 100, captionBackground: 72, captionFont: "system", captionShow: "both", captionPlace: "above",
  };
  const display = { ...DISPLAY_DEFAULTS };
  const FONTS = {
    system: 'system-ui, "Noto Sans CJK TC", "PingFang TC", "Microsoft JhengHei", "WenQuanYi Micro Hei", sans-serif',
    sans: '"Noto Sans CJK TC", "PingFang TC", "Microsoft JhengHei", "WenQuanYi Micro Hei", sans-serif',
    serif: '"Noto Serif CJK TC", "Songti TC", "PMingLiU", "MingLiU", serif',
  };
  let lateNoticeShown = false; // once per page
  let offInTab = false; // turned off in this tab with the shortcut
  let offOnSite = false; // turned off for this site in the toolbar button's popup
  // This page's measured answers, and the requests out to measure them.
  const latency = { samples: [], at: 0, measuring: 0 };

  // Subtitle files the page fetched, newest last: [{ number, url, label, language, cues }],
  // each cue { id, startTime, endTime, text }, sorted by start. capture.js kept those
  // that came before this script started.
  const captured = [];
  let capturedCount = 0;
  const receive = (detail) => {
    try {
      keep(detail);
    } catch {
      // A file this cannot read is passed over; the page goes on as before.
    }
  };
  const keep = (detail) => {
    if (typeof detail !== "string" || detail.length > MAX_CAPTURED_CHARS * 2) return;
    let file = null;
    try {
      file = JSON.parse(detail);
    } catch {
      return;
    }
    if (!file || typeof file.url !== "string") return;
    const url = file.url.slice(0, 2048);
    if (file.playlist === true) {
      // An HLS playlist of WebVTT segments: page_hook.js fetches them when asked.
      if (!playlistsSeen.includes(url)) playlistsSeen.push(url);
      if (playlistsSeen.length > MAX_PLAYLISTS_SEEN) playlistLanguages.delete(playlistsSeen.shift());
      if (typeof file.language === "string" && file.language) playlistLanguages.set(url, file.language.slice(0, 35));
      askForSegments();
      return;
    }
    if (Array.isArray(file.segments)) {
      if (!keepSegments(url, file.segments)) return;
    } else {
      if (typeof file.text !== "string") return;
      const parsed = parseSubtitles(file.text.slice(0, MAX_CAPTURED_CHARS));
      if (!parsed || parsed.cues.length === 0) return;
      const known = captured.findIndex((track) => track.url === url);
      if (known >= 0) captured.splice(known, 1);
      captured.push({
        number: ++capturedCount, url, cues: parsed.cues,
        label: fileName(url),
        language: parsed.language || languageFromAddress(url),
      });
      if (captured.length > MAX_CAPTURED_TRACKS) captured.shift();
    }
    for (const video of videos) {
      if (video.isConnected) video.kestrova.refresh();
    }
  };

  // The HLS playlists of WebVTT segments the page fetched, newest last: their segments
  // are fetched (by page_hook.js, in the page) only while translation is on here.
  const playlistsSeen = [];
  const playlistLanguages = new Map(); // as the multivariant playlist names them
  const MAX_PLAYLISTS_SEEN = 8;
  const askForSegments = () => {
    if (!translating()) return;
    for (const url of playlistsSeen) document.dispatchEvent(new CustomEvent("kestrova-read-playlist", { detail: url }));
  };

  // A batch of WebVTT segments of an HLS playlist: their cues join the playlist's track
  // (one track, the same object, growing as batches come). Whether anything was added.
  const keepSegments = (url, segments) => {
    let track = captured.find((known) => known.url === url && known.segments);
    const fresh = !track;
    if (fresh) {
      track = { number: ++capturedCount, url, cues: [], label: fileName(url),
        language: playlistLanguages.get(url) || languageFromAddress(url), segments: newSegmentState() };
    }
    if (addSegments(track, segments, MAX_CAPTURED_CUES, MAX_CAPTURED_CHARS) === 0) return false;
    if (fresh) {
      captured.push(track);
      if (captured.length > MAX_CAPTURED_TRACKS) captured.shift();
    }
    return true;
  };

  // Nothing is watched, asked for or started before the stored settings are read: a
  // viewer who turned translation or look-ahead off never has a line sent.
  chrome.storage.local.get({ ...settings, sitesOff: {} }).then((stored) => {
    offOnSite = siteSwitchedOff(stored.sitesOff);
    applySettings(stored);
    start();
  }, () => start());
  chrome.storage.sync.get(DISPLAY_DEFAULTS).then(applyDisplay, () => {});
  // The shortcut (sent by the service worker to every frame of the tab), and the popup's
  // questions: the site of the tab (asked of the top frame), and the known track of a
  // video, to save translated (answered by the frame that has one).
  chrome.runtime.onMessage.addListener((message, sender, sendResponse) => {
    if (!message || sender.id !== chrome.runtime.id) return false;
    if (message.type === "toggle_translation") {
      offInTab = !offInTab;
      applySettings({});
    } else if (message.type === "page_site") {
      sendResponse({ site: siteOrigin(), on: !offOnSite });
    } else if (message.type === "track_info" || message.type === "save_track") {
      const watched = videoWithKnownTrack();
      if (!watched) return false; // another frame may have one
      if (message.type === "track_info") {
        sendResponse(watched.trackInfo());
      } else {
        sendResponse(watched.saveTrack(message.format === "vtt" ? "vtt" : "srt", message.bilingual === true));
      }
    }
    return false;
  });
  chrome.storage.onChanged.addListener((changes, area) => {
    const known = area === "local" ? settings : area === "sync" ? DISPLAY_DEFAULTS : null;
    if (!known) return;
    if (area === "local" && changes.sitesOff) offOnSite = siteSwitchedOff(changes.sitesOff.newValue);
    const next = {};
    for (const key of Object.keys(known)) {
      // A display setting removed from storage is its default again.
      if (changes[key]) next[key] = changes[key].newValue ?? (area === "sync" ? known[key] : undefined);
    }
    if (area === "local") applySettings(next);
    else applyDisplay(next);
  });

  // Translation is on: in the options, not turned off for this site, and not turned off
  // in this tab with the shortcut.
  function translating() {
    return settings.enabled && !offOnSite && !offInTab;
  }

  // The site as the viewer sees it: the tab's own origin, so that a player in a frame
  // from elsewhere is switched with the page around it.
  function siteOrigin() {
    const ancestors = location.ancestorOrigins;
    return ancestors && ancestors.length > 0 ? ancestors[ancestors.length - 1] : location.origin;
  }

  function siteSwitchedOff(sitesOff) {
    return Boolean(sitesOff && typeof sitesOff === "object" && sitesOff[siteOrigin()] === true);
  }

  // The video whose track would be saved: the one whose known track the viewer follows,
  // or else the first with a track whose cues are all known.
  function videoWithKnownTrack() {
    let fallback = null;
    for (const video of videos) {
      const watched = video.isConnected && video.kestrova;
      if (!watched) continue;
      if (watched.source && watched.source.track) return watched;
      if (!fallback && watched.knownTrack()) fallback = watched;
    }
    return fallback;
  }

  // Times as subtitle files write them: "00:01:02,345" (SubRip) or "00:01:02.345" (WebVTT).
  function timestamp(seconds, separator) {
    const ms = Math.max(0, Math.round(seconds * 1000));
    const pad = (value, width = 2) => String(value).padStart(width, "0");
    return `${pad(Math.floor(ms / 3600000))}:${pad(Math.floor(ms / 60000) % 60)}:` +
      `${pad(Math.floor(ms / 1000) % 60)}${separator}${pad(ms % 1000, 3)}`;
  }

  // A subtitle file of `cues` ([{ start, end, text, translation }]): the translation,
  // under the original line when `bilingual`. Blank lines inside a cue would end it.
  function subtitleFile(cues, format, bilingual) {
    const separator = format === "vtt" ? "." : ",";
    const blocks = cues.map((cue, i) => {
      const lines = bilingual && cue.text ? [cue.text, cue.translation] : [cue.translation];
      const body = lines.join("\n").replace(/\n\s*\n/g, "\n").trim();
      const times = `${timestamp(cue.start, separator)} --> ${timestamp(cue.end, separator)}`;
      return format === "vtt" ? `${times}\n${body}` : `${i + 1}\n${times}\n${body}`;
    });
    return (format === "vtt" ? "WEBVTT\n\n" : "") + blocks.join("\n\n") + "\n";
  }

  // A file name from the page's title, without what file systems refuse.
  function savedName(format) {
    const title = normalize(document.title).replace(/[\\/:*?"<>|\u0000-\u001f]/g, " ").replace(/\s+/g, " ").trim();
    return `${(title || "subtitles").slice(0, 80)}.zh-Hant.${format}`;
  }

  // Display settings apply at once to what shows; a value out of range or unknown is
  // brought back to the nearest one allowed (or the default font).
  function applyDisplay(next) {
    const size = Number(next.captionSize);
    if (Number.isFinite(size)) display.captionSize = Math.min(Math.max(Math.round(size), 50), 200);
    const background = Number(next.captionBackground);
    if (Number.isFinite(background)) display.captionBackground = Math.min(Math.max(Math.round(background), 0), 100);
    if (typeof next.captionFont === "string") display.captionFont = FONTS[next.captionFont] ? next.captionFont : "system";
    if (typeof next.captionShow === "string") display.captionShow = next.captionShow === "translation" ? "translation" : "both";
    if (typeof next.captionPlace === "string") display.captionPlace = next.captionPlace === "below" ? "below" : "above";
    for (const video of videos) {
      if (!video.isConnected) continue;
      video.kestrova.overlay.restyle();
      video.kestrova.draw();
    }
  }

  // Whether the overlay draws the original line itself: with the translation below it, or
  // with the translation only (in place of the original until its translation comes). The
  // page's own drawing of the line is then made invisible (it keeps its place, so that
  // the player's caption element can still be found and followed).
  function drawsOriginal() {
    return display.captionShow === "translation" || display.captionPlace === "below";
  }

  // The page's own caption drawing, made invisible where a video or player is marked.
  let originalStyle = null;
  function styleOriginals() {
    if (originalStyle && originalStyle.isConnected) return;
    const invisible = "color: transparent !important; background: transparent !important; " +
      "text-shadow: none !important; border-color: transparent !important;";
    originalStyle = document.createElement("style");
    originalStyle.textContent =
      `video[data-kestrova-original="hidden"]::cue { visibility: hidden !important; }\n` +
      `[data-kestrova-original="hidden"] .vjs-text-track-cue, [data-kestrova-original="hidden"] .vjs-text-track-cue *,\n` +
      `[data-kestrova-original="hidden"] .plyr__caption, [data-kestrova-original="hidden"] .plyr__caption *,\n` +
      `[data-kestrova-original="hidden"] .shaka-text-container span,\n` +
      `[data-kestrova-caption="hidden"], [data-kestrova-caption="hidden"] * { ${invisible} }`;
    (document.head || document.documentElement).append(originalStyle);
  }

  function applySettings(next) {
    if (typeof next.enabled === "boolean") settings.enabled = next.enabled;
    if (typeof next.allLanguages === "boolean") settings.allLanguages = next.allLanguages;
    if (typeof next.lookAhead === "boolean") settings.lookAhead = next.lookAhead;
    const lines = Number(next.contextLines);
    if (Number.isInteger(lines)) settings.contextLines = Math.min(Math.max(lines, 0), MAX_CONTEXT_LINES);
    askForSegments();
    for (const video of videos) {
      if (video.isConnected) video.kestrova.refresh();
      else videos.delete(video);
    }
  }

  // The file name at the end of an address, for the viewer's eyes.
  function fileName(url) {
    const name = url.split(/[?#]/)[0].split("/").pop() || "";
    try {
      return decodeURIComponent(name).slice(0, 80);
    } catch {
      return name.slice(0, 80); // a malformed %-escape
    }
  }

  // A language named in a subtitle file's address ("...?lang=en", "film.en.vtt").
  function languageFromAddress(url) {
    const match = /[?&](?:lang|language|tlang|hl)=([a-z]{2}(?:-[a-z0-9]{2,4})?)(?:&|$)/i.exec(url) ||
      /[._-]([a-z]{2}(?:-[a-z0-9]{2,4})?)\.(?:vtt|webvtt|srt|ttml|dfxp|xml|m3u8)(?:[?#]|$)/i.exec(url);
    return match ? match[1] : "";
  }

  // The index of the first cue that starts after `seconds` (cues sorted by start, as
  // fetched files are sorted here and a track's cue list is by the browser).
  function firstStartingAfter(cues, seconds) {
    let low = 0;
    let high = cues.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (cues[middle].startTime <= seconds) low = middle + 1;
      else high = middle;
    }
    return low;
  }

  // The indices of the cues showing at `seconds`: among the 50 that started last.
  function activeIndices(cues, seconds) {
    const low = firstStartingAfter(cues, seconds);
    const active = [];
    for (let i = low - 1; i >= 0 && i >= low - 50; i--) {
      if (cues[i].endTime > seconds) active.unshift(i);
    }
    return active;
  }

  // A fresh answer's round trip, in milliseconds.
  function measured(ms) {
    latency.samples.push(ms);
    if (latency.samples.length > LATENCY_SAMPLES) latency.samples.shift();
    latency.at = Date.now();
  }

  // How long a fresh answer takes now (the median of the last ones, or with `share`
  // 0.75 the time three in four took); before the first, how long the oldest request
  // still out has waited (answers take at least that long); 0 when nothing is known.
  function expectedLatency(share = 0.5) {
    if (latency.samples.length === 0) {
      let oldest = 0;
      for (const video of videos) {
        if (video.kestrova) oldest = Math.max(oldest, video.kestrova.oldestRequestAge());
      }
      return oldest;
    }
    const sorted = [...latency.samples].sort((a, b) => a - b);
    return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * share))];
  }

  // Milliseconds of playback until `seconds` of the video, or undefined when the video
  // is not playing (a paused video's lines have no time yet).
  function playbackMs(video, seconds) {
    if (video.paused || !(video.playbackRate > 0)) return undefined;
    return Math.max(0, Math.round(((seconds - video.currentTime) * 1000) / video.playbackRate));
  }

  // A cue's words without markup (voice spans, italics, timestamps), on one line.
  function cueText(cue) {
    return normalize(typeof cue.getCueAsHTML === "function" ? cue.getCueAsHTML().textContent : cue.text);
  }

  // English is translated; another language only when the options say so. A track that
  // names no language is taken to be English.
  function languageAllowed(language) {
    return settings.allLanguages || !language || /^en\b/i.test(language);
  }

  function visible(element) {
    if (!element || !element.isConnected) return false;
    const rect = element.getBoundingClientRect();
    if (rect.width < 1 || rect.height < 1) return false;
    const style = getComputedStyle(element);
    return style.visibility !== "hidden" && style.display !== "none" && Number(style.opacity) > 0;
  }

  // The player around a video: the nearest few ancestors, where players put their
  // caption and control elements.
  function playerOf(video) {
    let element = video.parentElement;
    for (let depth = 0; element && depth < 3; depth++) {
      if (element.parentElement && element.parentElement !== document.body) element = element.parentElement;
      else break;
    }
    return element || video.parentElement;
  }

  // Text compared without its spaces and line breaks: pages draw a cue's lines with <br>
  // or in blocks of their own, which run together in textContent.
  const squeeze = (text) => String(text || "").replace(/\s+/g, "");

  // The visible element of the player that shows `text` as its own caption, if any.
  function captionElementShowing(video, text) {
    const found = captionShowingAny(video, [text]);
    return found ? found.element : null;
  }

  // The visible element of the player that shows one of `texts` as its own caption, and
  // which one ({ element, text }), in one pass over the player.
  function captionShowingAny(video, texts) {
    const player = playerOf(video);
    const wanted = new Map(texts.filter(Boolean).map((text) => [squeeze(text), text]));
    if (!player || wanted.size === 0) return null;
    let found = null;
    const candidates = player.querySelectorAll("div, span, p");
    for (let i = 0; i < candidates.length && i < 2000; i++) {
      const element = candidates[i];
      if (element.childElementCount > 4) continue;
      const text = wanted.get(squeeze(element.textContent));
      if (text !== undefined && visible(element)) found = { element, text }; // the innermost one comes last
    }
    return found;
  }

  // Players that draw captions from track lists of their own: where the caption lines
  // are, the element that holds their controls, and (where the bar stays in place,
  // transparent, while hidden) what the player sets while its controls show.
  const PLAYER_ADAPTERS = [
    { name: "video.js", player: ".video-js", captions: ".vjs-text-track-display",
      cues: ".vjs-text-track-display .vjs-text-track-cue", controls: ".vjs-control-bar" },
    { name: "plyr", player: ".plyr", captions: ".plyr__captions",
      cues: ".plyr__captions .plyr__caption", controls: ".plyr__controls" },
    { name: "shaka", player: ".shaka-video-container", captions: ".shaka-text-container",
      cues: ".shaka-text-container span", controls: ".shaka-bottom-controls",
      controlsShown: '.shaka-controls-container[shown="true"], .shaka-controls-container[casting="true"]' },
  ];
  const ADAPTED_PLAYERS = PLAYER_ADAPTERS.map((adapter) => adapter.player).join(", ");

  // A player's caption lines that show: the outermost ones (a line's styled parts are
  // elements of the same kind inside it).
  function playerCaptions(adapter) {
    return [...adapter.element.querySelectorAll(adapter.cues)]
      .filter((element) => !element.parentElement.closest(adapter.cues) && visible(element));
  }

  // The overlay: an element in the browser's top layer, so that it is drawn above the
  // page and above a video in fullscreen, laid over the visible part of the video's box
  // on every frame while it shows something.
  class Overlay {
    constructor(video, watched) {
      this.video = video;
      this.watched = watched;
      this.host = null;
      this.box = null;
      this.frame = 0;
      this.frames = 0;
      this.bottom = 0; // the last distance of the lines from the video's bottom
      this.shown = [];
    }

    create() {
      const host = document.createElement("kestrova-overlay");
      host.popover = "manual";
      host.style.cssText =
        "position:fixed!important;inset:auto!important;margin:0!important;padding:0!important;" +
        "border:0!important;background:transparent!important;overflow:visible!important;" +
        "pointer-events:none!important;box-sizing:border-box!important;";
      const root = host.attachShadow({ mode: "open" });
      const style = document.createElement("style");
      style.textContent = `
        .box { position: absolute; left: 0; right: 0; display: flex;
               flex-direction: column; align-items: center; gap: 0.15em; }
        .line { max-width: 90%; padding: 0.08em 0.45em; border-radius: 0.2em;
                background: rgba(0, 0, 0, var(--kestrova-background)); color: #fff;
                text-align: center; font-weight: 600; line-height: 1.35; white-space: pre-line;
                font-family: var(--kestrova-font);
                text-shadow: 0 0 0.12em #000, 0 0 0.25em #000; }
        .original { font-weight: 400; }
        .status { font-size: 0.55em; font-weight: 400; color: #ffd88a; }
        .status a { color: #ffd88a; pointer-events: auto; cursor: pointer; }`;
      this.box = document.createElement("div");
      this.box.className = "box";
      root.append(style, this.box);
      this.host = host;
      this.restyle();
      this.onFullscreen = () => this.raise();
      document.addEventListener("fullscreenchange", this.onFullscreen);
    }

    // The display settings, on the host: its shadow tree inherits them.
    restyle() {
      if (!this.host) return;
      this.host.style.setProperty("--kestrova-background", String(display.captionBackground / 100));
      this.host.style.setProperty("--kestrova-font", FONTS[display.captionFont]);
      if (this.host.isConnected) this.place(false);
    }

    // Entering fullscreen closes open popovers, and a popover shown before the fullscreen
    // element would sit below it: showing it again puts it on top.
    raise() {
      if (!this.host || !this.host.isConnected) return;
      if (this.host.matches(":popover-open")) this.host.hidePopover();
      this.host.showPopover();
    }

    // The box the picture fills inside the element (letterboxed or pillarboxed).
    contentRect(rect) {
      const { videoWidth: w, videoHeight: h } = this.video;
      if (!w || !h || getComputedStyle(this.video).objectFit === "fill") return rect;
      const scale = Math.min(rect.width / w, rect.height / h);
      const width = w * scale;
      const height = h * scale;
      const left = rect.left + (rect.width - width) / 2;
      const top = rect.top + (rect.height - height) / 2;
      return { left, top, width, height, right: left + width, bottom: top + height };
    }

    // What of `rect` is on screen: inside the viewport and every ancestor that clips.
    visibleRect(rect) {
      let { left, top, right, bottom } = rect;
      left = Math.max(left, 0);
      top = Math.max(top, 0);
      right = Math.min(right, window.innerWidth);
      bottom = Math.min(bottom, window.innerHeight);
      if (!document.fullscreenElement) {
        let element = this.video.parentElement;
        for (let depth = 0; element && element !== document.documentElement && depth < 24; depth++) {
          const style = getComputedStyle(element);
          if (style.overflowX !== "visible" || style.overflowY !== "visible") {
            const clip = element.getBoundingClientRect();
            left = Math.max(left, clip.left);
            top = Math.max(top, clip.top);
            right = Math.min(right, clip.right);
            bottom = Math.min(bottom, clip.bottom);
          }
          element = element.parentElement;
        }
      }
      return { left, top, right, bottom };
    }

    // How far above the picture's bottom the translation sits: just above the original
    // caption as drawn, and above the player's controls; where the overlay draws the
    // original itself, in the original's own place.
    lineBottom(rect, content, fontSize) {
      const gap = fontSize * 0.3;
      const own = drawsOriginal();
      const caption = this.watched.captionRect();
      if (caption) {
        this.bottom = Math.max(0, own ? content.bottom - caption.bottom : content.bottom - caption.top + gap);
        return this.bottom;
      }
      const controls = this.watched.controlsRect();
      let floor = controls && controls.height > 0 ? Math.max(0, content.bottom - controls.top) : 0;
      // Native captions rise above the browser's own control bar while it shows.
      if (!controls && this.video.controls) floor = Math.max(floor, Math.min(56, rect.height * 0.2));
      const text = this.watched.nativeCaptionText();
      if (text && own) {
        // Where the browser would draw the line: its bottom just above the controls.
        this.bottom = floor + content.height * 0.02;
        return this.bottom;
      }
      if (text) {
        // The browser draws the cue at 5% of the picture's height, in lines of at most
        // 80% of its width: its height is estimated from the text. A cue that sets its
        // own line (MediaElement puts every cue three lines up) is drawn there instead.
        const captionSize = content.height * 0.05;
        const lineHeight = captionSize * 1.3;
        const perLine = Math.max(1, Math.floor((content.width * (this.watched.nativeCaptionWidth() / 100)) /
          (captionSize * 0.5)));
        const lines = Math.max(1, Math.ceil(text.length / perLine));
        const height = lines * lineHeight;
        const line = this.watched.nativeCaptionLine();
        let top = floor + height + content.height * 0.02; // the caption's top, from the bottom
        if (line && line.snapToLines && line.line < 0) {
          top = (-line.line - 1) * lineHeight + height + content.height * 0.02;
        } else if (line && line.snapToLines) {
          top = content.height - line.line * lineHeight;
        } else if (line) {
          const at = content.height * (1 - line.line / 100);
          top = line.align === "end" ? at + height : line.align === "center" ? at + height / 2 : at;
        }
        this.bottom = Math.max(floor, top) + gap;
        return this.bottom;
      }
      return Math.max(this.bottom, floor + gap);
    }

    // Lays the overlay over the picture; `again` (the default) keeps doing so on every
    // frame.
    place(again = true) {
      if (!this.video.isConnected) {
        this.remove();
        return;
      }
      const rect = this.video.getBoundingClientRect();
      const content = this.contentRect(rect);
      const style = this.host.style;
      const fontSize = Math.max(10, Math.round((content.height * 0.05 * display.captionSize) / 100));
      style.setProperty("left", `${content.left}px`, "important");
      style.setProperty("top", `${content.top}px`, "important");
      style.setProperty("width", `${content.width}px`, "important");
      style.setProperty("height", `${content.height}px`, "important");
      style.setProperty("font-size", `${fontSize}px`, "important");
      const seen = this.visibleRect(content);
      if (seen.right <= seen.left || seen.bottom <= seen.top) {
        style.setProperty("visibility", "hidden", "important");
      } else {
        style.setProperty("visibility", "visible", "important");
        style.setProperty(
          "clip-path",
          `inset(${seen.top - content.top}px ${content.right - seen.right}px ` +
            `${content.bottom - seen.bottom}px ${seen.left - content.left}px)`,
          "important",
        );
      }
      const bottom = Math.min(this.lineBottom(rect, content, fontSize), content.height * 0.75);
      this.box.style.bottom = `${bottom}px`;
      // Captions a player draws can be turned off without a cue change: looked at again
      // a few times a second.
      if (!again) return;
      if (++this.frames % 12 === 0) this.watched.recheck();
      this.frame = requestAnimationFrame(() => this.place());
    }

    // lines: [{ text, status, link }] in display order; an empty list removes the overlay.
    show(lines) {
      if (lines.length === 0) {
        this.shown = [];
        this.remove();
        return;
      }
      if (!this.host) this.create();
      const same = lines.length === this.shown.length &&
        lines.every((line, i) => line.text === this.shown[i].text && line.status === this.shown[i].status &&
          line.original === this.shown[i].original);
      if (!same) {
        this.box.replaceChildren(...lines.map(({ text, status, original, link }) => {
          const line = document.createElement("div");
          line.className = status ? "line status" : original ? "line original" : "line";
          line.dir = "auto";
          line.textContent = text;
          if (link) {
            const anchor = document.createElement("a");
            anchor.textContent = link.text;
            anchor.addEventListener("click", link.action);
            line.append(" ", anchor);
          }
          return line;
        }));
        this.shown = lines;
      }
      if (!this.host.isConnected) {
        document.documentElement.append(this.host);
        this.host.showPopover();
        this.place();
      }
    }

    remove() {
      if (!this.host || !this.host.isConnected) return;
      cancelAnimationFrame(this.frame);
      if (this.host.matches(":popover-open")) this.host.hidePopover();
      this.host.remove();
    }
  }

  // One video: where its cues come from, the cues the viewer sees now and what is known
  // of their translations.
  class WatchedVideo {
    constructor(video, number) {
      this.video = video;
      this.number = number;
      this.overlay = new Overlay(video, this);
      this.tracks = new Map(); // TextTrack -> its name in session ids
      this.lines = new Map(); // key of an active cue -> entry
      this.source = null; // the track or player the cues in `lines` come from
      this.seeks = 0; // each seek starts a new session: a new position, not a step back
      this.history = []; // caption lines seen, for the context of player captions
      // The context each player caption was first asked with, kept across seeks: a line
      // seen again (a seek back) is asked as before, so the helper answers from memory.
      this.contextFor = new Map();
      this.sequence = 0;
      this.held = null; // { lines, until } while a new cue's translation is awaited
      this.late = 0;
      this.notice = null;
      this.requests = 0;
      this.adapter = null;
      this.captionObserver = null;
      this.caption = null; // { element, text }: the player's element showing a hidden track's cue
      this.ahead = new Map(); // cue -> its translation, asked for before it showed
      this.aheadPending = new Map(); // cue -> request key of a look-ahead in flight
      this.sentAt = new Map(); // request key -> when it was sent, until it is answered
      this.aheadTimer = 0;
      this.saving = null; // { done, total } while the track is being saved
      this.missingSince = 0; // since when a fetched file's line of the moment shows nowhere
      for (const track of video.textTracks) this.attach(track);
      video.textTracks.addEventListener("addtrack", (event) => this.attach(event.track));
      video.textTracks.addEventListener("change", () => this.refresh());
      video.addEventListener("seeking", () => this.seeked());
      // A new video in the same element (a site that changes video without reloading):
      // the subtitle file of the old one is not its track any more.
      video.addEventListener("emptied", () => this.replaced());
      // The lines of a fetched subtitle file change with the time, not with events.
      video.addEventListener("timeupdate", () => {
        if (captured.length > 0 && (!this.source || this.source.kind === "captured")) this.refresh();
      });
      for (const event of ["timeupdate", "play", "seeked", "loadedmetadata"]) {
        video.addEventListener(event, () => this.pumpAhead());
      }
      document.addEventListener("visibilitychange", () => this.pumpAhead());
      video.kestrova = this;
      this.findAdapter();
    }

    attach(track) {
      if (this.tracks.has(track) || (track.kind !== "subtitles" && track.kind !== "captions")) return;
      this.tracks.set(track, `video${this.number}/track${this.tracks.size}/${track.language || "und"}`);
      track.addEventListener("cuechange", () => this.refresh());
      this.refresh();
    }

    // A player with caption elements of its own; watched for changes of its captions.
    findAdapter() {
      for (const adapter of PLAYER_ADAPTERS) {
        const player = this.video.closest(adapter.player);
        if (!player) continue;
        this.adapter = { ...adapter, element: player };
        // Only changes of the captions (or of the player's own classes, which turn them
        // on and off) matter; the rest of the player changes on every frame.
        const relevant = (record) => {
          const target = record.target.nodeType === Node.ELEMENT_NODE ? record.target : record.target.parentElement;
          return target && (target === player || target.closest(adapter.captions));
        };
        this.captionObserver = new MutationObserver((records) => {
          if (records.some(relevant)) this.refresh();
        });
        this.captionObserver.observe(player, {
          childList: true, subtree: true, characterData: true, attributes: true,
          attributeFilter: ["class", "style", "hidden"],
        });
        this.refresh();
        return;
      }
    }

    recheck() {
      if (this.source && this.source.kind !== "track") this.refresh();
    }

    replaced() {
      if (!this.source || this.source.kind !== "captured") return;
      this.dropAhead();
      this.forget();
      this.ahead.clear();
      this.source = null;
      this.refresh();
    }

    seeked() {
      this.seeks++;
      this.history = [];
      this.dropAhead();
      this.forget();
      this.refresh();
    }

    // The look-ahead still in flight goes first when the position changes.
    dropAhead() {
      for (const requestKey of this.aheadPending.values()) {
        chrome.runtime.sendMessage({ type: "cancel", requestKey }).catch(() => {});
      }
      this.aheadPending.clear();
    }

    // Keeps asking for the next cues while the track is known in full, the tab is seen
    // and the video is on the page; paused, the window fills and stops there. A line that
    // ended while its look-ahead was still out is given up (its place goes to the next
    // line); on a machine slower than the lines, the lines whose answers would come too
    // late are passed over for later ones, so that from some point on lines show
    // translated.
    pumpAhead() {
      const source = this.source;
      const now = this.video.currentTime;
      // (Before anything is measured, the first one stays: its answer says how long
      // answers take, and the helper would finish it anyway.)
      for (const [cue, requestKey] of this.aheadPending) {
        if (cue.endTime <= now && latency.samples.length > 0) {
          chrome.runtime.sendMessage({ type: "cancel", requestKey }).catch(() => {});
          this.aheadPending.delete(cue);
        }
      }
      if (!settings.lookAhead || !source || !source.track || document.visibilityState === "hidden" ||
        !this.video.isConnected || !languageAllowed(source.language)) {
        return;
      }
      // (Read in place, from the cues about to show: a file can hold thousands.)
      const cues = source.track.cues || [];
      if (cues.length === 0) {
        // The track's file is still loading: looked at again shortly.
        clearTimeout(this.aheadTimer);
        this.aheadTimer = setTimeout(() => this.pumpAhead(), AHEAD_RETRY_MS / 2);
        return;
      }
      // A line asked for that cannot be reached costs a whole answer: reached three times
      // in four is the aim.
      const needed = expectedLatency(0.75) + SHOW_MARGIN_MS;
      const upcoming = [];
      const from = Math.max(0, firstStartingAfter(cues, now) - 50);
      for (let index = from; index < cues.length && upcoming.length < AHEAD_CUES; index++) {
        const cue = cues[index];
        if (cue.startTime > now + AHEAD_SECONDS) break;
        if (cue.endTime <= now) continue;
        upcoming.push({ key: cue, text: cueText(cue), start: cue.startTime, cue, index, all: cues });
      }
      const expected = expectedLatency();
      const places = expected === 0 || expected > AHEAD_ONE_AT_A_TIME_MS ? 1 : AHEAD_IN_FLIGHT;
      for (const item of upcoming) {
        if (this.aheadPending.size >= places) break;
        if (!item.text || this.ahead.has(item.cue) || this.aheadPending.has(item.cue) || this.lines.has(item.key)) {
          continue;
        }
        const left = playbackMs(this.video, item.cue.endTime);
        if (expected > 0 && left !== undefined && left < needed) continue; // too late
        this.askAhead(source, item);
      }
    }

    askAhead(source, item) {
      const requestKey = `${this.number}.${++this.requests}`;
      this.aheadPending.set(item.cue, requestKey);
      const message = {
        type: "translate",
        track: `${source.name}/seek${this.seeks}`,
        requestKey,
        payload: {
          currentText: item.text,
          contextLines: this.contextOf(source, item),
          contextLimit: settings.contextLines,
          cueId: String(item.cue.id || `cue${item.index}`).slice(0, MAX_CUE_ID_LENGTH),
          cueSequence: item.index + 1,
          sourceLanguage: (source.language || "en").slice(0, 16),
          priority: "ahead",
        },
      };
      const shows = playbackMs(this.video, item.cue.startTime);
      if (shows !== undefined) message.payload.showsInMs = shows;
      const sent = Date.now();
      this.sentAt.set(requestKey, sent);
      chrome.runtime.sendMessage(message).then((response) => {
        this.sentAt.delete(requestKey);
        if (response && response.ok && response.payload) {
          if (response.payload.cache === "miss") measured(Date.now() - sent);
          // Kept even when it came late or was dropped meanwhile: a seek back, or the
          // line showing again, draws it from memory.
          if (source.track === (this.source && this.source.track)) {
            this.ahead.set(item.cue, response.payload.translation);
          }
        }
        if (this.aheadPending.get(item.cue) !== requestKey) return; // dropped meanwhile
        this.aheadPending.delete(item.cue);
        if (response && response.ok && response.payload) {
          // A cue that began to show while its look-ahead ran is drawn now.
          const entry = this.lines.get(item.key);
          if (entry && !entry.translation) {
            entry.translation = response.payload.translation;
            entry.status = "";
            entry.answered = true;
            this.late = 0;
            this.draw();
          }
          this.pumpAhead();
        } else {
          clearTimeout(this.aheadTimer);
          this.aheadTimer = setTimeout(() => this.pumpAhead(), AHEAD_RETRY_MS);
        }
      }, () => {});
    }

    // The track whose cues are all known: the one followed now, or else the first
    // subtitle track with cues.
    knownTrack() {
      if (this.source && this.source.track && this.source.track.cues && this.source.track.cues.length > 0) {
        return this.source.track;
      }
      for (const track of this.tracks.keys()) {
        if (track.cues && track.cues.length > 0) return track;
      }
      return null;
    }

    trackInfo() {
      const track = this.knownTrack();
      return track ? { cues: Math.min(track.cues.length, MAX_SAVED_CUES), label: track.label || track.language || "" } : null;
    }

    // Saves the known track translated: every cue with its own times, the translations
    // known here taken as they are and the others asked for one at a time (progress shows
    // over the video). A line the helper cannot translate keeps its original text.
    // Answers at once with how many cues will be saved.
    saveTrack(format, bilingual) {
      const track = this.knownTrack();
      if (!track) return { ok: false, message: "No subtitle track of this video is known in full." };
      if (this.saving) return { ok: false, message: "This video's track is being saved already." };
      const cues = [...track.cues].slice(0, MAX_SAVED_CUES);
      this.saving = { done: 0, total: cues.length };
      this.draw();
      this.translateAll(track, cues).then((translated) => {
        const failed = translated.filter((cue) => cue.failed).length;
        const text = subtitleFile(translated, format, bilingual);
        const link = document.createElement("a");
        link.href = URL.createObjectURL(new Blob([text], { type: "text/plain;charset=utf-8" }));
        link.download = savedName(format);
        link.style.display = "none";
        document.documentElement.append(link);
        link.click();
        link.remove();
        setTimeout(() => URL.revokeObjectURL(link.href), 60000);
        this.saving = {
          done: cues.length, total: cues.length, until: Date.now() + NOTICE_MS / 2,
          text: failed > 0 ? `Kestrova: saved; ${failed} of ${cues.length} lines could not be translated and keep their own text.`
            : `Kestrova: saved ${cues.length} translated lines as ${link.download}.`,
        };
        setTimeout(() => {
          this.saving = null;
          this.draw();
        }, NOTICE_MS / 2 + 5);
        this.draw();
      }).catch(() => {
        // The page took the video or the download away: a later save may start again.
        this.saving = null;
        this.draw();
      });
      return { ok: true, cues: cues.length, name: savedName(format) };
    }

    async translateAll(track, cues) {
      const name = this.tracks.get(track) || `video${this.number}/saved`;
      const language = (track.language || "en").slice(0, 16);
      const out = [];
      for (let index = 0; index < cues.length; index++) {
        const cue = cues[index];
        const text = cueText(cue);
        let translation = this.ahead.get(cue) || "";
        let failed = false;
        if (text && !translation) {
          const response = await this.askForSave(name, language, { text, cue, index, all: cues });
          if (response && response.ok && response.payload) {
            translation = response.payload.translation;
            if (this.source && this.source.track === track) this.ahead.set(cue, translation);
          } else {
            failed = true;
          }
        }
        out.push({ start: cue.startTime, end: cue.endTime, text, translation: translation || text, failed });
        this.saving.done = index + 1;
        if (index % 5 === 4 || index === cues.length - 1) this.draw();
      }
      return out;
    }

    askForSave(name, language, item) {
      const message = {
        type: "translate",
        track: `${name}/saved`,
        payload: {
          currentText: item.text,
          contextLines: this.contextOf({ kind: "track" }, item),
          contextLimit: settings.contextLines,
          cueId: String(item.cue.id || `cue${item.index}`).slice(0, MAX_CUE_ID_LENGTH),
          cueSequence: item.index + 1,
          sourceLanguage: language,
          priority: "ahead",
        },
      };
      // A helper that is still loading its model (the first request starts it) or busy
      // with other pages is asked again, for up to two minutes.
      const ask = async (attempt) => {
        const response = await chrome.runtime.sendMessage(message).catch(() => null);
        const code = response && response.error && response.error.code;
        if ((code === "model_loading" || code === "extension_busy") && attempt < 120) {
          await new Promise((resolve) => setTimeout(resolve, LOADING_RETRY_MS));
          return ask(attempt + 1);
        }
        return response;
      };
      return ask(0);
    }

    // The cue source the viewer sees now: { kind, track?, name, language }.
    currentSource() {
      if (!translating() || !this.video.isConnected) return null;
      for (const track of this.tracks.keys()) {
        if (track.mode === "showing") return { kind: "track", track, name: this.tracks.get(track), language: track.language };
      }
      // A hidden track whose active cue the page shows as text of its own (Plyr keeps
      // one): its cues are all known, so they can be translated ahead. Looked for before
      // the player's own caption elements, which show one line at a time.
      for (const track of this.tracks.keys()) {
        if (track.mode !== "hidden" || !track.activeCues || track.activeCues.length === 0) continue;
        const text = cueText(track.activeCues[0]);
        const element = captionElementShowing(this.video, text);
        if (element) {
          this.caption = { element, text };
          return { kind: "hidden-track", track, name: this.tracks.get(track), language: track.language };
        }
      }
      // A subtitle file the page fetched, once the page shows its line of the moment in an
      // element of its own (found below); kept between lines and through seeks while the
      // page shows its lines. Looked at before hidden tracks: a player that keeps one and
      // fetched the file too (Plyr) would otherwise switch between the two at every line.
      const fetched = this.source && this.source.kind === "captured" ? this.source : null;
      if (fetched && captured.includes(fetched.track) && this.stillShown(fetched)) return fetched;
      const found = this.capturedShowing();
      if (found) return found;
      if (this.adapter) {
        const shown = playerCaptions(this.adapter).length > 0;
        if (shown) return { kind: "player", name: `video${this.number}/${this.adapter.name}`, language: "" };
      }
      return null;
    }

    // The fetched subtitle file (newest first) one of whose lines of this moment the page
    // shows as text of its own.
    capturedShowing() {
      const now = this.video.currentTime;
      const lines = new Map(); // a line of the moment -> the newest file that has it
      for (const track of captured) {
        for (const index of activeIndices(track.cues, now)) lines.set(track.cues[index].text, track);
      }
      const found = captionShowingAny(this.video, [...lines.keys()]);
      if (!found) return null;
      const track = lines.get(found.text);
      this.caption = found;
      return { kind: "captured", track, name: `video${this.number}/fetched${track.number}`, language: track.language };
    }

    // Whether the page still shows a fetched file's lines: between lines it shows none; a
    // line of the file that the page shows nowhere for a second means that its captions
    // were turned off (or that it plays something else).
    stillShown(source) {
      const text = this.activeText(source);
      if (!text || this.captionShowing(text)) {
        this.missingSince = 0;
        return true;
      }
      if (!this.missingSince) this.missingSince = Date.now();
      return Date.now() - this.missingSince < 1000;
    }

    // The text of the line a known track shows now (a hidden track's first active cue, or
    // a fetched file's).
    activeText(source) {
      if (source.kind === "captured") {
        const [index] = activeIndices(source.track.cues, this.video.currentTime);
        return index === undefined ? "" : source.track.cues[index].text;
      }
      const active = source.track.activeCues;
      return active && active.length > 0 ? cueText(active[0]) : "";
    }

    sameSource(a, b) {
      if (!a || !b) return a === b;
      return a.kind === b.kind && a.track === b.track && a.name === b.name;
    }

    // The cues showing now: [{ key, text, start, cue?, index, all? }].
    activeCues(source) {
      if (source.kind === "player") {
        const elements = playerCaptions(this.adapter);
        return elements.map((element) => normalize(element.textContent)).filter(Boolean)
          .map((text, i) => ({ key: `player:${text}`, text, start: i }));
      }
      const track = source.track;
      if (source.kind === "captured") {
        return activeIndices(track.cues, this.video.currentTime).map((index) => {
          const cue = track.cues[index];
          return { key: cue, text: cue.text, start: cue.startTime, cue, index, all: track.cues };
        });
      }
      const all = track.cues ? [...track.cues] : [];
      const active = track.activeCues ? [...track.activeCues] : [];
      return active.map((cue) => ({ key: cue, text: cueText(cue), start: cue.startTime, cue, index: all.indexOf(cue), all }))
        .filter((item) => item.text);
    }

    forget() {
      for (const entry of this.lines.values()) this.cancel(entry);
      this.lines.clear();
      this.held = null;
      this.overlay.show([]);
    }

    refresh() {
      // A player whose interface is built after the video was found.
      if (!this.adapter && this.video.parentElement && this.video.parentElement.closest(ADAPTED_PLAYERS)) this.findAdapter();
      const source = this.currentSource();
      if (!this.sameSource(source, this.source)) {
        // A caption the player draws goes away between its lines: that ends them as a
        // cue change does, and an unanswered one counts towards the slow-machine notice.
        if (!source && this.source && this.source.kind !== "track" && translating() && !this.video.seeking) {
          for (const entry of this.lines.values()) this.ended(entry);
        }
        this.forget();
        this.dropAhead();
        if (!source || !this.source || source.track !== this.source.track) this.ahead.clear();
        this.source = source;
      }
      if (!source || !languageAllowed(source.language)) {
        this.draw();
        return;
      }
      const active = this.activeCues(source);
      const keys = new Set(active.map((item) => item.key));
      let changed = false;
      for (const [key, entry] of this.lines) {
        if (!keys.has(key)) {
          this.lines.delete(key);
          this.ended(entry);
          changed = true;
        }
      }
      for (const item of active) {
        if (this.lines.has(item.key)) continue;
        const entry = { item, requestKey: "" };
        this.lines.set(item.key, entry);
        changed = true;
        // Translated ahead: drawn from memory, with no request at all.
        if (item.cue && this.ahead.has(item.cue)) {
          entry.translation = this.ahead.get(item.cue);
          entry.answered = true;
          continue;
        }
        // Asked for ahead and on its way: drawn when it comes.
        if (item.cue && this.aheadPending.has(item.cue)) {
          entry.answered = false;
          continue;
        }
        // An answer that would come after the line ends is not asked for: the machine
        // works on later lines instead (and, now and then, on this one to measure again).
        if (this.tooLate(item)) {
          entry.answered = false;
          continue;
        }
        this.translate(source, item, entry);
      }
      this.pumpAhead();
      if (changed && !drawsOriginal() && this.overlay.shown.some((line) => !line.status)) {
        this.held = { lines: this.overlay.shown.filter((line) => !line.status), until: Date.now() + HOLD_MS };
        setTimeout(() => this.draw(), HOLD_MS + 5);
      }
      this.draw();
    }

    // How long the oldest translation this video still waits for has waited (ms).
    oldestRequestAge() {
      let oldest = 0;
      for (const sent of this.sentAt.values()) oldest = Math.max(oldest, Date.now() - sent);
      return oldest;
    }

    // Whether a line's answer would come only after it ends, by how long answers take
    // now; false while that is not known, and for the one line that measures it again
    // when it was not measured lately.
    tooLate(item) {
      const expected = expectedLatency();
      const stale = latency.samples.length > 0 && Date.now() - latency.at > MEASURE_AGAIN_MS;
      if (!item.cue || expected === 0 || (stale && latency.measuring === 0)) return false;
      const left = playbackMs(this.video, item.cue.endTime);
      // (Clearly too late: answers that come about when the line ends often still make it.)
      return left !== undefined && left * 1.25 < expected;
    }

    // A cue that stopped showing: its unanswered request is cancelled (unless it is out
    // to measure how long answers take), and an ended cue whose answer never came in
    // time counts towards the slow-machine notice.
    ended(entry) {
      if (!entry.answered) {
        if (!entry.measuring) this.cancel(entry);
        this.countLate();
      }
    }

    cancel(entry) {
      if (entry.answered || !entry.requestKey) return;
      entry.answered = true;
      chrome.runtime.sendMessage({ type: "cancel", requestKey: entry.requestKey }).catch(() => {});
    }

    countLate() {
      if (++this.late < LATE_ANSWERS_FOR_NOTICE || lateNoticeShown) return;
      lateNoticeShown = true;
      this.notice = { until: Date.now() + NOTICE_MS };
      setTimeout(() => this.draw(), NOTICE_MS + 5);
      this.draw();
    }

    // Makes the page's own drawing of the lines invisible while the overlay draws them
    // (and visible again when it stops): the browser's cues of the video, the player's
    // caption elements, or the element that shows a hidden track's cue.
    hideOriginal(hide) {
      const marked = [];
      if (hide && this.source) {
        marked.push(this.video);
        if (this.adapter) marked.push(this.adapter.element);
        if ((this.source.kind === "hidden-track" || this.source.kind === "captured") && this.caption) {
          marked.push(this.caption.element);
        }
      }
      if (marked.length > 0) styleOriginals();
      for (const element of this.originalHidden || []) {
        if (!marked.includes(element)) {
          element.removeAttribute("data-kestrova-original");
          element.removeAttribute("data-kestrova-caption");
        }
      }
      for (const element of marked) {
        const name = element === (this.caption && this.caption.element) ? "data-kestrova-caption" : "data-kestrova-original";
        if (element.getAttribute(name) !== "hidden") element.setAttribute(name, "hidden");
      }
      this.originalHidden = marked;
    }

    // The page's element that shows `text` now. Called on every frame: the element found
    // for the cue is kept, and the page is searched again only when the cue or its
    // element changes.
    captionShowing(text) {
      const known = this.caption;
      if (known && known.text === text && visible(known.element) &&
        squeeze(known.element.textContent) === squeeze(text)) {
        return known.element;
      }
      if (!text) return null;
      const element = captionElementShowing(this.video, text);
      this.caption = element ? { element, text } : null;
      return element;
    }

    // The original caption's box when the player draws it as an element.
    captionRect() {
      const source = this.source;
      if (!source) return null;
      let element = null;
      if (source.kind === "player") {
        element = playerCaptions(this.adapter)[0] || null;
      } else if (source.kind === "hidden-track" || source.kind === "captured") {
        element = this.captionShowing(this.activeText(source));
      }
      if (!element) return null;
      const rect = element.getBoundingClientRect();
      return rect.height > 0 ? rect : null;
    }

    controlsRect() {
      if (!this.adapter || !this.adapter.controls) return null;
      if (this.adapter.controlsShown && !this.adapter.element.querySelector(this.adapter.controlsShown)) return null;
      const controls = this.adapter.element.querySelector(this.adapter.controls);
      return visible(controls) ? controls.getBoundingClientRect() : null;
    }

    // Where the first cue the browser draws now sets its line ({ line, snapToLines,
    // align }), or null where it leaves that to the browser (the bottom).
    nativeCaptionLine() {
      if (!this.source || this.source.kind !== "track") return null;
      for (const entry of this.lines.values()) {
        const cue = entry.item.cue;
        if (cue && typeof cue.line === "number" && Number.isFinite(cue.line)) {
          return { line: cue.line, snapToLines: cue.snapToLines !== false, align: cue.lineAlign || "start" };
        }
      }
      return null;
    }

    // The width the browser gives the cues it draws now, in percent of the picture.
    nativeCaptionWidth() {
      for (const entry of this.lines.values()) {
        const size = entry.item.cue && entry.item.cue.size;
        if (typeof size === "number" && size > 0 && size < 80) return size;
      }
      return 80;
    }

    // The text of the cues the browser itself draws now, for placing the translation.
    nativeCaptionText() {
      if (!this.source || this.source.kind !== "track") return "";
      return [...this.lines.values()].map((entry) => entry.item.text).join(" ");
    }

    draw() {
      const shown = [];
      let status = "";
      const own = drawsOriginal() && this.lines.size > 0;
      this.hideOriginal(own);
      const entries = [...this.lines.values()].sort((a, b) => a.item.start - b.item.start);
      for (const entry of entries) {
        const original = { text: entry.item.text, original: true };
        if (own && display.captionShow === "translation") shown.push(entry.translation ? { text: entry.translation } : original);
        else if (own) shown.push(original, ...(entry.translation ? [{ text: entry.translation }] : []));
        else if (entry.translation) shown.push({ text: entry.translation });
        if (!entry.translation && entry.status) status = entry.status;
      }
      if (shown.length === 0 && this.held && Date.now() < this.held.until) shown.push(...this.held.lines);
      else this.held = null;
      if (status) shown.push({ text: status, status: true });
      if (this.saving) {
        shown.push({
          text: this.saving.text || `Kestrova: saving the translated track, ${this.saving.done} of ${this.saving.total} lines.`,
          status: true,
        });
      }
      if (this.notice && Date.now() < this.notice.until) {
        shown.push({
          text: "Kestrova is slower than the subtitles on this machine: a smaller model, fewer " +
            "programs running, or a server on another machine (kestrova backend set) helps.",
          status: true,
          link: { text: "Options", action: () => chrome.runtime.sendMessage({ type: "open_options" }).catch(() => {}) },
        });
      } else {
        this.notice = null;
      }
      this.overlay.show(shown);
    }

    // The cues before `item`, nearest last, as many as the settings ask.
    contextOf(source, item) {
      const lines = [];
      if (source.kind === "player") {
        const known = this.contextFor.get(item.text);
        if (known) return known;
        for (let i = this.history.length - 1; i >= 0 && lines.length < settings.contextLines; i--) {
          if (this.history[i] !== item.text) lines.unshift(this.history[i]);
        }
        return lines;
      }
      for (let i = item.index - 1; i >= 0 && lines.length < settings.contextLines; i--) {
        const text = cueText(item.all[i]);
        if (text) lines.unshift(text);
      }
      return lines;
    }

    translate(source, item, entry) {
      const contextLines = this.contextOf(source, item);
      let sequence;
      let cueId;
      if (source.kind === "player") {
        sequence = ++this.sequence;
        cueId = `caption${sequence}`;
        if (this.history[this.history.length - 1] !== item.text) this.history.push(item.text);
        if (this.history.length > MAX_CONTEXT_LINES) this.history.shift();
        if (!this.contextFor.has(item.text)) {
          if (this.contextFor.size >= MAX_REMEMBERED_CONTEXTS) this.contextFor.delete(this.contextFor.keys().next().value);
          this.contextFor.set(item.text, contextLines);
        }
      } else {
        sequence = Math.max(item.index, 0) + 1;
        cueId = String(item.cue.id || `cue${item.index}`);
      }
      entry.requestKey = `${this.number}.${++this.requests}`;
      entry.answered = false;
      // Sent although it may come late, and left to finish when its line ends: nothing
      // was measured yet (or for a while), and its answer says how long answers take.
      entry.measuring = item.cue !== undefined && latency.measuring === 0 &&
        (latency.samples.length === 0 || Date.now() - latency.at > MEASURE_AGAIN_MS);
      if (entry.measuring) latency.measuring++;
      const message = {
        type: "translate",
        track: `${source.name}/seek${this.seeks}`,
        requestKey: entry.requestKey,
        payload: {
          currentText: item.text,
          contextLines,
          contextLimit: settings.contextLines,
          cueId: cueId.slice(0, MAX_CUE_ID_LENGTH),
          cueSequence: sequence,
          sourceLanguage: (source.language || "en").slice(0, 16),
        },
      };
      const ends = item.cue ? playbackMs(this.video, item.cue.endTime) : undefined;
      if (ends !== undefined) message.payload.endsInMs = ends;
      const sent = Date.now();
      const requestKey = entry.requestKey;
      this.sentAt.set(requestKey, sent);
      chrome.runtime.sendMessage(message).then(
        (response) => {
          this.sentAt.delete(requestKey);
          if (entry.measuring) latency.measuring--;
          if (response && response.ok && response.payload && response.payload.cache === "miss") {
            measured(Date.now() - sent);
          }
          this.answered(source, item, entry, response);
        },
        () => {}, // the extension was reloaded or removed: this page's script is orphaned
      );
    }

    answered(source, item, entry, response) {
      const current = this.lines.get(item.key) === entry;
      const canceled = response && response.error && response.error.code === "request_canceled";
      if (!current) {
        // The cue ended before its answer came: wasted work on a slow machine.
        if (!entry.answered && !canceled) this.countLate();
        entry.answered = true;
        return;
      }
      entry.answered = true;
      if (response && response.ok && response.payload) {
        // Drawn while its cue shows, even when a newer cue was asked for since (two
        // cues showing at once, or answers after a seek).
        entry.translation = response.payload.translation;
        entry.status = "";
        this.late = 0;
        // A cue of a known track is remembered as the lines asked for ahead are: a seek
        // back draws it at once, with no request.
        if (item.cue && source.track && source.track === (this.source && this.source.track)) {
          this.ahead.set(item.cue, entry.translation);
        }
      } else {
        const error = (response && response.error) || {};
        entry.status = `Kestrova: ${error.message || "no answer from the helper"}`;
        if (error.code === "model_loading") {
          setTimeout(() => {
            if (this.lines.get(item.key) === entry) this.translate(source, item, entry);
          }, LOADING_RETRY_MS);
        }
      }
      this.draw();
    }
  }

  let count = 0;
  function watch(video) {
    if (video.kestrova) return;
    for (const old of videos) {
      if (!old.isConnected) videos.delete(old);
    }
    videos.add(new WatchedVideo(video, ++count).video);
  }

  function start() {
    // The subtitle files the page fetched so far, and from now on as they come.
    if (typeof globalThis.kestrovaTakeSubtitles === "function") globalThis.kestrovaTakeSubtitles(receive);
    else document.addEventListener("kestrova-subtitles", (event) => receive(event.detail));
    for (const video of document.querySelectorAll("video")) watch(video);
    new MutationObserver((records) => {
      for (const record of records) {
        for (const node of record.addedNodes) {
          if (node.nodeType !== Node.ELEMENT_NODE) continue;
          if (node.localName === "video") watch(node);
          else if (node.firstElementChild) node.querySelectorAll("video").forEach(watch);
        }
      }
    }).observe(document.documentElement, { childList: true, subtree: true });
  }
})();
