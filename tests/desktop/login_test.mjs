// The sign-in screens on the real program, used as a new user would: a fresh settings folder
// (so the default server address), the test service's address typed into the server field,
// then password sign-in (wrong and right), registration with an SMS code, password reset and
// WeChat QR sign-in through the service's simulated scan, each followed by a sign-out back to
// the sign-in card. The test service asks for SMS codes and sends "123456" every time.
// Screenshots: ARTIFACTS/login-card.png, login-register.png, login-reset.png, login-error.png,
// login-wechat.png.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import {
  startService, startBooted, stopProgram, writeSettings, shotMain, waitFor, sleep, shownNow, X,
  clickText as clickByText, fill as fillField,
} from './harness.mjs';

const SMS_CODE = '123456';
const NEW_USER = 'reader_01';
const NEW_PHONE = '13912345678';
const FIRST_PASSWORD = 'first-pass-1';
const RESET_PASSWORD = 'second-2';

let service;
let program;
let session;

before(async () => {
  service = await startService(['--publish-every', '0', '--sms-required', '1']);
  // A new user: no server address, no sign-in stored.
  writeSettings({ bubble_enabled: false });
  program = await startBooted();
  session = program.session;
});

after(async () => {
  await stopProgram(program);
  service?.stop();
});

// ---- helpers ----

const clickText = (css, label) => clickByText(session, css, label);
const fill = (css, value) => fillField(session, css, value);

const mode = () => session.execute(
  `const v = document.querySelector('.login-card .auth-view'); return v ? v.dataset.mode : null;`);

async function waitMode(expected) {
  await waitFor(`the ${expected} form`, async () => (await mode()) === expected, { timeoutMs: 8000 });
}

async function mainSize() {
  const g = await X.geometry((await shownNow()).main);
  return [g.width, g.height];
}

async function waitWorkspace() {
  await session.waitFind('.app-shell', { timeoutMs: 15000 });
  await waitFor('the workspace size', async () => (await mainSize())[0] > 420, { timeoutMs: 8000 });
}

// The header's sign-out entry ends in the same place as the tray menu's: the app:logout event.
async function signOutToCard() {
  await session.execute(`window.__velmoraEvent('app:logout', null); return null;`);
  await session.waitFind('.login-card', { timeoutMs: 10000 });
  await waitFor('the sign-in size', async () => (await mainSize()).join('x') === '420x680',
    { timeoutMs: 8000 });
  assert.equal((await session.call('get_session')).logged_in, false);
}

async function signIn(account, password) {
  await waitMode('login');
  await fill('#login-account', account);
  await fill('#login-password', password);
  await clickText('.primary-button', '登 录');
}

// Waits until the page has drawn every picture it shows (brand image, QR code).
async function picturesLoaded() {
  await waitFor('the pictures', async () => session.execute(
    `return [...document.images].every((i) => i.complete && i.naturalWidth > 0);`),
  { timeoutMs: 8000 });
}

// ---- the steps, in order ----

test('a new user sees the sign-in card in a 420 x 680 window', async () => {
  await session.waitFind('.login-card');
  await waitMode('login');
  assert.deepEqual(await mainSize(), [420, 680]);
  // The page itself paints nothing: only the card is visible on the transparent window.
  const look = await session.execute(`return {
    page: getComputedStyle(document.querySelector('.login-page')).backgroundColor,
    body: getComputedStyle(document.body).backgroundColor,
    card: document.querySelector('.login-card').getBoundingClientRect().toJSON(),
    close: document.querySelector('.login-close').getBoundingClientRect().toJSON(),
  };`);
  assert.equal(look.page, 'rgba(0, 0, 0, 0)');
  assert.equal(look.body, 'rgba(0, 0, 0, 0)');
  assert.equal(Math.round(look.card.width), 384);
  assert.ok(look.card.top >= 16 && look.card.bottom <= 680 - 16, JSON.stringify(look.card));
  assert.equal(Math.round(look.close.width), 26);
  await picturesLoaded();
  await shotMain('login-card');
});

// A press and a move with the real pointer, as a user drags.
async function pointerDrag(px, py) {
  await X.x('xdotool', 'mousemove', String(px), String(py), 'sleep', '0.2', 'mousedown', '1',
    'sleep', '0.1', 'mousemove', String(px + 10), String(py + 5), 'sleep', '0.3',
    'mousemove', String(px + 80), String(py + 50), 'sleep', '0.3', 'mouseup', '1');
  await sleep(400);
}

test("the card's empty areas move the frameless window; its inputs do not", async () => {
  const id = (await shownNow()).main;
  const start = await X.geometry(id);
  const spot = await session.execute(`const r = document.querySelector('.login-tagline')
    .getBoundingClientRect(); return {x: r.left - 20, y: r.top + r.height / 2};`);
  await pointerDrag(start.x + Math.round(spot.x), start.y + Math.round(spot.y));
  const moved = await X.geometry(id);
  assert.notDeepEqual([moved.x, moved.y], [start.x, start.y]);
  const input = await session.execute(`const r = document.querySelector('#login-account')
    .getBoundingClientRect(); return {x: r.left + 30, y: r.top + 20};`);
  await pointerDrag(moved.x + Math.round(input.x), moved.y + Math.round(input.y));
  const after = await X.geometry(id);
  assert.deepEqual([after.x, after.y], [moved.x, moved.y]);
});

