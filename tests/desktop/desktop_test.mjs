// The real program on a private X server, driven through WebKitWebDriver and watched through
// the window manager (what a user would see), the notification service's D-Bus traffic and
// real pointer and key input. One scenario a run:
//   shell     start-up order, the splash's refusals, the bridge's answers and error texts, the
//             pages' Content-Security-Policy, blocked navigation and new windows, the main
//             window's two layouts, closing to the tray with the bubble off, quit_app
//   presence  signed in against the test service with the bubble on: the bubble's place and
//             badge, the toast beside it and its hide timer, a click on the toast, a click on
//             the bubble, the one notice, and the bubble menu's 退出程序
//   fallback  the splash closed by the start-up timer (shortened) before the page could
// run_desktop_test.sh sets up the display, the session bus and the environment read below.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { closeSync, openSync } from 'node:fs';
import { performance } from 'node:perf_hooks';

import { sleep, waitFor, X, APP, RUN_DIR, NOTIFY_LOG, SERVICE, ARTIFACTS,
  writeSettings, shot, exitCode, notices, watchStartup, shownNow, waitShown, waitHidden, startProgram,
  RECORD_EVENTS, READ_ELEMENT, readElement, centre,
} from './harness.mjs';


const CSP =
  "default-src 'self'; script-src 'self'; object-src 'none'; base-uri 'none'; " +
  "form-action 'none'; frame-src 'none'; img-src 'self' data: blob:; " +
  "media-src 'self' http: https: data: blob:; style-src 'self' 'unsafe-inline'";
const TRAY_NOTICE = '已最小化到系统托盘，单击托盘图标可重新打开，右键托盘可退出。';
const BUBBLE_NOTICE = '已最小化到桌面悬浮球，单击悬浮球或托盘图标可重新打开，右键托盘可退出。';
// The page waits this long after it was set up before it ends the splash itself.
const PAGE_SPLASH_MIN_MS = 1100;

// ---- scenarios ----

