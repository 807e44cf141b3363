// The program at GDK_SCALE=2 on a 1920 x 1080 screen (run with VELMORA_DESKTOP_SCREEN=1920x1080):
// 960 x 540 application pixels, smaller than both the sign-in card and the workspace. Each is
// shrunk to the work area, the minimum sizes too, and stays wholly on screen. Screenshots:
// ARTIFACTS/scaled-screen-*.png.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import {
  X, startService, startBooted, stopProgram, writeSettings, signInWithCard, shotMain,
} from './harness.mjs';
import { mainFrame, inside, checkWorkspaceOnScreen } from './screen_fit.mjs';

const SCALE = 2;

let service;
let program;

before(async () => {
  service = await startService();
  writeSettings({ server_url: service.url, bubble_enabled: false });
  program = await startBooted({ GDK_SCALE: String(SCALE) });
});
after(async () => {
  await stopProgram(program);
  service?.stop();
});

test('the sign-in card and the workspace fit at GDK_SCALE=2', async () => {
  const { session } = program;
  await session.waitFind('.login-card', { timeoutMs: 15000 });
  const area = await X.workArea();
  const card = await mainFrame();
  assert.ok(inside(card, area), `the sign-in card is on screen: ${JSON.stringify(card)}`);
  // 680 application pixels asked for, more than the screen's 540.
  assert.ok(card.height <= area.height && card.height > area.height - 10,
    `the card is shrunk to the screen's height: ${JSON.stringify(card)}`);
  await shotMain('scaled-screen-sign-in');
  await signInWithCard(session);
  await checkWorkspaceOnScreen(session, 'scaled-screen', { scale: SCALE });
  // The minimum size the window manager gets is no larger than the screen either.
  const hints = await X.sizeHints((await X.shownWindows()).main);
  assert.ok(hints.min && hints.min.width <= area.width && hints.min.height <= area.height,
    `the minimum size fits the screen: ${JSON.stringify(hints)}`);
});
