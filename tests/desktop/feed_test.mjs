// The workspace on the real program, used as a new user would: sign in as demo / demo1234 against
// the test service; the channels, the history and the timeline show; choosing a channel narrows
// the list; a search sends its request and shows the results; read-later and saved reach the
// service; the long list keeps only the cards near the view in the document; once nothing
// changes, nothing animates; live messages leave the card being read in place, far down the list
// or only a little way down. Screenshots: ARTIFACTS/feed-workspace-light.png,
// feed-workspace-dark.png, feed-user-menu.png, feed-search.png, feed-library.png,
// feed-reorder.png, feed-reminder-pill.png, feed-audio-dock.png.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { readFileSync } from 'node:fs';

import {
  startService, startBooted, stopProgram, writeSettings, shotMain, waitFor, sleep, X,
  waitReaderInPlace,
  clickText as clickByText, signInDemo,
} from './harness.mjs';
import { palette, rgb } from '../../pages/tests/theme/palettes.js';

const CHANNELS = ['宏观经济', '股票市场', '外汇与利率', '大宗商品', '公司动态'];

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

const pageValue = (expression, args = []) => session.execute(`return ${expression};`, args);

const clickText = (css, label, timeoutMs) => clickByText(session, css, label, timeoutMs);

// Clicks the element of `css` whose part `inner` (or itself, for null) reads `label`: found by
// the page's text content, clicked as a user would.
async function clickLabel(css, inner, label, timeoutMs = 8000) {
  let index = -1;
  await waitFor(`${css} "${label}"`, async () => {
    index = await session.execute(`return [...document.querySelectorAll(arguments[0])]
      .findIndex((e) => (arguments[1] ? e.querySelector(arguments[1]) : e)?.textContent.trim()
        === arguments[2]);`,
    [css, inner, label]);
    return index >= 0;
  }, { timeoutMs });
  await session.click((await session.findAll(css))[index]);
}

// What the feed column shows: its title, its count and the cards in the document.
const READ_FEED = `
const cards = [...document.querySelectorAll('.feed-card')];
return {
  title: document.querySelector('.feed-head h1')?.textContent.trim() ?? '',
  count: document.querySelector('.feed-count')?.textContent.trim() ?? '',
  ids: cards.map((c) => Number(c.dataset.id)),
  tags: cards.map((c) => c.querySelector('.card-meta .tag')?.textContent.trim() ?? ''),
  titles: cards.map((c) => c.querySelector('.card-title')?.textContent.trim() ?? ''),
  excerpts: cards.map((c) => c.querySelector('.card-excerpt')?.textContent.trim() ?? ''),
};`;

const readFeed = () => session.execute(READ_FEED);

async function waitFeed(what, probe, timeoutMs = 10000) {
  let last;
  try {
    return await waitFor(what, async () => {
      last = await readFeed();
      return probe(last) ? last : false;
    }, { timeoutMs });
  } catch (e) {
    throw new Error(`${e.message}; the feed showed ${JSON.stringify(last)}`);
  }
}

// Records the page's bridge calls from now on in window.__feedCalls, as {cmd, args}.
// The wrapper goes on the handler's prototype: the engine may hand out a new wrapper object for
// the handler itself on every access.
const RECORD_CALLS = `
const proto = Object.getPrototypeOf(window.webkit.messageHandlers.velmora);
if (!window.__feedCallsInstalled) {
  const post = proto.postMessage;
  proto.postMessage = function (message) {
    window.__feedCalls.push(JSON.parse(JSON.stringify(message)));
    return post.call(this, message);
  };
  window.__feedCallsInstalled = true;
}
window.__feedCalls = [];
return typeof proto.postMessage === 'function';`;

const callsOf = async (cmd) =>
  (await pageValue('window.__feedCalls ?? []')).filter((c) => c.cmd === cmd).map((c) => c.args);

// The centre of an element in root-window coordinates, for real pointer input.
async function screenPoint(css, index = 0, dy = 0) {
  const rect = await session.execute(`const r = document.querySelectorAll(arguments[0])[arguments[1]]
    .getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2, r.bottom];`,
  [css, index]);
  const main = (await X.shownWindows()).main;
  const g = await X.geometry(main);
  return [Math.round(g.x + rect[0]), Math.round(g.y + rect[1] + dy), Math.round(g.y + rect[2])];
}

const pointerTo = (x, y) => X.x('xdotool', 'mousemove', String(x), String(y));

