// The page's copy of the server's registry, kept current by WatchImages, and
// the batch that is running (the images queued since the queue was last
// empty). Changes are announced at most once per animation frame, so a burst
// of events costs one render.
import type { ImageInfo, ImagesEvent, TaskImageInfo } from "../gen/rpc_pb";
import { ImageInfo_State as State } from "../gen/rpc_pb";
import { splitPath } from "./format";

export { State };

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
}

export interface Batch {
  ids: Set<number>;
  started: number; // ms since the page's time origin
}

export interface Summary {
  done: number;
  failed: number;
  other: number; // restored, removed or cancelled before they ran
  saved: number;
}

export function isActive(state: State): boolean {
  return state === State.WAITING || state === State.COMPRESSING;
}

function toImg(info: ImageInfo): Img {
  const { dir, name } = splitPath(info.path);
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
  };
}

// Within one compression a record only moves forward through these ranks; an
// event that was buffered while the snapshot was read may be older than the
// snapshot, and must not move a record back.
function rank(state: State): number {
  return state === State.WAITING ? 1 : state === State.COMPRESSING ? 2 : 3;
}

export class Registry {
  images = new Map<number, Img>();
  // Bumped on every change of membership or of a record; views compare it.
  version = 0;
  // Bumped only when records are added or removed.
  membership = 0;
  batch: Batch | null = null;
  summary: Summary | null = null;
  private listeners = new Set<() => void>();
  private frame = 0;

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
    if (this.batch) {
      for (const id of this.batch.ids) if (!this.images.has(id)) this.batch.ids.delete(id);
    }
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
    if (membership) this.membership++;
    this.changed();
  }

  // Images the page itself just learnt from Include's final message.
  addIncluded(infos: TaskImageInfo[]): void {
    let added = false;
    for (const info of infos) {
      const id = Number(info.id);
      if (this.images.has(id)) continue;
      const { dir, name } = splitPath(info.path);
      this.images.set(id, {
        id, path: info.path, name, dir, original: Number(info.originalSize), compressed: 0,
        state: State.IDLE, error: "", format: "",
        // Dimensions come with the WatchImages event of the same images.
        width: 0, height: 0, orientation: 0, compressedWidth: 0, compressedHeight: 0,
      });
      added = true;
    }
    if (added) {
      this.membership++;
      this.changed();
    }
  }

  clear(): void {
    this.images = new Map();
    this.batch = null;
    this.membership++;
    this.changed();
  }

  dismissSummary(): void {
    this.summary = null;
    this.changed();
  }

  // Progress of the running batch.
  progress(): { total: number; finished: number; saved: number; failed: number } | null {
    if (!this.batch) return null;
    let finished = 0;
    let saved = 0;
    let failed = 0;
    for (const id of this.batch.ids) {
      const img = this.images.get(id);
      if (img && isActive(img.state)) continue;
      finished++;
      if (img?.state === State.COMPRESSED) saved += img.original - img.compressed;
      if (img?.state === State.FAILED) failed++;
    }
    return { total: this.batch.ids.size, finished, saved, failed };
  }

  private joinBatch(id: number): void {
    if (!this.batch) {
      this.batch = { ids: new Set(), started: performance.now() };
      this.summary = null;
    }
    this.batch.ids.add(id);
  }

  private endBatchIfDone(): void {
    if (!this.batch) return;
    const summary: Summary = { done: 0, failed: 0, other: 0, saved: 0 };
    for (const id of this.batch.ids) {
      const img = this.images.get(id);
      if (img && isActive(img.state)) return;
      if (img?.state === State.COMPRESSED) {
        summary.done++;
        summary.saved += img.original - img.compressed;
      } else if (img?.state === State.FAILED) {
        summary.failed++;
      } else {
        summary.other++;
      }
    }
    this.batch = null;
    if (summary.done + summary.failed > 0) this.summary = summary;
  }

  private changed(): void {
    this.version++;
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.endBatchIfDone();
      for (const listener of this.listeners) listener();
    });
  }
}

function same(a: Img, b: Img): boolean {
  return a.path === b.path && a.original === b.original && a.compressed === b.compressed &&
    a.state === b.state && a.error === b.error && a.format === b.format && a.width === b.width &&
    a.height === b.height && a.orientation === b.orientation && a.compressedWidth === b.compressedWidth &&
    a.compressedHeight === b.compressedHeight;
}
