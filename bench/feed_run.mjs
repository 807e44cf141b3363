// What the feed and live benchmarks share: the feed service, fresh homes for the program signed
// in to it, reading the workspace's feed, and WebKit's remote inspector as a page driver.

import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { closeSync, mkdirSync, openSync, readFileSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { createInterface } from 'node:readline';

import { freePort, sleep, waitFor } from '../tests/desktop/webdriver.mjs';
import { endTree, processTree, statFields } from './proc_tree.mjs';

const RUN_DIR = process.env.VELMORA_RUN_DIR;

/** Clock ticks a second, the unit of treeTicks. */
export const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());

export function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// CPU time (user and system, all threads) of each process of the tree, in clock ticks.
export function treeTicks(root) {
  const ticks = new Map();
  for (const pid of processTree(root)) {
    try {
      const f = statFields(pid);
      ticks.set(pid, { name: readFileSync(`/proc/${pid}/comm`, 'utf8').trim(),
                       ticks: Number(f[11]) + Number(f[12]) });
    } catch {
      // Ended meanwhile.
    }
  }
  return ticks;
}

// `service` (feed_service) with `count` messages (and its further `args`):
// {url, token, command(line) -> answer line, stop()}.
export async function startFeedService(service, count, args = []) {
  const child = spawn(service, ['--messages', String(count), ...args],
                      { stdio: ['pipe', 'pipe', 'inherit'] });
  child.stdin.on('error', () => {});
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const head = [];
  let headDone;
  const headRead = new Promise((resolve, reject) => {
    headDone = resolve;
    child.once('exit', (code) => reject(new Error(`feed_service ended (${code})`)));
  });
  lines.on('line', (line) => {
    if (head.length < 2) {
      head.push(line.trim());
      if (head.length === 2) headDone();
    } else {
      waiting.shift()?.(line.trim());
    }
  });
  await headRead;
  const command = (line) => new Promise((resolve) => {
    waiting.push(resolve);
    child.stdin.write(`${line}\n`);
  });
  // Many commands written at once, each taken as soon as the service reads it; resolves with
  // their answers.
  const commands = (lines) => {
    const answers = lines.map(() => new Promise((resolve) => { waiting.push(resolve); }));
    child.stdin.write(lines.map((line) => `${line}\n`).join(''));
    return Promise.all(answers);
  };
  return {
    url: head[0],
    token: head[1].replace(/^token /, ''),
    command,
    commands,
    stop: () => child.kill('SIGTERM'),
  };
}

let homes = 0;

// Fresh settings, cache and page storage for one run of the program, signed in to `service`
// (or, with signedIn false, pointed at it and signed out), the bubble off unless `bubble`.
export function freshHome(service, { signedIn = true, bubble = false } = {}) {
  homes += 1;
  const base = `${RUN_DIR}/home-${homes}`;
  const env = {
    XDG_CONFIG_HOME: `${base}/config`,
    XDG_DATA_HOME: `${base}/data`,
    XDG_CACHE_HOME: `${base}/cache`,
  };
  for (const dir of Object.values(env)) mkdirSync(dir, { recursive: true });
  mkdirSync(`${env.XDG_CONFIG_HOME}/net.orbenic.news`, { recursive: true });
  const session = signedIn
    ? { token: service.token, username: 'demo', display_name: '演示用户', role: 'reader' }
    : {};
  writeFileSync(`${env.XDG_CONFIG_HOME}/net.orbenic.news/settings.json`, `${JSON.stringify({
    server_url: service.url,
    ...session,
    bubble_enabled: bubble,
  })}\n`);
  return env;
}

export const READ_FEED = `
const status = [...document.querySelectorAll('.feed-status')].map((e) => e.textContent);
return {
  count: parseInt(document.querySelector('.feed-count')?.textContent ?? '', 10),
  more: status.some((t) => t.includes('继续下滑')),
  loading: status.some((t) => t.includes('正在加载')),
  live: !!document.querySelector('.live-pill.live'),
  error: document.querySelector('.feed-error')?.textContent ?? '',
};`;

