// Starts and stops the real core for the page's tests: on a free loopback
// port, with its cache in a work folder and HOME pointing at a folder of the
// test's choice (the folder browser starts there).
import { spawn } from "node:child_process";
import { mkdirSync, openSync, readFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";

const binary = process.env.CORE_BINARY;

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer().listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

async function answers(url) {
  try {
    return (await fetch(url)).ok;
  } catch {
    return false;
  }
}

// A running core. `restart()` stops it and starts a new one on the same port
// and cache (the registry is then empty, as after any restart).
export class Core {
  constructor(work, home) {
    this.work = work;
    this.home = home;
    this.cacheDir = join(work, "cache");
    this.log = join(work, "core.log");
    this.child = null;
    mkdirSync(this.cacheDir, { recursive: true });
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  async start(port) {
    if (!binary) throw new Error("start the tests with ui/test/run.sh");
    for (let attempt = 1; attempt <= 5; attempt++) {
      this.port = port ?? (await freePort());
      const out = openSync(this.log, "a");
      const child = spawn(binary, ["-port", String(this.port), "-cacheDir", this.cacheDir], {
        env: { ...process.env, HOME: this.home },
        stdio: ["ignore", out, out],
      });
      const exited = new Promise((resolve) => child.once("exit", resolve));
      this.child = child;
      this.exited = exited;
      // Up when /info answers; a port taken by someone else ends the process.
      let gone = false;
      void exited.then(() => (gone = true));
      while (!gone) {
        if (await answers(`${this.url}/info`)) return;
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      if (port !== undefined && attempt < 5) await new Promise((resolve) => setTimeout(resolve, 200));
    }
    throw new Error(`core did not start:\n${this.tail()}`);
  }

  async stop() {
    if (!this.child) return;
    const child = this.child;
    this.child = null;
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    await this.exited;
  }

  async restart() {
    const port = this.port;
    await this.stop();
    await this.start(port);
  }

  tail(lines = 40) {
    try {
      return readFileSync(this.log, "utf8").split("\n").slice(-lines).join("\n");
    } catch {
      return "";
    }
  }

  // A sanitizer build reports some faults on its output and carries on.
  sanitizerFault() {
    try {
      return /^(==[0-9]+==ERROR: |WARNING: ThreadSanitizer)|runtime error: /m.test(readFileSync(this.log, "utf8"));
    } catch {
      return false;
    }
  }
}
