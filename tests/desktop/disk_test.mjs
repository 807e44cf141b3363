// A full disk on the real program: its configuration and data folders are small tmpfs mounts
// that the test fills up once the user is signed in. Every failed save reaches the page as a toast
// with the system's own error text, no success is claimed, and once there is room again
// everything works as before. Sign-out always signs out: on a full disk the stored sign-in is
// removed all the same, and where the settings folder is read-only the page says so in Chinese
// with what the user can do. Live messages that cannot be cached are still shown, and the
// failure is said once. Mounting needs root; elsewhere the file is skipped.
// A cache cut in half is set aside at the next start and filled again.
// Screenshots: ARTIFACTS/disk-full-save.png, disk-full-sign-out.png, read-only-sign-out.png,
// disk-full-cache.png.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  closeSync, mkdirSync, openSync, readFileSync, rmSync, statSync, truncateSync, writeSync,
} from 'node:fs';

import {
  RECORD_EVENTS, RUN_DIR, startService, startBooted, stopProgram, writeSettings, shotMain, waitFor,
  clickText, signInDemo, exitCode,
} from './harness.mjs';

const NO_SPACE = 'No space left on device (os error 28)';
const CONFIG = `${process.env.XDG_CONFIG_HOME}/net.orbenic.news`;
const DATA = `${process.env.XDG_DATA_HOME}/net.orbenic.news`;
const SETTINGS = `${CONFIG}/settings.json`;

const mounted = [];
let skip = false;

