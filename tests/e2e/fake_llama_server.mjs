#!/usr/bin/env node
// A stand-in for llama-server that Kestrova starts as its managed CPU runtime in the
// extension's end-to-end test: it speaks the two endpoints the helper uses (/health and
// /completion), translates the test's subtitle lines from a fixed table, answers
// "Wait for me." only after a delay (so that a later cue overtakes it), fails "Nobody can
// translate this." with status 500, and appends every
// completion request it receives, as the current line and its context lines, to the file
// named by KESTROVA_FAKE_LLAMA_LOG; a request the helper gives up before its answer
// (a cancelled cue) is logged as {"aborted": line}. A line that starts with "Hold" is
// answered only after 8 s; KESTROVA_FAKE_LLAMA_ALL_SLOW_MS delays every answer (a slow machine).
// Lines that start with "Slow" stand for a processor-bound server as slow as the lines:
// they are worked on one at a time, 3 s each (KESTROVA_FAKE_LLAMA_SLOW_LINE_MS).
import fs from "node:fs";
import http from "node:http";

const translations = new Map([
  ["Hello there.", "你好。"],
  ["Wait for me.", "等等我。"],
  ["Where are you going?", "你要去哪裡？"],
  ["I'll be right back.", "我馬上回來。"],
]);
const slowLine = "Wait for me.";
const failingLine = "Nobody can translate this.";
const slowMs = Number(process.env.KESTROVA_FAKE_LLAMA_SLOW_MS || 1500);
const allSlowMs = Number(process.env.KESTROVA_FAKE_LLAMA_ALL_SLOW_MS || 0);
const log = process.env.KESTROVA_FAKE_LLAMA_LOG;
const slowLineMs = Number(process.env.KESTROVA_FAKE_LLAMA_SLOW_LINE_MS || 3000);
// The "Slow" lines waiting or being worked on, in order; the first is worked on.
const slowQueue = [];
function nextSlow() {
  const head = slowQueue[0];
  if (!head || head.timer) return;
  head.timer = setTimeout(() => {
    slowQueue.shift();
    head.done();
    nextSlow();
  }, slowLineMs);
}

const argument = (name) => {
  const at = process.argv.indexOf(name);
  return at >= 0 ? process.argv[at + 1] : undefined;
};
const host = argument("--host") || "127.0.0.1";
const port = Number(argument("--port"));

// "<|im_start|>user\nCTX:\n{context}\n\nCUR:\n{current}<|im_end|>\n<|im_start|>assistant\n"
function parsePrompt(prompt) {
  const match = /CTX:\n([\s\S]*?)\n\nCUR:\n([\s\S]*?)(<\|im_end\|>|$)/.exec(prompt);
  if (!match) return { context: [], current: "" };
  return { context: match[1].split("\n").filter((line) => line !== ""), current: match[2] };
}

function answer(response, status, body) {
  const text = JSON.stringify(body);
  response.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
  response.end(text);
}

const server = http.createServer((request, response) => {
  if (request.method === "GET" && request.url === "/health") {
    answer(response, 200, { status: "ok" });
    return;
  }
  if (request.method !== "POST" || request.url !== "/completion") {
    answer(response, 404, { error: "not found" });
    return;
  }
  const chunks = [];
  request.on("data", (chunk) => chunks.push(chunk));
  request.on("end", () => {
    let body;
    try {
      body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
    } catch {
      answer(response, 400, { error: "bad json" });
      return;
    }
    const { context, current } = parsePrompt(String(body.prompt || ""));
    // A warm-up of the next cue's prefix generates nothing.
    if (body.n_predict === 0) {
      answer(response, 200, { content: "" });
      return;
    }
    if (log) fs.appendFileSync(log, JSON.stringify({ current, context }) + "\n");
    if (current === failingLine) {
      answer(response, 500, { error: { code: 500, message: "failed on purpose" } });
      return;
    }
    const content = translations.get(current) ?? `〔${current}〕`;
    if (current.startsWith("Slow")) {
      const job = { done: () => answer(response, 200, { content }) };
      slowQueue.push(job);
      nextSlow();
      response.on("close", () => {
        if (response.writableEnded) return;
        clearTimeout(job.timer);
        const at = slowQueue.indexOf(job);
        if (at >= 0) slowQueue.splice(at, 1);
        if (at === 0) nextSlow();
        if (log) fs.appendFileSync(log, JSON.stringify({ aborted: current }) + "\n");
      });
      return;
    }
    const delay = current.startsWith("Hold") ? 8000 : current === slowLine ? slowMs : allSlowMs;
    const timer = setTimeout(() => answer(response, 200, { content }), delay);
    response.on("close", () => {
      if (response.writableEnded) return;
      clearTimeout(timer);
      if (log) fs.appendFileSync(log, JSON.stringify({ aborted: current }) + "\n");
    });
  });
});
server.listen(port, host);
for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => process.exit(0));
