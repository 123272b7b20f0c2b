// Quantises PNG files with sharp (palette: true, compressionLevel: 9, effort: 10,
// as bench/sharp_batch.js) into OUT_DIR, RUNS times each, one file at a time,
// and prints per file: name, output bytes, median CPU seconds (user + system of
// this process around the encode alone, so node's start-up is not counted):
//   node sharp_png.js OUT_DIR RUNS FILE...
'use strict';
const fs = require('fs');
const path = require('path');
const sharp = require('sharp');

sharp.cache(false);

function median(a) {
  const s = [...a].sort((x, y) => x - y);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

async function main() {
  const [outDir, runsArg, ...files] = process.argv.slice(2);
  if (!outDir || !files.length) throw new Error('usage: node sharp_png.js OUT_DIR RUNS FILE...');
  const runs = Math.max(1, Number(runsArg || 3));
  fs.mkdirSync(outDir, { recursive: true });
  for (const file of files) {
    const out = path.join(outDir, path.basename(file));
    const cpu = [];
    for (let i = 0; i < runs; i++) {
      const start = process.cpuUsage();
      await sharp(file).png({ palette: true, compressionLevel: 9, effort: 10 }).toFile(out);
      const used = process.cpuUsage(start);
      cpu.push((used.user + used.system) / 1e6);
    }
    console.log(`${path.basename(file)} ${fs.statSync(out).size} ${median(cpu).toFixed(3)}`);
  }
}
main().catch((e) => { console.error(e.message); process.exit(1); });
