// The running batch's progress (done of total, saved, time left) and, once it
// ended, its summary; also the tab's title and a desktop notification at the
// end, so a person in another window knows. Every count is read from the
// records (totals.ts).
import { useEffect, useRef, useState } from "preact/hooks";

import { useApp } from "./context";
import { Eta } from "./eta";
import { formatBytes, formatDuration } from "./format";
import { countImages, outcomeText, percentDone, worthSummary } from "./totals";

const TITLE = "Compress images";
const TICK_MS = 1000;

interface Props {
  onShowFailed: () => void;
}

// Asks for the permission to notify on the first batch (a click started it).
export function askToNotify(): void {
  if (typeof Notification !== "undefined" && Notification.permission === "default") {
    void Notification.requestPermission().catch(() => undefined);
  }
}

function notify(text: string): void {
  if (typeof Notification === "undefined" || Notification.permission !== "granted" || (!document.hidden && document.hasFocus())) return;
  try {
    new Notification(TITLE, { body: text, tag: "batch" });
  } catch {
    // Some browsers allow notifications only from a service worker.
  }
}

export function BatchStatus({ onShowFailed }: Props) {
  const { registry } = useApp();
  const eta = useRef(new Eta());
  const [now, setNow] = useState(Date.now());
  const batch = registry.batch;
  const progress = batch ? countImages(batch.ids, registry.images) : null;
  const summary = !batch && registry.finished ? countImages(registry.finished, registry.images) : null;

  // The estimate moves every second, not only when a result comes.
  useEffect(() => {
    if (!batch) return;
    const timer = setInterval(() => setNow(Date.now()), TICK_MS);
    return () => clearInterval(timer);
  }, [batch !== null]);

  if (progress && batch) eta.current.update(Date.now(), progress.finished, batch.started);
  const left = progress ? eta.current.secondsLeft(now, progress.total) : null;

  const title = progress ? `${percentDone(progress.finished, progress.total)}% — ${TITLE}` : TITLE;
  useEffect(() => {
    document.title = title;
  }, [title]);

  // A desktop notification when a batch this page watched ends.
  const watched = useRef(false);
  useEffect(() => {
    if (batch) watched.current = true;
    else if (watched.current && summary) {
      watched.current = false;
      eta.current = new Eta();
      notify(`Finished: ${outcomeText(summary)}, ${formatBytes(summary.saved)} saved.`);
    }
  }, [batch]);

  if (progress) {
    const notes = [
      progress.kept > 0 ? `${progress.kept} kept: already optimal` : "",
      progress.stopped > 0 ? `${progress.stopped} stopped` : "",
      progress.failed > 0 ? `${progress.failed} failed` : "",
    ].filter(Boolean);
    return (
      <div class="progress">
        <progress aria-label="Compression progress" max={progress.total} value={progress.finished} />
        <span>
          {progress.finished} of {progress.total} done
          {notes.map((n) => `, ${n}`).join("")}, {formatBytes(progress.saved)} saved
          {left !== null && progress.finished < progress.total && `, about ${formatDuration(left)} left`}
        </span>
      </div>
    );
  }
  if (!summary || !worthSummary(summary)) return null;
  return (
    <div class="summary">
      <span>
        Finished: {outcomeText(summary)}, {formatBytes(summary.saved)} saved.
      </span>
      {summary.failed > 0 && (
        <button type="button" class="link" onClick={onShowFailed}>Show the failed ones</button>
      )}
      <button type="button" class="link" onClick={() => registry.dismissSummary()}>Dismiss</button>
    </div>
  );
}
