// The account centre on the real program, used as a new user would against the test service:
// signed in through the form, the centre opened from the header's user menu, then renaming,
// a new avatar (seen on the floating bubble), a password change followed by signing in with the
// new password, binding a phone with an SMS code (the service's code is always "123456"),
// binding and unbinding WeChat through the service's simulated scan, the reminder and colour
// tabs, and the cache's retention and clearing; last, with the service gone, the tabs that need
// no profile still working.
//
// The avatar: under WebDriver every page of the program is controlled by the automation session,
// and WebKit answers such pages' file pickers itself (with the files the driver queued) instead
// of asking the shell. So the picture goes in as WebDriver puts files into an <input type=file>;
// the page still reads the real file and uploads it. The shell's own GTK dialog is tested by
// file_chooser_test.cc on a web view that no driver controls.
//
// Screenshots: ARTIFACTS/account-<tab>.png for each tab, account-bind-wechat.png (the QR panel)
// and account-bubble.png.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

import { palette, rgb } from '../../pages/tests/theme/palettes.js';

import {
  X, sleep, waitFor, startService, startBooted, stopProgram, writeSettings, shotMain, shot,
  shownNow, waitShown, waitHidden, readElement, centre, findByText, clickText as clickByText,
  fill as fillField, signInWithCard, keepRenderedStates, renderedStates,
  openUserMenu as openUserMenuOf, openAccountCentre as openAccountCentreOf,
} from './harness.mjs';

const AVATAR = fileURLToPath(new URL('./fixtures/avatar.png', import.meta.url));
const OLD_PASSWORD = 'demo1234';
const NEW_PASSWORD = 'fresh-pass-9';
const PHONE = '13700137000';
const SMS_CODE = '123456';

let service;
let program;
let session;

before(async () => {
  service = await startService();
  writeSettings({ server_url: service.url, bubble_enabled: true });
  program = await startBooted();
  session = program.session;
});

after(async () => {
  await stopProgram(program);
  service?.stop();
});

// ---- helpers ----

const byText = (css, label) => findByText(session, css, label);
const clickText = (css, label) => clickByText(session, css, label);
const fill = (css, value) => fillField(session, css, value);
const signIn = (password) => signInWithCard(session, { password });

// After a sign-in the window grows into the workspace; clicks land only once it has.
async function workspaceShown() {
  await session.waitFind('.app-shell .workspace', { timeoutMs: 15000 });
  const id = await waitShown('main');
  await waitFor('the workspace window size', async () => {
    const g = await X.geometry(id);
    return g.width === 1280 && g.height === 840;
  }, { timeoutMs: 10000 });
  await sleep(300);
}

const openUserMenu = () => openUserMenuOf(session);
const openAccountCentre = () => openAccountCentreOf(session);

async function closeAccountCentre() {
  await session.click(await session.waitFind('.account-head .icon-button[title="关闭"]'));
  await waitFor('the centre to close', async () => (await session.findAll('.account-card')).length === 0);
}

async function openTab(label, key) {
  await clickText('.account-tab', label);
  await waitFor(`tab ${key}`, async () => session.execute(
    "return document.querySelector('.account-tab.active')?.dataset.tab", []).then((k) => k === key));
}

// A screenshot once transitions and pictures have settled.
async function shotTab(name) {
  await sleep(400);
  await shotMain(`account-${name}`);
}

const pageText = (css) => session.execute(
  'return document.querySelector(arguments[0])?.textContent.trim() ?? null', [css]);

// Waits until the first element matching css has text that `expected` (text or RegExp) matches.
// (The page's own text: WebDriver's rendered text misses some of the dialog's clipped lines.)
async function waitPageText(css, expected, timeoutMs = 8000) {
  let last = null;
  try {
    await waitFor(`text of ${css}`, async () => {
      last = await pageText(css);
      if (last === null) return false;
      return typeof expected === 'string' ? last.includes(expected) : expected.test(last);
    }, { timeoutMs });
  } catch (e) {
    const card = await pageText('.account-card');
    throw new Error(`${e.message}; last text: ${JSON.stringify(last)}; dialog: ${JSON.stringify(card)}`);
  }
  return last;
}

