// The commands over the list. Each button says exactly what it will touch:
// the selected rows that the filter shows, or, with nothing selected, every
// row shown ("Compress 12 images").
import { compressible, restorable } from "./commands";
import { formatCount } from "./format";
import type { Img } from "./registry";
import { type Filter, FILTERS } from "./rows";

interface Props {
  pool: Img[]; // what Compress takes
  selectedShown: Img[];
  hiddenSelected: number; // selected but hidden by the filter: left alone
  running: number; // waiting or compressing in the batch
  allShownSelected: boolean;
  canOpen: boolean;
  canShowFolder: boolean;
  filter: Filter;
  onCompress: () => void;
  onStop: () => void;
  onRestore: () => void;
  onRemove: () => void;
  onCompare: () => void;
  onDetails: () => void;
  onShowInFolder: () => void;
  onSelectAll: (all: boolean) => void;
  onFilter: (filter: Filter) => void;
  shownCount: number;
}

const images = (n: number) => formatCount(n, "image", "images");

export function Toolbar(p: Props) {
  const toCompress = compressible(p.pool).length;
  const toRestore = restorable(p.selectedShown).length;
  const toRemove = p.selectedShown.length;
  return (
    <div class="toolbar">
      <button type="button" class="primary" onClick={p.onCompress} disabled={toCompress === 0}>
        {toCompress > 0 ? `Compress ${images(toCompress)}` : "Compress"}
      </button>
      <button type="button" onClick={p.onStop} disabled={p.running === 0}>
        {p.running > 0 ? `Stop ${images(p.running)}` : "Stop"}
      </button>
      <button type="button" onClick={p.onRestore} disabled={toRestore === 0}>
        {toRestore > 0 ? `Restore ${images(toRestore)}` : "Restore"}
      </button>
      <button type="button" onClick={p.onRemove} disabled={toRemove === 0}>
        {toRemove > 0 ? `Remove ${images(toRemove)}` : "Remove"}
      </button>
      <button type="button" onClick={p.onCompare} disabled={!p.canOpen}>Compare</button>
      <button type="button" onClick={p.onDetails} disabled={!p.canOpen}>Details</button>
      <button type="button" onClick={p.onShowInFolder} disabled={!p.canShowFolder}>Show in folder</button>
      <span class="muted selection-note">
        {p.selectedShown.length > 0
          ? `${images(p.selectedShown.length)} selected` +
            (p.hiddenSelected > 0 ? ` (${p.hiddenSelected} more selected are hidden by the filter and left alone)` : "")
          : p.hiddenSelected > 0
            ? `The ${images(p.hiddenSelected)} selected are hidden by the filter: commands leave them alone`
            : "Nothing selected: Compress takes every image shown"}
      </span>
      <button type="button" class="link" disabled={p.shownCount === 0} onClick={() => p.onSelectAll(!p.allShownSelected)}>
        {p.allShownSelected ? "Select none" : "Select all"}
      </button>
      <span class="grow" />
      <label class="inline-label">
        <span class="label">Show</span>
        <select value={p.filter} onChange={(e) => p.onFilter(e.currentTarget.value as Filter)}>
          {FILTERS.map(([value, label]) => <option value={value} key={value}>{label}</option>)}
        </select>
      </label>
    </div>
  );
}
