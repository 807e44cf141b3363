// The byte-carrying actions of the pages on the real program, against the test service over
// loopback, each as a ratio to the floor of the same work measured in the same run:
//
//   long poster  a click on "保存图片" of a 1080 x 20,000 share poster until the status line
//                names the written file (the command answers after the file is on disk), over
//                the floor: the same poster encoded as PNG by a canvas of the same page alone
//                (timed in the page) plus writing those bytes with one write (timed here).
//                Goal <= 1.5. Beside it the longest the page's thread was held meanwhile: the
//                widest gap between the ticks of a 5 ms interval timer in the page from the
//                click to the status line. Goal <= 50 ms.
//   avatar 4 MB  a 4,194,304-byte picture picked in the account centre until the upload's
//                answer is taken (the avatar button is enabled again), over a bare libcurl
//                multipart upload of the same file to the same service (avatar_upload_floor).
//                Goal <= 1.5. The longest stall of the page is printed too (goal <= 50 ms).
//
// Medians of POSTER_BENCH_ROUNDS (default 5) runs each; POSTER_BENCH_ONLY=poster or avatar runs
// one of the two. Run by poster_bench.sh, which provides
// the display, the session bus and the home folders.

import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { closeSync, mkdirSync, openSync, readFileSync, writeFileSync, writeSync } from 'node:fs';
import { performance } from 'node:perf_hooks';

import {
  clickText, openAccountCentre, sleep, signInDemo, startBooted, startService, stopProgram, waitFor,
  writeSettings,
} from '../tests/desktop/harness.mjs';

const ROUNDS = Number(process.env.POSTER_BENCH_ROUNDS ?? 5);
const ONLY = process.env.POSTER_BENCH_ONLY ?? '';
const FLOOR = process.env.AVATAR_UPLOAD_FLOOR;
const QUILLPOST = `${process.env.HOME}/Pictures/Quillpost`;
const AVATAR_BYTES = 4 * 1024 * 1024;

// A probe of a page that is held for seconds can time out: that is a "not yet".
const patient = (probe) => async () => {
  try {
    return await probe();
  } catch (e) {
    if (e?.name === 'TimeoutError') return null;
    throw e;
  }
};

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const verdict = (value, goal) => (value <= goal ? 'goal met' : 'over the goal');

// The page's stall meter: the widest gap between ticks of a 5 ms interval since `arm`.
const STALL_METER = `
if (!window.__bench) {
  const b = window.__bench = { stall: 0, last: performance.now() };
  setInterval(() => {
    const now = performance.now();
    b.stall = Math.max(b.stall, now - b.last);
    b.last = now;
  }, 5);
}
return null;`;

// A body long enough for the tallest long poster (far more lines than 20,000 pixels hold).
function longBody() {
  const sentence = '分析人士指出，随着稳增长政策持续发力，内需回暖的迹象更加明显，制造业投资与基础设施建设保持较快增长。';
  return Array.from({ length: 160 }, (_, i) => `第${i + 1}段：${sentence.repeat(3)}`).join('\n\n');
}

async function openLongPoster(session, service) {
  const title = '长图基准：完整正文';
  const id = await service.publish({ title, body: longBody(), level: 'normal' });
  let card;
  await waitFor('the published card', async () => {
    const titles = await session.execute(`return [...document.querySelectorAll('.feed-card')]
      .map((c) => c.querySelector('.card-title')?.textContent.trim())`);
    const index = titles.indexOf(title);
    if (index < 0) return false;
    card = (await session.findAll('.feed-card'))[index];
    return card !== undefined;
  }, { timeoutMs: 15000 });
  await session.click(card);
  await session.waitText('.reader-title', title);
  await clickText(session, '.reader-footer button', '分享海报');
  await session.waitFind('.poster-card');
  await clickText(session, '.poster-modes button', '完整长图');
  await waitFor('the 20,000-pixel preview', () => session.execute(`return (() => {
    const img = document.querySelector('.poster-preview img');
    return !!img && img.complete && img.naturalHeight === 20000;
  })()`), { timeoutMs: 60000 });
  return id;
}

