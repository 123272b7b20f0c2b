// Loads one side of the compare view (original or result) into an object URL
// and decodes it, reporting the bytes received on the way: a large original
// takes seconds, and the view says so instead of showing an empty pane.
import { useEffect, useState } from "preact/hooks";

export interface Loaded {
  url: string;
  type: string;
  size: number;
  // As the browser shows it (EXIF orientation applied); 0 when it cannot decode it.
  width: number;
  height: number;
}

export type Side =
  | { phase: "none" }
  | { phase: "loading"; received: number; total: number }
  | { phase: "loaded"; loaded: Loaded }
  | { phase: "failed"; reason: string };

const REASONS: Record<number, string> = {
  403: "the file cannot be read",
  404: "the file is not there any more",
};

async function load(url: string, signal: AbortSignal, onProgress: (received: number, total: number) => void): Promise<Loaded> {
  let response: Response;
  try {
    response = await fetch(url, { signal });
  } catch (err) {
    if (signal.aborted) throw err;
    throw new Error("the server cannot be reached");
  }
  if (!response.ok) throw new Error(REASONS[response.status] ?? `the server answered ${response.status}`);
  const total = Number(response.headers.get("Content-Length") ?? 0);
  const type = response.headers.get("Content-Type") ?? "";
  const parts: Uint8Array<ArrayBuffer>[] = [];
  let received = 0;
  if (response.body) {
    const reader = response.body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      parts.push(value as Uint8Array<ArrayBuffer>);
      received += value.length;
      onProgress(received, total);
    }
  }
  const blob = new Blob(parts, { type });
  const objectUrl = URL.createObjectURL(blob);
  const picture = new Image();
  picture.src = objectUrl;
  try {
    await picture.decode();
  } catch {
    // Not decodable by the browser: the view says so and still shows the facts.
  }
  return { url: objectUrl, type: blob.type, size: blob.size, width: picture.naturalWidth, height: picture.naturalHeight };
}

// `attempt` loads the same URL again (a Retry).
export function useLoaded(url: string | null, attempt = 0): Side {
  const [side, setSide] = useState<Side>({ phase: "none" });
  useEffect(() => {
    if (!url) {
      setSide({ phase: "none" });
      return;
    }
    setSide({ phase: "loading", received: 0, total: 0 });
    // Another attempt asks afresh, past any answer the browser kept.
    const asked = attempt > 0 ? `${url}${url.includes("?") ? "&" : "?"}try=${attempt}` : url;
    const controller = new AbortController();
    let made: Loaded | null = null;
    let shown = 0;
    const progress = (received: number, total: number) => {
      // A render per megabyte at most.
      if (received - shown < 1 << 20) return;
      shown = received;
      if (!controller.signal.aborted) setSide({ phase: "loading", received, total });
    };
    load(asked, controller.signal, progress).then(
      (l) => {
        made = l;
        if (controller.signal.aborted) URL.revokeObjectURL(l.url);
        else setSide({ phase: "loaded", loaded: l });
      },
      (err: unknown) => {
        if (!controller.signal.aborted) setSide({ phase: "failed", reason: err instanceof Error ? err.message : String(err) });
      },
    );
    return () => {
      controller.abort();
      if (made) URL.revokeObjectURL(made.url);
    };
  }, [url, attempt]);
  return side;
}
