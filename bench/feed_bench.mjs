// The feed benchmarks: the workspace's live list in the real web view with a long history
// against the same list with a short one, and the whole program idle against a bare WebKitGTK
// program. Every figure is a ratio of two measurements taken in the same run.
//
//   insert   one live message published on the service, from its event reaching the page to
//            the frame that shows it painted, with 5,000 messages listed over with 100. The
//            figure is the page's main-thread work for it: the event's script (store, alert
//            chain, Vue's update) up to its last chained microtask, plus the rendering update
//            that follows (from the next animation frame's start until a task queued there
//            runs, after layout and paint). The wait for the frame clock in between is left
//            out: it is the same for every list and would only pull the ratio towards 1. The
//            wall time from arrival to painted is printed too. Each message is recalled again
//            before the next one, so the list keeps its length; the first message of a run is
//            not counted (it also starts the audio output for the chime). Goal <= 1.5.
//   scroll   the list scrolled from its top to its bottom, 240 px each animation frame (a fast
//            wheel), with 5,000 messages over 100: the mean frame time (time between animation
//            frames, what the user sees) and, beside it, the main-thread work of a frame (from
//            the scroll event or the frame's start until a task queued in the frame runs).
//            The short list is scrolled again until it has as many frames as a fair sample.
//            Goal <= 1.5.
//   memory   the PSS of the program's whole process tree and the page's JavaScript heap (the
//            sizes of all live objects in a heap snapshot that WebKit's inspector takes after a
//            full collection), each with 5,000 messages over 100, read after the list was
//            loaded and scrolled through. WebDriver's automation cannot share the inspector, so
//            these runs are separate ones of the program alone, serving its inspector through
//            WEBKIT_INSPECTOR_HTTP_SERVER and driven through it. Reported, no goal.
//   idle     the program signed in with its workspace shown (a 100-message feed, the live
//            stream connected, the service's keep-alive ping every 15 s, no new message) for
//            30 s: the CPU time of its whole process tree (UI, web and network processes, and
//            any sandbox helpers between) from /proc, as a share of one core, over the same for
//            bare_webkit showing a static page (static_page.html) the same way. Goal: the
//            program at most 1 % of a core; printed with the ratio and the processes' parts.
//            A further run with the inspector's timeline lists what the page itself ran over
//            30 s of the same idle (timers, animation frames, events, repaints).
//   caret    the program signed out at its sign-in card for 30 s, started more than the caret's
//            10 s blink timeout after the last input: the CPU time of its whole process tree
//            with the account field focused (where the card starts, its caret shown) over the
//            same with focus moved to a button (two Tabs: the password field's eye button). Goal: the focused card at most 1 % of
//            a core; printed with the ratio and, for scale, the focused card's share in the
//            first seconds after a key press, while its caret still blinks.
//
// How the feed gets its length: feed_service holds N messages of history (see feed_service.cc);
// the program starts signed in (a token of the service in settings.json, as after a sign-in)
// with empty caches, shows the first page (50) and is then scrolled to the bottom of its list
// again and again, each time loading the next older page of 50 ("继续下滑加载更早资讯"), as a
// user reading back through the history would, until the service has no older page. Each size
// runs in its own program with fresh settings, cache and page storage.
//
// usage: node feed_bench.mjs VELMORA BARE_WEBKIT FEED_SERVICE STATIC_DIR
// Run by feed_bench.sh, which provides the display, the session bus and the home folders.
// FEED_BENCH_ROUNDS (default 3) sets how many times each size and each idle program runs;
// FEED_BENCH_PARTS, FEED_BENCH_LARGE and FEED_BENCH_RAW are for looking into a figure (below).

import { spawn } from 'node:child_process';
import {
  closeSync, openSync, readdirSync, readFileSync, writeFileSync,
} from 'node:fs';
import { fileURLToPath } from 'node:url';

