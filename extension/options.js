// The options page: the helper's health, the translation and display settings, and the
// models the helper knows (select, download, remove, and the removal of files of
// earlier releases), all through the service worker's connection to the helper.
"use strict";

const $ = (selector) => document.querySelector(selector);
const STATES = {
  missing: "not downloaded",
  partial: "partly downloaded",
  downloading: "downloading…",
  downloaded: "downloaded",
  corrupt: "damaged: download it again",
};
let busy = false;

function ask(type, payload) {
  return chrome.runtime.sendMessage(payload === undefined ? { type } : { type, payload }).catch(
    (error) => ({ ok: false, error: { code: "extension_error", message: String(error.message || error) } }),
  );
}

// Sizes as the command line prints them: powers of 1024, "364 MB", "1.1 GB".
function formatSize(bytes) {
  if (!(bytes > 0)) return "";
  const KiB = 1024;
  const MiB = KiB * 1024;
  const GiB = MiB * 1024;
  if (bytes >= GiB) return `${(bytes / GiB).toFixed(1)} GB`;
  if (bytes >= MiB) return `${Math.round(bytes / MiB)} MB`;
  if (bytes >= KiB) return `${Math.floor(bytes / KiB)} KB`;
  return `${bytes} B`;
}

function say(text, good = false) {
  const message = $("#message");
  message.textContent = text;
  message.className = good ? "good" : "bad";
}

let healthPoll = 0;
let models = [];

// The selected model when its file is damaged: the helper may still answer health.
function damagedSelection() {
  return models.find((model) => model.selected && model.state === "corrupt");
}

async function refreshHealth() {
  const line = $("#health");
  clearTimeout(healthPoll);
  const answer = await ask("health");
  if (!answer.ok) {
    line.textContent = answer.error.message;
    line.className = "bad";
    return;
  }
  const health = answer.payload;
  const model = `${health.model.id} ${health.model.version}`;
  if (healthModel !== health.model.id) {
    healthModel = health.model.id;
    renderModels(models);
  }
  const damaged = damagedSelection();
  if (health.ok && damaged) {
    line.textContent = `The file of ${damaged.name} is damaged: download it again or choose another model.`;
    line.className = "bad";
  } else if (health.ok) {
    line.textContent = `Ready: ${model} on ${health.backend.kind}, helper ${health.helperVersion}.`;
    line.className = "good";
  } else if (health.loading) {
    // Asked again until the model has loaded or failed to.
    line.textContent = `Starting: ${model} is loading.`;
    line.className = "";
    healthPoll = setTimeout(refreshHealth, 1000);
  } else {
    line.textContent = `Not ready: ${health.lastError || health.model.status}.`;
    line.className = "bad";
  }
}

// A button; a disabled one says why in its tooltip.
function button(label, enabled, action, why = "") {
  const element = document.createElement("button");
  element.type = "button";
  element.textContent = label;
  element.disabled = !enabled || busy;
  if (!enabled && why) element.title = why;
  element.addEventListener("click", action);
  return element;
}

// Why a model's buttons are grey, in words.
function whyNot(model) {
  const present = model.state === "downloaded";
  return {
    use: model.selected ? "It is the model chosen already." : present ? "" :
      "Its file is not on this computer yet.",
    download: present ? "It is downloaded already." : model.downloadable ? "" :
      model.user ? "A model you added comes back with kestrova model add." :
        "This build has no download for it: add a model from a terminal (see below).",
    remove: model.canRemove ? "" : model.selected && present ?
      "It is the model in use: choose another one first." : "There is nothing of it to remove.",
  };
}

function cell(row, className, ...content) {
  const td = row.insertCell();
  if (className) td.className = className;
  td.append(...content);
  return td;
}

// The model the helper says it translates with, from its last health answer.
let healthModel = "";

function renderModels(models) {
  const body = $("#models tbody");
  body.replaceChildren();
  const selected = models.find((model) => model.selected);
  // A server chosen with `kestrova backend set` translates instead of the chosen model.
  const usedNote = selected && healthModel && healthModel !== selected.id ?
    `chosen; the helper translates with ${healthModel}` : "in use";
  for (const model of models) {
    const row = body.insertRow();
    row.dataset.channel = model.channel;
    const name = document.createElement("div");
    name.textContent = model.selected ? `${model.name} (${usedNote})` : model.name;
    name.className = model.selected ? "selected" : "";
    if (model.user) {
      // Added with `kestrova model add`: a general chat model the user brought.
      const badge = document.createElement("span");
      badge.className = "badge";
      badge.textContent = "your model";
      name.append(" ", badge);
    }
    const description = document.createElement("div");
    description.className = "description";
    description.textContent = `${model.description} · ${model.id} ${model.version} · channel ${model.channel}`;
    cell(row, "", name, description);
    cell(row, "size", formatSize(model.sizeBytes));
    cell(row, "state", STATES[model.state] || model.state);
    const why = whyNot(model);
    cell(
      row,
      "actions",
      button("Use", !model.selected && model.state === "downloaded", () => selectModel(model), why.use),
      button("Download", model.downloadable && model.state !== "downloaded", () => downloadModel(model),
        why.download),
      button("Remove", model.canRemove, () => removeModel(model), why.remove),
    );
  }
  // With no model on this computer, where one comes from.
  $("#add-model").hidden = models.some((model) => model.state === "downloaded");
}

