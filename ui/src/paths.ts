// Paths as people type them, checked before they go to the server: "~" is the
// home folder the server named, a relative path is refused (the server would
// resolve it against its own working folder, which means nothing to a person),
// and an output folder may not lie inside a folder being compressed.

export const RELATIVE_PATH = "type a full path, e.g. /home/me/Pictures";

export type Typed = { path: string; error?: undefined } | { path?: undefined; error: string };

// "/a//b/./c/" -> "/a/b/c"; ".." is left to the server (links make it mean
// something else than the text says).
function tidy(path: string): string {
  const parts = path.split("/").filter((p) => p !== "" && p !== ".");
  return "/" + parts.join("/");
}

// The absolute path for what a person typed, or the reason it cannot be used.
export function typedPath(text: string, home: string): Typed {
  const raw = text.trim();
  if (raw === "") return { error: RELATIVE_PATH };
  if (raw === "~" || raw.startsWith("~/")) {
    if (!home.startsWith("/")) return { error: "the home folder is not known yet; " + RELATIVE_PATH };
    return { path: tidy(home + raw.slice(1)) };
  }
  if (!raw.startsWith("/")) return { error: RELATIVE_PATH };
  return { path: tidy(raw) };
}

// Whether `path` is `folder` or lies below it (by the text of both, tidied).
export function within(path: string, folder: string): boolean {
  const p = tidy(path);
  const f = tidy(folder);
  return p === f || f === "/" || p.startsWith(f + "/");
}

// The folder of an image path ("/a/b.jpg" -> "/a").
export function folderOf(path: string): string {
  const cut = path.lastIndexOf("/");
  return cut <= 0 ? "/" : path.slice(0, cut);
}

// Refuses an output folder that is one of the added folders or lies inside
// one (its results would be added again with the folder), or that is the
// folder of a picture being compressed (a result would take its place).
// Returns the person's reason, or "" when the folder is fine.
export function outputFolderProblem(output: string, addedFolders: string[], imagePaths: Iterable<string>): string {
  for (const folder of addedFolders) {
    if (within(output, folder)) {
      return `The output folder ${tidy(output)} lies inside the added folder ${tidy(folder)}, which would be read again: choose a folder outside it.`;
    }
  }
  const out = tidy(output);
  for (const path of imagePaths) {
    if (folderOf(path) === out) {
      return `The output folder ${out} is the folder of ${path}: its result would replace it. Choose another folder, or replace the originals.`;
    }
  }
  return "";
}
