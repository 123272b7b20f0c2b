// The image list with virtual scrolling: only the rows in view (plus a few)
// are in the DOM, so 100,000 images cost as much as 30. A listbox with
// multiple selection; the focused row is announced through
// aria-activedescendant.
import { memo } from "preact/compat";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";

import { formatBytes, savingPercentText } from "./format";
import { dimensionsText, resultDimensions } from "./options";
import { type Img, State } from "./registry";
import { stateClass, stateText } from "./states";

export const ROW_HEIGHT = 44;
const OVERSCAN = 6;
const SETTLE_MS = 120;

interface Props {
  rows: Img[];
  version: number;
  selected: Set<number>;
  active: number | null;
  onActivate: (index: number, how: "plain" | "toggle" | "range") => void;
  onOpen: (index: number) => void;
  onKey: (e: KeyboardEvent) => void;
  onGutter: (px: number) => void; // the width of the scroll bar, when it changes
}

// Thumbnails already shown once: the browser has them cached, so they come
// back at once without waiting for scrolling to settle.
const shownThumbnails = new Set<number>();

const Row = memo(function Row(props: {
  img: Img;
  index: number;
  selected: boolean;
  active: boolean;
  thumbnail: boolean;
  onActivate: Props["onActivate"];
  onOpen: Props["onOpen"];
}) {
  const { img, index, selected, active, thumbnail } = props;
  const compressed = img.state === State.COMPRESSED;
  return (
    <div
      id={`row-${img.id}`}
      role="option"
      aria-selected={selected}
      class={`row-item${selected ? " selected" : ""}${active ? " active" : ""} ${stateClass(img)}`}
      style={{ transform: `translateY(${index * ROW_HEIGHT}px)` }}
      onMouseDown={(e) => {
        if (e.shiftKey) e.preventDefault(); // no text selection on Shift+click
      }}
      onClick={(e) => props.onActivate(index, e.shiftKey ? "range" : e.ctrlKey || e.metaKey ? "toggle" : "plain")}
      onDblClick={() => props.onOpen(index)}
    >
      <span class="check" aria-hidden="true">{selected ? "✓" : ""}</span>
      <span class="thumb">
        {thumbnail && (
          <img
            src={`/image/${img.id}/thumbnail`}
            alt=""
            decoding="async"
            onLoad={() => shownThumbnails.add(img.id)}
          />
        )}
      </span>
      <span class="name" title={img.resultPath && img.resultPath !== img.path ? `${img.resultPath}\nfrom ${img.path}` : img.path}>
        {img.name}
      </span>
      <span class="folder" title={img.dir}>{img.dir}</span>
      <span class="num" title={dimensionsText(img.width, img.height) || undefined}>
        {formatBytes(img.original)}
      </span>
      <span class="num" title={compressed ? resultDimensions(img) : undefined}>
        {compressed ? formatBytes(img.compressed) : ""}
      </span>
      <span class="num">{compressed ? savingPercentText(img.original, img.compressed) : ""}</span>
      <span class="state" title={img.state === State.FAILED ? img.error : undefined}>{stateText(img)}</span>
    </div>
  );
});

export function List({ rows, selected, active, onActivate, onOpen, onKey, onGutter }: Props) {
  const viewport = useRef<HTMLDivElement>(null);
  // The first row in view; re-rendering only when it changes keeps scrolling
  // within one row free.
  const [top, setTop] = useState(0);
  const [height, setHeight] = useState(600);
  const [settled, setSettled] = useState(true);
  const settleTimer = useRef(0);

  useLayoutEffect(() => {
    const el = viewport.current;
    if (!el) return;
    const measure = () => {
      setHeight(el.clientHeight);
      onGutter(el.offsetWidth - el.clientWidth);
    };
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    // The spacer's height decides whether the scroll bar shows.
    if (el.firstElementChild) observer.observe(el.firstElementChild);
    measure();
    return () => observer.disconnect();
  }, []);

  // Keep the focused row in view.
  const activeIndex = useMemo(() => (active === null ? -1 : rows.findIndex((r) => r.id === active)), [rows, active]);
  useEffect(() => {
    const el = viewport.current;
    if (!el || activeIndex < 0) return;
    const top = activeIndex * ROW_HEIGHT;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + ROW_HEIGHT > el.scrollTop + el.clientHeight) el.scrollTop = top + ROW_HEIGHT - el.clientHeight;
  }, [activeIndex]);

  function onScroll() {
    const el = viewport.current;
    if (!el) return;
    setTop(Math.floor(el.scrollTop / ROW_HEIGHT));
    setSettled(false);
    clearTimeout(settleTimer.current);
    settleTimer.current = window.setTimeout(() => setSettled(true), SETTLE_MS);
  }

  const first = Math.max(0, top - OVERSCAN);
  const last = Math.min(rows.length, top + Math.ceil(height / ROW_HEIGHT) + 1 + OVERSCAN);
  const visible = [];
  for (let i = first; i < last; i++) {
    const img = rows[i]!;
    visible.push(
      <Row
        key={img.id}
        img={img}
        index={i}
        selected={selected.has(img.id)}
        active={img.id === active}
        thumbnail={settled || shownThumbnails.has(img.id)}
        onActivate={onActivate}
        onOpen={onOpen}
      />,
    );
  }

  return (
    <div
      ref={viewport}
      class="viewport"
      role="listbox"
      aria-label="Images"
      aria-multiselectable="true"
      aria-activedescendant={activeIndex >= 0 ? `row-${active}` : undefined}
      tabIndex={0}
      onScroll={onScroll}
      onKeyDown={onKey}
    >
      <div class="spacer" style={{ height: `${rows.length * ROW_HEIGHT}px` }}>
        {visible}
      </div>
      {rows.length === 0 && <p class="empty">No images to show. Add a folder or a picture above.</p>}
    </div>
  );
}
