// One image's facts in a dialog: where it and its result are, dimensions
// before and after, format, and the full error of a failure.
import { useEffect, useRef } from "preact/hooks";

import { formatBytes, savingPercentText } from "./format";
import { dimensionsText } from "./options";
import { ending, type Img, State } from "./registry";
import { failureText, stateText } from "./states";

interface Props {
  img: Img;
  metadata: string | undefined; // the mode this page asked for; unknown after a reload
  onShowInFolder: () => void;
  onClose: () => void;
}

const FORMATS: Record<string, string> = { jpg: "JPEG", jpeg: "JPEG", png: "PNG", gif: "GIF", webp: "WebP" };
const METADATA: Record<string, string> = {
  "": "EXIF and colour profile (no XMP, no thumbnail)",
  all: "everything kept",
  private: "private data removed",
};

// A result's format from its name (a conversion changes it), else the original's.
function formatOf(path: string, fallback: string): string {
  const dot = path.lastIndexOf(".");
  const ext = dot > path.lastIndexOf("/") ? path.slice(dot + 1).toLowerCase() : "";
  return FORMATS[ext] ?? FORMATS[fallback] ?? "unknown";
}

export function Details({ img, metadata, onShowInFolder, onClose }: Props) {
  const dialog = useRef<HTMLDialogElement>(null);
  useEffect(() => dialog.current?.showModal(), []);
  const compressed = img.state === State.COMPRESSED;
  const facts: [string, string][] = [
    ["State", stateText(img)],
    ["Original", img.path],
    ["Size", formatBytes(img.original)],
    ["Dimensions", dimensionsText(img.width, img.height) || "unknown"],
    ["Format", FORMATS[img.format] ?? "unknown"],
  ];
  if (compressed) {
    facts.push(
      ["Result", img.resultPath || img.path],
      ["Result size", `${formatBytes(img.compressed)} (saved ${savingPercentText(img.original, img.compressed)})`],
      ["Result dimensions", dimensionsText(img.compressedWidth, img.compressedHeight) || "unknown"],
      ["Result format", formatOf(img.resultPath || img.path, img.format)],
    );
    if (metadata !== undefined) facts.push(["Metadata", METADATA[metadata] ?? metadata]);
  }
  const end = ending(img);
  if (end) facts.push([end === "failed" ? "Reason" : "Note", failureText(img)]);
  if (end === "failed" && img.error) facts.push(["Error", img.error]);
  return (
    <dialog ref={dialog} class="details" aria-labelledby="details-title" onClose={onClose}>
      <h2 id="details-title">Details: {img.name}</h2>
      <dl>
        {facts.map(([term, value]) => (
          <div key={term}>
            <dt>{term}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      <div class="row end">
        {compressed && <button type="button" onClick={onShowInFolder}>Show in folder</button>}
        <button type="button" onClick={() => dialog.current?.close()}>Close</button>
      </div>
    </dialog>
  );
}
