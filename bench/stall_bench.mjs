// What a message's body and a burst of live messages cost the page, in the real program signed in
// to feed_service. Every time is a ratio of two measurements taken in the same run; memory, whose
// goals are in megabytes, is printed beside that of a plain body of the same run.
//
//   bodies   the longest time the page did not answer (a timer in the page that should fire
//            every 2 ms) from a click on a message's card until one second after its body is
//            drawn, for a body of 25,000 nested <div> (125 KB), one of runs of direction
//            controls (U+202E U+2067, 100 KB), one of direction controls between letters
//            (100 KB), one of 126,004 characters of underscore runs within words and one of a
//            megabyte of paragraphs (both shown as their whole text), each over the same for a
//            plain body of a paragraph. Goal <= 2; whether the body's end was shown is printed.
//            The median of STALL_BENCH_ROUNDS (5) openings of each counts.
//   long     a body of 90,000 characters of ordinary list items against one of 1,000: from the
//            click on the card until the frame that draws the body's start, what the reader sees
//            on opening it (goal <= 5), and until the frame that draws its end, the whole body
//            put in below it a slice a frame (printed, no goal). Where the time goes is printed
//            beside it: the parse of each body alone in the page's own Markdown worker, and the
//            longest page stall.
//   reopened bodies of paragraphs that each open a bold element the next paragraph opens again
//            ("<p><b title=N>x</p>" repeated: the HTML parser would build about N²/2 elements) of
//            11, 22, 33 and 95 KB, each against a plain body of paragraphs of the same length,
//            opened as above: the longest page stall (goal <= 2) and the growth of the web
//            processes' memory (resident, its peak from the click until a second after the body
//            is drawn; goal <= 100 MB), and what of it is still kept 3 s after the reader closes
//            (goal <= 10 MB, the plain body's beside it).
//   bounds   bodies just within each bound of the reader (body_bounds.js: the elements and the
//            depth a body's HTML builds, nested quotes, direction controls), opened as above: the
//            longest page stall over that of a short plain body, printed (no goal).
//   burst    2,000 live messages, the first page (50) listed: published in one go by the
//            service (arriving in a few reads), one at a time through the service's command line
//            as fast as it takes them (arriving over about half a second in many reads, as a busy
//            minute or a catch-up brings them), and one at a time with a message open in the
//            reader; every fifth is urgent. From the burst until a second after all of them are
//            listed: the longest gap between two animation frames (what the user sees stand
//            still; goal <= 100 ms) and beside it the longest time the page's timer did not
//            answer; and for the burst in one go the time until all are listed over the time
//            velmora-headless (the native side alone, no page) takes to print all 2,000 events
//            of the same burst (goal <= 1.5). Each of STALL_BENCH_BURSTS (3) runs of each kind
//            is a fresh program; the medians count.
//
//   titles   a message whose title is one letter and 100,000 combining marks, 100 letters of
//            1,000 marks each, or 100,000 right-to-left overrides, against a plain title: the
//            longest page stall from the message's publication until a second after its card is
//            listed (goal <= 2), and from a click on its card until a second after the reader
//            drew it (goal <= 2). The median of STALL_BENCH_ROUNDS messages of each counts.
//
// STALL_BENCH_PARTS picks from "bodies", "long", "reopened", "bounds", "titles" and "burst"
// (default all).
//
// usage: node stall_bench.mjs VELMORA BARE_WEBKIT FEED_SERVICE STATIC_DIR
// Run by stall_bench.sh, which provides the display, the session bus and the home folders.

import { spawn } from 'node:child_process';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';
import { createInterface } from 'node:readline';

import { sleep, waitFor } from '../tests/desktop/webdriver.mjs';
import { READ_FEED, freshHome, startFeedService, startSignedIn, withTimeout } from './feed_run.mjs';
import { processTree } from './proc_tree.mjs';
import {
  MAX_DIRECTION_CONTROLS, MAX_NESTING, measureBuild,
} from '../pages/src/reader/body_bounds.js';
import { parseMarkdown } from '../pages/src/reader/markdown_parse.js';

const [APP, , SERVICE] = process.argv.slice(2);
const HEADLESS = `${dirname(APP)}/velmora-headless`;
const ASSETS = `${dirname(APP)}/pages/dist/assets`;
const PARTS = (process.env.STALL_BENCH_PARTS ?? 'bodies long reopened bounds titles burst').split(/\s+/);
const ROUNDS = Number(process.env.STALL_BENCH_ROUNDS ?? 5);
const BURSTS = Number(process.env.STALL_BENCH_BURSTS ?? 3);
const LISTED = 100;
const BURST = 2000;