// Scrolls to the bottom of the list until every page of the service's history is listed.
export async function loadAll(session, count) {
  let last;
  await waitFor(`${count} messages listed`, async () => {
    last = await session.execute(`const p = document.querySelector('.feed-pane');
      if (p) p.scrollTop = p.scrollHeight; ${READ_FEED}`);
    return last.count === count && !last.more && !last.loading;
  }, { timeoutMs: 300000, everyMs: 150 }).catch((e) => {
    throw new Error(`${e.message}; the feed showed ${JSON.stringify(last)}`);
  });
}

export async function toTop(session) {
  await session.execute(`document.querySelector('.feed-pane').scrollTop = 0; return null;`);
  await sleep(1000);
}

// Scrolls the list top to bottom, `step` px each animation frame; hands `done` the frame
// intervals and the main-thread work of each frame.
const SCROLL_PASS = `
const [step, done] = arguments;
const pane = document.querySelector('.feed-pane');
pane.scrollTop = 0;
const intervals = [];
const work = [];
let previous = null;
let scrolled = null;
const onScroll = () => { if (scrolled === null) scrolled = performance.now(); };
window.addEventListener('scroll', onScroll, { capture: true, passive: true });
const frame = () => {
  const start = performance.now();
  if (previous !== null) intervals.push(start - previous);
  previous = start;
  const from = scrolled ?? start;
  scrolled = null;
  setTimeout(() => work.push(performance.now() - from), 0);
  if (pane.scrollTop + pane.clientHeight >= pane.scrollHeight - 1) {
    window.removeEventListener('scroll', onScroll, { capture: true });
    setTimeout(() => done({ intervals, work: work.slice(1) }), 50);
    return;
  }
  pane.scrollTop += step;
  requestAnimationFrame(frame);
};
// Start from a settled top.
requestAnimationFrame(() => requestAnimationFrame(frame));`;

// One pass of the scroll script; resolves with its frame intervals and work.
export async function scrollPass(session, step) {
  // A pass of the long list takes minutes: it runs in the page and is collected when done.
  await session.execute(`window.__benchScroll = null;
    (function () { ${SCROLL_PASS} }).call(null, arguments[0], (r) => { window.__benchScroll = r; });
    return null;`, [step]);
  const pass = await waitFor('a scroll pass', () => session.execute(
    'return window.__benchScroll;'), { timeoutMs: 900000, everyMs: 1000 });
  await toTop(session);
  return pass;
}

// Scrolls through the whole list once, in steps that still show every card on the way.
export const scrollThrough = (session) => scrollPass(session, 800);

// ---- the page's JavaScript heap, through WebKit's remote inspector ----

// WEBKIT_INSPECTOR_HTTP_SERVER makes the program serve its pages' inspector: a list of the
// inspectable pages over HTTP and the inspector protocol over a WebSocket per page.

