import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { Service } from "./gen/rpc_pb.js";
import { CLIENTS } from "./lib/clients.js";
import { baseUrl, eventually, threadCount } from "./lib/server.js";

const CANCELLED = 1;

for (const { name, make } of CLIENTS) {
  describe(name, () => {
    test("SubscribeTick streams a whole-second tick every second until cancelled", { timeout: 15000 }, async () => {
      const client = make(Service, baseUrl);
      const threadsBefore = await threadCount();
      const controller = new AbortController();
      const ticks = [];
      await assert.rejects(
        async () => {
          for await (const tick of client.subscribeTick({}, { signal: controller.signal })) {
            ticks.push({ timestamp: tick.timestamp, arrived: performance.now() });
            if (ticks.length === 2) controller.abort();
          }
        },
        (err) => {
          assert.equal(err.code, CANCELLED, `status ${err.code}: ${err.message}`);
          return true;
        },
      );

      assert.equal(ticks.length, 2);
      const [first, second] = ticks;
      assert.equal(typeof first.timestamp, "bigint");
      const now = BigInt(Math.floor(Date.now() / 1000));
      assert.ok(now - first.timestamp >= 0n && now - first.timestamp <= 5n, `tick ${first.timestamp} is not the time in seconds (now ${now})`);
      // Whole seconds, truncated: a second and a little later may read as two.
      const step = second.timestamp - first.timestamp;
      assert.ok(step === 1n || step === 2n, `timestamps ${first.timestamp} then ${second.timestamp}`);
      // A second apart as they arrive, not held back and sent together.
      const gap = second.arrived - first.arrived;
      assert.ok(gap > 500 && gap < 2000, `ticks arrived ${gap.toFixed(0)} ms apart`);

      // Cancelling closes the connection, and the server ends the stream's thread.
      assert.ok(
        await eventually(async () => (await threadCount()) <= threadsBefore, 2000),
        `server threads: ${threadsBefore} before the stream, ${await threadCount()} after cancelling it`,
      );
    });
  });
}
