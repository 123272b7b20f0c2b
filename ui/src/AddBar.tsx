// The path field with Add and Browse: adds a folder or a picture by its path,
// shows the walk's progress, and says in words what was added or why not.
import { useState } from "preact/hooks";

import { IncludeProgressResponse_Kind as Kind } from "../gen/rpc_pb";
import { callError } from "./api";
import type { Notice } from "./commands";
import { useApp } from "./context";
import { formatCount } from "./format";
import { typedPath } from "./paths";

interface Including {
  count: number;
  name: string;
}

// " Left out: ..." for the Include notice, or "" when nothing was skipped.
function skippedText(unreadable: number, unusable: number, samples: string[]): string {
  if (unreadable === 0 && unusable === 0) return "";
  const parts: string[] = [];
  if (unreadable > 0) parts.push(`${formatCount(unreadable, "folder", "folders")} that could not be read`);
  if (unusable > 0) parts.push(`${formatCount(unusable, "name", "names")} that ${unusable === 1 ? "is" : "are"} not valid UTF-8`);
  const some = samples.length > 0 ? ` (${samples.join(", ")}${unreadable + unusable > samples.length ? ", ..." : ""})` : "";
  return ` Left out: ${parts.join(" and ")}${some}.`;
}

// What one requested path gave, in words; "" for a path that added images.
export function kindText(kind: Kind, path: string): string {
  switch (kind) {
    case Kind.NOT_FOUND:
      return `${path} does not exist`;
    case Kind.NOT_PICTURE:
      return `${path} is not a picture or a folder`;
    case Kind.NO_PICTURES:
      return `${path} holds no pictures`;
    case Kind.ALL_ADDED:
      return `every picture in ${path} is in the list already`;
    case Kind.UNREADABLE:
      return `${path} could not be read`;
  }
  return "";
}

// Adds the given absolute paths; the answer for the person.
const capital = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

export function useInclude(onNotice: (notice: Notice | null) => void, onAdded: (paths: string[]) => void) {
  const { clients, registry } = useApp();
  const [including, setIncluding] = useState<Including | null>(null);

  async function include(paths: string[]) {
    if (paths.length === 0) return;
    setIncluding({ count: 0, name: "" });
    onNotice(null);
    const where = paths.length === 1 ? paths[0] : `${paths.length} places`;
    const say = (text: string, error = false) => onNotice({ text, error });
    try {
      let added = -1;
      let skipped = "";
      let problems: string[] = [];
      for await (const message of clients.service.include({ paths })) {
        if (message.done) {
          registry.addIncluded(message.images);
          added = Number(message.included);
          skipped = skippedText(Number(message.unreadableFolders), Number(message.unusableNames), message.skippedSamples);
          problems = message.paths.map((p) => kindText(p.kind, p.path)).filter(Boolean);
        } else {
          setIncluding({ count: Number(message.included), name: message.sampleName });
        }
      }
      if (added > 0) onAdded(paths);
      const told = problems.length > 0 ? ` ${capital(problems.join("; "))}.` : "";
      if (added > 0) say(`Added ${formatCount(added, "new image", "new images")} from ${where}.${told}${skipped}`, told + skipped !== "");
      else if (added === 0 && told) say(`No new images:${told}${skipped}`, true);
      else if (added === 0) say(`No new images in ${where}: nothing there, or all of them were added already.${skipped}`, true);
      else say(`Adding ${where} ended early.`, true);
    } catch (err) {
      say(`Could not add ${where}: ${callError(err)}`, true);
    } finally {
      setIncluding(null);
    }
  }
  return { including, include };
}

interface BarProps {
  busy: boolean;
  onAdd: (paths: string[]) => void;
  onNotice: (notice: Notice | null) => void;
  onBrowse: () => void;
}

export function AddBar({ busy, onAdd, onNotice, onBrowse }: BarProps) {
  const { connection } = useApp();
  const [path, setPath] = useState("");

  function submit() {
    const typed = typedPath(path, connection.info?.home ?? "");
    if (typed.error !== undefined) {
      onNotice({ text: `Cannot add “${path.trim()}”: ${typed.error}.`, error: true });
      return;
    }
    onAdd([typed.path]);
  }

  return (
    <form
      class="add"
      onSubmit={(e) => {
        e.preventDefault();
        submit();
      }}
    >
      <label class="grow inline-label">
        <span class="label">Path</span>
        <input
          type="text"
          value={path}
          spellcheck={false}
          placeholder="a folder or a picture, e.g. /home/me/Pictures or ~/Pictures"
          onInput={(e) => setPath(e.currentTarget.value)}
        />
      </label>
      <button type="submit" class="primary" disabled={busy || path.trim() === ""}>Add</button>
      <button type="button" onClick={onBrowse}>Browse</button>
    </form>
  );
}
