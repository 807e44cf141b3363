// The desktop benchmarks: the program against bare_webkit, a bare WebKitGTK program showing the
// same page, measured in the same run on the same display. Each figure is printed as a ratio.
//
//   memory    total PSS of the program and all its processes (WebKit's web and network
//             processes included) with the main window shown and the bubble and toast windows
//             created, over the bare program's total PSS showing the main page. Goal <= 1.1.
//             Only a page can ask for the toast, so the program runs under WebDriver for this;
//             what that automation costs is measured too (the program with its main window
//             only, with and without automation) and printed on a second line.
//   start-up  time from exec to the first painted splash frame, over the bare program's time to
//             its first painted frame of the same page. Both report that frame the same way:
//             the web view's first draw after the page's load finished (see bare_webkit.cc).
//             Goal <= 1.3.
//   start-up over a large cache
//             the same time to the first painted splash frame, signed in with 30 days'
//             retention over a cache of 1,000,000 messages (none expired), over the time signed
//             in over an empty cache. Set-up must not grow with the cache. Goal <= 1.1.
//
// usage: node desktop_bench.mjs VELMORA BARE_WEBKIT PAGES_DIR
// Run by desktop_bench.sh, which provides the display, the session bus and the home folders.

import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

import { WebDriver, sleep, waitFor } from '../tests/desktop/webdriver.mjs';
import { alive, endTree, processTree, treePss } from './proc_tree.mjs';
import { shownWindows } from '../tests/desktop/xwin.mjs';

const [APP, BARE, PAGES] = process.argv.slice(2);
const RUN_DIR = process.env.VELMORA_RUN_DIR;
const LAUNCHER = fileURLToPath(new URL('../tests/desktop/launch_velmora.sh', import.meta.url));

const MEMORY_RUNS = 3;
const STARTUP_RUNS = 7;
// How long each program runs with its page shown before its memory is read.
const SETTLE_MS = 3000;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// ---- processes ----

// Resolves with the CLOCK_MONOTONIC microseconds of the child's "first-paint-us" line.
function firstPaint(child) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('no first-paint line in 30 s')), 30000);
    child.stderr.on('data', (chunk) => {
      text += chunk;
      const m = text.match(/^first-paint-us (\d+)$/m);
      if (m) {
        clearTimeout(timer);
        resolve(BigInt(m[1]));
      }
    });
    child.once('exit', (code) => reject(new Error(`ended (${code}) before its first paint`)));
  });
}

// ---- memory ----

// The program under WebDriver once its page has ended the splash; with `presence`, the bubble
// and the toast are created and main is shown again.
async function automatedMemory({ presence }) {
  const driver = await WebDriver.start({ logFile: `${RUN_DIR}/webdriver.log` });
  try {
    const session = await driver.newSession(LAUNCHER);
    await waitFor('the splash to close', async () => (await session.handles()).length === 1,
                  { timeoutMs: 20000 });
    if (presence) {
      await session.call('set_bubble_enabled', { enabled: true });
      await waitFor('the toast', () => session.call('show_bubble_toast', {
        id: 1, title: '新资讯', channel: '宏观', urgent: false,
      }));
      await session.call('show_main_window');
      if ((await session.handles()).length !== 3) {
        throw new Error('expected main, bubble and toast');
      }
      await session.call('set_bubble_enabled', { enabled: false });  // for the next run
      await session.call('show_main_window');
    }
    await sleep(SETTLE_MS);
    const pid = Number(readFileSync(`${RUN_DIR}/velmora.pid`, 'utf8'));
    const tree = processTree(pid);
    const pss = treePss(pid).total;
    // The program ends with the session.
    await session.close();
    await waitFor('the program to end', () => tree.every((p) => !alive(p)), { timeoutMs: 10000 });
    return pss;
  } finally {
    driver.stop();
  }
}

// The program on its own once its page has ended the splash.
async function plainMemory() {
  const child = spawn(APP, [], { stdio: ['ignore', 'ignore', 'ignore'] });
  await waitFor('main to show', async () => {
    const shown = await shownWindows().catch(() => ({}));
    return shown.main && !shown.splash;
  }, { timeoutMs: 20000 });
  await sleep(SETTLE_MS);
  const pss = treePss(child.pid).total;
  await endTree(child);
  return pss;
}

