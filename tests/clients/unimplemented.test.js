import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { Admin, Service as ServiceWithShutdown } from "./gen/absent_pb.js";
import { CLIENTS } from "./lib/clients.js";
import { baseUrl } from "./lib/server.js";

const UNIMPLEMENTED = 12;

// A unary call of a method that `Service` lacks, and a streaming call of a
// service that does not exist.
const CALLS = [
  { what: "unary /Service/Shutdown", run: (make) => make(ServiceWithShutdown, baseUrl).shutdown({}) },
  {
    what: "server-streaming /Admin/SubscribeTick",
    run: async (make) => {
      const received = [];
      for await (const message of make(Admin, baseUrl).subscribeTick({})) received.push(message);
      return received;
    },
  },
];

for (const { name, make } of CLIENTS) {
  describe(name, () => {
    for (const { what, run } of CALLS) {
      test(`${what} ends with UNIMPLEMENTED`, async () => {
        await assert.rejects(run(make), (err) => {
          assert.equal(err.code, UNIMPLEMENTED, `status ${err.code}: ${err.message}`);
          return true;
        });
      });
    }
  });
}