import { WebDriver, freePort, sleep, waitFor } from '../tests/desktop/webdriver.mjs';
import {
  CLK_TCK, READ_FEED, freshHome, inspectPage, inspectorDriver, jsHeapBytes, loadAll,
  scrollPass, scrollThrough, startBare, startFeedService as startService, toTop, treeTicks,
  waitWorkspace,
} from './feed_run.mjs';
import { alive, endTree, processTree, treePss } from './proc_tree.mjs';
import { key, shownWindows } from '../tests/desktop/xwin.mjs';

const [APP, BARE, SERVICE, STATIC_DIR] = process.argv.slice(2);
const startFeedService = (count) => startService(SERVICE, count);
const RUN_DIR = process.env.VELMORA_RUN_DIR;
const LAUNCHER = fileURLToPath(new URL('../tests/desktop/launch_velmora.sh', import.meta.url));

const SMALL = 100;
// FEED_BENCH_LARGE replaces the long list's length for a quick trial run.
const LARGE = Number(process.env.FEED_BENCH_LARGE ?? 5000);
const ROUNDS = Number(process.env.FEED_BENCH_ROUNDS ?? 3);
const INSERTS = 20;
const SCROLL_STEP_PX = 240;
const MIN_SCROLL_FRAMES = 600;
const IDLE_SECONDS = 30;
// Time given to a freshly shown workspace to finish loading and its one-off animations to end
// before the idle window starts.
const IDLE_SETTLE_MS = 10000;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;
const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const log = (text) => process.stderr.write(`feed bench: ${text}\n`);

// ---- processes ----

// On-CPU time of each thread of the tree in ns (schedstat), keyed "process/thread id", with
// the names "process/thread".
function treeThreads(root) {
  const threads = new Map();
  for (const pid of processTree(root)) {
    try {
      const owner = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      for (const tid of readdirSync(`/proc/${pid}/task`)) {
        try {
          const stat = readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8');
          const ns = Number(stat.split(' ')[0]);
          const thread = readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
          threads.set(`${pid}/${tid}`, { name: `${owner}/${thread}`, ns });
        } catch {
          // Ended meanwhile.
        }
      }
    } catch {
      // Ended meanwhile.
    }
  }
  return threads;
}

// ---- the program ----

// Records, for each live message event, the work and wall times described at the top.
const RECORD_INSERTS = `
window.__benchInserts = [];
const previous = window.__velmoraEvent;
window.__velmoraEvent = (name, payload) => {
  const kind = payload && (payload.type ?? 'message');
  if (name !== 'news:event' || kind !== 'message') return previous(name, payload);
  const t0 = performance.now();
  previous(name, payload);
  const dispatched = performance.now();
  let chain = Promise.resolve();
  for (let i = 0; i < 16; i += 1) chain = chain.then(() => {});
  chain.then(() => {
    const scripted = performance.now();
    requestAnimationFrame(() => {
      const frame = performance.now();
      setTimeout(() => {
        const painted = performance.now();
        window.__benchInserts.push({
          id: payload.id,
          work: (scripted - t0) + (painted - frame),
          wall: painted - t0,
          dispatch: dispatched - t0,
          script: scripted - t0,
          render: painted - frame,
          shown: !!document.querySelector('.feed-card[data-id="' + payload.id + '"]'),
        });
      }, 0);
    });
  });
};
return null;`;

async function measureInserts(session, service, count) {
  await session.execute(RECORD_INSERTS);
  const results = [];
  // The first message also sets up the audio output for the chime (a one-off of the web
  // view's media back end, hundreds of ms on the main thread): it is not counted.
  for (let i = -1; i < INSERTS; i += 1) {
    const answer = await service.command('publish');
    const id = Number(answer.replace(/^published /, ''));
    if (!Number.isInteger(id)) throw new Error(`publish: ${answer}`);
    const result = await waitFor(`live message ${id} painted`, () => session.execute(
      `return window.__benchInserts.find((r) => r.id === arguments[0]) ?? null;`, [id]),
    { timeoutMs: 20000 });
    if (!result.shown) throw new Error(`live message ${id} is not on top of the list`);
    if (i >= 0) results.push(result);
    await service.command(`recall ${id}`);
    await waitFor(`message ${id} recalled`, async () => {
      const feed = await session.execute(READ_FEED);
      return feed.count === count;
    }, { timeoutMs: 20000 });
    // Past the alert chain's 800 ms sound rule, so each message is alerted alike.
    await sleep(1000);
  }
  return results;
}

