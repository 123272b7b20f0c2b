// Where the compare view draws the picture: one scale and one position for
// every layer and pane, so that original and result show the same point of the
// picture at the same place. Pure functions of sizes and numbers, no DOM.
//
// Sizes are the picture as shown (EXIF orientation applied), in the original's
// pixels. A view is the scale (1 = one picture pixel per CSS pixel) and the
// picture point at the pane's centre; a view with `fit` set follows the pane's
// size until the person zooms or pans.

export interface Size {
  width: number;
  height: number;
}

export interface Point {
  x: number;
  y: number;
}

export interface View {
  scale: number;
  cx: number;
  cy: number;
  fit: boolean;
}

export const MIN_ZOOM = 0.25;
export const MAX_ZOOM = 8;
// The zoom keys step through these; the wheel zooms continuously.
export const ZOOM_STEPS = [0.25, 1 / 3, 0.5, 2 / 3, 1, 1.5, 2, 3, 4, 6, 8];

const known = (s: Size) => s.width > 0 && s.height > 0;

// The scale that shows the whole picture in the pane, never above 100%: a
// small picture is shown at its own size.
export function fitScale(pane: Size, picture: Size): number {
  if (!known(pane) || !known(picture)) return 1;
  return Math.min(1, pane.width / picture.width, pane.height / picture.height);
}

// The smallest scale allowed: 25%, or less when even that leaves a very large
// picture bigger than the pane.
export function minScale(pane: Size, picture: Size): number {
  return Math.min(MIN_ZOOM, fitScale(pane, picture));
}

export function fitView(pane: Size, picture: Size): View {
  return { scale: fitScale(pane, picture), cx: picture.width / 2, cy: picture.height / 2, fit: true };
}

// On one axis: a picture narrower than the pane stays centred; a wider one
// may not be moved so far that a gap opens at either edge.
function clampCentre(c: number, paneLength: number, pictureLength: number, scale: number): number {
  const half = paneLength / 2 / scale;
  if (pictureLength <= 2 * half) return pictureLength / 2;
  return Math.min(pictureLength - half, Math.max(half, c));
}

export function clampView(view: View, pane: Size, picture: Size): View {
  if (view.fit) return fitView(pane, picture);
  if (!known(pane) || !known(picture)) return view;
  const scale = Math.min(MAX_ZOOM, Math.max(minScale(pane, picture), view.scale));
  return {
    scale,
    cx: clampCentre(view.cx, pane.width, picture.width, scale),
    cy: clampCentre(view.cy, pane.height, picture.height, scale),
    fit: false,
  };
}

// The pane position of the picture's top-left corner, in whole CSS pixels so
// that 100% is drawn pixel for pixel.
export function offsetOf(view: View, pane: Size): Point {
  return { x: Math.round(pane.width / 2 - view.cx * view.scale), y: Math.round(pane.height / 2 - view.cy * view.scale) };
}

// The picture point under a pane point.
export function pictureAt(view: View, pane: Size, at: Point): Point {
  const o = offsetOf(view, pane);
  return { x: (at.x - o.x) / view.scale, y: (at.y - o.y) / view.scale };
}

// Zooms to `scale` keeping the picture point under `at` (a pane point) where
// it is, as far as the clamping allows.
export function zoomAt(view: View, scale: number, at: Point, pane: Size, picture: Size): View {
  const p = pictureAt(view, pane, at);
  const next = Math.min(MAX_ZOOM, Math.max(minScale(pane, picture), scale));
  const moved = { scale: next, cx: p.x + (pane.width / 2 - at.x) / next, cy: p.y + (pane.height / 2 - at.y) / next, fit: false };
  return clampView(moved, pane, picture);
}

// Moves the picture by (dx, dy) CSS pixels on screen.
export function panBy(view: View, dx: number, dy: number, pane: Size, picture: Size): View {
  return clampView({ ...view, cx: view.cx - dx / view.scale, cy: view.cy - dy / view.scale, fit: false }, pane, picture);
}

// Whether the picture is larger than the pane on either axis, so that there is
// something to pan.
export function canPan(view: View, pane: Size, picture: Size): boolean {
  return picture.width * view.scale > pane.width + 0.5 || picture.height * view.scale > pane.height + 0.5;
}

// The next zoom step above (direction 1) or below (-1) the scale.
export function zoomStep(scale: number, direction: 1 | -1): number {
  const eps = 1e-6;
  if (direction > 0) return ZOOM_STEPS.find((s) => s > scale + eps) ?? MAX_ZOOM;
  return [...ZOOM_STEPS].reverse().find((s) => s < scale - eps) ?? MIN_ZOOM;
}

// The scale after a wheel turn: a notch (100 pixels of delta) zooms by 20%.
export function wheelScale(scale: number, deltaY: number): number {
  return scale * Math.pow(1.2, -deltaY / 100);
}

// The split position as a fraction of the pane's width for a pointer at pane
// x, kept on the part of the pane the picture covers.
export function splitAt(x: number, view: View, pane: Size, picture: Size): number {
  if (!known(pane)) return 0.5;
  const o = offsetOf(view, pane);
  const lo = Math.max(0, o.x);
  const hi = Math.min(pane.width, o.x + picture.width * view.scale);
  return Math.min(hi, Math.max(lo, x)) / pane.width;
}

// The zoom as a person reads it: "37%", "100%", "800%".
export function zoomText(scale: number): string {
  const percent = scale * 100;
  return `${percent < 10 ? percent.toFixed(1) : Math.round(percent)}%`;
}
