// The application's page: add pictures, compress them, compare, undo.
import "./style.css";

import { render } from "preact";
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";

import { create } from "@bufbuild/protobuf";
import { Code, ConnectError } from "@connectrpc/connect";
import { CompressOptionsSchema } from "../gen/rpc_pb";
import { callError, service } from "./api";
import { Compare } from "./Compare";
import { Connection } from "./connection";
import { FolderBrowser } from "./FolderBrowser";
import { browseInWindow } from "./desktop";
import { formatBytes, formatCount, formatDuration, savingPercent } from "./format";
import { List, ROW_HEIGHT } from "./List";
import { OptionsPanel } from "./OptionsPanel";
import { planRequests, type WireOptions } from "./options";
import { type Img, isActive, Registry, State } from "./registry";
import { loadOptions, type Options, saveOptions } from "./storage";

const registry = new Registry();
const connection = new Connection(registry);
connection.start();

// Where the page itself sent each image (for Remove's confirmation): an image
// compressed into an output folder has no backup to lose. Unknown after a
// reload, and then the page assumes the worst.
const sentToFolder = new Map<number, boolean>();

type SortKey = "name" | "size" | "saving";
type Filter = "all" | "idle" | "waiting" | "compressing" | "compressed" | "failed" | "restored";
const FILTERS: [Filter, string, State | null][] = [
  ["all", "All images", null],
  ["idle", "Not compressed", State.IDLE],
  ["waiting", "Waiting", State.WAITING],
  ["compressing", "Compressing", State.COMPRESSING],
  ["compressed", "Compressed", State.COMPRESSED],
  ["failed", "Failed", State.FAILED],
  ["restored", "Restored", State.RESTORED],
];

const collator = new Intl.Collator("en", { numeric: true, sensitivity: "base" });

function sortImages(images: Img[], key: SortKey, descending: boolean): Img[] {
  const sign = descending ? -1 : 1;
  const byName = (a: Img, b: Img) => collator.compare(a.name, b.name) || collator.compare(a.dir, b.dir) || a.id - b.id;
  const compare =
    key === "name"
      ? byName
      : key === "size"
        ? (a: Img, b: Img) => a.original - b.original || a.id - b.id
        : (a: Img, b: Img) => saving(a) - saving(b) || a.id - b.id;
  return images.sort((a, b) => sign * compare(a, b));
}

function saving(img: Img): number {
  return img.state === State.COMPRESSED && img.original > 0 ? 1 - img.compressed / img.original : -1;
}

function totalsText(images: Iterable<Img>): string {
  let count = 0;
  let before = 0;
  let after = 0;
  let compressed = 0;
  for (const img of images) {
    count++;
    before += img.original;
    if (img.state === State.COMPRESSED) {
      compressed++;
      after += img.compressed;
    } else {
      after += img.original;
    }
  }
  if (count === 0) return "No images yet";
  const head = `${formatCount(count, "image", "images")}, ${formatBytes(before)}`;
  if (compressed === 0) return `${head}, none compressed yet`;
  return `${head} → ${formatBytes(after)}, saved ${savingPercent(before, after)}%`;
}

function useRegistry(): number {
  const [version, setVersion] = useState(registry.version);
  useEffect(() => registry.subscribe(() => setVersion(registry.version)), []);
  return version;
}

function useLink() {
  const [link, setLink] = useState(connection.link);
  useEffect(() => connection.subscribe(() => setLink(connection.link)), []);
  return link;
}

interface Including {
  count: number;
  name: string;
}

function toWire(options: WireOptions) {
  return create(CompressOptionsSchema, {
    ...options,
    targetSize: BigInt(options.targetSize),
    targetWidth: BigInt(options.targetWidth),
    targetHeight: BigInt(options.targetHeight),
  });
}

