// Keeps the batch's ids in the browser's storage, so that a reload and every
// other tab of the page count the same batch (see Registry.adopt). A few ids
// are kept with their paths: a stored batch whose ids now name other pictures
// (a new server) is dropped.
import type { Registry } from "./registry";

const KEY = "batch";
const CHECKS = 3;

interface Stored {
  ids: number[];
  started: number;
  finished: number[] | null;
  check: [number, string][];
}

function read(storage: Storage): Stored | null {
  try {
    const value = JSON.parse(storage.getItem(KEY) ?? "null") as Stored | null;
    return value && Array.isArray(value.ids) && Array.isArray(value.check) ? value : null;
  } catch {
    return null;
  }
}

// Loads what another page saved into the registry; the registry must hold the
// server's snapshot already.
export function loadBatch(registry: Registry, storage: Storage): void {
  const stored = read(storage);
  if (!stored) return;
  const fits = stored.check.every(([id, path]) => registry.images.get(id)?.path === path);
  if (!fits) return;
  registry.adopt(stored.ids, stored.started, stored.finished);
}

export function saveBatch(registry: Registry, storage: Storage): void {
  const ids = registry.batch ? [...registry.batch.ids] : [];
  const finished = registry.finished ? [...registry.finished] : null;
  const check: [number, string][] = [];
  for (const id of [...ids, ...(finished ?? [])].slice(0, CHECKS)) {
    const img = registry.images.get(id);
    if (img) check.push([id, img.path]);
  }
  const value: Stored = { ids, started: registry.batch?.started ?? 0, finished, check };
  try {
    storage.setItem(KEY, JSON.stringify(value));
  } catch {
    // Storage full or disabled: this tab counts what it saw itself.
  }
}

// Saves whenever the batch's ids change, and takes what other tabs save.
// `online` is true once the registry holds a snapshot.
export function keepBatch(registry: Registry, storage: Storage, online: () => boolean): () => void {
  let saved = registry.batchVersion;
  const stopSaving = registry.subscribe(() => {
    if (registry.batchVersion === saved || !online()) return;
    saved = registry.batchVersion;
    saveBatch(registry, storage);
  });
  const onStorage = (e: StorageEvent) => {
    if (e.key === KEY && online()) loadBatch(registry, storage);
  };
  window.addEventListener("storage", onStorage);
  return () => {
    stopSaving();
    window.removeEventListener("storage", onStorage);
  };
}