// Scrolls the list top to bottom in animation frames; resolves with the frame intervals and
// the main-thread work of each frame.
async function measureScroll(session) {
  const intervals = [];
  const work = [];
  while (intervals.length < MIN_SCROLL_FRAMES) {
    const pass = await scrollPass(session, SCROLL_STEP_PX);
    intervals.push(...pass.intervals);
    work.push(...pass.work);
  }
  return { intervals, work };
}


// The timed run: the program under WebDriver.
async function feedRun(count) {
  const service = await startFeedService(count);
  const home = freshHome(service);
  const driver = await WebDriver.start({
    env: { ...process.env, ...home },
    logFile: `${RUN_DIR}/webdriver.log`,
  });
  try {
    const session = await driver.newSession(LAUNCHER);
    await waitWorkspace(session);
    await loadAll(session, count);
    await toTop(session);
    const inserts = await measureInserts(session, service, count);
    const scroll = await measureScroll(session);
    const pid = Number(readFileSync(`${RUN_DIR}/velmora.pid`, 'utf8'));
    const tree = processTree(pid);
    await session.close();
    await waitFor('the program to end', () => tree.every((p) => !alive(p)), { timeoutMs: 15000 });
    return { inserts, scroll };
  } finally {
    driver.stop();
    service.stop();
  }
}