const navLabels = () => pageValue(`[...document.querySelectorAll('.channel-item .nav-label')]
  .map((e) => e.textContent.trim())`);

// Reloads the page and waits until the new page shows the whole first page of the history.
async function reloadWorkspace() {
  await session.execute('window.__feedOldPage = true; location.reload(); return null;');
  await waitFor('the new page', async () => {
    try {
      return !(await pageValue('window.__feedOldPage === true'));
    } catch {
      return false; // between the two pages
    }
  }, { timeoutMs: 20000 });
  return waitFeed('the list after a reload', (f) => f.count === '50 篇内容' && f.ids[0] === 50, 20000);
}

const signedIn = () => signInDemo(session, service.url);

// ---- the steps, in order ----

test('signs in and sees the channels, the history and the timeline', async () => {
  await signedIn();
  const feed = await waitFeed('the first page of the history', (f) => f.count === '50 篇内容');
  assert.equal(feed.title, '全部资讯');
  // Newest first.
  assert.equal(feed.ids[0], 50);
  assert.deepEqual(feed.ids, [...feed.ids].sort((a, b) => b - a));

  const nav = await pageValue(`[...document.querySelectorAll('.nav-item')]
    .map((b) => [b.querySelector('.nav-label').textContent.trim(),
                 b.querySelector('.nav-count, .nav-unread')?.textContent.trim() ?? null])`);
  assert.deepEqual(nav.map(([label]) => label),
    ['全部资讯', ...CHANNELS, '未分类', '稍后阅读', '我的收藏']);
  // 49 of the 50 sample messages have a channel; the library holds 1 to read later and 2 saved.
  assert.deepEqual(nav[0], ['全部资讯', '49']);
  assert.deepEqual(nav.slice(-2), [['稍后阅读', '1'], ['我的收藏', '2']]);
  assert.equal(await pageValue(`document.querySelector('.nav-group-count').textContent.trim()`), '5');

  const timeline = await pageValue(`[...document.querySelectorAll('.flash-item .flash-card')]
    .map((c) => c.textContent.trim())`);
  assert.equal(timeline.length, 40);
  assert.equal(timeline[0], feed.titles[0]);

  assert.equal(await pageValue(`document.querySelector('.user-name').textContent.trim()`), '演示用户');
  await session.waitText('.push-row', '实时已连接', { timeoutMs: 10000 });
  assert.ok(await pageValue(`!!document.querySelector('.live-pill.live')`));
});

test('the list keeps only the cards near the view in the document', async () => {
  const before = await readFeed();
  assert.ok(before.ids.length < 50, `${before.ids.length} of 50 cards are in the document`);
  await pageValue(`(() => { const p = document.querySelector('.feed-pane');
    p.scrollTop = p.scrollHeight; return null; })()`);
  const bottom = await waitFeed('the oldest cards', (f) => f.ids.includes(1));
  assert.ok(bottom.ids.length < 50);
  assert.equal(bottom.ids.at(-1), 1);
  assert.equal(bottom.count, '50 篇内容');
  await pageValue(`(() => { document.querySelector('.feed-pane').scrollTop = 0; return null; })()`);
  await waitFeed('the newest cards again', (f) => f.ids[0] === 50);
  // What a long scroll calls once it rests: the program's web process extension is loaded and
  // the page goes on after a collection.
  assert.equal(await pageValue('typeof window.velmoraReleaseMemory'), 'function');
  await pageValue('window.velmoraReleaseMemory() ?? null');
  assert.equal((await readFeed()).ids[0], 50);
});

// Steps through the list by 120 px a time and reports every card that did not move by exactly
// the step on screen: the cards that enter the document are measured as they come, and none of
// that may show as a jump.
const SCROLL_STEPS = `
const done = arguments[arguments.length - 1];
const direction = arguments[0];
const pane = document.querySelector('.feed-pane');
// Two frames, or 100 ms where the engine sends no frames.
const frames = () => new Promise((r) => {
  setTimeout(r, 100);
  requestAnimationFrame(() => requestAnimationFrame(r));
});
const positions = () => {
  const top = pane.getBoundingClientRect().top;
  const out = {};
  for (const c of document.querySelectorAll('.feed-card')) {
    out[c.dataset.id] = Math.round(c.getBoundingClientRect().top - top);
  }
  return out;
};
(async () => {
  const jumps = [];
  let steps = 0;
  let before = positions();
  for (;;) {
    const from = pane.scrollTop;
    const max = pane.scrollHeight - pane.clientHeight;
    const to = direction === 'up' ? Math.max(0, from - 120) : Math.min(max, from + 120);
    if (to === from || steps >= 200) break;
    pane.scrollTop = to;
    await frames();
    await frames();
    steps += 1;
    if (pane.scrollTop === from) break;
    const after = positions();
    for (const id of Object.keys(after)) {
      if (id in before && Math.abs(before[id] - after[id] - (to - from)) > 1) {
        jumps.push({ id, step: to - from, moved: before[id] - after[id] });
      }
    }
    before = after;
  }
  done({ steps, jumps });
})().catch((e) => done({ steps: -1, jumps: [String(e)] }));`;

