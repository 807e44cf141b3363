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

/** A BMP of `width` x `height` in one 24-bit colour `rgb`, drawn bottom up. */
export function bmp(width, height, rgb) {
  const row = Buffer.alloc(Math.ceil((width * 3) / 4) * 4);
  for (let x = 0; x < width; x += 1) row.set([rgb[2], rgb[1], rgb[0]], x * 3);
  const pixels = Buffer.concat(Array(height).fill(row));
  const header = Buffer.alloc(54);
  header.write('BM', 0, 'latin1');
  header.writeUInt32LE(54 + pixels.length, 2);
  header.writeUInt32LE(54, 10);
  header.writeUInt32LE(40, 14);
  header.writeInt32LE(width, 18);
  header.writeInt32LE(height, 22);
  header.writeUInt16LE(1, 26);
  header.writeUInt16LE(24, 28);
  header.writeUInt32LE(pixels.length, 34);
  return Buffer.concat([header, pixels]);
}

/** An ICO holding one PNG of `side` x `side` in `rgb`. */
export function ico(side, rgb) {
  const image = png(side, side, rgb);
  const header = Buffer.alloc(22);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(1, 4);
  header[6] = side >= 256 ? 0 : side;
  header[7] = side >= 256 ? 0 : side;
  header.writeUInt16LE(1, 10);
  header.writeUInt16LE(32, 12);
  header.writeUInt32LE(image.length, 14);
  header.writeUInt32LE(22, 18);
  return Buffer.concat([header, image]);
}

const SVG_OPEN = '<svg xmlns="http://www.w3.org/2000/svg" ';

/**
 * SVG pictures: an ordinary one like the test service's covers, and the kinds that cost a page
 * seconds, gigabytes or a core when it draws them itself.
 */
export const svgs = {
  // A gradient and a label, 640 x 320.
  plain: (label = '市场早报') => `${SVG_OPEN}width="640" height="320"><defs><linearGradient id="g" ` +
    'x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#d4881a"/><stop offset="1" ' +
    'stop-color="#7a4b0c"/></linearGradient></defs><rect width="640" height="320" ' +
    'fill="url(#g)"/><text x="320" y="180" text-anchor="middle" font-size="56" fill="#fff" ' +
    `font-family="sans-serif">${label}</text></svg>`,
  // Entities ten levels deep, each ten of the one below (some 700 bytes).
  entities: () => {
    const levels = ['<!ENTITY a0 "lol">'];
    for (let i = 1; i < 10; i += 1) levels.push(`<!ENTITY a${i} "${`&a${i - 1};`.repeat(10)}">`);
    return `<?xml version="1.0"?><!DOCTYPE svg [${levels.join('')}]>` +
      `${SVG_OPEN}width="200" height="100"><text y="20">&a9;</text></svg>`;
  },
  // `count` PNGs of 16000 x 16000 held inside as data: addresses (some 60 KB each).
  rasters: (count = 1) => {
    const href = `data:image/png;base64,${png(16000, 16000).toString('base64')}`;
    return `${SVG_OPEN}width="600" height="300">` +
      `<image width="600" height="300" href="${href}"/>`.repeat(count) + '</svg>';
  },
  // A turbulence whose frequency changes for ever (some 400 bytes).
  animated: () => `${SVG_OPEN}width="600" height="300"><filter id="f"><feTurbulence ` +
    'baseFrequency="0.01" numOctaves="8"><animate attributeName="baseFrequency" ' +
    'values="0.01;0.05;0.01" dur="2s" repeatCount="indefinite"/></feTurbulence></filter>' +
    '<rect width="600" height="300" filter="url(#f)"/></svg>',
  // `count` small squares.
  elements: (count = 100000) => {
    let out = `${SVG_OPEN}width="600" height="300">`;
    for (let i = 0; i < count; i += 1) {
      out += `<rect x="${i % 600}" y="${Math.floor(i / 600) % 300}" width="2" height="2"/>`;
    }
    return `${out}</svg>`;
  },
};

/** An SVG as a data: address. */
export const svgData = (svg) => `data:image/svg+xml,${encodeURIComponent(svg)}`;

/** A 1 x 1 GIF as a data: address. */
export const GIF_DATA = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///ywAAAAAAQABAAACAUwAOw==';

/**
 * Serves `files` ({path: {type, bytes, cacheControl, drip}}) on 127.0.0.1, with a day's
 * Cache-Control unless the file names its own; a file with `drip` sends two bytes a second for as
 * long as the client listens. Resolves with {url(path), requests(path), dripping(), stop()}:
 * `requests` counts the requests for a path (its query aside), `dripping` the drips under way.
 */
export async function servePictures(files) {
  const counts = new Map();
  let dripping = 0;
  const server = createServer((req, res) => {
    const path = req.url.split('?')[0];
    counts.set(path, (counts.get(path) ?? 0) + 1);
    const file = files[path];
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    const headers = { 'Content-Type': file.type,
                      'Cache-Control': file.cacheControl ?? 'public, max-age=86400' };
    if (!file.drip) {
      res.writeHead(200, { ...headers, 'Content-Length': file.bytes.length });
      res.end(file.bytes);
      return;
    }
    dripping += 1;
    res.writeHead(200, headers);
    let at = 0;
    const timer = setInterval(() => {
      res.write(file.bytes.subarray(at % file.bytes.length, (at % file.bytes.length) + 2));
      at += 2;
    }, 1000);
    res.on('close', () => {
      clearInterval(timer);
      dripping -= 1;
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: (path) => `http://127.0.0.1:${port}${path}`,
    requests: (path) => counts.get(path) ?? 0,
    dripping: () => dripping,
    stop: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}
