// The picture benchmark: what a message's pictures cost the page, in one run of each program,
// each figure a ratio to a baseline measured in the same run.
//
// Huge rasters. A picture host on 127.0.0.1 serves a complete PNG of 16000 x 16000 pixels in
// about 50 KB (1 GB once decoded); the message carries it as its cover and as a picture in its
// body, against a plain message with neither:
//   arrives  the message published live: the longest page stall (the longest time between two
//            animation frames of the page) from its publishing until its card is listed, its
//            cover has finished (shown or broken) and 1.5 s more have passed. Goal <= 2.
//   opens    its card clicked: the longest stall from the click until the reader shows its
//            title, every picture of the reader has finished and 1.5 s more have passed.
//            Goal <= 2.
//   memory   the growth of the web process's anonymous memory over both, sampled every 100 ms,
//            against its level before the message was published. Goal <= 100 MB.
//
// SVG pictures. Each hostile SVG (nested entities, a 16000 x 16000 raster inside, four of them,
// an endlessly animated turbulence, 100,000 elements) as a message's cover and as the picture in
// its body (small ones as data: addresses), against an ordinary SVG cover and body picture: the
// same stalls (goal <= 2x), the web process's growth (goal <= 100 MB), whether it is still the
// same process (goal: not replaced), and the web process's CPU over 3 s while the message is open
// in the reader, then while its card is shown (goal <= 2x the ordinary SVG's, a still picture,
// taken as at least the web process's idle level).
//
// A slow host. The time from publishing a message until its cover from a quick host is drawn,
// while the reader shows a message with 200 pictures that a slow host sends at 2 bytes a second,
// against the same while the reader shows a message without pictures. Goal <= 2.
//
// Covers shown again. 300 messages, each with a cover of its own from one host (a day's
// Cache-Control), the list scrolled to its end and back twice, a screen at a time, each screen's
// covers waited for: the requests that reach the host, against bare_webkit showing a page of the
// same 300 covers scrolled the same way. Goal <= 1.1.
//
// Each stall and CPU figure is the median over the rounds (PICTURE_BENCH_ROUNDS, 5 for the huge
// rasters; SVG_BENCH_ROUNDS, 3 for the SVGs and the slow host), the cases taken in turns.
//
// usage: node picture_bench.mjs VELMORA BARE_WEBKIT FEED_SERVICE STATIC_DIR
// Run by picture_bench.sh (through feed_bench.sh, which provides the display, the session bus and
// the home folders).

import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { freePort, sleep, waitFor } from '../tests/desktop/webdriver.mjs';
import { png, servePictures, svgData, svgs } from '../tests/desktop/picture_files.mjs';
import {
  CLK_TCK, inspectPage, inspectorDriver, loadAll, startSignedIn, toTop, treeTicks,
} from './feed_run.mjs';
import { endTree, treeMemory } from './proc_tree.mjs';

const [APP, BARE, SERVICE] = process.argv.slice(2);
const ROUNDS = Number(process.env.PICTURE_BENCH_ROUNDS ?? 5);
const SVG_ROUNDS = Number(process.env.SVG_BENCH_ROUNDS ?? 3);
const SETTLE_MS = 1500;
const SAMPLE_MS = 100;
const CPU_MS = 3000;

const log = (text) => process.stderr.write(`picture bench: ${text}\n`);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const fmt = (x, digits = 2) => x.toFixed(digits);
const verdict = (value, goal) => (value <= goal ? 'goal met' : 'over the goal');

// Records the longest time between two animation frames from start() until stop().
const STALL_RECORDER = `
window.__stall = {
  max: 0, running: false, last: 0,
  start() {
    this.max = 0;
    this.running = true;
    this.last = performance.now();
    const frame = (now) => {
      if (!this.running) return;
      this.max = Math.max(this.max, now - this.last);
      this.last = now;
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  },
  stop() {
    this.running = false;
    return Math.max(this.max, performance.now() - this.last);
  },
};
return null;`;

