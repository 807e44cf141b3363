// The picture benchmark: what a message with a huge picture costs the page, over a plain message,
// in one run of the program. A picture host on 127.0.0.1 serves a complete PNG of 16000 x 16000
// pixels in about 50 KB (1 GB once decoded); the message carries it as its cover and as a
// picture in its body. The plain message has neither.
//
//   arrives  the message published live: the longest page stall (the longest time between two
//            animation frames of the page) from its publishing until its card is listed, its
//            cover has finished (shown or broken) and 1.5 s more have passed. Goal <= 2.
//   opens    its card clicked: the longest stall from the click until the reader shows its
//            title, every picture of the reader has finished and 1.5 s more have passed.
//            Goal <= 2.
//   memory   the growth of the web process's anonymous memory over both, sampled every 100 ms,
//            against its level before the message was published. Goal <= 100 MB.
//
// Each figure is the median over PICTURE_BENCH_ROUNDS (5) rounds of both messages, one program
// (signed in to feed_service with 100 messages, driven through its inspector), the messages
// taken in turns. The stall figures print with their times in ms.
//
// usage: node picture_bench.mjs VELMORA BARE_WEBKIT FEED_SERVICE STATIC_DIR
// Run by picture_bench.sh (through feed_bench.sh, which provides the display, the session bus and
// the home folders).

import { sleep, waitFor } from '../tests/desktop/webdriver.mjs';
import { png, servePictures } from '../tests/desktop/picture_files.mjs';
import { startSignedIn } from './feed_run.mjs';
import { treeMemory } from './proc_tree.mjs';

const [APP, , SERVICE] = process.argv.slice(2);
const ROUNDS = Number(process.env.PICTURE_BENCH_ROUNDS ?? 5);
const SETTLE_MS = 1500;
const SAMPLE_MS = 100;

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

const webProcessKb = (pid) => {
  const { parts } = treeMemory(pid, 'Anonymous');
  return Object.entries(parts)
    .filter(([name]) => name.startsWith('WebKitWebProc'))
    .reduce((sum, [, kb]) => sum + kb, 0);
};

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

// One message of `kind` published, then opened and closed again: its two stalls and the web
// process's growth in kB.
async function measure(run, kind, members) {
  const { page } = run;
  // The list at its top, where a live message is drawn: closing the reader leaves the opened
  // card in view, and the newer messages push it down.
  await page.execute(`document.querySelector('.feed-pane').scrollTop = 0; return null;`);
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

  await page.execute(`document.querySelector('.reader-toolbar .back-button').click();
    return null;`);
  await waitFor('the reader to close', () => page.execute(
    `return !document.querySelector('.reader-panel');`), { timeoutMs: 10000, everyMs: 100 });
  await sleep(1000);
  return { arrives, opens, growth };
}

const host = await servePictures({ '/huge.png': { type: 'image/png', bytes: png(16000, 16000) } });
const run = await startSignedIn(APP, SERVICE, 100, 'picture');
const results = { plain: [], huge: [] };
try {
  await run.page.execute(STALL_RECORDER);
  const plain = (n) => ({ title: `普通消息 ${n}`, body: '正文第一段。\n\n正文第二段。', cover: null,
                          images: [] });
  const huge = (n) => ({ title: `大图消息 ${n}`, cover: host.url('/huge.png'), images: [],
                         body: `正文第一段。\n\n![大图](${host.url('/huge.png')})\n\n正文第二段。` });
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
} finally {
  await run.end();
  await host.stop();
}

const figure = (field) => {
  const huge = median(results.huge.map((r) => r[field]));
  const plain = median(results.plain.map((r) => r[field]));
  return { huge, plain, ratio: huge / plain };
};
const arrives = figure('arrives');
const opens = figure('opens');
const growthMb = Math.max(...results.huge.map((r) => r.growth)) / 1024 * 1.048576;
console.log(`picture arrives: longest page stall while a message with a 16000 x 16000 cover ` +
            `arrives / a plain message: ${fmt(arrives.ratio)} (goal <= 2, ` +
            `${verdict(arrives.ratio, 2)}); ${fmt(arrives.huge, 0)} ms / ${fmt(arrives.plain, 0)} ms`);
console.log(`picture opens: longest page stall while its body with the same picture opens / a ` +
            `plain message's: ${fmt(opens.ratio)} (goal <= 2, ${verdict(opens.ratio, 2)}); ` +
            `${fmt(opens.huge, 0)} ms / ${fmt(opens.plain, 0)} ms`);
console.log(`picture memory: largest growth of the web process's anonymous memory over a huge ` +
            `picture's arrival and opening: ${fmt(growthMb, 1)} MB (goal <= 100 MB, ` +
            `${verdict(growthMb, 100)}); per round (MiB): ` +
            `${results.huge.map((r) => fmt(r.growth / 1024, 1)).join(' ')}`);