// The memory run: the program on its own (WebDriver's automation cannot share the inspector),
// driven through its inspector: the list loaded, scrolled through once, then measured.
async function memoryRun(count) {
  const service = await startFeedService(count);
  const home = freshHome(service);
  const out = openSync(`${RUN_DIR}/velmora-memory.log`, 'a');
  const port = await freePort();
  const child = spawn(APP, [], {
    env: { ...process.env, ...home, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}` },
    stdio: ['ignore', out, out],
  });
  closeSync(out);
  let inspector;
  try {
    inspector = await inspectPage(port, /\/index\.html/);
    const page = inspectorDriver(inspector);
    await waitWorkspace(page);
    await loadAll(page, count);
    await scrollThrough(page);
    await sleep(3000);
    const { total: pss, parts: pssParts } = treePss(child.pid);
    const heap = await jsHeapBytes(inspector);
    return { pss, pssParts, heap };
  } finally {
    inspector?.close();
    await endTree(child);
    service.stop();
  }
}

// ---- idle ----

// CPU time of a process tree over IDLE_SECONDS, as a share of one core (0..1), and the
// processes that used any.
// Also each thread's share (threads alive at both ends, from schedstat), to tell what runs.
async function idleShare(pid) {
  const before = treeTicks(pid);
  const threadsBefore = treeThreads(pid);
  const started = process.hrtime.bigint();
  await sleep(IDLE_SECONDS * 1000);
  const after = treeTicks(pid);
  const threadsAfter = treeThreads(pid);
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  let ticks = 0;
  const byName = {};
  for (const [p, { name, ticks: t }] of after) {
    const used = t - (before.get(p)?.ticks ?? 0);
    ticks += used;
    byName[name] = (byName[name] ?? 0) + used;
  }
  const threads = {};
  for (const [key, { name, ns }] of threadsAfter) {
    const start = threadsBefore.get(key);
    if (!start) continue;
    threads[name] = (threads[name] ?? 0) + (ns - start.ns) / 1e9 / seconds;
  }
  return { share: ticks / CLK_TCK / seconds, ticks, byName, threads };
}

// The program on `home`, its output in RUN_DIR/velmora-NAME.log; resolves once its main window
// shows (the splash gone). The caller ends it.
async function startShown(home, name) {
  const out = openSync(`${RUN_DIR}/velmora-${name}.log`, 'a');
  const child = spawn(APP, [], { env: { ...process.env, ...home }, stdio: ['ignore', out, out] });
  closeSync(out);
  try {
    await waitFor('main to show', async () => {
      const shown = await shownWindows().catch(() => ({}));
      return shown.main && !shown.splash;
    }, { timeoutMs: 30000 });
  } catch (e) {
    await endTree(child);
    throw e;
  }
  return child;
}

async function idleVelmora() {
  const service = await startFeedService(SMALL);
  let child = null;
  try {
    child = await startShown(freshHome(service), 'idle');
    await waitFor('the live stream', async () =>
      Number((await service.command('streams')).replace(/^streams /, '')) > 0,
    { timeoutMs: 30000, everyMs: 250 });
    await sleep(IDLE_SETTLE_MS);
    return await idleShare(child.pid);
  } finally {
    if (child) await endTree(child);
    service.stop();
  }
}

// What the page itself does while the program idles, from the inspector's timeline over the
// same 30 s, in a run of its own (the inspector is not attached while CPU time is measured):
// the number of records of each kind (timers fired, animation frames, rendering frames, ...).
async function idlePageActivity() {
  const service = await startFeedService(SMALL);
  const home = freshHome(service);
  const out = openSync(`${RUN_DIR}/velmora-idle.log`, 'a');
  const port = await freePort();
  const child = spawn(APP, [], {
    env: { ...process.env, ...home, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}` },
    stdio: ['ignore', out, out],
  });
  closeSync(out);
  let inspector;
  try {
    inspector = await inspectPage(port, /\/index\.html/);
    await waitWorkspace(inspectorDriver(inspector));
    await sleep(IDLE_SETTLE_MS);
    const counts = {};
    const count = (record) => {
      counts[record.type] = (counts[record.type] ?? 0) + 1;
      for (const child of record.children ?? []) count(child);
    };
    inspector.onEvent('Timeline.eventRecorded', ({ record }) => count(record));
    await inspector.call('Timeline.enable');
    await inspector.call('Timeline.setInstruments', { instruments: ['Timeline'] });
    await inspector.call('Timeline.start');
    await sleep(IDLE_SECONDS * 1000);
    await inspector.call('Timeline.stop');
    return counts;
  } finally {
    inspector?.close();
    await endTree(child);
    service.stop();
  }
}

async function idleBare() {
  const child = await startBare(BARE, STATIC_DIR, 'static_page.html');
  try {
    await sleep(IDLE_SETTLE_MS);
    return await idleShare(child.pid);
  } finally {
    await endTree(child);
  }
}

// ---- the caret at the sign-in card ----

// GTK's caret blink timeout, which the program applies to its pages; the idle window starts
// well after it.
const CARET_TIMEOUT_MS = 10000;
const BLINK_WINDOW_S = 6;

// CPU share of the tree over `seconds`.
async function shareOver(pid, seconds) {
  const before = treeTicks(pid);
  const started = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const after = treeTicks(pid);
  let ticks = 0;
  for (const [p, { ticks: t }] of after) ticks += t - (before.get(p)?.ticks ?? 0);
  return ticks / CLK_TCK / (Number(process.hrtime.bigint() - started) / 1e9);
}

// The program at its sign-in card; `focused` keeps focus on the account field, otherwise two
// Tabs move it past the password field to its eye button. Answers {idle, blinking} shares (blinking only
// when focused: measured right after a Shift press, which types nothing).
async function caretRun({ focused }) {
  const service = await startFeedService(SMALL);
  let child = null;
  try {
    child = await startShown(freshHome(service, { signedIn: false }), 'caret');
    // The card has loaded the service's sign-in options and put focus on its first field.
    await sleep(3000);
    let blinking = null;
    if (focused) {
      await key('shift');
      blinking = await shareOver(child.pid, BLINK_WINDOW_S);
    } else {
      await key('Tab', 'Tab');
    }
    await sleep(CARET_TIMEOUT_MS + 2000);
    return { idle: await shareOver(child.pid, IDLE_SECONDS), blinking };
  } finally {
    if (child) await endTree(child);
    service.stop();
  }
}

