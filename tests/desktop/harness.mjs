// Shared set-up for the desktop tests: the environment run_desktop_test.sh provides, the program
// under WebKitWebDriver, the test service, windows seen through the window manager, screenshots
// and notices. Each *_test.mjs file in this folder is one desktop test and imports from here.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { performance } from 'node:perf_hooks';

import { WebDriver, sleep, waitFor } from './webdriver.mjs';
import * as X from './xwin.mjs';

export { sleep, waitFor, X };

export const APP = process.env.VELMORA_BIN;
export const SERVICE = process.env.VELMORA_TEST_SERVICE;
export const RUN_DIR = process.env.VELMORA_RUN_DIR;
export const ARTIFACTS = process.env.ARTIFACTS_DIR;
export const NOTIFY_LOG = process.env.NOTIFY_LOG;
const LAUNCHER = fileURLToPath(new URL('./launch_velmora.sh', import.meta.url));

// ---- fixtures ----

export function writeSettings(record) {
  const dir = `${process.env.XDG_CONFIG_HOME}/net.orbenic.news`;
  mkdirSync(dir, { recursive: true });
  writeFileSync(`${dir}/settings.json`, `${JSON.stringify(record)}\n`);
}

export async function shot(name, windowId) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = `${ARTIFACTS}/${name}.png`;
  rmSync(file, { force: true });
  await X.screenshot(windowId, file);
}

// The program's exit code once it has ended (written by launch_velmora.sh).
export async function exitCode(timeoutMs = 10000) {
  const file = `${RUN_DIR}/velmora.exit`;
  await waitFor('the program to end', () => existsSync(file), { timeoutMs });
  return Number(readFileSync(file, 'utf8').trim());
}

// The Notify calls seen on the session bus: {summary, body} each.
export function notices() {
  return noticeCalls().map(({ summary, body }) => ({ summary, body }));
}

