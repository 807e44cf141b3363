// What the first new-message sound after a start costs, in the real program signed in to
// feed_service. Each figure is a ratio of two measurements taken in the same run: the same with
// the sound switched off (the tray's mute item, before anything is published). Every run is a
// fresh program, so each sound measured is the first of its process.
//
//   shown    the first live message with the workspace shown: the longest gap between two
//            animation frames from the publish until a second after the card is listed. Goal:
//            <= 100 ms and <= 1.5 x the same with sound off.
//   closed   the same with the main window closed (bubble off: a system notification): the time
//            from the publish until the notification is asked of the notification server (the
//            Notify call on the session bus, watched by dbus-monitor). Goal: <= 1 s; printed over
//            the same with sound off.
//   burst    2,000 live messages in one go as the first news of the session: the longest frame
//            gap from the burst until a second after all are listed. Goal <= 1.5 x sound off.
//   page     what an audio output started by the page itself costs (the other way to a quick
//            first sound: opening it early, while the splash shows or the workspace rests): the
//            longest frame gap while the page's first audio context starts a silent buffer, over
//            the longest gap of the same page with nothing to do. Printed, no goal.
//
// The median of SOUND_BENCH_ROUNDS (3) runs of each counts. SOUND_BENCH_PARTS picks parts.
//
// usage: node sound_bench.mjs VELMORA BARE_WEBKIT FEED_SERVICE STATIC_DIR
// Run by sound_bench.sh, which provides the display, the session bus and the home folders.

import { spawn } from 'node:child_process';
import { closeSync, openSync, readFileSync } from 'node:fs';

import { sleep, waitFor } from '../tests/desktop/webdriver.mjs';
import { closeWindow, shownWindows } from '../tests/desktop/xwin.mjs';
import { READ_FEED, startSignedIn } from './feed_run.mjs';
import { endTree } from './proc_tree.mjs';

const [APP, , SERVICE] = process.argv.slice(2);
const RUN_DIR = process.env.VELMORA_RUN_DIR;
const ROUNDS = Number(process.env.SOUND_BENCH_ROUNDS ?? 3);
const PARTS = (process.env.SOUND_BENCH_PARTS ?? 'shown closed burst page').split(/\s+/);
const LISTED = 100;
const BURST = 2000;

const log = (text) => process.stderr.write(`sound bench: ${text}\n`);
const fmt = (x, digits = 2) => x.toFixed(digits);
const verdict = (ok) => (ok ? 'goal met' : 'over the goal');
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const each = (values) => values.map((v) => Math.round(v)).join(' ');

// In the page: the longest gap between two animation frames since the last reset.
const PROBE = `
window.__frames = { longest: 0, last: null };
const frame = (now) => {
  const f = window.__frames;
  if (f.last !== null) f.longest = Math.max(f.longest, now - f.last);
  f.last = now;
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
return null;`;
const RESET = 'window.__frames.longest = 0; window.__frames.last = null; return null;';

// In the page: keeps the time the feed first lists arguments[0] messages, then lets the probe
// run on for a second.
const LISTED_WATCH = `
const [count] = arguments;
window.__listed = null;
const frame = () => {
  const shown = parseInt(document.querySelector('.feed-count')?.textContent ?? '', 10);
  if (shown >= count) {
    const at = Date.now();
    setTimeout(() => { window.__listed = { at, frameGap: window.__frames.longest }; }, 1000);
    return;
  }
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
return null;`;

// In the page: what the page's own audio output costs it to start, as the pages' sounds once
// started it: a new audio context resumed (a context made without a user gesture starts
// suspended) and a silent buffer played on it; the probe runs on for a second once the context
// runs (or has not in 30 s).
const PAGE_OUTPUT = `
const context = new AudioContext();
context.resume().catch(() => {});
const source = context.createBufferSource();
source.buffer = context.createBuffer(1, 128, context.sampleRate);
source.connect(context.destination);
source.start();
const began = performance.now();
const done = () => {
  if (context.state !== 'running' && performance.now() - began < 30000) {
    setTimeout(done, 50);
    return;
  }
  setTimeout(() => {
    window.__started = { gap: window.__frames.longest, state: context.state };
  }, 1000);
};
done();
return null;`;

async function streamOn(run) {
  await waitFor('the live stream', async () =>
    Number((await run.service.command('streams')).replace(/^streams /, '')) > 0,
  { timeoutMs: 30000, everyMs: 250 });
}

// A fresh program signed in with the stream on, the probe running and the sound on or off.
async function start(name, sound) {
  const run = await startSignedIn(APP, SERVICE, LISTED, name);
  try {
    await streamOn(run);
    await run.page.execute(PROBE);
    // The tray's mute item; its toast is gone before anything is measured.
    if (!sound) await run.page.execute(`window.__velmoraEvent('app:toggle-sound', null); return null;`);
    await sleep(5000);
  } catch (e) {
    await run.end();
    throw e;
  }
  return run;
}