// One save: click to status line, and the stall meanwhile.
async function savePoster(session) {
  await session.execute(`
    const b = window.__bench;
    b.t0 = null; b.t1 = null; b.status = '';
    const button = [...document.querySelectorAll('.poster-actions button')].at(-1);
    button.addEventListener('click', () => { b.t0 = performance.now(); b.stall = 0; b.last = b.t0; },
                            { capture: true, once: true });
    const observer = new MutationObserver(() => {
      const s = document.querySelector('.poster-status')?.textContent ?? '';
      if (b.t0 !== null && b.t1 === null && /^(已保存到|保存失败)/.test(s)) {
        b.t1 = performance.now(); b.status = s; b.held = Math.max(b.stall, b.t1 - b.last); observer.disconnect();
      }
    });
    observer.observe(document.querySelector('.poster-card'),
                     { subtree: true, childList: true, characterData: true });
    return null;`);
  const button = (await session.findAll('.poster-actions button')).at(-1);
  await session.click(button);
  const result = await waitFor('the saved status', patient(() => session.execute(
    'const b = window.__bench; return b.t1 === null ? null : ' +
    '{ ms: b.t1 - b.t0, stall: b.held, status: b.status };')),
    { timeoutMs: 60000, everyMs: 20 });
  if (!result.status.startsWith('已保存到 ')) throw new Error(`save failed: ${result.status}`);
  // The re-enabled button, so the next click is not lost.
  await waitFor('the save button again', () => session.execute(`return (() => {
    const button = [...document.querySelectorAll('.poster-actions button')].at(-1);
    return !button.disabled && button.textContent.trim() === '保存图片';
  })()`), { timeoutMs: 10000 });
  return { ...result, path: result.status.slice('已保存到 '.length) };
}

// The floor of one save: the same pixels encoded by a fresh canvas, then one write.
async function posterFloor(session, bytes) {
  const encode = await session.executeAsync(`
    const done = arguments[arguments.length - 1];
    const img = document.querySelector('.poster-preview img');
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    canvas.getContext('2d').drawImage(img, 0, 0);
    const t0 = performance.now();
    canvas.toBlob((blob) => done({ ms: performance.now() - t0, size: blob ? blob.size : 0 }),
                  'image/png');`);
  if (!encode.size) throw new Error('the floor canvas did not encode');
  const t0 = performance.now();
  const fd = openSync(`${QUILLPOST}/floor.png`, 'w');
  writeSync(fd, bytes);
  closeSync(fd);
  return encode.ms + (performance.now() - t0);
}

// One upload: the picker's change until the avatar button is enabled again.
async function uploadAvatar(session, file) {
  await session.execute(`
    const b = window.__bench;
    b.t0 = null; b.t1 = null;
    const input = document.querySelector('.account-avatar-input');
    input.addEventListener('change', () => { b.t0 = performance.now(); b.stall = 0; b.last = b.t0; },
                           { capture: true, once: true });
    const edit = document.querySelector('.account-avatar-edit');
    const observer = new MutationObserver(() => {
      if (b.t0 !== null && b.t1 === null && !edit.disabled) {
        b.t1 = performance.now(); b.held = Math.max(b.stall, b.t1 - b.last); observer.disconnect();
      }
    });
    observer.observe(edit, { attributes: true, subtree: true, childList: true, characterData: true });
    return null;`);
  const input = await session.waitFind('.account-avatar-input', { visible: false });
  await session.type(input, file);
  return waitFor('the upload answered', patient(() => session.execute(
    'const b = window.__bench; return b.t1 === null ? null : ' +
    '{ ms: b.t1 - b.t0, stall: b.held };')),
    { timeoutMs: 60000, everyMs: 20 });
}

function uploadFloor(serviceUrl, token, file) {
  const out = execFileSync(FLOOR, [serviceUrl, token, file], { encoding: 'utf8' });
  const m = out.match(/^upload-ms ([\d.]+)/m);
  if (!m) throw new Error(`avatar_upload_floor: ${out}`);
  return Number(m[1]);
}