test('scrolling through the list moves the cards smoothly, down and up', async () => {
  // A fresh start: no card has been measured yet.
  await reloadWorkspace();
  const down = await session.executeAsync(SCROLL_STEPS, ['down']);
  assert.ok(down.steps > 20, JSON.stringify(down));
  assert.deepEqual(down.jumps, []);
  // From the end after a jump there, the cards above come in unmeasured.
  await reloadWorkspace();
  await pageValue(`(() => { const p = document.querySelector('.feed-pane');
    p.scrollTop = p.scrollHeight; return null; })()`);
  await waitFeed('the oldest cards', (f) => f.ids.includes(1));
  await sleep(300);
  const up = await session.executeAsync(SCROLL_STEPS, ['up']);
  assert.ok(up.steps > 20, JSON.stringify(up));
  assert.deepEqual(up.jumps, []);
  await waitFeed('the newest cards at the top', (f) => f.ids[0] === 50);
});

// The workspace in a theme, as the stylesheet gives it, once its pictures and fonts are in.
async function expectWorkspaceIn(theme) {
  assert.equal(await pageValue(`document.documentElement.dataset.theme`), theme);
  assert.equal(await pageValue(`getComputedStyle(document.querySelector('.app-shell')).backgroundColor`),
    rgb(palette(theme)['--canvas']));
  await waitFor('the covers and the fonts', () => pageValue(
    `document.fonts.status === 'loaded' && [...document.images].every((img) => img.complete)`));
}

test('the workspace in the light theme, as a picture', async () => {
  await expectWorkspaceIn('red');
  await shotMain('feed-workspace-light');
});

test('choosing a channel narrows the list', async () => {
  await clickLabel('.nav-item', '.nav-label', '股票市场');
  const channel = await waitFeed('the channel’s messages',
    (f) => f.title === '股票市场' && f.count === '10 篇内容' && f.ids.length > 0);
  assert.ok(channel.tags.every((t) => t === '股票市场'), JSON.stringify(channel.tags));
  assert.ok(await pageValue(`document.querySelector('.nav-item.active').textContent.includes('股票市场')`));

  await clickLabel('.nav-item', '.nav-label', '未分类');
  const none = await waitFeed('the message without a channel', (f) => f.title === '未分类' && f.count === '1 篇内容');
  assert.deepEqual(none.tags, ['未分类']);

  await clickLabel('.nav-item', '.nav-label', '全部资讯');
  await waitFeed('all messages again', (f) => f.title === '全部资讯' && f.count === '50 篇内容');
});

test('a search sends its request and shows the results', async () => {
  assert.ok(await session.execute(RECORD_CALLS), 'the bridge calls can be watched');
  const input = await session.find('.global-search input');
  await session.click(input);
  await session.type(input, '黄金');
  const found = await waitFeed('the search results', (f) => f.title === '搜索：黄金' && f.count === '3 篇内容');
  assert.ok(found.titles.every((t, i) => `${t} ${found.excerpts[i]}`.includes('黄金')), JSON.stringify(found.titles));

  const requests = await callsOf('fetch_history');
  assert.deepEqual(requests.at(-1), { channel: null, q: '黄金', limit: 50 });
  // The service's own answer for the same query is what is listed.
  const answer = await session.call('fetch_history', { channel: null, q: '黄金', limit: 50 });
  assert.deepEqual(found.ids, answer.map((m) => m.id).sort((a, b) => b - a));
  await sleep(300);
  await shotMain('feed-search');

  await clickText('.search-reset', '清除');
  await waitFeed('the whole list again', (f) => f.title === '全部资讯' && f.count === '50 篇内容');
  assert.equal(await pageValue(`document.querySelector('.global-search input').value`), '');
});

