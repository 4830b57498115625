#!/usr/bin/env node
// llama-server behind a recording proxy, for the viewer benchmark: Kestrova starts this
// as its CPU runtime (KESTROVA_LLAMA_SERVER_CPU) with llama-server's own arguments; it
// starts the real server (RECORDING_LLAMA_SERVER) on another free port and forwards
// every request to it, and appends to RECORDING_LLAMA_LOG one JSON line per completion
// that asks for tokens (warm-ups ask for none):
//   {"started": N, "at": ms}     the request reached llama-server
//   {"delivered": N, "at": ms, "timings": {...}}   its whole answer went back to Kestrova
//                                (with llama-server's own timings of it)
//   {"aborted": N, "at": ms}     Kestrova gave it up first (llama-server's work is lost)
// An inference is wasted when it was started and never delivered.
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";

const real = process.env.RECORDING_LLAMA_SERVER;
const log = process.env.RECORDING_LLAMA_LOG;
const args = process.argv.slice(2);
if (!real || !log) {
  console.error("RECORDING_LLAMA_SERVER and RECORDING_LLAMA_LOG are required");
  process.exit(2);
}
if (args.includes("--version")) {
  spawn(real, args, { stdio: "inherit" }).on("exit", (code) => process.exit(code ?? 1));
} else {
  await proxy();
}

function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function proxy() {
  const at = args.indexOf("--port");
  const port = Number(args[at + 1]);
  const upstreamPort = await freePort();
  const realArgs = [...args];
  realArgs[at + 1] = String(upstreamPort);
  // llama-server's own log goes beside the recording.
  const serverLog = fs.openSync(`${log}.server`, "a");
  const child = spawn(real, realArgs, { stdio: ["ignore", serverLog, serverLog] });
  const stop = () => {
    child.kill("SIGTERM");
    process.exit(0);
  };
  for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, stop);
  child.on("exit", (code) => process.exit(code ?? 1));
  const started = Date.now();
  const record = (entry) => fs.appendFileSync(log, JSON.stringify({ ...entry, at: Date.now() - started }) + "\n");
  let next = 0;
  const server = http.createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => {
      const body = Buffer.concat(chunks);
      let counted = 0;
      if (request.method === "POST" && request.url === "/completion") {
        try {
          if (JSON.parse(body.toString("utf8")).n_predict !== 0) counted = ++next;
        } catch {
          // not JSON: forwarded as it is
        }
      }
      if (counted) record({ started: counted });
      const headers = { ...request.headers, host: `127.0.0.1:${upstreamPort}` };
      const upstream = http.request({ host: "127.0.0.1", port: upstreamPort, method: request.method,
        path: request.url, headers }, (answer) => {
        response.writeHead(answer.statusCode, answer.headers);
        const body = [];
        if (counted) answer.on("data", (chunk) => body.push(chunk));
        answer.pipe(response);
        answer.on("end", () => {
          if (counted) {
            // llama-server's own timings of the completion, when it gave them.
            let timings;
            try {
              const t = JSON.parse(Buffer.concat(body).toString("utf8")).timings;
              if (t) timings = { prompt: t.prompt_n, promptMs: Math.round(t.prompt_ms), predicted: t.predicted_n, predictedMs: Math.round(t.predicted_ms) };
            } catch {
              // not JSON
            }
            record({ delivered: counted, timings });
          }
          counted = 0;
        });
      });
      upstream.on("error", () => {
        if (!response.headersSent) response.writeHead(502).end();
      });
      response.on("close", () => {
        if (!response.writableFinished) {
          upstream.destroy();
          if (counted) record({ aborted: counted });
          counted = 0;
        }
      });
      upstream.end(body);
    });
  });
  server.listen(port, "127.0.0.1");
}
