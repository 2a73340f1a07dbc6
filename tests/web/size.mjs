// What a browser fetches for the page and its engine, compressed as a server
// would send it (gzip -9): at most 500 KiB. Prints each file's figures.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

const site = process.argv[2];
const limit = 500 * 1024;
let total = 0;
for (const name of fs.readdirSync(site).sort()) {
  const bytes = fs.readFileSync(path.join(site, name));
  const gz = zlib.gzipSync(bytes, { level: 9 }).length;
  total += gz;
  console.log(name.padEnd(24) + String(bytes.length).padStart(9) + ' bytes ' + String(gz).padStart(8) + ' gzip -9');
}
console.log('total transferred (gzip -9): ' + total + ' bytes (' + (total / 1024).toFixed(1) + ' KiB), limit ' + limit / 1024 + ' KiB');
if (total > limit) process.exit(1);
