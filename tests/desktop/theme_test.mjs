// The themes on the real program: for each of the five, a start with that theme stored in
// settings.json must boot into it (the stored custom colour drawn through the derived accent
// tokens), show the sign-in card in its palette on the transparent window, and run no endless
// animation once the boot screen is gone. The boot screen itself is long gone by the time a test
// can look, so a copy of its markup is laid over the page to see it in the theme's colours.
// Screenshots: ARTIFACTS/theme-signin-THEME.png and theme-boot-THEME.png.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startService, startBooted, stopProgram, writeSettings, shotMain, waitFor } from './harness.mjs';

const CUSTOM = '#2f9e6b';
const THEMES = [
  // key, --accent, --canvas
  ['red', '#c8102e', '#fff8f7'],
  ['gold', '#d9a02f', '#fdfbf6'],
  ['ocean', '#2f7fb5', '#f7fafc'],
  ['dark', '#e0b25a', '#171612'],
  ['custom', CUSTOM, '#fff8f7'],
];

const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ')})`;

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

let service;

before(async () => {
  service = await startService();
});

after(() => service?.stop());

for (const [key, accent, canvas] of THEMES) {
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
        assert.equal(look.inline.length, 9);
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
    } finally {
      await stopProgram(program);
    }
  });
}
