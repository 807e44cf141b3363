// Signed updates on the real program, installed for one user as the README says: the release
// is made by scripts/package (signed with a key pair made here), installed with
// `velmora --install`, and a small HTTP server on 127.0.0.1 acts as the update server. A newer
// release is the same install tree with the version in the program changed to 0.12.9.
//
// - an older or equal release is no update;
// - tampered releases (a changed byte, another key, a signature naming another version) are
//   refused, the dialog shows the error and stays usable, and the installation is untouched;
// - a kill -9 during the install leaves a program that starts, and the partial download (0600
//   in a private folder) goes at the next check;
// - a valid release downloads with the dialog's progress steps, installs, and the program
//   restarts by itself as 0.12.9.
// Screenshots: ARTIFACTS/update-dialog.png, update-refused.png, update-progress.png.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import {
  cpSync, existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync, statSync,
  writeFileSync,
} from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  APP, RUN_DIR, startService, startBooted, stopProgram, writeSettings, shotMain, waitFor, sleep,
  exitCode, signInDemo, clickText,
} from './harness.mjs';

const REPO = fileURLToPath(new URL('../..', import.meta.url));
const OLD = '0.12.2';
const NEW = '0.12.9';
const HOME = process.env.HOME;
const INSTALL_ROOT = join(HOME, '.local/lib/velmora');
const PROGRAM_LINK = join(HOME, '.local/bin/velmora');
const WORK = join(RUN_DIR, 'update');

const run = (cmd, args, opts = {}) =>
  execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...opts });

// ---- the update server ----

const served = { manifest: {}, artefact: Buffer.alloc(0), pieces: 1, delayMs: 0, hangAfter: null };
const requests = [];
let server;
let baseUrl;

function startUpdateServer() {
  server = createServer(async (req, res) => {
    requests.push(req.url);
    if (req.url === '/latest.json') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(served.manifest));
      return;
    }
    if (req.url === '/release.tar.gz') {
      const { artefact, pieces, delayMs, hangAfter } = served;
      res.writeHead(200, {
        'Content-Type': 'application/octet-stream', 'Content-Length': artefact.length,
      });
      const size = Math.ceil(artefact.length / pieces);
      for (let offset = 0; offset < artefact.length; offset += size) {
        if (hangAfter !== null && offset >= hangAfter) return;  // never ends
        if (res.destroyed) return;
        res.write(artefact.subarray(offset, offset + size));
        await sleep(delayMs);
      }
      res.end();
      return;
    }
    res.writeHead(404).end();
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    baseUrl = `http://127.0.0.1:${server.address().port}`;
    resolve();
  }));
}

// ---- releases ----

const keys = {};
let oldRelease;   // {archive, signature} of the running version, made by scripts/package
let newTree;      // the install tree of NEW

function makeKey(name) {
  const pub = join(WORK, `${name}.pub`);
  const key = join(WORK, `${name}.key`);
  run('minisign', ['-G', '-W', '-p', pub, '-s', key]);
  return { pub, key, wrapped: readFileSync(pub).toString('base64') };
}

function signFile(file, key, trusted) {
  run('minisign', ['-S', '-s', key.key, '-m', file, '-x', `${file}.minisig`, '-t', trusted]);
  return readFileSync(`${file}.minisig`).toString('base64');
}

// The install tree of NEW: the packaged tree with the version in the program changed.
function makeNewTree(unpacked) {
  const tree = join(WORK, 'new', `velmora-${NEW}-linux-x86_64`);
  cpSync(unpacked, tree, { recursive: true });
  const program = join(tree, 'bin/velmora');
  const bytes = readFileSync(program);
  const from = Buffer.from(OLD);
  const to = Buffer.from(NEW);
  let count = 0;
  for (let at = bytes.indexOf(from); at >= 0; at = bytes.indexOf(from, at + from.length)) {
    to.copy(bytes, at);
    count += 1;
  }
  assert.ok(count > 0, 'the version text is in the program');
  writeFileSync(program, bytes);
  return tree;
}

// A release of NEW: the archive of `tree`, signed by `key` with a trusted comment naming
// `named`; `tamper` changes the archive after signing.
function makeNewRelease(name, { key = keys.ours, named = NEW, tamper = false } = {}) {
  const dir = join(WORK, 'releases', name);
  mkdirSync(dir, { recursive: true });
  const archive = join(dir, `velmora-${NEW}-linux-x86_64.tar.gz`);
  run('tar', ['-czf', archive, '-C', dirname(newTree), `velmora-${NEW}-linux-x86_64`]);
  const signature = signFile(archive, key,
    `timestamp:${Math.floor(Date.now() / 1000)}\tfile:${name}\tversion:${named}`);
  const bytes = readFileSync(archive);
  if (tamper) bytes[bytes.length >> 1] ^= 0x01;
  return { bytes, signature };
}

