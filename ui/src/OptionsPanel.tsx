// The compression options, remembered between visits. Only what the server
// says it offers (ServerInfo.features) is shown.
import { QualityPicker } from "./QualityPicker";
import type { Options } from "./storage";

interface Props {
  options: Options;
  features: Set<string>;
  onChange: (options: Options) => void;
  onChooseFolder: () => void;
}

export function OptionsPanel({ options, features, onChange, onChooseFolder }: Props) {
  const set = (patch: Partial<Options>) => onChange({ ...options, ...patch });
  const webp = features.has("webp_lossy") || features.has("webp_lossless");
  const targetSize = features.has("target_size");
  const hasTarget = options.targetKb.trim() !== "";
  return (
    <section class="options" aria-labelledby="options-title">
      <h2 id="options-title">Options</h2>
      <fieldset>
        <legend>Results</legend>
        <label>
          <input type="radio" name="mode" checked={options.mode === "replace"} onChange={() => set({ mode: "replace" })} />{" "}
          Replace the originals (a backup is kept for Restore)
        </label>
        {features.has("output_dir") && (
          <>
            <label>
              <input type="radio" name="mode" checked={options.mode === "folder"} onChange={() => set({ mode: "folder" })} />{" "}
              Write into an output folder
            </label>
            {options.mode === "folder" && (
              <div class="folder-row">
                <label class="stack-label">
                  <span class="label">Output folder</span>
                  <input
                    type="text"
                    value={options.outputDir}
                    spellcheck={false}
                    placeholder="/path/to/folder"
                    onInput={(e) => set({ outputDir: e.currentTarget.value })}
                  />
                </label>
                <button type="button" onClick={onChooseFolder}>Choose folder</button>
              </div>
            )}
          </>
        )}
      </fieldset>
      {features.has("keep_dates") && options.mode === "replace" && (
        <label>
          <input type="checkbox" checked={options.keepDates} onChange={(e) => set({ keepDates: e.currentTarget.checked })} />{" "}
          Keep the originals' modification dates
        </label>
      )}
      {webp && (
        <label class="stack-label">
          <span class="label">Format</span>
          <select
            value={options.format}
            onChange={(e) => set({ format: e.currentTarget.value as Options["format"] })}
          >
            <option value="">Keep the format</option>
            {features.has("webp_lossy") && <option value="webp_lossy">WebP, lossy</option>}
            {features.has("webp_lossless") && <option value="webp_lossless">WebP, lossless</option>}
          </select>
        </label>
      )}
      {features.has("quality") && (
        <QualityPicker options={options} disabled={options.lossless && features.has("lossless")} set={set} />
      )}
      {features.has("lossless") && (
        <label>
          <input type="checkbox" checked={options.lossless} onChange={(e) => set({ lossless: e.currentTarget.checked })} />{" "}
          Lossless
        </label>
      )}
      {features.has("lossless") && options.lossless && (
        <p class="hint">Lossless results keep every pixel; they go without a target size and lossy WebP.</p>
      )}
      {features.has("metadata") && (
        <label class="stack-label">
          <span class="label">Metadata</span>
          <select
            value={options.metadata}
            onChange={(e) => set({ metadata: e.currentTarget.value as Options["metadata"] })}
          >
            <option value="">EXIF and colour profile (no XMP, no thumbnail)</option>
            <option value="all">Keep everything (XMP, comments, PNG text, ...)</option>
            <option value="private">Remove private data (GPS, serial numbers, names, XMP)</option>
          </select>
        </label>
      )}
      {features.has("metadata") && options.metadata === "private" && (
        <p class="hint">Orientation and colour profile stay, so every picture looks the same.</p>
      )}
      {targetSize && (
        <>
          <label class="stack-label">
            <span class="label">Target size (kB)</span>
            <input
              type="number"
              min={1}
              inputMode="numeric"
              value={options.targetKb}
              placeholder="none"
              onInput={(e) => set({ targetKb: e.currentTarget.value })}
            />
          </label>
          {hasTarget && features.has("max_dimensions") && !options.maxWidth.trim() && !options.maxHeight.trim() && (
            <p class="hint" data-testid="may-shrink">
              A target size alone may make pictures smaller (fewer pixels) to reach it. Set a maximum width or
              height to choose how small.
            </p>
          )}
          {hasTarget && options.format !== "" && webp && (
            <p class="hint">With a target size each picture keeps its format.</p>
          )}
          {features.has("max_dimensions") && (
            <div class="field-row">
              <label class="stack-label">
                <span class="label">Max width</span>
                <input
                  type="number"
                  min={1}
                  inputMode="numeric"
                  value={options.maxWidth}
                  disabled={!hasTarget}
                  onInput={(e) => set({ maxWidth: e.currentTarget.value })}
                />
              </label>
              <label class="stack-label">
                <span class="label">Max height</span>
                <input
                  type="number"
                  min={1}
                  inputMode="numeric"
                  value={options.maxHeight}
                  disabled={!hasTarget}
                  onInput={(e) => set({ maxHeight: e.currentTarget.value })}
                />
              </label>
            </div>
          )}
          {features.has("max_dimensions") && (
            <p class="hint">
              Maximum width and height go with a target size; either alone bounds that side. Each picture is fitted as
              it is shown, keeping its proportions, and never enlarged.
            </p>
          )}
        </>
      )}
    </section>
  );
}
