// Kestrova's content script: finds the page's videos and their WebVTT subtitle tracks
// (also ones added later), sends each cue of the showing track to the service worker
// with the cues before it as context, and draws the translations over the video while
// their cues are showing.
"use strict";

(() => {
  const MAX_CONTEXT_LINES = 8;
  const MAX_CUE_ID_LENGTH = 128;
  const LOADING_RETRY_MS = 1000;
  const settings = { enabled: true, contextLines: 1 };
  const videos = new Set(); // every video being watched, for settings changes

  chrome.storage.local.get(settings).then((stored) => applySettings(stored), () => {});
  chrome.storage.onChanged.addListener((changes, area) => {
    if (area !== "local") return;
    const next = {};
    for (const key of Object.keys(settings)) {
      if (changes[key]) next[key] = changes[key].newValue;
    }
    applySettings(next);
  });

  function applySettings(next) {
    if (typeof next.enabled === "boolean") settings.enabled = next.enabled;
    const lines = Number(next.contextLines);
    if (Number.isInteger(lines)) settings.contextLines = Math.min(Math.max(lines, 0), MAX_CONTEXT_LINES);
    for (const video of videos) {
      if (video.isConnected) video.kestrova.refresh();
      else videos.delete(video);
    }
  }

  // A cue's words without markup (voice spans, italics, timestamps), on one line.
  function cueText(cue) {
    const text = typeof cue.getCueAsHTML === "function" ? cue.getCueAsHTML().textContent : cue.text;
    return String(text || "").replace(/\s+/g, " ").trim();
  }

  // The overlay: an element in the browser's top layer, so that it is drawn above the
  // page and above a video in fullscreen, laid over the video's box on every frame while
  // it shows something.
  class Overlay {
    constructor(video) {
      this.video = video;
      this.host = null;
      this.box = null;
      this.frame = 0;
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
        .box { position: absolute; left: 0; right: 0; bottom: 14%; display: flex;
               flex-direction: column; align-items: center; gap: 0.15em; }
        .line { max-width: 90%; padding: 0.08em 0.45em; border-radius: 0.2em;
                background: rgba(0, 0, 0, 0.72); color: #fff; text-align: center;
                font-weight: 600; line-height: 1.35; white-space: pre-line;
                font-family: system-ui, "Noto Sans CJK TC", "PingFang TC", "Microsoft JhengHei",
                             "WenQuanYi Micro Hei", sans-serif;
                text-shadow: 0 0 0.12em #000, 0 0 0.25em #000; }
        .status { font-size: 0.55em; font-weight: 400; color: #ffd88a; }`;
      this.box = document.createElement("div");
      this.box.className = "box";
      root.append(style, this.box);
      this.host = host;
      this.onFullscreen = () => this.raise();
      document.addEventListener("fullscreenchange", this.onFullscreen);
    }

    // Entering fullscreen closes open popovers, and a popover shown before the fullscreen
    // element would sit below it: showing it again puts it on top.
    raise() {
      if (!this.host || !this.host.isConnected) return;
      if (this.host.matches(":popover-open")) this.host.hidePopover();
      this.host.showPopover();
    }

    place() {
      if (!this.video.isConnected) {
        this.remove();
        return;
      }
      const rect = this.video.getBoundingClientRect();
      const style = this.host.style;
      style.setProperty("left", `${rect.left}px`, "important");
      style.setProperty("top", `${rect.top}px`, "important");
      style.setProperty("width", `${rect.width}px`, "important");
      style.setProperty("height", `${rect.height}px`, "important");
      style.setProperty("font-size", `${Math.max(14, Math.round(rect.height * 0.055))}px`, "important");
      this.frame = requestAnimationFrame(() => this.place());
    }

    // lines: [{ text, status }] in display order; an empty list removes the overlay.
    show(lines) {
      if (lines.length === 0) {
        this.remove();
        return;
      }
      if (!this.host) this.create();
      this.box.replaceChildren(...lines.map(({ text, status }) => {
        const line = document.createElement("div");
        line.className = status ? "line status" : "line";
        line.textContent = text;
        return line;
      }));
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

  // One video: its subtitle tracks, the cues of the showing track that are active now
  // and what is known of their translations.
  class WatchedVideo {
    constructor(video, number) {
      this.video = video;
      this.number = number;
      this.overlay = new Overlay(video);
      this.tracks = new Map(); // TextTrack -> its name in session ids
      this.lines = new Map(); // active VTTCue -> { translation, status, ignored }
      this.track = null; // the track whose cues are in `lines`
      for (const track of video.textTracks) this.attach(track);
      video.textTracks.addEventListener("addtrack", (event) => this.attach(event.track));
      video.textTracks.addEventListener("change", () => this.refresh());
      video.kestrova = this;
    }

    attach(track) {
      if (this.tracks.has(track) || (track.kind !== "subtitles" && track.kind !== "captions")) return;
      this.tracks.set(track, `video${this.number}/track${this.tracks.size}/${track.language || "und"}`);
      track.addEventListener("cuechange", () => this.refresh());
      this.refresh();
    }

    // The first subtitle track the page shows; its cues are the ones translated.
    showingTrack() {
      if (!settings.enabled || !this.video.isConnected) return null;
      for (const track of this.tracks.keys()) {
        if (track.mode === "showing") return track;
      }
      return null;
    }

    forget() {
      this.lines.clear();
      this.overlay.remove();
    }

    refresh() {
      const track = this.showingTrack();
      if (track !== this.track) {
        this.forget();
        this.track = track;
      }
      if (!track) return;
      const active = track.activeCues ? [...track.activeCues] : [];
      for (const cue of this.lines.keys()) {
        if (!active.includes(cue)) this.lines.delete(cue);
      }
      for (const cue of active) {
        if (!this.lines.has(cue) && cueText(cue)) {
          const entry = {};
          this.lines.set(cue, entry);
          this.translate(track, cue, entry);
        }
      }
      this.draw();
    }

    draw() {
      const shown = [];
      let status = "";
      const cues = [...this.lines.keys()].sort((a, b) => a.startTime - b.startTime);
      for (const cue of cues) {
        const entry = this.lines.get(cue);
        if (entry.translation) shown.push({ text: entry.translation });
        else if (entry.status) status = entry.status;
      }
      if (status) shown.push({ text: status, status: true });
      this.overlay.show(shown);
    }

    translate(track, cue, entry) {
      const cues = track.cues ? [...track.cues] : [];
      const index = cues.indexOf(cue);
      const contextLines = [];
      for (let i = index - 1; i >= 0 && contextLines.length < settings.contextLines; i--) {
        const text = cueText(cues[i]);
        if (text) contextLines.unshift(text);
      }
      const message = {
        type: "translate",
        track: this.tracks.get(track),
        payload: {
          currentText: cueText(cue),
          contextLines,
          contextLimit: settings.contextLines,
          cueId: String(cue.id || `cue${index}`).slice(0, MAX_CUE_ID_LENGTH),
          cueSequence: Math.max(index, 0) + 1,
        },
      };
      chrome.runtime.sendMessage(message).then(
        (response) => this.answered(track, cue, entry, response),
        () => {}, // the extension was reloaded or removed: this page's script is orphaned
      );
    }

    answered(track, cue, entry, response) {
      if (this.lines.get(cue) !== entry) return; // the cue ended meanwhile
      if (response && response.ok && response.payload) {
        // A newer cue of this track overtook this one: its translation is not drawn.
        if (response.payload.superseded) entry.ignored = true;
        else entry.translation = response.payload.translation;
        entry.status = "";
      } else {
        const error = (response && response.error) || {};
        entry.status = `Kestrova: ${error.message || "no answer from the helper"}`;
        if (error.code === "model_loading") {
          setTimeout(() => {
            if (this.lines.get(cue) === entry) this.translate(track, cue, entry);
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
})();
