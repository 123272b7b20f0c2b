// Original and result of one image, side by side or with a split divider. Both
// are drawn with one scale and one position (compare/geometry.ts), at Fit, at
// 100% and at any zoom from 25% to 800%: the wheel zooms around the pointer,
// dragging pans, +, -, 0 (fit) and 1 (100%) zoom from the keyboard, the
// arrows pan when there is something to pan and otherwise move between images,
// as Page Up and Page Down always do. Escape closes.
import "./compare/compare.css";

import { useEffect, useRef, useState } from "preact/hooks";

import { Facts, PaneNote } from "./compare/Facts";
import {
  canPan,
  clampView,
  fitView,
  panBy,
  type Point,
  type Size,
  splitAt,
  type View,
  wheelScale,
  zoomAt,
  zoomStep,
  zoomText,
} from "./compare/geometry";
import { type Layer, Pane } from "./compare/Pane";
import { useLoaded } from "./compare/useLoaded";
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

// An arrow key pans by this part of the pane (Shift: a whole pane).
const ARROW_STEP = 0.2;

export function Compare({ img, position, onMove, onClose }: Props) {
  const dialog = useRef<HTMLDialogElement>(null);
  const [layout, setLayout] = useState<"side" | "split">("side");
  const [wanted, setView] = useState<View>({ scale: 1, cx: 0, cy: 0, fit: true });
  const [pane, setPane] = useState<Size>({ width: 0, height: 0 });
  const [split, setSplit] = useState(0.5);
  const [attempt, setAttempt] = useState(0);
  const compressed = img.state === State.COMPRESSED;
  // The version in the URL makes a new result (after restore and compress
  // again) load afresh.
  const original = useLoaded(`/image/${img.id}/original`, attempt);
  const result = useLoaded(compressed ? `/image/${img.id}/compressed?v=${img.compressed}` : null, attempt);

  useEffect(() => {
    dialog.current?.showModal();
  }, []);

  // The picture as shown, in the original's pixels: what the browser decoded,
  // else what the server measured, else the result's own size.
  const picture: Size =
    original.phase === "loaded" && original.loaded.width > 0
      ? { width: original.loaded.width, height: original.loaded.height }
      : img.width > 0
        ? { width: img.width, height: img.height }
        : result.phase === "loaded"
          ? { width: result.loaded.width, height: result.loaded.height }
          : { width: 0, height: 0 };
  const view = clampView(wanted, pane, picture);
  const pannable = canPan(view, pane, picture);
  const centre: Point = { x: pane.width / 2, y: pane.height / 2 };

  const zoomTo = (scale: number, at: Point = centre) => setView(zoomAt(view, scale, at, pane, picture));
  const fit = () => setView(fitView(pane, picture));

  function onKeyDown(e: KeyboardEvent) {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const target = e.target as HTMLElement;
    const onSlider = target.tagName === "INPUT" && (target as HTMLInputElement).type === "range";
    const arrows: Record<string, [number, number]> = {
      ArrowLeft: [1, 0],
      ArrowRight: [-1, 0],
      ArrowUp: [0, 1],
      ArrowDown: [0, -1],
    };
    let handled = true;
    if (e.key in arrows) {
      if (onSlider) return;
      if (pannable) {
        const [x, y] = arrows[e.key]!;
        const step = e.shiftKey ? 1 : ARROW_STEP;
        setView(panBy(view, x * step * pane.width, y * step * pane.height, pane, picture));
      } else {
        onMove(e.key === "ArrowRight" || e.key === "ArrowDown" ? 1 : -1);
      }
    } else if (e.key === "PageDown" || e.key === "PageUp") {
      if (onSlider) return;
      onMove(e.key === "PageDown" ? 1 : -1);
    } else if (e.key === "+" || e.key === "=") {
      zoomTo(zoomStep(view.scale, 1));
    } else if (e.key === "-" || e.key === "_") {
      zoomTo(zoomStep(view.scale, -1));
    } else if (e.key === "0") {
      fit();
    } else if (e.key === "1") {
      zoomTo(1);
    } else {
      handled = false;
    }
    if (handled) e.preventDefault();
  }

  const paneProps = {
    view,
    picture,
    pane,
    onSize: setPane,
    onPan: (dx: number, dy: number) => setView((v) => panBy(clampView(v, pane, picture), dx, dy, pane, picture)),
    onZoom: (deltaY: number, at: Point) =>
      setView((v) => {
        const from = clampView(v, pane, picture);
        return zoomAt(from, wheelScale(from.scale, deltaY), at, pane, picture);
      }),
    onSplit: (x: number) => setSplit(splitAt(x, view, pane, picture)),
  };

  const originalLayer: Layer | null =
    original.phase === "loaded" ? { url: original.loaded.url, alt: `Original of ${img.name}` } : null;
  const resultLayer: Layer | null =
    result.phase === "loaded" ? { url: result.loaded.url, alt: `Compressed ${img.name}`, clipped: layout === "split" } : null;
  const noResult = compressed ? "" : img.state === State.FAILED ? `No result: ${failureText(img)}` : "Not compressed yet";
  const retry = () => setAttempt((n) => n + 1);
  const isFull = !view.fit && Math.abs(view.scale - 1) < 1e-9;

  const help = pannable
    ? "Arrows or drag: pan · Page Up/Page Down: previous/next image"
    : "Arrows or Page Up/Page Down: previous/next image";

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
          <button type="button" aria-pressed={view.fit} onClick={fit}>Fit</button>
          <button type="button" aria-pressed={isFull} onClick={() => zoomTo(1)}>100%</button>
          <button type="button" aria-label="Zoom out" title="Zoom out (-)" onClick={() => zoomTo(zoomStep(view.scale, -1))}>−</button>
          <button type="button" aria-label="Zoom in" title="Zoom in (+)" onClick={() => zoomTo(zoomStep(view.scale, 1))}>+</button>
        </div>
        <span class="zoom-level" data-testid="zoom" aria-live="polite">{zoomText(view.scale)}</span>
        <button type="button" onClick={() => onMove(-1)}>Previous</button>
        <button type="button" onClick={() => onMove(1)}>Next</button>
        <button type="button" onClick={() => dialog.current?.close()}>Close</button>
      </div>
      {layout === "side" ? (
        <div class="side">
          <figure>
            <figcaption><strong>Original</strong> <Facts testId="original-facts" side={original} size={img.original} width={img.width} height={img.height} /></figcaption>
            <Pane {...paneProps} layers={originalLayer ? [originalLayer] : []} split={null}>
              <PaneNote what="original" side={original} onRetry={retry} />
            </Pane>
          </figure>
          <figure>
            <figcaption>
              <strong>Compressed</strong>{" "}
              {compressed && <Facts testId="result-facts" side={result} size={img.compressed} width={img.compressedWidth} height={img.compressedHeight} />}
            </figcaption>
            <Pane {...paneProps} layers={resultLayer ? [resultLayer] : []} split={null}>
              {noResult ? <p class="note">{noResult}</p> : <PaneNote what="result" side={result} onRetry={retry} />}
            </Pane>
          </figure>
        </div>
      ) : (
        <div class="split">
          <div class="split-facts">
            <span>
              <strong>Original</strong> (left) <Facts testId="original-facts" side={original} size={img.original} width={img.width} height={img.height} />
            </span>
            <label class="split-slider">
              <span class="label">Split</span>
              <input
                type="range"
                min={0}
                max={100}
                step={0.1}
                value={Math.round(split * 1000) / 10}
                onInput={(e) => setSplit(Number(e.currentTarget.value) / 100)}
              />
            </label>
            <span>
              <strong>Compressed</strong> (right){" "}
              {compressed ? <Facts testId="result-facts" side={result} size={img.compressed} width={img.compressedWidth} height={img.compressedHeight} /> : noResult}
            </span>
          </div>
          <Pane
            {...paneProps}
            layers={[originalLayer, resultLayer].filter((l): l is Layer => l !== null)}
            split={resultLayer ? split : null}
          >
            <PaneNote what="original" side={original} onRetry={retry} />
            {compressed && <PaneNote what="result" side={result} onRetry={retry} />}
          </Pane>
        </div>
      )}
      <p class="compare-help muted">
        {help} · + − or the wheel: zoom · 0: fit · 1: 100% · Esc: close
      </p>
    </dialog>
  );
}
