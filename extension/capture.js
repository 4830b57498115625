// Keeps the subtitle files the page fetches (handed over by page_hook.js) from the
// frame's first moment until content.js, which starts once the page has loaded, takes
// them; from then on they go to it as they come. The newest few wait (an HLS playlist's
// segments come in several batches), bounded in number and in size.
"use strict";

(() => {
  const MAX_WAITING = 32;
  const MAX_CHARS = 8 * 1024 * 1024;
  const MAX_WAITING_CHARS = 16 * 1024 * 1024;
  const waiting = [];
  let waitingChars = 0;
  let taker = null;
  document.addEventListener("kestrova-subtitles", (event) => {
    if (typeof event.detail !== "string" || event.detail.length > MAX_CHARS) return;
    if (taker) {
      taker(event.detail);
      return;
    }
    waiting.push(event.detail);
    waitingChars += event.detail.length;
    while (waiting.length > MAX_WAITING || waitingChars > MAX_WAITING_CHARS) waitingChars -= waiting.shift().length;
  });
  globalThis.kestrovaTakeSubtitles = (take) => {
    taker = take;
    waitingChars = 0;
    for (const detail of waiting.splice(0)) take(detail);
  };
})();
