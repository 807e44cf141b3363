// Accessibility of every screen, checked by axe-core (the pages' npm package) inside the real web
// view: the sign-in card, the workspace, the reader, the share poster, each tab of the account
// centre and the update dialog (brought up by a local release manifest). No violation of any
// impact may remain, except colour contrast: the themes' colours are given. Every violation found
// is printed with its rule, impact and nodes, so a failure says what to mend.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

import {
  waitFor, clickText, signInWithCard, waitReaderInPlace, openNewestWithLink, startWithManifest,
} from './harness.mjs';

const requirePages = createRequire(new URL('../../pages/package.json', import.meta.url));
const AXE_SOURCE = readFileSync(requirePages.resolve('axe-core/axe.min.js'), 'utf8');

// Rules whose findings are the themes' own colours, out of this check.
const GIVEN = new Set(['color-contrast']);

let running;
let manifest;
let session;

before(async () => {
  running = await startWithManifest();
  ({ manifest, session } = running);
});

after(async () => {
  await running?.stop();
});

// Runs axe on the element of `css` (the whole document without one); answers the violations
// as {id, impact, help, nodes: [target selectors]}. (No member is called "error": the WebDriver
// client takes a value with one for a failure.)
async function axe(css) {
  if (!(await session.execute('return typeof window.axe === "object";'))) {
    await session.execute(`${AXE_SOURCE}\nreturn null;`);
  }
  const found = await session.executeAsync(`
    const [css, done] = arguments;
    const context = css ? document.querySelector(css) : document;
    if (!context) { done({ missing: css }); return; }
    window.axe.run(context, { resultTypes: ['violations'] }).then(
      (r) => done(r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help,
        nodes: v.nodes.map((n) => n.target.join(' ')) }))),
      (e) => done({ failed: String(e) }));`, [css ?? null]);
  assert.ok(Array.isArray(found), JSON.stringify(found));
  return found;
}

// Checks one screen: prints every violation, fails on any but the given ones.
async function check(screen, css) {
  const violations = await axe(css);
  for (const v of violations) {
    console.log(`[axe] ${screen}: ${v.id} (${v.impact}) ${v.help}\n        ${v.nodes.join('\n        ')}`);
  }
  const blocking = violations.filter((v) => !GIVEN.has(v.id));
  assert.deepEqual(blocking.map((v) => `${v.id} (${v.impact}): ${v.nodes.join(', ')}`), [],
    `${screen}: violations`);
}

const pageValue = (expression) => session.execute(`return ${expression};`);

// The element of `css` shown and no longer moving (a card sliding in, a dialog fading in).
async function waitStill(css) {
  const el = await session.waitFind(css, { timeoutMs: 15000 });
  await session.settled(el);
}

// The header menu's entry whose text begins with `label` ("检查更新" carries the version).
async function openMenuItem(label) {
  if (!(await pageValue('!!document.querySelector(".user-menu")'))) {
    await session.click(await session.find('.app-header .icon-button[title="客户端设置"]'));
  }
  await session.waitFind('.user-menu-item');
  for (const item of await session.findAll('.user-menu-item')) {
    if ((await session.text(item)).trim().startsWith(label)) return session.click(item);
  }
  throw new Error(`no menu entry ${label}`);
}

test('the sign-in card', async () => {
  await waitStill('.login-card');
  await check('sign-in card');
});

test('the workspace', async () => {
  await signInWithCard(session);
  await waitStill('.app-shell .feed-card');
  await check('workspace');
});

// A body with parts that scroll on their own: a code block with a long line.
const CODE_BODY = [
  '## 示例', '', '说明文字。', '', '```', `const line = '${'数据'.repeat(120)}';`, '```', '',
].join('\n');

test('the reader', async () => {
  const opened = await openNewestWithLink(session);
  await waitReaderInPlace(session);
  await running.service.update(opened.id, { body: CODE_BODY });
  await waitFor('the code block in the reader', () => pageValue(
    `!!document.querySelector('.reader-body pre')`), { timeoutMs: 10000 });
  await check('reader', '.reader-overlay');
});

test('the share poster', async () => {
  await clickText(session, '.reader-footer button', '分享海报');
  await waitStill('.poster-card');
  await waitFor('the poster preview', () => pageValue(
    `document.querySelector('.poster-preview img')?.complete === true`), { timeoutMs: 15000 });
  await check('share poster', '.poster-card');
  await session.click(await session.find('.poster-head .icon-button'));
  await waitFor('the poster to close', async () => !(await pageValue('!!document.querySelector(".poster-card")')));
  await session.click(await session.find('.reader-toolbar .back-button'));
  await waitFor('the reader to close', async () => !(await pageValue('!!document.querySelector(".reader-overlay")')));
});

test('each tab of the account centre', async () => {
  await openMenuItem('账号中心');
  await waitStill('.account-card .account-tab');
  const tabs = await pageValue(`[...document.querySelectorAll('.account-tab')].map((t) => t.dataset.tab)`);
  assert.equal(tabs.length, 6);
  const failures = [];
  try {
    await checkTabs(tabs, failures);
  } finally {
    await session.click(await session.find('.account-head .icon-button'));
    await waitFor('the account centre to close', async () => !(await pageValue('!!document.querySelector(".account-card")')));
  }
  assert.deepEqual(failures, []);
});

async function checkTabs(tabs, failures) {
  for (const key of tabs) {
    await session.click(await session.find(`.account-tab[data-tab="${key}"]`));
    await waitFor(`the ${key} pane`, () => pageValue(
      `document.querySelector('.account-pane')?.getAttribute('aria-labelledby') === 'account-tab-${key}'`));
    // Each tab's own content in place (the cache tab fills in its numbers from the program).
    if (key === 'cache') {
      await waitFor('the cache facts', () => pageValue(
        `/\\//.test(document.querySelector('.cache-path')?.textContent ?? '')`));
    }
    await check(`account centre, tab ${key}`, '.account-card').catch((e) => failures.push(e.message));
  }
}

test('the update dialog', async () => {
  // The automatic check after sign-in has found nothing; now a release is there.
  await waitFor('the automatic update check', () => manifest.checks() >= 1, { timeoutMs: 15000 });
  manifest.offer('9.9.9');
  await openMenuItem('检查更新');
  await waitStill('.update-card');
  await session.waitText('.update-card h2', '发现新版本 v9.9.9');
  await check('update dialog', '.update-card');
});
