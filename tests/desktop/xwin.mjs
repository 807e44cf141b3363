// What the X server and the window manager see of the program's windows, read with the
// x11-utils tools (xprop, xwininfo); real pointer and key input with xdotool; window-manager
// requests with wmctrl; screenshots with ImageMagick's import.

import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

const run = promisify(execFile);

export async function x(command, ...args) {
  const { stdout } = await run(command, args, { timeout: 10000 });
  return stdout;
}

// The shell sets each window's WM_WINDOW_ROLE to its label; roles never change.
const roles = new Map();

async function roleOf(id) {
  if (!roles.has(id)) {
    const out = await x('xprop', '-id', id, 'WM_WINDOW_ROLE');
    const m = out.match(/= "(.*)"/);
    roles.set(id, m ? m[1] : '');
  }
  return roles.get(id);
}

// The labels of the windows the window manager shows now, with their X ids. A hidden
// (withdrawn) window is not managed and so not listed.
export async function shownWindows() {
  const out = await x('xprop', '-root', '_NET_CLIENT_LIST');
  const ids = (out.split('#')[1] ?? '').split(',').map((s) => s.trim()).filter(Boolean);
  const shown = {};
  for (const id of ids) {
    try {
      const role = await roleOf(id);
      if (role) shown[role] = id;
    } catch {
      // Gone between the two reads.
    }
  }
  return shown;
}

// The client area of a window in root coordinates, and whether it is viewable.
export async function geometry(id) {
  const out = await x('xwininfo', '-id', id);
  const num = (label) => Number(out.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  return {
    x: num('Absolute upper-left X'),
    y: num('Absolute upper-left Y'),
    width: num('Width'),
    height: num('Height'),
    viewable: /Map State:\s+IsViewable/.test(out),
  };
}

// The window manager's frame around a window: {left, right, top, bottom}.
export async function frameExtents(id) {
  const out = await x('xprop', '-id', id, '_NET_FRAME_EXTENTS');
  const m = out.match(/= (\d+), (\d+), (\d+), (\d+)/);
  if (!m) return { left: 0, right: 0, top: 0, bottom: 0 };
  const [left, right, top, bottom] = m.slice(1).map(Number);
  return { left, right, top, bottom };
}

// The size limits a window gives the window manager (WM_NORMAL_HINTS).
export async function sizeHints(id) {
  const out = await x('xprop', '-id', id, 'WM_NORMAL_HINTS');
  const size = (label) => {
    const m = out.match(new RegExp(`program specified ${label} size: (\\d+) by (\\d+)`));
    return m ? { width: Number(m[1]), height: Number(m[2]) } : null;
  };
  return { min: size('minimum'), max: size('maximum') };
}

// The work area of the (only) desktop: {x, y, width, height}.
export async function workArea() {
  const out = await x('xprop', '-root', '_NET_WORKAREA');
  const [wx, wy, width, height] = out.split('=')[1].split(',').map((s) => Number(s.trim()));
  return { x: wx, y: wy, width, height };
}

// Asks the window manager to close a window, as its close button does (_NET_CLOSE_WINDOW; the
// program gets WM_DELETE_WINDOW).
export async function closeWindow(id) {
  await x('wmctrl', '-i', '-c', id);
}

// (mousemove --sync would wait forever when the pointer is already there.)
export async function click(px, py, button = 1) {
  await x('xdotool', 'mousemove', String(px), String(py), 'sleep', '0.1', 'click', String(button));
}

export async function key(...keys) {
  await x('xdotool', 'key', ...keys);
}

export async function screenshot(id, file) {
  await x('import', '-window', id, file);
}

// The override-redirect windows on screen (pop-up menus, tooltips), as X ids.
export async function popups() {
  const out = await x('xwininfo', '-root', '-children');
  const ids = [...out.matchAll(/^\s+(0x[0-9a-f]+)/gm)].map((m) => m[1]);
  const found = [];
  for (const id of ids) {
    const info = await x('xwininfo', '-id', id).catch(() => '');
    if (/Override Redirect State: yes/.test(info) && /Map State: IsViewable/.test(info)) {
      found.push(id);
    }
  }
  return found;
}
