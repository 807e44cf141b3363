// The themes on the real program: for each of the five, a start with that theme stored in
// settings.json must boot into it (the stored custom colour drawn through the derived accent
// tokens), show the sign-in card in its palette on the transparent window, and run no endless
// animation once the boot screen is gone. The boot screen itself is long gone by the time a test
// can look, so a copy of its markup is laid over the page to see it in the theme's colours.
// Signed in, the workspace frame must take the region sizes of the stylesheet at the window's
// width. Screenshots: ARTIFACTS/theme-signin-THEME.png, theme-boot-THEME.png and
// theme-workspace-THEME.png.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startService, startBooted, stopProgram, writeSettings, shotMain, waitFor } from './harness.mjs';
import { palette, rgb } from '../../pages/tests/theme/palettes.js';

const CUSTOM = '#2f9e6b';
// The focus ring theme.js derives for it: the colour itself stands out less than 3:1 on --chip.
const CUSTOM_RING = '#2e9a68';
// key, --accent, --canvas, --focus-ring: what the stylesheet gives each theme ("custom": the
// chosen colour on the base palette).
const THEMES = [
  ...['red', 'gold', 'ocean', 'dark'].map((key) => [key, palette(key)['--accent'], palette(key)['--canvas'],
    palette(key)['--focus-ring']]),
  ['custom', CUSTOM, palette('red')['--canvas'], CUSTOM_RING],
];

// What the stylesheet resolved on the html element, and the animations that never end.
const READ_LOOK = `
const root = document.documentElement;
const style = getComputedStyle(root);
const token = (name) => style.getPropertyValue(name).trim();
return {
  theme: root.dataset.theme,
  platform: root.dataset.platform,
  accent: token('--accent'),
  accentInk: token('--accent-ink'),
  canvas: token('--canvas'),
  scale: token('--text-scale'),
  scheme: style.colorScheme,
  inline: Array.from(root.style).filter((n) => n.startsWith('--')),
  card: !!document.querySelector('.login-card'),
  endless: document.getAnimations().filter((a) => a.effect && a.effect.getTiming().iterations === Infinity)
    .map((a) => a.animationName || 'unnamed'),
};`;

const SHOW_BOOT = `
const el = document.createElement('div');
el.id = 'theme-test-boot';
el.className = 'boot-screen';
el.style.cssText = 'position: fixed; inset: 0; z-index: 1000';
el.innerHTML = '<div class="spinner"></div><p>正在启动…</p>';
document.body.appendChild(el);
const spinner = getComputedStyle(el.querySelector('.spinner'));
return {
  background: getComputedStyle(el).backgroundColor,
  arc: spinner.borderTopColor,
  size: spinner.width,
  animation: spinner.animationName,
};`;

const HIDE_BOOT = `document.getElementById('theme-test-boot').remove(); return null;`;

// The frame's measured sizes: header height, the three columns, the type scale.
const READ_FRAME = `
const px = (el, prop) => el ? parseFloat(getComputedStyle(el)[prop]) : null;
const width = (css) => { const el = document.querySelector(css); return el ? Math.round(el.getBoundingClientRect().width) : null; };
return {
  windowWidth: window.innerWidth,
  header: px(document.querySelector('.app-header'), 'height'),
  columns: getComputedStyle(document.querySelector('.workspace')).gridTemplateColumns.split(' ').map(parseFloat),
  sidebar: width('.sidebar'),
  timeline: width('.flash-pane'),
  shell: getComputedStyle(document.querySelector('.app-shell')).backgroundColor,
  bodyFont: px(document.body, 'fontSize'),
  endless: document.getAnimations().filter((a) => a.effect && a.effect.getTiming().iterations === Infinity)
    .map((a) => a.animationName || 'unnamed'),
};`;

let service;

before(async () => {
  service = await startService();
});

after(() => service?.stop());