// Whether the element of `css` is there with at least `count` pictures, each finished loading
// (shown or broken).
const PICTURES_DONE = `
const element = document.querySelector(arguments[0]);
const pictures = element ? [...element.querySelectorAll('img')] : [];
return !!element && pictures.length >= arguments[1] && pictures.every((p) => p.complete);`;

const isWebProcess = (name) => name.startsWith('WebKitWebProc');

const webProcessKb = (pid) => {
  const { parts } = treeMemory(pid, 'Anonymous');
  return Object.entries(parts)
    .filter(([name]) => isWebProcess(name))
    .reduce((sum, [, kb]) => sum + kb, 0);
};

// The web processes of the program, by pid.
const webProcesses = (pid) => [...treeTicks(pid)].filter(([, p]) => isWebProcess(p.name))
  .map(([id]) => id).sort().join(',');

// The web processes' CPU over `ms`, in cores.
async function webCpu(pid, ms = CPU_MS) {
  const ticks = () => [...treeTicks(pid).values()].filter((p) => isWebProcess(p.name))
    .reduce((sum, p) => sum + p.ticks, 0);
  const before = ticks();
  await sleep(ms);
  return (ticks() - before) / CLK_TCK / (ms / 1000);
}

// Samples the web process's memory until stopped; resolves with the highest sample.
function sampleMemory(pid) {
  let highest = webProcessKb(pid);
  const timer = setInterval(() => {
    highest = Math.max(highest, webProcessKb(pid));
  }, SAMPLE_MS);
  return () => {
    clearInterval(timer);
    return Math.max(highest, webProcessKb(pid));
  };
}

const closeReader = async (page) => {
  await page.execute(`document.querySelector('.reader-toolbar .back-button').click();
    return null;`);
  await waitFor('the reader to close', () => page.execute(
    `return !document.querySelector('.reader-panel');`), { timeoutMs: 10000, everyMs: 100 });
};

// One message of `kind` published, then opened and closed again: its two stalls, the web
// process's growth in kB, and with `cpu` the web process's CPU while it is open and while its
// card is shown, and whether the web process is still the one it was.
async function measure(run, kind, members, { cpu = false } = {}) {
  const { page } = run;
  const processes = webProcesses(run.child.pid);
  // The list at its top, where a live message is drawn: closing the reader leaves the opened
  // card in view, and the newer messages push it down. Focus goes from the card the reader gave
  // it back to: a card holding focus holds the cards still, and the new one would come in above
  // the view, its cover never asked for.
  await page.execute(`document.activeElement?.blur();
    document.querySelector('.feed-pane').scrollTop = 0; return null;`);
  await sleep(500);
  const before = webProcessKb(run.child.pid);
  const highest = sampleMemory(run.child.pid);
  await page.execute('window.__stall.start(); return null;');
  const answer = await run.service.command(`publish ${JSON.stringify(members)}`);
  const id = Number(answer.replace(/^ok published /, ''));
  if (!Number.isInteger(id)) throw new Error(`publish: ${answer}`);
  const card = `.feed-card[data-id="${id}"]`;
  const pictures = members.cover ? 1 : 0;
  await waitFor(`the ${kind} card`, () => page.execute(PICTURES_DONE, [card, pictures]),
                { timeoutMs: 60000, everyMs: 50 });
  await sleep(SETTLE_MS);
  const arrives = await page.execute('return window.__stall.stop();');

  await page.execute('window.__stall.start(); document.querySelector(arguments[0]).click(); ' +
                     'return null;', [card]);
  // The cover and the body's picture.
  await waitFor(`the ${kind} message in the reader`, async () =>
    (await page.execute(`return document.querySelector('.reader-title')?.textContent ?? '';`))
      .includes(members.title) && page.execute(PICTURES_DONE, ['.reader-panel', pictures * 2]),
  { timeoutMs: 60000, everyMs: 50 });
  await sleep(SETTLE_MS);
  const opens = await page.execute('return window.__stall.stop();');
  const growth = highest() - before;
  const readerCpu = cpu ? await webCpu(run.child.pid) : 0;

  await closeReader(page);
  await sleep(1000);
  const cardCpu = cpu ? await webCpu(run.child.pid) : 0;
  const same = webProcesses(run.child.pid) === processes;
  return { arrives, opens, growth, readerCpu, cardCpu, same };
}

