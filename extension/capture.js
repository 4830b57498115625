// Keeps the subtitle files the page fetches (handed over by page_hook.js) from the
// frame's first moment until content.js, which starts once the page has loaded, takes
// them; from then on they go to it as they come. The newest few wait, each bounded.
"use strict";

(() => {
  const MAX_WAITING = 8;
  const MAX_CHARS = 8 * 1024 * 1024;
  const waiting = [];
  let taker = null;
  document.addEventListener("kestrova-subtitles", (event) => {
    if (typeof event.detail !== "string" || event.detail.length > MAX_CHARS) return;
    if (taker) {
      taker(event.detail);
      return;
    }
    waiting.push(event.detail);
    if (waiting.length > MAX_WAITING) waiting.shift();
  });
  globalThis.kestrovaTakeSubtitles = (take) => {
    taker = take;
    for (const detail of waiting.splice(0)) take(detail);
  };
})();