function publish(version, release, { pieces = 1, delayMs = 0, hangAfter = null } = {}) {
  served.manifest = {
    version,
    notes: '- 更快的启动\n- 修复了更新对话框',
    pub_date: '2026-01-15T08:00:00Z',
    platforms: {
      'linux-x86_64': { url: `${baseUrl}/release.tar.gz`, signature: release.signature },
    },
  };
  Object.assign(served, { artefact: release.bytes, pieces, delayMs, hangAfter });
}

// ---- the installation ----

const currentVersion = () => readlinkSync(join(INSTALL_ROOT, 'current')).replace(/^versions\//, '');
const staging = () => readdirSync(join(INSTALL_ROOT, 'staging'));
const versions = () => readdirSync(join(INSTALL_ROOT, 'versions')).sort();

// The running copies of the installed program: {pid, exe}.
function installedProcesses() {
  const found = [];
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const exe = readlinkSync(`/proc/${pid}/exe`);
      if (exe.startsWith(`${INSTALL_ROOT}/`)) found.push({ pid: Number(pid), exe });
    } catch {
      // gone, or not ours to read
    }
  }
  return found;
}

// ---- the program ----

let service;
let program;
let session;
const env = () => ({
  VELMORA_BIN: PROGRAM_LINK,
  VELMORA_UPDATER_ENDPOINT: `${baseUrl}/latest.json`,
  VELMORA_UPDATER_PUBKEY: keys.ours.wrapped,
});

// Starts the installed program and signs in, unless the stored sign-in already did.
async function startSignedIn() {
  program = await startBooted(env());
  session = program.session;
  await signInDemo(session, service.url);
  await session.waitFind('.app-shell .user-chip', { timeoutMs: 20000 });
}

async function stop() {
  await stopProgram(program);
  program = undefined;
  session = undefined;
}

const pageValue = (expression, args = []) => session.execute(`return ${expression};`, args);

// The header menu's 检查更新 entry, as the user reaches it.
async function checkFromMenu() {
  if (!(await pageValue('!!document.querySelector(".user-menu")'))) {
    await session.click(await session.find('.icon-button[title="客户端设置"]'));
  }
  const item = await session.waitFind('.user-menu-item:nth-of-type(2)');
  assert.match(await session.text(item), /检查更新/);
  await session.click(item);
}

// What the dialog shows. (No member is called "error": the WebDriver client takes a value
// with one for a failure.)
const DIALOG = `
const card = document.querySelector('.update-card');
if (!card) return null;
const buttons = [...card.querySelectorAll('.update-actions button')];
return {
  title: card.querySelector('h2')?.textContent.trim(),
  meta: card.querySelector('.update-meta')?.textContent.replace(/\\s+/g, ' ').trim(),
  notes: [...card.querySelectorAll('.update-notes p')].map((p) => p.textContent),
  errorLine: card.querySelector('.update-error')?.textContent ?? '',
  progress: card.querySelector('.update-progress-text')?.textContent ?? null,
  // Unavailable: disabled, or busy (focusable, and saying it does nothing now).
  disabled: buttons.map((b) => b.disabled || b.getAttribute('aria-disabled') === 'true'),
  labels: buttons.map((b) => b.textContent.trim()),
};`;

const dialog = () => session.execute(DIALOG);
const toasts = () => pageValue('[...document.querySelectorAll(".toast")].map((t) => t.textContent)');

const clickButton = (label) => clickText(session, '.update-actions button', label);

// ---- set-up ----

before(async () => {
  mkdirSync(WORK, { recursive: true });
  await startUpdateServer();
  keys.ours = makeKey('ours');
  keys.theirs = makeKey('theirs');

  // The release of the running version, as scripts/package makes it from this build.
  const dist = join(WORK, 'dist');
  run(join(REPO, 'scripts/package'), [
    '--build', dirname(APP), '--no-build', '--out', dist, '--key', keys.ours.key,
    '--public-key', keys.ours.pub, '--url-base', baseUrl, '--notes', '- 首个版本',
  ]);
  const name = `velmora-${OLD}-linux-x86_64`;
  const manifest = JSON.parse(readFileSync(join(dist, 'latest.json'), 'utf8'));
  assert.equal(manifest.version, OLD);
  assert.equal(manifest.platforms['linux-x86_64'].url, `${baseUrl}/${name}.tar.gz`);
  oldRelease = {
    bytes: readFileSync(join(dist, `${name}.tar.gz`)),
    signature: manifest.platforms['linux-x86_64'].signature,
  };

  // The documented install command, run in the download folder.
  const downloads = join(WORK, 'downloads');
  mkdirSync(downloads, { recursive: true });
  cpSync(join(dist, `${name}.tar.gz`), join(downloads, `${name}.tar.gz`));
  const said = run('sh', ['-c', `tar -xzf ${name}.tar.gz && ${name}/bin/velmora --install`],
    { cwd: downloads });
  assert.match(said, /已安装/);
  assert.equal(currentVersion(), OLD);
  assert.ok(existsSync(PROGRAM_LINK));
  const entry = readFileSync(join(process.env.XDG_DATA_HOME, 'applications/net.orbenic.news.desktop'), 'utf8');
  assert.match(entry, new RegExp(`^Exec="${PROGRAM_LINK}"$`, 'm'));
  assert.ok(existsSync(join(process.env.XDG_DATA_HOME, 'icons/hicolor/512x512/apps/net.orbenic.news.png')));

  newTree = makeNewTree(join(downloads, name));
  service = await startService(['--publish-every', '0']);
  writeSettings({ server_url: service.url, bubble_enabled: false });
});

