// The dialogs by keyboard alone on the real program, after signing in: real key presses through
// WebDriver, focus read from the page. The account centre opens from the header's settings menu
// and its tabs move with the arrow keys, Home and End, and Tab reaches the colour field of 外观;
// the share poster opens from the reader and Escape closes only it; the update dialog (a local
// release manifest offers one) takes focus. Tab and Shift+Tab go round every control of each,
// moving at every press, and Escape gives focus back. A button busy with its work (保存图片,
// 立即更新) keeps focus and its ring, and what came of the work is said in a live region.
// The reader itself is opened with a click on its card (the cards are not the subject here).
// Screenshots: ARTIFACTS/keyboard-account.png, keyboard-colour.png, keyboard-poster.png,
// keyboard-poster-saved.png, keyboard-update.png, keyboard-update-failed.png.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';

import {
  shotMain, waitFor, signInWithCard, waitReaderInPlace, openNewestWithLink, startWithManifest,
  goesRoundInside, pressUntilFocus,
} from './harness.mjs';

const SETTINGS = '.app-header .icon-button[title="客户端设置"]';
// The first section title of each account tab.
const PANES = {
  profile: '资料', account: '登录名与密码', bind: '账号绑定', notify: '提醒', theme: '色彩风格',
  cache: '本地缓存',
};

let running;
let manifest;
let session;

before(async () => {
  running = await startWithManifest();
  ({ manifest, session } = running);
  await session.waitFind('.login-card', { timeoutMs: 15000 });
  await signInWithCard(session);
  await session.waitFind('.app-shell .feed-card', { timeoutMs: 20000 });
});

after(async () => {
  await running?.stop();
});

const pageValue = (expression) => session.execute(`return ${expression};`);
const present = (css) => pageValue(`!!document.querySelector(${JSON.stringify(css)})`);

const pressUntil = (css, options) => pressUntilFocus(session, css, options);

// Opens the header menu's entry whose text begins with `label`, by keyboard: the menu opens on
// its first item and the arrow keys move through it.
async function menuByKeyboard(label) {
  await pressUntil(SETTINGS);
  await session.press('Enter');
  await session.waitFocus('.user-menu [role="menuitem"]');
  await pressUntil('.user-menu [role="menuitem"]', { text: label, key: 'ArrowDown', max: 10 });
  await session.press('Enter');
}

test('the account centre: opened from the menu, tabs by arrow keys, focus kept and given back', async () => {
  await menuByKeyboard('账号中心');
  await session.waitFind('.account-card .account-tab', { timeoutMs: 10000 });
  await session.waitFocus('.account-card *');
  await pressUntil('.account-tab[aria-selected="true"]', { max: 10 });
  assert.equal(await pageValue(`document.activeElement.dataset.tab`), 'profile');

  const order = Object.keys(PANES);
  const moves = [
    ...order.slice(1).map((to) => ['ArrowRight', to]),
    ['ArrowRight', 'profile'], ['End', 'cache'], ['Home', 'profile'], ['ArrowLeft', 'cache'],
    ['ArrowLeft', 'theme'],
  ];
  for (const [key, to] of moves) {
    await session.press(key);
    await session.waitFocus(`.account-tab[data-tab="${to}"][aria-selected="true"][tabindex="0"]`);
    await session.waitText('.account-pane .account-section-title', PANES[to]);
    assert.equal(await pageValue(`document.querySelectorAll('.account-tab[tabindex="0"]').length`), 1);
    if (to === 'bind') await shotMain('keyboard-account');
  }
  // The pane is the next Tab stop after the tab bar.
  await session.press('Tab');
  await session.waitFocus('.account-pane[role="tabpanel"]');
  // The colour field after the last theme card, reached going forward as well.
  await pressUntil('.theme-card[data-theme-key="custom"]', { max: 12 });
  await session.press('Tab');
  await session.waitFocus('#custom-color-input');
  await shotMain('keyboard-colour');
  await session.press(['Shift', 'Tab']);
  await session.waitFocus('.theme-card[data-theme-key="custom"]');

  await goesRoundInside(session, '.account-card', 'Tab');
  await goesRoundInside(session, '.account-card', ['Shift', 'Tab']);

  await session.press('Escape');
  await waitFor('the account centre to close', async () => !(await present('.account-card')));
  await session.waitFocus(SETTINGS);
});

// Keeps, from now on, where focus is after every change the page renders and every time focus
// leaves an element; `focusTrail()` gives them ("body" where focus fell to the page) and stops.
async function keepFocusTrail() {
  await session.execute(`
    const note = () => {
      const el = document.activeElement;
      window.__focusTrail.push(!el || el === document.body ? 'body'
        : el.tagName.toLowerCase() + '.' + String(el.className || '') + ':' + (el.innerText || '').trim());
    };
    window.__focusTrail = [];
    window.__focusWatch?.disconnect();
    window.__focusWatch = new MutationObserver(note);
    window.__focusWatch.observe(document.body,
      { subtree: true, childList: true, characterData: true, attributes: true });
    window.__focusLeft = () => setTimeout(note, 0);
    document.addEventListener('focusout', window.__focusLeft, true);
    return null;`);
}

