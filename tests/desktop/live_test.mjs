// Live messages on the real program, as a new user meets them: signed in through the sign-in
// form against the test service, a message published on the service shows in the feed and the
// timeline; with the main window closed to the bubble a new message raises the toast beside the
// bubble and the bubble's badge counts it; a click on the toast opens the message in the main
// window; 全部标记为已读 clears the badge, and a recalled message takes its count off; with no
// toast to show (the main window minimised, or closed to the tray with the bubble off) a system
// notification is raised, and a click on it (dunst's default action, through dunstctl and
// through a real middle click) opens the message, also one the list does not hold.
// Screenshots: ARTIFACTS/live-feed.png, live-toast-bubble.png, live-badge.png, live-opened.png,
// live-badge-cleared.png, live-notification-*.png, live-notification-opened-*.png.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';

import {
  startService, startBooted, stopProgram, writeSettings, shot, shotMain, notices, noticeCalls,
  sleep, waitFor, waitShown, waitHidden, shownNow, readElement, centre, ARTIFACTS, RUN_DIR, X,
} from './harness.mjs';

// The toast stays up long enough to be looked at and clicked on a loaded machine.
const TOAST_MS = 30000;
const SLOW = { timeoutMs: 20000 };
const BUBBLE_NOTICE = '已最小化到桌面悬浮球，单击悬浮球或托盘图标可重新打开，右键托盘可退出。';

let service;
let program;
let session;

before(async () => {
  service = await startService(['--publish-every', '0']);
  // A new user of this service: its address is known, nobody is signed in, the bubble is on.
  writeSettings({ server_url: service.url, bubble_enabled: true });
  program = await startBooted({ VELMORA_TOAST_TIMEOUT_MS: String(TOAST_MS) });
  session = program.session;
});

after(async () => {
  await stopProgram(program);
  service?.stop();
});

// ---- helpers ----

const pageValue = (expression, args = []) => session.execute(`return ${expression};`, args);

async function fill(css, value) {
  const el = await session.waitFind(css, SLOW);
  await session.clear(el);
  await session.type(el, value);
}

// Records the alert chain's calls from now on in window.__liveCalls as {cmd, args, answer}
// ("pending" until answered). The wrapper goes on the handler's prototype: the engine may hand
// out a new wrapper object for the handler itself on every access.
const RECORD_CALLS = `
const proto = Object.getPrototypeOf(window.webkit.messageHandlers.velmora);
if (!window.__liveCallsInstalled) {
  const post = proto.postMessage;
  const watched = new Set(['main_window_active', 'show_bubble_toast', 'show_main_window',
                           'plugin:notification|notify', 'set_bubble_badge']);
  proto.postMessage = function (message) {
    const answered = post.call(this, message);
    if (watched.has(message.cmd)) {
      const entry = {cmd: message.cmd, args: JSON.parse(JSON.stringify(message.args ?? {})),
                     answer: 'pending'};
      window.__liveCalls.push(entry);
      answered.then((v) => { entry.answer = v === undefined ? null : v; },
                    (e) => { entry.answer = {error: String(e && e.message || e)}; });
    }
    return answered;
  };
  window.__liveCallsInstalled = true;
}
window.__liveCalls = [];
return null;`;

const calls = () => pageValue('window.__liveCalls');

// How the alert chain ended for message `id`: 'active' (main in front: nothing more),
// 'toast' (shown beside the bubble) or 'notification' (the shell was asked for one), with
// the calls it made. Only one alert may be in flight.
async function alertOutcome(id) {
  let last = [];
  try {
    return await waitFor(`the alert chain for message ${id}`, async () => {
      last = await calls();
      const done = (c) => c.answer !== 'pending';
      const active = last.find((c) => c.cmd === 'main_window_active');
      if (!active || !done(active)) return false;
      if (active.answer === true) return { outcome: 'active', calls: last };
      const toast = last.find((c) => c.cmd === 'show_bubble_toast' && c.args.id === id);
      if (!toast || !done(toast)) return false;
      if (toast.answer === true) return { outcome: 'toast', calls: last, toast };
      const note = last.find((c) => c.cmd === 'plugin:notification|notify');
      if (!note || !done(note)) return false;
      return { outcome: 'notification', calls: last, toast, note };
    }, SLOW);
  } catch (e) {
    throw new Error(`${e.message}; calls seen: ${JSON.stringify(last)}`);
  }
}

