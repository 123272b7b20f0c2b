// Encodes a binary PPM (P6) with sharp's mozjpeg settings:
//   node sharp_jpeg.js IN.ppm OUT.jpg QUALITY [444]
// "444" turns chroma subsampling off; "444-notrellis" also turns trellis off.
'use strict';
const fs = require('fs');
const sharp = require('sharp');

function readPpm(path) {
  const buf = fs.readFileSync(path);
  const fields = [];
  let i = 0;
  while (fields.length < 4) {
    while (/\s/.test(String.fromCharCode(buf[i]))) i++;
    if (buf[i] === 0x23) { while (buf[i] !== 0x0a) i++; continue; }
    let s = '';
    while (!/\s/.test(String.fromCharCode(buf[i]))) s += String.fromCharCode(buf[i++]);
    fields.push(s);
  }
  if (fields[0] !== 'P6' || fields[3] !== '255') throw new Error(`${path}: not an 8-bit P6 PPM`);
  const width = Number(fields[1]), height = Number(fields[2]);
  return { width, height, data: buf.subarray(i + 1, i + 1 + width * height * 3) };
}

async function main() {
  const [input, output, quality, mode] = process.argv.slice(2);
  const ppm = readPpm(input);
  const options = { quality: Number(quality), mozjpeg: true };
  if (mode === '444' || mode === '444-notrellis') options.chromaSubsampling = '4:4:4';
  if (mode === '444-notrellis') options.trellisQuantisation = false;
  await sharp(ppm.data, { raw: { width: ppm.width, height: ppm.height, channels: 3 } })
    .jpeg(options)
    .toFile(output);
}
main().catch((e) => { console.error(e.message); process.exit(1); });
