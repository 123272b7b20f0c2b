// The quality choice of the options panel: the presets by what a person sees
// (presets.ts), or a number of their own. Off while the result is lossless.
import { DEFAULT_QUALITY, QUALITY_PRESETS, type QualityChoice } from "./presets";
import type { Options } from "./storage";

interface Props {
  options: Options;
  disabled: boolean;
  set: (patch: Partial<Options>) => void;
}

export function QualityPicker({ options, disabled, set }: Props) {
  const choose = (qualityChoice: QualityChoice) => set({ qualityChoice });
  return (
    <fieldset class="quality" disabled={disabled}>
      <legend>Quality</legend>
      {QUALITY_PRESETS.map((p) => (
        <div key={p.id}>
          <label>
            <input
              type="radio"
              name="quality"
              value={p.id}
              checked={options.qualityChoice === p.id}
              aria-describedby={`preset-${p.id}`}
              onChange={() => choose(p.id)}
            />{" "}
            {p.name}
          </label>
          <p class="hint preset-hint" id={`preset-${p.id}`}>
            {p.sees}; quality {p.quality}
            {p.quality === DEFAULT_QUALITY ? ", the default" : ""}
          </p>
        </div>
      ))}
      <div class="custom-row">
        <label>
          <input type="radio" name="quality" value="custom" checked={options.qualityChoice === "custom"} onChange={() => choose("custom")} />{" "}
          Custom
        </label>
        <label>
          <span class="visually-hidden">Custom quality (1 to 100)</span>
          <input
            type="number"
            min={1}
            max={100}
            step={1}
            inputMode="numeric"
            value={options.quality}
            placeholder={String(DEFAULT_QUALITY)}
            disabled={options.qualityChoice !== "custom"}
            onInput={(e) => set({ quality: e.currentTarget.value })}
          />
        </label>
      </div>
    </fieldset>
  );
}