// ---- huge rasters and SVG pictures, in one program ----

const rasterHost = await servePictures({
  '/huge.png': { type: 'image/png', bytes: png(16000, 16000) },
  '/plain.svg': { type: 'image/svg+xml', bytes: Buffer.from(svgs.plain()) },
  '/entities.svg': { type: 'image/svg+xml', bytes: Buffer.from(svgs.entities()) },
  '/raster.svg': { type: 'image/svg+xml', bytes: Buffer.from(svgs.rasters(1)) },
  '/rasters.svg': { type: 'image/svg+xml', bytes: Buffer.from(svgs.rasters(4)) },
  '/animated.svg': { type: 'image/svg+xml', bytes: Buffer.from(svgs.animated()) },
  '/elements.svg': { type: 'image/svg+xml', bytes: Buffer.from(svgs.elements()) },
});

// Each SVG case: its cover and body picture, a fresh address each round (as a new message's
// pictures would be).
const svgCases = {
  plain: (n) => ({ cover: rasterHost.url(`/plain.svg?${n}`),
                   body: `![图](${rasterHost.url(`/plain.svg?b${n}`)})` }),
  entities: (n) => ({ cover: rasterHost.url(`/entities.svg?${n}`),
                      body: `![图](${svgData(svgs.entities().replace('lol', `l${n}`))})` }),
  'raster inside': (n) => ({ cover: rasterHost.url(`/raster.svg?${n}`),
                             body: `![图](${rasterHost.url(`/raster.svg?b${n}`)})` }),
  'four rasters inside': (n) => ({ cover: rasterHost.url(`/rasters.svg?${n}`),
                                   body: `![图](${rasterHost.url(`/rasters.svg?b${n}`)})` }),
  animated: (n) => ({ cover: rasterHost.url(`/animated.svg?${n}`),
                      body: `![图](${svgData(svgs.animated().replace('0.01;', `0.0${n % 9 + 1};`))})` }),
  '100,000 elements': (n) => ({ cover: rasterHost.url(`/elements.svg?${n}`),
                                body: `![图](${rasterHost.url(`/elements.svg?b${n}`)})` }),
};

const run = await startSignedIn(APP, SERVICE, 100, 'picture');
const results = { plain: [], huge: [] };
const svgResults = Object.fromEntries(Object.keys(svgCases).map((name) => [name, []]));
try {
  await run.page.execute(STALL_RECORDER);
  const plain = (n) => ({ title: `普通消息 ${n}`, body: '正文第一段。\n\n正文第二段。', cover: null,
                          images: [] });
  const huge = (n) => ({ title: `大图消息 ${n}`, cover: rasterHost.url('/huge.png'), images: [],
                         body: `正文第一段。\n\n![大图](${rasterHost.url('/huge.png')})\n\n正文第二段。` });
  // One of each first, not counted: the first reader and first picture set things up once.
  await measure(run, 'plain', plain(0));
  await measure(run, 'huge', huge(0));
  for (let round = 1; round <= ROUNDS; round += 1) {
    const order = round % 2 === 0 ? ['plain', 'huge'] : ['huge', 'plain'];
    for (const kind of order) {
      const result = await measure(run, kind, kind === 'plain' ? plain(round) : huge(round));
      results[kind].push(result);
      log(`round ${round} ${kind}: arrives ${fmt(result.arrives, 0)} ms, opens ` +
          `${fmt(result.opens, 0)} ms, web process +${fmt(result.growth / 1024, 1)} MiB`);
    }
  }

  const svgMessage = (name, n) => ({ title: `SVG ${name} ${n}`, images: [], ...svgCases[name](n) });
  await measure(run, 'SVG plain', svgMessage('plain', 0), { cpu: true });
  const names = Object.keys(svgCases);
  for (let round = 1; round <= SVG_ROUNDS; round += 1) {
    const order = round % 2 === 0 ? [...names].reverse() : names;
    for (const name of order) {
      const result = await measure(run, `SVG ${name}`, svgMessage(name, round), { cpu: true });
      svgResults[name].push(result);
      log(`round ${round} SVG ${name}: arrives ${fmt(result.arrives, 0)} ms, opens ` +
          `${fmt(result.opens, 0)} ms, web process +${fmt(result.growth / 1024, 1)} MiB, CPU ` +
          `${fmt(result.readerCpu)} / ${fmt(result.cardCpu)} cores, same process ${result.same}`);
    }
  }
} finally {
  await run.end();
}

