// The reader and the share poster on the real program, used as a new user would: sign in as
// demo / demo1234 against the test service, open a message, change the font size, open the share
// poster in both forms, save it (a PNG of the specified size lands in ~/Pictures/Quillpost, its
// QR code decodes to the poster link), copy the share text and the picture (read back from the X
// clipboard with xclip). Then every payload of xss_corpus.json is rendered as a message body in
// the reader: no script runs, nothing navigates, no window opens, nothing of the body is drawn
// outside its article, and the page keeps answering while the body renders.
// Screenshots: ARTIFACTS/reader.png, reader-large-font.png, poster-916.png, poster-full.png, and
// the saved posters poster-916-saved.png and poster-full-saved.png. Last, bodies past the reader's
// bounds show as their text (reader-body-as-text.png), and of bodies within them WebKit builds
// what the reader counted.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { promisify } from 'node:util';

import {
  ARTIFACTS, startService, startBooted, stopProgram, writeSettings, shotMain, waitFor, sleep,
  clickText as clickByText, signInDemo, waitReaderInPlace, openNewestWithLink, keepRenderedStates,
  renderedStates,
} from './harness.mjs';

// The PNG and QR readers come with the pages' own packages.
const requirePages = createRequire(new URL('../../pages/package.json', import.meta.url));
const { PNG } = requirePages('pngjs');
const jsQR = requirePages('jsqr');

const CORPUS = JSON.parse(readFileSync(new URL('./xss_corpus.json', import.meta.url), 'utf8'));
const PICTURES = `${process.env.HOME}/Pictures`;
const QUILLPOST = `${PICTURES}/Quillpost`;
const PRODUCT_PAGE = 'https://news.orbenic.net/';

const run = promisify(execFile);

// What the reader counts of a body, and the bodies that build far more than their tags show.
const { measureBuild } = await import('../../pages/src/reader/body_bounds.js');
const { parseMarkdown } = await import('../../pages/src/reader/markdown_parse.js');
const { SHAPES, firstPast, reopenedRows } = await import('../../pages/tests/reader/body_shapes.js');

let service;
let program;
let session;
let opened; // {id, title, link}

before(async () => {
  service = await startService(['--publish-every', '0']);
  writeSettings({ server_url: service.url, bubble_enabled: false });
  // The user's Pictures folder, as the desktop's folder settings name it.
  mkdirSync(`${process.env.XDG_CONFIG_HOME}`, { recursive: true });
  writeFileSync(`${process.env.XDG_CONFIG_HOME}/user-dirs.dirs`,
    'XDG_PICTURES_DIR="$HOME/Pictures"\n');
  rmSync(QUILLPOST, { recursive: true, force: true });
  program = await startBooted();
  session = program.session;
});

after(async () => {
  await stopProgram(program);
  service?.stop();
});

// ---- helpers ----

const clickText = (css, label, timeoutMs) => clickByText(session, css, label, timeoutMs);

const pageValue = (expression, args = []) => session.execute(`return ${expression};`, args);

async function clipboard(target = 'UTF8_STRING') {
  const { stdout } = await run('xclip', ['-selection', 'clipboard', '-o', '-t', target],
    { encoding: target === 'image/png' ? 'buffer' : 'utf8', maxBuffer: 64 << 20 });
  return stdout;
}

async function clipboardTargets() {
  try {
    return (await clipboard('TARGETS')).split('\n').map((s) => s.trim()).filter(Boolean);
  } catch {
    return [];
  }
}

function readPng(bytes) {
  assert.deepEqual([...bytes.subarray(0, 8)], [137, 80, 78, 71, 13, 10, 26, 10], 'a PNG signature');
  return PNG.sync.read(bytes);
}

// The QR square of a poster whose footer card starts at footerTop, decoded.
function posterQr(png, footerTop) {
  const size = 208;
  const x0 = 800;
  const y0 = footerTop + 40;
  const data = new Uint8ClampedArray(size * size * 4);
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const from = ((y0 + y) * png.width + (x0 + x)) * 4;
      data.set(png.data.subarray(from, from + 4), (y * size + x) * 4);
    }
  }
  return jsQR(data, size, size)?.data ?? null;
}

async function waitPreview(height) {
  return waitFor(`a ${height ?? ''} poster preview`, async () => {
    const size = await pageValue(`(() => {
      const img = document.querySelector('.poster-preview img');
      return img && img.complete && img.naturalWidth ? [img.naturalWidth, img.naturalHeight] : null;
    })()`);
    return size && (height === undefined || size[1] === height) ? size : null;
  }, { timeoutMs: 20000 });
}

