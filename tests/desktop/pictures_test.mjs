// Message pictures on the real program: covers, pictures in a body and the gallery come from an
// ordinary picture host, from data: addresses and from the test service. A picture that declares
// 16000 x 16000 pixels in 50 KB is refused before anything decodes it and shows as broken, with
// the page answering all the while; pictures of an ordinary size show as before.
// Screenshots: ARTIFACTS/pictures-feed.png, pictures-reader.png.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import {
  startService, startBooted, stopProgram, writeSettings, shotMain, waitFor, sleep, signInDemo,
  waitReaderInPlace,
} from './harness.mjs';
import { GIF_DATA, png, servePictures } from './picture_files.mjs';

let service;
let host;
let program;
let session;
let huge; // the message whose cover and body picture are huge
let plain; // the message with an ordinary cover

before(async () => {
  host = await servePictures({
    '/small.png': { type: 'image/png', bytes: png(64, 32, [200, 80, 40]) },
    '/huge.png': { type: 'image/png', bytes: png(16000, 16000) },
  });
  service = await startService(['--publish-every', '0']);
  writeSettings({ server_url: service.url, bubble_enabled: false });
  program = await startBooted();
  session = program.session;
});

after(async () => {
  await stopProgram(program);
  service?.stop();
  await host?.stop();
});

// Each picture of `css` once it has finished: its natural width (0 when broken).
const loadedWidths = (css) => session.execute(`
  const pictures = [...document.querySelectorAll(arguments[0])];
  if (pictures.length === 0 || pictures.some((p) => !p.complete)) return null;
  return pictures.map((p) => p.naturalWidth);`, [css]);

const cardCover = (id) => `.feed-card[data-id="${id}"] .card-cover`;

test('signs in and sees the feed with the sample covers', async () => {
  await signInDemo(session, service.url);
  await session.waitFind('.feed-card', { timeoutMs: 15000 });
  // The test service's covers are SVG.
  const widths = await waitFor('the sample covers', () => loadedWidths('.card-cover'),
    { timeoutMs: 10000 });
  assert.ok(widths.length > 0 && widths.every((w) => w > 0), JSON.stringify(widths));
});

test('a huge cover shows broken while an ordinary one shows, and the page keeps answering', async () => {
  plain = await service.publish({ title: '普通封面', cover: host.url('/small.png') });
  huge = await service.publish({
    title: '超大图片',
    cover: host.url('/huge.png'),
    body: `正文\n\n![大图](${host.url('/huge.png')})\n\n![小图](${host.url('/small.png')})`,
    images: [host.url('/small.png'), GIF_DATA, '/media/chart-1.svg', host.url('/huge.png')],
  });
  const widths = await waitFor('both covers to finish', async () => {
    const small = await loadedWidths(cardCover(plain));
    const big = await loadedWidths(cardCover(huge));
    return small && big ? { small, big } : null;
  }, { timeoutMs: 15000 });
  assert.deepEqual(widths, { small: [64], big: [0] });
  // A page that decoded the huge picture would hold its thread for seconds.
  const t0 = Date.now();
  await session.execute('return 1;');
  assert.ok(Date.now() - t0 < 1000, `the page took ${Date.now() - t0} ms to answer`);
  assert.ok(host.requests('/huge.png') >= 1);
  await sleep(300);
  await shotMain('pictures-feed');
});

test('in the reader, the huge cover and body picture show broken, the others as they are', async () => {
  await session.click(await session.waitFind(`.feed-card[data-id="${huge}"]`));
  await session.waitText('.reader-title', '超大图片');
  await waitReaderInPlace(session);
  const shown = await waitFor('the reader\'s pictures', async () => {
    const cover = await loadedWidths('.reader-cover');
    const body = await loadedWidths('.reader-body img');
    const gallery = await loadedWidths('.reader-images img');
    return cover && body && gallery ? { cover, body, gallery } : null;
  }, { timeoutMs: 15000 });
  assert.equal(shown.cover[0], 0);
  assert.deepEqual(shown.body, [0, 64]);
  assert.equal(shown.gallery.length, 4);
  assert.deepEqual([shown.gallery[0], shown.gallery[1], shown.gallery[3]], [64, 1, 0]);
  assert.ok(shown.gallery[2] > 0, 'the service\'s SVG chart');
  await sleep(300);
  await shotMain('pictures-reader');
});
