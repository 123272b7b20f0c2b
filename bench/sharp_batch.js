// Compresses every .jpg, .png and .gif file directly in a folder with sharp,
// each into OUT under the same name, JOBS files at a time:
//   node sharp_batch.js IN_DIR OUT_DIR [JOBS]
// JPEG: mozjpeg: true at sharp's default quality; PNG: quantised to a palette
// (palette: true, compressionLevel: 9, effort: 10); GIF: sharp's GIF output with
// its defaults, every frame. Prints one line per file that failed, on standard
// error, and exits 1 when any did.
'use strict';
const fs = require('fs');
const path = require('path');
const sharp = require('sharp');

async function compress(input, output) {
  const ext = path.extname(input).toLowerCase();
  if (ext === '.jpg' || ext === '.jpeg') {
    await sharp(input).jpeg({ mozjpeg: true }).toFile(output);
  } else if (ext === '.png') {
    await sharp(input).png({ palette: true, compressionLevel: 9, effort: 10 }).toFile(output);
  } else if (ext === '.gif') {
    await sharp(input, { animated: true }).gif().toFile(output);
  }
}

async function main() {
  const [inDir, outDir, jobsArg] = process.argv.slice(2);
  if (!inDir || !outDir) throw new Error('usage: node sharp_batch.js IN_DIR OUT_DIR [JOBS]');
  const jobs = Math.max(1, Number(jobsArg || 2));
  fs.mkdirSync(outDir, { recursive: true });
  const names = fs.readdirSync(inDir)
    .filter((n) => /\.(jpe?g|png|gif)$/i.test(n))
    .sort();
  let next = 0;
  let failed = 0;
  async function worker() {
    while (next < names.length) {
      const name = names[next++];
      try {
        await compress(path.join(inDir, name), path.join(outDir, name));
      } catch (e) {
        failed++;
        console.error(`${name}: ${e.message}`);
      }
    }
  }
  await Promise.all(Array.from({ length: jobs }, worker));
  if (failed) process.exit(1);
}
main().catch((e) => { console.error(e.message); process.exit(1); });
