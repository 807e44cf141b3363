// The main window by keyboard only, on the real program against the test service, as a user
// without a mouse would: the sign-in card starts on its first field, the WeChat panel opens and
// closes with focus back on its button, the sign-in is typed; in the workspace the first Tab
// stop skips to the list, a card is reached by Tab and the arrows and opened with Enter, the
// reader holds focus until Escape gives it back to the card, the arrows go far down the list and
// back; a timeline item opens with Space; the settings menu opens, moves with the arrows and
// closes back to its button; in reorder mode a channel moves with Alt+Up / Alt+Down and the
// order is saved. Nothing is clicked once the program runs.
// Screenshots: ARTIFACTS/keyboard-wechat.png, keyboard-skip.png, keyboard-card.png,
// keyboard-reader-open.png, keyboard-reader.png, keyboard-timeline.png, keyboard-menu.png,
// keyboard-reorder.png.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import {
  startService, startBooted, stopProgram, writeSettings, shotMain, waitFor, waitReaderInPlace,
  goesRoundInside,
} from './harness.mjs';

let service;
let program;
let session;

before(async () => {
  service = await startService(['--publish-every', '0']);
  writeSettings({ server_url: service.url, bubble_enabled: false });
  program = await startBooted();
  session = program.session;
});

after(async () => {
  await stopProgram(program);
  service?.stop();
});

// ---- helpers ----

const FOCUS_MATCHES = 'const el = document.activeElement; return !!el && el.matches(arguments[0]);';
const focusMatches = (css) => session.execute(FOCUS_MATCHES, [css]);
const focusedData = () => session.execute(
  'const el = document.activeElement; return el ? {id: el.dataset.id, title: el.textContent} : null;');

// Presses Tab (or Shift+Tab) until focus is on `css`, as a user would look for a control.
async function tabTo(css, { back = false, most = 60 } = {}) {
  for (let i = 0; i < most; i++) {
    if (await focusMatches(css)) return session.waitFocus(css);
    await session.press(back ? ['Shift', 'Tab'] : 'Tab');
  }
  throw new Error(`${css} not reached in ${most} presses; focus is on ${JSON.stringify(await session.focused())}`);
}

async function typeKeys(text) {
  await session.press(...text);
}

// The contrast of the focused element's outline against the background of `arguments[0]`, as
// WCAG counts it (1 to 21).
const RING_CONTRAST = `
const rgb = (text) => text.match(/[\\d.]+/g).slice(0, 3).map(Number);
const luminance = (text) => {
  const [r, g, b] = rgb(text).map((v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
const ring = getComputedStyle(document.activeElement);
if (ring.outlineStyle === 'none') return 0;
const a = luminance(ring.outlineColor);
const b = luminance(getComputedStyle(document.querySelector(arguments[0])).backgroundColor);
return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);`;

const readerOpen = () => session.execute('return !!document.querySelector(".reader-panel");');

// ---- the sign-in card ----

test('the sign-in card starts on its first field; the WeChat panel opens and closes by keyboard', async () => {
  await session.waitFind('.login-card', { timeoutMs: 15000 });
  await session.waitFocus('#login-account');

  await session.waitFind('.wechat-button', { timeoutMs: 10000 });
  await tabTo('.wechat-button');
  await session.press('Enter');
  const inPanel = await session.waitFocus('.wechat-modal button');
  assert.equal(inPanel.name, '返回');
  await session.waitFind('.wechat-modal .wechat-qr img');
  const named = await session.execute(`const m = document.querySelector('.wechat-modal');
    return [m.getAttribute('role'), m.getAttribute('aria-modal'),
            document.getElementById(m.getAttribute('aria-labelledby'))?.textContent];`);
  assert.deepEqual(named, ['dialog', 'true', '微信扫码']);
  await goesRoundInside(session, '.wechat-modal', 'Tab');
  await goesRoundInside(session, '.wechat-modal', ['Shift', 'Tab']);
  await shotMain('keyboard-wechat');

  await session.press('Escape');
  await waitFor('the WeChat panel to close', async () =>
    !(await session.execute('return !!document.querySelector(".wechat-modal");')));
  await session.waitFocus('.wechat-button');
});

