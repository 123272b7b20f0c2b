// The application's objects, made once by the entry (main.tsx) and given to
// the views through context, and the hooks that re-render a view when they
// change.
import { createContext } from "preact";
import { useContext, useEffect, useState } from "preact/hooks";

import type { Clients } from "./api";
import type { Commands } from "./commands";
import type { Connection, Link } from "./connection";
import type { Registry } from "./registry";

export interface App {
  clients: Clients;
  registry: Registry;
  connection: Connection;
  commands: Commands;
}

export const AppContext = createContext<App | null>(null);

export function useApp(): App {
  const app = useContext(AppContext);
  if (!app) throw new Error("useApp outside AppContext");
  return app;
}

// The registry's version: a view that calls this re-renders on every change.
export function useRegistry(): number {
  const { registry } = useApp();
  const [version, setVersion] = useState(registry.version);
  useEffect(() => registry.subscribe(() => setVersion(registry.version)), [registry]);
  return version;
}

export function useLink(): Link {
  const { connection } = useApp();
  const [link, setLink] = useState(connection.link);
  useEffect(() => connection.subscribe(() => setLink(connection.link)), [connection]);
  return link;
}
