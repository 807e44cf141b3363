// What texts of hostile shape or great length cost two page actions of the real program, against
// the test service over loopback, each as a ratio to the same action on an ordinary text measured
// in the same run:
//
//   poster   a click on "分享海报" in the reader until the poster's preview picture has loaded,
//            for a message whose title is `a` and 4,000 combining marks, `a` and 20,000 of them,
//            or 20,000 zero-width spaces, or whose body is `a` and 20,000 zero-width spaces,
//            over the same for a message with a plain title and body. Goal <= 2 each.
//   search   the first keystroke in the search box after seven live messages of 3.9 MB each
//            were listed, over the same after seven short ones: the page's work for it, the
//            input event's script (Vue's update included, up to a task queued after it) plus
//            the rendering update that follows (from the next animation frame's start until a
//            task queued there runs). The frame clock's wait in between is left out: it is the
//            same for both and would only pull the ratio towards 1. Goal <= 2.
//
// Medians of TEXT_BENCH_ROUNDS (default 5) runs each; TEXT_BENCH_ONLY=poster or search runs one of
// the two. Run by text_bench.sh, which provides the display, the session bus and the home folders.

import { performance } from 'node:perf_hooks';

import {
  clickText, signInDemo, sleep, startBooted, startService, stopProgram, waitFor, writeSettings,
} from '../tests/desktop/harness.mjs';

const ROUNDS = Number(process.env.TEXT_BENCH_ROUNDS ?? 5);
const ONLY = process.env.TEXT_BENCH_ONLY ?? '';
const GOAL = 2;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const verdict = (value) => (value <= GOAL ? 'goal met' : 'over the goal');

// A probe of a page that is held for seconds can time out: that is a "not yet".
const patient = (probe) => async () => {
  try {
    return await probe();
  } catch (e) {
    if (e?.name === 'TimeoutError') return null;
    throw e;
  }
};

const MARK = '\u0301';
const ZWSP = '\u200b';
const PLAIN_BODY = '分析人士指出，随着稳增长政策持续发力，内需回暖的迹象更加明显。';
const POSTER_CASES = [
  ['title a + 4,000 combining marks', { title: `a${MARK.repeat(4000)}`, body: PLAIN_BODY }],
  ['title a + 20,000 combining marks', { title: `a${MARK.repeat(20000)}`, body: PLAIN_BODY }],
  ['title of 20,000 zero-width spaces', { title: ZWSP.repeat(20000), body: PLAIN_BODY }],
  ['body a + 20,000 zero-width spaces', { title: '海报基准：正文', body: `a${ZWSP.repeat(20000)}` }],
];

// Waits for message `id` in the list, kept at its top where live messages show (a busy machine
// takes its time over seven 3.9 MB messages).
async function waitCard(session, id) {
  await waitFor(`card ${id}`, patient(() => session.execute(`
    const pane = document.querySelector('.feed-pane');
    if (pane) pane.scrollTop = 0;
    return !!document.querySelector('.feed-card[data-id="${id}"]');`)), { timeoutMs: 300000, everyMs: 200 });
}

// Opens message `id` in the reader.
async function openReader(session, id) {
  await waitCard(session, id);
  await session.execute(`document.querySelector('.feed-card[data-id="${id}"]').click(); return null;`);
  await session.waitFind('.reader-footer', { timeoutMs: 60000 });
}

async function closeReader(session) {
  await session.execute(`document.querySelector('.reader-overlay')?.click(); return null;`);
  await waitFor('the reader to close', patient(async () =>
    (await session.findAll('.reader-footer')).length === 0), { timeoutMs: 60000 });
}

// One poster: the click on "分享海报" until the preview has loaded, then the dialog closed.
async function posterOnce(session) {
  await session.execute(`
    const b = window.__textBench = { t0: null };
    const button = [...document.querySelectorAll('.reader-footer button')]
      .find((el) => el.textContent.trim() === '分享海报');
    button.addEventListener('click', () => { b.t0 = performance.now(); },
                            { capture: true, once: true });
    return null;`);
  await clickText(session, '.reader-footer button', '分享海报');
  const ms = await waitFor('the poster preview', patient(() => session.execute(`
    const b = window.__textBench;
    const img = document.querySelector('.poster-preview img');
    if (b.t0 === null || !img || !img.complete || img.naturalHeight === 0) return null;
    b.t1 ??= performance.now();
    return b.t1 - b.t0;`)), { timeoutMs: 600000, everyMs: 10 });
  await session.execute(`document.querySelector('.poster-head .icon-button').click(); return null;`);
  await waitFor('the poster to close', async () => (await session.findAll('.poster-card')).length === 0);
  return ms;
}

