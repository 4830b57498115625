// What the end-to-end tests share: their checks and summary, the extension ID a manifest
// key gives, finding the processes a test started, waiting for a condition, running the
// kestrova command line in a test's private folders, and starting Chromium on the
// profile that `kestrova install --browser chromium` wrote to.
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export const binary = process.env.KESTROVA_BINARY;
const browserPath = process.env.CHROMIUM || "/usr/bin/chromium";

let passed = 0;
let failed = 0;
export function check(name, condition, detail = "") {
  if (condition) {
    passed++;
    console.log(`ok   ${name}`);
  } else {
    failed++;
    console.log(`FAIL ${name} ${detail}`);
  }
}

// Runs the test body, prints the summary and exits with the test's status.
export async function run(body) {
  try {
    await body();
  } catch (error) {
    failed++;
    console.log(`FAIL ${error.stack || error}`);
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

// The extension's ID, as the browser derives it from the manifest's public key.
export function extensionId(extensionDir) {
  const manifest = JSON.parse(fs.readFileSync(path.join(extensionDir, "manifest.json"), "utf8"));
  const digest = createHash("sha256").update(Buffer.from(manifest.key, "base64")).digest("hex");
  return [...digest.slice(0, 32)].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join("");
}

// Processes whose environment holds `marker` (each test has its own data folder).
export function processesWith(marker, nameFilter = () => true) {
  const found = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      if (stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z")) continue;
      const cmdline = fs.readFileSync(`/proc/${entry}/cmdline`, "utf8");
      const environ = fs.readFileSync(`/proc/${entry}/environ`, "utf8");
      if (environ.includes(marker) && nameFilter(cmdline)) found.push(Number(entry));
    } catch {
      // gone meanwhile, or not ours
    }
  }
  return found;
}

export async function waitFor(condition, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await condition()) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return condition();
}

// A home, configuration and data folder of the test's own under a new temporary folder.
export function privateFolders(label) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `kestrova-e2e-${label}-`));
  delete process.env.CHROME_CONFIG_HOME;
  const folders = {
    HOME: root,
    XDG_CONFIG_HOME: path.join(root, "config"),
    XDG_DATA_HOME: path.join(root, "data"),
  };
  return { root, folders, data: folders.XDG_DATA_HOME, profile: path.join(folders.XDG_CONFIG_HOME, "chromium") };
}

// Runs the kestrova command line in the private folders of a test.
export function kestrova(folders, args) {
  return execFileSync(binary, args, {
    env: { ...process.env, ...folders, NO_COLOR: "1" },
    encoding: "utf8",
  });
}

// Starts headless Chromium on `profile` with the unpacked extension in `extensionDir`;
// `hostEnv` reaches the native host the browser starts.
export async function launch(profile, extensionDir, hostEnv, extraArgs = []) {
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: browserPath,
    headless: true,
    env: { ...process.env, ...hostEnv },
    args: [
      `--disable-extensions-except=${extensionDir}`,
      `--load-extension=${extensionDir}`,
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
      ...extraArgs,
    ],
  });
  let worker = context.serviceWorkers()[0];
  if (!worker) worker = await context.waitForEvent("serviceworker", { timeout: 30000 });
  return { context, worker };
}
