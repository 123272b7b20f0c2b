// Original and result of one image, side by side or with a split slider, at
// fit or at 100% with panning (drag, or the scroll bars). Left/Right or
// Up/Down move between images, Escape closes.
import { useEffect, useRef, useState } from "preact/hooks";

import { formatBytes, savingPercent } from "./format";
import { resultDimensions } from "./options";
import { type Img, State } from "./registry";
import { failureText } from "./states";

interface Props {
  img: Img;
  position: string; // "3 of 120"
  onMove: (step: number) => void;
  onClose: () => void;
}

interface Loaded {
  url: string;
  type: string;
  size: number;
  width: number;
  height: number;
}

const TYPES: Record<string, string> = {
  "image/jpeg": "JPEG",
  "image/png": "PNG",
  "image/gif": "GIF",
  "image/webp": "WebP",
};

async function load(url: string, signal: AbortSignal): Promise<Loaded> {
  const response = await fetch(url, { signal });
  if (!response.ok) throw new Error(`${response.status}`);
  const blob = await response.blob();
  const objectUrl = URL.createObjectURL(blob);
  const picture = new Image();
  picture.src = objectUrl;
  try {
    await picture.decode();
  } catch {
    // Not decodable by the browser: show sizes without dimensions.
  }
  return { url: objectUrl, type: blob.type, size: blob.size, width: picture.naturalWidth, height: picture.naturalHeight };
}

function useLoaded(url: string | null): { loaded: Loaded | null; failed: boolean } {
  const [state, setState] = useState<{ loaded: Loaded | null; failed: boolean }>({ loaded: null, failed: false });
  useEffect(() => {
    setState({ loaded: null, failed: false });
    if (!url) return;
    const controller = new AbortController();
    let made: Loaded | null = null;
    load(url, controller.signal).then(
      (l) => {
        made = l;
        if (controller.signal.aborted) URL.revokeObjectURL(l.url);
        else setState({ loaded: l, failed: false });
      },
      () => !controller.signal.aborted && setState({ loaded: null, failed: true }),
    );
    return () => {
      controller.abort();
      if (made) URL.revokeObjectURL(made.url);
    };
  }, [url]);
  return state;
}

function describe(l: Loaded | null, size: number): string {
  if (!l) return formatBytes(size);
  const dims = l.width ? `${l.width} × ${l.height}` : "";
  return [formatBytes(l.size), dims, TYPES[l.type] ?? l.type].filter(Boolean).join(" · ");
}