// ---- the scenario, in order ----

test('a new user signs in and opens the account centre from the header', async () => {
  await signIn(OLD_PASSWORD);
  await workspaceShown();
  await openAccountCentre();
  assert.equal(await pageText('.account-head h2'), '账号中心');
  assert.equal(await pageText('.account-meta'), '@demo · 只读读者');
  const tabs = [];
  for (const el of await session.findAll('.account-tab')) tabs.push((await session.text(el)).trim());
  assert.deepEqual(tabs, ['资料', '账号', '绑定', '提醒', '外观', '缓存']);
});

test('rename: the new name shows in the centre, the header and the service', async () => {
  await fill('.account-name-input', '  晨读者  ');
  await clickText('.account-card .primary-button', '保存资料');
  await waitPageText('.account-name', '晨读者');
  await waitPageText('.user-chip .user-name', '晨读者');
  assert.equal((await session.call('get_me')).display_name, '晨读者');
});

test('a new avatar is uploaded unchanged and shown in the centre and the header', async () => {
  const input = await session.waitFind('.account-avatar-input', { visible: false });
  await keepRenderedStates(session, { edit: '.account-avatar-edit' });
  await session.type(input, AVATAR);
  await waitFor('the avatar in the centre', async () => session.execute(
    "const img = document.querySelector('.account-avatar img');" +
    'return !!img && img.complete && img.naturalWidth === 96;', []), { timeoutMs: 10000 });
  // While it went up the edit button was disabled and said so; afterwards it is the icon again.
  const states = await renderedStates(session);
  assert.ok(states.some((st) => st.edit && st.edit.text === '正在上传…' && st.edit.shown &&
    st.edit.disabled), JSON.stringify(states));
  assert.deepEqual(states.at(-1).edit, { text: '', shown: true, disabled: false });
  const me = await session.call('get_me');
  assert.match(me.avatar_url, /^\/avatars\/.+\.png$/);
  const served = Buffer.from(await (await fetch(service.url + me.avatar_url)).arrayBuffer());
  assert.ok(served.equals(readFileSync(AVATAR)), 'the service holds the picture byte for byte');
  // Through the avatar's own picture route, and shown.
  const headerSrc = await session.execute(
    "return document.querySelector('.user-chip img.avatar')?.getAttribute('src')", []);
  assert.equal(headerSrc, `/avatar?src=${encodeURIComponent(service.url + me.avatar_url)}`);
  await waitFor('the avatar in the header', async () => session.execute(
    "const img = document.querySelector('.user-chip img.avatar');" +
    'return !!img && img.complete && img.naturalWidth === 96;', []), { timeoutMs: 10000 });
  await shotTab('profile');
});

test('the floating bubble shows the new avatar', async () => {
  await closeAccountCentre();
  await X.closeWindow((await shownNow()).main);
  await waitHidden('main');
  const bubbleId = await waitShown('bubble');
  const handle = await session.handleOf('bubble.html');
  assert.ok(handle, 'the bubble page is open');
  await session.switchTo(handle);
  try {
    await waitFor('the avatar on the bubble', async () => {
      const img = await readElement(session, 'avatar');
      const src = await session.execute("return document.getElementById('avatar').src", []);
      return img.present && !img.hidden && src.endsWith('.png');
    }, { timeoutMs: 10000 });
  } finally {
    await session.switchTo(program.main);
  }
  await sleep(300);
  await shot('account-bubble', bubbleId);
  // A click on the bubble brings the main window back.
  await X.click(...centre(await X.geometry(bubbleId)));
  await waitShown('main');
  await waitHidden('bubble');
});

