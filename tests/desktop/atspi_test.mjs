// What a screen reader is told, read from the accessibility tree (AT-SPI) as a screen reader reads
// it: the program runs with its accessibility bridge on (the other desktop tests turn it off), and
// atspi_listen.py prints every object added to a live region or as an alert, every focus, and the
// invalid and pressed states. Real key presses drive the program. This engine reports an element
// added to a live region, not text changed in one, so each case waits for the element said:
// a refused sign-in (an alert, the fields invalid and described by it), focus after signing in
// (on a place with a name), a toast and the reorder toggle's pressed state, the settings button as
// a button, a toast in the reader opened for the first time, and in the share poster (a modal
// dialog, which hides the rest of the page) its save and a toast. Buttons that go busy keep
// focus (登 录 pressed with Enter, 保存账号信息), a service's refusal marks and describes the field
// it is about, and a burst of new messages with the window in front is said once. Screenshots: ARTIFACTS/atspi-signin-error.png, atspi-workspace.png,
// atspi-poster-saved.png.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

import {
  startService, startBooted, stopProgram, writeSettings, shotMain, waitFor, pressUntilFocus,
  waitReaderInPlace, openAccountCentre, fill, sleep,
} from './harness.mjs';

const LISTENER = fileURLToPath(new URL('./atspi_listen.py', import.meta.url));

let service;
let listener;
let program;
let session;
// Every event the listener printed, in order.
const events = [];

// Starts the listener and resolves once its listeners are registered.
function startListener() {
  const child = spawn('/usr/bin/python3', [LISTENER], { stdio: ['ignore', 'pipe', 'inherit'] });
  let text = '';
  let ready;
  const isReady = new Promise((resolve, reject) => {
    ready = resolve;
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`atspi_listen.py ended (${code})`)));
  });
  child.stdout.on('data', (chunk) => {
    text += chunk;
    for (let nl = text.indexOf('\n'); nl >= 0; nl = text.indexOf('\n')) {
      const line = JSON.parse(text.slice(0, nl));
      text = text.slice(nl + 1);
      if (line.ready) ready();
      else events.push(line);
    }
  });
  return isReady.then(() => child);
}

before(async () => {
  service = await startService(['--publish-every', '0']);
  writeSettings({ server_url: service.url, bubble_enabled: false });
  listener = await startListener();
  // The bridge on: the environment the program gets has no NO_AT_BRIDGE.
  program = await startBooted({ NO_AT_BRIDGE: undefined });
  ({ session } = program);
});

after(async () => {
  await stopProgram(program);
  service?.stop();
  listener?.kill();
});

// The first event from `since` on that `match` accepts; waits for it.
async function heard(what, match, since, timeoutMs = 10000) {
  let found;
  await waitFor(what, () => (found = events.slice(since).find(match)) !== undefined, { timeoutMs })
    .catch((e) => {
      throw new Error(`${e.message}; heard: ${JSON.stringify(events.slice(since).slice(-8))}`);
    });
  return found;
}

// An element added inside a polite or assertive live region, or an alert added: what a screen
// reader says unasked.
const said = (text, { inDialog = false } = {}) => (e) =>
  e.type === 'object:children-changed:add' && e.child &&
  (text instanceof RegExp ? text.test(e.child.text ?? '') : (e.child.text ?? '').includes(text)) &&
  (e.child.role === 'notification' || ['polite', 'assertive'].includes(e.child.attributes?.['container-live'])) &&
  (!inDialog || e.child.above.includes('dialog'));

const focused = (role, name) => (e) =>
  e.type === 'object:state-changed:focused' && e.source?.role === role && e.source?.name === name;

const state = (type, name, on) => (e) =>
  e.type === `object:state-changed:${type}` && e.source?.name === name && e.detail1 === (on ? 1 : 0);

const typeKeys = (text) => session.press(...text);
const pressUntil = (css, options) => pressUntilFocus(session, css, options);

test('a refused sign-in is said as an alert, and both fields are invalid and described by it', async () => {
  await session.waitFocus('#login-account', { timeoutMs: 15000 });
  const since = events.length;
  await typeKeys('demo');
  await session.press('Tab');
  await session.waitFocus('#login-password');
  await typeKeys('wrong-pass');
  await session.press('Enter');
  await heard('the alert 账号或密码错误', said('账号或密码错误'), since);
  for (const field of ['账号', '密码']) await heard(`${field} invalid`, state('invalid-entry', field, true), since);
  // Back on the account field, it is read as invalid and described by the error. (The engine
  // tells nothing when a description changes: the tree holds it, and a reader that reads the
  // field again finds it.)
  const back = events.length;
  await session.press(['Shift', 'Tab']);
  const field = await heard('focus on 账号', focused('entry', '账号'), back);
  assert.deepEqual([field.source.description, field.source.states.includes('invalid-entry')],
    ['账号或密码错误', true]);
  await shotMain('atspi-signin-error');
  await session.press('Tab');
  await session.waitFocus('#login-password');
});

// Where focus is now, by the page: whether it matches `css`.
const focusOn = (css) => session.execute('return !!document.activeElement?.matches(arguments[0]);', [css]);