// ---- main ----

const service = await startService(['--publish-every', '0']);
writeSettings({ server_url: service.url, bubble_enabled: false });
mkdirSync(process.env.XDG_CONFIG_HOME, { recursive: true });
writeFileSync(`${process.env.XDG_CONFIG_HOME}/user-dirs.dirs`, 'XDG_PICTURES_DIR="$HOME/Pictures"\n');
mkdirSync(QUILLPOST, { recursive: true });
const program = await startBooted();
const { session } = program;
try {
  await signInDemo(session, service.url);
  await session.waitFind('.feed-card', { timeoutMs: 15000 });
  await session.execute(STALL_METER);

  if (ONLY !== 'avatar') {
    // ---- the long poster ----
    await openLongPoster(session, service);
    const saves = [];
    const floors = [];
    for (let i = 0; i < ROUNDS + 1; i += 1) {
      // A new file name each time (the name holds the time to the second).
      await sleep(1100);
      const save = await savePoster(session);
      const bytes = readFileSync(save.path);
      const floor = await posterFloor(session, bytes);
      if (i === 0) continue; // warm-up
      saves.push(save);
      floors.push(floor);
      if (process.env.POSTER_BENCH_RAW) {
        console.log(`poster raw: save ${save.ms.toFixed(0)} ms, floor ${floor.toFixed(0)} ms, ` +
                    `stall ${save.stall.toFixed(0)} ms, ${bytes.length} bytes`);
      }
    }
    const posterRatio = median(saves.map((s) => s.ms)) / median(floors);
    const posterStall = Math.max(...saves.map((s) => s.stall));
    console.log(`long poster (1080 x 20000): click to file on disk / PNG encode + one write, ` +
                `median of ${ROUNDS}: ${posterRatio.toFixed(3)} (goal <= 1.5, ` +
                `${verdict(posterRatio, 1.5)})`);
    console.log(`long poster: longest stall of the page's thread: ${posterStall.toFixed(0)} ms ` +
                `(goal <= 50, ${verdict(posterStall, 50)})`);
    await session.execute(`document.querySelector('.poster-head .icon-button').click(); return null;`);
    await waitFor('the poster to close', async () => (await session.findAll('.poster-card')).length === 0);
    await session.execute(`document.querySelector('.reader-overlay')?.click(); return null;`);
    await sleep(500);
  }

  if (ONLY !== 'poster') {
    // ---- the avatar ----
    const file = `${process.env.HOME}/avatar-4mb.png`;
    writeFileSync(file, randomBytes(AVATAR_BYTES));
    const token = JSON.parse(readFileSync(
      `${process.env.XDG_CONFIG_HOME}/net.orbenic.news/settings.json`, 'utf8')).token;
    await openAccountCentre(session);
    const uploads = [];
    const bare = [];
    for (let i = 0; i < ROUNDS + 1; i += 1) {
      const upload = await uploadAvatar(session, file);
      const floor = uploadFloor(service.url, token, file);
      if (i === 0) continue;
      uploads.push(upload);
      bare.push(floor);
      if (process.env.POSTER_BENCH_RAW) {
        console.log(`avatar raw: upload ${upload.ms.toFixed(0)} ms, bare libcurl ` +
                    `${floor.toFixed(0)} ms, stall ${upload.stall.toFixed(0)} ms`);
      }
    }
    const avatarRatio = median(uploads.map((u) => u.ms)) / median(bare);
    const avatarStall = Math.max(...uploads.map((u) => u.stall));
    console.log(`avatar (4 MB): pick to UserProfile answered / bare libcurl multipart upload, ` +
                `median of ${ROUNDS}: ${avatarRatio.toFixed(3)} (goal <= 1.5, ` +
                `${verdict(avatarRatio, 1.5)})`);
    console.log(`avatar: longest stall of the page's thread: ${avatarStall.toFixed(0)} ms ` +
                `(goal <= 50, ${verdict(avatarStall, 50)})`);
  }
} finally {
  await stopProgram(program);
  service.stop();
}
