// Keeps the page connected: reads ServerInfo and the registry, follows
// WatchImages, and when that stream breaks (the server went away) says so and
// waits for the SubscribeTick heartbeat to come back before it connects again.
// While connected the page holds one long-lived stream per tab, so that
// several tabs stay well inside a browser's six connections per host.
import type { ImagesEvent, ServerInfoResponse } from "../gen/rpc_pb";
import type { Clients } from "./api";
import type { Registry } from "./registry";

export type Link = "connecting" | "online" | "offline";

const RETRY_MS = 1000;

export class Connection {
  link: Link = "connecting";
  info: ServerInfoResponse | null = null;
  private listeners = new Set<() => void>();
  private controller: AbortController | null = null;

  constructor(
    private clients: Clients,
    private registry: Registry,
  ) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  start(): void {
    void this.run();
  }

  private set(link: Link): void {
    if (this.link === link) return;
    this.link = link;
    for (const listener of this.listeners) listener();
  }

  private async run(): Promise<void> {
    for (;;) {
      const controller = new AbortController();
      this.controller = controller;
      try {
        await this.follow(controller.signal);
      } catch {
        // The stream broke: the server went away or restarted.
      }
      controller.abort();
      this.set("offline");
      await this.heartbeat();
      // Perhaps a new server process, whose ids mean other images.
      this.registry.clear();
      this.set("connecting");
    }
  }

  // Snapshot plus live events, until the stream ends.
  private async follow(signal: AbortSignal): Promise<void> {
    this.info = await this.clients.page.serverInfo({}, { signal });
    const buffered: ImagesEvent[] = [];
    let snapshotRead = false;
    let first = true;
    for await (const event of this.clients.page.watchImages({}, { signal })) {
      if (first) {
        // The stream is in place: every change from now on reaches us. Read
        // the whole registry and merge what arrived meanwhile.
        first = false;
        buffered.push(event);
        void this.clients.page.images({}, { signal }).then(
          (snapshot) => {
            snapshotRead = true;
            this.registry.replace(snapshot.images, buffered.splice(0));
            this.set("online");
          },
          () => this.controller?.abort(),
        );
        continue;
      }
      if (snapshotRead) this.registry.apply(event);
      else buffered.push(event);
    }
    throw new Error("WatchImages ended");
  }

  // Resolves at the first tick of a SubscribeTick stream: the server is back.
  private async heartbeat(): Promise<void> {
    for (;;) {
      const controller = new AbortController();
      try {
        for await (const _ of this.clients.service.subscribeTick({}, { signal: controller.signal })) {
          controller.abort();
          return;
        }
      } catch {
        // Not there yet.
      }
      controller.abort();
      await new Promise((resolve) => setTimeout(resolve, RETRY_MS));
    }
  }

  // Ends the current streams, so the page reconnects (used when a call shows
  // that the server is gone).
  reconnect(): void {
    this.controller?.abort();
  }
}
