// What Debian 12's screen reader, Orca 43, speaks for a refused sign-in and a toast. Orca runs with
// no sound (orca_speak.py writes each utterance to a file in this run's folder, its preferences in
// a folder made here, kept as ARTIFACTS/orca-speech.log); the program runs with its accessibility
// bridge on and is driven by real key presses. Orca 43's script for this engine ignores what the
// page adds to a live region or as an alert, so the window says each message as a notification of
// its own, which Orca says. Each case shows what Orca said after the action. Skipped (77) where
// Orca is not installed.

import { test, before, after } from 'node:test';
import { spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

import {
  ARTIFACTS, RUN_DIR, startService, startBooted, stopProgram, writeSettings, waitFor, pressUntilFocus,
} from './harness.mjs';

const SPEAK = fileURLToPath(new URL('./orca_speak.py', import.meta.url));
const SPEECH_LOG = `${RUN_DIR}/orca-speech.log`;

let service;
let orca;
let program;
let session;

// Every utterance Orca has written so far, in order.
function spoken() {
  if (!existsSync(SPEECH_LOG)) return [];
  // Orca's line: the utterance quoted, then its voice and speech settings in braces.
  return [...readFileSync(SPEECH_LOG, 'utf8').matchAll(/SPEECH OUTPUT: '(.*)'(?: voice=\S+)?\{.*$/gm)]
    .map((m) => m[1]);
}

// Waits until Orca has said something containing `text` after the first `since` utterances; what
// it said is shown with the test's result.
async function heard(t, text, since, timeoutMs = 15000) {
  await waitFor(`Orca to say ${text}`, () => spoken().slice(since).some((u) => u.includes(text)),
    { timeoutMs })
    .catch((e) => {
      throw new Error(`${e.message}; Orca said: ${JSON.stringify(spoken().slice(since))}`);
    });
  t.diagnostic(`Orca said: ${JSON.stringify(spoken().slice(since))}`);
}

before(async () => {
  service = await startService(['--publish-every', '0']);
  writeSettings({ server_url: service.url, bubble_enabled: false });
  const prefs = `${RUN_DIR}/orca-prefs`;
  mkdirSync(prefs, { recursive: true });
  orca = spawn('/usr/bin/python3', [SPEAK, SPEECH_LOG, prefs], {
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  let ended = null;
  orca.once('exit', (code) => (ended = code));
  // Orca writes this once it listens to the accessibility bus. It refuses to start beside
  // another Orca of the same user, anywhere on the machine.
  await waitFor('Orca to start', () => {
    if (ended !== null) throw new Error(`Orca ended (${ended}) before it started`);
    return existsSync(SPEECH_LOG) && /ORCA: Starting ATSPI registry/.test(readFileSync(SPEECH_LOG, 'utf8'));
  }, { timeoutMs: 30000 });
  // The bridge on: the environment the program gets has no NO_AT_BRIDGE.
  program = await startBooted({ NO_AT_BRIDGE: undefined });
  ({ session } = program);
});

after(async () => {
  await stopProgram(program);
  service?.stop();
  orca?.kill();
  // Everything Orca said, kept with the screenshots.
  if (existsSync(SPEECH_LOG)) copyFileSync(SPEECH_LOG, `${ARTIFACTS}/orca-speech.log`);
});

const typeKeys = (text) => session.press(...text);

test('Orca speaks a refused sign-in', async (t) => {
  await session.waitFocus('#login-account', { timeoutMs: 15000 });
  await typeKeys('demo');
  await session.press('Tab');
  await session.waitFocus('#login-password');
  // Orca may say the field's focus late, its description (the error) with it: only the
  // notification counts as the refusal said.
  await typeKeys('wrong-pass');
  const since = spoken().length;
  await session.press('Enter');
  await heard(t, 'notification 账号或密码错误', since);
});

test('Orca speaks a toast', async (t) => {
  await pressUntilFocus(session, '#login-password', { key: ['Shift', 'Tab'] });
  await typeKeys('demo1234');
  await session.press('Enter');
  await session.waitFind('.feed-card', { timeoutMs: 20000 });
  await pressUntilFocus(session, '.reorder-button', { key: ['Shift', 'Tab'] });
  const since = spoken().length;
  await session.press('Enter');
  await heard(t, 'notification 拖动栏目调整顺序，完成后点图标保存', since);
});