test('read-later and saved reach the service', async () => {
  const cardOf = async (id) => session.waitFind(`.feed-card[data-id="${id}"]`);
  const id = (await readFeed()).ids[0];
  const ids = () => session.call('library_ids');

  await session.click(await session.find(`.feed-card[data-id="${id}"] .mini-button`));
  await session.waitText(`.feed-card[data-id="${id}"] .mini-button`, '已加稍后读');
  await waitFor('the service to list it for later', async () => (await ids()).later.includes(id));
  await session.waitText('.toast', '已加入「稍后阅读」队列');

  await session.click(await session.find(`.feed-card[data-id="${id}"] .mini-icon`));
  await waitFor('the saved mark', async () =>
    pageValue(`document.querySelector('.feed-card[data-id="${id}"] .mini-icon').classList.contains('saved')`));
  await waitFor('the service to list it as saved', async () => (await ids()).saved.includes(id));
  assert.equal(await pageValue(`document.querySelector('.nav-item:last-child .nav-count')?.textContent.trim()`), '3');
  // The clicks on the card's buttons did not open it.
  assert.equal(await pageValue(`!!document.querySelector('.reader-panel')`), false);

  await session.click(await session.find(`.feed-card[data-id="${id}"] .mini-button`));
  await session.click(await session.find(`.feed-card[data-id="${id}"] .mini-icon`));
  await waitFor('the service to drop both', async () => {
    const now = await ids();
    return !now.later.includes(id) && !now.saved.includes(id);
  });
  await session.waitText(`.feed-card[data-id="${id}"] .mini-button`, '稍后读');
  assert.ok(await cardOf(id));
});

test('the saved list comes from the service', async () => {
  await clickLabel('.nav-item', '.nav-label', '我的收藏');
  const saved = await waitFeed('the saved list', (f) => f.title === '我的收藏' && f.count === '2 篇内容');
  // In the service's order: the sample library saved 12, then 5.
  assert.deepEqual(saved.ids, [12, 5]);
  assert.equal(await pageValue(`!!document.querySelector('.urgent-banner')`), false);
  await sleep(300);
  await shotMain('feed-library');
  await clickLabel('.nav-item', '.nav-label', '我的收藏');
  await waitFeed('the live list again', (f) => f.title === '全部资讯' && f.count === '50 篇内容');
});

test('the user menu', async () => {
  await session.click(await session.find('button[title="客户端设置"]'));
  await session.waitFind('.user-menu');
  const items = await pageValue(`[...document.querySelectorAll('.user-menu-item')].map((b) => b.textContent.trim())`);
  assert.deepEqual(items.map((t) => t.replace(/（v.*）$/, '').trim()), ['账号中心', '检查更新', '退出登录']);
  await sleep(200);
  await shotMain('feed-user-menu');
  await session.execute(`window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); return null;`);
  await waitFor('the menu to close', async () => !(await pageValue(`!!document.querySelector('.user-menu')`)));
});

test('the reminder pill shows with the pointer near the bottom of the feed', async () => {
  const [x, , bottom] = await screenPoint('.feed-shell');
  await pointerTo(x, bottom - 40);
  const pill = await session.waitFind('.reminder-pill');
  assert.equal((await session.text(pill)).trim(), '新资讯提醒');
  await sleep(200);
  await shotMain('feed-reminder-pill');
  await pointerTo(x, bottom - 300);
  await waitFor('the pill to go', async () => (await pageValue(
    `getComputedStyle(document.querySelector('.reminder-pill')).opacity`)) === '0');
});

test('channels reorder by dragging, and the order is kept', async () => {
  await session.click(await session.find('.reorder-button'));
  await session.waitText('.toast', '拖动栏目调整顺序，完成后点图标保存');
  // 宏观经济 (first) dragged onto 大宗商品 (fourth) with the real pointer.
  const [fromX, fromY] = await screenPoint('.channel-item', 0);
  const [, toY] = await screenPoint('.channel-item', 3);
  await pointerTo(fromX, fromY);
  await X.x('xdotool', 'mousedown', '1');
  for (let i = 1; i <= 12; i++) {
    await pointerTo(fromX, Math.round(fromY + ((toY - fromY) * i) / 12));
    await sleep(40);
  }
  await sleep(400);
  await shotMain('feed-reorder');
  await X.x('xdotool', 'mouseup', '1');
  await waitFor('the new order', async () =>
    JSON.stringify(await navLabels()) ===
    JSON.stringify(['股票市场', '外汇与利率', '大宗商品', '宏观经济', '公司动态']),
  { timeoutMs: 5000 }).catch(async (e) => {
    throw new Error(`${e.message}: ${JSON.stringify(await navLabels())}`);
  });
  // Saved as it was made, still in reorder mode: a program that ends now keeps it.
  const settings = `${process.env.XDG_CONFIG_HOME}/net.orbenic.news/settings.json`;
  const stored = () => JSON.stringify(JSON.parse(readFileSync(settings, 'utf8')).channel_order);
  await waitFor('the order in the settings', async () => stored() === '[2,3,4,1,5]');
  await session.click(await session.find('.reorder-button'));
  await session.waitText('.toast', '栏目顺序已保存');
  assert.equal(stored(), '[2,3,4,1,5]');
});