for (const [key, accent, canvas, ring] of THEMES) {
  test(`a start with the theme ${key} stored`, async () => {
    writeSettings({
      bubble_enabled: false,
      server_url: service.url,
      theme: key,
      custom_color: key === 'custom' ? CUSTOM.toUpperCase() : '#c8102e',
    });
    const program = await startBooted();
    try {
      const { session } = program;
      await waitFor('the sign-in card', async () => (await session.execute(READ_LOOK)).card,
        { timeoutMs: 10000 });
      const look = await session.execute(READ_LOOK);
      assert.equal(look.theme, key);
      assert.equal(look.platform, 'linux');
      assert.equal(look.scale, '1.05');
      assert.equal(look.accent, accent);
      assert.equal(look.canvas, canvas);
      assert.equal(look.scheme, key === 'dark' ? 'dark' : 'light');
      if (key === 'custom') {
        assert.equal(look.inline.length, 10);
        assert.equal(look.accentInk, 'hsl(152 54% 24%)');
      } else {
        assert.deepEqual(look.inline, []);
      }
      // Nothing on the sign-in screen needs a never-ending animation.
      assert.deepEqual(look.endless, []);
      // Let the card's pictures and fonts settle before the picture is taken.
      await new Promise((resolve) => setTimeout(resolve, 500));
      await shotMain(`theme-signin-${key}`);

      const boot = await session.execute(SHOW_BOOT);
      assert.equal(boot.background, rgb(canvas));
      assert.equal(boot.arc, rgb(accent));
      assert.equal(boot.size, '26px');
      assert.equal(boot.animation, 'spin');
      await shotMain(`theme-boot-${key}`);
      await session.execute(HIDE_BOOT);
      assert.deepEqual((await session.execute(READ_LOOK)).endless, []);

      // A control reached by keys wears the theme's focus ring: from the account field past the
      // password to its eye button.
      await session.waitFocus('#login-account');
      await session.press('Tab');
      await session.press('Tab');
      await session.waitFocus('.eye-button');
      assert.equal(await session.execute(
        'return getComputedStyle(document.activeElement).outlineColor;'), rgb(ring));
      await shotMain(`theme-focus-${key}`);
    } finally {
      await stopProgram(program);
    }
  });
}

test('the workspace frame in its regions, in each preset', async () => {
  writeSettings({ bubble_enabled: false, server_url: service.url, theme: 'red' });
  const program = await startBooted();
  try {
    const { session } = program;
    await session.type(await session.waitFind('#login-account', { timeoutMs: 10000 }), 'demo');
    await session.type(await session.find('#login-password'), 'demo1234');
    await session.execute(`document.querySelector('.login-card .primary-button').click(); return null;`);
    await session.waitFind('.app-shell .flash-item', { timeoutMs: 15000 });
    // The window takes its workspace size after the sign-in.
    await waitFor('the workspace size', async () =>
      (await session.execute('return window.innerWidth;')) > 1000, { timeoutMs: 5000 });
    const frame = await session.execute(READ_FRAME);
    const narrow = frame.windowWidth <= 1280;
    assert.equal(frame.header, 64);
    assert.equal(frame.sidebar, narrow ? 210 : 240);
    assert.equal(frame.timeline, narrow ? 300 : 340);
    assert.equal(frame.columns.length, 3);
    assert.equal(Math.round(frame.columns.reduce((a, b) => a + b)), frame.windowWidth);
    assert.equal(frame.shell, rgb(palette('red')['--canvas']));
    assert.ok(Math.abs(frame.bodyFont - 14.7) < 0.01, `body text ${frame.bodyFont}px`);
    // Only the live dot and the urgent banner's halo may pulse for good; never the spinner.
    for (const name of frame.endless) assert.ok(['blink', 'pulse'].includes(name), name);

    for (const [key, , canvas] of THEMES.filter(([k]) => k !== 'custom')) {
      await session.execute(`document.documentElement.dataset.theme = arguments[0]; return null;`, [key]);
      assert.equal((await session.execute(READ_FRAME)).shell, rgb(canvas));
      await new Promise((resolve) => setTimeout(resolve, 300));
      await shotMain(`theme-workspace-${key}`);
    }
  } finally {
    await stopProgram(program);
  }
});
