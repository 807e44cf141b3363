// The list after the program was closed for a while: the demo account's fifty messages are
// cached at a first sign-in; while the program is closed, 120 more are published and one of the
// cached ones is recalled. At the next start the list holds every message the service holds,
// none skipped, and the recalled one neither in the list nor in the cache.
// Screenshot: ARTIFACTS/absence-after-restart.png.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import {
  startService, startBooted, stopProgram, writeSettings, shotMain, waitFor, signInDemo,
} from './harness.mjs';

const PUBLISHED = 120;
const RECALLED = 48;

let service;
let program;

before(async () => {
  service = await startService(['--publish-every', '0']);
  writeSettings({ server_url: service.url, bubble_enabled: false });
});

after(async () => {
  await stopProgram(program);
  service?.stop();
});

const feedCount = (session) =>
  session.execute(`return document.querySelector('.feed-count')?.textContent.trim() ?? '';`);

async function waitCount(session, text) {
  let last = '';
  try {
    await waitFor(`the list to read "${text}"`, async () => {
      last = await feedCount(session);
      return last === text;
    }, { timeoutMs: 30000 });
  } catch (e) {
    throw new Error(`${e.message}; it reads "${last}"`);
  }
}

// The cached ids, oldest first, as the cache answers them.
async function cachedIds(session) {
  const rows = await session.call('local_history', { channel: null, limit: 1000 });
  return rows.map((m) => m.id).sort((a, b) => a - b);
}

test('after an absence every message since the cache is listed, and a recalled one is gone',
  async () => {
    program = await startBooted();
    await signInDemo(program.session, service.url);
    await waitCount(program.session, '50 篇内容');
    const first = await cachedIds(program.session);
    assert.equal(first.length, 50);
    assert.ok(first.includes(RECALLED), `the cache holds ${RECALLED} before the absence`);
    await stopProgram(program);
    program = null;

    const published = [];
    for (let i = 0; i < PUBLISHED; i++) published.push(await service.publish());
    await service.recall(RECALLED);
    const held = [...first, ...published].filter((id) => id !== RECALLED);

    // Signed in still: the workspace opens from the stored sign-in.
    program = await startBooted();
    const { session } = program;
    await session.waitFind('.app-shell', { timeoutMs: 20000 });
    await waitCount(session, `${held.length} 篇内容`);
    await shotMain('absence-after-restart');
    await waitFor('the cache to hold every message the service holds', async () =>
      JSON.stringify(await cachedIds(session)) === JSON.stringify(held), { timeoutMs: 15000 });
  });