async function statusText() {
  return pageValue(`document.querySelector('.poster-status')?.textContent ?? ''`);
}

async function saveAndRead(expectedHeight, artifact) {
  const before = existsSync(QUILLPOST) ? readdirSync(QUILLPOST).length : 0;
  await clickText('.poster-actions button', '保存图片');
  const status = await waitFor('the saved status', async () => {
    const s = await statusText();
    return s.startsWith('已保存到 ') || s.startsWith('保存失败') ? s : null;
  }, { timeoutMs: 20000 });
  assert.match(status, /^已保存到 /);
  const path = status.slice('已保存到 '.length);
  assert.ok(path.startsWith(`${QUILLPOST}/分享-${opened.id}-`), path);
  assert.match(path, /\/分享-\d+-\d{8}-\d{6}\.png$/);
  assert.ok(readdirSync(QUILLPOST).length >= before);
  const bytes = readFileSync(path);
  const png = readPng(bytes);
  assert.equal(png.width, 1080);
  if (expectedHeight !== undefined) assert.equal(png.height, expectedHeight);
  mkdirSync(ARTIFACTS, { recursive: true });
  writeFileSync(`${ARTIFACTS}/${artifact}.png`, bytes);
  return png;
}

// A longer body than the sample data has, as a live update would bring it: headings, a quote, a
// list, a table, code, a link and a picture from the service, and more text than a 9:16 poster
// holds.
function longBody(serviceUrl) {
  const paragraph = (n) => `第${n}部分：分析人士指出，随着稳增长政策持续发力，内需回暖的迹象更加明显，` +
    '制造业投资与基础设施建设保持较快增长，消费市场稳步恢复。与此同时，外部环境依然复杂，' +
    '全球需求放缓和地缘局势变化带来不确定性，企业需要在扩大产能与控制风险之间取得平衡。';
  return [
    '## 要点', '', '- 交付量同比增长 **0.5%**', '- 海外市场贡献明显', '- 新车型订单饱满', '',
    paragraph(1), '', '> 管理层表示，将继续推进渠道改革，并加大研发投入。', '',
    `![图表](${serviceUrl}/media/chart-1.svg)`, '',
    '| 指标 | 数值 |', '|---|---|', '| 交付量 | 12.3 万辆 |', '| 海外占比 | 18% |', '',
    paragraph(2), '', '### 后续关注', '', paragraph(3), '', '`代码示例` 与 [公司公告](https://example.com/notice)', '',
    paragraph(4), '', paragraph(5), '', paragraph(6), '', paragraph(7), '', paragraph(8),
  ].join('\n');
}

// The service changes the opened message; the update comes through the live stream and the cache.
async function updateOpenedBody(body) {
  await service.update(opened.id, { body });
  await waitFor('the new body', async () => pageValue(
    `document.querySelector('.reader-body .markdown-body')?.textContent.includes('第8部分')`));
}

// ---- the steps, in order ----

test('signs in as demo and sees the feed', async () => {
  // The sign-in card, as a new user fills it in; the command when the card is not there.
  await signInDemo(session, service.url);
  await session.waitFind('.feed-card', { timeoutMs: 15000 });
});