function App() {
  const version = useRegistry();
  const link = useLink();
  const features = useMemo(() => new Set(connection.info?.features ?? []), [connection.info]);

  const [path, setPath] = useState("");
  const [including, setIncluding] = useState<Including | null>(null);
  const [notice, setNotice] = useState<{ text: string; error: boolean } | null>(null);
  const [browser, setBrowser] = useState<"add" | "choose" | null>(null);
  const [options, setOptionsState] = useState(loadOptions);
  const [sort, setSort] = useState<{ key: SortKey; descending: boolean }>({ key: "name", descending: false });
  const [filter, setFilter] = useState<Filter>("all");
  const [selected, setSelected] = useState<Set<number>>(new Set());
  const [anchor, setAnchor] = useState<number | null>(null);
  const [active, setActive] = useState<number | null>(null);
  const [compareId, setCompareId] = useState<number | null>(null);
  const [confirmRemove, setConfirmRemove] = useState<{ ids: number[]; risky: number } | null>(null);
  // A Restore refused because a result was edited since: the ids and the server's words.
  const [editedRestore, setEditedRestore] = useState<{ ids: number[]; text: string } | null>(null);
  const wasOffline = useRef(false);

  const say = (text: string, error = false) => setNotice({ text, error });

  useEffect(() => {
    if (link === "offline") wasOffline.current = true;
    if (link === "online" && wasOffline.current) {
      // Perhaps a new server process, whose ids mean other images.
      wasOffline.current = false;
      sentToFolder.clear();
      setSelected(new Set());
      setActive(null);
      setAnchor(null);
      setCompareId(null);
      say("Connected to the server again.");
    }
  }, [link]);

  // The batch's own note gives way to its summary.
  useEffect(() => {
    if (registry.summary) setNotice((n) => (n && !n.error && n.text.startsWith("Compressing") ? null : n));
  }, [registry.summary]);

  function setOptions(next: Options) {
    setOptionsState(next);
    saveOptions(next);
  }

  // Sorting 100,000 names takes a while, so it happens only when images come
  // or go, or when the sort key is the saving, which changes with every result.
  const sorted = useMemo(
    () => sortImages([...registry.images.values()], sort.key, sort.descending),
    [registry.membership, sort, sort.key === "saving" ? version : 0],
  );
  const rows = useMemo(() => {
    const wanted = FILTERS.find(([f]) => f === filter)?.[2] ?? null;
    // Records are replaced when they change, so map sorted ones to current.
    const current = sorted.map((img) => registry.images.get(img.id) ?? img);
    return wanted === null ? current : current.filter((img) => img.state === wanted);
  }, [sorted, filter, version]);
  const totals = useMemo(() => totalsText(registry.images.values()), [version]);

  // Forget selected ids that are gone.
  useEffect(() => {
    if ([...selected].some((id) => !registry.images.has(id))) {
      setSelected(new Set([...selected].filter((id) => registry.images.has(id))));
    }
  }, [registry.membership]);

  const selectedImages = useMemo(
    () => [...selected].map((id) => registry.images.get(id)).filter((img): img is Img => !!img),
    [selected, version],
  );

  async function include(paths: string[]) {
    const list = paths.map((p) => p.trim()).filter(Boolean);
    if (list.length === 0) return;
    setIncluding({ count: 0, name: "" });
    setNotice(null);
    try {
      let added = -1;
      let skipped = "";
      for await (const message of service.include({ paths: list })) {
        if (message.done) {
          registry.addIncluded(message.images);
          added = Number(message.included);
          skipped = skippedText(Number(message.unreadableFolders), Number(message.unusableNames), message.skippedSamples);
        } else {
          setIncluding({ count: Number(message.included), name: message.sampleName });
        }
      }
      const where = list.length === 1 ? list[0] : `${list.length} places`;
      if (added > 0) say(`Added ${formatCount(added, "new image", "new images")} from ${where}.${skipped}`, skipped !== "");
      else if (added === 0) say(`No new images in ${where}: nothing there, or all of them were added already.${skipped}`, true);
      else say(`Adding ${where} ended early.`, true);
    } catch (err) {
      say(`Could not add: ${callError(err)}`, true);
    } finally {
      setIncluding(null);
    }
  }

  async function compress() {
    const pool = selectedImages.length > 0 ? selectedImages : [...registry.images.values()];
    const targets = pool.filter((img) => img.state !== State.COMPRESSED && !isActive(img.state));
    const skipped = pool.length - targets.length;
    if (targets.length === 0) {
      say(pool.length === 0 ? "Add some pictures first." : "Nothing to compress: these images are compressed or queued already.", true);
      return;
    }
    let plan;
    try {
      plan = planRequests(targets, options, features);
    } catch (err) {
      say((err as Error).message, true);
      return;
    }
    const sent = targets.length - plan.unknownSize.length;
    try {
      // One request per distinct set of fitted dimensions.
      for (const request of plan.requests) {
        await service.compress({ ids: request.ids.map(BigInt), options: toWire(request.options) });
        for (const id of request.ids) sentToFolder.set(id, request.options.outputDir !== "");
      }
      const notes = [
        skipped ? `${skipped} already compressed or queued left out` : "",
        plan.unknownSize.length
          ? `${formatCount(plan.unknownSize.length, "image", "images")} of unknown dimensions left out: they cannot be fitted into the maximum width and height`
          : "",
      ].filter(Boolean);
      say(`Compressing ${formatCount(sent, "image", "images")}` + (notes.length ? ` (${notes.join("; ")}).` : "."), sent === 0);
    } catch (err) {
      say(`Could not start compressing: ${callError(err)}`, true);
    }
  }

  async function restore(anyway?: number[]) {
    const ids =
      anyway ?? selectedImages.filter((img) => img.state === State.COMPRESSED || isActive(img.state)).map((img) => img.id);
    if (ids.length === 0) {
      say("None of the selected images is compressed or queued.", true);
      return;
    }
    setEditedRestore(null);
    try {
      await service.restore({ ids: ids.map(BigInt), keepEdited: anyway !== undefined });
      say(
        `Restored ${formatCount(ids.length, "image", "images")}.` +
          (anyway ? " Each changed file was kept beside its original, named with “(edited)”." : ""),
      );
    } catch (err) {
      // A result changed since it was written (an edit): nothing was restored over it.
      if (anyway === undefined && err instanceof ConnectError && err.code === Code.FailedPrecondition) {
        setEditedRestore({ ids, text: callError(err) });
        return;
      }
      say(`Could not restore: ${callError(err)}`, true);
    }
  }

  function askRemove() {
    const ids = selectedImages.map((img) => img.id);
    if (ids.length === 0) return;
    const risky = selectedImages.filter((img) => img.state === State.COMPRESSED && sentToFolder.get(img.id) !== true).length;
    if (risky > 0) setConfirmRemove({ ids, risky });
    else void remove(ids);
  }

  async function remove(ids: number[]) {
    setConfirmRemove(null);
    try {
      await service.remove({ ids: ids.map(BigInt) });
      const next = new Set(selected);
      for (const id of ids) {
        next.delete(id);
        sentToFolder.delete(id);
      }
      setSelected(next);
      say(`Removed ${formatCount(ids.length, "image", "images")} from the list.`);
    } catch (err) {
      say(`Could not remove: ${callError(err)}`, true);
    }
  }

  const activate = useCallback(
    (index: number, how: "plain" | "toggle" | "range") => {
      const img = rows[index];
      if (!img) return;
      setActive(img.id);
      if (how === "range" && anchor !== null) {
        const from = rows.findIndex((r) => r.id === anchor);
        const [lo, hi] = from < 0 ? [index, index] : from < index ? [from, index] : [index, from];
        setSelected(new Set(rows.slice(lo, hi + 1).map((r) => r.id)));
        return;
      }
      setAnchor(img.id);
      if (how === "toggle") {
        const next = new Set(selected);
        if (next.has(img.id)) next.delete(img.id);
        else next.add(img.id);
        setSelected(next);
      } else {
        setSelected(new Set([img.id]));
      }
    },
    [rows, anchor, selected],
  );

  const open = useCallback((index: number) => {
    const img = rows[index];
    if (img) setCompareId(img.id);
  }, [rows]);

  function onListKey(e: KeyboardEvent) {
    const index = active === null ? -1 : rows.findIndex((r) => r.id === active);
    const page = Math.max(1, Math.floor(((e.currentTarget as HTMLElement).clientHeight || 400) / ROW_HEIGHT) - 1);
    let next = -1;
    switch (e.key) {
      case "ArrowDown": next = Math.min(rows.length - 1, index + 1); break;
      case "ArrowUp": next = Math.max(0, index - 1); break;
      case "PageDown": next = Math.min(rows.length - 1, index + page); break;
      case "PageUp": next = Math.max(0, index - page); break;
      case "Home": next = 0; break;
      case "End": next = rows.length - 1; break;
      case " ":
        e.preventDefault();
        if (index >= 0) activate(index, "toggle");
        return;
      case "Enter":
        e.preventDefault();
        if (index >= 0) open(index);
        return;
      case "a":
      case "A":
        if (e.ctrlKey || e.metaKey) {
          e.preventDefault();
          setSelected(new Set(rows.map((r) => r.id)));
        }
        return;
      case "Escape":
        setSelected(new Set());
        return;
      default:
        return;
    }
    e.preventDefault();
    if (next < 0 || rows.length === 0) return;
    if (e.ctrlKey || e.metaKey) setActive(rows[next]!.id);
    else activate(next, e.shiftKey ? "range" : "plain");
  }

  const compareIndex = compareId === null ? -1 : rows.findIndex((r) => r.id === compareId);
  const compareImg = compareId === null ? null : (registry.images.get(compareId) ?? null);

  const progress = registry.progress();
  const batch = registry.batch;
  let eta = "";
  if (progress && batch && progress.finished > 0 && progress.finished < progress.total) {
    const elapsed = (performance.now() - batch.started) / 1000;
    eta = formatDuration((elapsed / progress.finished) * (progress.total - progress.finished));
  }
  const allSelected = rows.length > 0 && rows.every((r) => selected.has(r.id));
  const canRestore = selectedImages.some((img) => img.state === State.COMPRESSED || isActive(img.state));
  const sortButton = (key: SortKey, label: string, cls: string) => (
    <button
      type="button"
      class={`sort ${cls}`}
      aria-pressed={sort.key === key}
      title={`Sort by ${label.toLowerCase()}`}
      onClick={() => setSort({ key, descending: sort.key === key ? !sort.descending : key !== "name" })}
    >
      {label}
      <span aria-hidden="true">{sort.key === key ? (sort.descending ? " ▼" : " ▲") : ""}</span>
    </button>
  );

  return (
    <div class="app">
      <header class="top">
        <h1>Compress images</h1>
        <form
          class="add"
          onSubmit={(e) => {
            e.preventDefault();
            void include([path]);
          }}
        >
          <label class="grow inline-label">
            <span class="label">Path</span>
            <input
              type="text"
              value={path}
              spellcheck={false}
              placeholder="a folder or a picture, e.g. /home/me/Pictures"
              onInput={(e) => setPath(e.currentTarget.value)}
            />
          </label>
          <button type="submit" class="primary" disabled={including !== null || path.trim() === ""}>Add</button>
          <button type="button" onClick={() => browseInWindow() || setBrowser("add")}>Browse</button>
        </form>
      </header>

      {link !== "online" && (
        <div class={`banner ${link}`} role="alert">
          {link === "offline"
            ? "The server has stopped or cannot be reached. Start it again (./run); this page reconnects by itself."
            : "Connecting to the server…"}
        </div>
      )}

      <div class="messages" aria-live="polite">
        {including && (
          <p class="including">
            Reading… {formatCount(including.count, "image", "images")} found
            {including.name && <> — <span class="sample">{including.name}</span></>}
          </p>
        )}
        {notice && (
          <p class={notice.error ? "notice error" : "notice"}>
            {notice.text}{" "}
            <button type="button" class="link" onClick={() => setNotice(null)}>Dismiss</button>
          </p>
        )}
      </div>

      <main class="body">
        <section class="work">
          <div class="toolbar">
            <button type="button" class="primary" onClick={() => void compress()} disabled={registry.images.size === 0}>
              Compress
            </button>
            <button type="button" onClick={() => void restore()} disabled={!canRestore}>Restore</button>
            <button type="button" onClick={askRemove} disabled={selectedImages.length === 0}>Remove</button>
            <button
              type="button"
              onClick={() => active !== null && setCompareId(active)}
              disabled={active === null || !registry.images.has(active)}
            >
              Compare
            </button>
            <span class="muted selection-note">
              {selectedImages.length > 0
                ? `${formatCount(selectedImages.length, "image", "images")} selected`
                : "Nothing selected: Compress takes every image"}
            </span>
            <button
              type="button"
              class="link"
              disabled={rows.length === 0}
              onClick={() => setSelected(allSelected ? new Set() : new Set(rows.map((r) => r.id)))}
            >
              {allSelected ? "Select none" : "Select all"}
            </button>
            <span class="grow" />
            <label class="inline-label">
              <span class="label">Show</span>
              <select value={filter} onChange={(e) => setFilter(e.currentTarget.value as Filter)}>
                {FILTERS.map(([value, label]) => <option value={value} key={value}>{label}</option>)}
              </select>
            </label>
          </div>

          {progress && (
            <div class="progress">
              <progress aria-label="Compression progress" max={progress.total} value={progress.finished} />
              <span>
                {progress.finished} of {progress.total} done
                {progress.failed > 0 && `, ${progress.failed} failed`}, {formatBytes(progress.saved)} saved
                {eta && `, about ${eta} left`}
              </span>
            </div>
          )}
          {!progress && registry.summary && (
            <div class="summary">
              <span>
                Finished: {formatCount(registry.summary.done, "image", "images")} compressed
                {registry.summary.failed > 0 && `, ${registry.summary.failed} failed`}, {formatBytes(registry.summary.saved)} saved.
              </span>
              {registry.summary.failed > 0 && (
                <button type="button" class="link" onClick={() => setFilter("failed")}>Show the failed ones</button>
              )}
              <button type="button" class="link" onClick={() => registry.dismissSummary()}>Dismiss</button>
            </div>
          )}

          <div class="list-head">
            <span class="check" />
            <span class="thumb" />
            {sortButton("name", "Name", "name")}
            <span class="folder">Folder</span>
            {sortButton("size", "Size", "num")}
            <span class="num">Result</span>
            {sortButton("saving", "Saving", "num")}
            <span class="state">State</span>
          </div>
          <List
            rows={rows}
            version={version}
            selected={selected}
            active={active}
            onActivate={activate}
            onOpen={open}
            onKey={onListKey}
          />
        </section>
        <OptionsPanel options={options} features={features} onChange={setOptions} onChooseFolder={() => setBrowser("choose")} />
      </main>

      <div class="totals" role="status">{totals}</div>

      {browser && (
        <FolderBrowser
          mode={browser}
          start={browser === "choose" ? options.outputDir : ""}
          onClose={() => setBrowser(null)}
          onAdd={(paths) => {
            setBrowser(null);
            void include(paths);
          }}
          onChoose={(dir) => {
            setBrowser(null);
            setOptions({ ...options, mode: "folder", outputDir: dir });
          }}
        />
      )}
      {compareImg && (
        <Compare
          key="compare"
          img={compareImg}
          position={compareIndex >= 0 ? `${compareIndex + 1} of ${rows.length}` : ""}
          onClose={() => setCompareId(null)}
          onMove={(step) => {
            if (rows.length === 0) return;
            const from = compareIndex < 0 ? 0 : compareIndex;
            const next = rows[Math.min(rows.length - 1, Math.max(0, from + step))]!;
            setCompareId(next.id);
            setActive(next.id);
          }}
        />
      )}
      {editedRestore && (
        <ConfirmRestoreEdited
          text={editedRestore.text}
          onConfirm={() => void restore(editedRestore.ids)}
          onCancel={() => setEditedRestore(null)}
        />
      )}
      {confirmRemove && (
        <ConfirmRemove
          count={confirmRemove.ids.length}
          risky={confirmRemove.risky}
          onConfirm={() => void remove(confirmRemove.ids)}
          onCancel={() => setConfirmRemove(null)}
        />
      )}
    </div>
  );
}