// Every Notify call on the bus: {summary, body, replaces}, replaces being the id of the
// notification it changes in place (0 for a new one).
export function noticeCalls() {
  const text = readFileSync(NOTIFY_LOG, 'utf8');
  const found = [];
  for (const block of text.split(/\n(?=\S)/)) {
    const [head, ...lines] = block.split('\n');
    if (!/member=Notify$/.test(head.trim())) continue;
    // Top-level arguments: app_name, replaces_id, app_icon, summary, body, actions, ...
    const strings = lines
      .filter((l) => /^ {3}string "/.test(l))
      .map((l) => l.replace(/^ {3}string "/, '').replace(/"$/, ''));
    const replaces = Number(lines.find((l) => /^ {3}uint32 /.test(l))?.replace(/^ {3}uint32 /, '') ?? 0);
    found.push({ summary: strings[2], body: strings[3], replaces });
  }
  return found;
}

// Samples which of the program's windows are shown until main is up and the splash gone.
// `onSplash` gets the splash's X id the first time it is seen.
export async function watchStartup({ timeoutMs = 15000, onSplash } = {}) {
  const t0 = performance.now();
  const samples = [];
  let splashSeen = false;
  while (performance.now() - t0 < timeoutMs) {
    const shown = await X.shownWindows().catch(() => ({}));
    samples.push({ t: performance.now() - t0, splash: 'splash' in shown, main: 'main' in shown });
    if (shown.splash && !splashSeen) {
      splashSeen = true;
      onSplash?.(shown.splash);
    }
    if (shown.main && !shown.splash) break;
    await sleep(20);
  }
  return samples;
}

export async function shownNow() {
  return X.shownWindows();
}

export async function waitShown(label, timeoutMs = 5000) {
  return waitFor(`window ${label} to be shown`, async () => (await shownNow())[label],
                 { timeoutMs });
}

export async function waitHidden(label, timeoutMs = 5000) {
  await waitFor(`window ${label} to be hidden`, async () => !(await shownNow())[label],
                { timeoutMs });
}

// The program under WebKitWebDriver: the session drives the main window.
export async function startProgram(extraEnv = {}) {
  const driver = await WebDriver.start({
    env: { ...process.env, ...extraEnv },
    logFile: `${RUN_DIR}/webdriver.log`,
  });
  try {
    const session = await driver.newSession(LAUNCHER);
    const main = await session.handle();
    return { driver, session, main };
  } catch (e) {
    driver.stop();
    throw e;
  }
}

// Records the events the main page receives from now on, in window.__testEvents.
export const RECORD_EVENTS = `
window.__testEvents = [];
const previous = window.__velmoraEvent;
window.__velmoraEvent = (name, payload) => {
  window.__testEvents.push([name, payload]);
  if (previous) return previous(name, payload);
};
return null;`;

// Reads an element of the current window's page: {present, text, hidden}.
export const READ_ELEMENT = `
const el = document.getElementById(arguments[0]);
if (!el) return {present: false};
const hidden = el.hidden || getComputedStyle(el).display === 'none';
return {present: true, text: el.textContent, hidden};`;

export async function readElement(session, id) {
  return session.execute(READ_ELEMENT, [id]);
}

export function centre(g) {
  return [g.x + Math.floor(g.width / 2), g.y + Math.floor(g.height / 2)];
}


/**
 * Starts the standalone test service with sample data on a free port; resolves with
 * {url, stop, publish, update, recall}. `args` adds options (see velmora-test-service --help).
 * publish(fields?) sends a live message now (a sample one, or one with these members: title,
 * body, channel_id, level, link, cover, images, created_at) and resolves with its id;
 * update(id, changes) and recall(id) send those events. Each rejects with the service's reason.
 */
export async function startService(args = ['--publish-every', '0']) {
  const service = spawn(SERVICE, ['--port', '0', ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  service.stdin.on('error', () => {}); // a service that has ended takes no more commands
  const answers = []; // resolvers of the commands sent, in order
  const url = await new Promise((resolve, reject) => {
    let text = '';
    let first = true;
    service.stdout.on('data', (chunk) => {
      text += chunk;
      for (let nl = text.indexOf('\n'); nl >= 0; nl = text.indexOf('\n')) {
        const line = text.slice(0, nl).trim();
        text = text.slice(nl + 1);
        if (first) {
          first = false;
          resolve(line);
        } else if (/^(ok|error) /.test(line)) {
          answers.shift()?.(line);
        }
      }
    });
    service.once('error', reject);
    service.once('exit', (code) => reject(new Error(`the test service ended (${code})`)));
  });
  const command = (line) => new Promise((resolve) => {
    answers.push(resolve);
    service.stdin.write(`${line}\n`);
  });
  const expectOk = async (line) => {
    const answer = await command(line);
    if (!answer.startsWith('ok ')) throw new Error(`test service: ${line}: ${answer}`);
    return Number(answer.split(' ').at(-1));
  };
  return {
    url,
    process: service,
    stop: () => service.kill('SIGTERM'),
    publish: (fields) => expectOk(fields ? `publish ${JSON.stringify(fields)}` : 'publish'),
    update: (id, changes) => expectOk(`update ${id} ${JSON.stringify(changes)}`),
    recall: (id) => expectOk(`recall ${id}`),
  };
}

/**
 * A local release manifest for the program's updater (pass `endpoint` as
 * VELMORA_UPDATER_ENDPOINT). It offers `version`, by default one older than any build, so
 * the automatic check after sign-in finds nothing; offer(version) changes it. Resolves with
 * {endpoint, offer, checks() (manifest requests so far), stop}. Nothing is ever downloaded.
 */
export async function startUpdateManifest(version = '0.0.1') {
  let offered = version;
  let checks = 0;
  const server = createServer((req, res) => {
    if (req.url !== '/latest.json') {
      res.writeHead(404).end();
      return;
    }
    checks += 1;
    const { port } = server.address();
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({
      version: offered,
      notes: '- 更快的启动\n- 修复了更新对话框',
      pub_date: '2026-01-15T08:00:00Z',
      platforms: { 'linux-x86_64': { url: `http://127.0.0.1:${port}/none.tar.gz`, signature: 'none' } },
    }));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    endpoint: `http://127.0.0.1:${server.address().port}/latest.json`,
    offer: (next) => { offered = next; },
    checks: () => checks,
    stop: () => server.close(),
  };
}

/**
 * The test service, a local release manifest (startUpdateManifest) and the program pointed at
 * both, booted to its sign-in screen. Resolves with {service, manifest, program, session, stop}.
 */
export async function startWithManifest() {
  const service = await startService(['--publish-every', '0']);
  const manifest = await startUpdateManifest();
  writeSettings({ server_url: service.url, bubble_enabled: false });
  let program;
  const stop = async () => {
    await stopProgram(program);
    service.stop();
    manifest.stop();
  };
  try {
    program = await startBooted({ VELMORA_UPDATER_ENDPOINT: manifest.endpoint });
  } catch (e) {
    await stop();
    throw e;
  }
  return { service, manifest, program, session: program.session, stop };
}

/**
 * Starts keeping what a user sees of `parts` ({name: css}) from now on: after every change the
 * page renders, each part's trimmed text, whether it is shown (laid out, not hidden) and, for
 * buttons, whether it is unavailable (disabled, or busy: aria-disabled). `renderedStates(session)`
 * gives the list and stops keeping.
 */
export async function keepRenderedStates(session, parts) {
  await session.execute(`
    const parts = arguments[0];
    const look = () => {
      const state = {};
      for (const [name, css] of Object.entries(parts)) {
        const el = document.querySelector(css);
        const box = el?.getBoundingClientRect();
        state[name] = !el ? null : {
          text: el.textContent.trim(),
          shown: box.width > 0 && box.height > 0 && getComputedStyle(el).visibility !== 'hidden',
          disabled: el.disabled === true || el.getAttribute('aria-disabled') === 'true',
        };
      }
      window.__renderedStates.push(state);
    };
    window.__renderedStates = [];
    window.__renderedWatch?.disconnect();
    window.__renderedWatch = new MutationObserver(look);
    window.__renderedWatch.observe(document.body,
      { subtree: true, childList: true, characterData: true, attributes: true });
    look();
    return null;`, [parts]);
}

export async function renderedStates(session) {
  return session.execute(`window.__renderedWatch?.disconnect();
    return window.__renderedStates ?? [];`);
}

/** Starts the program and waits until the page has booted and closed the splash. */
export async function startBooted(extraEnv = {}) {
  const program = await startProgram(extraEnv);
  try {
    await waitFor('the splash to close', async () =>
      (await program.session.handles()).length === 1, { timeoutMs: 15000 });
    await waitShown('main');
  } catch (e) {
    await stopProgram(program);
    throw e;
  }
  return program;
}

export async function stopProgram(program) {
  await program?.session.close();
  program?.driver.stop();
}

/** A screenshot of the main window as the user sees it, saved as ARTIFACTS/name.png. */
export async function shotMain(name) {
  const shown = await X.shownWindows();
  if (!shown.main) throw new Error('the main window is not shown');
  await shot(name, shown.main);
}

// ---- the page, used as a user would ----

/** The first element of `css` whose text reads `label` (trimmed), or undefined. */
export async function findByText(session, css, label) {
  for (const el of await session.findAll(css)) {
    if ((await session.text(el)).trim() === label) return el;
  }
  return undefined;
}

/** Waits for the element of `css` that reads `label` and clicks it. */
export async function clickText(session, css, label, timeoutMs = 8000) {
  let el;
  await waitFor(`${css} "${label}"`,
    async () => (el = await findByText(session, css, label)) !== undefined, { timeoutMs });
  await session.click(el);
}

/** Empties the input of `css` and types `value` into it. */
export async function fill(session, css, value, options) {
  const el = await session.waitFind(css, options);
  await session.clear(el);
  await session.type(el, value);
  return el;
}

/** Fills in the sign-in card's account and password and presses its sign-in button. */
export async function signInWithCard(session, { account = 'demo', password = 'demo1234' } = {}) {
  await fill(session, '#login-account', account);
  await fill(session, '#login-password', password);
  await session.click(await session.waitFind('[data-mode="login"] .primary-button'));
}

/**
 * Signs in as demo through the sign-in card and waits for the workspace. When the card cannot
 * sign in (or is not shown), signs in through the command and reloads, so that the steps after
 * it still run.
 */
export async function signInDemo(session, serviceUrl) {
  await session.waitFind('.login-card, .app-shell', { timeoutMs: 15000 });
  if (await session.execute(`return !!document.querySelector('.login-card');`)) {
    await signInWithCard(session);
  }
  try {
    await session.waitFind('.app-shell', { timeoutMs: 15000 });
  } catch {
    await session.call('login', { server: serviceUrl, username: 'demo', password: 'demo1234' });
    await session.execute('location.reload(); return null;');
    await session.waitFind('.app-shell', { timeoutMs: 20000 });
  }
}

/** Opens the header's user menu (a click that comes too early is repeated). */
export async function openUserMenu(session) {
  const button = await session.waitFind('.header-actions .icon-button[title="客户端设置"]');
  await waitFor('the user menu', async () => {
    if ((await session.findAll('.user-menu')).length > 0) return true;
    await session.click(button).catch(() => {});
    await sleep(300);
    return (await session.findAll('.user-menu')).length > 0;
  }, { timeoutMs: 8000 });
}

/** Opens the account centre from the user menu and waits for the signed-in user's block. */
export async function openAccountCentre(session) {
  await openUserMenu(session);
  await clickText(session, '.user-menu-item', '账号中心');
  await session.waitFind('.account-card .account-identity', { timeoutMs: 10000 });
}

// Where focus is, seen from the layer of `css`: whether it is inside, which element (its place
// among the layer's elements) and a short description.
const FOCUS_IN_LAYER = `
const box = document.querySelector(arguments[0]);
const el = document.activeElement;
const inside = !!box && !!el && box.contains(el);
return { inside, at: inside ? [...box.querySelectorAll('*')].indexOf(el) : -1,
         what: el ? el.tagName.toLowerCase() + '.' + String(el.className || '') + ':' +
           (el.innerText || el.value || '').trim().slice(0, 20) : 'nothing' };`;

// The controls of the layer of `css` that a keyboard user goes through, read from the page
// without its own focus code: shown, enabled and not taken out of the Tab order; each as its
// place among the layer's elements.
const LAYER_CONTROLS = `
const box = document.querySelector(arguments[0]);
const all = [...box.querySelectorAll('*')];
return all.filter((el) => el.matches('a[href], button, input, select, textarea, [tabindex]') &&
  !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0 &&
  getComputedStyle(el).visibility !== 'hidden').map((el) => all.indexOf(el));`;

/**
 * Presses `key` (Tab, or ['Shift', 'Tab']) until focus comes back to where it was. Every press
 * must move focus to another element inside the layer of `css`, and one round must pass every
 * control there: focus that sticks, leaves or skips a control fails.
 */
export async function goesRoundInside(session, css, key) {
  const controls = await session.execute(LAYER_CONTROLS, [css]);
  const start = await session.execute(FOCUS_IN_LAYER, [css]);
  assert.ok(start.inside, `focus is not inside ${css} but on ${start.what}`);
  const seen = [];
  let last = start;
  for (let i = 0; i <= controls.length; i += 1) {
    await session.press(key);
    const now = await session.execute(FOCUS_IN_LAYER, [css]);
    assert.ok(now.inside, `${JSON.stringify(key)} #${i + 1} left ${css} for ${now.what}`);
    assert.notEqual(now.at, last.at, `${JSON.stringify(key)} #${i + 1} left focus on ${now.what}`);
    seen.push(now);
    last = now;
    if (now.at === start.at) break;
  }
  const path = seen.map((s) => s.what).join(' | ');
  assert.equal(last.at, start.at, `${JSON.stringify(key)} did not come round in ${css}: ${path}`);
  assert.deepEqual(seen.map((s) => s.at).sort((a, b) => a - b), [...controls].sort((a, b) => a - b),
    `${JSON.stringify(key)} in ${css} went ${path}`);
  return seen;
}

/**
 * Presses `key` (Tab by default) until focus is on an element that matches `css` and, when
 * given, whose text begins with `text`; fails after `max` presses. Resolves with the focused
 * element as `session.waitFocus` reads it.
 */
export async function pressUntilFocus(session, css, { text, key = 'Tab', max = 80 } = {}) {
  const there = () => session.execute(`
    const el = document.activeElement;
    return !!el && el.matches(arguments[0]) &&
      (arguments[1] === null || (el.innerText || '').trim().startsWith(arguments[1]));`,
  [css, text ?? null]);
  for (let i = 0; i <= max; i += 1) {
    if (await there()) return session.waitFocus(css);
    await session.press(key);
  }
  throw new Error(`${max} presses of ${key} did not reach ${css} ${text ?? ''}: focus is on ${
    JSON.stringify(await session.focused())}`);
}

/** Waits until the reader drawer has slid in: its right edge is the window's. */
export async function waitReaderInPlace(session) {
  await waitFor('the reader panel in place', async () => session.execute(`return (() => {
    const r = document.querySelector('.reader-panel')?.getBoundingClientRect();
    return !!r && Math.abs(r.right - window.innerWidth) < 1 && r.left > 0;
  })();`), { timeoutMs: 3000 });
}

/**
 * Opens the newest message with a source link (so that every reader button is there) by
 * clicking its card, and waits for its title in the reader; resolves with the message.
 */
export async function openNewestWithLink(session) {
  const history = await session.call('fetch_history', { channel: null, q: '', limit: 50 });
  const withLink = history.filter((m) => m.link).sort((a, b) => b.id - a.id)[0];
  if (!withLink) throw new Error('the sample data has no message with a link');
  let card;
  await waitFor('the card of the message', async () => {
    const titles = await session.execute(`return [...document.querySelectorAll('.feed-card')]
      .map((c) => c.querySelector('.card-title')?.textContent.trim())`);
    const index = titles.indexOf(withLink.title);
    if (index < 0) return false;
    card = (await session.findAll('.feed-card'))[index];
    return card !== undefined;
  }, { timeoutMs: 10000 });
  await session.click(card);
  await session.waitText('.reader-title', withLink.title);
  return withLink;
}
