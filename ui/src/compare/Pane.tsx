// One pane of the compare view: its layers drawn with the view's one scale
// and position, panning by dragging, zooming with the wheel around the
// pointer and, in the split layout, a divider that can be dragged anywhere
// along its length. The pane reports its size; the view state lives above.
import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";

import { offsetOf, type Point, type Size, type View } from "./geometry";

export interface Layer {
  url: string;
  alt: string;
  // Shown right of the split only (the result in the split layout).
  clipped?: boolean;
}

interface Props {
  view: View;
  picture: Size;
  pane: Size;
  layers: Layer[];
  split: number | null; // fraction of the pane's width; null without a divider
  onSize: (size: Size) => void;
  onPan: (dx: number, dy: number) => void;
  onZoom: (deltaY: number, at: Point) => void;
  onSplit: (x: number) => void; // pane x of the pointer
  children?: ComponentChildren;
}

// Lines and pages of a wheel turn in pixels.
const LINE = 40;

export function Pane(props: Props) {
  const ref = useRef<HTMLDivElement>(null);
  const report = useRef(props.onSize);
  report.current = props.onSize;

  useEffect(() => {
    const el = ref.current!;
    const observer = new ResizeObserver(() => report.current({ width: el.clientWidth, height: el.clientHeight }));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const local = (e: { clientX: number; clientY: number }): Point => {
    const box = ref.current!.getBoundingClientRect();
    return { x: e.clientX - box.left - ref.current!.clientLeft, y: e.clientY - box.top - ref.current!.clientTop };
  };

  function drag(e: PointerEvent, onMove: (m: PointerEvent, last: PointerEvent) => void) {
    // A press on a note (its Try again) is a click, not a drag.
    if (e.button !== 0 || (e.target as Element).closest(".note")) return;
    e.preventDefault();
    const target = e.currentTarget as HTMLElement;
    target.setPointerCapture(e.pointerId);
    ref.current!.classList.add("dragging");
    let last = e;
    const move = (m: PointerEvent) => {
      onMove(m, last);
      last = m;
    };
    const up = () => {
      ref.current?.classList.remove("dragging");
      target.removeEventListener("pointermove", move);
      target.removeEventListener("pointerup", up);
      target.removeEventListener("pointercancel", up);
    };
    target.addEventListener("pointermove", move);
    target.addEventListener("pointerup", up);
    target.addEventListener("pointercancel", up);
  }

  function onWheel(e: WheelEvent) {
    e.preventDefault();
    const unit = e.deltaMode === 1 ? LINE : e.deltaMode === 2 ? props.pane.height : 1;
    props.onZoom(e.deltaY * unit, local(e));
  }

  const { view, picture, pane } = props;
  const offset = offsetOf(view, pane);
  const size = { width: `${picture.width * view.scale}px`, height: `${picture.height * view.scale}px` };
  const splitX = props.split === null ? null : Math.round(props.split * pane.width);
  const sharp = view.scale > 1 ? " sharp" : "";

  return (
    <div
      ref={ref}
      class={`pane${sharp}`}
      onPointerDown={(e) => drag(e, (m, last) => props.onPan(m.clientX - last.clientX, m.clientY - last.clientY))}
      onWheel={onWheel}
    >
      {pane.width > 0 &&
        props.layers.map((layer) => (
          <div
            key={layer.url}
            class="layer"
            style={layer.clipped && splitX !== null ? { clipPath: `inset(0 0 0 ${splitX}px)` } : undefined}
          >
            <img
              src={layer.url}
              alt={layer.alt}
              draggable={false}
              style={{ ...size, transform: `translate(${offset.x}px, ${offset.y}px)` }}
            />
          </div>
        ))}
      {splitX !== null && (
        <div
          class="divider"
          data-testid="divider"
          style={{ left: `${splitX}px` }}
          onPointerDown={(e) => {
            e.stopPropagation();
            drag(e, (m) => props.onSplit(local(m).x));
          }}
        />
      )}
      <div class="notes">{props.children}</div>
    </div>
  );
}
