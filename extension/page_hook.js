// Runs in the page's own world from its first moment, in every frame: it looks at the
// responses of fetch and XMLHttpRequest as the page receives them (a copy is read; the
// page's own response is left as it is) and hands those that look like subtitle files
// (WebVTT, SubRip, TTML/DFXP) to Kestrova's content script of the same frame, which
// parses them. Nothing is requested and nothing leaves the page here.
"use strict";

(() => {
  const MAX_BYTES = 4 * 1024 * 1024;
  const SUBTITLE_TYPE = /text\/vtt|ttml|dfxp|subrip|text\/srt|application\/x-srt/i;
  const MAYBE_TYPE = /xml|text\/plain|octet-stream|^$/i;
  const SUBTITLE_ADDRESS = /\.(?:vtt|webvtt|srt|ttml|dfxp|ttml2)(?:[?#]|$)|subtitle|caption|timedtext|[?&]fmt=(?:vtt|ttml)/i;

  // Whether the start of a text is a subtitle file's.
  function looksLikeSubtitles(text) {
    const head = text.slice(0, 2000).replace(/^\uFEFF/, "");
    return /^WEBVTT/.test(head) || /<tt[\s>]/.test(head) ||
      /^\s*(?:\d+\s*\r?\n)?\d{1,2}:\d{2}:\d{2}[,.]\d{1,3}\s*-->/.test(head);
  }

  function hand(url, text) {
    if (typeof text !== "string" || text.length === 0 || text.length > MAX_BYTES || !looksLikeSubtitles(text)) return;
    document.dispatchEvent(new CustomEvent("kestrova-subtitles", { detail: JSON.stringify({ url: String(url), text }) }));
  }

  function worthReading(url, type, length) {
    if (length > MAX_BYTES) return false;
    return SUBTITLE_TYPE.test(type) || (MAYBE_TYPE.test(type) && SUBTITLE_ADDRESS.test(url));
  }

  // A response's text, given up past MAX_BYTES (a response without a length can be of
  // any size).
  async function readCapped(response) {
    if (!response.body) return "";
    const reader = response.body.getReader();
    const parts = [];
    let size = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      size += value.byteLength;
      if (size > MAX_BYTES) {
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
      return open.apply(this, args);
    };
    Request.prototype.send = function (...args) {
      this.addEventListener("load", () => {
        try {
          if (this.status < 200 || this.status >= 300) return;
          if (this.responseType !== "" && this.responseType !== "text") return;
          const url = this.responseURL || this.kestrovaUrl || "";
          if (!worthReading(url, this.getResponseHeader("content-type") || "", this.responseText.length)) return;
          hand(url, this.responseText);
        } catch {
          // A response that cannot be read as text.
        }
      });
      return send.apply(this, args);
    };
  }
})();