async function caretBenchmark() {
  const runs = { focused: [], blurred: [] };
  raw.caret = runs;
  for (let round = 0; round < ROUNDS; round += 1) {
    log(`caret round ${round + 1}`);
    runs.focused.push(await caretRun({ focused: true }));
    runs.blurred.push(await caretRun({ focused: false }));
  }
  const focused = median(runs.focused.map((r) => r.idle));
  const blurred = median(runs.blurred.map((r) => r.idle));
  const floor = 1 / CLK_TCK / IDLE_SECONDS;
  const blinking = median(runs.focused.map((r) => r.blinking));
  console.log(`caret: ${IDLE_SECONDS} s at the sign-in card, more than ${CARET_TIMEOUT_MS / 1000} s ` +
              `after the last input, CPU of the whole process tree as a share of one core, median ` +
              `of ${ROUNDS}: account field focused ${pct(focused)} (goal <= 1 %, ` +
              `${verdict(focused, 0.01)}), focus on a button ${pct(blurred)}; focused / button ` +
              `${blurred < floor ? '>= ' : ''}${fmt(focused / Math.max(blurred, floor), 2)}; ` +
              `the focused card in its first ${BLINK_WINDOW_S} s after a key press, caret ` +
              `blinking: ${pct(blinking)}`);
}

// ---- main ----

const verdict = (ratio, goal) => (ratio <= goal ? 'goal met' : 'over the goal');
const fmt = (x, digits = 3) => x.toFixed(digits);
const pct = (share) => `${(share * 100).toFixed(2)} % of a core`;

// FEED_BENCH_PARTS picks any of "list", "idle" and "caret" (all by default); FEED_BENCH_RAW
// names a file that receives every measurement, for looking into a figure.
const PARTS = (process.env.FEED_BENCH_PARTS ?? 'list idle caret').split(/\s+/);
const raw = {};

async function listBenchmarks() {
  const runs = { [SMALL]: [], [LARGE]: [] };
  raw.runs = runs;
  for (let round = 0; round < ROUNDS; round += 1) {
    // Alternate the order, so that a drift of the machine's load favours neither size.
    const order = round % 2 === 0 ? [SMALL, LARGE] : [LARGE, SMALL];
    for (const count of order) {
      log(`round ${round + 1}: ${count} messages`);
      const timed = await feedRun(count);
      runs[count].push({ ...timed, ...(await memoryRun(count)) });
    }
  }

  const pooled = (count, pick) => runs[count].flatMap(pick);
  const insertWork = (c) => median(pooled(c, (r) => r.inserts.map((i) => i.work)));
  const insertWall = (c) => median(pooled(c, (r) => r.inserts.map((i) => i.wall)));
  const insertRatio = insertWork(LARGE) / insertWork(SMALL);
  console.log(`feed insert: one live message to its painted frame, main-thread work, ` +
              `${LARGE} listed / ${SMALL} listed, median of ${ROUNDS * INSERTS}: ` +
              `${fmt(insertRatio)} (goal <= 1.5, ${verdict(insertRatio, 1.5)}); wall time ` +
              `from arrival to painted: ${fmt(insertWall(LARGE) / insertWall(SMALL))}`);

  const intervals = (c) => pooled(c, (r) => r.scroll.intervals);
  const work = (c) => pooled(c, (r) => r.scroll.work);
  const scrollRatio = mean(intervals(LARGE)) / mean(intervals(SMALL));
  console.log(`feed scroll: top to bottom at ${SCROLL_STEP_PX} px a frame, mean frame time, ` +
              `${LARGE} listed / ${SMALL} listed (${intervals(LARGE).length} / ` +
              `${intervals(SMALL).length} frames): ${fmt(scrollRatio)} (goal <= 1.5, ` +
              `${verdict(scrollRatio, 1.5)}); 95th percentile frame time ` +
              `${fmt(quantile(intervals(LARGE), 0.95) / quantile(intervals(SMALL), 0.95))}; ` +
              `main-thread work of a frame, median ` +
              `${fmt(median(work(LARGE)) / median(work(SMALL)))}, 95th percentile ` +
              `${fmt(quantile(work(LARGE), 0.95) / quantile(work(SMALL), 0.95))}` +
              `; the short list's median work of a frame / a 60 Hz frame: ` +
              `${fmt(median(work(SMALL)) / (1000 / 60))}`);

  const memoryRatio = (pick) => median(runs[LARGE].map(pick)) / median(runs[SMALL].map(pick));
  console.log(`feed memory: ${LARGE} listed / ${SMALL} listed, median of ${ROUNDS}: page's ` +
              `JavaScript heap (live objects after a full collection) ` +
              `${fmt(memoryRatio((r) => r.heap))}; PSS of the program's process tree ` +
              `${fmt(memoryRatio((r) => r.pss))}`);
}