const log = (text) => process.stderr.write(`stall bench: ${text}\n`);
const fmt = (x, digits = 2) => x.toFixed(digits);
const verdict = (ratio, goal) => (ratio <= goal ? 'goal met' : 'over the goal');
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const ms = (values) => values.map((v) => Math.round(v)).join(' ');

// ---- the bodies ----

const START = 'STALLSTART';
const END = 'STALLEND';
const PARAGRAPH = '央行今日开展逆回购操作，市场流动性保持合理充裕，短端利率小幅回落。';

// Also built in the page (its source is sent there): the inspector takes no message of over
// 128 KiB.
function listBody(length, paragraph) {
  const lines = [];
  let size = 0;
  for (let i = 0; size < length; i += 1) {
    const line = `- 第${i}条：${paragraph} **要点** [原文](https://e.invalid/${i})`;
    lines.push(line);
    size += line.length + 1;
  }
  return lines.join('\n');
}
const listWithEnds = (length) => `${START}\n\n${listBody(length, PARAGRAPH)}\n\n${END}`;

const fill = (unit, length) => unit.repeat(Math.ceil(length / unit.length)).slice(0, length);

// Paragraphs that each open a bold element again, as many as fit `length` characters.
function reopened(length) {
  let text = '';
  for (let i = 0; text.length < length; i += 1) text += `<p><b title=${i}>x</p>`;
  return text;
}
const REOPENED_KB = [11, 22, 33, 95];
// Plain paragraphs of about `length` characters.
const paragraphs = (length) => fill(`${PARAGRAPH}\n\n`, length);
const reopenedRows = (count) => `${START}\n\n${Array.from(
  { length: count }, (_, i) => `<p><b title=${i}>x</p>`).join('')}\n\n${END}`;
// The most of those paragraphs that build elements within the bound, as the reader counts them
// (the end paragraph opens every bold element again too).
let reopenedAtBound = 1;
while (measureBuild(parseMarkdown(reopenedRows(reopenedAtBound + 1))).past === null) {
  reopenedAtBound += 1;
}

const BODIES = {
  plain: `${START} ${PARAGRAPH.repeat(3)}`,
  'nested divs': `${START}\n\n${'<div>'.repeat(25000)}`,
  'direction runs': `${START} ${fill('\u202e\u2067', 100000)}`,
  'direction controls between letters': `${START} ${fill('a\u202eb\u202c', 100000)}`,
  // Runs of underscores within words, under the parsed length (the parse runs past its limit and
  // the text is read without the parser), and a body of a megabyte (shown as its text).
  'underscore runs': `${START} ${fill(`a${'_'.repeat(5000)}b `, 126004 - 2 * START.length - 2)} ${END}`,
  'a megabyte': `${START}\n\n${paragraphs(1024 * 1024)}\n\n${END}`,
  'list of 1,000': listWithEnds(1000),
  'list of 90,000': listWithEnds(90000),
  ...Object.fromEntries(REOPENED_KB.flatMap((kb) => [
    [`reopened ${kb} KB`, `${START}\n\n${reopened(kb * 1000)}\n\n${END}`],
    [`plain ${kb} KB`, `${START}\n\n${paragraphs(kb * 1000)}\n\n${END}`],
  ])),
  // Just within each bound; the start and end paragraphs add two elements and one level.
  'elements at the bound': reopenedRows(reopenedAtBound),
  'depth at the bound': `${START}\n\n${'<div>'.repeat(MAX_NESTING)}${END}`,
  'quotes at the bound': `${START}\n\n${'>'.repeat(MAX_NESTING - 1)} ${PARAGRAPH}${END}`,
  'direction controls at the bound': `${START} ${fill('a\u202eb\u202c', MAX_DIRECTION_CONTROLS * 2)} ${END}`,
};

