// Message pictures on the real program: covers, pictures in a body and the gallery come from an
// ordinary picture host, from data: addresses and from the test service. A picture that declares
// 16000 x 16000 pixels in 50 KB is refused before anything decodes it and shows as broken, with
// the page answering all the while; pictures of an ordinary size show as before, BMP and ICO
// too. An SVG reaches the page only drawn: an ordinary one looks as the engine draws it, the
// hostile ones (nested entities, huge rasters inside, endless animation, 100,000 elements) cost
// the page nothing. A host that drips its pictures holds up no other host's, and what the reader
// still waited for is given up when it closes. A picture shown again while fresh is not asked
// for again. Screenshots: ARTIFACTS/pictures-feed.png, pictures-reader.png, pictures-svg.png.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import {
  startService, startBooted, stopProgram, writeSettings, shotMain, waitFor, sleep, signInDemo,
  waitReaderInPlace,
} from './harness.mjs';
import { GIF_DATA, bmp, ico, png, servePictures, svgData, svgs } from './picture_files.mjs';

let service;
let host;
let quick; // another host, quick to answer
let program;
let session;
let huge; // the message whose cover and body picture are huge
let plain; // the message with an ordinary cover

before(async () => {
  host = await servePictures({
    '/small.png': { type: 'image/png', bytes: png(64, 32, [200, 80, 40]) },
    '/huge.png': { type: 'image/png', bytes: png(16000, 16000) },
    '/a.bmp': { type: 'image/bmp', bytes: bmp(40, 20, [30, 120, 200]) },
    '/a.ico': { type: 'image/x-icon', bytes: ico(32, [200, 30, 120]) },
    '/plain.svg': { type: 'image/svg+xml', bytes: Buffer.from(svgs.plain()) },
    '/entities.svg': { type: 'image/svg+xml', bytes: Buffer.from(svgs.entities()) },
    '/rasters.svg': { type: 'image/svg+xml', bytes: Buffer.from(svgs.rasters(4)) },
    '/elements.svg': { type: 'image/svg+xml', bytes: Buffer.from(svgs.elements()) },
    '/drip.png': { type: 'image/png', bytes: png(64, 32, [20, 80, 40]), drip: true },
  });
  quick = await servePictures({
    '/quick.png': { type: 'image/png', bytes: png(64, 32, [200, 80, 40]) },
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
  await quick?.stop();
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

const closeReader = async () => {
  await session.execute(`document.querySelector('.reader-toolbar .back-button').click();
    return null;`);
  await waitFor('the reader to close', () => session.execute(
    'return !document.querySelector(\'.reader-panel\');'), { timeoutMs: 10000 });
};

const openCard = async (id, title) => {
  await session.click(await session.waitFind(`.feed-card[data-id="${id}"]`));
  await session.waitText('.reader-title', title);
  await waitReaderInPlace(session);
};

test('BMP and ICO pictures show', async () => {
  await closeReader();
  const id = await service.publish({
    title: '位图与图标', images: [host.url('/a.bmp'), host.url('/a.ico')],
  });
  await openCard(id, '位图与图标');
  const gallery = await waitFor('the gallery', () => loadedWidths('.reader-images img'),
    { timeoutMs: 15000 });
  assert.deepEqual(gallery, [40, 32]);
  await closeReader();
});

// What the engine draws of the SVG itself and what the route hands it, side by side at the size
// of the reader's cover, as the page's pixels: the mean difference of a channel, out of 255.
const SVG_DIFFERENCE = `
const [direct, routed] = arguments;
const load = (src) => new Promise((resolve, reject) => {
  const img = new Image();
  img.onload = () => resolve(img);
  img.onerror = () => reject(new Error('not shown: ' + src.slice(0, 60)));
  img.src = src;
});
const pixels = (img) => {
  const canvas = document.createElement('canvas');
  canvas.width = 680;
  canvas.height = 340;
  const g = canvas.getContext('2d');
  g.drawImage(img, 0, 0, 680, 340);
  return g.getImageData(0, 0, 680, 340).data;
};
return Promise.all([load(direct), load(routed)]).then(([a, b]) => {
  const one = pixels(a);
  const two = pixels(b);
  let sum = 0;
  for (let i = 0; i < one.length; i += 1) sum += Math.abs(one[i] - two[i]);
  const box = document.createElement('div');
  box.id = 'svg-compare';
  box.style.cssText = 'position:fixed;inset:0;z-index:99999;background:#fff;display:grid;' +
    'grid-template-columns:repeat(2,680px);gap:8px;padding:8px';
  for (const img of [a, b]) {
    img.style.cssText = 'width:680px;height:340px';
    box.append(img);
  }
  document.body.append(box);
  return { width: b.naturalWidth, difference: sum / one.length };
});`;

test('an ordinary SVG looks as the engine draws it, drawn natively', async () => {
  const result = await session.execute(SVG_DIFFERENCE,
    [svgData(svgs.plain()), `/picture?src=${encodeURIComponent(host.url('/plain.svg'))}`]);
  await sleep(300);
  await shotMain('pictures-svg');
  await session.execute('document.getElementById(\'svg-compare\').remove(); return null;');
  assert.equal(result.width, 640);
  console.log(`SVG drawn natively against the engine's own drawing: mean difference ` +
              `${result.difference.toFixed(2)} of 255`);
  assert.ok(result.difference < 4, `mean difference ${result.difference} of 255`);
});

test('hostile SVGs as covers and in a body cost the page nothing', async () => {
  // Gone with a crash of the page's process, and with any reload.
  await session.execute('window.__sameProcess = true; return null;');
  const cases = [
    { title: 'SVG 实体', cover: host.url('/entities.svg'), body: `![实体](${svgData(svgs.entities())})`,
      shown: false },
    { title: 'SVG 巨图', cover: host.url('/rasters.svg'), body: `![巨图](${host.url('/rasters.svg')})` },
    { title: 'SVG 动画', cover: svgData(svgs.animated()), body: `![动画](${svgData(svgs.animated())})`,
      shown: true },
    { title: 'SVG 元素', cover: host.url('/elements.svg'), body: `![元素](${host.url('/elements.svg')})` },
  ];
  for (const c of cases) {
    const id = await service.publish({ title: c.title, cover: c.cover, body: c.body });
    await waitFor(`the cover of ${c.title}`, () => loadedWidths(cardCover(id)), { timeoutMs: 20000 });
    await openCard(id, c.title);
    const shown = await waitFor(`the pictures of ${c.title}`, async () => {
      const cover = await loadedWidths('.reader-cover');
      const body = await loadedWidths('.reader-body img');
      return cover && body ? { cover, body } : null;
    }, { timeoutMs: 20000 });
    const t0 = Date.now();
    await session.execute('return 1;');
    assert.ok(Date.now() - t0 < 1000, `${c.title}: the page took ${Date.now() - t0} ms to answer`);
    if (c.shown !== undefined) {
      assert.equal(shown.cover[0] > 0, c.shown, `${c.title}: cover ${shown.cover}`);
      assert.equal(shown.body[0] > 0, c.shown, `${c.title}: body ${shown.body}`);
    }
    await closeReader();
  }
  assert.equal(await session.execute('return window.__sameProcess === true;'), true);
});

test('a host that drips holds up no other, and the reader gives up what it waited for', async () => {
  const drips = Array.from({ length: 30 }, (_, i) => `![第${i}张](${host.url('/drip.png')}?${i})`);
  const id = await service.publish({ title: '慢图', body: `正文\n\n${drips.join('\n\n')}` });
  await openCard(id, '慢图');
  await waitFor('the slow host to drip', () => host.dripping() >= 1, { timeoutMs: 10000 });
  const t0 = Date.now();
  const other = await service.publish({ title: '快图', cover: quick.url('/quick.png') });
  await waitFor('the quick cover', async () => (await loadedWidths(cardCover(other)))?.[0] > 0,
    { timeoutMs: 10000 });
  assert.ok(Date.now() - t0 < 3000, `the quick cover took ${Date.now() - t0} ms`);
  assert.ok(host.dripping() <= 4, `${host.dripping()} pictures of one host fetched at once`);
  const asked = host.requests('/drip.png');
  await closeReader();
  await waitFor('the drips to end', () => host.dripping() === 0, { timeoutMs: 5000 });
  await sleep(1500);
  assert.ok(host.requests('/drip.png') <= asked + 1, `${host.requests('/drip.png')} asked for`);
});

test('a picture shown again while fresh is not asked for again', async () => {
  const id = await service.publish({ title: '再看', cover: host.url('/small.png') });
  await waitFor('the card cover', () => loadedWidths(cardCover(id)), { timeoutMs: 10000 });
  const before = host.requests('/small.png');
  for (let round = 0; round < 3; round += 1) {
    await openCard(id, '再看');
    await waitFor('the reader cover', () => loadedWidths('.reader-cover'), { timeoutMs: 10000 });
    await closeReader();
  }
  assert.equal(host.requests('/small.png'), before, 'asked for again');
});
