// Kestrova's service worker: the one native-messaging port to the helper, shared by the
// content scripts of every tab (translations), the options page (health and models) and
// the toolbar button's popup (health).
// Answers are matched to requests by id; when the helper ends, every request still
// waiting is answered with the reason, and the next request starts a new helper.
"use strict";

const HOST_NAME = "kestrova_helper";
// The helper answers a translation within its own limit (10 s, 60 s for a line asked for
// ahead); this only catches a helper that stopped reading.
const TRANSLATE_TIMEOUT_MS = 20000;
const AHEAD_TIMEOUT_MS = 70000;
const HEALTH_TIMEOUT_MS = 10000;
// Requests waiting for the helper at once; content scripts send one per showing cue.
const MAX_PENDING = 64;
// What each sender may ask: pages only translate, the options page manages models.
const PAGE_MESSAGES = new Set(["translate", "cancel", "open_options"]);
const OPTIONS_MESSAGES = new Set([
  "health",
  "list_models",
  "select_model",
  "download_model",
  "remove_model",
  "prune_legacy_models",
]);
const TRANSLATE_KEYS = ["currentText", "contextLines", "contextLimit", "cueId", "cueSequence", "sourceLanguage",
  "priority", "showsInMs", "endsInMs"];

let port = null;
let nextId = 0;
const pending = new Map(); // id -> { resolve, timer }
// A page's own name for each translation waiting, to cancel it when its cue ends:
// "tab/frame/requestKey" -> the helper's message id.
const requestIds = new Map();
// Set when the helper switched models: the running helper keeps the model it loaded, so
// the port is closed once nothing waits on it and the next request starts a new helper.
let restartWhenIdle = false;

function failure(id, code, message) {
  return { id, ok: false, error: { code, message } };
}

function connect() {
  const opened = chrome.runtime.connectNative(HOST_NAME);
  opened.onMessage.addListener((message) => handleNativeMessage(message));
  opened.onDisconnect.addListener(() => {
    // Reading lastError here also keeps it from being reported as unchecked.
    const reason = chrome.runtime.lastError ? chrome.runtime.lastError.message : "";
    handleDisconnect(opened, reason);
  });
  port = opened;
}

function handleNativeMessage(message) {
  const entry = message && pending.get(message.id);
  if (!entry) return;
  pending.delete(message.id);
  clearTimeout(entry.timer);
  entry.resolve(message);
  restartIfIdle();
}

function disconnectedText(reason) {
  if (/not found/i.test(reason)) {
    return `The Kestrova helper is not installed for this browser: run "kestrova install --extension-id ${chrome.runtime.id}".`;
  }
  if (/forbidden/i.test(reason)) {
    return `The Kestrova helper is registered for another extension: run "kestrova install --extension-id ${chrome.runtime.id}".`;
  }
  return reason ? `The Kestrova helper ended: ${reason}` : "The Kestrova helper ended.";
}

function handleDisconnect(which, reason) {
  if (which !== port) return;
  port = null;
  const text = disconnectedText(reason);
  for (const [id, entry] of pending) {
    clearTimeout(entry.timer);
    entry.resolve(failure(id, "helper_disconnected", text));
  }
  pending.clear();
}

function restartIfIdle() {
  if (restartWhenIdle && pending.size === 0 && port) {
    restartWhenIdle = false;
    const old = port;
    port = null;
    old.disconnect();
  }
}

// Sends one message to the helper and resolves with its answer, or with a failure in the
// helper's own answer shape when it cannot be sent, ends, or does not answer in time.
function nativeRequest(type, payload, timeoutMs, onId = () => {}) {
  const id = String(++nextId);
  onId(id);
  if (pending.size >= MAX_PENDING) {
    return Promise.resolve(failure(id, "extension_busy", "Too many subtitle requests at once."));
  }
  return new Promise((resolve) => {
    let timer = 0;
    if (timeoutMs > 0) {
      timer = setTimeout(() => {
        pending.delete(id);
        resolve(failure(id, "helper_timeout", "The Kestrova helper did not answer in time."));
        restartIfIdle();
      }, timeoutMs);
    }
    pending.set(id, { resolve, timer });
    const message = payload === undefined ? { id, type } : { id, type, payload };
    try {
      if (!port) connect();
      port.postMessage(message);
    } catch (error) {
      pending.delete(id);
      clearTimeout(timer);
      port = null;
      resolve(failure(id, "helper_disconnected", disconnectedText(String(error && error.message))));
    }
  });
}

function pickTranslatePayload(payload, sessionId) {
  const picked = { sessionId };
  if (payload && typeof payload === "object") {
    for (const key of TRANSLATE_KEYS) {
      if (key in payload) picked[key] = payload[key];
    }
  }
  return picked;
}

function fromOptionsPage(sender) {
  return sender.id === chrome.runtime.id && typeof sender.url === "string" &&
    sender.url.startsWith(chrome.runtime.getURL(""));
}

// The shortcut turns translation off, or on again, in the tab it is pressed in (every
// frame of it), until the tab is reloaded.
function toggleTab(tabId) {
  return chrome.tabs.sendMessage(tabId, { type: "toggle_translation" }).catch(() => {});
}
chrome.commands.onCommand.addListener((command, tab) => {
  if (command === "toggle-translation" && tab && tab.id !== undefined) toggleTab(tab.id);
});

chrome.runtime.onMessage.addListener((message, sender, sendResponse) => {
  if (!message || typeof message.type !== "string") return false;
  let answer;
  if (PAGE_MESSAGES.has(message.type) && sender.tab) {
    const page = `tab${sender.tab.id}/frame${sender.frameId || 0}`;
    const key = `${page}/${String(message.requestKey || "").slice(0, 32)}`;
    if (message.type === "open_options") {
      chrome.runtime.openOptionsPage();
      return false;
    }
    if (message.type === "cancel") {
      // The cue ended before its answer: the helper stops the work, and the translate
      // request is answered by the helper as cancelled. Nothing to cancel is harmless.
      const id = requestIds.get(key);
      if (id === undefined || !port) return false;
      requestIds.delete(key);
      try {
        port.postMessage({ id: `cancel-${id}`, type: "cancel", payload: { id } });
      } catch {
        // The helper is gone: its requests are answered by the disconnect.
      }
      return false;
    }
    // One session per tab, frame and track: the content script names the track (and
    // starts a new session at each seek).
    const track = String(message.track || "").slice(0, 96);
    const sessionId = `${page}/${track}`;
    const payload = pickTranslatePayload(message.payload, sessionId);
    const remember = message.requestKey ? (id) => requestIds.set(key, id) : () => {};
    const timeout = payload.priority === "ahead" ? AHEAD_TIMEOUT_MS : TRANSLATE_TIMEOUT_MS;
    answer = nativeRequest("translate", payload, timeout, remember).then((response) => {
      requestIds.delete(key);
      return response;
    });
  } else if (OPTIONS_MESSAGES.has(message.type) && fromOptionsPage(sender)) {
    // Model operations wait for the helper as long as they take (a download can take
    // minutes); health is quick.
    const timeout = message.type === "health" ? HEALTH_TIMEOUT_MS : 0;
    answer = nativeRequest(message.type, message.payload, timeout).then((response) => {
      if (response.ok && response.payload && response.payload.restartRequired) {
        restartWhenIdle = true;
        restartIfIdle();
      }
      return response;
    });
  } else {
    return false;
  }
  answer.then(sendResponse);
  return true;
});