// In the page: a timer that should fire every 2 ms, keeping the longest gap between two firings,
// and beside it the longest gap between two animation frames (what the user sees stand still;
// a frame can wait on more than the timer shows: style, layout and paint run between tasks).
const PROBE = `
window.__stall = { longest: 0, last: performance.now(), running: true };
window.__frames = { longest: 0, last: null };
const tick = () => {
  const s = window.__stall;
  const now = performance.now();
  s.longest = Math.max(s.longest, now - s.last);
  s.last = now;
  if (s.running) setTimeout(tick, 2);
};
setTimeout(tick, 2);
const frame = (now) => {
  const f = window.__frames;
  if (f.last !== null) f.longest = Math.max(f.longest, now - f.last);
  f.last = now;
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
return null;`;

// In the page: clicks the card titled arguments[0] and follows the body in the reader frame by
// frame; leaves {first, all, longest} (ms) in window.__open once the body's end is drawn (or
// arguments[5] ms, by default 3 s, have passed) and the page has run on for arguments[3] ms.
const OPEN = `
const [title, start, end, after, prefix, patience = 3000] = arguments;
window.__open = null;
const named = (text) => (prefix ? text.startsWith(title) : text === title);
const card = [...document.querySelectorAll('.feed-card')]
  .find((c) => named(c.querySelector('.card-title')?.textContent.trim() ?? ''));
if (!card) throw new Error('no card ' + title);
window.__stall.longest = 0;
window.__stall.last = performance.now();
const t0 = performance.now();
let first = null;
let all = null;
// The deepest last element holds the body's end once the last slice is in.
const lastText = (article) => {
  let node = article;
  while (node.lastElementChild) node = node.lastElementChild;
  return node.textContent;
};
const frame = (now) => {
  const article = document.querySelector('.reader-body .markdown-body');
  if (article && first === null && article.textContent.includes(start)) first = now - t0;
  if (article && first !== null && all === null && lastText(article).includes(end)) all = now - t0;
  if ((all === null || first === null) && performance.now() - t0 < patience) {
    requestAnimationFrame(frame);
    return;
  }
  setTimeout(() => {
    const article = document.querySelector('.reader-body .markdown-body');
    const markdown = !!article && !article.classList.contains('markdown-plain');
    window.__open = { first, all, longest: window.__stall.longest, markdown };
  }, after);
};
card.click();
requestAnimationFrame(frame);
return null;`;

const CLOSE = `
document.querySelector('.back-button')?.click();
return null;`;

// Scrolls the list until the card titled arguments[0] (or, arguments[2] set, whose title starts
// with it) is drawn (the list draws the cards near its window only), from the top when
// arguments[1] is set.
const REVEAL = `
const pane = document.querySelector('.feed-pane');
const named = (text) => (arguments[2] ? text.startsWith(arguments[0]) : text === arguments[0]);
const card = [...document.querySelectorAll('.feed-card')]
  .find((c) => named(c.querySelector('.card-title')?.textContent.trim() ?? ''));
if (card) {
  card.scrollIntoView({ block: 'center' });
  return true;
}
if (arguments[1]) pane.scrollTop = 0;
else pane.scrollTop += pane.clientHeight / 2;
return false;`;

async function openAndMeasure(page, title, { after, prefix = false, patience = 3000 }) {
  let fromTop = true;
  await waitFor(`the card ${title} drawn`, async () => {
    const found = await page.execute(REVEAL, [title, fromTop, prefix]);
    fromTop = false;
    return found;
  }, { timeoutMs: 15000, everyMs: 150 });
  await sleep(300);
  await page.execute(OPEN, [title, START, END, after, prefix, patience]);
  const result = await waitFor(`${title} drawn`, () => page.execute('return window.__open;'),
                               { timeoutMs: patience + 12000, everyMs: 100 });
  await page.execute(CLOSE);
  await waitFor('the reader to close', () => page.execute(
    `return !document.querySelector('.reader-panel');`), { timeoutMs: 5000, everyMs: 50 });
  await sleep(300);
  return result;
}

// Publishes a message with `body` and waits for its card.
async function publish(run, title, body) {
  const answer = await run.service.command(`publish ${JSON.stringify({ title, body })}`);
  if (!answer.startsWith('ok published')) throw new Error(`publish ${title}: ${answer}`);
  await waitFor(`the card ${title}`, () => run.page.execute(`return [...document
    .querySelectorAll('.feed-card .card-title')].some((t) => t.textContent.trim() === arguments[0]);`,
  [title]), { timeoutMs: 15000, everyMs: 100 });
}

