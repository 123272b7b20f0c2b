// The quality presets, named by what a person sees in a JPEG result. `shrink
// --preset` has the same table (src/cli/quality_presets.h); keep the two equal.
//
// Where the numbers come from: bench/jpeg_distance.sh (butteraugli distance of
// the JPEG tool's result against its input, median over 8 photographs cropped
// to 1600x1200; distance 1 is about where differences stop being visible).
// Each quality is the one of the measured list whose median distance is
// nearest the preset's aim: 1.0 for visually lossless, 2.0 for balanced;
// smallest is the server's default. The figures per photograph are in
// docs/benchmarks.md ("What a quality means to the eye"). When the encoder
// changes, rerun the script and change the qualities and distances here and in
// src/cli/quality_presets.h.

export type PresetId = "visually_lossless" | "balanced" | "smallest";

export interface QualityPreset {
  id: PresetId;
  name: string; // what the page calls it
  quality: number; // the JPEG quality it stands for
  distance: number; // the median butteraugli distance measured at that quality
  sees: string; // that distance in words
}

// Best first.
export const QUALITY_PRESETS: readonly QualityPreset[] = [
  { id: "visually_lossless", name: "Visually lossless", quality: 94, distance: 0.9, sees: "differences hard to see" },
  { id: "balanced", name: "Balanced", quality: 85, distance: 1.9, sees: "small differences when compared closely" },
  { id: "smallest", name: "Smallest", quality: 67, distance: 3.6, sees: "differences visible side by side" },
];

// What a request without a quality means for a JPEG (the server's default).
export const DEFAULT_QUALITY = 67;

// The page's choice: a preset, or "custom" with a number of the person's own.
export type QualityChoice = PresetId | "custom";

// The preset at the default quality: what the page starts with.
export const DEFAULT_CHOICE: QualityChoice = QUALITY_PRESETS.find((p) => p.quality === DEFAULT_QUALITY)?.id ?? "custom";

export function findPreset(choice: string): QualityPreset | undefined {
  return QUALITY_PRESETS.find((p) => p.id === choice);
}

// The quality a preset puts on the wire. The default's preset sends none (0):
// the server then uses its default for a JPEG, and PNG, GIF and WebP keep
// theirs, exactly as before the presets.
export function presetWireQuality(preset: QualityPreset): number {
  return preset.quality === DEFAULT_QUALITY ? 0 : preset.quality;
}