const figure = (list, baseline, field) => {
  const value = median(list.map((r) => r[field]));
  const base = median(baseline.map((r) => r[field]));
  return { value, base, ratio: value / Math.max(base, 1e-9) };
};
const arrives = figure(results.huge, results.plain, 'arrives');
const opens = figure(results.huge, results.plain, 'opens');
const growthMb = Math.max(...results.huge.map((r) => r.growth)) / 1024 * 1.048576;
console.log(`picture arrives: longest page stall while a message with a 16000 x 16000 cover ` +
            `arrives / a plain message: ${fmt(arrives.ratio)} (goal <= 2, ` +
            `${verdict(arrives.ratio, 2)}); ${fmt(arrives.value, 0)} ms / ${fmt(arrives.base, 0)} ms`);
console.log(`picture opens: longest page stall while its body with the same picture opens / a ` +
            `plain message's: ${fmt(opens.ratio)} (goal <= 2, ${verdict(opens.ratio, 2)}); ` +
            `${fmt(opens.value, 0)} ms / ${fmt(opens.base, 0)} ms`);
console.log(`picture memory: largest growth of the web process's anonymous memory over a huge ` +
            `picture's arrival and opening: ${fmt(growthMb, 1)} MB (goal <= 100 MB, ` +
            `${verdict(growthMb, 100)}); per round (MiB): ` +
            `${results.huge.map((r) => fmt(r.growth / 1024, 1)).join(' ')}`);

// A still picture shown costs the web process nothing beyond its idle level (its timers, the
// live stream's pings: 0.01 to 0.03 of a core here, read in ticks of 0.003): the ratio is taken
// against at least a twentieth of a core, below which the CPU tells no picture from another.
const CPU_FLOOR = 0.05;
for (const name of Object.keys(svgCases).filter((n) => n !== 'plain')) {
  const list = svgResults[name];
  const base = svgResults.plain;
  const a = figure(list, base, 'arrives');
  const o = figure(list, base, 'opens');
  const reader = median(list.map((r) => r.readerCpu)) /
    Math.max(median(base.map((r) => r.readerCpu)), CPU_FLOOR);
  const card = median(list.map((r) => r.cardCpu)) /
    Math.max(median(base.map((r) => r.cardCpu)), CPU_FLOOR);
  const growth = Math.max(...list.map((r) => r.growth)) / 1024 * 1.048576;
  const kept = list.every((r) => r.same);
  const worst = Math.max(a.ratio, o.ratio);
  console.log(`picture SVG ${name} / an ordinary SVG, as cover and body picture: stall ` +
              `arriving ${fmt(a.ratio)}, opening ${fmt(o.ratio)} (goal <= 2, ` +
              `${verdict(worst, 2)}); web-process CPU in the reader ${fmt(reader)}, as a card ` +
              `${fmt(card)} (goal <= 2, ${verdict(Math.max(reader, card), 2)}; ` +
              `${fmt(median(list.map((r) => r.readerCpu)))} and ` +
              `${fmt(median(list.map((r) => r.cardCpu)))} cores); web process ` +
              `+${fmt(growth, 1)} MB (goal <= 100 MB, ${verdict(growth, 100)}); web process ` +
              `${kept ? 'kept' : 'replaced (over the goal)'}`);
}