const scenarios = {
  shell() {
    let program;
    let startup;
    let splashShot = Promise.resolve();

    before(async () => {
      writeSettings({ bubble_enabled: false });
      startup = watchStartup({
        onSplash: (id) => {
          // Once its picture had time to load.
          splashShot = sleep(400).then(() => shot('splash', id));
        },
      });
      program = await startProgram();
    });
    after(async () => {
      await program?.session.close();
      program?.driver.stop();
    });

    // First: the splash lives only until the main page has booted.
    test('the splash page may call nothing', async () => {
      const { session, main } = program;
      const splash = (await session.handles()).find((h) => h !== main);
      assert.ok(splash, 'the splash window is open when the session starts');
      await session.switchTo(splash);
      try {
        assert.match(await session.url(), /^app:\/\/localhost\/splash\.html$/);
        for (const cmd of ['get_session', 'finish_splash', 'plugin:app|version', 'nope']) {
          assert.deepEqual(await session.invoke(cmd), {
            err: `Command ${cmd} not allowed on window splash`,
          }, cmd);
        }
      } finally {
        await session.switchTo(main);
      }
    });

    test('the splash shows first, then main after finish_splash', async (t) => {
      const { session, main } = program;
      const samples = await startup;
      const first = samples.find((s) => s.splash || s.main);
      assert.ok(first, 'a window was shown');
      assert.deepEqual({ splash: first.splash, main: first.main }, { splash: true, main: false },
                       'the splash alone comes first');
      const last = samples.at(-1);
      assert.deepEqual({ splash: last.splash, main: last.main }, { splash: false, main: true },
                       'the main page ended the splash and main is shown');
      // Ended by the page: not before its minimum time (the fallback timer is 12 s here).
      const splashMs = last.t - first.t;
      t.diagnostic(`the splash was shown for ${Math.round(splashMs)} ms`);
      assert.ok(splashMs >= PAGE_SPLASH_MIN_MS - 100, `the splash stayed ${splashMs} ms`);

      // A later finish_splash only shows main again.
      assert.deepEqual(await session.invoke('finish_splash'), { ok: null });
      assert.deepEqual(await session.handles(), [main]);
      const shown = await shownNow();
      assert.deepEqual(Object.keys(shown).sort(), ['main']);
      await splashShot;
    });

    test('commands and shell facilities answer through the bridge', async () => {
      const { session } = program;
      const sessionView = await session.call('get_session');
      assert.deepEqual(Object.keys(sessionView).sort(),
                       ['avatar_url', 'display_name', 'logged_in', 'role', 'server_url',
                        'username']);
      assert.equal(sessionView.logged_in, false);

      const toast = { id: 1, title: 't', channel: null, urgent: false };
      const cases = [
        ['plugin:app|version', {}, { ok: '0.12.2' }],
        ['plugin:notification|permission', {}, { ok: 'granted' }],
        ['plugin:notification|request_permission', {}, { ok: 'granted' }],
        ['bubble_badge', {}, { ok: 0 }],
        ['nope', {}, { err: 'Command nope not found' }],
        ['plugin:shell|execute', {}, { err: 'Command plugin:shell|execute not found' }],
        ['set_theme', {}, {
          err: 'invalid args `theme` for command `set_theme`: command set_theme missing ' +
               'required key theme',
        }],
        ['set_bubble_badge', { count: -1 }, {
          err: 'invalid args `count` for command `set_bubble_badge`: invalid value: integer ' +
               '`-1`, expected u32',
        }],
        ['set_bubble_badge', { count: '7' }, {
          err: 'invalid args `count` for command `set_bubble_badge`: invalid type: string ' +
               '"7", expected u32',
        }],
        ['plugin:opener|open_url', { url: 'file:///etc/passwd' },
         { err: 'Not allowed to open url file:///etc/passwd' }],
        ['plugin:opener|open_url', { url: 'javascript:alert(1)' },
         { err: 'Not allowed to open url javascript:alert(1)' }],
        // No bubble yet: no menu, and no toast (the page then falls back to a notification).
        ['show_bubble_menu', { muted: false }, { err: '悬浮球窗口不存在' }],
        ['show_bubble_toast', toast, { ok: false }],
      ];
      for (const [cmd, args, want] of cases) {
        assert.deepEqual(await session.invoke(cmd, args), want, `${cmd} ${JSON.stringify(args)}`);
      }
    });

    test('every page response carries the Content-Security-Policy, and it is enforced',
         async () => {
      const { session } = program;
      const got = await session.executeAsync(`
        const done = arguments[0];
        const read = async (path) => {
          const r = await fetch(path);
          return {status: r.status, csp: r.headers.get('Content-Security-Policy'),
                  type: r.headers.get('Content-Type')};
        };
        (async () => {
          const script = document.querySelector('script[src]');
          const inline = document.createElement('script');
          inline.textContent = 'window.__inlineRan = true';
          document.head.append(inline);
          return {
            page: await read('/index.html'),
            splash: await read('/splash.html'),
            script: script ? await read(script.getAttribute('src')) : null,
            missing: await read('/assets/no-such-file.js'),
            inlineRan: window.__inlineRan === true,
          };
        })().then(done, (e) => done({error: String(e)}));`);
      assert.equal(got.error, undefined);
      for (const name of ['page', 'splash', 'script', 'missing']) {
        assert.ok(got[name], `${name} was fetched`);
        assert.equal(got[name].csp, CSP, `${name}: Content-Security-Policy`);
      }
      assert.match(got.page.type, /^text\/html\b/);
      assert.match(got.script.type, /^(text|application)\/javascript\b/);
      assert.equal(got.page.status, 200);
      assert.equal(got.missing.status, 404);
      assert.equal(got.inlineRan, false, 'script-src self blocks an inline script');
    });

    test('pages cannot navigate away or open windows', async () => {
      const { session, main } = program;
      const home = await session.url();
      assert.equal(home, 'app://localhost/index.html');
      await session.execute('window.__stay = "kept"; return null;');
      const stayed = async (what) => {
        await sleep(600);
        assert.equal(await session.url(), home, `${what}: the page did not leave`);
        assert.equal(await session.execute('return window.__stay;'), 'kept',
                     `${what}: the same document`);
        assert.deepEqual(await session.handles(), [main], `${what}: no new window`);
        assert.deepEqual(Object.keys(await shownNow()), ['main'], `${what}: nothing else shown`);
      };

      // Nor onto another window's page, which would run with main's grants.
      for (const target of ['https://example.com/', 'file:///etc/hostname',
        'app://localhost/splash.html', 'app://localhost/toast.html?x#y']) {
        await session.execute('location.href = arguments[0]; return null;', [target]);
        await stayed(`location.href = ${target}`);
      }

      // Clicks are user gestures, so a pop-up blocker is not what stops these.
      await session.execute(`
        const place = (el, top) => {
          el.style.cssText = 'position:fixed;left:0;top:' + top + 'px;width:120px;height:30px;' +
                             'z-index:2147483647;display:block;background:#fff';
          document.body.append(el);
        };
        const open = document.createElement('button');
        open.id = 'test-open';
        open.textContent = 'open';
        open.onclick = () => { window.__opened = String(window.open('https://example.com/')); };
        place(open, 0);
        for (const [id, target, top] of [['test-blank', '_blank', 40], ['test-nav', '', 80]]) {
          const a = document.createElement('a');
          a.id = id;
          a.href = 'https://example.com/';
          if (target) a.target = target;
          a.textContent = id;
          place(a, top);
        }
        return null;`);
      await session.click(await session.find('#test-open'));
      await stayed('window.open');
      assert.equal(await session.execute('return window.__opened;'), 'null');
      for (const id of ['test-blank', 'test-nav']) {
        await session.click(await session.find(`#${id}`));
        await stayed(`a click on #${id}`);
      }
      await session.execute(`
        for (const id of ['test-open', 'test-blank', 'test-nav']) {
          document.getElementById(id).remove();
        }
        return null;`);
    });

    test('enter_workspace and leave_workspace give main its two layouts', async () => {
      const { session } = program;
      const area = await X.workArea();
      const id = (await shownNow()).main;
      let seen;
      const layout = async (width, height) =>
        waitFor(`main at ${width} x ${height}`, async () => {
          seen = await X.geometry(id);
          return seen.width === width && seen.height === height && seen;
        }).catch(async (e) => {
          const rect = await session.rect().catch(() => null);
          throw new Error(`${e.message}; the window manager shows ${JSON.stringify(seen)}, ` +
                          `WebDriver reports ${JSON.stringify(rect)}`);
        });

      assert.deepEqual(await session.invoke('enter_workspace'), { ok: null });
      let g = await layout(1280, 840);
      let frame = await X.frameExtents(id);
      assert.ok(frame.top > 0, 'the workspace has a title bar');
      let hints = await X.sizeHints(id);
      assert.deepEqual(hints.min, { width: 1000, height: 640 });
      assert.ok(hints.max === null || hints.max.width > 1280, 'the workspace is resizable');
      // Centred: the window with its frame in the middle of the work area.
      await waitFor('the workspace to be centred', async () => {
        g = await X.geometry(id);
        const outerWidth = 1280 + frame.left + frame.right;
        const outerHeight = 840 + frame.top + frame.bottom;
        const dx = Math.abs(g.x - frame.left - (area.x + (area.width - outerWidth) / 2));
        const dy = Math.abs(g.y - frame.top - (area.y + (area.height - outerHeight) / 2));
        return dx <= 1 && dy <= 1;
      }).catch((e) => {
        throw new Error(`${e.message}: ${JSON.stringify({ g, frame, area })}`);
      });
      const rect = await session.rect();
      assert.deepEqual([rect.width, rect.height], [1280, 840], 'the WebDriver window rect');

      assert.deepEqual(await session.invoke('leave_workspace'), { ok: null });
      g = await layout(420, 680);
      frame = await X.frameExtents(id);
      assert.deepEqual(frame, { left: 0, right: 0, top: 0, bottom: 0 }, 'no frame when signing in');
      hints = await X.sizeHints(id);
      const fixed = { width: 420, height: 680 };
      assert.deepEqual(hints, { min: fixed, max: fixed }, 'fixed at the sign-in size');
      await waitFor('the sign-in window to be centred', async () => {
        g = await X.geometry(id);
        return g.x === area.x + (area.width - 420) / 2 && g.y === area.y + (area.height - 680) / 2;
      });
      await shot('main', id);
    });

    test('closing main with the bubble off hides it to the tray, with one notice', async () => {
      const { session } = program;
      const id = (await shownNow()).main;
      await X.closeWindow(id);
      await waitHidden('main');
      assert.deepEqual(await session.invoke('main_window_active'), { ok: false });
      await waitFor('the notice', () => notices().length > 0);
      assert.deepEqual(notices(), [{ summary: 'Velmora', body: TRAY_NOTICE }]);
      assert.deepEqual(Object.keys(await shownNow()), [], 'no bubble with the bubble off');

      // The second close of the run: hidden again, without a notice.
      assert.deepEqual(await session.invoke('show_main_window'), { ok: null });
      await waitShown('main');
      await X.closeWindow(id);
      await waitHidden('main');
      await sleep(1000);
      assert.equal(notices().length, 1, 'one notice a run');
      assert.deepEqual(Object.keys(await shownNow()), []);
    });

    test('quit_app ends the program with code 0', async () => {
      const { session } = program;
      // The answer may be lost with the page; the exit code tells.
      await session.invoke('quit_app').catch(() => {});
      assert.equal(await exitCode(), 0);
    });
  },

  presence() {
    const TOAST_MS = 2500;
    let program;
    let service;
    let serviceUrl;

    before(async () => {
      writeSettings({ bubble_enabled: true });
      service = spawn(SERVICE, ['--port', '0', '--publish-every', '0'],
                      { stdio: ['ignore', 'pipe', 'inherit'] });
      serviceUrl = await new Promise((resolve, reject) => {
        let text = '';
        service.stdout.on('data', (chunk) => {
          text += chunk;
          const line = text.split('\n');
          if (line.length > 1) resolve(line[0].trim());
        });
        service.once('error', reject);
        service.once('exit', (code) => reject(new Error(`the test service ended (${code})`)));
      });
      program = await startProgram({ VELMORA_TOAST_TIMEOUT_MS: String(TOAST_MS) });
      // The main page ends the splash itself once it has booted.
      await waitFor('the splash to close', async () =>
        (await program.session.handles()).length === 1, { timeoutMs: 15000 });
      await waitShown('main');
      await program.session.execute(RECORD_EVENTS);
    });
    after(async () => {
      await program?.session.close();
      program?.driver.stop();
      service?.kill('SIGTERM');
    });

    const bubbleHandle = async () => {
      const h = await program.session.handleOf('bubble.html');
      assert.ok(h, 'the bubble page is open');
      return h;
    };
    // Runs `fn` with the page of `handle` selected, then selects main again.
    const inWindow = async (handle, fn) => {
      await program.session.switchTo(handle);
      try {
        return await fn(program.session);
      } finally {
        await program.session.switchTo(program.main);
      }
    };

    test('signs in against the test service', async () => {
      const view = await program.session.call('login', {
        server: serviceUrl, username: 'demo', password: 'demo1234',
      });
      assert.equal(view.logged_in, true);
      assert.equal(view.username, 'demo');
    });

    test('closing main shows the bubble at the bottom right of the work area, with one notice',
         async () => {
      const { session } = program;
      await X.closeWindow((await shownNow()).main);
      await waitHidden('main');
      const id = await waitShown('bubble');
      const area = await X.workArea();
      const g = await X.geometry(id);
      // 76 x 76 with a 24 px margin from the work area's right and bottom edges (scale 1).
      assert.deepEqual(g, { x: area.x + area.width - 100, y: area.y + area.height - 100,
                            width: 76, height: 76, viewable: true });
      assert.deepEqual(await X.frameExtents(id), { left: 0, right: 0, top: 0, bottom: 0 });
      await waitFor('the notice', () => notices().length > 0);
      assert.deepEqual(notices(), [{ summary: 'Velmora', body: BUBBLE_NOTICE }]);
      assert.deepEqual(await session.invoke('main_window_active'), { ok: false });
    });

    test('the bubble shows the signed-in initial and follows set_bubble_badge', async (t) => {
      const handle = await bubbleHandle();
      const badge = await inWindow(handle, (s) => readElement(s, 'badge'));
      if (!badge.present) {
        t.skip('bubble.html has no #badge yet: only the native side (bubble_badge) is checked');
        assert.deepEqual(await program.session.invoke('set_bubble_badge', { count: 7 }),
                         { ok: null });
        assert.deepEqual(await program.session.invoke('bubble_badge'), { ok: 7 });
        return;
      }
      await inWindow(handle, (s) => waitFor('the initial of 演示用户', async () =>
        (await readElement(s, 'initial')).text === '演'));
      assert.equal(badge.hidden, true, 'no badge at 0');
      for (const [count, text] of [[7, '7'], [100, '99+'], [99, '99'], [0, null]]) {
        assert.deepEqual(await program.session.invoke('set_bubble_badge', { count }),
                         { ok: null });
        await inWindow(handle, (s) => waitFor(`the badge for ${count}`, async () => {
          const b = await readElement(s, 'badge');
          return text === null ? b.hidden : !b.hidden && b.text === text;
        }));
      }
      await program.session.invoke('set_bubble_badge', { count: 3 });
      await sleep(300);
      await shot('bubble', (await shownNow()).bubble);
    });

    test('the toast shows beside the bubble and hides after its time-out', async (t) => {
      const { session } = program;
      const toast = { id: 42, title: '央行开展逆回购操作', channel: '宏观', urgent: false };
      const shownAt = performance.now();
      assert.deepEqual(await session.invoke('show_bubble_toast', toast), { ok: true });
      const id = await waitShown('bubble-toast');
      const bubble = await X.geometry((await shownNow()).bubble);
      const g = await X.geometry(id);
      // 300 x 96, 12 px left of the bubble, bottoms aligned.
      assert.deepEqual(g, { x: bubble.x - 12 - 300, y: bubble.y + bubble.height - 96,
                            width: 300, height: 96, viewable: true });
      assert.deepEqual(await session.invoke('bubble_toast_payload'), { ok: toast });

      const handle = await session.handleOf('toast.html');
      assert.ok(handle, 'the toast page is open');
      const tag = await inWindow(handle, (s) => readElement(s, 'tag'));
      if (tag.present) {
        await inWindow(handle, (s) => waitFor('the toast text', async () =>
          (await readElement(s, 'tag')).text === '宏观' &&
          (await readElement(s, 'title')).text === toast.title));
      }
      await sleep(400);  // the entrance animation
      await shot('toast', id);

      await sleep(Math.max(0, TOAST_MS - 800 - (performance.now() - shownAt)));
      assert.ok((await shownNow())['bubble-toast'], 'still shown shortly before the time-out');
      await waitHidden('bubble-toast', 2500);
      const hiddenAfter = performance.now() - shownAt;
      assert.ok(hiddenAfter >= TOAST_MS - 100, `hidden after ${hiddenAfter} ms`);
      assert.ok((await shownNow()).bubble, 'the bubble stays');
      if (!tag.present) t.skip('toast.html has no #tag yet: its text was not checked');
    });

    test('a click on the toast opens main and the message', async () => {
      const { session } = program;
      const toast = { id: 77, title: '突发', channel: null, urgent: true };
      assert.deepEqual(await session.invoke('show_bubble_toast', toast), { ok: true });
      const id = await waitShown('bubble-toast');
      const handle = await session.handleOf('toast.html');
      await inWindow(handle, async (s) => {
        if ((await readElement(s, 'tag')).present) {
          await waitFor('the urgent tag',
                        async () => (await readElement(s, 'tag')).text === '紧急资讯');
        }
      });
      await sleep(300);  // the card fades in before it takes clicks well
      await X.click(...centre(await X.geometry(id)));
      await waitShown('main');
      await waitHidden('bubble');
      await waitHidden('bubble-toast');
      const events = await session.execute('return window.__testEvents;');
      assert.deepEqual(events.filter(([name]) => name === 'app:open-message'),
                       [['app:open-message', 77]]);
      // The bubble is hidden now: no toast.
      assert.deepEqual(await session.invoke('show_bubble_toast', toast), { ok: false });
    });

    test('a second close shows the bubble where it was, without a second notice', async () => {
      await X.closeWindow((await shownNow()).main);
      await waitHidden('main');
      const g = await X.geometry(await waitShown('bubble'));
      const area = await X.workArea();
      assert.deepEqual([g.x, g.y], [area.x + area.width - 100, area.y + area.height - 100]);
      await sleep(1000);
      assert.equal(notices().length, 1, 'one notice a run');
    });

    test('a click on the bubble brings main back', async () => {
      await X.click(...centre(await X.geometry((await shownNow()).bubble)));
      await waitShown('main');
      await waitHidden('bubble');
    });

    test('退出程序 in the bubble menu ends the program with code 0', async () => {
      // Real input all the way: a right click on the bubble pops the menu up, and the keyboard
      // picks its last item (退出程序), as a user might.
      await X.closeWindow((await shownNow()).main);
      const bubble = await X.geometry(await waitShown('bubble'));
      const before = new Set(await X.popups());
      await X.click(...centre(bubble), 3);
      await waitFor('the bubble menu', async () =>
        (await X.popups()).some((p) => !before.has(p)));
      await X.key('Up');
      await X.key('Return');
      assert.equal(await exitCode(), 0);
    });
  },

  fallback() {
    const SPLASH_MS = 300;
    let child;

    after(() => {
      if (child && child.exitCode === null) child.kill('SIGKILL');
    });

    test('the start-up timer closes the splash and shows main when the page has not',
         async (t) => {
      writeSettings({ bubble_enabled: false });
      const watching = watchStartup();
      const log = openSync(`${RUN_DIR}/velmora.log`, 'a');
      child = spawn(APP, [], {
        env: { ...process.env, VELMORA_SPLASH_TIMEOUT_MS: String(SPLASH_MS) },
        stdio: ['ignore', log, log],
      });
      closeSync(log);
      const samples = await watching;
      const first = samples.find((s) => s.splash || s.main);
      assert.ok(first?.splash && !first.main, 'the splash alone comes first');
      const revealed = samples.at(-1);
      assert.ok(revealed.main && !revealed.splash, 'main shown, splash closed');
      // The page cannot have done it: it waits at least 1.1 s after it was set up.
      const splashMs = revealed.t - first.t;
      t.diagnostic(`the splash was shown for ${Math.round(splashMs)} ms`);
      assert.ok(splashMs < PAGE_SPLASH_MIN_MS - 100, `the splash stayed ${splashMs} ms`);

      // The page's own finish_splash comes later and changes nothing.
      await sleep(PAGE_SPLASH_MIN_MS + 500);
      assert.deepEqual(Object.keys(await shownNow()), ['main']);

      const ended = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
      child.kill('SIGTERM');
      assert.equal(await ended, 0, 'a polite end on SIGTERM');
    });
  },
};

const scenario = scenarios[process.argv[2]];
if (!scenario) {
  console.error(`usage: desktop_test.mjs ${Object.keys(scenarios).join('|')}`);
  process.exit(2);
}
scenario();