async function idleBenchmark() {
  const idle = { velmora: [], bare: [] };
  raw.idle = idle;
  for (let round = 0; round < ROUNDS; round += 1) {
    log(`idle round ${round + 1}`);
    idle.velmora.push(await idleVelmora());
    idle.bare.push(await idleBare());
  }
  const velmora = median(idle.velmora.map((r) => r.share));
  const bare = median(idle.bare.map((r) => r.share));
  // A tick (1/CLK_TCK s) is what /proc resolves: a bare program that used none counts as one.
  const floor = 1 / CLK_TCK / IDLE_SECONDS;
  const ratio = velmora / Math.max(bare, floor);
  // Which processes used it, summed over the rounds, as parts of the whole.
  const byName = {};
  let all = 0;
  for (const r of idle.velmora) {
    for (const [name, ticks] of Object.entries(r.byName)) {
      byName[name] = (byName[name] ?? 0) + ticks;
      all += ticks;
    }
  }
  const parts = Object.entries(byName).filter(([, t]) => t > 0).sort((x, y) => y[1] - x[1])
    .map(([name, t]) => `${name} ${fmt(t / all, 2)}`).join(', ');
  // The busiest threads of the median round, each as a share of one core.
  const middle = [...idle.velmora].sort((a, b) => a.share - b.share)[Math.floor(ROUNDS / 2)];
  const threads = Object.entries(middle.threads).sort((x, y) => y[1] - x[1]).slice(0, 4)
    .map(([name, share]) => `${name} ${pct(share)}`).join(', ');
  console.log(`idle: ${IDLE_SECONDS} s signed in with the workspace shown and no new message, ` +
              `CPU of the whole process tree as a share of one core, median of ${ROUNDS}: ` +
              `velmora ${pct(velmora)} (goal <= 1 %, ${verdict(velmora, 0.01)}), bare ` +
              `WebKitGTK on a static page ${pct(bare)}; velmora / bare ` +
              `${bare < floor ? '>= ' : ''}${fmt(ratio, 2)}; velmora's time by process: ` +
              `${parts || 'none'}; its busiest threads: ${threads || 'none'}`);
  const activity = await idlePageActivity();
  raw.pageActivity = activity;
  const kinds = Object.entries(activity).sort((x, y) => y[1] - x[1])
    .map(([kind, n]) => `${kind} ${n}`).join(', ');
  console.log(`idle, what the page ran in ${IDLE_SECONDS} s of the same idle (inspector timeline ` +
              `records, a separate run): ` +
              `${kinds || 'none: no timer, animation frame, event or repaint ran'}`);
}

try {
  if (PARTS.includes('list')) await listBenchmarks();
  if (PARTS.includes('idle')) await idleBenchmark();
  if (PARTS.includes('caret')) await caretBenchmark();
} finally {
  if (process.env.FEED_BENCH_RAW) writeFileSync(process.env.FEED_BENCH_RAW, JSON.stringify(raw));
}
