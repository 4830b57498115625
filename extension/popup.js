// The toolbar button's popup: the helper and its model in one line, a switch for the
// site of the tab (kept per origin), saving the video's translated track, and the way to
// the options. It acts on the active tab of its window; opened as a page with "?tab=ID",
// on that tab.
"use strict";

const $ = (selector) => document.querySelector(selector);
// Sites switched off are kept by origin; the oldest are forgotten past this many.
const MAX_SITES_OFF = 1000;

function say(element, text, good) {
  element.textContent = text;
  element.className = good === undefined ? "" : good ? "good" : "bad";
}

async function targetTab() {
  const asked = Number(new URLSearchParams(location.search).get("tab"));
  if (Number.isInteger(asked) && asked > 0) return asked;
  const [tab] = await chrome.tabs.query({ active: true, currentWindow: true });
  return tab ? tab.id : undefined;
}

async function showHealth() {
  const line = $("#health");
  const answer = await chrome.runtime.sendMessage({ type: "health" }).catch((error) => ({
    ok: false, error: { message: String(error.message || error) },
  }));
  if (!answer || !answer.ok) {
    say(line, (answer && answer.error && answer.error.message) || "The helper did not answer.", false);
    return;
  }
  const health = answer.payload;
  const model = `${health.model.id} ${health.model.version}`;
  if (health.ok) say(line, `Ready: ${model} on ${health.backend.kind}.`, true);
  else if (health.loading) say(line, `Starting: ${model} is loading.`);
  else say(line, `Not ready: ${health.lastError || health.model.status}.`, false);
}

// The switch for the tab's site: the top frame of the tab names its origin. Pages the
// extension does not run in (the browser's own) have none.
async function showSite(tabId) {
  const page = await chrome.tabs.sendMessage(tabId, { type: "page_site" }, { frameId: 0 }).catch(() => null);
  const box = $("#site");
  if (!page || typeof page.site !== "string" || page.site === "null") {
    $("#site-name").textContent = "this page (not available here)";
    return;
  }
  $("#site-name").textContent = page.site.replace(/^https?:\/\//, "");
  box.checked = page.on;
  box.disabled = false;
  box.addEventListener("change", async () => {
    const { sitesOff } = await chrome.storage.local.get({ sitesOff: {} });
    const next = { ...(sitesOff && typeof sitesOff === "object" ? sitesOff : {}) };
    delete next[page.site];
    if (!box.checked) next[page.site] = true;
    const sites = Object.keys(next);
    for (const old of sites.slice(0, Math.max(0, sites.length - MAX_SITES_OFF))) delete next[old];
    await chrome.storage.local.set({ sitesOff: next });
  });
}

// Saving: offered when a video of the tab has a track whose cues are all known.
async function showSave(tabId) {
  const state = $("#save-state");
  const info = await chrome.tabs.sendMessage(tabId, { type: "track_info" }).catch(() => null);
  if (!info || !(info.cues > 0)) {
    say(state, "No video here has a subtitle track known in full.");
    return;
  }
  say(state, `${info.cues} lines${info.label ? ` (${info.label})` : ""}.`);
  for (const format of ["srt", "vtt"]) {
    const button = $(`#save-${format}`);
    button.disabled = false;
    button.addEventListener("click", async () => {
      const answer = await chrome.tabs.sendMessage(tabId, {
        type: "save_track", format, bilingual: $("#bilingual").checked,
      }).catch(() => null);
      if (answer && answer.ok) {
        say(state, `Saving ${answer.cues} lines as ${answer.name}: the progress shows over the video.`, true);
      } else {
        say(state, (answer && answer.message) || "The video's track could not be saved.", false);
      }
    });
  }
}

$("#options").addEventListener("click", (event) => {
  event.preventDefault();
  chrome.runtime.openOptionsPage();
});
showHealth();
targetTab().then((tabId) => {
  if (tabId === undefined) return;
  showSite(tabId);
  showSave(tabId);
});
