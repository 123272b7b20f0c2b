// With an empty list (a first visit, or after the server restarted), the
// folders added lately, to add again in one click.
interface Props {
  folders: string[];
  busy: boolean;
  onAdd: (paths: string[]) => void;
}

export function Recent({ folders, busy, onAdd }: Props) {
  if (folders.length === 0) return null;
  return (
    <nav class="again" aria-label="Add recent folders again">
      <span>Recent folders:</span>
      {folders.map((p) => (
        <button type="button" class="link" key={p} title={`Add ${p} again`} disabled={busy} onClick={() => onAdd([p])}>
          <bdi>{p}</bdi>
        </button>
      ))}
      {folders.length > 1 && (
        <button type="button" disabled={busy} onClick={() => onAdd(folders)}>
          Add all {folders.length} again
        </button>
      )}
    </nav>
  );
}