// ---- a slow host: a quick host's cover while 200 pictures drip ----

const slow = await servePictures({
  '/drip.png': { type: 'image/png', bytes: png(64, 32, [20, 80, 40]), drip: true },
});
const quick = await servePictures({
  '/quick.png': { type: 'image/png', bytes: png(128, 100, [200, 80, 40]) },
});
const slowRun = await startSignedIn(APP, SERVICE, 100, 'picture-slow');
const drawn = { alone: [], dripping: [] };
try {
  const { page } = slowRun;
  // From its publishing until its cover from the quick host is drawn, in ms.
  const quickCover = async (n) => {
    const t0 = performance.now();
    const answer = await slowRun.service.command(`publish ${JSON.stringify({
      title: `快图 ${n}`, cover: quick.url(`/quick.png?${n}`) })}`);
    const id = Number(answer.replace(/^ok published /, ''));
    // The open reader holds the cards still, so the new card comes in above the view: the list
    // is taken to its top, where a reader looking for it would find it.
    await waitFor('the quick cover', () => page.execute(`
      document.querySelector('.feed-pane').scrollTop = 0;
      const img = document.querySelector('.feed-card[data-id="${id}"] .card-cover');
      return !!img && img.complete && img.naturalWidth > 0;`), { timeoutMs: 120000, everyMs: 10 });
    return performance.now() - t0;
  };
  // Opens a new message with `body` in the reader.
  const openNew = async (title, body) => {
    const answer = await slowRun.service.command(`publish ${JSON.stringify({ title, body })}`);
    const id = Number(answer.replace(/^ok published /, ''));
    await page.execute(`document.querySelector('.feed-pane').scrollTop = 0; return null;`);
    await waitFor('its card', () => page.execute(
      `return !!document.querySelector('.feed-card[data-id="${id}"]');`), { timeoutMs: 30000 });
    await page.execute(`document.querySelector('.feed-card[data-id="${id}"]').click(); return null;`);
    await waitFor('the reader', () => page.execute(
      'return document.querySelector(\'.reader-title\')?.textContent === arguments[0];', [title]),
    { timeoutMs: 30000 });
  };
  await quickCover(0);
  for (let round = 1; round <= SVG_ROUNDS; round += 1) {
    // Alone: the reader shows a message without pictures.
    await openNew(`正文 ${round}`, '正文第一段。\n\n正文第二段。');
    await sleep(500);
    drawn.alone.push(await quickCover(`a${round}`));
    await closeReader(page);
    const drips = Array.from({ length: 200 },
                             (_, i) => `![第${i}张](${slow.url(`/drip.png?${round}-${i}`)})`);
    await openNew(`慢图 ${round}`, `正文\n\n${drips.join('\n\n')}`);
    await waitFor('the slow host to drip', () => slow.dripping() > 0, { timeoutMs: 30000 });
    await sleep(500);
    drawn.dripping.push(await quickCover(`d${round}`));
    log(`round ${round}: quick cover alone ${fmt(drawn.alone.at(-1), 0)} ms, while 200 drip ` +
        `${fmt(drawn.dripping.at(-1), 0)} ms (${slow.dripping()} dripping)`);
    await closeReader(page);
    await waitFor('the drips to end', () => slow.dripping() === 0, { timeoutMs: 30000 });
  }
} finally {
  await slowRun.end();
  await slow.stop();
  await quick.stop();
}
const slowRatio = median(drawn.dripping) / median(drawn.alone);
console.log(`picture slow host: a quick host's cover drawn while 200 pictures drip from a slow ` +
            `host / alone: ${fmt(slowRatio)} (goal <= 2, ${verdict(slowRatio, 2)}); ` +
            `${fmt(median(drawn.dripping), 0)} ms / ${fmt(median(drawn.alone), 0)} ms`);