async function publish(fields) {
  await session.execute('window.__liveCalls = []; return null;');
  return service.publish({ body: '', ...fields });
}

// The cards the feed column shows, and its count.
const readFeed = () => session.execute(`
  const cards = [...document.querySelectorAll('.feed-card')];
  return {
    count: document.querySelector('.feed-count')?.textContent.trim() ?? '',
    ids: cards.map((c) => Number(c.dataset.id)),
    titles: cards.map((c) => c.querySelector('.card-title')?.textContent.trim() ?? ''),
    timeline: [...document.querySelectorAll('.flash-item .flash-card')]
      .map((c) => c.textContent.trim()),
  };`);

async function waitFeed(what, probe) {
  let last;
  try {
    return await waitFor(what, async () => {
      last = await readFeed();
      return probe(last) ? last : false;
    }, SLOW);
  } catch (e) {
    throw new Error(`${e.message}; the feed showed ${JSON.stringify(last)}`);
  }
}

const listedCount = (feed) => Number(feed.count.replace(/\D/g, ''));

// Runs `fn` with the page `page` (e.g. "bubble.html") selected, then selects main again.
async function inPage(page, fn) {
  const handle = await waitFor(`the page ${page}`, () => session.handleOf(page), SLOW);
  await session.switchTo(handle);
  try {
    return await fn(session);
  } finally {
    await session.switchTo(program.main);
  }
}

// The bubble's badge as its page draws it: the text, or null when hidden.
const badge = () => inPage('bubble.html', async (s) => {
  const b = await readElement(s, 'badge');
  return b.hidden ? null : b.text;
});

async function waitBadge(expected) {
  let last;
  await waitFor(`the badge to read ${expected}`, async () => (last = await badge()) === expected,
    SLOW).catch((e) => { throw new Error(`${e.message}; it reads ${last}`); });
}

// A screenshot of a part of the screen (several windows together).
async function shotArea(name, { x, y, width, height }) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = `${ARTIFACTS}/${name}.png`;
  rmSync(file, { force: true });
  await X.x('import', '-window', 'root', '-crop', `${width}x${height}+${x}+${y}`, file);
}

// The reader shows message `title` in the main window, which the window manager shows in front.
async function waitOpened(title) {
  await waitShown('main', 20000);
  await session.waitText('.reader-title', title, SLOW);
  await waitFor('the main window in front', async () =>
    (await session.call('main_window_active')) === true, SLOW);
}

async function closeReader() {
  await session.click(await session.waitFind('.reader-panel .back-button', SLOW));
  await waitFor('the reader to close', async () =>
    !(await pageValue(`!!document.querySelector('.reader-panel')`)), SLOW);
}

const inAppToast = (text) => waitFor(`the toast "${text}"`, () =>
  pageValue(`[...document.querySelectorAll('.toast-stack .toast')]
    .some((t) => t.textContent.trim() === arguments[0])`, [text]), SLOW);

const dunst = (...args) => X.x('dunstctl', ...args);

// dunst's notification window on screen.
async function dunstPopup() {
  let found;
  await waitFor('the notification window', async () => {
    const ids = (await X.x('xdotool', 'search', '--class', 'Dunst').catch(() => ''))
      .split('\n').filter(Boolean);
    for (const id of ids) {
      const g = await X.geometry(id).catch(() => null);
      if (g?.viewable && g.width > 1 && g.height > 1) {
        found = id;
        return true;
      }
    }
    return false;
  }, SLOW);
  return found;
}

// ---- the steps, in order ----