test('signs in by keyboard: type the account, Tab, type the password, Enter', async () => {
  await tabTo('#login-account', { back: true });
  await typeKeys('demo');
  await session.press('Tab');
  await session.waitFocus('#login-password');
  await typeKeys('demo1234');
  await session.press('Enter');
  await session.waitFind('.app-shell', { timeoutMs: 15000 });
  await session.waitFind('.feed-card', { timeoutMs: 15000 });
  // Once the workspace is in, focus is on the list's region, named by the list's heading.
  await session.waitFocus('.feed-shell', { timeoutMs: 15000 });
  assert.equal(await session.execute(`return document.getElementById(
    document.activeElement.getAttribute('aria-labelledby'))?.textContent.trim();`), '全部资讯');
});

// ---- the workspace ----

test('the first Tab stop of the workspace is a link past the header and the channels to the list', async () => {
  await tabTo('.skip-link', { back: true });
  const skip = await session.waitFocus('.skip-link');
  assert.equal(skip.text, '跳到资讯列表');
  await shotMain('keyboard-skip');
  await session.press('Enter');
  await session.waitFocus('.feed-list .feed-card[tabindex="0"]');
});

test('a card is one Tab stop, the arrows move, Enter opens it and Escape gives focus back', async () => {
  await tabTo('.feed-card');
  const first = await focusedData();
  await session.press('ArrowDown');
  await waitFor('focus on the next card', async () => {
    const now = await focusedData();
    return now?.id !== undefined && now.id !== first.id;
  });
  const card = await session.waitFocus('.feed-card');
  const { id } = await focusedData();
  const title = await session.execute(
    'return document.activeElement.querySelector(".card-title").textContent.trim();');
  // Its own buttons follow it; the next card is not a Tab stop.
  const stops = await session.execute(`return [...document.querySelectorAll('.feed-card')]
    .filter((c) => c.tabIndex === 0).map((c) => c.dataset.id);`);
  assert.deepEqual(stops, [id]);
  assert.ok(card.inView);
  await shotMain('keyboard-card');

  await session.press('Enter');
  await session.waitText('.reader-title', title);
  await waitReaderInPlace(session);
  await session.waitFocus('.reader-panel .reader-scroll');
  await shotMain('keyboard-reader-open');
  // Its ring stands out from the panel it is drawn on: at least 3:1.
  const ring = await session.execute(RING_CONTRAST, ['.reader-panel']);
  assert.ok(ring >= 3, `the ring on the reader's text stands out ${ring.toFixed(2)}:1`);
  await goesRoundInside(session, '.reader-panel', 'Tab');
  await goesRoundInside(session, '.reader-panel', ['Shift', 'Tab']);
  await tabTo('.reader-panel .back-button');
  await shotMain('keyboard-reader');

  await session.press('Escape');
  await waitFor('the reader to close', async () => !(await readerOpen()));
  await session.waitFocus(`.feed-card[data-id="${id}"]`);

  // Far down the list and back: the arrows scroll each card they reach into view.
  const position = () => session.execute('return Number(document.activeElement.getAttribute("aria-posinset"));');
  const from = await position();
  await session.press(...Array(25).fill('ArrowDown'));
  await waitFor('focus 25 cards further down', async () => (await position()) === from + 25);
  assert.ok((await session.waitFocus('.feed-card')).inView);
  assert.ok(await session.execute('return document.querySelector(".feed-pane").scrollTop > 1500;'));
  await session.press('Home');
  await waitFor('focus on the first card', async () => (await position()) === 1);
  assert.ok((await session.waitFocus('.feed-card')).inView);
});

test('a timeline item opens with Space and takes focus back when the reader closes', async () => {
  await tabTo('.flash-item');
  await session.press('ArrowDown');
  await session.waitFocus('.flash-item:nth-child(2)');
  const { id } = await focusedData();
  await shotMain('keyboard-timeline');
  await session.press('Space');
  await waitFor('the reader to open', readerOpen);
  await session.waitFocus('.reader-panel .reader-scroll');
  await session.press('Escape');
  await waitFor('the reader to close', async () => !(await readerOpen()));
  await session.waitFocus(`.flash-item[data-id="${id}"]`);
});