// The parse of `body` alone in a worker of the page's own Markdown worker script (ms).
const PARSE_ALONE = `
const [url, length, paragraph, start, end, rounds, done] = arguments;
const body = start + '\\n\\n' + (${listBody})(length, paragraph) + '\\n\\n' + end;
const worker = new Worker(url, { type: 'module' });
const times = [];
const next = (id) => {
  if (id > rounds) { worker.terminate(); return done(times); }
  const t0 = performance.now();
  worker.onmessage = () => { times.push(performance.now() - t0); next(id + 1); };
  worker.postMessage({ id, body });
};
next(0);`;

// The page's Markdown worker script, as the page loads it.
function workerUrl() {
  const name = readdirSync(ASSETS).find((file) => /^markdown\.worker-.*\.js$/.test(file));
  if (!name) throw new Error(`no Markdown worker script in ${ASSETS}`);
  return `app://localhost/assets/${name}`;
}

// The parse alone of the list body of `length` characters (as listWithEnds builds it), in ms.
async function parseAlone(page, length) {
  await page.execute(`window.__parse = null;
    (function () { ${PARSE_ALONE} }).apply(null, [...arguments, (r) => { window.__parse = r; }]);
    return null;`, [workerUrl(), length, PARAGRAPH, START, END, ROUNDS]);
  const times = await waitFor('a parse alone', () => page.execute('return window.__parse;'),
                              { timeoutMs: 60000, everyMs: 100 });
  // The first parse also loads the worker.
  return median(times.slice(1));
}

async function bodiesAndLong() {
  const run = await startSignedIn(APP, SERVICE, LISTED, 'bodies');
  try {
    await run.page.execute(PROBE);
    const kinds = [
      ...(PARTS.includes('bodies') ? ['plain', 'nested divs', 'direction runs',
                                       'direction controls between letters', 'underscore runs',
                                       'a megabyte'] : []),
      ...(PARTS.includes('long') ? ['list of 1,000', 'list of 90,000'] : []),
    ];
    for (const kind of kinds) await publish(run, `stall ${kind}`, BODIES[kind]);
    await sleep(2000);
    // Each kind opened once before counting: the worker and the reader are loaded.
    for (const kind of kinds) await openAndMeasure(run.page, `stall ${kind}`, { after: 200 });
    const results = Object.fromEntries(kinds.map((kind) => [kind, []]));
    for (let round = 0; round < ROUNDS; round += 1) {
      for (const kind of kinds) {
        // A body shown whole as text goes in a slice a frame: its end is waited for longer.
        const patience = kind === 'a megabyte' ? 60000 : 3000;
        results[kind].push(await openAndMeasure(run.page, `stall ${kind}`, { after: 1000, patience }));
      }
    }
    if (PARTS.includes('bodies')) {
      const plain = median(results.plain.map((r) => r.longest));
      for (const kind of kinds.filter((k) => k !== 'plain' && !k.startsWith('list'))) {
        const stalls = results[kind].map((r) => r.longest);
        const ratio = median(stalls) / plain;
        const ends = BODIES[kind].endsWith(END)
          ? `; its end shown: ${results[kind].every((r) => r.all !== null) ? 'yes' : 'no'}, ` +
            `after ms ${ms(results[kind].map((r) => r.all ?? NaN))}`
          : '';
        console.log(`body stall, ${kind} / plain: ${fmt(ratio)} (goal <= 2, ${verdict(ratio, 2)}); ` +
                    `longest page stall from the click until 1 s after the body is drawn, ms: ` +
                    `${ms(stalls)} against ${ms(results.plain.map((r) => r.longest))}${ends}`);
      }
    }
    if (PARTS.includes('long')) {
      const short = results['list of 1,000'];
      const long = results['list of 90,000'];
      const ratio = median(long.map((r) => r.first)) / median(short.map((r) => r.first));
      const wholeRatio = median(long.map((r) => r.all)) / median(short.map((r) => r.all));
      const parseShort = await parseAlone(run.page, 1000);
      const parseLong = await parseAlone(run.page, 90000);
      console.log(`long body, 90,000 / 1,000 characters of list items, click to the body drawn ` +
                  `(its start): ${fmt(ratio)} (goal <= 5, ${verdict(ratio, 5)}), ms ` +
                  `${ms(long.map((r) => r.first))} against ${ms(short.map((r) => r.first))}; to the ` +
                  `whole body drawn: ${fmt(wholeRatio)}, ms ${ms(long.map((r) => r.all))} against ` +
                  `${ms(short.map((r) => r.all))}; the parse alone in the page's worker ` +
                  `${Math.round(parseLong)} ms against ${Math.round(parseShort)} ms; longest page ` +
                  `stall ${ms(long.map((r) => r.longest))} ms against ` +
                  `${ms(short.map((r) => r.longest))} ms; shown as Markdown: ` +
                  `${long.every((r) => r.markdown) ? 'yes' : 'no'}`);
    }
  } finally {
    await run.end();
  }
}

