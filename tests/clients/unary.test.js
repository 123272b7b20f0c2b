import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { Service } from "./gen/rpc_pb.js";
import { CLIENTS } from "./lib/clients.js";
import { baseUrl } from "./lib/server.js";

const UNKNOWN = 2;

for (const { name, make } of CLIENTS) {
  describe(name, () => {
    test("Restore and Remove of unknown ids answer success", async () => {
      const client = make(Service, baseUrl);
      for (const call of [client.restore, client.remove]) {
        const response = await call({ ids: [987654321n, 1n] });
        assert.equal(response.success, true);
      }
    });

    // The status message travels percent-encoded in the trailer; a text that
    // needs it (a per cent sign, a blank, non-ASCII) arrives unchanged.
    test("CompressSync of a missing file ends with UNKNOWN and the error text", async () => {
      const path = "/nonexistent-dir/100% sure, café.jpg";
      await assert.rejects(make(Service, baseUrl).compressSync({ path }), (err) => {
        assert.equal(err.code, UNKNOWN, `status ${err.code}: ${err.message}`);
        assert.ok(err.message.includes(path), `message: ${err.message}`);
        return true;
      });
    });
  });
}