test('a message’s audio goes on in the sidebar’s dock after the reader closes', async () => {
  // Message 38 of the sample data carries audio; bring its card into the document.
  const card = '.feed-card[data-id="38"]';
  await waitFor('the card with audio', async () => {
    if (await pageValue(`!!document.querySelector('${card}')`)) return true;
    await pageValue(`(() => { document.querySelector('.feed-pane').scrollTop += 400; return null; })()`);
    return false;
  }, { timeoutMs: 10000 });
  await pageValue(`(() => { document.querySelector('${card}').scrollIntoView({ block: 'center' });
    return null; })()`);
  await sleep(200);
  const title = await pageValue(`document.querySelector('${card} .card-title').textContent.trim()`);
  assert.ok(await pageValue(`document.querySelector('${card} .tag.audio')?.textContent === '音频'`));
  await session.click(await session.find(card));
  await session.waitFind('.reader-panel');
  // The drawer slides in: its controls are clicked once it has stopped at the window's edge.
  await waitReaderInPlace(session);
  await session.click(await session.waitFind('.reader-panel .audio-bar .audio-toggle'));
  await session.waitFind('.audio-dock', { visible: false });
  assert.equal(await pageValue(`document.querySelector('.audio-dock-title').textContent.trim()`), title);

  // Close the reader; when the audio still plays it asks first.
  await X.key('Escape');
  await waitFor('the reader to close', async () => {
    if (await pageValue(`!!document.querySelector('.reader-confirm')`)) {
      await clickLabel('.reader-confirm button', null, '继续后台播放').catch(() => {});
    }
    return !(await pageValue(`!!document.querySelector('.reader-panel')`));
  }, { timeoutMs: 8000 });
  const dock = await session.waitFind('.audio-dock');
  assert.match(await session.text(dock), /正在播放/);
  assert.match(await pageValue(`document.querySelector('.audio-dock .audio-clock').textContent.trim()`),
    /^\d+:\d\d \/ \d+:\d\d$/);
  await sleep(300);
  await shotMain('feed-audio-dock');
  await session.click(await session.find('.audio-dock button[title="停止播放"]'));
  await waitFor('the dock to go', async () => !(await pageValue(`!!document.querySelector('.audio-dock')`)));
  await pageValue(`(() => { document.querySelector('.feed-pane').scrollTop = 0; return null; })()`);
});

test('once nothing changes, nothing animates', async () => {
  // The live dot and the urgent halo show once for a message, then rest.
  const running = `document.getAnimations().filter((a) => a.playState === 'running')
    .map((a) => a.animationName || a.transitionProperty || 'unnamed')`;
  await waitFor('every animation to end', async () => (await pageValue(running)).length === 0,
    { timeoutMs: 8000 }).catch(async (e) => {
    throw new Error(`${e.message}: ${JSON.stringify(await pageValue(running))}`);
  });
});

test('the workspace in the dark theme, as a picture', async () => {
  await session.call('set_theme', { theme: 'dark' });
  await reloadWorkspace();
  await expectWorkspaceIn('dark');
  await shotMain('feed-workspace-dark');
});

// The card at the top of the feed pane now (the one being read) and where it is in the page;
// from now on, where that card is, sampled on every frame into window.__topSamples, and read now
// with window.__topCard() ({id, y}, or null once it is not in the document).
const WATCH_TOP_CARD = `
const pane = document.querySelector('.feed-pane');
const top = pane.getBoundingClientRect().top;
const first = [...document.querySelectorAll('.feed-card')]
  .find((c) => c.getBoundingClientRect().bottom > top);
const id = first ? Number(first.dataset.id) : null;
window.__topCard = () => {
  const card = document.querySelector('.feed-card[data-id="' + id + '"]');
  return card ? { id, y: card.getBoundingClientRect().top } : null;
};
window.__topSamples = [];
const sample = () => {
  if (!window.__topSamples) return;
  window.__topSamples.push(window.__topCard());
  requestAnimationFrame(sample);
};
requestAnimationFrame(sample);
return window.__topCard();`;

