// The program on a 1280 x 720 screen (run with VELMORA_DESKTOP_SCREEN=1280x720), smaller than
// the 1280 x 840 workspace: signing in on the card, and a start with the sign-in stored, both end
// with the whole window on screen, the sidebar's live switch and the reader's bottom bar
// included. With the sign-in stored, the main window stays unmapped while the splash is shown.
// Screenshots: ARTIFACTS/small-screen-*.png.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import {
  X, waitFor, startService, startProgram, startBooted, stopProgram, writeSettings, shotMain,
  shownNow, signInWithCard, waitReaderInPlace, watchStartup,
} from './harness.mjs';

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

// The main window's frame (window manager's border and title bar included) in root pixels.
async function mainFrame() {
  const id = (await shownNow()).main;
  if (!id) return null;
  const [g, f] = await Promise.all([X.geometry(id), X.frameExtents(id)]);
  return {
    x: g.x - f.left, y: g.y - f.top,
    width: g.width + f.left + f.right, height: g.height + f.top + f.bottom,
    client: g, viewable: g.viewable,
  };
}

const inside = (r, area) => r.x >= area.x && r.y >= area.y &&
  r.x + r.width <= area.x + area.width && r.y + r.height <= area.y + area.height;

// Waits until the shown workspace window, frame included, lies inside the work area and is as
// tall as the screen lets it be (it asked for more than fits).
async function waitWorkspaceFits() {
  const area = await X.workArea();
  assert.ok(area.height < 840, `the work area is smaller than the workspace: ${JSON.stringify(area)}`);
  let frame;
  await waitFor('the workspace window inside the work area', async () => {
    frame = await mainFrame();
    return !!frame && frame.viewable && frame.client.width > 420 && inside(frame, area) &&
      frame.height >= area.height - 2;
  }, { timeoutMs: 10000 }).catch((e) => {
    throw new Error(`${e.message}: frame ${JSON.stringify(frame)}, work area ${JSON.stringify(area)}`);
  });
  return frame;
}

// Whether the element of `css` is in the page's view and the topmost thing at its centre, so a
// user sees and can click it (not cut off below the window's bottom).
const REACHABLE = `
const el = document.querySelector(arguments[0]);
if (!el) return { present: false };
const r = el.getBoundingClientRect();
const x = r.left + r.width / 2;
const y = r.top + r.height / 2;
const hit = document.elementFromPoint(x, y);
return {
  present: true,
  inView: r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 &&
          r.right <= window.innerWidth && r.bottom <= window.innerHeight,
  onTop: !!hit && (hit === el || el.contains(hit)),
  rect: [r.left, r.top, r.right, r.bottom], view: [window.innerWidth, window.innerHeight],
};`;

async function waitReachable(session, css, what) {
  let seen;
  await waitFor(`${what} on screen`, async () => {
    seen = await session.execute(REACHABLE, [css]);
    return seen.present && seen.inView && seen.onTop;
  }, { timeoutMs: 8000 }).catch((e) => {
    throw new Error(`${e.message}: ${JSON.stringify(seen)}`);
  });
}

// Opens the newest message with a source link and checks the reader's bottom bar.
async function checkReaderBottomBar(session, shotName) {
  const history = await session.call('fetch_history', { channel: null, q: '', limit: 50 });
  const withLink = history.filter((m) => m.link).sort((a, b) => b.id - a.id)[0];
  assert.ok(withLink, 'the sample data has a message with a link');
  let card;
  await waitFor('the card of the message', async () => {
    const titles = await session.execute(`return [...document.querySelectorAll('.feed-card')]
      .map((c) => c.querySelector('.card-title')?.textContent.trim())`);
    const index = titles.indexOf(withLink.title);
    if (index < 0) return false;
    card = (await session.findAll('.feed-card'))[index];
    return card !== undefined;
  }, { timeoutMs: 10000 });
  await session.click(card);
  await session.waitText('.reader-title', withLink.title);
  await waitReaderInPlace(session);
  await waitReachable(session, '.reader-footer .primary-button', 'the reader\'s 打开原文 button');
  assert.match(await session.text(await session.find('.reader-footer .primary-button')), /打开原文/);
  await waitReachable(session, '.reader-footer .footer-left .footer-button', 'the reader\'s 分享海报');
  await shotMain(shotName);
}

async function checkWorkspaceOnScreen(session, name) {
  await session.waitFind('.app-shell .workspace', { timeoutMs: 15000 });
  await session.waitFind('.feed-card', { timeoutMs: 15000 });
  await waitWorkspaceFits();
  await waitReachable(session, '.sidebar-footer .switch', 'the live switch');
  await shotMain(`small-screen-${name}-workspace`);
  await checkReaderBottomBar(session, `small-screen-${name}-reader`);
  // Still inside once the page has settled and the reader is open.
  assert.ok(inside(await mainFrame(), await X.workArea()), 'the window stays on screen');
}

test('signing in on the card fits the workspace in a 1280 x 720 screen', async () => {
  program = await startBooted();
  const { session } = program;
  await session.waitFind('.login-card', { timeoutMs: 15000 });
  const card = await mainFrame();
  assert.ok(inside(card, await X.workArea()), `the sign-in card is on screen: ${JSON.stringify(card)}`);
  await signInWithCard(session);
  await checkWorkspaceOnScreen(session, 'sign-in');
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
  await checkWorkspaceOnScreen(session, 'stored');
});