async function bareMemory() {
  const child = spawn(BARE, [PAGES, 'index.html', '420', '680'],
                      { stdio: ['ignore', 'ignore', 'pipe'] });
  await firstPaint(child);
  await sleep(SETTLE_MS);
  const pss = treePss(child.pid).total;
  await endTree(child);
  return pss;
}

// ---- start-up ----

async function timeToFirstPaint(command, args, env) {
  const started = process.hrtime.bigint();  // CLOCK_MONOTONIC, in ns
  const child = spawn(command, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
  const paintedUs = await firstPaint(child);
  await endTree(child);
  await sleep(200);
  return Number(paintedUs * 1000n - started) / 1e6;
}

const velmoraStartup = () =>
  timeToFirstPaint(APP, [], { ...process.env, VELMORA_REPORT_FIRST_PAINT: '1' });
const bareStartup = () => timeToFirstPaint(BARE, [PAGES, 'splash.html', '720', '402'], process.env);

// ---- main ----

const verdict = (ratio, goal) => (ratio <= goal ? 'goal met' : 'over the goal');

const memory = { presence: [], bare: [], automated: [], plain: [] };
for (let i = 0; i < MEMORY_RUNS; i += 1) {
  memory.presence.push(await automatedMemory({ presence: true }));
  memory.bare.push(await bareMemory());
  memory.automated.push(await automatedMemory({ presence: false }));
  memory.plain.push(await plainMemory());
}
const memoryRatio = median(memory.presence) / median(memory.bare);
const automationRatio = median(memory.automated) / median(memory.plain);
const plainRatio = median(memory.plain) / median(memory.bare);
console.log(`desktop memory: PSS of velmora (main shown, bubble and toast created) / bare ` +
            `WebKitGTK (same page, one window), median of ${MEMORY_RUNS}: ` +
            `${memoryRatio.toFixed(3)} (goal <= 1.1, ${verdict(memoryRatio, 1.1)})`);
console.log(`desktop memory, parts of that: the WebDriver automation that creates the toast, ` +
            `velmora (main only) with / without it: ${automationRatio.toFixed(3)}; velmora ` +
            `alone with its main window only / bare WebKitGTK: ${plainRatio.toFixed(3)}`);

// One untimed start of each first: the files they read are then cached alike.
await velmoraStartup();
await bareStartup();
const startup = { velmora: [], bare: [] };
for (let i = 0; i < STARTUP_RUNS; i += 1) {
  startup.velmora.push(await velmoraStartup());
  startup.bare.push(await bareStartup());
}
const startupRatio = median(startup.velmora) / median(startup.bare);
console.log(`desktop start-up: exec to first painted splash frame, velmora / bare WebKitGTK, ` +
            `median of ${STARTUP_RUNS}: ${startupRatio.toFixed(3)} ` +
            `(goal <= 1.3, ${verdict(startupRatio, 1.3)})`);

// Signed in over a large cache vs an empty one (folders made by desktop_bench.sh).
const LARGE = process.env.VELMORA_LARGE_HOME;
const EMPTY = process.env.VELMORA_EMPTY_HOME;
if (LARGE && EMPTY && existsSync(`${LARGE}/data/net.orbenic.news/cache/news_bench.db`)) {
  const signedIn = (root) => ({
    ...process.env,
    XDG_CONFIG_HOME: `${root}/config`,
    XDG_DATA_HOME: `${root}/data`,
    VELMORA_REPORT_FIRST_PAINT: '1',
  });
  await timeToFirstPaint(APP, [], signedIn(LARGE));
  await timeToFirstPaint(APP, [], signedIn(EMPTY));
  const cached = { large: [], empty: [] };
  for (let i = 0; i < STARTUP_RUNS; i += 1) {
    cached.large.push(await timeToFirstPaint(APP, [], signedIn(LARGE)));
    cached.empty.push(await timeToFirstPaint(APP, [], signedIn(EMPTY)));
  }
  const cacheRatio = median(cached.large) / median(cached.empty);
  console.log(`desktop start-up signed in: exec to first painted splash frame over a ` +
              `1,000,000-row cache / over an empty cache, median of ${STARTUP_RUNS}: ` +
              `${cacheRatio.toFixed(3)} (goal <= 1.1, ${verdict(cacheRatio, 1.1)})`);
}