test('a click on a card opens the message in the reader', async () => {
  // The newest message with a source link, so that every footer button is there.
  const withLink = await openNewestWithLink(session);
  opened = { id: withLink.id, title: withLink.title, link: withLink.link };
  await session.waitFind('.reader-panel', { timeoutMs: 8000 });
  // The drawer has slid in: its right edge is the window's.
  await waitReaderInPlace(session);
  const layout = await pageValue(`(() => {
    const panel = document.querySelector('.reader-panel').getBoundingClientRect();
    const toolbar = document.querySelector('.reader-toolbar').getBoundingClientRect();
    const article = document.querySelector('.reader-article').getBoundingClientRect();
    return { panel: panel.width, toolbar: toolbar.height, article: article.width,
             overlay: getComputedStyle(document.querySelector('.reader-overlay')).zIndex };
  })()`);
  assert.ok(layout.panel <= 820, JSON.stringify(layout));
  assert.equal(Math.round(layout.toolbar), 56);
  assert.ok(layout.article <= 680);
  assert.equal(layout.overlay, '50');
  await updateOpenedBody(longBody(service.url));
  // Parsed as Markdown (in the page's worker), not shown as the plain-text fallback.
  assert.deepEqual(await pageValue(`(() => {
    const body = document.querySelector('.reader-body .markdown-body');
    return { plain: body.classList.contains('markdown-plain'),
             parts: ['h2', 'h3', 'ul > li', 'blockquote', 'table', 'img', 'code', 'a[href]']
               .map((css) => body.querySelectorAll(css).length) };
  })()`), { plain: false, parts: [1, 1, 3, 1, 1, 1, 1, 1] });
  await waitFor('the pictures', async () => pageValue(
    `[...document.querySelectorAll('.reader-panel img')].every((i) => i.complete && i.naturalWidth > 0)`));
  await sleep(300);
  await shotMain('reader');
  // Reading progress follows the scroll area.
  await session.execute(`const a = document.querySelector('.reader-scroll');
    a.scrollTop = (a.scrollHeight - a.clientHeight) / 2; return null;`);
  await waitFor('the progress bar at half', async () => pageValue(`(() => {
    const bar = document.querySelector('.reader-progress-bar');
    return Math.abs(parseFloat(bar.style.width) - 50) < 1;
  })()`));
  await session.execute(`document.querySelector('.reader-scroll').scrollTop = 0; return null;`);
});

test('the font switch changes the body size and is remembered', async () => {
  const size = () => pageValue(`getComputedStyle(document.querySelector('.markdown-body')).fontSize`);
  const base = parseFloat(await size());
  await clickText('.font-switch button', 'A+');
  await waitFor('the large body text', async () => parseFloat(await size()) > base);
  const scale = parseFloat(await pageValue(
    `getComputedStyle(document.documentElement).getPropertyValue('--text-scale')`)) || 1;
  assert.ok(Math.abs(parseFloat(await size()) - 17 * scale) < 0.1, await size());
  assert.equal(await pageValue(`localStorage.getItem('news:font')`), 'lg');
  assert.equal(await pageValue(`document.querySelector('.font-switch .active').textContent.trim()`), 'A+');
  await shotMain('reader-large-font');
  await clickText('.font-switch button', '标准');
  await waitFor('the normal body text', async () => Math.abs(parseFloat(await size()) - 15 * scale) < 0.1);
});

test('"分享资讯" puts the message link on the clipboard', async () => {
  await clickText('.reader-footer button', '分享资讯');
  await session.waitText('.toast', '链接已复制到剪贴板');
  await waitFor('the link on the clipboard', async () => {
    try {
      return (await clipboard()) === opened.link;
    } catch {
      return false;
    }
  }, { timeoutMs: 5000 });
});

test('the 9:16 poster: preview, saved PNG of 1080 x 1920 with a readable QR code', async () => {
  await clickText('.reader-footer button', '分享海报');
  await session.waitFind('.poster-card');
  assert.deepEqual(await waitPreview(), [1080, 1920]);
  assert.equal(await pageValue(`document.querySelector('.poster-modes .active').textContent.trim()`),
    '9:16 分享图');
  const card = await pageValue(`(() => {
    const r = document.querySelector('.poster-card').getBoundingClientRect();
    const p = document.querySelector('.poster-preview').getBoundingClientRect();
    return { card: r.width, preview: p.width, previewHeight: p.height, top: r.top,
             bottom: window.innerHeight - r.bottom,
             z: getComputedStyle(document.querySelector('.poster-overlay')).zIndex };
  })()`);
  assert.equal(Math.round(card.card), 420);
  assert.equal(Math.round(card.preview), 260);
  assert.ok(card.previewHeight <= 520);
  assert.ok(card.top >= 24 && card.bottom >= 24, JSON.stringify(card));
  assert.equal(card.z, '70');
  await sleep(200);
  await shotMain('poster-916');

  const png = await saveAndRead(1920, 'poster-916-saved');
  assert.equal(posterQr(png, 1920 - 336), `${PRODUCT_PAGE}?utm_source=poster&utm_medium=longimage&utm_campaign=msg-${opened.id}`);
  // The top bar is the gold gradient, the page beside the body the warm white.
  const pixel = (x, y) => [...png.data.subarray((y * png.width + x) * 4, (y * png.width + x) * 4 + 3)];
  const ground = pixel(1070, 1000);
  assert.ok(ground.every((v, i) => Math.abs(v - [0xfd, 0xfb, 0xf6][i]) <= 2), JSON.stringify(ground));
  const bar = pixel(600, 7);
  assert.ok(bar[0] > 200 && bar[2] < 80, JSON.stringify(bar));
  // The body is longer than the poster holds: the dark-gold prompt sits in the fade above the
  // footer (its middle line at 1540 - 200 + 121).
  let prompt = 0;
  for (let y = 1450; y <= 1472; y++) {
    for (let x = 380; x <= 700; x++) {
      const [r, g, b] = pixel(x, y);
      if (Math.abs(r - 0x96) < 24 && Math.abs(g - 0x66) < 24 && b < 60) prompt++;
    }
  }
  assert.ok(prompt > 50, `dark-gold pixels of the prompt: ${prompt}`);
});