test('a new user signs in through the sign-in form', async () => {
  await fill('input[placeholder="请输入手机号或用户名"]', 'demo');
  await fill('input[placeholder="请输入密码"]', 'demo1234');
  await session.click(await session.waitFind('[data-mode="login"] .primary-button', SLOW));
  await session.waitFind('.app-shell', SLOW);
  // The history's first page, and the live stream connected.
  await waitFeed('the history', (f) => f.ids.length > 0 && listedCount(f) > 0);
  await waitFor('the live stream', () => pageValue(`!!document.querySelector('.status-dot.online')`),
    SLOW);
  await session.execute(RECORD_CALLS);
});

let firstId;
const FIRST_TITLE = '实时测试：央行宣布下调存款准备金率';

test('a message published on the service appears in the list and the timeline', async () => {
  const before = await readFeed();
  firstId = await publish({ title: FIRST_TITLE, channel_id: 1, body: '释放长期资金约**一万亿元**。' });
  const feed = await waitFeed('the new card', (f) => f.ids.includes(firstId));
  assert.equal(feed.ids[0], firstId, 'newest first');
  assert.equal(feed.titles[0], FIRST_TITLE);
  assert.equal(listedCount(feed), listedCount(before) + 1);
  assert.equal(feed.timeline[0], FIRST_TITLE, 'the timeline leads with it');
  // The main window is in front: the sound only, no toast and no notification.
  const { outcome, calls: made } = await alertOutcome(firstId);
  assert.equal(outcome, 'active');
  assert.deepEqual(made.filter((c) => c.cmd !== 'main_window_active' && c.cmd !== 'set_bubble_badge'),
    []);
  await shotMain('live-feed');
});

let secondId;
const SECOND_TITLE = '实时测试：沪指午后拉升站上三千点';

test('with main closed to the bubble a new message raises the toast beside it and the badge counts',
  async () => {
    await X.closeWindow((await shownNow()).main);
    await waitHidden('main', 20000);
    const bubbleId = await waitShown('bubble', 20000);
    await waitFor('the bubble notice', () =>
      notices().some((n) => n.body === BUBBLE_NOTICE), SLOW);
    // Nothing was read yet: the badge counts the whole list.
    const unread = listedCount(await readFeed());
    await waitBadge(String(unread));

    secondId = await publish({ title: SECOND_TITLE, channel_id: 2, body: '成交额放大。' });
    const { outcome, toast } = await alertOutcome(secondId);
    assert.equal(outcome, 'toast');
    assert.deepEqual(toast.args, { id: secondId, title: SECOND_TITLE, channel: '股票市场',
      urgent: false });
    // The hidden list draws it when the window shows again (below); the badge counts it now.
    await waitBadge(String(unread + 1));

    const toastId = await waitShown('bubble-toast', 20000);
    const b = await X.geometry(bubbleId);
    const g = await X.geometry(toastId);
    assert.deepEqual(g, { x: b.x - 12 - 300, y: b.y + b.height - 96, width: 300, height: 96,
      viewable: true });
    await inPage('toast.html', (s) => waitFor('the toast text', async () =>
      (await readElement(s, 'tag')).text === '股票市场'
        && (await readElement(s, 'title')).text === SECOND_TITLE, SLOW));
    // The entrance has played once the card is fully opaque.
    await inPage('toast.html', (s) => waitFor('the toast to fade in', () => s.execute(
      `return getComputedStyle(document.getElementById('toast')).opacity === '1';`), SLOW));
    assert.equal(notices().filter((n) => n.summary.includes(SECOND_TITLE)).length, 0,
      'no system notification beside the toast');
    await shotArea('live-toast-bubble', {
      x: g.x - 16, y: Math.min(g.y, b.y) - 16, width: b.x + b.width - g.x + 32,
      height: Math.max(g.y + g.height, b.y + b.height) - Math.min(g.y, b.y) + 32,
    });
    await shot('live-badge', bubbleId);
  });

