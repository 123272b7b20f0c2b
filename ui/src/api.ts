// The two gRPC-Web services of core, reached on the page's own origin.
import { createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-web";

import { Page, Service } from "../gen/rpc_pb";

const transport = createGrpcWebTransport({ baseUrl: location.origin, useBinaryFormat: true });

export const service = createClient(Service, transport);
export const page = createClient(Page, transport);

// The text of a failed call, without the transport's "[code]" prefix.
export function callError(err: unknown): string {
  const text = err instanceof Error ? err.message : String(err);
  return text.replace(/^\[[a-z_]+\]\s*/, "");
}