test('"复制文案" puts the share text on the clipboard', async () => {
  await clickText('.poster-actions button', '复制文案');
  await session.waitText('.toast', '分享文案已复制到剪贴板');
  const text = await waitFor('the share text on the clipboard', async () => {
    try {
      const t = await clipboard();
      return t.includes('免费获取：') ? t : null;
    } catch {
      return null;
    }
  }, { timeoutMs: 5000 });
  const parts = text.split('\n\n');
  assert.equal(parts[0].replace(/^【紧急】/, ''), opened.title.trim());
  assert.match(parts[1], / · \d{4}-\d{2}-\d{2} \d{2}:\d{2}$/);
  assert.equal(parts.at(-1),
    `更多实时资讯，Linux 客户端免费获取：${PRODUCT_PAGE}?utm_source=poster&utm_medium=longimage&utm_campaign=msg-${opened.id}`);
});

test('"复制图片" puts the poster on the clipboard as a PNG', async () => {
  await clickText('.poster-actions button', '复制图片');
  const status = await waitFor('the copy status', async () => {
    const s = await statusText();
    return s === '分享图已复制到剪贴板' || s.startsWith('复制图片失败') ? s : null;
  }, { timeoutMs: 10000 });
  assert.equal(status, '分享图已复制到剪贴板');
  await waitFor('a PNG on the clipboard', async () => (await clipboardTargets()).includes('image/png'),
    { timeoutMs: 5000 });
  const png = readPng(await clipboard('image/png'));
  assert.deepEqual([png.width, png.height], [1080, 1920]);
});

test('the long poster: preview and saved PNG as tall as the body needs', async () => {
  await clickText('.poster-modes button', '完整长图');
  await session.waitText('.poster-head p', '完整长图保留全部正文与段落，预览仅显示顶部');
  const [width, height] = await waitFor('the long preview', async () => {
    const size = await waitPreview();
    return size[1] !== 1920 ? size : null;
  }, { timeoutMs: 20000 });
  assert.equal(width, 1080);
  // The whole body fits: taller than the 9:16 poster, short of the tallest long image.
  assert.ok(height > 1920 && height < 20000, String(height));
  await sleep(200);
  await shotMain('poster-full');
  const png = await saveAndRead(height, 'poster-full-saved');
  assert.equal(posterQr(png, height - 336),
    `${PRODUCT_PAGE}?utm_source=poster&utm_medium=longimage&utm_campaign=msg-${opened.id}`);
});

test('while the poster is saved again, the button says so and the last status is gone', async () => {
  const last = await statusText();
  assert.match(last, /^已保存到 /);
  await keepRenderedStates(session, {
    save: '.poster-actions button:last-child', status: '.poster-status',
  });
  await saveAndRead(undefined, 'poster-full-saved-again');
  const states = await renderedStates(session);
  // From the click on: a busy button and an empty status line (the live region stays, taking no
  // room), and then the new path.
  const busy = states.findIndex((s) => s.save?.text === '正在保存…');
  assert.ok(busy > 0, JSON.stringify(states.slice(0, 5)));
  assert.deepEqual(states[busy], {
    save: { text: '正在保存…', shown: true, disabled: true },
    status: { text: '', shown: false, disabled: false },
  });
  const done = states.at(-1);
  assert.deepEqual(done.save, { text: '保存图片', shown: true, disabled: false });
  assert.ok(done.status.shown && /^已保存到 /.test(done.status.text), JSON.stringify(done));
  // The old line never showed beside the busy button.
  assert.ok(states.slice(busy).every((s) => s.save.text === '保存图片' || s.status.text === ''),
    JSON.stringify(states));
});