// Publishes `what` and answers the longest frame gap until a second after `count` more are listed.
async function frameGapOf(run, what, count) {
  const before = await run.page.execute(READ_FEED);
  await run.page.execute(RESET);
  await run.page.execute(LISTED_WATCH, [before.count + count]);
  await run.service.command(what);
  const listed = await waitFor('listed', () => run.page.execute('return window.__listed;'),
                               { timeoutMs: 300000, everyMs: 200 });
  return listed.frameGap;
}

async function shownRun(sound) {
  const run = await start(`shown-${sound ? 'on' : 'off'}`, sound);
  try {
    return await frameGapOf(run, 'publish', 1);
  } finally {
    await run.end();
  }
}

async function burstRun(sound) {
  const run = await start(`burst-${sound ? 'on' : 'off'}`, sound);
  try {
    return await frameGapOf(run, `burst ${BURST}`, BURST);
  } finally {
    await run.end();
  }
}

async function pageRun() {
  const run = await start('page', true);
  try {
    await run.page.execute(RESET);
    await sleep(1000);
    const idle = await run.page.execute('return window.__frames.longest;');
    await run.page.execute(RESET);
    await run.page.execute(PAGE_OUTPUT);
    const started = await waitFor('the page output', () => run.page.execute(
      'return window.__started ?? null;'), { timeoutMs: 60000, everyMs: 200 });
    if (started.state !== 'running') log(`the page's audio context is ${started.state}`);
    return { idle, started: started.gap };
  } finally {
    await run.end();
  }
}

// The notification server of the bench's session bus, and the times (epoch ms) of the Notify
// calls that reach it.
async function startNotifications() {
  const file = `${RUN_DIR}/notify-${Date.now()}.log`;
  const out = openSync(file, 'a');
  const monitor = spawn('dbus-monitor', ['--session',
    "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"],
  { stdio: ['ignore', out, out] });
  const server = spawn('dunst', [], { stdio: 'ignore' });
  closeSync(out);
  await sleep(1000);
  return {
    times: () => [...readFileSync(file, 'utf8').matchAll(/^method call time=(\d+\.\d+) .*member=Notify$/gm)]
      .map((m) => Number(m[1]) * 1000),
    async stop() {
      await endTree(server);
      await endTree(monitor);
    },
  };
}

async function closedRun(sound) {
  const notifications = await startNotifications();
  const run = await start(`closed-${sound ? 'on' : 'off'}`, sound);
  try {
    let main;
    await waitFor('main to show', async () => {
      ({ main } = await shownWindows());
      return main !== undefined;
    }, { timeoutMs: 15000, everyMs: 200 });
    await closeWindow(main);
    await waitFor('main to hide', async () => !(await shownWindows()).main,
                  { timeoutMs: 15000, everyMs: 200 });
    await sleep(3000);
    const seen = notifications.times().length;
    const sent = Date.now();
    await run.service.command('publish');
    const [at] = await waitFor('the notification', () => {
      const times = notifications.times().slice(seen);
      return times.length > 0 ? times : undefined;
    }, { timeoutMs: 60000, everyMs: 50 });
    return at - sent;
  } finally {
    await run.end();
    await notifications.stop();
  }
}

async function pairs(name, runOnce) {
  const on = [];
  const off = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    log(`${name} round ${round + 1}`);
    on.push(await runOnce(true));
    off.push(await runOnce(false));
  }
  return { on, off, ratio: median(on) / Math.max(median(off), 1) };
}

if (PARTS.includes('shown')) {
  const { on, off, ratio } = await pairs('shown', shownRun);
  const ok = median(on) <= 100 && ratio <= 1.5;
  console.log(`first live message, window shown: longest frame gap with sound over sound off ` +
              `${fmt(ratio)} (goal <= 1.5 and <= 100 ms, ${verdict(ok)}); sound on ` +
              `${each(on)} ms, off ${each(off)} ms`);
}
if (PARTS.includes('closed')) {
  const { on, off, ratio } = await pairs('closed', closedRun);
  console.log(`first live message, window closed: notification asked for after ` +
              `${Math.round(median(on))} ms (goal <= 1000, ${verdict(median(on) <= 1000)}), ` +
              `over sound off ${fmt(ratio)}; sound on ${each(on)} ms, off ${each(off)} ms`);
}
if (PARTS.includes('burst')) {
  const { on, off, ratio } = await pairs('burst', burstRun);
  console.log(`${BURST} live messages as the first news: longest frame gap with sound over ` +
              `sound off ${fmt(ratio)} (goal <= 1.5, ${verdict(ratio <= 1.5)}); sound on ` +
              `${each(on)} ms, off ${each(off)} ms`);
}
if (PARTS.includes('page')) {
  const runs = [];
  for (let round = 0; round < ROUNDS; round += 1) runs.push(await pageRun());
  const ratio = median(runs.map((r) => r.started)) / Math.max(median(runs.map((r) => r.idle)), 1);
  console.log(`an audio output started in the page: longest frame gap over the idle page's ` +
              `${fmt(ratio)} (printed; the program's sounds play off the page); started ` +
              `${each(runs.map((r) => r.started))} ms, idle ${each(runs.map((r) => r.idle))} ms`);
}
