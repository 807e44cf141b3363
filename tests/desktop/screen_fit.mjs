// What the desktop tests on small screens check: the main window, frame included, inside the
// screen's work area and as tall as it lets it be, and the controls at the window's bottom (the
// live switch, the reader's bottom bar) in view and clickable.

import assert from 'node:assert/strict';

import {
  X, waitFor, shotMain, shownNow, waitReaderInPlace, openNewestWithLink,
} from './harness.mjs';

// The main window's frame (window manager's border and title bar included) in root pixels.
export async function mainFrame() {
  const id = (await shownNow()).main;
  if (!id) return null;
  const [g, f] = await Promise.all([X.geometry(id), X.frameExtents(id)]);
  return {
    x: g.x - f.left, y: g.y - f.top,
    width: g.width + f.left + f.right, height: g.height + f.top + f.bottom,
    client: g, viewable: g.viewable,
  };
}

export const inside = (r, area) => r.x >= area.x && r.y >= area.y &&
  r.x + r.width <= area.x + area.width && r.y + r.height <= area.y + area.height;

// Waits until the shown workspace window, frame included, lies inside the work area and is as
// tall as the screen lets it be (it asked for more than fits). X gives device pixels, `scale`
// of them to an application pixel.
async function waitWorkspaceFits(scale) {
  const area = await X.workArea();
  assert.ok(area.height / scale < 840,
    `the work area is smaller than the workspace: ${JSON.stringify(area)}`);
  let frame;
  await waitFor('the workspace window inside the work area', async () => {
    frame = await mainFrame();
    return !!frame && frame.viewable && frame.client.width > 420 * scale &&
      inside(frame, area) && frame.height >= area.height - 2 * scale;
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
  await openNewestWithLink(session);
  await waitReaderInPlace(session);
  await waitReachable(session, '.reader-footer .primary-button', 'the reader\'s 打开原文 button');
  assert.match(await session.text(await session.find('.reader-footer .primary-button')), /打开原文/);
  await waitReachable(session, '.reader-footer .footer-left .footer-button', 'the reader\'s 分享海报');
  await shotMain(shotName);
}

/**
 * Waits for the workspace after a sign-in and checks it is wholly on screen, its live switch and,
 * with a message open, the reader's bottom bar too. Screenshots: ARTIFACTS/NAME-workspace.png
 * and NAME-reader.png.
 */
export async function checkWorkspaceOnScreen(session, name, { scale = 1 } = {}) {
  await session.waitFind('.app-shell .workspace', { timeoutMs: 15000 });
  await session.waitFind('.feed-card', { timeoutMs: 15000 });
  await waitWorkspaceFits(scale);
  await waitReachable(session, '.sidebar-footer .switch', 'the live switch');
  await shotMain(`${name}-workspace`);
  await checkReaderBottomBar(session, `${name}-reader`);
  // Still inside once the page has settled and the reader is open.
  assert.ok(inside(await mainFrame(), await X.workArea()), 'the window stays on screen');
}