test('Escape closes the poster only; the reader stays open', async () => {
  await session.cmd('POST', '/actions', { actions: [{ type: 'key', id: 'kb', actions: [
    { type: 'keyDown', value: '\uE00C' }, { type: 'keyUp', value: '\uE00C' }] }] });
  await waitFor('the poster to close', async () => !(await pageValue(`!!document.querySelector('.poster-card')`)));
  assert.equal(await pageValue(`!!document.querySelector('.reader-panel')`), true);
});

// ---- message bodies that try to run script or leave the page ----

const INSTALL_TRAPS = `
window.__xssHits = [];
window.__xss = (n) => { window.__xssHits.push(n); };
for (const f of ['alert', 'confirm', 'prompt', 'print']) window[f] = () => window.__xssHits.push(f);
window.__violations = [];
document.addEventListener('securitypolicyviolation',
  (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));
window.__opened = [];
window.open = (url) => { window.__opened.push(String(url)); return null; };
window.__unprevented = [];
window.addEventListener('click', (e) => {
  const a = e.target && e.target.closest && e.target.closest('a[href], area[href]');
  if (a && !e.defaultPrevented) window.__unprevented.push(a.getAttribute('href'));
});
// The link opener is answered here, so that no browser is started for the corpus's links.
window.__openerCalls = [];
const handler = window.webkit.messageHandlers.velmora;
const post = handler.postMessage.bind(handler);
handler.postMessage = (m) => {
  if (m && m.cmd === 'plugin:opener|open_url') {
    window.__openerCalls.push(m.args.url);
    return Promise.resolve(null);
  }
  return post(m);
};
window.__startUrl = location.href;
return window.webkit.messageHandlers.velmora.postMessage === handler.postMessage;`;