// ---- reopened formatting and the bounds ----

// The program's web processes (its pages'), and a field of their memory status in kB, summed.
const webProcesses = (root) => processTree(root).filter((pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKitWebProc');
  } catch {
    return false;
  }
});
function statusKb(pids, field) {
  let total = 0;
  for (const pid of pids) {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    total += Number(status.match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'))[1]);
  }
  return total;
}
const mb = (kb) => kb / 1024;

// Opens the card titled `title` as openAndMeasure does, reading the web processes' memory: its
// growth at its peak (MB, from the click until a second after the body is drawn) and what of it
// is kept 3 s after the reader closed.
async function openWithMemory(run, title) {
  const pids = webProcesses(run.child.pid);
  const before = statusKb(pids, 'VmRSS');
  // The peak resident size starts again from the current one.
  for (const pid of pids) writeFileSync(`/proc/${pid}/clear_refs`, '5');
  const opened = await openAndMeasure(run.page, title, { after: 1000 });
  const peak = statusKb(pids, 'VmHWM');
  await sleep(3000);
  return { ...opened, growth: mb(peak - before), kept: mb(statusKb(pids, 'VmRSS') - before) };
}

const mbs = (values) => values.map((v) => Math.round(v)).join(' ');

async function reopenedAndBounds() {
  const run = await startSignedIn(APP, SERVICE, LISTED, 'reopened');
  try {
    await run.page.execute(PROBE);
    const kinds = [
      ...(PARTS.includes('reopened') ? REOPENED_KB.flatMap((kb) => [`reopened ${kb} KB`, `plain ${kb} KB`]) : []),
      ...(PARTS.includes('bounds') ? ['plain', 'elements at the bound', 'depth at the bound',
                                      'quotes at the bound', 'direction controls at the bound'] : []),
    ];
    for (const kind of kinds) await publish(run, `stall ${kind}`, BODIES[kind]);
    await sleep(2000);
    for (const kind of kinds) await openAndMeasure(run.page, `stall ${kind}`, { after: 200 });
    const results = Object.fromEntries(kinds.map((kind) => [kind, []]));
    for (let round = 0; round < ROUNDS; round += 1) {
      for (const kind of kinds) results[kind].push(await openWithMemory(run, `stall ${kind}`));
    }
    const longest = (kind) => median(results[kind].map((r) => r.longest));
    const stalls = (kind) => ms(results[kind].map((r) => r.longest));
    for (const kb of PARTS.includes('reopened') ? REOPENED_KB : []) {
      const [hostile, plain] = [`reopened ${kb} KB`, `plain ${kb} KB`];
      const ratio = longest(hostile) / longest(plain);
      const growth = median(results[hostile].map((r) => r.growth));
      const kept = median(results[hostile].map((r) => r.kept));
      const asText = results[hostile].every((r) => !r.markdown);
      console.log(`reopened bold, ${kb} KB / plain paragraphs of ${kb} KB: longest page stall ` +
                  `${fmt(ratio)} (goal <= 2, ${verdict(ratio, 2)}), ms ${stalls(hostile)} against ` +
                  `${stalls(plain)}; web processes' growth ${Math.round(growth)} MB (goal <= 100, ` +
                  `${verdict(growth, 100)}) against ${mbs(results[plain].map((r) => r.growth))} MB, ` +
                  `kept after closing ${Math.round(kept)} MB (goal <= 10, ${verdict(kept, 10)}) ` +
                  `against ${mbs(results[plain].map((r) => r.kept))} MB; shown as text: ` +
                  `${asText ? 'yes' : 'no'}`);
    }
    if (PARTS.includes('bounds')) {
      for (const kind of kinds.filter((k) => k.endsWith('at the bound'))) {
        console.log(`${kind} / a short plain body: longest page stall ` +
                    `${fmt(longest(kind) / longest('plain'))}, ms ${stalls(kind)} against ` +
                    `${stalls('plain')}; growth ${mbs(results[kind].map((r) => r.growth))} MB; ` +
                    `shown as Markdown: ${results[kind].every((r) => r.markdown) ? 'yes' : 'no'}`);
      }
    }
  } finally {
    await run.end();
  }
}

// ---- the titles ----

const TITLES = {
  plain: PARAGRAPH,
  'one cluster of 100,000 marks': `Z${'\u0301'.repeat(100000)}`,
  '100 clusters of 1,000 marks': Array.from({ length: 100 }, () => `a${'\u0301'.repeat(1000)}`).join(''),
  '100,000 direction overrides': '\u202e'.repeat(100000),
};

// In the page: once a card whose title starts with arguments[0] is listed, leaves the longest
// page stall from now until a second later in window.__titled.
const TITLE_WATCH = `
// (A title's overrides past the bound are left out: the tag's own space may end the title.)
const tag = arguments[0].trim();
window.__titled = null;
window.__stall.longest = 0;
window.__stall.last = performance.now();
const frame = () => {
  const listed = [...document.querySelectorAll('.feed-card .card-title')]
    .some((t) => t.textContent.trim().startsWith(tag));
  if (listed) {
    setTimeout(() => { window.__titled = { longest: window.__stall.longest }; }, 1000);
    return;
  }
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
return null;`;

async function titlesBenchmark() {
  const run = await startSignedIn(APP, SERVICE, LISTED, 'titles');
  try {
    await run.page.execute(PROBE);
    const kinds = Object.keys(TITLES);
    const results = Object.fromEntries(kinds.map((kind) => [kind, { list: [], reader: [] }]));
    // A first round, not counted, loads the reader and the worker.
    for (let round = 0; round <= ROUNDS; round += 1) {
      for (const [index, kind] of kinds.entries()) {
        const tag = `title ${round}.${index} `;
        await run.page.execute(TITLE_WATCH, [tag]);
        const body = `${START} ${PARAGRAPH} ${END}`;
        const answer = await run.service.command(`publish ${JSON.stringify({ title: tag + TITLES[kind], body })}`);
        if (!answer.startsWith('ok published')) throw new Error(`publish ${kind}: ${answer}`);
        const listed = await waitFor(`the card of ${kind}`, () => run.page.execute('return window.__titled;'),
                                     { timeoutMs: 120000, everyMs: 100 });
        await sleep(300);
        const opened = await openAndMeasure(run.page, tag.trim(), { after: 1000, prefix: true });
        if (round > 0) {
          results[kind].list.push(listed.longest);
          results[kind].reader.push(opened.longest);
        }
      }
    }
    for (const kind of kinds.filter((k) => k !== 'plain')) {
      for (const where of ['list', 'reader']) {
        const ratio = median(results[kind][where]) / median(results.plain[where]);
        console.log(`title of ${kind} / a plain title, ${where}: longest page stall ${fmt(ratio)} ` +
                    `(goal <= 2, ${verdict(ratio, 2)}), ms ${ms(results[kind][where])} against ` +
                    `${ms(results.plain[where])}`);
      }
    }
  } finally {
    await run.end();
  }
}

// ---- the burst ----

// In the page: keeps the time (epoch ms) the feed first lists arguments[0] messages, then runs
// the probes on for a second.
const LISTED_WATCH = `
const [count] = arguments;
window.__listed = null;
window.__stall.longest = 0;
window.__stall.last = performance.now();
window.__frames.longest = 0;
window.__frames.last = null;
const frame = () => {
  const shown = parseInt(document.querySelector('.feed-count')?.textContent ?? '', 10);
  if (shown >= count) {
    const at = Date.now();
    setTimeout(() => {
      window.__listed = { at, longest: window.__stall.longest, frameGap: window.__frames.longest };
    }, 1000);
    return;
  }
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
return null;`;

// In the page: opens the reader on the newest listed message.
const OPEN_NEWEST = `
document.querySelector('.feed-card')?.click();
return null;`;

async function streamConnected(service) {
  await waitFor('the live stream', async () =>
    Number((await service.command('streams')).replace(/^streams /, '')) > 0,
  { timeoutMs: 30000, everyMs: 250 });
}

const BURST_KINDS = {
  'in one go': { oneByOne: false, reader: false },
  'one at a time': { oneByOne: true, reader: false },
  'one at a time, the reader open': { oneByOne: true, reader: true },
};

async function pageBurst(kind) {
  const { oneByOne, reader } = BURST_KINDS[kind];
  const run = await startSignedIn(APP, SERVICE, LISTED, 'burst');
  try {
    await streamConnected(run.service);
    await run.page.execute(PROBE);
    // The first live message of a start goes first, alone (sound_bench measures that one).
    await run.service.command('publish');
    await sleep(3000);
    if (reader) {
      await run.page.execute(OPEN_NEWEST);
      await waitFor('the reader', () => run.page.execute(
        `return !!document.querySelector('.reader-body .markdown-body');`), { timeoutMs: 15000 });
      await sleep(1000);
    }
    const before = await run.page.execute(READ_FEED);
    await run.page.execute(LISTED_WATCH, [before.count + BURST]);
    const sent = Date.now();
    if (oneByOne) await run.service.commands(Array(BURST).fill('publish'));
    else await run.service.command(`burst ${BURST}`);
    const listed = await waitFor('the burst listed', () => run.page.execute('return window.__listed;'),
                                 { timeoutMs: 300000, everyMs: 200 });
    return { ms: listed.at - sent, longest: listed.longest, frameGap: listed.frameGap };
  } finally {
    await run.end();
  }
}

// velmora-headless signed in to a fresh feed_service, its live stream on: the time from the burst
// until it has printed every event of it.
async function headlessBurst() {
  const service = await startFeedService(SERVICE, LISTED);
  const child = spawn(HEADLESS, [], { env: { ...process.env, ...freshHome(service) },
                                      stdio: ['pipe', 'pipe', 'ignore'] });
  try {
    let online;
    const isOnline = new Promise((resolve) => { online = resolve; });
    // The history holds ids 1..LISTED; every later id is of the burst.
    let seen = 0;
    let finished;
    const done = new Promise((resolve) => { finished = resolve; });
    createInterface({ input: child.stdout }).on('line', (line) => {
      if (!line.includes('"news:')) return;
      const out = JSON.parse(line);
      if (out.event === 'news:stream' && out.payload?.state === 'online') online();
      if (out.event === 'news:event' && out.payload.id > LISTED) {
        seen += 1;
        if (seen === BURST) finished(Date.now());
      }
    });
    child.stdin.write('{"id":1,"cmd":"start_stream"}\n');
    await withTimeout(isOnline, 30000, 'velmora-headless online');
    await streamConnected(service);
    await sleep(1000);
    const sent = Date.now();
    await service.command(`burst ${BURST}`);
    return (await withTimeout(done, 300000, 'the burst in velmora-headless')) - sent;
  } finally {
    child.stdin.end();
    child.kill('SIGTERM');
    service.stop();
  }
}

async function burstBenchmark() {
  const pages = Object.fromEntries(Object.keys(BURST_KINDS).map((kind) => [kind, []]));
  const native = [];
  for (let round = 0; round < BURSTS; round += 1) {
    log(`burst round ${round + 1}`);
    native.push(await headlessBurst());
    for (const kind of Object.keys(BURST_KINDS)) pages[kind].push(await pageBurst(kind));
  }
  for (const [kind, page] of Object.entries(pages)) {
    const gap = median(page.map((p) => p.frameGap));
    const worst = Math.max(...page.map((p) => p.frameGap));
    let line = `burst of ${BURST} live messages, ${kind}: longest frame gap, worst of ` +
               `${page.length} runs ${Math.round(worst)} ms (goal <= 100, ` +
               `${verdict(worst, 100)}; median ${Math.round(gap)} ms), each ` +
               `${ms(page.map((p) => p.frameGap))}; the timer ` +
               `probe's longest stall ${ms(page.map((p) => p.longest))} ms; listed in ` +
               `${ms(page.map((p) => p.ms))} ms`;
    if (!BURST_KINDS[kind].oneByOne) {
      const ratio = median(page.map((p) => p.ms)) / median(native);
      line += `; until all are listed over velmora-headless printing them all: ${fmt(ratio)} ` +
              `(goal <= 1.5, ${verdict(ratio, 1.5)}), against ${ms(native)} ms`;
    }
    console.log(line);
  }
}

if (PARTS.includes('bodies') || PARTS.includes('long')) await bodiesAndLong();
if (PARTS.includes('reopened') || PARTS.includes('bounds')) await reopenedAndBounds();
if (PARTS.includes('titles')) await titlesBenchmark();
if (PARTS.includes('burst')) await burstBenchmark();