test('password: checks in order, then the change, and the new password signs in', async () => {
  await openAccountCentre();
  await openTab('账号', 'account');
  await fill('.account-current-password', OLD_PASSWORD);
  await fill('.account-new-password', NEW_PASSWORD);
  await fill('.account-confirm-password', `${NEW_PASSWORD}x`);
  await clickText('.account-card .primary-button', '保存账号信息');
  await waitPageText('.account-password-form .account-error', '两次输入的新密码不一致');
  await shotTab('account');

  await fill('.account-confirm-password', NEW_PASSWORD);
  await clickText('.account-card .primary-button', '保存账号信息');
  // The centre loads the profile again and the form comes back empty.
  await waitFor('the emptied form', async () => session.execute(
    "const n = document.querySelector('.account-new-password');" +
    "return !!n && n.value === '' && !document.querySelector('.account-password-form .account-error');",
    []), { timeoutMs: 10000 });

  await closeAccountCentre();
  await openUserMenu();
  await clickText('.user-menu-item', '退出登录');
  await session.waitFind('.login-card', { timeoutMs: 10000 });

  await signIn(OLD_PASSWORD);
  await session.waitFind('.login-card .form-error', { timeoutMs: 10000 });
  assert.equal((await session.call('get_session')).logged_in, false);
  await signIn(NEW_PASSWORD);
  await workspaceShown();
  assert.equal((await session.call('get_session')).logged_in, true);
});

test('bind a phone with an SMS code', async () => {
  await openAccountCentre();
  await openTab('绑定', 'bind');
  assert.equal(await pageText('.account-phone-fact'), '未绑定');
  await fill('.account-phone-input', PHONE);
  await session.click(await session.waitFind('.account-code-button'));
  await waitPageText('.account-phone-info', '验证码已发送');
  await waitPageText('.account-code-button', /^\d+s$/);
  await fill('.account-code-input', SMS_CODE);
  await session.click(await session.waitFind('.account-bind-phone'));
  await waitPageText('.account-phone-fact', '137****7000');
  await waitPageText('.account-phone-info', '手机号已绑定');
  assert.ok(await byText('.account-phone .ghost-button', '更换手机号'));
  const me = await session.call('get_me');
  assert.equal(me.phone, PHONE);
  assert.equal(me.phone_verified, true);
  await shotTab('bind');
});

test('bind WeChat through the simulated scan, then unbind it with the password', async () => {
  const bind = await session.waitFind('.account-bind-wechat');
  await waitFor('WeChat binding available', async () =>
    (await session.property(bind, 'disabled')) === false);
  await session.click(bind);
  await waitFor('the QR code', async () => session.execute(
    "const img = document.querySelector('.wechat-qr img');" +
    'return !!img && img.complete && img.naturalWidth > 0;', []), { timeoutMs: 10000 });
  await waitPageText('.wechat-hint', '请使用微信扫一扫完成绑定');
  await shotTab('bind-wechat');

  await clickText('.wechat-bind .ghost-button', '模拟扫码');
  await waitPageText('.account-wechat-fact', '已绑定', 10000);
  await waitPageText('.account-wechat .account-hint', '已绑定微信，可直接扫码登录当前账号。');
  assert.equal((await session.call('get_me')).wechat_bound, true);

  await clickText('.account-wechat .ghost-button', '解绑微信');
  await waitPageText('.unbind-box h3', '解绑微信');
  await fill('.account-unbind-password', 'not-the-password');
  await session.click(await session.waitFind('.account-confirm-unbind'));
  await waitPageText('.account-unbind-error', '密码错误');
  await fill('.account-unbind-password', NEW_PASSWORD);
  await session.click(await session.waitFind('.account-confirm-unbind'));
  await waitPageText('.account-wechat-fact', '未绑定');
  assert.equal((await session.findAll('.unbind-box')).length, 0);
  assert.equal((await session.call('get_me')).wechat_bound, false);
});