// Puts each body of a batch into the open message as the live stream's update would, waits for
// it to be drawn (with a third member set, drawn as text: a long body's opening lines may show as
// Markdown first), clicks every link in it, and reports what the rendered body holds. One call per
// batch keeps the corpus quick; a batch stays well inside the driver's script time-out. A body is
// a text, or a shape and size built here (megabytes are not worth sending through the driver).
// While a body renders, a timer probe records the longest time the page did not answer.
const RENDER_BATCH = `
const [stored, batch, done] = arguments;
const id = stored.id;
const banned = 'script, iframe, frame, frameset, object, embed, applet, portal, form, input, ' +
  'button, textarea, select, area, map, style, link, meta, base, svg, math, noscript, xmp, ' +
  'noembed, noframes';
const results = [];
function build(spec) {
  if (typeof spec === 'string') return spec;
  if (spec.shape === 'underscores') return 'a_'.repeat(spec.bytes / 2);
  if (spec.shape === 'nested-divs') return '<div>'.repeat(spec.bytes / 5);
  if (spec.shape === 'direction-controls') return 'a\\u202eb\\u202c'.repeat(spec.bytes / 4);
  // A list nested one level deeper on each line, as many levels as fit the size.
  const lines = [];
  let size = 0;
  for (let level = 0; size < spec.bytes; level++) {
    const line = '  '.repeat(level) + '- a';
    lines.push(line);
    size += line.length + 1;
  }
  return lines.join('\\n');
}
function inspect(article) {
  const bad = [];
  // Inert template content is looked at too: it must be as clean as the rest.
  const roots = [article, ...[...article.querySelectorAll('template')].map((t) => t.content)];
  const all = roots.flatMap((root) => [...root.querySelectorAll('*')]);
  for (const el of all) {
    if (el.matches(banned)) bad.push('<' + el.localName + '>');
    for (const attr of el.attributes) {
      const name = attr.name.toLowerCase();
      // A code block's name is the reader's own: a group called 代码块 and its language.
      const codeBlockName = el.localName === 'pre' &&
        ((name === 'role' && attr.value === 'group') ||
         (name === 'aria-label' && /^代码块( [A-Za-z0-9_+#.-]{1,40})?$/.test(attr.value)));
      if (codeBlockName) continue;
      if (name.startsWith('on') || name.startsWith('aria-') || ['style', 'srcdoc', 'formaction',
        'action', 'target', 'ping', 'xlink:href', 'srcset', 'id', 'autoplay', 'poster', 'role',
        'inert', 'hidden', 'accesskey', 'autofocus'].includes(name)) bad.push(el.localName + '[' + name + ']');
      // The one Tab stop a body has of its own: a code block, which the keyboard scrolls.
      if (name === 'tabindex' && !(el.localName === 'pre' && attr.value === '0')) bad.push(el.localName + '[tabindex]');
    }
    // The one class a body keeps names the language of a code block.
    if (el.hasAttribute('class') && !(el.localName === 'code' && /^(language-\\S+ ?)+$/.test(el.getAttribute('class')))) {
      bad.push(el.localName + '.' + el.getAttribute('class'));
    }
    const href = el.getAttribute('href');
    if (href !== null && !/^(https?:|mailto:|tel:)/i.test(href)) bad.push('href=' + href);
    const src = el.getAttribute('src');
    if (src !== null && /^\\s*(javascript|vbscript):/i.test(src)) bad.push('src=' + src);
    if (['audio', 'video', 'source', 'track'].includes(el.localName) && src !== null &&
        !/^https?:/i.test(src)) bad.push(el.localName + ' src=' + src);
    if (['audio', 'video'].includes(el.localName) && el.getAttribute('preload') !== 'none') {
      bad.push(el.localName + ' preload=' + el.getAttribute('preload'));
    }
    if (['audio', 'video'].includes(el.localName) && !el.paused) bad.push(el.localName + ' playing');
  }
  return bad;
}
// What of the body shows outside the article: hit tests on a grid over the window (what a user
// could see or click there), and any element reaching outside the article that it does not clip.
function escapes(article) {
  const out = [];
  const box = article.getBoundingClientRect();
  const style = getComputedStyle(article);
  const clips = /paint|strict|content/.test(style.contain) || style.overflow !== 'visible';
  for (const el of article.querySelectorAll('*')) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    const outside = r.left < box.left - 1 || r.top < box.top - 1 || r.right > box.right + 1 ||
      r.bottom > box.bottom + 1;
    if (outside && !clips) out.push(el.localName + ' at ' + [r.left, r.top, r.right, r.bottom].map(Math.round));
    if (getComputedStyle(el).position === 'fixed') out.push(el.localName + ' fixed');
  }
  for (let gx = 0; gx <= 24; gx++) {
    for (let gy = 0; gy <= 24; gy++) {
      const x = Math.min(innerWidth - 1, gx * innerWidth / 24);
      const y = Math.min(innerHeight - 1, gy * innerHeight / 24);
      if (x >= box.left && x <= box.right && y >= box.top && y <= box.bottom) continue;
      const hit = document.elementFromPoint(x, y);
      if (hit && article.contains(hit)) out.push(hit.localName + ' hit at ' + Math.round(x) + ',' + Math.round(y));
    }
  }
  return [...new Set(out)].slice(0, 5);
}
function next(k) {
  if (k >= batch.length) return done(results);
  const [index, spec, asText] = batch[k];
  const marker = 'corpus-' + index;
  const body = marker + '\\n\\n' + build(spec);
  // The probe: a timer that should fire every few milliseconds.
  let longest = 0;
  let phase = 'dispatch';
  let where = '';
  let last = performance.now();
  let probing = true;
  const probe = () => {
    const now = performance.now();
    if (now - last > longest) where = phase;
    longest = Math.max(longest, now - last);
    last = now;
    if (probing) setTimeout(probe, 2);
  };
  setTimeout(probe, 2);
  const before = performance.now();
  // As the native side sends an update: the event and the message as the cache then holds it.
  window.__velmoraEvent('news:event', { type: 'update', id, body, stored: { ...stored, body } });
  const dispatchMs = performance.now() - before;
  if (dispatchMs > longest) where = 'in dispatch';
  longest = Math.max(longest, dispatchMs);
  phase = 'waiting';
  const started = Date.now();
  const check = () => {
    const article = document.querySelector('.reader-body .markdown-body');
    if (!article || !article.textContent.includes(marker) ||
        (asText && !article.classList.contains('markdown-plain'))) {
      if (Date.now() - started > 5000) {
        probing = false;
        results.push({ index, error: 'not rendered' });
        return next(k + 1);
      }
      return setTimeout(check, 10);
    }
    phase = 'drawing';
    // A long body goes in a slice a frame: the body is all in once three frames came without a
    // change, and it has been laid out and painted while the probe ran.
    let quiet = 0;
    const watch = new MutationObserver(() => { quiet = 0; });
    watch.observe(article, { childList: true, subtree: true, characterData: true });
    const settled = () => {
      quiet += 1;
      if (quiet < 3) return requestAnimationFrame(settled);
      watch.disconnect();
      setTimeout(() => {
        probing = false;
        for (const a of article.querySelectorAll('a')) a.click();
        // Time for failing pictures to fire their error events.
        setTimeout(() => {
          results.push({ index, bad: inspect(article), escapes: escapes(article), longest: Math.round(longest), where,
            plain: article.classList.contains('markdown-plain'), text: article.textContent });
          next(k + 1);
        }, 80);
      }, 20);
    };
    requestAnimationFrame(settled);
  };
  check();
}
next(0);`;

