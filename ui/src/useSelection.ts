// The list's selection and keyboard model: which rows are selected, which one
// has the focus (active), and the anchor of a Shift range. Ids that leave the
// registry leave the selection; `selectedShown` holds only the selected rows
// that the filter shows, which is what the commands act on.
import { useCallback, useEffect, useMemo, useState } from "preact/hooks";

import type { Img } from "./registry";

export type How = "plain" | "toggle" | "range";

export interface Selection {
  selected: Set<number>;
  active: number | null;
  selectedShown: Img[];
  setActive: (id: number | null) => void;
  activate: (index: number, how: How) => void;
  selectAll: () => void;
  selectNone: () => void;
  forget: (ids: number[]) => void;
  reset: () => void;
  // Handles a key on the list; `open` is called for Enter.
  onKey: (e: KeyboardEvent, pageRows: number, open: (index: number) => void) => void;
}

export function useSelection(rows: Img[], exists: (id: number) => boolean, membership: number): Selection {
  const [selected, setSelected] = useState<Set<number>>(new Set());
  const [anchor, setAnchor] = useState<number | null>(null);
  const [active, setActive] = useState<number | null>(null);

  // Forget selected ids that are gone.
  useEffect(() => {
    if ([...selected].some((id) => !exists(id))) setSelected(new Set([...selected].filter(exists)));
    if (active !== null && !exists(active)) setActive(null);
  }, [membership]);

  const selectedShown = useMemo(() => rows.filter((img) => selected.has(img.id)), [rows, selected]);

  const activate = useCallback(
    (index: number, how: How) => {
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

  const selectAll = () => setSelected(new Set(rows.map((r) => r.id)));
  const selectNone = () => setSelected(new Set());

  function forget(ids: number[]) {
    const next = new Set(selected);
    for (const id of ids) next.delete(id);
    setSelected(next);
  }

  function reset() {
    setSelected(new Set());
    setActive(null);
    setAnchor(null);
  }

  function onKey(e: KeyboardEvent, pageRows: number, open: (index: number) => void) {
    const index = active === null ? -1 : rows.findIndex((r) => r.id === active);
    let next = -1;
    switch (e.key) {
      case "ArrowDown": next = Math.min(rows.length - 1, index + 1); break;
      case "ArrowUp": next = Math.max(0, index - 1); break;
      case "PageDown": next = Math.min(rows.length - 1, index + pageRows); break;
      case "PageUp": next = Math.max(0, index - pageRows); break;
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
          selectAll();
        }
        return;
      case "Escape":
        selectNone();
        return;
      default:
        return;
    }
    e.preventDefault();
    if (next < 0 || rows.length === 0) return;
    if (e.ctrlKey || e.metaKey) setActive(rows[next]!.id);
    else activate(next, e.shiftKey ? "range" : "plain");
  }

  return { selected, active, selectedShown, setActive, activate, selectAll, selectNone, forget, reset, onKey };
}
