// The page's copy of the server's registry, kept current by WatchImages, and
// the batch that is running (the images queued since the queue was last
// empty). Changes are announced at most once per animation frame, so a burst
// of events costs one render.
import type { ImageInfo, ImagesEvent, TaskImageInfo } from "../gen/rpc_pb";
import { ImageInfo_Outcome as Outcome, ImageInfo_State as State } from "../gen/rpc_pb";
import { splitPath } from "./format";

export { Outcome, State };

// How an image's last compression ended when it gave no result: kept (the
// result was not smaller; nothing is wrong), stopped, or failed. Null while
// it holds a result or none was tried.
export type Ending = "kept" | "stopped" | "failed";

export function ending(img: Img): Ending | null {
  if (img.state !== State.FAILED) return null;
  if (img.outcome === Outcome.KEPT_OPTIMAL) return "kept";
  if (img.outcome === Outcome.STOPPED) return "stopped";
  return "failed";
}

export interface Img {
  id: number;
  path: string;
  name: string;
  dir: string;
  original: number;
  compressed: number; // result size when state is COMPRESSED, else 0
  state: State;
  error: string;
  format: string;
  // As shown (EXIF orientation applied); 0 when unknown.
  width: number;
  height: number;
  orientation: number; // 1 to 8; 0 when unknown
  compressedWidth: number; // the result, when compressed
  compressedHeight: number;
  outcome: Outcome; // how the last compression ended
  resultPath: string; // the file that holds the result; "" while there is none
}

// The images of the running batch: every image seen waiting or compressing
// since the queue was last empty (in this tab, an earlier load of the page or
// another tab: see batch_store.ts). Its counts are always read from the
// records, never counted from events, so they stay true after a reload, a
// Restore or a Remove.
export interface Batch {
  ids: Set<number>;
  started: number; // wall-clock ms (Date.now()), so a reload keeps the rate
}

export function isActive(state: State): boolean {
  return state === State.WAITING || state === State.COMPRESSING;
}

function toImg(info: ImageInfo): Img {
  // A row shows where the picture is now: a result's own name and folder
  // (after a conversion in place, its new name).
  const { dir, name } = splitPath(info.resultPath || info.path);
  return {
    id: Number(info.id),
    path: info.path,
    name,
    dir,
    original: Number(info.originalSize),
    compressed: info.state === State.COMPRESSED ? Number(info.compressedSize) : 0,
    state: info.state,
    error: info.error,
    format: info.format,
    width: Number(info.width),
    height: Number(info.height),
    orientation: info.orientation,
    compressedWidth: Number(info.compressedWidth),
    compressedHeight: Number(info.compressedHeight),
    outcome: info.outcome,
    resultPath: info.resultPath,
  };
}

// Within one compression a record only moves forward through these ranks; an
// event that was buffered while the snapshot was read may be older than the
// snapshot, and must not move a record back.
function rank(state: State): number {
  return state === State.WAITING ? 1 : state === State.COMPRESSING ? 2 : 3;
}

// Runs a callback once before the next paint; tests pass their own.
export type Schedule = (callback: () => void) => void;

const nextFrame: Schedule = (callback) => void requestAnimationFrame(() => callback());

export class Registry {
  images = new Map<number, Img>();
  // Bumped on every change of membership or of a record; views compare it.
  version = 0;
  // Bumped only when records are added or removed.
  membership = 0;
  batch: Batch | null = null;
  // The ids of the batch that ended last, for its summary, until dismissed.
  finished: Set<number> | null = null;
  // Bumped when the batch's or the finished batch's ids change (for saving them).
  batchVersion = 0;
  private listeners = new Set<() => void>();
  private pending = false;

  constructor(
    private schedule: Schedule = nextFrame,
    private now: () => number = Date.now,
  ) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Replaces everything with a snapshot of the server's registry, then applies
  // the events that arrived while the snapshot was read.
  replace(snapshot: ImageInfo[], buffered: ImagesEvent[]): void {
    const previous = this.images;
    this.images = new Map();
    for (const info of snapshot) {
      const img = toImg(info);
      // Keep record objects that did not change, so rows need not re-render.
      const old = previous.get(img.id);
      this.images.set(img.id, old && same(old, img) ? old : img);
    }
    this.forgetMissing();
    for (const img of this.images.values()) if (isActive(img.state)) this.joinBatch(img.id);
    for (const event of buffered) this.apply(event, true);
    this.membership++;
    this.changed();
  }