async function focusTrail() {
  return session.execute(`window.__focusWatch.disconnect();
    document.removeEventListener('focusout', window.__focusLeft, true);
    return window.__focusTrail;`);
}

// Focus is on the element of `css`, with its ring showing.
async function ringOn(css) {
  await session.waitFocus(css);
  const ring = await pageValue(`(() => { const el = document.activeElement;
    return [el.matches(':focus-visible'), getComputedStyle(el).outlineStyle]; })()`);
  assert.deepEqual([ring[0], ring[1] !== 'none'], [true, true], `the ring of ${css}: ${ring}`);
}

test('the share poster keeps focus, and Escape closes only it', async () => {
  await openNewestWithLink(session);
  await waitReaderInPlace(session);
  await pressUntil('.reader-footer .footer-button', { text: '分享海报', max: 120 });
  await session.press('Enter');
  await session.waitFind('.poster-card');
  await session.waitFocus('.poster-card *');
  await waitFor('the poster preview', () => pageValue(
    `document.querySelector('.poster-preview img')?.complete === true`), { timeoutMs: 15000 });
  await pressUntil('.poster-modes button', { text: '完整长图', max: 6 });
  await shotMain('keyboard-poster');

  await goesRoundInside(session, '.poster-card', 'Tab');
  await goesRoundInside(session, '.poster-card', ['Shift', 'Tab']);

  // 保存图片 is busy while it saves; focus stays on it, and its status line says how it went,
  // first into a folder that cannot be made (a file stands where it would go), then saved.
  const folder = `${process.env.HOME}/Quillpost`;
  await pressUntil('.poster-actions .primary-button', { max: 8 });
  for (const [outcome, arrange, said] of [
    ['failed', () => writeFileSync(folder, ''), /^保存失败：\S/],
    ['saved', () => rmSync(folder), new RegExp(`^已保存到 ${folder}/分享-\\d+-\\d{8}-\\d{6}\\.png$`)],
  ]) {
    arrange();
    assert.equal(await pageValue(`document.querySelector('.poster-status').getAttribute('role')`), 'status');
    await keepFocusTrail();
    await session.press('Enter');
    await waitFor(`the ${outcome} save said`, async () => said.test(await pageValue(
      `document.querySelector('.poster-status[role="status"]').textContent`)), { timeoutMs: 10000 });
    const trail = await focusTrail();
    assert.ok(trail.length > 0 && trail.every((f) => f.startsWith('button.primary-button')),
      `${outcome}: focus went ${trail.join(' | ')}`);
    await ringOn('.poster-actions .primary-button');
  }
  await shotMain('keyboard-poster-saved');

  await session.press('Escape');
  await waitFor('the poster to close', async () => !(await present('.poster-card')));
  assert.ok(await present('.reader-panel'), 'the reader stays open');
  await waitReaderInPlace(session);
  const back = await session.waitFocus('.reader-footer .footer-button');
  assert.equal(back.text, '分享海报');

  await session.press('Escape');
  await waitFor('the reader to close', async () => !(await present('.reader-overlay')));
});

test('the update dialog takes focus, keeps it, and gives it back', async () => {
  // The automatic check after sign-in has found nothing; now a release is there.
  await waitFor('the automatic update check', () => manifest.checks() >= 1, { timeoutMs: 15000 });
  manifest.offer('9.9.9');
  await menuByKeyboard('检查更新');
  await session.waitFind('.update-card', { timeoutMs: 15000 });
  await session.waitText('.update-card h2', '发现新版本 v9.9.9');
  await session.waitFocus('.update-card *');
  await pressUntil('.update-actions .primary-button', { max: 6 });
  await shotMain('keyboard-update');

  await goesRoundInside(session, '.update-card', 'Tab');
  await goesRoundInside(session, '.update-card', ['Shift', 'Tab']);

  // 立即更新 keeps focus and its ring through the install and its failure (the release here
  // cannot be downloaded), and the error is said as it comes, in the dialog's own live region.
  await pressUntil('.update-actions .primary-button', { max: 6 });
  await keepFocusTrail();
  await session.press('Enter');
  await waitFor('the install to fail', async () => (await pageValue(
    `document.querySelector('.update-error').textContent.trim()`)) !== '', { timeoutMs: 15000 });
  assert.match(await pageValue(
    `document.querySelector('.update-card > .live-announcer[role="status"] p:last-child')?.textContent`), /^更新失败：\S/);
  const trail = await focusTrail();
  assert.ok(trail.length > 0 && trail.every((f) => f.startsWith('button.primary-button')),
    `focus went ${trail.join(' | ')}`);
  assert.ok(trail.some((f) => f.endsWith('正在更新…')), `the install was not seen: ${trail.join(' | ')}`);
  await ringOn('.update-actions .primary-button');
  await shotMain('keyboard-update-failed');

  await session.press('Escape');
  await waitFor('the update dialog to close', async () => !(await present('.update-card')));
  await session.waitFocus(SETTINGS);
});
