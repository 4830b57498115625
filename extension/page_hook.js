// Runs in the page's own world from its first moment, in every frame: it looks at the
// responses of fetch and XMLHttpRequest as the page receives them (a copy is read; the
// page's own response is left as it is) and hands those that look like subtitle files
// (WebVTT, SubRip, TTML/DFXP) to Kestrova's content script of the same frame, which
// parses them.
//
// An HLS media playlist of WebVTT segments is the one thing this reads further: its
// player fetches the segments a few at a time as the video plays, too late for
// translating ahead. The content script is told of the playlist, and when it asks
// (translation is on for the site), the segments are fetched here as the player would
// fetch them (one at a time, from the playlist's own origin, from where the player is
// reading first, bounded in number and size) and handed over in batches. Nothing
// leaves the page here.
"use strict";

(() => {
  const MAX_BYTES = 4 * 1024 * 1024;
  const SUBTITLE_TYPE = /text\/vtt|ttml|dfxp|subrip|text\/srt|application\/x-srt/i;
  const MAYBE_TYPE = /xml|text\/plain|octet-stream|^$/i;
  const SUBTITLE_ADDRESS = /\.(?:vtt|webvtt|srt|ttml|dfxp|ttml2)(?:[?#]|$)|subtitle|caption|timedtext|[?&]fmt=(?:vtt|ttml)/i;
  const PLAYLIST_TYPE = /mpegurl/i;
  const PLAYLIST_ADDRESS = /\.m3u8?(?:[?#]|$)/i;
  const WEBVTT_SEGMENT = /\.(?:vtt|webvtt)(?:[?#]|$)/i;
  const MEDIA_SEGMENT = /\.(?:ts|m4s|mp4|m4v|m4a|aac|mp3|ac3|ec3|cmf[va])(?:[?#]|$)/i;
  // A playlist's segments: about three hours of six-second segments, 4 MB of text in
  // all, each given 15 s; the few newest playlists are remembered.
  const MAX_SEGMENTS = 2000;
  const MAX_SEGMENT_BYTES = 256 * 1024;
  const SEGMENT_TIMEOUT_MS = 15000;
  const MAX_PLAYLISTS = 8;
  const FIRST_BATCH = 3;
  const BATCH = 25;

  // Whether the start of a text is a subtitle file's.
  function looksLikeSubtitles(text) {
    const head = text.slice(0, 2000).replace(/^\uFEFF/, "");
    return /^WEBVTT/.test(head) || /<(?:[\w.-]+:)?tt[\s>]/.test(head) ||
      /^\s*(?:\d+\s*\r?\n)?\d{1,2}:\d{2}:\d{2}[,.]\d{1,3}\s*-->/.test(head);
  }

  function hand(url, text) {
    if (typeof text !== "string" || text.length === 0 || text.length > MAX_BYTES) return;
    if (/^\uFEFF?#EXTM3U/.test(text)) {
      readPlaylist(String(url), text);
      return;
    }
    if (!looksLikeSubtitles(text) || segmentOfPlaylist(String(url))) return;
    document.dispatchEvent(new CustomEvent("kestrova-subtitles", { detail: JSON.stringify({ url: String(url), text }) }));
  }

  function worthReading(url, type, length) {
    if (length > MAX_BYTES) return false;
    if (PLAYLIST_TYPE.test(type) || PLAYLIST_ADDRESS.test(url)) return true;
    return SUBTITLE_TYPE.test(type) || (MAYBE_TYPE.test(type) && SUBTITLE_ADDRESS.test(url));
  }

  // HLS playlists of subtitles, by address: { origin, segments: [{ url, start,
  // duration }], index (segment address -> its place), read (addresses fetched or given
  // up), playerAt (the place of the last segment the page itself asked for), allowed
  // (the content script asked for it), running }.
  const playlists = new Map();
  const MAX_ADDRESS = 2048;

  document.addEventListener("kestrova-read-playlist", (event) => {
    const url = String(event.detail);
    const playlist = playlists.get(url);
    if (!playlist) return;
    playlist.allowed = true;
    if (!playlist.running) fetchSegments(url, playlist);
  });

  // The playlist (and the place in it) of a segment address, or null.
  function segmentOfPlaylist(url) {
    for (const playlist of playlists.values()) {
      const at = playlist.index.get(url);
      if (at !== undefined) return { playlist, at };
    }
    return null;
  }

  // The page asks for an address: where it is one of a playlist's segments, the player
  // is reading there, and the segments after it are the ones to fetch first.
  function noteRequest(address) {
    if (playlists.size === 0) return;
    let url = "";
    try {
      url = new URL(address, location.href).href;
    } catch {
      return;
    }
    const found = segmentOfPlaylist(url);
    if (found) found.playlist.playerAt = found.at;
  }

  // A media playlist: its segments with the time each starts at (the sum of the
  // durations before it). Segments of byte ranges are not read.
  function playlistSegments(url, text) {
    const segments = [];
    let start = 0;
    let duration = 0;
    let ranged = false;
    for (const raw of text.split(/\r\n|\r|\n/)) {
      const line = raw.trim();
      if (line.startsWith("#EXTINF:")) {
        duration = Number.parseFloat(line.slice(8)) || 0;
      } else if (line.startsWith("#EXT-X-BYTERANGE")) {
        ranged = true;
      } else if (line !== "" && !line.startsWith("#")) {
        let address = "";
        try {
          address = new URL(line, url).href;
        } catch {
          address = "";
        }
        if (address && !ranged) segments.push({ url: address, start, duration });
        start += duration;
        duration = 0;
        ranged = false;
        if (segments.length >= MAX_SEGMENTS) break;
      }
    }
    return segments;
  }

  // A playlist the page fetched (again: a live one grows): kept when its segments are
  // WebVTT (by their names, or by the playlist's where they have none), and its new
  // segments are fetched.
  // The languages that multivariant playlists give their subtitle playlists (address ->
  // language), the newest few.
  const languages = new Map();
  const MAX_LANGUAGES = 64;

  // A multivariant playlist's subtitle renditions: each one's language, by address.
  function readLanguages(url, text) {
    for (const line of text.split(/\r\n|\r|\n/)) {
      if (!line.startsWith("#EXT-X-MEDIA:") || !/TYPE=SUBTITLES/.test(line)) continue;
      const uri = /URI="([^"]*)"/.exec(line);
      const language = /LANGUAGE="([A-Za-z0-9-]{1,35})"/.exec(line);
      if (!uri || !language) continue;
      try {
        languages.set(new URL(uri[1], url).href, language[1]);
      } catch {
        continue;
      }
      if (languages.size > MAX_LANGUAGES) languages.delete(languages.keys().next().value);
    }
  }

  function readPlaylist(url, text) {
    if (url.length > MAX_ADDRESS) return;
    if (!text.includes("#EXTINF")) {
      readLanguages(url, text); // a multivariant playlist: its parts come next
      return;
    }
    const segments = playlistSegments(url, text);
    if (segments.length === 0) return;
    const named = segments.every((segment) => WEBVTT_SEGMENT.test(segment.url));
    const unnamed = SUBTITLE_ADDRESS.test(url) && !segments.some((segment) => MEDIA_SEGMENT.test(segment.url));
    if (!named && !unnamed) return;
    let playlist = playlists.get(url);
    const fresh = !playlist;
    if (fresh) {
      playlist = {
        origin: new URL(url).origin, segments: [], index: new Map(), read: new Set(), playerAt: 0,
        allowed: false, running: false,
      };
      playlists.set(url, playlist);
      if (playlists.size > MAX_PLAYLISTS) playlists.delete(playlists.keys().next().value);
    }
    playlist.segments = segments.filter((segment) => new URL(segment.url).origin === playlist.origin);
    playlist.index = new Map(playlist.segments.map((segment, at) => [segment.url, at]));
    // A live playlist's old segments leave it: what was read of them is forgotten.
    for (const read of playlist.read) if (!playlist.index.has(read)) playlist.read.delete(read);
    if (fresh) {
      const language = languages.get(url) || "";
      document.dispatchEvent(new CustomEvent("kestrova-subtitles", { detail: JSON.stringify({ url, playlist: true, language }) }));
    } else if (playlist.allowed && !playlist.running) {
      fetchSegments(url, playlist);
    }
  }

  // The next segment to fetch: the first not read yet from where the player is, or else
  // from the start.
  function nextSegment(playlist) {
    const { segments, read } = playlist;
    for (let i = playlist.playerAt; i < segments.length; i++) if (!read.has(segments[i].url)) return segments[i];
    for (let i = 0; i < playlist.playerAt && i < segments.length; i++) if (!read.has(segments[i].url)) return segments[i];
    return null;
  }

  // Fetches a playlist's segments one at a time and hands them over in batches
  // ({ url: the playlist's address, segments: [{ start, duration, text }] }). Three failures in a
  // row end the round (the next fetch of the playlist starts another); the first
  // segment that is not WebVTT ends the playlist.
  async function fetchSegments(url, playlist) {
    playlist.running = true;
    let batch = [];
    let handed = 0;
    let failures = 0;
    let size = 0;
    const flush = () => {
      if (batch.length === 0) return;
      document.dispatchEvent(new CustomEvent("kestrova-subtitles", { detail: JSON.stringify({ url, segments: batch }) }));
      handed += batch.length;
      batch = [];
    };
    try {
      for (let segment = nextSegment(playlist); segment && failures < 3 && playlists.get(url) === playlist;
        segment = nextSegment(playlist)) {
        playlist.read.add(segment.url);
        let text = "";
        try {
          const response = await originalFetch.call(window, segment.url, { signal: AbortSignal.timeout(SEGMENT_TIMEOUT_MS) });
          text = response.ok ? await readCapped(response, MAX_SEGMENT_BYTES) : "";
        } catch {
          text = "";
        }
        if (!text) {
          failures++;
          continue;
        }
        failures = 0;
        if (!/^\uFEFF?WEBVTT/.test(text)) {
          playlists.delete(url);
          break;
        }
        size += text.length;
        if (size > MAX_BYTES) break;
        batch.push({ start: segment.start, duration: segment.duration, text });
        if (batch.length >= (handed === 0 ? FIRST_BATCH : BATCH)) flush();
      }
    } finally {
      flush();
      playlist.running = false;
    }
  }

  // A response's text, given up past `limit` bytes (a response without a length can be
  // of any size).
  async function readCapped(response, limit = MAX_BYTES) {
    if (!response.body) return "";
    const reader = response.body.getReader();
    const parts = [];
    let size = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      size += value.byteLength;
      if (size > limit) {
        reader.cancel().catch(() => {});
        return "";
      }
      parts.push(value);
    }
    const whole = new Uint8Array(size);
    let at = 0;
    for (const part of parts) {
      whole.set(part, at);
      at += part.byteLength;
    }
    return new TextDecoder().decode(whole);
  }

  const originalFetch = window.fetch;
  if (typeof originalFetch === "function") {
    window.fetch = function fetch(...args) {
      try {
        const [resource] = args;
        noteRequest(resource instanceof Request ? resource.url : String(resource));
      } catch {
        // An address the page's own fetch will turn down.
      }
      const answer = originalFetch.apply(this, args);
      answer.then((response) => {
        try {
          const type = response.headers.get("content-type") || "";
          const length = Number(response.headers.get("content-length") || 0);
          if (!response.ok || !worthReading(response.url, type, length)) return;
          readCapped(response.clone()).then((text) => hand(response.url, text), () => {});
        } catch {
          // An opaque or already-read response: nothing to look at.
        }
      }, () => {});
      return answer;
    };
  }

  const Request = window.XMLHttpRequest;
  if (typeof Request === "function") {
    const open = Request.prototype.open;
    const send = Request.prototype.send;
    Request.prototype.open = function (...args) {
      this.kestrovaUrl = String(args[1] || "");
      noteRequest(this.kestrovaUrl);
      return open.apply(this, args);
    };
    Request.prototype.send = function (...args) {
      this.addEventListener("load", () => {
        try {
          if (this.status < 200 || this.status >= 300) return;
          const url = this.responseURL || this.kestrovaUrl || "";
          const type = this.getResponseHeader("content-type") || "";
          if (this.responseType === "" || this.responseType === "text") {
            if (worthReading(url, type, this.responseText.length)) hand(url, this.responseText);
          } else if (this.responseType === "arraybuffer" && this.response instanceof ArrayBuffer) {
            // Players that read every part of a stream as bytes (dash.js, hls.js).
            if (worthReading(url, type, this.response.byteLength)) hand(url, new TextDecoder().decode(this.response));
          }
        } catch {
          // A response that cannot be read as text.
        }
      });
      return send.apply(this, args);
    };
  }
})();