// " Left out: ..." for the Include notice, or "" when nothing was skipped.
function skippedText(unreadable: number, unusable: number, samples: string[]): string {
  if (unreadable === 0 && unusable === 0) return "";
  const parts: string[] = [];
  if (unreadable > 0) parts.push(`${formatCount(unreadable, "folder", "folders")} that could not be read`);
  if (unusable > 0) parts.push(`${formatCount(unusable, "name", "names")} that ${unusable === 1 ? "is" : "are"} not valid UTF-8`);
  const some = samples.length > 0 ? ` (${samples.join(", ")}${unreadable + unusable > samples.length ? ", ..." : ""})` : "";
  return ` Left out: ${parts.join(" and ")}${some}.`;
}

function ConfirmRestoreEdited(props: { text: string; onConfirm: () => void; onCancel: () => void }) {
  const dialog = useRef<HTMLDialogElement>(null);
  useEffect(() => dialog.current?.showModal(), []);
  return (
    <dialog ref={dialog} class="confirm" aria-labelledby="edited-title" onClose={props.onCancel}>
      <h2 id="edited-title">Changed since it was compressed</h2>
      <p>{props.text}</p>
      <p>
        Nothing was restored. Restore anyway keeps each changed file beside its original under a name with
        “(edited)”, then puts the original back.
      </p>
      <div class="row end">
        <button type="button" onClick={() => dialog.current?.close()}>Cancel</button>
        <button type="button" class="danger" onClick={props.onConfirm}>Restore anyway</button>
      </div>
    </dialog>
  );
}

function ConfirmRemove(props: { count: number; risky: number; onConfirm: () => void; onCancel: () => void }) {
  const dialog = useRef<HTMLDialogElement>(null);
  useEffect(() => dialog.current?.showModal(), []);
  return (
    <dialog ref={dialog} class="confirm" aria-labelledby="confirm-title" onClose={props.onCancel}>
      <h2 id="confirm-title">Remove {formatCount(props.count, "image", "images")} from the list?</h2>
      <p>
        {props.risky === 1 ? "One of them is compressed" : `${props.risky} of them are compressed`} and may have
        replaced {props.risky === 1 ? "its original" : "their originals"}. Removing deletes the kept{" "}
        {props.risky === 1 ? "original: the compressed file stays" : "originals: the compressed files stay"} where{" "}
        {props.risky === 1 ? "it is" : "they are"}, and Restore is no longer possible.
      </p>
      <p>To get originals back first, choose Cancel and then Restore.</p>
      <div class="row end">
        <button type="button" onClick={() => dialog.current?.close()}>Cancel</button>
        <button type="button" class="danger" onClick={props.onConfirm}>Remove and discard the originals</button>
      </div>
    </dialog>
  );
}

render(<App />, document.getElementById("app")!);
