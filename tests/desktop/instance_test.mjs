// One running copy per settings folder: a second start of the program with the same folders
// brings the running copy's main window forward and ends at once, writing nothing; once the
// running copy has been killed outright, the next start runs by itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync, readlinkSync, realpathSync, statSync } from 'node:fs';
import { join } from 'node:path';

import {
  APP, RUN_DIR, X, waitFor, waitHidden, waitShown, shownNow, startService, startBooted,
  stopProgram, writeSettings, signInDemo,
} from './harness.mjs';

const SETTINGS = join(process.env.XDG_CONFIG_HOME, 'net.orbenic.news', 'settings.json');
const PROGRAM = realpathSync(APP);

let service;
let program;

before(async () => {
  service = await startService();
  writeSettings({ server_url: service.url, bubble_enabled: true });
  program = await startBooted();
});
after(async () => {
  await stopProgram(program).catch(() => {});
  service?.stop();
});

const runningPid = () => Number(readFileSync(join(RUN_DIR, 'velmora.pid'), 'utf8'));

// The processes running the program itself (its web processes are other executables).
function programProcesses() {
  const found = [];
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`) === PROGRAM) found.push(Number(pid));
    } catch {
      // Gone, or not ours to read.
    }
  }
  return found;
}

// Starts the program a second time, as a user would from the launcher: {code, stderr, ms}.
async function startAgain(timeoutMs = 15000) {
  const t0 = Date.now();
  const child = spawn(APP, [], { env: process.env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const code = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`the second start did not end within ${timeoutMs} ms`));
    }, timeoutMs);
    child.once('exit', (c) => { clearTimeout(timer); resolve(c); });
  });
  return { code, stderr, ms: Date.now() - t0 };
}

const activeWindow = async () =>
  parseInt((await X.x('xprop', '-root', '_NET_ACTIVE_WINDOW')).split('#')[1] ?? '0', 16);

// Shown by the window manager, mapped on screen and the active window: what the user waits for.
async function waitMainInFront(timeoutMs = 10000) {
  return waitFor('the main window to be shown, mapped and active', async () => {
    const id = (await shownNow()).main;
    if (!id) return false;
    const { viewable } = await X.geometry(id).catch(() => ({}));
    return viewable && (await activeWindow()) === parseInt(id, 16) ? id : false;
  }, { timeoutMs });
}

const settingsFile = () => ({ text: readFileSync(SETTINGS, 'utf8'), mtime: statSync(SETTINGS).mtimeMs });

// Each way the main window can be out of sight before the second start, and what it shows then.
const CASES = [
  {
    what: 'closed to the tray while signed out: the sign-in card comes back',
    async hide(id) {
      await X.closeWindow(id);
      await waitHidden('main');
    },
    page: '.login-card',
  },
  {
    what: 'minimised while signed in: the workspace comes back',
    async prepare() {
      await signInDemo(program.session, service.url);
    },
    async hide(id) {
      // Asked again until it is: the window may still be brought forward by the sign-in just
      // before, which undoes a minimise that came first.
      await waitFor('the main window to be unmapped', async () => {
        if (!(await X.geometry(id)).viewable) return true;
        await X.x('xdotool', 'windowminimize', id);
        return false;
      }, { timeoutMs: 20000, everyMs: 500 });
    },
    page: '.app-shell',
  },
];

for (const c of CASES) {
  test(`a second start brings the running copy forward and ends: ${c.what}`, async () => {
    await c.prepare?.();
    await waitShown('main', 10000);
    const id = await waitMainInFront();
    await c.hide(id);
    const pid = runningPid();
    const before = settingsFile();

    const second = await startAgain();
    assert.equal(second.code, 0, `the second start ends with 0 (${second.stderr})`);
    assert.match(second.stderr, /已在运行/);

    assert.equal(await waitMainInFront(), id, 'the running copy\'s own main window');
    await program.session.waitFind(c.page);
    assert.equal((await shownNow()).bubble, undefined, 'the bubble gives way to the main window');
    assert.deepEqual(programProcesses(), [pid], 'one copy of the program runs');
    assert.deepEqual(settingsFile(), before, 'settings.json is left as it was');
  });
}

test('after the running copy is killed outright, a new start runs', async () => {
  const pid = runningPid();
  const oldMain = (await shownNow()).main;
  process.kill(pid, 'SIGKILL');
  await waitFor('the killed copy to be gone',
    async () => !programProcesses().includes(pid) && (await shownNow()).main !== oldMain,
    { timeoutMs: 10000 });
  await stopProgram(program).catch(() => {});

  program = await startBooted();
  const id = await waitMainInFront(15000);
  assert.notEqual(id, oldMain);
  assert.deepEqual(programProcesses(), [runningPid()], 'the new start is the one copy');
  await program.session.waitFind('.login-card, .app-shell', { timeoutMs: 15000 });
});
