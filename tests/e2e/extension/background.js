// Test hooks for the end-to-end test, which calls them through the DevTools protocol.
let port = null;
let nextId = 0;
const waiting = new Map();
let disconnected = null;

function connect() {
  port = chrome.runtime.connectNative("kestrova_helper");
  disconnected = null;
  port.onMessage.addListener((message) => {
    const resolve = waiting.get(message.id);
    if (resolve) {
      waiting.delete(message.id);
      resolve(message);
    }
  });
  port.onDisconnect.addListener(() => {
    disconnected = chrome.runtime.lastError ? chrome.runtime.lastError.message : "disconnected";
    for (const resolve of waiting.values()) {
      resolve({ disconnected });
    }
    waiting.clear();
    port = null;
  });
}

// Sends one message and resolves with its answer (or the reason the host went away).
globalThis.nativeRequest = (type, payload) => {
  if (!port) {
    connect();
  }
  const id = String(++nextId);
  return new Promise((resolve) => {
    waiting.set(id, resolve);
    const message = { id, type };
    if (payload !== undefined) {
      message.payload = payload;
    }
    port.postMessage(message);
  });
};

globalThis.nativeDisconnect = () => {
  if (port) {
    port.disconnect();
    port = null;
  }
};

globalThis.nativeDisconnected = () => disconnected;
