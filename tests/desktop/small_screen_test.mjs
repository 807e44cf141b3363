// The program on a 1280 x 720 screen (run with VELMORA_DESKTOP_SCREEN=1280x720), smaller than
// the 1280 x 840 workspace: signing in on the card, and a start with the sign-in stored, both end
// with the whole window on screen, the sidebar's live switch and the reader's bottom bar
// included. With the sign-in stored, the main window stays unmapped while the splash is shown.
// Screenshots: ARTIFACTS/small-screen-*.png.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import {
  X, waitFor, startService, startProgram, startBooted, stopProgram, writeSettings,
  signInWithCard, watchStartup,
} from './harness.mjs';
import { mainFrame, inside, checkWorkspaceOnScreen } from './screen_fit.mjs';

let service;
let program;

before(async () => {
  service = await startService();
  writeSettings({ server_url: service.url, bubble_enabled: false });
});
after(async () => {
  await stopProgram(program);
  service?.stop();
});

test('signing in on the card fits the workspace in a 1280 x 720 screen', async () => {
  program = await startBooted();
  const { session } = program;
  await session.waitFind('.login-card', { timeoutMs: 15000 });
  const card = await mainFrame();
  assert.ok(inside(card, await X.workArea()), `the sign-in card is on screen: ${JSON.stringify(card)}`);
  await signInWithCard(session);
  await checkWorkspaceOnScreen(session, 'small-screen-sign-in');
});

test('a start with the sign-in stored fits the same, mapped only after the splash', async (t) => {
  await stopProgram(program);
  program = undefined;
  const startup = watchStartup({ timeoutMs: 20000 });
  program = await startProgram();
  const samples = await startup;
  const together = samples.filter((s) => s.splash && s.main);
  const splashShown = samples.filter((s) => s.splash);
  t.diagnostic(`${samples.length} samples, splash in ${splashShown.length}`);
  assert.ok(splashShown.length > 0, 'the splash was shown');
  assert.deepEqual(together, [], 'the main window is not mapped while the splash is shown');
  const last = samples.at(-1);
  assert.deepEqual({ splash: last.splash, main: last.main }, { splash: false, main: true },
    'the splash handed over to the main window');
  const { session } = program;
  await waitFor('the splash window gone', async () => (await session.handles()).length === 1,
    { timeoutMs: 15000 });
  assert.equal((await session.call('get_session')).logged_in, true, 'the sign-in was stored');
  await checkWorkspaceOnScreen(session, 'small-screen-stored');
});
