// The two gRPC-Web services of core, reached on the page's own origin. The
// entry creates one Clients and gives it to whoever calls the server.
import { type Client, Code, ConnectError, createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-web";

import { Page, Service } from "../gen/rpc_pb";

export interface Clients {
  service: Client<typeof Service>;
  page: Client<typeof Page>;
}

export function connect(baseUrl: string): Clients {
  const transport = createGrpcWebTransport({ baseUrl, useBinaryFormat: true, fetch: reaching });
  const service = createClient(Service, transport);
  const page = createClient(Page, transport);
  return { service, page };
}

export const UNREACHABLE = "the server is not reachable (start it again with ./run)";

// fetch, with a request that never reached the server (refused, reset) made
// an Unavailable error instead of the browser's own words.
const reaching: typeof fetch = (input, init) =>
  globalThis.fetch(input, init).catch((err: unknown) => {
    if (init?.signal?.aborted) throw err;
    throw new ConnectError(UNREACHABLE, Code.Unavailable, undefined, undefined, err);
  });

// The text of a failed call, without the transport's "[code]" prefix.
export function callError(err: unknown): string {
  if (err instanceof ConnectError) return err.code === Code.Unavailable && !err.rawMessage ? UNREACHABLE : err.rawMessage;
  return err instanceof Error ? err.message : String(err);
}
