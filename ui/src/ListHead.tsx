// The list's column headers, with the sort buttons. A gutter as wide as the
// list's scroll bar keeps them over their columns.
import type { Sort, SortKey } from "./rows";

interface Props {
  sort: Sort;
  gutter: number; // px, the list's scroll bar
  onSort: (sort: Sort) => void;
}

export function ListHead({ sort, gutter, onSort }: Props) {
  const button = (key: SortKey, label: string, cls: string) => (
    <button
      type="button"
      class={`sort ${cls}`}
      aria-pressed={sort.key === key}
      title={`Sort by ${label.toLowerCase()}`}
      onClick={() => onSort({ key, descending: sort.key === key ? !sort.descending : key !== "name" })}
    >
      {label}
      <span aria-hidden="true">{sort.key === key ? (sort.descending ? " ▼" : " ▲") : ""}</span>
    </button>
  );
  return (
    <div class="list-head" style={{ paddingRight: `${12 + gutter}px` }}>
      <span class="check" />
      <span class="thumb" />
      {button("name", "Name", "name")}
      <span class="folder">Folder</span>
      {button("size", "Size", "num")}
      <span class="num">Result</span>
      {button("saving", "Saving", "num")}
      <span class="state">State</span>
    </div>
  );
}
