// What the compare view says about each side: its size, dimensions and format,
// and, over the pane, that it is loading or could not be loaded.
import { formatBytes } from "../format";
import type { Side } from "./useLoaded";

const TYPES: Record<string, string> = {
  "image/jpeg": "JPEG",
  "image/png": "PNG",
  "image/gif": "GIF",
  "image/webp": "WebP",
};

const dims = (w: number, h: number) => (w > 0 && h > 0 ? `${w} × ${h}` : "");

// "1.2 MB · 2268 × 1512 · JPEG". Before the file is in, the registry's size
// and dimensions (as shown).
export function Facts(props: { testId: string; side: Side; size: number; width: number; height: number }) {
  const { side } = props;
  const text =
    side.phase === "loaded"
      ? [formatBytes(side.loaded.size), dims(side.loaded.width, side.loaded.height), TYPES[side.loaded.type] ?? side.loaded.type]
      : [formatBytes(props.size), dims(props.width, props.height)];
  return <span data-testid={props.testId}>{text.filter(Boolean).join(" · ")}</span>;
}

export function PaneNote(props: { what: "original" | "result"; side: Side; onRetry: () => void }) {
  const { side, what } = props;
  if (side.phase === "loading") {
    const amount = side.total > 0 ? ` ${formatBytes(side.received)} of ${formatBytes(side.total)}` : "";
    return (
      <p class={`note loading ${what}`} aria-live="polite">
        <span class="spinner" aria-hidden="true" /> Loading the {what}…{amount}
      </p>
    );
  }
  if (side.phase === "failed") {
    return (
      <p class={`note failed ${what}`} role="alert">
        The {what} cannot be loaded: {side.reason}.{" "}
        <button type="button" class="link" onClick={props.onRetry}>Try again</button>
      </p>
    );
  }
  if (side.phase === "loaded" && side.loaded.width === 0) {
    return <p class={`note failed ${what}`}>This browser cannot show the {what}.</p>;
  }
  return null;
}
