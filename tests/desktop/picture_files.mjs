// Picture files for the desktop tests and the benchmarks, made in memory, and a small web server
// that serves them the way an ordinary picture host does.

import { createServer } from 'node:http';
import { crc32, deflateSync } from 'node:zlib';

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

/**
 * A complete PNG of `width` x `height`: in `rgb` (8-bit colour), or else white in 1-bit grey,
 * which deflates to almost nothing (16000 x 16000 is some 32 KB, and 1 GB once decoded).
 */
export function png(width, height, rgb) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = rgb ? 8 : 1;   // bit depth
  header[9] = rgb ? 2 : 0;   // colour type: RGB or grey
  const row = rgb
    ? Buffer.concat([Buffer.from([0]), Buffer.from(Array(width).fill(rgb).flat())])
    : Buffer.concat([Buffer.from([0]), Buffer.alloc(Math.ceil(width / 8), 0xff)]);
  const rows = Buffer.alloc(row.length * height);
  for (let y = 0; y < height; y += 1) row.copy(rows, y * row.length);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

/** A 1 x 1 GIF as a data: address. */
export const GIF_DATA = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///ywAAAAAAQABAAACAUwAOw==';

/**
 * Serves `files` ({path: {type, bytes}}) on 127.0.0.1 with a day's Cache-Control; resolves with
 * {url(path), requests(path), stop()}.
 */
export async function servePictures(files) {
  const counts = new Map();
  const server = createServer((req, res) => {
    const path = req.url.split('?')[0];
    counts.set(path, (counts.get(path) ?? 0) + 1);
    const file = files[path];
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': file.type, 'Content-Length': file.bytes.length,
                         'Cache-Control': 'public, max-age=86400' });
    res.end(file.bytes);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: (path) => `http://127.0.0.1:${port}${path}`,
    requests: (path) => counts.get(path) ?? 0,
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}