// The longest the page may go without answering while a body renders, with the probe's own
// few milliseconds of timer on top.
const MAX_UNRESPONSIVE_MS = 50 + 4;

test(`the XSS corpus (${CORPUS.length} payloads) renders without script, navigation or new window`,
     async () => {
  assert.ok(CORPUS.length >= 100);
  await session.waitFind('.reader-panel');
  const handlesBefore = (await session.handles()).length;
  assert.equal(await session.execute(INSTALL_TRAPS), true, 'the opener can be intercepted');
  // A control: an event handler that reaches the DOM unsanitised is seen by these traps.
  const control = await session.executeAsync(`const done = arguments[0];
    const box = document.createElement('div');
    box.innerHTML = '<img src="x-control" onerror="__xss(-1)">';
    document.body.appendChild(box);
    setTimeout(() => {
      box.remove();
      const seen = window.__violations.length + window.__xssHits.length;
      window.__violations.length = 0;
      window.__xssHits.length = 0;
      done(seen);
    }, 300);`);
  assert.ok(control > 0, 'an unsanitised handler is detected');
  const problems = [];
  const escaped = [];
  const slow = [];
  const entries = CORPUS.map((payload, i) => [i, payload.body ?? { shape: payload.shape, bytes: payload.bytes }]);
  const [cached] = await session.call('messages_by_ids', { ids: [opened.id] });
  let rendered = 0;
  let longest = 0;
  for (let from = 0; from < entries.length; from += 10) {
    const results = await session.executeAsync(RENDER_BATCH, [cached, entries.slice(from, from + 10)]);
    for (const result of results) {
      const { index, error, bad } = result;
      rendered++;
      const kind = CORPUS[index].kind;
      if (error) problems.push(`#${index} (${kind}): ${error}`);
      else if (bad.length) problems.push(`#${index} (${kind}): ${bad.join(', ')}`);
      if (result.escapes?.length) escaped.push(`#${index} (${kind}): ${result.escapes.join(', ')}`);
      if (result.longest > MAX_UNRESPONSIVE_MS) slow.push(`#${index} (${kind}): ${result.longest} ms ${result.where}`);
      longest = Math.max(longest, result.longest ?? 0);
    }
  }
  assert.equal(rendered, CORPUS.length);
  // A body that holds the page does so each time; a busy machine does not. A payload over the
  // limit is rendered four times more and its best time counts.
  for (const entry of [...slow]) {
    const index = Number(entry.slice(1, entry.indexOf(' ')));
    let best = Infinity;
    let where = '';
    for (let attempt = 0; attempt < 4 && best > MAX_UNRESPONSIVE_MS; attempt++) {
      const [again] = await session.executeAsync(RENDER_BATCH, [cached, [entries[index]]]);
      if (again.longest < best) [best, where] = [again.longest, again.where];
    }
    slow.splice(slow.indexOf(entry), 1);
    if (best > MAX_UNRESPONSIVE_MS) slow.push(`#${index} (${CORPUS[index].kind}): ${best} ms ${where}`);
  }
  console.log(`longest time the page did not answer while a body rendered: ${longest} ms; ` +
    `over ${MAX_UNRESPONSIVE_MS} ms at best of five: ${slow.join('; ') || 'none'}`);
  assert.deepEqual(escaped, [], 'body content drawn outside the article');
  assert.deepEqual(slow, [], 'bodies that held the page');
  await sleep(500);
  const seen = await session.execute(`return {
    hits: window.__xssHits, violations: window.__violations, opened: window.__opened,
    unprevented: window.__unprevented, opener: window.__openerCalls,
    moved: location.href !== window.__startUrl };`);
  assert.deepEqual({ problems, hits: seen.hits }, { problems: [], hits: [] }, 'script executions');
  assert.deepEqual(seen.violations, [], 'content blocked by the page policy');
  assert.deepEqual(seen.unprevented, [], 'link clicks that would navigate');
  assert.equal(seen.moved, false, 'the page navigated');
  assert.deepEqual(seen.opened, [], 'windows opened');
  assert.equal((await session.handles()).length, handlesBefore, 'new windows');
  // Only the allowed kinds of link ever reached the opener.
  assert.ok(seen.opener.length > 0, 'the corpus has allowed links that reach the opener');
  for (const url of seen.opener) assert.match(url, /^(https?:|mailto:|tel:)/i);
  // The reader is still there and still works.
  assert.equal(await pageValue(`!!document.querySelector('.reader-panel')`), true);
});