  apply(event: ImagesEvent, maybeStale = false): void {
    let membership = false;
    for (const info of event.images) {
      const img = toImg(info);
      const old = this.images.get(img.id);
      if (maybeStale && old && isActive(img.state) && rank(img.state) < rank(old.state)) continue;
      if (!old) membership = true;
      this.images.set(img.id, img);
      if (isActive(img.state)) this.joinBatch(img.id);
    }
    for (const raw of event.removed) {
      if (this.images.delete(Number(raw))) membership = true;
    }
    if (membership) {
      this.membership++;
      this.forgetMissing();
    }
    this.changed();
  }

  // Images the page itself just learnt from Include's final message.
  addIncluded(infos: TaskImageInfo[]): void {
    let added = false;
    for (const info of infos) {
      const id = Number(info.id);
      if (this.images.has(id)) continue;
      this.images.set(id, emptyImg(id, info.path, Number(info.originalSize)));
      added = true;
    }
    if (added) {
      this.membership++;
      this.changed();
    }
  }

  // A new server: its ids mean other images.
  clear(): void {
    this.images = new Map();
    this.batch = null;
    this.finished = null;
    this.batchVersion++;
    this.membership++;
    this.changed();
  }

  dismissSummary(): void {
    this.finished = null;
    this.batchVersion++;
    this.changed();
  }

  // Takes the batch another tab or an earlier load of the page saved: its ids
  // join ours (those still in the registry), the earlier start wins.
  adopt(ids: number[], started: number, finished: number[] | null): void {
    let grew = false;
    if (ids.length > 0) {
      for (const id of ids) {
        if (!this.images.has(id)) continue;
        if (!this.batch) this.batch = { ids: new Set(), started };
        if (!this.batch.ids.has(id)) {
          this.batch.ids.add(id);
          grew = true;
        }
      }
      if (this.batch && started < this.batch.started) this.batch.started = started;
    }
    if (!this.batch && finished) {
      const kept = finished.filter((id) => this.images.has(id));
      if (kept.length > 0 && (!this.finished || kept.some((id) => !this.finished!.has(id)))) {
        this.finished = new Set([...(this.finished ?? []), ...kept]);
        grew = true;
      }
    }
    if (grew) {
      this.batchVersion++;
      this.changed();
    }
  }

  private joinBatch(id: number): void {
    if (!this.batch) {
      this.batch = { ids: new Set(), started: this.now() };
      this.finished = null;
    }
    if (!this.batch.ids.has(id)) {
      this.batch.ids.add(id);
      this.batchVersion++;
    }
  }

  // Removed images leave the batch and the summary; an empty summary goes.
  private forgetMissing(): void {
    for (const set of [this.batch?.ids, this.finished]) {
      if (!set) continue;
      for (const id of set) {
        if (!this.images.has(id)) {
          set.delete(id);
          this.batchVersion++;
        }
      }
    }
    if (this.batch && this.batch.ids.size === 0) this.batch = null;
    if (this.finished && this.finished.size === 0) this.finished = null;
  }

  private endBatchIfDone(): void {
    if (!this.batch) return;
    for (const id of this.batch.ids) {
      const img = this.images.get(id);
      if (img && isActive(img.state)) return;
    }
    this.finished = this.batch.ids;
    this.batch = null;
    this.batchVersion++;
  }

  private changed(): void {
    this.version++;
    if (this.pending) return;
    this.pending = true;
    this.schedule(() => {
      this.pending = false;
      this.endBatchIfDone();
      for (const listener of this.listeners) listener();
    });
  }
}

function emptyImg(id: number, path: string, original: number): Img {
  const { dir, name } = splitPath(path);
  return {
    id, path, name, dir, original, compressed: 0, state: State.IDLE, error: "", format: "",
    // Dimensions come with the WatchImages event of the same images.
    width: 0, height: 0, orientation: 0, compressedWidth: 0, compressedHeight: 0, outcome: Outcome.OUTCOME_NONE, resultPath: "",
  };
}

function same(a: Img, b: Img): boolean {
  return a.path === b.path && a.original === b.original && a.compressed === b.compressed &&
    a.state === b.state && a.error === b.error && a.format === b.format && a.width === b.width &&
    a.height === b.height && a.orientation === b.orientation && a.compressedWidth === b.compressedWidth &&
    a.compressedHeight === b.compressedHeight && a.outcome === b.outcome &&
    a.resultPath === b.resultPath;
}
