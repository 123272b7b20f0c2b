// The questions the page asks before it does something that cannot be undone.
import { useEffect, useRef } from "preact/hooks";

import { formatCount } from "./format";

export function ConfirmRestoreEdited(props: { text: string; onConfirm: () => void; onCancel: () => void }) {
  const dialog = useRef<HTMLDialogElement>(null);
  useEffect(() => dialog.current?.showModal(), []);
  return (
    <dialog ref={dialog} class="confirm" aria-labelledby="edited-title" onClose={props.onCancel}>
      <h2 id="edited-title">Changed since it was compressed</h2>
      <p>{props.text}</p>
      <p>
        Nothing was restored. Restore anyway keeps each changed file beside its original under a name with
        “(edited)”, then puts the original back.
      </p>
      <div class="row end">
        <button type="button" onClick={() => dialog.current?.close()}>Cancel</button>
        <button type="button" class="danger" onClick={props.onConfirm}>Restore anyway</button>
      </div>
    </dialog>
  );
}

export function ConfirmRemove(props: { count: number; risky: number; onConfirm: () => void; onCancel: () => void }) {
  const dialog = useRef<HTMLDialogElement>(null);
  useEffect(() => dialog.current?.showModal(), []);
  return (
    <dialog ref={dialog} class="confirm" aria-labelledby="confirm-title" onClose={props.onCancel}>
      <h2 id="confirm-title">Remove {formatCount(props.count, "image", "images")} from the list?</h2>
      <p>
        {props.risky === 1 ? "One of them is compressed" : `${props.risky} of them are compressed`} and may have
        replaced {props.risky === 1 ? "its original" : "their originals"}. Removing deletes the kept{" "}
        {props.risky === 1 ? "original: the compressed file stays" : "originals: the compressed files stay"} where{" "}
        {props.risky === 1 ? "it is" : "they are"}, and Restore is no longer possible.
      </p>
      <p>To get originals back first, choose Cancel and then Restore.</p>
      <div class="row end">
        <button type="button" onClick={() => dialog.current?.close()}>Cancel</button>
        <button type="button" class="danger" onClick={props.onConfirm}>Remove and discard the originals</button>
      </div>
    </dialog>
  );
}