after(async () => {
  await stop().catch(() => {});
  for (const { pid } of installedProcesses()) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  }
  service?.stop();
  server?.close();
});

// ---- the tests ----

test('a release that is not newer is no update', async () => {
  publish('0.12.1', oldRelease);
  await startSignedIn();
  // The automatic check, 5 s after the sign-in, finds nothing and says nothing.
  await waitFor('the automatic check', () => requests.includes('/latest.json'), { timeoutMs: 15000 });
  await sleep(500);
  assert.equal(await dialog(), null);
  publish(OLD, oldRelease);
  await checkFromMenu();
  await waitFor('the up-to-date toast', async () =>
    (await toasts()).includes(`已是最新版本 v${OLD}`), { timeoutMs: 10000 });
  assert.equal(await dialog(), null);
  assert.ok(!requests.includes('/release.tar.gz'));
});

test('tampered releases are refused and the dialog stays usable', async () => {
  const cases = [
    { name: 'a changed byte', release: makeNewRelease('tampered', { tamper: true }),
      error: '更新包签名校验失败' },
    { name: 'another key', release: makeNewRelease('foreign', { key: keys.theirs }),
      error: '不是内置的更新公钥' },
    { name: 'signed for another version', release: makeNewRelease('other', { named: '0.12.8' }),
      error: `更新包的签名不属于版本 ${NEW}` },
  ];
  for (const c of cases) {
    publish(NEW, c.release);
    await checkFromMenu();
    await waitFor(`the dialog (${c.name})`, async () => (await dialog())?.title === `发现新版本 v${NEW}`,
      { timeoutMs: 10000 });
    const shown = await dialog();
    assert.equal(shown.meta, `当前版本 v${OLD} · 发布于 2026-01-15`);
    assert.deepEqual(shown.notes, ['更快的启动', '修复了更新对话框']);
    if (c === cases[0]) await shotMain('update-dialog');
    await clickButton('立即更新');
    let last;
    await waitFor(`the refusal (${c.name})`, async () => {
      last = await dialog();
      return last?.errorLine.includes(c.error);
    }, { timeoutMs: 20000 }).catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(last)}`); });
    assert.deepEqual(last.disabled, [false, false], c.name);
    assert.deepEqual(last.labels, ['稍后提醒', '立即更新'], c.name);
    assert.ok((await toasts()).some((t) => t.startsWith('更新失败：') && t.includes(c.error)), c.name);
    if (c === cases[0]) await shotMain('update-refused');
    // Nothing was installed and nothing of it was kept.
    assert.equal(currentVersion(), OLD, c.name);
    assert.deepEqual(versions(), [OLD], c.name);
    assert.deepEqual(staging(), [], c.name);
    await clickButton('稍后提醒');
    await waitFor('the dialog to close', async () => (await dialog()) === null);
  }
});

test('a kill -9 during the install leaves a program that starts', async () => {
  const valid = makeNewRelease('valid');
  // The download stops half-way and hangs there.
  publish(NEW, valid, { pieces: 8, delayMs: 50, hangAfter: valid.bytes.length >> 1 });
  await checkFromMenu();
  await waitFor('the dialog', async () => (await dialog())?.title === `发现新版本 v${NEW}`,
    { timeoutMs: 10000 });
  await clickButton('立即更新');
  await waitFor('the download to be under way', async () => /正在下载更新包 \d+%/.test(
    (await dialog())?.progress ?? ''), { timeoutMs: 15000 });
  const [download] = staging();
  assert.match(download, /^download-/);
  assert.equal(statSync(join(INSTALL_ROOT, 'staging', download)).mode & 0o777, 0o600);
  assert.equal(statSync(join(INSTALL_ROOT, 'staging')).mode & 0o777, 0o700);

  const pid = Number(readFileSync(join(RUN_DIR, 'velmora.pid'), 'utf8'));
  process.kill(pid, 'SIGKILL');
  assert.equal(await exitCode(), 137);
  program.driver.stop();
  program = undefined;
  assert.equal(currentVersion(), OLD);

  // It starts again as it was; its first check takes the partial download away.
  served.hangAfter = null;
  publish('0.12.1', oldRelease);
  requests.length = 0;
  run('rm', ['-f', join(RUN_DIR, 'velmora.exit')]);
  await startSignedIn();
  assert.equal(await session.call('plugin:app|version'), OLD);
  await checkFromMenu();
  await waitFor('the partial download to go', () => staging().length === 0, { timeoutMs: 10000 });
  // The automatic check, 5 s after the sign-in, is over too before the next test.
  await waitFor('both checks', () => requests.filter((r) => r === '/latest.json').length >= 2,
    { timeoutMs: 15000 });
  assert.deepEqual(versions(), [OLD]);
});

test('a valid release installs with its progress steps and the program restarts as it', async () => {
  publish(NEW, makeNewRelease('valid-again'), { pieces: 12, delayMs: 150 });
  await session.execute(`
    window.__progress = [];
    new MutationObserver(() => {
      const text = document.querySelector('.update-progress-text')?.textContent;
      if (text && window.__progress.at(-1) !== text) window.__progress.push(text);
    }).observe(document.body, {subtree: true, childList: true, characterData: true});
    return null;`);
  await checkFromMenu();
  await waitFor('the dialog', async () => (await dialog())?.title === `发现新版本 v${NEW}`,
    { timeoutMs: 10000 });
  await clickButton('立即更新');
  await waitFor('the download to be under way', async () => /正在下载更新包 \d+%/.test(
    (await dialog())?.progress ?? ''), { timeoutMs: 15000 });
  const during = await dialog();
  assert.deepEqual(during.disabled, [true, true]);
  assert.deepEqual(during.labels, ['稍后提醒', '正在更新…']);
  await shotMain('update-progress');

  // Read the steps while the page is still there; the program ends once the install is done.
  let steps = [];
  const pid = Number(readFileSync(join(RUN_DIR, 'velmora.pid'), 'utf8'));
  while (true) {
    const read = await pageValue('window.__progress').catch(() => null);
    if (read === null) break;
    steps = read;
    try { process.kill(pid, 0); } catch { break; }
    await sleep(40);
  }
  assert.equal(await exitCode(30000), 0);
  program.driver.stop();
  program = undefined;

  const percents = steps.map((s) => /正在下载更新包 (\d+)%/.exec(s)).filter(Boolean).map((m) => Number(m[1]));
  assert.ok(percents.length >= 3, JSON.stringify(steps));
  assert.equal(percents[0], 0, JSON.stringify(steps));
  for (let i = 1; i < percents.length; i += 1) assert.ok(percents[i] >= percents[i - 1], JSON.stringify(steps));
  assert.ok(percents.every((p) => p <= 99), JSON.stringify(steps));
  assert.ok(percents.some((p) => p > 0 && p < 99), JSON.stringify(steps));
  assert.equal(steps.at(-1), '下载完成，正在启动安装…', JSON.stringify(steps));

  // The new version is in place, and it was started by itself.
  assert.equal(currentVersion(), NEW);
  let started;
  await waitFor('the new version to start', () => {
    started = installedProcesses().find((p) => p.exe === join(INSTALL_ROOT, 'versions', NEW, 'bin/velmora'));
    return started;
  }, { timeoutMs: 20000 });
  await waitFor('its window', async () => {
    const names = run('sh', ['-c', 'wmctrl -lp || true']);
    return names.split('\n').some((line) => line.split(/\s+/)[2] === String(started.pid));
  }, { timeoutMs: 30000 });
  process.kill(started.pid, 'SIGTERM');
  await waitFor('it to end', () => !installedProcesses().some((p) => p.pid === started.pid),
    { timeoutMs: 15000 });

  // Started again from the menu entry's command, it is the new version, up to date, and the
  // old version is tidied away at its first check.
  run('rm', ['-f', join(RUN_DIR, 'velmora.exit')]);
  await startSignedIn();
  assert.equal(await session.call('plugin:app|version'), NEW);
  await checkFromMenu();
  await waitFor('the up-to-date toast', async () =>
    (await toasts()).includes(`已是最新版本 v${NEW}`), { timeoutMs: 10000 });
  assert.deepEqual(versions(), [NEW]);
  assert.deepEqual(staging(), []);
  await stop();
});
