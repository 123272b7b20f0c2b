import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { Service } from "./gen/rpc_pb.js";
import { CLIENTS } from "./lib/clients.js";
import { baseUrl, eventually, threadCount } from "./lib/server.js";

const CANCELLED = 1;

for (const { name, make } of CLIENTS) {
  describe(name, () => {
    // The spacing of the ticks is checked with a fake clock in the handlers' own test.
    test("SubscribeTick streams whole-second ticks until cancelled", { timeout: 120000 }, async () => {
      const client = make(Service, baseUrl);
      const start = BigInt(Math.floor(Date.now() / 1000));
      const threadsBefore = await threadCount();
      const controller = new AbortController();
      const ticks = [];
      await assert.rejects(
        async () => {
          for await (const tick of client.subscribeTick({}, { signal: controller.signal })) {
            ticks.push(tick);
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
      assert.ok(first.timestamp >= start && second.timestamp <= now, `ticks ${first.timestamp}, ${second.timestamp} are not the time in seconds (${start} to ${now})`);
      // Whole seconds, at least a period apart.
      assert.ok(second.timestamp - first.timestamp >= 1n, `timestamps ${first.timestamp} then ${second.timestamp}`);

      // Cancelling closes the connection, and the server ends the stream's thread.
      assert.ok(
        await eventually(async () => (await threadCount()) <= threadsBefore, 60000),
        `server threads: ${threadsBefore} before the stream, ${await threadCount()} after cancelling it`,
      );
    });
  });
}