// A tmpfs of `size` over `dir`; false where mounting is not allowed.
function mountSmall(dir, size) {
  mkdirSync(dir, { recursive: true });
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${size},mode=0700`, 'tmpfs', dir],
      { stdio: 'ignore' });
  } catch {
    return false;
  }
  mounted.push(dir);
  return true;
}

// Writes a file into `dir` until the file system has no room left.
function fillUp(dir) {
  const fd = openSync(`${dir}/filler`, 'w');
  const block = Buffer.alloc(64 * 1024, 120);
  try {
    for (;;) writeSync(fd, block);
  } catch (e) {
    if (e.code !== 'ENOSPC') throw e;
  } finally {
    closeSync(fd);
  }
  // The last few bytes of a block that did not fit.
  const small = openSync(`${dir}/filler-tail`, 'w');
  try {
    for (;;) writeSync(small, Buffer.alloc(512, 120));
  } catch (e) {
    if (e.code !== 'ENOSPC') throw e;
  } finally {
    closeSync(small);
  }
}

function makeRoom(dir) {
  rmSync(`${dir}/filler`, { force: true });
  rmSync(`${dir}/filler-tail`, { force: true });
}

const tokenOnDisk = () => JSON.parse(readFileSync(SETTINGS, 'utf8')).token;

let service;
let program;

before(async () => {
  skip = !mountSmall(CONFIG, '512k') || !mountSmall(DATA, '8m');
  if (skip) return;
  service = await startService();
  writeSettings({ server_url: service.url, bubble_enabled: false });
  program = await startBooted();
  await signInDemo(program.session, service.url);
  await program.session.waitFind('.feed-card', { timeoutMs: 15000 });
});

after(async () => {
  await stopProgram(program);
  service?.stop();
  for (const dir of mounted.reverse()) {
    try {
      execFileSync('umount', ['-l', dir], { stdio: 'ignore' });
    } catch {
      // the run's folder goes with the test anyway
    }
  }
});

async function signOutFromMenu(session) {
  if (!(await session.execute(`return !!document.querySelector('.user-menu')`))) {
    await session.click(await session.waitFind('.header-actions .icon-button[title="客户端设置"]'));
  }
  await clickText(session, '.user-menu-item', '退出登录');
}

const toastTexts = () => program.session.execute(
  `return [...document.querySelectorAll('.toast')].map((t) => t.textContent.trim());`);

test('a channel order that cannot be saved says so and claims nothing', async (t) => {
  if (skip) return t.skip('tmpfs cannot be mounted here');
  const { session } = program;
  fillUp(CONFIG);
  await session.click(await session.waitFind('.reorder-button'));
  await session.waitText('.toast', '拖动栏目调整顺序，完成后点图标保存');
  await session.click(await session.waitFind('.reorder-button'));
  await session.waitText('.toast', `保存失败：${NO_SPACE}`);
  assert.ok(!(await toastTexts()).includes('栏目顺序已保存'));
  await shotMain('disk-full-save');
});

test('a sign-out on a full disk signs out, on the page and on disk', async (t) => {
  if (skip) return t.skip('tmpfs cannot be mounted here');
  const { session } = program;
  await signOutFromMenu(session);
  await session.waitFind('.login-card', { timeoutMs: 10000 });
  assert.equal((await session.call('get_session')).logged_in, false);
  assert.equal(tokenOnDisk(), '', 'the stored sign-in is gone');
  await shotMain('disk-full-sign-out');
  makeRoom(CONFIG);
  await signInDemo(session, service.url);
  await session.waitFind('.feed-card', { timeoutMs: 15000 });
});

test('live messages that cannot be cached are shown and the failure is said once', async (t) => {
  if (skip) return t.skip('tmpfs cannot be mounted here');
  const { session } = program;
  await session.execute(RECORD_EVENTS);
  fillUp(DATA);
  const ids = [await service.publish(), await service.publish()];
  for (const id of ids) await session.waitFind(`.feed-card[data-id="${id}"]`, { timeoutMs: 15000 });
  await session.waitText('.toast', '本地缓存无法写入：');
  const told = await session.execute(
    `return window.__testEvents.filter(([name]) => name === 'cache:error').length;`);
  assert.equal(told, 1, 'said once, not once a message');
  await shotMain('disk-full-cache');
});

test('a sign-out with a read-only settings folder signs out and says what to do', async (t) => {
  if (skip) return t.skip('tmpfs cannot be mounted here');
  const { session } = program;
  // A read-only bind of the folder over itself: the program keeps files of the folder open for
  // writing, so the tmpfs itself cannot be made read-only, but every new write through the path
  // fails as on a read-only file system.
  execFileSync('mount', ['--bind', CONFIG, CONFIG], { stdio: 'ignore' });
  execFileSync('mount', ['-o', 'remount,bind,ro', CONFIG], { stdio: 'ignore' });
  try {
    await signOutFromMenu(session);
    await session.waitFind('.login-card', { timeoutMs: 10000 });
    await session.waitText('.toast', '已退出登录，但无法删除');
    // The sign-out's own toast: an earlier test's save failure may still be shown beside it.
    const said = (await toastTexts()).filter((text) => text.includes('已退出登录')).join('\n');
    assert.match(said, /文件系统只读/);
    assert.doesNotMatch(said, /os error|Read-only/);
    assert.equal((await session.call('get_session')).logged_in, false);
    assert.notEqual(tokenOnDisk(), '', 'the file could not be written');
    await shotMain('read-only-sign-out');
  } finally {
    execFileSync('umount', [CONFIG], { stdio: 'ignore' });
  }
  await signInDemo(session, service.url);
  await session.waitFind('.feed-card', { timeoutMs: 15000 });
});

test('a cache cut in half is set aside at the next start and filled again', async (t) => {
  if (skip) return t.skip('tmpfs cannot be mounted here');
  makeRoom(CONFIG);
  makeRoom(DATA);
  rmSync(`${RUN_DIR}/velmora.exit`, { force: true });
  await stopProgram(program);
  program = undefined;
  await exitCode(15000);
  const cache = `${DATA}/cache/news_demo.db`;
  const size = statSync(cache).size;
  assert.ok(size > 4096, `a cache of ${size} bytes`);
  truncateSync(cache, Math.floor(size / 2));
  const damaged = readFileSync(cache);

  program = await startBooted();
  const { session } = program;
  await session.waitFind('.feed-card', { timeoutMs: 15000 });
  assert.ok(readFileSync(`${cache}.bad`).equals(damaged), 'the damaged file is kept as .bad');
  await waitFor('the history in the new cache', async () =>
    (await session.call('cache_info')).count > 0, { timeoutMs: 10000 });
  assert.equal((await session.call('cache_info')).error, undefined);
});

test('with room again, the sign-out goes through and both agree', async (t) => {
  if (skip) return t.skip('tmpfs cannot be mounted here');
  const { session } = program;
  makeRoom(CONFIG);
  await signOutFromMenu(session);
  await session.waitFind('.login-card', { timeoutMs: 10000 });
  assert.equal((await session.call('get_session')).logged_in, false);
  assert.equal(tokenOnDisk(), '');
});
