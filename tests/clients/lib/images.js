// Generated test pictures, made here so that no sample file is needed: a
// smooth gradient with a few shapes and a little noise, which every encoder
// can shrink and every decoder must read. PNG and GIF are written by this file
// (zlib from Node for PNG), JPEG by libjpeg-turbo's cjpeg from Debian.
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";

// RGB pixels, row by row. `seed` varies the picture so that files differ.
export function pixels(width, height, seed = 1) {
  const rgb = Buffer.alloc(width * height * 3);
  let state = seed >>> 0 || 1;
  const noise = () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return (state >>> 24) % 9;
  };
  const cx = width * (0.3 + 0.1 * (seed % 4));
  const cy = height * 0.5;
  const r = Math.min(width, height) / 4;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 3;
      const inside = (x - cx) ** 2 + (y - cy) ** 2 < r * r;
      rgb[i] = inside ? 230 : Math.floor((255 * x) / width);
      rgb[i + 1] = inside ? 40 + noise() : Math.floor((255 * y) / height);
      rgb[i + 2] = ((x >> 4) + (y >> 4)) % 2 ? 180 + noise() : 90 + noise();
    }
  }
  return rgb;
}

function ppm(width, height, seed) {
  return Buffer.concat([Buffer.from(`P6\n${width} ${height}\n255\n`), pixels(width, height, seed)]);
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
  const out = Buffer.alloc(4 + body.length + 4);
  out.writeUInt32BE(data.length, 0);
  body.copy(out, 4);
  out.writeUInt32BE(crc32(body), 4 + body.length);
  return out;
}

// An 8-bit RGB PNG, filter 0 on every row, deflated at a low level so that
// the optimisers find something to gain.
export function png(width, height, seed = 1) {
  const rgb = pixels(width, height, seed);
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    rgb.copy(raw, y * (width * 3 + 1) + 1, y * width * 3, (y + 1) * width * 3);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // truecolour
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(raw, { level: 1 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// A baseline JPEG at quality 95, so that a recompression has room to shrink it.
export function jpeg(width, height, seed = 1) {
  return execFileSync("cjpeg", ["-quality", "95"], { input: ppm(width, height, seed), maxBuffer: 1 << 28 });
}

// A GIF of the picture on a 6x6x6 colour cube (no dithering), its LZW codes
// written as plainly as the format allows: a clear code before the table grows
// past 9-bit codes, so that every other code is one pixel. The lossless
// optimisation shrinks it to a fraction, as it does GIFs from simple writers,
// whatever the lossy step makes of it.
export function gif(width, height, seed = 1) {
  const rgb = pixels(width, height, seed);
  const level = (v) => Math.min(5, Math.round(v / 51));
  const palette = Buffer.alloc(256 * 3);
  for (let i = 0; i < 216; i++) {
    palette[i * 3] = Math.floor(i / 36) * 51;
    palette[i * 3 + 1] = (Math.floor(i / 6) % 6) * 51;
    palette[i * 3 + 2] = (i % 6) * 51;
  }
  const CLEAR = 256;
  const END = 257;
  const bytes = [];
  let acc = 0;
  let bits = 0;
  const put = (code) => {
    acc |= code << bits;
    bits += 9;
    while (bits >= 8) {
      bytes.push(acc & 0xff);
      acc >>>= 8;
      bits -= 8;
    }
  };
  for (let p = 0; p < width * height; p++) {
    if (p % 250 === 0) put(CLEAR);
    put(level(rgb[p * 3]) * 36 + level(rgb[p * 3 + 1]) * 6 + level(rgb[p * 3 + 2]));
  }
  put(END);
  if (bits > 0) bytes.push(acc & 0xff);
  const blocks = [];
  for (let i = 0; i < bytes.length; i += 255) {
    const part = bytes.slice(i, i + 255);
    blocks.push(Buffer.from([part.length, ...part]));
  }
  const screen = Buffer.alloc(7);
  screen.writeUInt16LE(width, 0);
  screen.writeUInt16LE(height, 2);
  screen[4] = 0xf7; // a global table of 256 colours, 8 bits each
  const image = Buffer.alloc(10);
  image[0] = 0x2c;
  image.writeUInt16LE(width, 5);
  image.writeUInt16LE(height, 7);
  return Buffer.concat([
    Buffer.from("GIF89a", "latin1"),
    screen,
    palette,
    image,
    Buffer.from([8]), // the smallest code size
    ...blocks,
    Buffer.from([0, 0x3b]),
  ]);
}

const MAKERS = { png, jpg: jpeg, jpeg, gif };

// Writes a picture whose format follows the name's extension; returns its bytes.
export function writeImage(path, width, height, seed = 1) {
  const ext = path.slice(path.lastIndexOf(".") + 1).toLowerCase();
  const make = MAKERS[ext];
  if (!make) throw new Error(`writeImage: no maker for ${path}`);
  const bytes = make(width, height, seed);
  writeFileSync(path, bytes);
  return bytes;
}