// Two frames, or 100 ms where the engine sends no frames.
const FRAMES = `const done = arguments[arguments.length - 1];
setTimeout(done, 100);
requestAnimationFrame(() => requestAnimationFrame(() => done(null)));`;

// Far down the list; and at the very top while a card holds keyboard focus (put there by the
// skip link, as a keyboard user does), which must not be moved by a card's height under them.
const focusFirstCardByKeys = async () => {
  await pageValue('(() => { document.activeElement?.blur(); return null; })()');
  await session.press('Tab');
  await session.waitFocus('.skip-link');
  await session.press('Enter');
  await session.waitFocus('.feed-card');
};
[['1,500 px down', 1500, async () => {}], ['at the top with a card focused', 0, focusFirstCardByKeys]]
  .forEach(([where, y, arrange], round) => {
  test(`live messages arriving above a reader ${where} leave the top card in place`, async () => {
    // The first round starts from a fresh page; the next goes on from the list it left.
    if (round === 0) await reloadWorkspace();
    await pageValue(`(() => { document.querySelector('.feed-pane').scrollTop = ${y}; return null; })()`);
    await arrange();
    // The view has come to rest: the same card at the same place over two frames.
    let last = null;
    await waitFor(`the list to rest ${where}`, async () => {
      await session.executeAsync(FRAMES);
      const now = await pageValue(`(() => {
        const p = document.querySelector('.feed-pane'); const r = p.getBoundingClientRect().top;
        const c = [...document.querySelectorAll('.feed-card')].find((e) => e.getBoundingClientRect().bottom > r);
        return { scroll: p.scrollTop, id: c ? Number(c.dataset.id) : null,
                 y: c ? c.getBoundingClientRect().top : null }; })()`);
      const rested = last && now.scroll === y && now.id === last.id && now.y === last.y;
      last = now;
      return rested;
    }, { timeoutMs: 10000 });
    const main = (await X.shownWindows()).main;
    const windowY = (await X.geometry(main)).y;
    const count = Number((await readFeed()).count.replace(/\D/g, ''));
    const before = await session.execute(WATCH_TOP_CARD);
    assert.ok(before, 'no card at the top of the view');

    const ids = [];
    for (let i = 0; i < 3; i++) ids.push(await service.publish());
    // All three are in the list (above the view, so counted but maybe not in the document).
    await waitFeed('the three new messages in the list', (f) => f.count === `${count + 3} 篇内容`);
    await session.executeAsync(FRAMES);
    await session.executeAsync(FRAMES);
    const after = await pageValue('window.__topCard()');
    const samples = await pageValue('(() => { const s = window.__topSamples; window.__topSamples = null; return s; })()');

    assert.ok(after, `the top card ${before.id} left the document`);
    assert.ok(Math.abs(after.y - before.y) <= 1, `the top card moved from ${before.y} to ${after.y}`);
    assert.equal((await X.geometry(main)).y, windowY, 'the window itself moved');
    // Nor did it move in between, on any frame drawn while the messages came in.
    const moved = samples.filter((s) => !s || s.id !== before.id || Math.abs(s.y - before.y) > 1);
    assert.deepEqual(moved, [], `${moved.length} of ${samples.length} frames showed another place`);

    // At the top, the newest of them leads the list.
    await pageValue('(() => { document.activeElement?.blur(); return null; })()');
    await pageValue(`(() => { document.querySelector('.feed-pane').scrollTop = 0; return null; })()`);
    await waitFeed('the newest message at the top', (f) => f.ids[0] === ids[2]);
  });
});

// Near the top (less than 120 px down), with no card read or focused, the list comes back to its
// top when a message arrives, so that the new message shows there.
test('a live message arriving 60 px down brings the list back to its top, the message first', async () => {
  await pageValue('(() => { document.activeElement?.blur(); return null; })()');
  await pageValue(`(() => { document.querySelector('.feed-pane').scrollTop = 60; return null; })()`);
  await waitFor('the pane 60 px down', async () => (await pageValue(
    `document.querySelector('.feed-pane').scrollTop`)) === 60);
  const id = await service.publish();
  await waitFeed('the new message first', (f) => f.ids[0] === id);
  await waitFor('the pane at its top', async () => (await pageValue(
    `document.querySelector('.feed-pane').scrollTop`)) === 0);
});