// A WebSocket client for the inspector (Node's own WebSocket is not in every supported Node):
// text messages only; resolves with {send(text), onMessage(handler), close()}.
function openWebSocket(url) {
  const { hostname, port, pathname } = new URL(url);
  const key = randomBytes(16).toString('base64');
  return new Promise((resolve, reject) => {
    const req = request({
      hostname, port, path: pathname,
      headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Key': key,
                 'Sec-WebSocket-Version': '13' },
    });
    req.once('error', reject);
    req.once('response', (res) => reject(new Error(`inspector socket: HTTP ${res.statusCode}`)));
    req.once('upgrade', (_res, socket, head) => {
      let buffer = head;
      let parts = [];
      // Messages that arrive before a handler is set wait for it.
      const early = [];
      let handler = (text) => early.push(text);
      const frame = (opcode, payload) => {
        const mask = randomBytes(4);
        const length = payload.length;
        let header;
        if (length < 126) {
          header = Buffer.from([0x80 | opcode, 0x80 | length]);
        } else if (length < 65536) {
          header = Buffer.from([0x80 | opcode, 0x80 | 126, length >> 8, length & 255]);
        } else {
          header = Buffer.alloc(10);
          header.set([0x80 | opcode, 0x80 | 127]);
          header.writeBigUInt64BE(BigInt(length), 2);
        }
        const body = Buffer.from(payload);
        for (let i = 0; i < body.length; i += 1) body[i] ^= mask[i % 4];
        socket.write(Buffer.concat([header, mask, body]));
      };
      socket.on('data', (chunk) => {
        buffer = Buffer.concat([buffer, chunk]);
        for (;;) {
          if (buffer.length < 2) return;
          const fin = (buffer[0] & 0x80) !== 0;
          const opcode = buffer[0] & 0x0f;
          let length = buffer[1] & 0x7f;
          let at = 2;
          if (length === 126) {
            if (buffer.length < 4) return;
            length = buffer.readUInt16BE(2);
            at = 4;
          } else if (length === 127) {
            if (buffer.length < 10) return;
            length = Number(buffer.readBigUInt64BE(2));
            at = 10;
          }
          if (buffer.length < at + length) return;
          const payload = buffer.subarray(at, at + length);
          buffer = buffer.subarray(at + length);
          if (opcode === 9) frame(10, payload);
          if (opcode === 8) socket.end();
          if (opcode === 0 || opcode === 1 || opcode === 2) {
            parts.push(payload);
            if (fin) {
              const text = Buffer.concat(parts).toString('utf8');
              parts = [];
              handler(text);
            }
          }
        }
      });
      socket.on('error', () => {});
      resolve({
        send: (text) => frame(1, Buffer.from(text, 'utf8')),
        onMessage: (h) => {
          handler = h;
          for (const text of early.splice(0)) h(text);
        },
        close: () => socket.destroy(),
      });
    });
    req.end();
  });
}

