// A folder browser over ListDirectory, in a modal dialog: a page never learns
// the real path of a dropped file, so the user picks folders and pictures here.
// In "add" mode it adds the current folder or the chosen entries; in "choose"
// mode it picks one folder (the output folder). It opens where it was last
// left; names that start with a dot are shown only on request.
import { useEffect, useRef, useState } from "preact/hooks";

import type { ListDirectoryResponse } from "../gen/rpc_pb";
import { callError } from "./api";
import { useApp } from "./context";
import { formatBytes } from "./format";
import { loadLastFolder, loadRecent, rememberFolder, saveLastFolder } from "./storage";

interface Props {
  mode: "add" | "choose";
  start: string; // "" for the folder it was last left at (else home)
  onAdd: (paths: string[]) => void;
  onChoose: (path: string) => void;
  onClose: () => void;
}

function join(dir: string, name: string): string {
  return dir.endsWith("/") ? dir + name : `${dir}/${name}`;
}

export function FolderBrowser({ mode, start, onAdd, onChoose, onClose }: Props) {
  const { page } = useApp().clients;
  const [showHidden, setShowHidden] = useState(false);
  const dialog = useRef<HTMLDialogElement>(null);
  const [listing, setListing] = useState<ListDirectoryResponse | null>(null);
  const [error, setError] = useState("");
  const [loading, setLoading] = useState(false);
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [recent, setRecent] = useState(loadRecent);
  const [goTo, setGoTo] = useState("");
  const request = useRef(0);

  async function open(path: string) {
    const mine = ++request.current;
    setLoading(true);
    try {
      const answer = await page.listDirectory({ path });
      if (mine !== request.current) return;
      setListing(answer);
      setGoTo(answer.path);
      saveLastFolder(answer.path);
      setChosen(new Set());
      setError("");
    } catch (err) {
      if (mine !== request.current) return;
      setError(`Cannot open ${path || "the home folder"}: ${callError(err)}`);
    } finally {
      if (mine === request.current) setLoading(false);
    }
  }

  useEffect(() => {
    dialog.current?.showModal();
    void open(start || loadLastFolder());
  }, []);

  const here = listing?.path ?? "";
  const visible = listing ? listing.entries.filter((e) => showHidden || !e.name.startsWith(".")) : [];
  const entries = visible.filter((e) => e.isDir || e.isImage);
  const dotted = listing ? listing.entries.length - visible.length : 0;
  const hidden = visible.length - entries.length;

  function toggle(path: string) {
    const next = new Set(chosen);
    if (next.has(path)) next.delete(path);
    else next.add(path);
    setChosen(next);
  }

  function addCurrent() {
    setRecent(rememberFolder(here));
    if (mode === "add") onAdd([here]);
    else onChoose(here);
  }

  function addChosen() {
    const paths = [...chosen];
    for (const p of paths) {
      const entry = listing?.entries.find((e) => join(here, e.name) === p);
      if (entry?.isDir) rememberFolder(p);
    }
    setRecent(rememberFolder(here));
    onAdd(paths);
  }

  return (
    <dialog ref={dialog} class="browser" aria-labelledby="browser-title" onClose={onClose}>
      <div class="browser-head">
        <h2 id="browser-title">{mode === "add" ? "Add pictures" : "Choose the output folder"}</h2>
        <button type="button" onClick={() => dialog.current?.close()}>Cancel</button>
      </div>
      <form
        class="row"
        onSubmit={(e) => {
          e.preventDefault();
          void open(goTo.trim());
        }}
      >
        <button type="button" disabled={!listing?.parent} onClick={() => listing && void open(listing.parent)}>
          Up
        </button>
        <button type="button" onClick={() => void open("")}>Home</button>
        <label class="grow">
          <span class="label">Folder</span>
          <input type="text" value={goTo} spellcheck={false} onInput={(e) => setGoTo(e.currentTarget.value)} />
        </label>
        <button type="submit">Go</button>
      </form>
      {recent.length > 0 && (
        <nav class="recent" aria-label="Recent folders">
          <span class="label">Recent:</span>
          {recent.map((p) => (
            <button type="button" class="link" key={p} title={p} onClick={() => void open(p)}>
              <bdi>{p}</bdi>
            </button>
          ))}
        </nav>
      )}
      {error && <p class="error" role="alert">{error}</p>}
      <ul class="entries" aria-label={`Contents of ${here}`} aria-busy={loading}>
        {entries.map((e, i) => {
          const path = join(here, e.name);
          return (
            <li key={e.name}>
              {mode === "add" && !e.isLink && (
                <input
                  type="checkbox"
                  id={`entry-${i}`}
                  checked={chosen.has(path)}
                  onChange={() => toggle(path)}
                  aria-labelledby={e.isDir ? `entry-name-${i}` : undefined}
                />
              )}
              {e.isDir && !e.isLink ? (
                <button type="button" id={`entry-name-${i}`} class="link folder" onClick={() => void open(path)}>
                  {e.name}/
                </button>
              ) : e.isLink ? (
                <span class="muted" title="A symbolic link; it is not followed">
                  {e.name} (link, not followed)
                </span>
              ) : (
                <label for={`entry-${i}`} class="file">
                  {e.name}
                </label>
              )}
              {!e.isDir && !e.isLink && <span class="size">{formatBytes(Number(e.size))}</span>}
            </li>
          );
        })}
        {listing && entries.length === 0 && <li class="muted">No folders or pictures here.</li>}
      </ul>
      <div class="row">
        {hidden > 0 && <p class="muted">{hidden} other files are not shown.</p>}
        <label>
          <input type="checkbox" checked={showHidden} onChange={(e) => setShowHidden(e.currentTarget.checked)} /> Show
          hidden folders{!showHidden && dotted > 0 ? ` (${dotted})` : ""}
        </label>
      </div>
      <div class="row end">
        {mode === "add" && (
          <button type="button" disabled={chosen.size === 0} onClick={addChosen}>
            Add chosen ({chosen.size})
          </button>
        )}
        <button type="button" class="primary" disabled={!listing} onClick={addCurrent}>
          {mode === "add" ? "Add this folder" : "Choose this folder"}
        </button>
      </div>
    </dialog>
  );
}
