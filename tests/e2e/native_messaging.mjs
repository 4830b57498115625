// End to end, the way a user connects a browser: `kestrova install --browser chromium`
// registers the host under a private XDG_CONFIG_HOME, a real headless Chromium started
// with that folder's "chromium" profile loads the test extension, whose service worker
// opens chrome.runtime.connectNative("kestrova_helper"), and Chromium starts the
// kestrova executable as the native messaging host. Checks health, translation (fake
// backend and a real llama-server on the tiny model), the model list, that the host and
// its llama-server are gone after the extension disconnects, and that after
// `kestrova uninstall` the browser can no longer reach the host.
//
// Environment: KESTROVA_BINARY (the executable), KESTROVA_TEST_LLAMA_SERVER and
// KESTROVA_TEST_MODEL (the fixture), CHROMIUM (default /usr/bin/chromium).
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { binary, check, extensionId, kestrova, launch, privateFolders, processesWith, run, waitFor } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const extensionDir = path.join(here, "extension");
const llamaServer = process.env.KESTROVA_TEST_LLAMA_SERVER;
const tinyModel = process.env.KESTROVA_TEST_MODEL;

// One browser session with its own home, configuration and data folders, registered
// through `kestrova install`; `env` goes to the host. After the body, `kestrova
// uninstall` removes the registration and a new browser start can no longer connect.
async function session(label, env, body) {
  const { root, folders, data, profile } = privateFolders(label);
  try {
    const installed = kestrova(folders, [
      "install", "--browser", "chromium", "--extension-id", extensionId(extensionDir), "--path", binary,
    ]);
    check(`${label}: install reports Chromium`, installed.startsWith("\u2713 Chromium integration installed"), installed);
    const entry = path.join(profile, "NativeMessagingHosts", "kestrova_helper.json");
    check(`${label}: registration is a link to the data folder's manifest`,
      fs.lstatSync(entry).isSymbolicLink() && fs.readlinkSync(entry) === path.join(data, "kestrova", "native-messaging", "kestrova_helper.json"));
    const { context, worker } = await launch(profile, extensionDir, { ...folders, ...env });
    try {
      await body(worker, data);
    } finally {
      await context.close();
    }
    const removed = kestrova(folders, ["uninstall", "--browser", "chromium"]);
    check(`${label}: uninstall removes Chromium`, removed.includes("  Chromium    removed"), removed);
    const again = await launch(profile, extensionDir, { ...folders, ...env });
    try {
      const answer = await again.worker.evaluate(() => globalThis.nativeRequest("health"));
      check(`${label}: after uninstall the browser cannot reach the host`,
        answer.disconnected !== undefined && processesWith(data, (cmd) => cmd.startsWith(binary)).length === 0,
        JSON.stringify(answer));
    } finally {
      await again.context.close();
    }
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
}

const request = (worker, type, payload) =>
  worker.evaluate(([t, p]) => globalThis.nativeRequest(t, p), [type, payload]);

async function main() {
  // The fake backend: health, translation, the model list, disconnection.
  await session("fake", { KESTROVA_E2E_FAKE_BACKEND: "1" }, async (worker, data) => {
    const health = await request(worker, "health");
    check("health answered", health.type === "health.result" && health.ok === true, JSON.stringify(health));
    check(
      "health is loading or the fake backend",
      health.payload && (health.payload.loading === true || health.payload.backend.kind === "fake"),
      JSON.stringify(health),
    );
    const translated = await request(worker, "translate", { currentText: "I'll be right back." });
    check("fake translation", translated.ok && translated.payload.translation === "我馬上回來。", JSON.stringify(translated));
    const models = await request(worker, "list_models");
    check(
      "list_models returns the two catalog models",
      models.ok && models.payload.models.map((m) => m.channel).join(",") === "stable,1.7b",
      JSON.stringify(models),
    );
    const hosts = processesWith(data, (cmd) => cmd.startsWith(binary));
    check("one kestrova host runs", hosts.length === 1, JSON.stringify(hosts));
    await worker.evaluate(() => globalThis.nativeDisconnect());
    check("host ends after the disconnect", await waitFor(() => processesWith(data, (cmd) => cmd.startsWith(binary)).length === 0, 10000));
  });

  // A real llama-server on the tiny model placed at the selected model's managed path.
  await session(
    "real",
    { KESTROVA_LLAMA_SERVER_CPU: llamaServer, KESTROVA_BACKEND: "cpu" },
    async (worker, data) => {
      const models = path.join(data, "kestrova", "models");
      fs.mkdirSync(models, { recursive: true });
      fs.copyFileSync(tinyModel, path.join(models, "Marlo-EN-ZH-TW-0.6B-Q5_K_M.gguf"));
      let translated = null;
      const ready = await waitFor(async () => {
        translated = await request(worker, "translate", {
          currentText: "I'll be right back.",
          sessionId: "tab",
          cueId: "1",
          cueSequence: 1,
        });
        return !(translated.error && translated.error.code === "model_loading");
      }, 60000);
      check("model loaded", ready, JSON.stringify(translated));
      check(
        "real translation",
        translated.ok && translated.payload.status === "ok" && translated.payload.cache === "miss" &&
          typeof translated.payload.translation === "string",
        JSON.stringify(translated),
      );
      const health = await request(worker, "health");
      check("health names the managed CPU server", health.payload.backend.kind === "llama.cpp-cpu" && health.payload.ok === true, JSON.stringify(health));
      const isLlama = (cmd) => cmd.includes("llama-server");
      check("llama-server runs", processesWith(data, isLlama).length === 1);
      await worker.evaluate(() => globalThis.nativeDisconnect());
      check(
        "host and llama-server end after the disconnect",
        await waitFor(() => processesWith(data, (cmd) => cmd.startsWith(binary) || isLlama(cmd)).length === 0, 15000),
        JSON.stringify(processesWith(data, () => true)),
      );
    },
  );
}

if (!binary || !llamaServer || !tinyModel) {
  console.log("FAIL KESTROVA_BINARY, KESTROVA_TEST_LLAMA_SERVER and KESTROVA_TEST_MODEL are required");
  process.exit(1);
}
await run(main);