// ---- 300 covers scrolled down and up twice ----

const COVERS = 300;
const coverFiles = {};
for (let id = 1; id <= COVERS; id += 1) {
  coverFiles[`/cover-${id}.png`] = {
    type: 'image/png', bytes: png(128, 100, [id % 256, (id * 7) % 256, (id * 13) % 256]) };
}

// Scrolls `.feed-pane` a screen at a time to its end and back, twice, each screen's covers
// waited for (at most 3 s).
async function scrollCovers(page) {
  const SCREEN = `
  const pane = document.querySelector('.feed-pane');
  const box = pane.getBoundingClientRect();
  const shown = [...pane.querySelectorAll('img')].filter((img) => {
    const r = img.getBoundingClientRect();
    return r.bottom > box.top && r.top < box.bottom;
  });
  return shown.every((img) => img.complete);`;
  for (let pass = 0; pass < 2; pass += 1) {
    for (const down of [true, false]) {
      for (let step = 0; step < 400; step += 1) {
        await waitFor('the covers in view', () => page.execute(SCREEN),
                      { timeoutMs: 3000, everyMs: 50 }).catch(() => {});
        const moved = await page.execute(`const pane = document.querySelector('.feed-pane');
          const from = pane.scrollTop;
          pane.scrollTop += (arguments[0] ? 1 : -1) * pane.clientHeight;
          return pane.scrollTop !== from;`, [down]);
        await sleep(100);
        if (!moved) break;
      }
    }
  }
}

const coverHost = await servePictures(coverFiles);
const coverRequests = () => Object.keys(coverFiles)
  .reduce((sum, file) => sum + coverHost.requests(file), 0);
let programRequests = 0;
let bareRequests = 0;
const coversRun = await startSignedIn(APP, SERVICE, COVERS, 'picture-covers',
                                      { args: ['--covers', coverHost.url('')] });
try {
  await loadAll(coversRun.page, COVERS);
  await toTop(coversRun.page);
  await scrollCovers(coversRun.page);
  programRequests = coverRequests();
} finally {
  await coversRun.end();
}

// The same covers on a bare WebKitGTK page, as cards of the program's size in a list.
const pageDir = mkdtempSync(path.join(tmpdir(), 'velmora-picture-bench-'));
const cards = Object.keys(coverFiles).map((file) => `<div class="card"><p>${file}</p>` +
  `<img src="${coverHost.url(file)}" loading="lazy" alt=""></div>`);
writeFileSync(path.join(pageDir, 'covers.html'), `<!doctype html><html><head><meta charset="utf-8">
<style>body{margin:0}.feed-pane{height:800px;overflow:auto}.card{height:140px;margin:12px;
display:flex;gap:12px;align-items:center}.card img{width:128px;height:100px;object-fit:cover}
</style></head><body><div class="feed-pane">${cards.join('')}</div></body></html>`);
const before = coverRequests();
const port = await freePort();
const bare = spawn(BARE, [pageDir, 'covers.html', '1280', '840'], {
  env: { ...process.env, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}` },
  stdio: 'ignore',
});
let inspector;
try {
  inspector = await inspectPage(port, /covers\.html/);
  const page = inspectorDriver(inspector);
  await waitFor('the bare page', () => page.execute(
    'return document.querySelectorAll(\'.card\').length;'), { timeoutMs: 30000 });
  await scrollCovers(page);
  bareRequests = coverRequests() - before;
} finally {
  inspector?.close();
  await endTree(bare);
  rmSync(pageDir, { recursive: true, force: true });
  await coverHost.stop();
}
const coversRatio = programRequests / bareRequests;
console.log(`picture covers: requests to the host while 300 covers are scrolled down and up ` +
            `twice / a bare WebKitGTK page's: ${fmt(coversRatio)} (goal <= 1.1, ` +
            `${verdict(coversRatio, 1.1)}); ${programRequests} / ${bareRequests}`);
await rasterHost.stop();
