// The program at GDK_DPI_SCALE=2 (text and pages at 200 %) in its default 1280 x 840 window: the
// page is 640 CSS px wide, too narrow for three columns. The timeline goes under the list and
// the channels keep a narrow column: the list, its heading, the card titles and the search field
// keep a readable width. Screenshot: ARTIFACTS/zoom-200-workspace.png.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import {
  startService, startBooted, stopProgram, writeSettings, fill, shotMain, waitFor,
} from './harness.mjs';

let service;
let program;

before(async () => {
  service = await startService();
  writeSettings({ server_url: service.url, bubble_enabled: false });
  program = await startBooted({ GDK_DPI_SCALE: '2' });
});
after(async () => {
  await stopProgram(program);
  service?.stop();
});

// The boxes of the parts that must read, in CSS px, and how wide the page is.
const MEASURE = `
const box = (css) => {
  const el = document.querySelector(css);
  if (!el) return null;
  const r = el.getBoundingClientRect();
  return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width,
           clipped: el.scrollWidth > el.clientWidth + 1 };
};
return { page: window.innerWidth, sidebar: box('.sidebar'), list: box('.feed-shell'),
         timeline: box('.flash-pane'), heading: box('.feed-shell h1, .feed-shell h2'),
         title: box('.feed-card .card-title, .feed-card h3'), search: box('.app-header input') };`;

test('at 200 % the default window keeps the list, its titles and the search field readable', async (t) => {
  const { session } = program;
  await session.waitFind('.login-card', { timeoutMs: 15000 });
  // The card scrolls at 200 %: Enter in the password field signs in wherever its button is.
  await fill(session, '#login-account', 'demo');
  await fill(session, '#login-password', 'demo1234');
  await session.press('Enter');
  await session.waitFind('.feed-shell', { timeoutMs: 20000 });
  await shotMain('zoom-200-workspace');
  await session.waitFind('.feed-card', { timeoutMs: 20000 });
  // The window grows from the sign-in card's 420 px to the workspace's size after the list is
  // drawn; a user reads the workspace once it has.
  await waitFor('the workspace window', async () =>
    (await session.execute('return window.innerWidth;')) > 420 / 2, { timeoutMs: 10000 });
  const at = await session.execute(MEASURE);
  t.diagnostic(JSON.stringify(at));
  await shotMain('zoom-200-workspace');
  assert.ok(at.page < 1000, `the page is zoomed: ${at.page} CSS px wide`);
  assert.ok(at.list.width >= 0.6 * at.page, `the list keeps most of the width: ${JSON.stringify(at.list)}`);
  assert.ok(at.sidebar.right <= at.list.left + 1, 'the channels stand beside the list');
  assert.ok(at.timeline.top >= at.list.bottom - 1, `the timeline is under the list: ${JSON.stringify(at.timeline)}`);
  assert.ok(at.title.width >= 200, `a card title has room: ${JSON.stringify(at.title)}`);
  assert.equal(at.heading.clipped, false, `the heading is not cut: ${JSON.stringify(at.heading)}`);
  assert.ok(at.search.width >= 80, `the search field shows more than a character: ${JSON.stringify(at.search)}`);
});