// The inspector sockets of the pages whose address matches `pagePattern`, from the list, and
// every address listed.
async function inspectorPaths(port, pagePattern) {
  let paths = [];
  let listed = [];
  await waitFor('the page in the inspector list', async () => {
    paths = [];
    listed = [];
    try {
      const html = await (await fetch(`http://127.0.0.1:${port}/`)).text();
      for (const row of html.split('<tr>')) {
        const address = row.match(/class="targeturl">([^<]*)</)?.[1] ?? '';
        const socket = row.match(/ws=' \+ window\.location\.host \+ '([^']+)'/)?.[1];
        if (socket) listed.push(address);
        if (socket && pagePattern.test(address)) paths.push(socket);
      }
    } catch {
      // not serving yet
    }
    return paths.length > 0;
  }, { timeoutMs: 30000, everyMs: 250 });
  return { paths, listed };
}

export class NoPageTarget extends Error {}

// Connects to the inspector of the page whose address matches `pagePattern`; resolves with
// {call(method, params) -> result, onEvent(method, handler), close()} speaking to that page.
// A page that is still starting may be listed before it can be inspected: then the connection
// is tried again, each listed match in turn (a page gone may still be listed beside its
// successor).
export async function inspectPage(port, pagePattern) {
  for (let attempt = 1; ; attempt += 1) {
    const { paths, listed } = await inspectorPaths(port, pagePattern);
    const path = paths[(attempt - 1) % paths.length];
    const ws = await openWebSocket(`ws://127.0.0.1:${port}${path}`);
    let target;
    let targetSeen;
    const seen = new Promise((resolve) => { targetSeen = resolve; });
    const pending = new Map();
    const listeners = new Map();
    let next = 1;
    ws.onMessage((text) => {
      const message = JSON.parse(text);
      if (message.method === 'Target.targetCreated' && message.params.targetInfo.type === 'page') {
        target = message.params.targetInfo.targetId;
        targetSeen();
      } else if (message.method === 'Target.dispatchMessageFromTarget') {
        const inner = JSON.parse(message.params.message);
        const done = pending.get(inner.id);
        if (done) {
          pending.delete(inner.id);
          done(inner);
        } else if (inner.method) {
          listeners.get(inner.method)?.(inner.params);
        }
      }
    });
    try {
      await withTimeout(seen, 5000, 'the inspector\'s page target');
    } catch (e) {
      ws.close();
      if (attempt >= 12) throw new NoPageTarget(`${e.message} (listed: ${listed.join(', ')})`);
      await sleep(1000);
      continue;
    }
    const call = (method, params = {}) => withTimeout(new Promise((resolve, reject) => {
      const id = next;
      next += 1;
      pending.set(id, (answer) => {
        if (answer.error) reject(new Error(`${method}: ${JSON.stringify(answer.error)}`));
        else resolve(answer.result);
      });
      const message = JSON.stringify({ id, method, params });
      ws.send(JSON.stringify({ id, method: 'Target.sendMessageToTarget',
                               params: { targetId: target, message } }));
    }), 120000, `the inspector's answer to ${method}`);
    return {
      call,
      onEvent: (method, handler) => listeners.set(method, handler),
      close: () => ws.close(),
    };
  }
}

// The inspector as a page driver with WebDriver's execute: `body` is a function body, `args`
// its arguments; resolves with its value.
export function inspectorDriver(inspector) {
  return {
    async execute(body, args = []) {
      const answer = await inspector.call('Runtime.evaluate', {
        expression: `(function () { ${body} }).apply(null, ${JSON.stringify(args)})`,
        returnByValue: true,
      });
      if (answer.wasThrown) throw new Error(`page script failed: ${answer.result?.description}`);
      return answer.result.value;
    },
  };
}

// The page's JavaScript heap in bytes: the sizes of all live objects in a heap snapshot, taken
// by the inspector after a full collection.
export async function jsHeapBytes(inspector) {
  await inspector.call('Heap.gc');
  const { snapshotData } = await inspector.call('Heap.snapshot');
  const nodes = JSON.parse(snapshotData).nodes;  // id, size, class, flags for each object
  let total = 0;
  for (let i = 1; i < nodes.length; i += 4) total += nodes[i];
  return total;
}

const WORKSPACE_TIMEOUT_MS = 60000;

export async function waitWorkspace(page) {
  await waitFor('the workspace', async () => {
    const feed = await page.execute(READ_FEED).catch(() => ({}));
    return feed.count >= 50 && feed.live;
  }, { timeoutMs: WORKSPACE_TIMEOUT_MS, everyMs: 200 });
}

// The program `app` signed in to a new `service` (feed_service) with `count` messages, its
// inspector on a free port, its workspace shown. `args` go to the service; the rest of the
// options to freshHome. Resolves with {child, service, port, inspector, page}; `end()` ends all
// of them.
export async function startSignedIn(app, service, count, name, options = {}) {
  // Now and then the inspector offers a starting program's page no target however often it is
  // asked; a program started again is reached.
  for (let start = 1; ; start += 1) {
    try {
      return await startSignedInOnce(app, service, count, name, options);
    } catch (e) {
      if (!(e instanceof NoPageTarget) || start >= 3) throw e;
      console.error(`${e.message}: the program is started again`);
    }
  }
}

async function startSignedInOnce(app, service, count, name, { args = [], ...home } = {}) {
  const feed = await startFeedService(service, count, args);
  const homeEnv = freshHome(feed, home);
  const out = openSync(`${RUN_DIR}/velmora-${name}.log`, 'a');
  const port = await freePort();
  const child = spawn(app, [], {
    env: { ...process.env, ...homeEnv, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}` },
    stdio: ['ignore', out, out],
  });
  closeSync(out);
  const run = { child, service: feed, port, inspector: null };
  run.end = async () => {
    run.inspector?.close();
    await endTree(child);
    feed.stop();
  };
  try {
    run.inspector = await inspectPage(port, /\/index\.html/);
    run.page = inspectorDriver(run.inspector);
    await waitWorkspace(run.page);
  } catch (e) {
    await run.end();
    throw e;
  }
  return run;
}

// bare_webkit (`bare`) showing `page` of `staticDir` in a window of the workspace's size;
// resolves with its process once it has drawn its first frame. The caller ends it.
export async function startBare(bare, staticDir, page) {
  const child = spawn(bare, [staticDir, page, '1280', '840'], { stdio: ['ignore', 'ignore', 'pipe'] });
  try {
    await new Promise((resolve, reject) => {
      let text = '';
      child.stderr.on('data', (chunk) => {
        text += chunk;
        if (/^first-paint-us /m.test(text)) resolve();
      });
      child.once('exit', (code) => reject(new Error(`bare_webkit ended (${code})`)));
    });
  } catch (e) {
    await endTree(child);
    throw e;
  }
  return child;
}
