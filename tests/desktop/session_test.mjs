// The main window's front door as a new user meets it: the sign-in card in the small window,
// signing in through the form into the workspace, the workspace in each theme, and signing out
// from the header's user menu back to the sign-in card.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import {
  X, sleep, waitFor, startService, startBooted, stopProgram, writeSettings, shotMain, shownNow,
  signInWithCard,
} from './harness.mjs';

const THEMES = ['red', 'gold', 'ocean', 'dark', 'custom'];

let service;
let program;

before(async () => {
  service = await startService();
  writeSettings({ server_url: service.url, bubble_enabled: false, custom_color: '#2e8b57' });
  program = await startBooted();
});
after(async () => {
  await stopProgram(program);
  service?.stop();
});

async function mainSize(width, height) {
  const id = (await shownNow()).main;
  await waitFor(`the main window to be ${width} x ${height}`, async () => {
    const g = await X.geometry(id);
    return g.width === width && g.height === height;
  }, { timeoutMs: 8000 });
}

test('a new user sees the sign-in card in the small window', async () => {
  const { session } = program;
  await session.waitFind('.login-card');
  await mainSize(420, 680);
  assert.equal(await session.execute('return document.documentElement.dataset.platform'), 'linux');
  await shotMain('session-sign-in');
});

test('signing in through the form opens the workspace', async () => {
  const { session } = program;
  await signInWithCard(session);
  await session.waitFind('.app-shell .workspace');
  await mainSize(1280, 840);
  // The typed password is gone from the page once the sign-in has gone through.
  const html = await session.execute('return document.documentElement.outerHTML');
  assert.ok(!html.includes('demo1234'), 'the password is not left in the DOM');
});

test('the workspace frame in every theme', async () => {
  const { session } = program;
  await session.waitFind('.feed-card', { timeoutMs: 15000 });
  for (const theme of THEMES) {
    // Stored as the account centre stores it; the page applies it at its next start.
    if (theme === 'custom') await session.call('set_custom_color', { color: '#2E8B57' });
    else await session.call('set_theme', { theme });
    await session.execute('location.reload()');
    await waitFor(`theme ${theme} applied`, async () =>
      (await session.execute('return document.documentElement.dataset.theme')) === theme,
    { timeoutMs: 10000 });
    await session.waitFind('.feed-card', { timeoutMs: 15000 });
    if (theme === 'custom') {
      const accent = await session.execute(
        "return document.documentElement.style.getPropertyValue('--accent')");
      assert.equal(accent.trim(), '#2e8b57', 'the custom colour drives the accent');
    }
    await sleep(400);
    await shotMain(`session-workspace-${theme}`);
  }
});

test('signing out from the user menu returns to the sign-in card', async () => {
  const { session } = program;
  await session.click(await session.waitFind('.header-actions .icon-button[title="客户端设置"]'));
  await session.waitText('.user-menu', '退出登录');
  const items = await session.findAll('.user-menu-item');
  let signOut;
  for (const item of items) if ((await session.text(item)).includes('退出登录')) signOut = item;
  await session.click(signOut);
  await session.waitFind('.login-card');
  await mainSize(420, 680);
  const view = await session.call('get_session');
  assert.equal(view.logged_in, false);
  assert.equal(view.server_url, service.url);
});