// A disabled button drops its focus to the document: the busy button stays enabled.
test('登 录 pressed with Enter keeps focus through its busy time and the refusal', async () => {
  await typeKeys('wrong-again');
  await pressUntil('.auth-view > .primary-button');
  const since = events.length;
  await session.press('Enter');
  await heard('the alert again', said('账号或密码错误'), since);
  assert.equal(await focusOn('.auth-view > .primary-button'), true);
  assert.equal(events.slice(since).some((e) => e.type === 'object:state-changed:focused'), false,
    `focus moved: ${JSON.stringify(events.slice(since).filter((e) => e.type.endsWith('focused')))}`);
  await pressUntil('#login-password', { key: ['Shift', 'Tab'] });
});

test('after signing in, focus lands on the list, named by its heading', async () => {
  const since = events.length;
  await typeKeys('demo1234');
  await session.press('Enter');
  await heard('focus on the list 全部资讯', focused('landmark', '全部资讯'), since, 20000);
  await session.waitFind('.feed-card', { timeoutMs: 15000 });
  await shotMain('atspi-workspace');
});

test('a toast is said, and the reorder toggle says its pressed state under one name', async () => {
  let since = events.length;
  await pressUntil('.reorder-button', { key: ['Shift', 'Tab'] });
  await heard('focus on 栏目排序', focused('toggle button', '栏目排序'), since);
  await session.press('Enter');
  await heard('栏目排序 pressed', state('pressed', '栏目排序', true), since);
  await heard('the toast', said('拖动栏目调整顺序，完成后点图标保存'), since);
  since = events.length;
  await session.press('Enter');
  await heard('栏目排序 not pressed', state('pressed', '栏目排序', false), since);
  await heard('the toast', said('栏目顺序已保存'), since);
});

test('the settings button is a button that names itself', async () => {
  const since = events.length;
  await pressUntil('.app-header .icon-button[title="客户端设置"]', { key: ['Shift', 'Tab'] });
  await heard('focus on 客户端设置', focused('push button', '客户端设置'), since);
});

test("in the account centre a refusal names its field, and the busy button keeps focus", async () => {
  await openAccountCentre(session);
  await session.click(await session.waitFind('.account-tab[data-tab="account"]'));
  await fill(session, '.account-current-password', 'not-the-password');
  await fill(session, '.account-new-password', 'new-pass-123');
  await fill(session, '.account-confirm-password', 'new-pass-123');
  await pressUntil('.account-password-form .primary-button');
  const since = events.length;
  await session.press('Enter');
  await heard('the alert 原密码错误', said('原密码错误', { inDialog: true }), since);
  // The field sits in its label, so its name ends with its dots.
  const current = (e) => e.source?.role === 'password text' && e.source.name?.startsWith('当前密码');
  const invalid = await heard('当前密码 invalid',
    (e) => e.type === 'object:state-changed:invalid-entry' && e.detail1 === 1 && current(e), since);
  assert.equal(invalid.source.description, '原密码错误');
  assert.equal(await focusOn('.account-password-form .primary-button'), true);
  // Read again, the field is described by the error.
  const back = events.length;
  await pressUntil('.account-current-password', { key: ['Shift', 'Tab'] });
  const field = await heard('focus on 当前密码',
    (e) => e.type === 'object:state-changed:focused' && current(e), back);
  assert.deepEqual([field.source.description, field.source.states.includes('invalid-entry')],
    ['原密码错误', true]);
  await session.press('Escape');
  await session.waitFocus('.app-header .icon-button[title="客户端设置"]');
});

test('new messages with the window in front are said once a burst', async () => {
  await pressUntil('.feed-card');
  const since = events.length;
  const titles = Array.from({ length: 10 }, (_, i) => `读屏测试：连发第 ${i + 1} 条`);
  const publish = (part) => Promise.all(part.map((title) =>
    service.publish({ title, channel_id: 4, body: '', level: 'normal' })));
  await publish(titles.slice(0, 5));
  await sleep(150);
  await publish(titles.slice(5));
  await heard('the burst', said(/^10 条新资讯，最新：读屏测试：连发第/), since, 15000);
  // One announcement for the burst.
  await sleep(1500);
  assert.equal(events.slice(since).filter(said(/新资讯/)).length, 1);
});

// The reader's first opening: its live region must be on the bus before its first toast.
test('in the reader, opened for the first time, its toasts are said', async () => {
  await pressUntil('.feed-card');
  await session.press('Enter');
  await session.waitFind('.reader-panel', { timeoutMs: 10000 });
  await waitReaderInPlace(session);
  await pressUntil('.reader-toolbar .icon-button[title="收藏"]', { key: ['Shift', 'Tab'] });
  const since = events.length;
  await session.press('Enter');
  await heard('the toast in the reader', said('已添加至「我的收藏」', { inDialog: true }), since);
});

test('in the share poster, a modal dialog, its save and a toast are said', async () => {
  await pressUntil('.reader-footer .footer-button', { text: '分享海报' });
  await session.press('Enter');
  await session.waitFind('.poster-preview img', { timeoutMs: 15000 });
  await pressUntil('.poster-actions .primary-button');
  let since = events.length;
  await session.press('Enter');
  await heard('the save', said(/^已保存到 \//, { inDialog: true }), since, 15000);
  await shotMain('atspi-poster-saved');

  await pressUntil('.poster-actions .footer-button', { text: '复制文案' });
  since = events.length;
  await session.press('Enter');
  await heard('the toast in the dialog', said('分享文案已复制到剪贴板', { inDialog: true }), since);
});
