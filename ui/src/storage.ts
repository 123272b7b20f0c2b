// What the page remembers between visits, in the browser's storage.
import { DEFAULT_CHOICE, findPreset, type QualityChoice } from "./presets";

export interface Options {
  mode: "replace" | "folder";
  outputDir: string;
  format: "" | "webp_lossy" | "webp_lossless";
  targetKb: string;
  maxWidth: string;
  maxHeight: string;
  qualityChoice: QualityChoice; // a preset, or "custom": then `quality` counts
  quality: string;
  lossless: boolean;
  metadata: "" | "all" | "private";
  keepDates: boolean;
}

export const DEFAULT_OPTIONS: Options = {
  mode: "replace",
  outputDir: "",
  format: "",
  targetKb: "",
  maxWidth: "",
  maxHeight: "",
  qualityChoice: DEFAULT_CHOICE,
  quality: "",
  lossless: false,
  metadata: "",
  keepDates: true,
};

function read<T>(key: string): T | null {
  try {
    const text = localStorage.getItem(key);
    return text === null ? null : (JSON.parse(text) as T);
  } catch {
    return null;
  }
}

function write(key: string, value: unknown): void {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // Storage full or disabled: the page works without remembering.
  }
}

export function loadOptions(): Options {
  const saved = read<Partial<Options>>("options") ?? {};
  const options = { ...DEFAULT_OPTIONS };
  for (const key of Object.keys(DEFAULT_OPTIONS) as (keyof Options)[]) {
    if (typeof saved[key] === "string" && typeof DEFAULT_OPTIONS[key] === "string") {
      (options as unknown as Record<string, string>)[key] = saved[key] as string;
    }
  }
  options.lossless = saved.lossless === true;
  options.keepDates = saved.keepDates !== false;
  if (options.mode !== "replace" && options.mode !== "folder") options.mode = "replace";
  if (!["", "webp_lossy", "webp_lossless"].includes(options.format)) options.format = "";
  if (!["", "all", "private"].includes(options.metadata)) options.metadata = "";
  if (saved.qualityChoice !== "custom" && !findPreset(String(saved.qualityChoice))) {
    // Saved before the presets (or a preset since renamed): a number typed then stays.
    options.qualityChoice = options.quality.trim() !== "" ? "custom" : DEFAULT_CHOICE;
  }
  return options;
}

export function saveOptions(options: Options): void {
  write("options", options);
}

const RECENT_LIMIT = 8;

export function loadRecent(): string[] {
  const list = read<unknown>("recentFolders");
  return Array.isArray(list) ? list.filter((p): p is string => typeof p === "string").slice(0, RECENT_LIMIT) : [];
}

export function rememberFolder(path: string): string[] {
  const list = [path, ...loadRecent().filter((p) => p !== path)].slice(0, RECENT_LIMIT);
  write("recentFolders", list);
  return list;
}

// The folder the browser was last left at; "" for the home folder.
export function loadLastFolder(): string {
  const path = read<unknown>("lastFolder");
  return typeof path === "string" ? path : "";
}

export function saveLastFolder(path: string): void {
  write("lastFolder", path);
}