async function posterMedian(session, id) {
  await openReader(session, id);
  const times = [];
  for (let i = 0; i < ROUNDS + 1; i += 1) {
    const ms = await posterOnce(session);
    if (i > 0) times.push(ms); // the first one is a warm-up
  }
  await closeReader(session);
  return median(times);
}

// The page's work for one keystroke: the input event's script up to a task queued after it, and
// the rendering update of the next frame up to a task queued in it.
const KEYSTROKE = `
const done = arguments[arguments.length - 1];
const box = document.querySelector('.global-search input');
box.focus();
const t0 = performance.now();
box.value = arguments[0];
box.dispatchEvent(new InputEvent('input', { bubbles: true, data: arguments[0], inputType: 'insertText' }));
setTimeout(() => {
  const script = performance.now() - t0;
  requestAnimationFrame(() => {
    const t2 = performance.now();
    setTimeout(() => done({ script, render: performance.now() - t2 }), 0);
  });
}, 0);`;

async function keystroke(session, text) {
  return session.executeAsync(KEYSTROKE, [text]);
}

async function clearSearch(session) {
  await session.executeAsync(`
    const done = arguments[arguments.length - 1];
    const box = document.querySelector('.global-search input');
    box.value = '';
    box.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'deleteContentBackward' }));
    requestAnimationFrame(() => setTimeout(done, 0));`);
}

// Publishes seven messages with bodies from `body(i)`, waits for them in the list and for the
// page to rest, times the first keystroke and recalls the seven again.
async function firstKeystroke(session, service, label, body) {
  const ids = [];
  for (let i = 0; i < 7; i += 1) ids.push(await service.publish({ title: `${label} ${i}`, body: body(i) }));
  await waitCard(session, ids.at(-1));
  // What the page does with new messages when they come is not the keystroke's.
  await sleep(8000);
  const { script, render } = await keystroke(session, '龘');
  await clearSearch(session);
  for (const id of ids) await service.recall(id);
  await waitFor('the seven recalled', patient(() => session.execute(
    `return !document.querySelector('.feed-card[data-id="${ids[0]}"]');`)), { timeoutMs: 60000 });
  await sleep(1000);
  return script + render;
}

// ---- main ----

const service = await startService(['--publish-every', '0']);
writeSettings({ server_url: service.url, bubble_enabled: false });
const program = await startBooted();
const { session } = program;
try {
  await signInDemo(session, service.url);
  await session.waitFind('.feed-card', { timeoutMs: 15000 });

  if (ONLY !== 'search') {
    const plainId = await service.publish({ title: '海报基准：普通标题', body: PLAIN_BODY });
    for (const [name, fields] of POSTER_CASES) {
      const id = await service.publish(fields);
      // The plain poster beside each case, so that a busy machine weighs on both alike.
      const plain = await posterMedian(session, plainId);
      const ms = await posterMedian(session, id);
      const ratio = ms / plain;
      console.log(`poster, ${name}: click to preview / plain title, median of ${ROUNDS}: ` +
                  `${ratio.toFixed(3)} (${ms.toFixed(0)} ms over ${plain.toFixed(0)} ms; goal <= ${GOAL}, ` +
                  `${verdict(ratio)})`);
    }
  }

  if (ONLY !== 'poster') {
    const BIG = 3.9e6;
    const sentence = '市场分析 Market Analysis：随着**稳增长**政策持续发力，[内需](https://example.com/a)回暖。\n\n';
    const bigBody = (i) => `${i} ${sentence.repeat(Math.ceil(BIG / Buffer.byteLength(sentence)))}`;
    const shortBody = (i) => `${i} ${sentence}`;
    const shorts = [];
    const bigs = [];
    for (let i = 0; i < ROUNDS; i += 1) {
      shorts.push(await firstKeystroke(session, service, `短 ${i}`, shortBody));
      bigs.push(await firstKeystroke(session, service, `长 ${i}`, bigBody));
      if (process.env.TEXT_BENCH_RAW) {
        console.log(`search raw: short ${shorts.at(-1).toFixed(1)} ms, long ${bigs.at(-1).toFixed(1)} ms`);
      }
    }
    const ratio = median(bigs) / median(shorts);
    console.log(`search: first keystroke with seven 3.9 MB messages listed / seven short ones, ` +
                `median of ${ROUNDS}: ${ratio.toFixed(3)} (${median(bigs).toFixed(1)} ms over ` +
                `${median(shorts).toFixed(1)} ms; goal <= ${GOAL}, ${verdict(ratio)})`);
  }
} finally {
  await stopProgram(program);
  service.stop();
}
