// A small W3C WebDriver client for WebKitWebDriver (Node built-ins only), and the ways the
// desktop tests and benchmarks drive the program through it.

import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { openSync, closeSync } from 'node:fs';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Every request has a deadline: WebKitWebDriver waits forever on a program that never allows
// automation.
const REQUEST_TIMEOUT_MS = 30000;

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Polls `probe` until it answers something truthy; throws `what` on time-out.
export async function waitFor(what, probe, { timeoutMs = 5000, everyMs = 50 } = {}) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(everyMs);
  }
}

export class WebDriverError extends Error {
  constructor(method, path, value) {
    super(`${method} ${path}: ${value.error}: ${value.message}`);
    this.error = value.error;
  }
}

export class WebDriver {
  // Starts WebKitWebDriver on a free port; `env` is handed on to the programs it launches.
  static async start({ env = process.env, logFile } = {}) {
    const port = await freePort();
    const out = logFile ? openSync(logFile, 'a') : 'ignore';
    const child = spawn('WebKitWebDriver', [`--port=${port}`], {
      env,
      stdio: ['ignore', out, out],
    });
    if (typeof out === 'number') closeSync(out);
    const driver = new WebDriver(child, `http://127.0.0.1:${port}`);
    await waitFor('WebKitWebDriver to listen', async () => {
      try {
        const r = await fetch(`${driver.url}/status`, { signal: AbortSignal.timeout(1000) });
        return r.ok;
      } catch {
        return false;
      }
    }, { timeoutMs: 10000 });
    return driver;
  }

  constructor(child, url) {
    this.child = child;
    this.url = url;
  }

  async request(method, path, body) {
    const response = await fetch(this.url + path, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
    });
    const json = await response.json();
    if (json.value && json.value.error) throw new WebDriverError(method, path, json.value);
    return json.value;
  }

  // A session launches `binary --automation` and drives its main window.
  async newSession(binary) {
    const value = await this.request('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary, args: ['--automation'] },
        },
      },
    });
    return new Session(this, value.sessionId, value.capabilities);
  }

  stop() {
    if (this.child.exitCode === null) this.child.kill('SIGTERM');
  }
}

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// Runs a bridge call in the current window's page: {ok: answer} or {err: text}.
const INVOKE_SCRIPT = `
const [cmd, args, done] = arguments;
let message;
try { message = window.webkit.messageHandlers.velmora.postMessage({cmd, args}); }
catch (e) { done({err: 'postMessage threw: ' + e}); return; }
message.then((value) => done({ok: value === undefined ? null : value}),
             (e) => done({err: typeof e === 'string' ? e : (e && e.message)}));
`;

// Resolves true once the element's box is unchanged over two animation frames in a row, false
// at the time-out. A timer stands in for frames that never come (a hidden or unmapped view).
const SETTLED_SCRIPT = `
const [el, timeoutMs, done] = arguments;
const box = () => { const r = el.getBoundingClientRect(); return [r.x, r.y, r.width, r.height].join(); };
let last = box();
let same = 0;
let finished = false;
const finish = (value) => { if (!finished) { finished = true; done(value); } };
setTimeout(() => finish(false), timeoutMs);
const frame = () => {
  if (finished) return;
  if (!el.isConnected) { finish(false); return; }
  const now = box();
  if (now === last) {
    same += 1;
    if (same >= 2) { finish(true); return; }
  } else {
    same = 0;
    last = now;
  }
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
`;

// WebDriver's code points for the keys tests press by name.
export const KEYS = {
  Tab: '\uE004', Enter: '\uE007', Shift: '\uE008', Alt: '\uE00A', Escape: '\uE00C', Space: ' ',
  End: '\uE010', Home: '\uE011', ArrowLeft: '\uE012', ArrowUp: '\uE013',
  ArrowRight: '\uE014', ArrowDown: '\uE015', PageUp: '\uE00E', PageDown: '\uE00F',
};

// Describes document.activeElement; with a selector, also whether it matches.
const FOCUSED_SCRIPT = `
const el = document.activeElement;
if (!el || el === document.body) return {tag: el ? 'body' : null, matches: false, inView: false};
const r = el.getBoundingClientRect();
const inView = r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0 &&
  r.top < innerHeight && r.left < innerWidth;
return {
  tag: el.tagName.toLowerCase(), id: el.id, cls: String(el.className || ''),
  role: el.getAttribute('role'), name: el.getAttribute('aria-label') || el.getAttribute('title'),
  text: (el.innerText || el.value || '').trim().slice(0, 80),
  matches: arguments[0] ? el.matches(arguments[0]) : false, inView,
};
`;

export class Session {
  constructor(driver, id, capabilities) {
    this.driver = driver;
    this.id = id;
    this.capabilities = capabilities;
    this.base = `/session/${id}`;
  }

  cmd(method, path, body) {
    return this.driver.request(method, this.base + path, body);
  }