test('a click on the toast opens the message in the main window', async () => {
  const before = Number(await session.call('bubble_badge'));
  await X.click(...centre(await X.geometry((await shownNow())['bubble-toast'])));
  await waitOpened(SECOND_TITLE);
  await waitFeed('the new card at the top of the list', (f) => f.ids[0] === secondId);
  await waitHidden('bubble', 20000);
  await waitHidden('bubble-toast', 20000);
  // Opened is read: one fewer unread.
  await waitBadge(String(before - 1));
  assert.equal(await session.call('bubble_badge'), before - 1);
  await shotMain('live-opened');
});

test('全部标记为已读 clears the badge', async () => {
  await closeReader();
  const button = await session.waitFind('.feed-head-actions .pill-button', SLOW);
  assert.equal((await session.text(button)).trim(), '全部标记为已读');
  await session.click(button);
  await inAppToast('已全部标记为已读');
  await waitBadge(null);
  assert.equal(await session.call('bubble_badge'), 0);
  // As the user sees it: the bubble without a badge.
  await X.closeWindow((await shownNow()).main);
  await waitHidden('main', 20000);
  await shot('live-badge-cleared', await waitShown('bubble', 20000));
});

test('a recalled message takes its count off the badge', async () => {
  const id = await publish({ title: '实时测试：稍后撤回的消息', channel_id: 4 });
  assert.equal((await alertOutcome(id)).outcome, 'toast');
  await waitBadge('1');
  await service.recall(id);
  await waitBadge(null);
  assert.equal(await session.call('bubble_badge'), 0);
  assert.equal((await readFeed()).ids.includes(id), false, 'gone from the list');
});

