// The page: lays out its parts and holds what they share (the notice, the
// filter and sort, which dialog is open). The commands' work is in
// commands.ts, the selection in useSelection.ts, the counts in totals.ts.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";

import { AddBar, useInclude } from "./AddBar";
import { BatchStatus, askToNotify } from "./BatchStatus";
import { type Notice, restorable, stoppable } from "./commands";
import { Compare } from "./Compare";
import { ConfirmRemove, ConfirmRestoreEdited } from "./Confirm";
import { useApp, useLink, useRegistry } from "./context";
import { Details } from "./Details";
import { FolderBrowser } from "./FolderBrowser";
import { browseInWindow } from "./desktop";
import { List, ROW_HEIGHT } from "./List";
import { ListHead } from "./ListHead";
import { Messages } from "./Messages";
import { OptionsPanel } from "./OptionsPanel";
import { within } from "./paths";
import { Recent } from "./Recent";
import { type Filter, shown, type Sort, sortImages } from "./rows";
import { loadOptions, loadRecent, type Options, rememberFolder, saveOptions } from "./storage";
import { totalsText } from "./totals";
import { Toolbar } from "./Toolbar";
import { useDropHint } from "./useDropHint";
import { useSelection } from "./useSelection";

export function App() {
  const { registry, connection, commands } = useApp();
  const version = useRegistry();
  const link = useLink();
  const features = useMemo(() => new Set(connection.info?.features ?? []), [connection.info]);

  const [notice, setNotice] = useState<Notice | null>(null);
  const [browser, setBrowser] = useState<"add" | "choose" | null>(null);
  const [options, setOptionsState] = useState(loadOptions);
  const [sort, setSort] = useState<Sort>({ key: "name", descending: false });
  const [filter, setFilter] = useState<Filter>("all");
  const [compareId, setCompareId] = useState<number | null>(null);
  const [detailsId, setDetailsId] = useState<number | null>(null);
  const [confirmRemove, setConfirmRemove] = useState<{ ids: number[]; risky: number } | null>(null);
  // A Restore refused because a result was edited since: the ids and the server's words.
  const [editedRestore, setEditedRestore] = useState<{ ids: number[]; text: string } | null>(null);
  const [gutter, setGutter] = useState(0);
  const [recent, setRecent] = useState(loadRecent);
  const wasOffline = useRef(false);

  // Folders that gave images are remembered (a picture added by its own path is not).
  const { including, include } = useInclude(setNotice, (paths) => {
    const pictures = new Set([...registry.images.values()].map((img) => img.path));
    let list = recent;
    for (const p of paths) if (!pictures.has(p)) list = rememberFolder(p);
    setRecent(list);
  });

  // Sorting 100,000 names takes a while, so it happens only when images come
  // or go, or when the sort key is the saving, which changes with every result.
  const sorted = useMemo(
    () => sortImages([...registry.images.values()], sort),
    [registry.membership, sort, sort.key === "saving" ? version : 0],
  );
  const rows = useMemo(() => {
    // Records are replaced when they change, so map sorted ones to current.
    const current = sorted.map((img) => registry.images.get(img.id) ?? img);
    return filter === "all" ? current : current.filter((img) => shown(img, filter));
  }, [sorted, filter, version]);
  const totals = useMemo(() => totalsText(registry.images.values()), [version]);
  const selection = useSelection(rows, (id) => registry.images.has(id), registry.membership);
  const { selected, active, selectedShown } = selection;

  useEffect(() => {
    if (link === "offline") wasOffline.current = true;
    if (link === "online" && wasOffline.current) {
      // Perhaps a new server process, whose ids mean other images.
      wasOffline.current = false;
      commands.serverChanged();
      selection.reset();
      setCompareId(null);
      setDetailsId(null);
      setNotice({ text: "Connected to the server again.", error: false });
    }
  }, [link]);

  // The batch's own note gives way to its summary.
  useEffect(() => {
    if (registry.finished) setNotice((n) => (n && !n.error && n.text.startsWith("Compressing") ? null : n));
  }, [registry.finished]);

  useDropHint((text) => setNotice({ text, error: true }));

  function setOptions(next: Options) {
    setOptionsState(next);
    saveOptions(next);
  }

  const hiddenSelected = selected.size - selectedShown.length;
  // Compress takes the selected rows shown, or with nothing selected every row shown.
  const pool = selectedShown.length > 0 || hiddenSelected > 0 ? selectedShown : rows;
  const running = registry.batch
    ? stoppable([...registry.batch.ids].map((id) => registry.images.get(id)!).filter(Boolean)).length
    : 0;
  const activeImg = active === null ? null : (registry.images.get(active) ?? null);
  const allShownSelected = rows.length > 0 && selectedShown.length === rows.length;

  async function compress() {
    askToNotify();
    // The added folders still in the list: an output folder may not lie inside one.
    const images = [...registry.images.values()];
    const added = recent.filter((folder) => images.some((img) => within(img.path, folder)));
    setNotice(await commands.compress(pool, options, features, added));
  }

  async function restore(ids: number[], anyway = false) {
    setEditedRestore(null);
    const answer = await commands.restore(ids, anyway);
    if (answer.edited) setEditedRestore(answer.edited);
    else setNotice(answer.notice);
  }

  function askRemove() {
    const ids = selectedShown.map((img) => img.id);
    if (ids.length === 0) return;
    const risky = commands.risky(selectedShown);
    if (risky > 0) setConfirmRemove({ ids, risky });
    else void remove(ids);
  }

  async function remove(ids: number[]) {
    setConfirmRemove(null);
    const answer = await commands.remove(ids);
    if (!answer.error) selection.forget(ids);
    setNotice(answer);
  }

  async function showInFolder(id: number | null) {
    const img = id === null ? null : registry.images.get(id);
    if (img) setNotice(await commands.showInFolder(img));
  }

  const compareIndex = compareId === null ? -1 : rows.findIndex((r) => r.id === compareId);
  const compareImg = compareId === null ? null : (registry.images.get(compareId) ?? null);
  const detailsImg = detailsId === null ? null : (registry.images.get(detailsId) ?? null);
  const open = (index: number) => {
    const img = rows[index];
    if (img) setCompareId(img.id);
  };

  return (
    <div class="app">
      <header class="top">
        <h1>Compress images</h1>
        <AddBar busy={including !== null} onAdd={(paths) => void include(paths)} onNotice={setNotice} onBrowse={() => browseInWindow() || setBrowser("add")} />
      </header>

      <Messages link={link} including={including} notice={notice} onDismiss={() => setNotice(null)} />

      <main class="body">
        <section class="work">
          <Toolbar
            pool={pool}
            selectedShown={selectedShown}
            hiddenSelected={hiddenSelected}
            running={running}
            allShownSelected={allShownSelected}
            canOpen={activeImg !== null}
            canShowFolder={activeImg !== null}
            filter={filter}
            shownCount={rows.length}
            onCompress={() => void compress()}
            onStop={() => void commands.stop().then(setNotice)}
            onRestore={() => void restore(restorable(selectedShown).map((img) => img.id))}
            onRemove={askRemove}
            onCompare={() => active !== null && setCompareId(active)}
            onDetails={() => active !== null && setDetailsId(active)}
            onShowInFolder={() => void showInFolder(active)}
            onSelectAll={(all) => (all ? selection.selectAll() : selection.selectNone())}
            onFilter={setFilter}
          />
          <BatchStatus onShowFailed={() => setFilter("failed")} />
          {registry.images.size === 0 && link === "online" && (
            <Recent folders={recent} busy={including !== null} onAdd={(paths) => void include(paths)} />
          )}
          <ListHead sort={sort} gutter={gutter} onSort={setSort} />
          <List
            rows={rows}
            version={version}
            selected={selected}
            active={active}
            onActivate={selection.activate}
            onOpen={open}
            onKey={(e) => {
              const page = Math.max(1, Math.floor(((e.currentTarget as HTMLElement).clientHeight || 400) / ROW_HEIGHT) - 1);
              selection.onKey(e, page, open);
            }}
            onGutter={setGutter}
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
            selection.setActive(next.id);
          }}
        />
      )}
      {detailsImg && (
        <Details
          img={detailsImg}
          metadata={commands.metadataOf(detailsImg.id)}
          onShowInFolder={() => void showInFolder(detailsImg.id)}
          onClose={() => setDetailsId(null)}
        />
      )}
      {editedRestore && (
        <ConfirmRestoreEdited
          text={editedRestore.text}
          onConfirm={() => void restore(editedRestore.ids, true)}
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