test('the settings menu opens by keyboard, moves with the arrows and closes back to its button', async () => {
  const button = 'button[title="客户端设置"]';
  await tabTo(button, { back: true });
  assert.equal(await session.execute(`return document.querySelector('${button}').getAttribute('aria-expanded');`), 'false');
  await session.press('Enter');
  const first = await session.waitFocus('.user-menu [role="menuitem"]');
  assert.equal(first.text, '账号中心');
  await session.press('ArrowDown');
  await waitFor('the second item', async () => (await session.focused()).text.startsWith('检查更新'));
  await session.press('End');
  await waitFor('the last item', async () => (await session.focused()).text === '退出登录');
  await session.press('ArrowDown');
  await waitFor('round to the first item', async () => (await session.focused()).text === '账号中心');
  await session.press('ArrowDown');
  await session.waitFocus('.user-menu [role="menuitem"]');
  await shotMain('keyboard-menu');

  await session.press('Escape');
  await session.waitFocus(button);
  assert.equal(await session.execute('return !!document.querySelector(".user-menu");'), false);
  assert.equal(await session.execute(`return document.querySelector('${button}').getAttribute('aria-expanded');`), 'false');
});

test('the reminder pill is a Tab stop that shows itself with focus; Space switches the sound', async () => {
  const pill = '.reminder-pill';
  const shown = () => session.execute(`return getComputedStyle(document.querySelector('${pill}')).opacity;`);
  assert.equal(await shown(), '0');
  await tabTo(pill);
  await waitFor('the pill to show', async () => (await shown()) === '1');
  await session.press('Space');
  await session.waitText(pill, '已静音');
  await session.press('Space');
  await session.waitText(pill, '新资讯提醒');
  await session.press('Tab');
  await waitFor('the pill to hide', async () => (await shown()) === '0');
});

test('in reorder mode a channel moves with Alt+Up and Alt+Down, said aloud, and the order is saved', async () => {
  const labels = () => session.execute(
    `return [...document.querySelectorAll('.channel-item .nav-label')].map((e) => e.textContent.trim());`);
  // The last thing said in the workspace's live region.
  const said = () => session.execute(
    `return document.querySelector('.app-shell > .live-announcer p:last-child')?.textContent.trim();`);
  const before = await labels();
  await tabTo('.reorder-button', { back: true });
  await session.press('Enter');
  await session.waitText('.toast', '拖动栏目调整顺序');
  await tabTo('.channel-item');
  const moving = before[0];
  const moves = [
    ['ArrowDown', [before[1], moving, ...before.slice(2)], `「${moving}」移到第 2 位，共 ${before.length} 个栏目`],
    ['ArrowDown', [before[1], before[2], moving, ...before.slice(3)], `「${moving}」移到第 3 位，共 ${before.length} 个栏目`],
    ['ArrowUp', [before[1], moving, ...before.slice(2)], `「${moving}」移到第 2 位，共 ${before.length} 个栏目`],
  ];
  for (const [key, order, text] of moves) {
    await session.press(['Alt', key]);
    await waitFor(`${key}: ${order.join(' ')}`, async () =>
      JSON.stringify(await labels()) === JSON.stringify(order) && (await said()) === text);
    // Focus went with the channel.
    await session.waitFocus('.channel-item');
    assert.equal(await session.execute(
      `return document.activeElement.querySelector('.nav-label').textContent.trim();`), moving);
  }
  await shotMain('keyboard-reorder');

  await tabTo('.reorder-button', { back: true });
  await session.press('Enter');
  await session.waitText('.toast', '栏目顺序已保存');
  const ids = await session.execute(
    `return [...document.querySelectorAll('.channel-item')].map((e) => Number(e.dataset.channelId));`);
  const settings = `${process.env.XDG_CONFIG_HOME}/net.orbenic.news/settings.json`;
  await waitFor('the order in the settings', async () =>
    JSON.stringify(JSON.parse(readFileSync(settings, 'utf8')).channel_order) === JSON.stringify(ids));
});