export function Compare({ img, position, onMove, onClose }: Props) {
  const dialog = useRef<HTMLDialogElement>(null);
  const [layout, setLayout] = useState<"side" | "split">("side");
  const [zoom, setZoom] = useState<"fit" | "full">("fit");
  const [split, setSplit] = useState(50);
  const panes = useRef<(HTMLDivElement | null)[]>([]);
  const compressed = img.state === State.COMPRESSED;
  // The version in the URL makes a new result (after restore and compress
  // again) load afresh.
  const original = useLoaded(`/image/${img.id}/original`);
  const result = useLoaded(compressed ? `/image/${img.id}/compressed?v=${img.compressed}` : null);

  useEffect(() => {
    dialog.current?.showModal();
  }, []);

  function onKeyDown(e: KeyboardEvent) {
    const target = e.target as HTMLElement;
    if (target.tagName === "INPUT" && (target as HTMLInputElement).type === "range") return;
    if (e.key === "ArrowRight" || e.key === "ArrowDown") {
      e.preventDefault();
      onMove(1);
    } else if (e.key === "ArrowLeft" || e.key === "ArrowUp") {
      e.preventDefault();
      onMove(-1);
    }
  }

  // Panning: dragging moves every pane, so the two pictures stay aligned.
  function onScroll(from: HTMLDivElement) {
    for (const pane of panes.current) {
      if (pane && pane !== from) {
        pane.scrollLeft = from.scrollLeft;
        pane.scrollTop = from.scrollTop;
      }
    }
  }
  function onPointerDown(e: PointerEvent) {
    if (zoom !== "full") return;
    const pane = e.currentTarget as HTMLDivElement;
    const start = { x: e.clientX, y: e.clientY, left: pane.scrollLeft, top: pane.scrollTop };
    pane.setPointerCapture(e.pointerId);
    pane.classList.add("dragging");
    const move = (m: PointerEvent) => {
      pane.scrollLeft = start.left - (m.clientX - start.x);
      pane.scrollTop = start.top - (m.clientY - start.y);
    };
    const up = () => {
      pane.classList.remove("dragging");
      pane.removeEventListener("pointermove", move);
      pane.removeEventListener("pointerup", up);
      pane.removeEventListener("pointercancel", up);
    };
    pane.addEventListener("pointermove", move);
    pane.addEventListener("pointerup", up);
    pane.addEventListener("pointercancel", up);
  }

  const paneProps = (i: number) => ({
    ref: (el: HTMLDivElement | null) => {
      panes.current[i] = el;
    },
    class: `pane zoom-${zoom}`,
    tabIndex: zoom === "full" ? 0 : -1,
    onScroll: (e: Event) => onScroll(e.currentTarget as HTMLDivElement),
    onPointerDown,
  });

  const resultNote = !compressed
    ? img.state === State.FAILED
      ? `No result: ${failureText(img)}`
      : "Not compressed yet"
    : result.failed
      ? "The result cannot be loaded"
      : "";
  const originalNote = original.failed ? "The original cannot be loaded" : "";

  return (
    <dialog ref={dialog} class="compare" aria-labelledby="compare-title" onClose={onClose} onKeyDown={onKeyDown}>
      <div class="compare-head">
        <h2 id="compare-title" title={img.path}>{img.name}</h2>
        <span class="muted">{position}</span>
        {compressed && (
          <span>
            saved {savingPercent(img.original, img.compressed)}% ({formatBytes(img.original - img.compressed)})
          </span>
        )}
        {compressed && resultDimensions(img) && <span data-testid="result-dimensions">{resultDimensions(img)}</span>}
        <span class="grow" />
        <div class="toggle" role="group" aria-label="Layout">
          <button type="button" aria-pressed={layout === "side"} onClick={() => setLayout("side")}>Side by side</button>
          <button type="button" aria-pressed={layout === "split"} onClick={() => setLayout("split")}>Split</button>
        </div>
        <div class="toggle" role="group" aria-label="Zoom">
          <button type="button" aria-pressed={zoom === "fit"} onClick={() => setZoom("fit")}>Fit</button>
          <button type="button" aria-pressed={zoom === "full"} onClick={() => setZoom("full")}>100%</button>
        </div>
        <button type="button" onClick={() => onMove(-1)}>Previous</button>
        <button type="button" onClick={() => onMove(1)}>Next</button>
        <button type="button" onClick={() => dialog.current?.close()}>Close</button>
      </div>
      {layout === "side" ? (
        <div class="side">
          <figure>
            <figcaption><strong>Original</strong> <span data-testid="original-facts">{describe(original.loaded, img.original)}</span></figcaption>
            <div {...paneProps(0)}>
              {original.loaded && <img src={original.loaded.url} alt={`Original of ${img.name}`} draggable={false} />}
              {originalNote && <p class="note">{originalNote}</p>}
            </div>
          </figure>
          <figure>
            <figcaption><strong>Compressed</strong> <span data-testid="result-facts">{compressed ? describe(result.loaded, img.compressed) : ""}</span></figcaption>
            <div {...paneProps(1)}>
              {result.loaded && <img src={result.loaded.url} alt={`Compressed ${img.name}`} draggable={false} />}
              {resultNote && <p class="note">{resultNote}</p>}
            </div>
          </figure>
        </div>
      ) : (
        <div class="split">
          <div class="split-facts">
            <span><strong>Original</strong> (left) {describe(original.loaded, img.original)}</span>
            <label class="split-slider">
              <span class="label">Split</span>
              <input type="range" min={0} max={100} value={split} onInput={(e) => setSplit(Number(e.currentTarget.value))} />
            </label>
            <span><strong>Compressed</strong> (right) {compressed ? describe(result.loaded, img.compressed) : resultNote}</span>
          </div>
          <div {...paneProps(0)}>
            <div class="stack">
              {original.loaded && <img src={original.loaded.url} alt={`Original of ${img.name}`} draggable={false} />}
              {result.loaded && (
                <img
                  class="over"
                  src={result.loaded.url}
                  alt={`Compressed ${img.name}`}
                  draggable={false}
                  style={{ clipPath: `inset(0 0 0 ${split}%)` }}
                />
              )}
              {result.loaded && <span class="divider" style={{ left: `${split}%` }} aria-hidden="true" />}
            </div>
          </div>
        </div>
      )}
    </dialog>
  );
}