// The pixels of the bubble's top right corner outside the ball, where the badge is drawn, that
// are not transparent (drawn black without a compositor).
async function badgeCornerPixels() {
  const file = `${RUN_DIR}/bubble-corner.png`;
  await X.screenshot((await shownNow()).bubble, file);
  const text = await X.x('convert', file, '-crop', '34x28+42+0', 'txt:-');
  let painted = 0;
  for (const m of text.matchAll(/^(\d+),(\d+): \((\d+),(\d+),(\d+)/gm)) {
    const [x, y, r, g, b] = m.slice(1).map(Number);
    // Outside the 60 px ball with its 2 px border, centred in the 76 px window.
    if (Math.hypot(x + 42 - 37.5, y - 37.5) > 33 && r + g + b > 30) painted += 1;
  }
  return painted;
}

// Without accelerated compositing, WebKitGTK's Skia backing store draws each update over the
// previous pixels (ShareableBitmap::paint drops the copy operator), so an area that turns
// transparent keeps what was drawn there. Marked todo until the shell works around it.
test('the hidden badge leaves nothing drawn beside the ball',
  { todo: 'transparent windows keep stale pixels without compositing (WebKitGTK 2.50)' },
  async () => {
    let painted;
    await waitFor('the corner to be clear', async () => (painted = await badgeCornerPixels()) === 0,
      { timeoutMs: 5000, everyMs: 500 }).catch((e) => {
      throw new Error(`${e.message}: ${painted} pixels still drawn`);
    });
  });

test('a click on the bubble brings the main window back', async () => {
  await X.click(...centre(await X.geometry((await shownNow()).bubble)));
  await waitShown('main', 20000);
  await waitHidden('bubble', 20000);
  await waitHidden('bubble-toast', 20000);
  await waitFor('the main window in front', async () =>
    (await session.call('main_window_active')) === true, SLOW);
});

// With no bubble on screen the toast is refused and a system notification takes its place; a
// click on it brings the main window back with the message open.
const NOTIFICATION_CASES = [
  {
    name: 'the main window minimised',
    shotName: 'minimised',
    async hide() {
      const id = (await shownNow()).main;
      await X.x('xdotool', 'windowminimize', id);
      await waitFor('main to be minimised', async () =>
        !(await X.geometry(id)).viewable && (await session.call('main_window_active')) === false,
      SLOW);
    },
    message: { title: '实时测试：美元指数回落', channel_id: 3,
      body: '## 外汇\n美元指数跌破 **104**，[详情](https://example.com/a)。' },
    summary: '外汇与利率 · 实时测试：美元指数回落',
    body: '外汇 美元指数跌破 104，详情。',
    listed: true,
    // What dunstctl's "action" does: the notification's default action.
    click: () => dunst('action', '0'),
  },
  {
    name: 'closed to the tray with the bubble off, another channel shown',
    shotName: 'tray',
    async hide() {
      // The tray menu's bubble item sends this event.
      await session.execute(`window.__velmoraEvent('app:toggle-bubble', null); return null;`);
      await inAppToast('已隐藏桌面悬浮球');
      // A channel other than the message's: the message is not listed.
      const index = await pageValue(`[...document.querySelectorAll('.channel-item')]
        .findIndex((e) => e.querySelector('.nav-label')?.textContent.trim() === '大宗商品')`);
      assert.ok(index >= 0, 'the channel 大宗商品 is listed');
      await session.click((await session.findAll('.channel-item'))[index]);
      await waitFeed('the channel 大宗商品', (f) => f.ids.length > 0
        && f.titles.every((t) => t !== FIRST_TITLE && t !== SECOND_TITLE));
      await X.closeWindow((await shownNow()).main);
      await waitHidden('main', 20000);
      assert.equal((await shownNow()).bubble, undefined, 'no bubble');
    },
    message: { title: '实时测试：紧急停牌公告', channel_id: 5, level: 'urgent',
      body: '![公告](https://example.com/notice.png)' },
    summary: '【紧急】公司动态 · 实时测试：紧急停牌公告',
    body: '点击查看详情',
    listed: false,
    // With dunst's stock settings a middle click on the notification runs its action (a left click
    // only closes it): real pointer input on the notification window.
    async click() {
      const popup = await dunstPopup();
      await X.click(...centre(await X.geometry(popup)), 2);
    },
  },
];

for (const c of NOTIFICATION_CASES) {
  test(`${c.name}: a system notification, whose click opens the message`, async (t) => {
    await c.hide();
    await dunst('close-all');
    const seen = notices().length;
    const id = await publish(c.message);
    const { outcome, toast, note } = await alertOutcome(id);
    assert.equal(outcome, 'notification');
    assert.equal(toast.answer, false, 'the toast was refused');
    assert.deepEqual(note.args, { title: c.summary, body: c.body, tag: String(id) });
    assert.equal(note.answer, null, 'the notification was shown');
    await waitFor('the notification on the bus', () => notices().length > seen, SLOW);
    assert.deepEqual(notices().slice(seen), [{ summary: c.summary, body: c.body }]);

    // dunst shows it: a click (its default action) goes back to the program. dunst drops a
    // notification 10 s after showing it, so the click has to come before that.
    await waitFor('dunst to show it', async () =>
      Number((await dunst('count', 'displayed')).trim()) === 1, SLOW);
    const shownAt = Date.now();
    const popup = await X.geometry(await dunstPopup());
    await shotArea(`live-notification-${c.shotName}`, {
      x: popup.x - 8, y: popup.y - 8, width: popup.width + 16, height: popup.height + 16 });
    assert.equal(Number((await dunst('count', 'displayed')).trim()), 1,
      `still shown ${Date.now() - shownAt} ms after it appeared`);
    await c.click();
    t.diagnostic(`clicked ${Date.now() - shownAt} ms after it appeared`);
    await waitOpened(c.message.title);
    // The list shown again: the message is at its top if the view lists it.
    if (c.listed) await waitFeed('the message in the list', (f) => f.ids[0] === id);
    else assert.equal((await readFeed()).ids.includes(id), false, 'not listed');
    await shotMain(`live-notification-opened-${c.shotName}`);
    await closeReader();
  });
}

// Publishes `count` messages of channel 4 in two halves 150 ms apart (one burst, reaching the
// page in two steps at least); resolves with the last one's title.
async function publishBurst(name, count) {
  const titles = Array.from({ length: count }, (_, i) => `实时测试：${name}第 ${i + 1} 条`);
  const publish = (part) => Promise.all(part.map((title) =>
    service.publish({ title, channel_id: 4, body: '', level: 'normal' })));
  await publish(titles.slice(0, count / 2));
  await sleep(150);
  await publish(titles.slice(count / 2));
  return titles.at(-1);
}

test('a burst with the main window closed to the tray: one notification, changed in place to say how many came',
  async () => {
    // The bubble is still off (see above), and the last alert long gone.
    await X.closeWindow((await shownNow()).main);
    await waitHidden('main', 20000);
    await dunst('close-all');
    const seen = noticeCalls().length;
    const count = 40;
    const last = await publishBurst('通知连发', count);
    // This burst's: the alert of the burst before may still be on its way.
    const raised = () => noticeCalls().slice(seen).filter((n) => n.body.includes('通知连发'));
    await waitFor('the whole burst in the notification', () =>
      raised().some((n) => n.summary === `${count} 条新资讯`), SLOW);
    const all = raised();
    assert.ok(all.length >= 2 && all.length <= 3, JSON.stringify(all));
    assert.deepEqual(all.at(-1), { summary: `${count} 条新资讯`, body: `大宗商品 · ${last}`,
      replaces: all.at(-1).replaces });
    assert.equal(all[0].replaces, 0, 'the first is new');
    assert.ok(all.slice(1).every((n) => n.replaces > 0), 'the others change it in place');
    await waitFor('one notification on screen', async () =>
      Number((await dunst('count', 'displayed')).trim()) === 1, SLOW);
  });

// Counts in the toast page the card's entrances (a toast shown anew) from now on.
const COUNT_ENTRANCES = `
window.__entrances = 0;
if (!window.__entranceCounter) {
  window.__entranceCounter = true;
  document.getElementById('toast').addEventListener('animationstart', () => {
    window.__entrances += 1;
  });
}
return null;`;

test('a burst with the main window closed to the bubble: one toast, changed in place to say how many came',
  async () => {
    await session.execute(`window.__velmoraEvent('app:toggle-bubble', null); return null;`);
    await waitShown('bubble', 20000);
    await waitHidden('bubble-toast', TOAST_MS + 20000);
    await inPage('toast.html', (s) => s.execute(COUNT_ENTRANCES));
    const count = 40;
    const last = await publishBurst('气泡连发', count);
    await waitShown('bubble-toast', 20000);
    await inPage('toast.html', (s) => waitFor('the toast to say how many came', async () =>
      (await readElement(s, 'tag')).text === `${count} 条新资讯`
        && (await readElement(s, 'title')).text === last, SLOW));
    assert.equal(await inPage('toast.html', (s) => s.execute('return window.__entrances;')), 1);
    // Back to the workspace, for what follows.
    await session.call('show_main_window');
    await waitFor('the main window in front', async () =>
      (await session.call('main_window_active')) === true, SLOW);
    await waitFeed('the bursts listed', (f) => f.titles[0] === last);
  });

test('a burst of live messages published at once: each is listed once, newest first', async () => {
  // The channel 大宗商品 (4) is still shown.
  const before = await readFeed();
  const count = 120;
  // Back to back, as the stream delivers them when it catches up after a while offline.
  const ids = await Promise.all(Array.from({ length: count }, (_, i) =>
    service.publish({ title: `实时测试：连发第 ${i + 1} 条`, channel_id: 4, body: '' })));
  // The timeline takes the frame after the list's: both are waited for, as a reader would.
  const feed = await waitFeed('the whole burst listed, and the timeline led by the last',
    (f) => listedCount(f) === listedCount(before) + count &&
      f.timeline[0] === `实时测试：连发第 ${count} 条`);
  assert.deepEqual(feed.ids.slice(0, 3), ids.slice(-3).reverse());
  assert.equal(new Set(feed.ids).size, feed.ids.length, 'each card once');
});