function renderLegacy(legacy) {
  const block = $("#legacy");
  block.hidden = !legacy || legacy.files === 0;
  if (block.hidden) return;
  const files = legacy.files === 1 ? "1 model file" : `${legacy.files} model files`;
  block.querySelector("span").textContent =
    `${files} of earlier releases (${formatSize(legacy.sizeBytes)}) can be removed.`;
  block.querySelector("button").disabled = busy;
}

async function refreshModels() {
  const answer = await ask("list_models");
  if (!answer.ok) {
    say(answer.error.message);
    return;
  }
  models = answer.payload.models;
  renderModels(models);
  renderLegacy(answer.payload.legacy);
}

// Runs one model operation with every button disabled, then shows its outcome and the
// list as it is afterwards.
async function operate(work) {
  busy = true;
  for (const element of document.querySelectorAll("#models button, #legacy button")) element.disabled = true;
  say("");
  try {
    await work();
  } finally {
    busy = false;
    await refreshModels();
    await refreshHealth();
  }
}

function restartNote(answer) {
  return answer.payload.restartRequired ? " The helper restarts with it for the next subtitle." : "";
}

function selectModel(model) {
  return operate(async () => {
    const answer = await ask("select_model", { channel: model.channel });
    if (answer.ok) say(`${model.name} is selected.${restartNote(answer)}`, true);
    else say(answer.error.message);
  });
}

// The helper answers a download when it is over (the model list is not available while
// it runs), so the page shows how long it has been going.
function downloadModel(model) {
  return operate(async () => {
    const block = $("#download");
    const started = Date.now();
    const tick = () => {
      const seconds = Math.round((Date.now() - started) / 1000);
      const elapsed = `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
      block.querySelector("span").textContent =
        `Downloading ${model.name} (${formatSize(model.sizeBytes)}), ${elapsed}…`;
    };
    tick();
    block.hidden = false;
    const timer = setInterval(tick, 1000);
    try {
      const answer = await ask("download_model", { channel: model.channel });
      if (answer.ok) say(`${model.name} is downloaded and verified.${restartNote(answer)}`, true);
      else say(answer.error.message);
    } finally {
      clearInterval(timer);
      block.hidden = true;
    }
  });
}

function removeModel(model) {
  if (!confirm(`Remove ${model.name} from this computer?`)) return undefined;
  return operate(async () => {
    const answer = await ask("remove_model", { channel: model.channel });
    if (answer.ok) say(`${model.name} is removed.`, true);
    else say(answer.error.message);
  });
}

function pruneLegacy() {
  return operate(async () => {
    const answer = await ask("prune_legacy_models");
    if (answer.ok) {
      const removed = answer.payload.removed;
      say(`Removed ${removed.files} file(s), ${formatSize(removed.sizeBytes)}.`, true);
    } else {
      say(answer.error.message);
    }
  });
}

async function loadSettings() {
  const settings = await chrome.storage.local.get({
    enabled: true, contextLines: 1, allLanguages: false, lookAhead: true,
  });
  const lookAhead = $("#look-ahead");
  lookAhead.checked = settings.lookAhead;
  lookAhead.addEventListener("change", () => chrome.storage.local.set({ lookAhead: lookAhead.checked }));
  const enabled = $("#enabled");
  const contextLines = $("#context-lines");
  const allLanguages = $("#all-languages");
  enabled.checked = settings.enabled;
  allLanguages.checked = settings.allLanguages;
  allLanguages.addEventListener("change", () => chrome.storage.local.set({ allLanguages: allLanguages.checked }));
  contextLines.value = settings.contextLines;
  enabled.addEventListener("change", () => chrome.storage.local.set({ enabled: enabled.checked }));
  contextLines.addEventListener("change", () => {
    const value = Math.min(Math.max(Math.round(Number(contextLines.value)) || 0, 0), 8);
    contextLines.value = value;
    chrome.storage.local.set({ contextLines: value });
  });
}

// How the translations look: stored in sync storage, read by every page at once.
async function loadDisplay() {
  const display = await chrome.storage.sync.get({
    captionSize: 100, captionBackground: 72, captionFont: "system", captionShow: "both", captionPlace: "above",
  });
  for (const [id, key] of [["#caption-size", "captionSize"], ["#caption-background", "captionBackground"]]) {
    const input = $(id);
    const shown = input.parentElement.querySelector("output");
    input.value = display[key];
    shown.textContent = `${input.value}%`;
    input.addEventListener("input", () => { shown.textContent = `${input.value}%`; });
    input.addEventListener("change", () => chrome.storage.sync.set({ [key]: Number(input.value) }));
  }
  for (const [id, key] of [["#caption-font", "captionFont"], ["#caption-show", "captionShow"],
    ["#caption-place", "captionPlace"]]) {
    const select = $(id);
    select.value = display[key];
    select.addEventListener("change", () => chrome.storage.sync.set({ [key]: select.value }));
  }
}

$("#refresh").addEventListener("click", () => {
  refreshHealth();
  if (!busy) refreshModels();
});
$("#legacy button").addEventListener("click", pruneLegacy);
loadSettings();
loadDisplay();
refreshModels().then(refreshHealth);