test('the server address is set through the server field', async () => {
  await clickText('.login-legal button', '服务器设置');
  const field = await fill('.field.compact input', `  ${service.url}/  `);
  assert.ok(field);
  // Leaving the field applies the address and reads the service's configuration.
  await session.click(await session.find('#login-account'));
  // The native side keeps its normalised form; the field keeps what the user typed, trimmed.
  await waitFor('the server to be set', async () =>
    (await session.call('get_session')).server_url === service.url, { timeoutMs: 8000 });
  assert.equal(await session.property(field, 'value'), `${service.url}/`);
  // The test service offers WeChat sign-in with the simulated scan.
  await session.waitFind('.wechat-button', { timeoutMs: 10000 });
});

test('a wrong password shows "账号或密码错误" and leaves no password behind', async () => {
  await signIn('demo', 'not-the-password');
  await session.waitText('.form-error', '账号或密码错误');
  assert.equal(await session.text(await session.find('.form-error')), '账号或密码错误');
  const input = await session.find('#login-password');
  assert.equal(await session.property(input, 'value'), '');
  const leaked = await session.execute(
    `return document.documentElement.outerHTML.includes('not-the-password');`);
  assert.equal(leaked, false);
});

test('demo / demo1234 signs in to the workspace; signing out returns to the card', async () => {
  await signIn('demo', 'demo1234');
  await waitWorkspace();
  const view = await session.call('get_session');
  assert.equal(view.logged_in, true);
  assert.equal(view.username, 'demo');
  await signOutToCard();
  // A fresh card: nothing of the previous sign-in stays.
  await waitMode('login');
  assert.equal(await session.execute(`return document.querySelector('.form-error');`), null);
});

test('registration with an SMS code, then the new account signs in', async () => {
  await clickText('.login-footer button', '立即注册');
  await waitMode('register');
  await fill('#register-phone', NEW_PHONE);
  await clickText('.ghost-button', '获取验证码');
  await session.waitText('.login-notice', '验证码已发送');
  await session.waitText('.ghost-button.inset', /^\d+s$/);
  await fill('#register-code', SMS_CODE);
  await fill('#register-username', NEW_USER);
  await fill('#register-password', FIRST_PASSWORD);
  await fill('#register-confirm', FIRST_PASSWORD);
  await session.click(await session.find('.agreement input'));
  await shotMain('login-register');
  await clickText('.primary-button', '注 册');
  await session.waitText('.auth-success', '注册成功');
  await clickText('.primary-button', '去登录');
  await waitMode('login');
  // The sign-in form takes the new user name.
  const account = await session.find('#login-account');
  assert.equal(await session.property(account, 'value'), NEW_USER);
  await fill('#login-password', FIRST_PASSWORD);
  await clickText('.primary-button', '登 录');
  await waitWorkspace();
  assert.equal((await session.call('get_session')).username, NEW_USER);
  await signOutToCard();
});

test('password reset by SMS code; the new password signs in', async () => {
  await clickText('.field-aside button', '忘记密码？');
  await waitMode('forgot');
  await fill('#reset-phone', NEW_PHONE);
  await clickText('.ghost-button', '获取验证码');
  await session.waitText('.login-notice', '验证码已发送');
  await fill('#reset-code', SMS_CODE);
  await fill('#reset-password', RESET_PASSWORD);
  await fill('#reset-confirm', RESET_PASSWORD);
  await shotMain('login-reset');
  await clickText('.primary-button', '确认重置');
  await waitMode('login');
  await session.waitText('.login-notice', '密码已重置，请用新密码登录');
  assert.equal(await session.property(await session.find('#login-account'), 'value'), NEW_PHONE);
  // The old password no longer works; the new one does.
  await signIn(NEW_USER, FIRST_PASSWORD);
  await session.waitText('.form-error', '账号或密码错误');
  await shotMain('login-error');
  await signIn(NEW_USER, RESET_PASSWORD);
  await waitWorkspace();
  assert.equal((await session.call('get_session')).username, NEW_USER);
  await signOutToCard();
});

test('WeChat QR sign-in through the simulated scan', async () => {
  await clickText('.wechat-button', '微信扫码登录');
  await session.waitFind('.wechat-modal .wechat-qr img');
  await session.waitText('.wechat-hint', '请使用微信扫一扫');
  await picturesLoaded();
  const qr = await session.execute(`const box = document.querySelector('.wechat-qr');
    const r = box.getBoundingClientRect();
    return {width: r.width, height: r.height, dim: box.classList.contains('dim'),
            actions: [...document.querySelectorAll('.wechat-actions button')].map((b) => b.textContent.trim())};`);
  assert.deepEqual(qr, {
    width: 168, height: 168, dim: false, actions: ['刷新二维码', '在浏览器中打开', '模拟扫码'],
  });
  await shotMain('login-wechat');
  await clickText('.wechat-actions button', '模拟扫码');
  await waitWorkspace();
  // Focus goes to the list's region, named by its heading, not to the page's body.
  await session.waitFocus('.feed-shell', { timeoutMs: 15000 });
  const view = await session.call('get_session');
  assert.equal(view.logged_in, true);
  assert.match(view.username, /^wx_/);
  // A WeChat-only account has no password yet: the workspace suggests setting one.
  await session.waitText('.toast', '微信快捷账号：建议在账号中心设置登录名与密码');
  await signOutToCard();
  await sleep(100);
});
