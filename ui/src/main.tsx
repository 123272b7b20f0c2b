// The page's entry: makes the application's objects once, connects, and
// renders the page with them (see context.ts).
import "./style.css";

import { render } from "preact";

import { connect } from "./api";
import { App } from "./App";
import { keepBatch, loadBatch } from "./batchStore";
import { Commands } from "./commands";
import { Connection } from "./connection";
import { AppContext } from "./context";
import { Registry } from "./registry";

const clients = connect(location.origin);
const registry = new Registry();
const connection = new Connection(clients, registry);
const commands = new Commands(clients, registry);

// A reload or another tab counts the same batch: its ids are kept in storage.
const online = () => connection.link === "online";
keepBatch(registry, localStorage, online);
connection.subscribe(() => {
  if (online()) loadBatch(registry, localStorage);
});
connection.start();

render(
  <AppContext.Provider value={{ clients, registry, connection, commands }}>
    <App />
  </AppContext.Provider>,
  document.getElementById("app")!,
);
