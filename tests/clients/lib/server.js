// The core server that run.sh started for this test run.
import { readFile } from "node:fs/promises";
import { setTimeout as sleep } from "node:timers/promises";

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: start the tests with run.sh`);
  return value;
}

// For example "http://127.0.0.1:40123".
export const baseUrl = required("CORE_URL");
export const serverPid = Number(required("CORE_PID"));

// Threads of the server process; each open connection holds one.
export async function threadCount() {
  const status = await readFile(`/proc/${serverPid}/status`, "utf8");
  return Number(/^Threads:\s+(\d+)$/m.exec(status)[1]);
}

// Polls `check` until it returns true or `timeoutMs` has passed; returns its last answer.
export async function eventually(check, timeoutMs) {
  const deadline = performance.now() + timeoutMs;
  for (;;) {
    if (await check()) return true;
    if (performance.now() > deadline) return false;
    await sleep(20);
  }
}