test('the reminder tab mirrors the alert switches', async () => {
  await openTab('提醒', 'notify');
  await session.waitFind('.sound-choice');
  const sound = await session.waitFind('.account-sound-switch');
  assert.equal(await session.property(sound, 'checked'), true);
  await session.click(sound);
  await waitFor('the sound choice to go', async () => (await session.findAll('.sound-choice')).length === 0);
  assert.equal(await session.execute("return localStorage.getItem('news:sound')"), '0');
  await session.click(sound);
  await session.waitFind('.sound-choice');
  await clickText('.sound-option', '女声');
  await waitPageText('.sound-option.active', '女声');
  await shotTab('notify');
});

test('the colour tab switches the style at once', async () => {
  await openTab('外观', 'theme');
  const theme = () => session.execute('return document.documentElement.dataset.theme');
  await session.click(await session.waitFind('.theme-card[data-theme-key="ocean"]'));
  await waitFor('ocean', async () => (await theme()) === 'ocean');
  // Each preset card shows its own palette's accent and canvas, whatever the page shows.
  const swatches = await session.execute(`return Object.fromEntries([...document.querySelectorAll(
    '.theme-card[data-theme-key]')].map((card) => [card.dataset.themeKey, [...card.querySelectorAll(
    '.theme-swatch i')].map((i) => getComputedStyle(i).backgroundColor)]))`);
  for (const key of ['red', 'gold', 'ocean', 'dark']) {
    const { '--accent': accent, '--canvas': canvas } = palette(key);
    assert.deepEqual(swatches[key], [rgb(accent), rgb(canvas)], key);
  }
  await shotTab('theme');
  await session.click(await session.waitFind('.theme-card[data-theme-key="red"]'));
  await waitFor('red', async () => (await theme()) === 'red');
});

test('cache: retention and clearing', async () => {
  await openTab('缓存', 'cache');
  await waitFor('cached messages', async () => {
    const text = await pageText('.account-cache-count');
    return text !== null && Number.parseInt(text, 10) > 0;
  }, { timeoutMs: 10000 });
  assert.equal(await pageText('.sound-option.active'), '30 天');
  assert.match(await pageText('.cache-path'), /news_demo\.db$/);

  await clickText('.sound-option', '90 天');
  await waitPageText('.sound-option.active', '90 天');
  assert.equal((await session.call('cache_info')).retention_days, 90);

  // Everything cached goes; the feed then loads again (and caches its first page anew).
  const cached = (await session.call('cache_info')).count;
  await clickText('.account-card .ghost-button', '清空本地缓存');
  await waitFor('the toast with the count', async () => (await session.execute(
    "return [...document.querySelectorAll('.toast')].map((t) => t.textContent.trim())", []))
    .includes(`已清空 ${cached} 条本地缓存`));
  await shotTab('cache');
});

test('with the service gone, the reminder, colour and cache tabs still work', async (t) => {
  await closeAccountCentre();
  service.stop();
  await waitFor('the service to be gone', async () => {
    try {
      await fetch(`${service.url}/api/public/config`, { signal: AbortSignal.timeout(500) });
      return false;
    } catch {
      return true;
    }
  });
  await openUserMenu();
  await clickText('.user-menu-item', '账号中心');
  const error = await waitPageText('.account-load-error', /\S/, 15000);
  t.diagnostic(`get_me failed with: ${error}`);
  assert.equal((await session.findAll('.account-identity')).length, 0);
  await session.waitFind('.account-offline');
  await shotTab('offline');

  await openTab('提醒', 'notify');
  const notify = await session.waitFind('.account-notify-switch');
  await session.click(notify);
  assert.equal(await session.execute("return localStorage.getItem('news:notify')"), '0');
  await session.click(notify);
  await openTab('外观', 'theme');
  await session.click(await session.waitFind('.theme-card[data-theme-key="gold"]'));
  await waitFor('gold', async () =>
    (await session.execute('return document.documentElement.dataset.theme')) === 'gold');
  await session.click(await session.waitFind('.theme-card[data-theme-key="red"]'));
  await openTab('缓存', 'cache');
  await waitPageText('.sound-option.active', '90 天');
  await clickText('.sound-option', '7 天');
  await waitPageText('.sound-option.active', '7 天');
});