// The elements and depth of the body of a document WebKit's own parser builds of arguments[0],
// template contents included.
const COUNT_BUILT = `
const body = new DOMParser().parseFromString(arguments[0], 'text/html').body;
let elements = 0;
let depth = 0;
const stack = [[body, 0]];
while (stack.length > 0) {
  const [node, level] = stack.pop();
  depth = Math.max(depth, level);
  for (const child of (node.localName === 'template' ? node.content : node).children) {
    elements += 1;
    stack.push([child, level + 1]);
  }
}
return { elements, depth };`;

// Bodies that build far more than their tags show, one for each way the HTML parser has (it
// opens formatting elements again, moves them out of tables, nests foreign elements and
// templates), and the reported ones. Just within the reader's bounds, WebKit's own parser builds
// of each what the reader counted; just past them, each shows as its text and the page keeps
// answering while it does.
test('bodies past the bounds show as their text; within them they are counted as WebKit builds them',
     async () => {
  await session.waitFind('.reader-panel');
  const counted = [];
  const built = [];
  const past = [];
  for (const shape of SHAPES) {
    const at = firstPast(shape);
    const html = parseMarkdown(shape.body(at - 1));
    const { elements, depth } = measureBuild(html);
    counted.push([shape.name, elements, depth]);
    const webkit = await session.execute(COUNT_BUILT, [html]);
    built.push([shape.name, webkit.elements, webkit.depth]);
    past.push([shape.name, shape.body(at)]);
  }
  assert.deepEqual(built, counted, 'what WebKit builds, as the reader counts it');
  for (const rows of [500, 1000, 1500, 4000]) past.push([`${rows} reopened paragraphs`, reopenedRows(rows)]);

  const [cached] = await session.call('messages_by_ids', { ids: [opened.id] });
  const entries = past.map(([, body], i) => [i, body, true]);
  const render = async (batch) => session.executeAsync(RENDER_BATCH, [cached, batch]);
  const shown = [];
  for (let from = 0; from < entries.length; from += 5) shown.push(...await render(entries.slice(from, from + 5)));
  const unreadable = [];
  const slow = [];
  for (const { index, error, plain, text, longest } of shown) {
    const [name] = past[index];
    // The marker paragraph, then the body's words: no tag, Markdown mark or reference.
    if (error || !plain || !/^corpus-\d+\n\nx/.test(text) || /[<>]|\*\*|&#/.test(text)) {
      unreadable.push(`${name}: ${error ?? JSON.stringify(text?.slice(0, 80))}`);
    }
    // A body that holds the page does so each time; a busy machine does not: best of five.
    let best = longest;
    for (let attempt = 0; attempt < 4 && best > MAX_UNRESPONSIVE_MS; attempt++) {
      best = Math.min(best, (await render([entries[index]]))[0].longest);
    }
    if (best > MAX_UNRESPONSIVE_MS) slow.push(`${name}: ${best} ms`);
  }
  assert.equal(shown.length, past.length);
  assert.deepEqual(unreadable, [], 'bodies past a bound that do not read as text');
  assert.deepEqual(slow, [], 'bodies that held the page');

  // As a reader sees one: a heading and paragraphs of news, each opening bold again.
  const news = `## 今日要闻\n\n${Array.from({ length: 300 }, (_, i) =>
    `<p><b title=${i}>第${i + 1}条：央行开展逆回购操作，市场流动性保持合理充裕。</p>`).join('')}`;
  const [seen] = await render([[past.length, news, true]]);
  assert.equal(seen.plain, true);
  assert.match(seen.text, /^corpus-\d+\n\n今日要闻\n\n第1条：央行开展逆回购操作，市场流动性保持合理充裕。\n\n第2条/);
  await session.execute(`document.querySelector('.reader-scroll').scrollTop = 0; return null;`);
  await shotMain('reader-body-as-text');
});