  async execute(script, args = []) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }

  async executeAsync(script, args = []) {
    return this.cmd('POST', '/execute/async', { script, args });
  }

  // A bridge call from the page of the current window.
  async invoke(cmd, args = {}) {
    return this.executeAsync(INVOKE_SCRIPT, [cmd, args]);
  }

  // Like invoke, but the answer itself; a refusal throws.
  async call(cmd, args = {}) {
    const answer = await this.invoke(cmd, args);
    if ('err' in answer) throw new Error(`${cmd} failed: ${answer.err}`);
    return answer.ok;
  }

  handle() {
    return this.cmd('GET', '/window');
  }

  handles() {
    return this.cmd('GET', '/window/handles');
  }

  switchTo(handle) {
    return this.cmd('POST', '/window', { handle });
  }

  url() {
    return this.cmd('GET', '/url');
  }

  rect() {
    return this.cmd('GET', '/window/rect');
  }

  async find(css) {
    const found = await this.cmd('POST', '/element', { using: 'css selector', value: css });
    return found[ELEMENT];
  }

  async findAll(css) {
    const found = await this.cmd('POST', '/elements', { using: 'css selector', value: css });
    return found.map((e) => e[ELEMENT]);
  }

  // Clicks where the element is once it has stopped moving: WebDriver measures the box and then
  // clicks its centre, so a box still sliding in (a drawer, a dialog) takes the click beside it.
  async click(element) {
    await this.settled(element).catch(() => {});
    return this.cmd('POST', `/element/${element}/click`, {});
  }

  // Waits (up to `timeoutMs`) until the element's box is the same over two animation frames.
  // Answers false when it kept moving; a page that draws no frames (a hidden window) is not
  // waited for beyond the time-out.
  async settled(element, { timeoutMs = 3000 } = {}) {
    return this.executeAsync(SETTLED_SCRIPT, [{ [ELEMENT]: element }, timeoutMs]);
  }

  // Presses keys as a keyboard user does, each down then up, on whatever has focus. A key is a
  // character or one of the names in KEYS ('Tab', 'Enter', ...); ['Shift', 'Tab'] presses a chord.
  async press(...keys) {
    const actions = [];
    for (const key of keys) {
      const chord = (Array.isArray(key) ? key : [key]).map((k) => KEYS[k] ?? k);
      for (const value of chord) actions.push({ type: 'keyDown', value });
      for (const value of [...chord].reverse()) actions.push({ type: 'keyUp', value });
    }
    await this.cmd('POST', '/actions', {
      actions: [{ type: 'key', id: 'keyboard', actions }],
    });
    return this.cmd('DELETE', '/actions');
  }

  // What has focus: {tag, id, cls, role, name, text, inView}; name is aria-label or title.
  focused() {
    return this.execute(FOCUSED_SCRIPT);
  }

  // Waits until focus is on an element matching `css` that is on screen and has stopped moving;
  // answers what focused() says of it.
  async waitFocus(css, { timeoutMs = 5000 } = {}) {
    let seen = null;
    try {
      await waitFor(`focus on ${css}`, async () => {
        seen = await this.execute(FOCUSED_SCRIPT, [css]);
        return seen.matches && seen.inView;
      }, { timeoutMs, everyMs: 50 });
    } catch (error) {
      throw new Error(`${error.message}; focus is on ${JSON.stringify(seen)}`);
    }
    const el = await this.find(':focus');
    if (el) await this.settled(el).catch(() => {});
    return seen;
  }

  // Types text into an element as key presses (after focusing it).
  type(element, text) {
    return this.cmd('POST', `/element/${element}/value`, { text });
  }

  clear(element) {
    return this.cmd('POST', `/element/${element}/clear`, {});
  }

  text(element) {
    return this.cmd('GET', `/element/${element}/text`);
  }

  property(element, name) {
    return this.cmd('GET', `/element/${element}/property/${name}`);
  }

  displayed(element) {
    return this.cmd('GET', `/element/${element}/displayed`);
  }

  // Waits until an element matching `css` is present (and, unless `hidden` is allowed, shown),
  // then returns its id.
  async waitFind(css, { timeoutMs = 8000, visible = true } = {}) {
    let found;
    await waitFor(`element ${css}`, async () => {
      const all = await this.findAll(css).catch(() => []);
      for (const el of all) {
        if (!visible || (await this.displayed(el).catch(() => false))) {
          found = el;
          return true;
        }
      }
      return false;
    }, { timeoutMs, everyMs: 100 });
    return found;
  }

  // Waits until the element matching `css` shows text that `expected` (a string or RegExp)
  // matches; returns the text.
  async waitText(css, expected, { timeoutMs = 8000 } = {}) {
    let last = '';
    try {
      await waitFor(`text of ${css}`, async () => {
        const all = await this.findAll(css).catch(() => []);
        for (const el of all) {
          last = await this.text(el).catch(() => '');
          if (typeof expected === 'string' ? last.includes(expected) : expected.test(last)) {
            return true;
          }
        }
        return false;
      }, { timeoutMs, everyMs: 100 });
    } catch (e) {
      throw new Error(`${e.message}; last text seen: ${JSON.stringify(last)}`);
    }
    return last;
  }

  // The handle whose page is `page` (e.g. "bubble.html"), or undefined. Leaves the current
  // window selected as it was.
  async handleOf(page) {
    const current = await this.handle();
    try {
      for (const h of await this.handles()) {
        await this.switchTo(h);
        const url = await this.url();
        if (url.endsWith(`/${page}`)) return h;
      }
      return undefined;
    } finally {
      await this.switchTo(current).catch(() => {});
    }
  }

  async close() {
    await this.cmd('DELETE', '').catch(() => {});
  }
}
