// The new-message sounds on the real program, as a signed-in user hears them: a message
// published on the test service arrives on the live stream and the program plays the chosen
// sound with no user gesture in between. The program plays them itself, off the page; here it
// writes each sound to a WAV file (VELMORA_SOUND_RECORD_DIR) in place of an audio device, so the
// test reads what would be heard. The first sound after a start is watched from the page with a
// frame probe: starting an audio output in the page froze it for a second or more.
// Last, what a notification's text looks like on the session bus, and how many the program
// keeps on the server's screen.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync } from 'node:fs';

import {
  startService, startBooted, stopProgram, writeSettings, waitFor, notices, X, RUN_DIR,
} from './harness.mjs';

const SOUNDS = `${RUN_DIR}/sounds`;

let service;
let program;

before(async () => {
  mkdirSync(SOUNDS, { recursive: true });
  service = await startService(['--publish-every', '0']);
  writeSettings({ server_url: service.url, bubble_enabled: false, sound_choice: 'boy' });
  program = await startBooted({ VELMORA_SOUND_RECORD_DIR: SOUNDS });
  await program.session.call('login', {
    server: service.url, username: 'demo', password: 'demo1234',
  });
});

after(async () => {
  await stopProgram(program);
  service?.stop();
});

// The sounds written so far, oldest first: {seconds, rate, samples (the first channel)}.
function recordedSounds() {
  return readdirSync(SOUNDS).filter((f) => /^sound-\d+\.wav$/.test(f))
    .sort((a, b) => parseInt(a.slice(6), 10) - parseInt(b.slice(6), 10))
    .map((f) => readWav(readFileSync(`${SOUNDS}/${f}`)));
}

function readWav(bytes) {
  let format = null;
  for (let at = 12; at + 8 <= bytes.length;) {
    const id = bytes.toString('ascii', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    const body = at + 8;
    if (id === 'fmt ') {
      format = { code: bytes.readUInt16LE(body), channels: bytes.readUInt16LE(body + 2),
                 rate: bytes.readUInt32LE(body + 4), bits: bytes.readUInt16LE(body + 14) };
    } else if (id === 'data') {
      const width = format.bits / 8;
      const frames = Math.floor(Math.min(size, bytes.length - body) / width / format.channels);
      const samples = new Float32Array(frames);
      for (let i = 0; i < frames; i++) {
        const o = body + i * width * format.channels;
        samples[i] = format.code === 3 ? bytes.readFloatLE(o) : bytes.readIntLE(o, width) / 2 ** (format.bits - 1);
      }
      return { seconds: frames / format.rate, rate: format.rate, samples };
    }
    at = body + size + (size % 2);
  }
  throw new Error('no audio in the WAV file');
}

// The pitch of each 0.18 s step of a chime, from the sign changes in its first 0.16 s.
function pitches({ samples, rate }) {
  const step = Math.round(0.18 * rate);
  const tones = [];
  for (let first = 0; first + Math.round(0.1 * rate) < samples.length; first += step) {
    const part = samples.subarray(first, Math.min(first + Math.round(0.16 * rate), samples.length));
    let changes = 0;
    for (let i = 1; i < part.length; i++) if ((part[i - 1] < 0) !== (part[i] < 0)) changes++;
    tones.push(Math.round(changes / 2 / (part.length / rate) / 10) * 10);
  }
  return tones;
}

const peak = ({ samples }) => samples.reduce((most, s) => Math.max(most, Math.abs(s)), 0);

// In the page: the longest gap between two animation frames since the probe was (re)started, and
// every audio output the page opens itself (an audio context or a media element).
const PROBE = `
window.__frames = { longest: 0, last: null };
const frame = (now) => {
  const f = window.__frames;
  if (f.last !== null) f.longest = Math.max(f.longest, now - f.last);
  f.last = now;
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
window.__outputs = [];
const Context = window.AudioContext;
window.AudioContext = class extends Context {
  constructor(...args) { super(...args); window.__outputs.push('audio context'); }
};
const play = HTMLMediaElement.prototype.play;
HTMLMediaElement.prototype.play = function () {
  window.__outputs.push('media ' + this.src);
  return play.call(this);
};
return null;`;

const listedTitle = (title) => program.session.execute(
  `return [...document.querySelectorAll('.card-title')].some((e) => e.textContent.includes(arguments[0]));`,
  [title]);

async function streamOnline() {
  await waitFor('the live stream', async () =>
    (await program.session.execute('return document.querySelector(".status-dot.online") !== null;')),
  { timeoutMs: 20000 });
}

// Loads the page again (it then starts signed in, with the stored preferences).
async function reloadSignedIn() {
  const { session } = program;
  await session.execute('location.reload(); return null;');
  await session.waitFind('.app-shell', { timeoutMs: 20000 });
  // The stream is started at the end of the workspace start: wait until it is connected.
  await streamOnline();
}

async function publishAndHear(message, count) {
  await service.publish(message);
  return waitFor(`${count} sounds`, () => {
    const sounds = recordedSounds();
    return sounds.length >= count ? sounds : undefined;
  }, { timeoutMs: 15000 });
}

// In the page: the probe starts again.
const RESET = 'window.__frames.longest = 0; window.__frames.last = null; return null;';

// Publishes a message and answers the page's longest frame gap from then until a second after
// its card is listed.
async function frameGapOfMessage(title) {
  await program.session.execute(RESET);
  await service.publish({ title, channel_id: 1 });
  await waitFor('the card', () => listedTitle(title), { timeoutMs: 15000 });
  await new Promise((resolve) => { setTimeout(resolve, 1000); });
  return program.session.execute('return window.__frames.longest;');
}

// The first of this program's sounds against the three after it (each over 800 ms apart, so each
// sounds): starting the audio output in the page held it for 0.8 s on a quiet machine and
// several on a busy one, while a later sound cost it a few milliseconds. The bound follows the
// later messages' own gaps, which a loaded machine stretches for every message alike.
test('the first sound after a start does not hold the page, and plays the chosen voice cue', async () => {
  await reloadSignedIn();
  await program.session.execute(PROBE);
  const first = await frameGapOfMessage('声音测试：第一声');
  const later = [];
  for (let k = 1; k <= 3; k += 1) later.push(await frameGapOfMessage(`声音测试：第 ${k + 1} 声`));
  const gaps = `longest frame gaps: first ${Math.round(first)} ms, later ${later.map(Math.round)} ms`;
  assert.deepEqual(await program.session.execute('return window.__outputs;'), [], gaps);
  assert.ok(first <= 2 * Math.max(...later) + 250, gaps);
  const sounds = await waitFor('4 sounds', () => {
    const all = recordedSounds();
    return all.length >= 4 ? all : undefined;
  }, { timeoutMs: 15000 });
  // The male voice (the choice stored), at its volume, each time.
  for (const cue of sounds) {
    assert.ok(cue.seconds > 0.3, JSON.stringify(cue.seconds));
    assert.ok(peak(cue) > 0.2 && peak(cue) <= 0.9, String(peak(cue)));
    assert.equal(cue.seconds, sounds[0].seconds);
  }
});

test('each choice plays its own sound: the voices and the chime, urgent or not', async () => {
  const cases = [
    // choice, level, what is heard
    { choice: 'girl', level: 'normal', voice: true },
    { choice: 'system', level: 'normal', tones: [880] },
    { choice: 'system', level: 'urgent', tones: [740, 560, 740] },
  ];
  const heard = recordedSounds().length;
  const boy = recordedSounds()[0];
  for (const [k, c] of cases.entries()) {
    await program.session.call('set_sound_choice', { choice: c.choice });
    await reloadSignedIn();
    const sounds = await publishAndHear({ title: `声音测试 ${k}`, channel_id: 1, level: c.level },
                                        heard + k + 1);
    const sound = sounds[heard + k];
    if (c.voice) {
      assert.ok(sound.seconds > 0.3, `${c.choice}: ${sound.seconds} s`);
      assert.notEqual(sound.seconds.toFixed(2), boy.seconds.toFixed(2), 'the female voice');
    } else {
      assert.deepEqual(pitches(sound), c.tones, c.level);
      assert.ok(peak(sound) > 0.14 && peak(sound) <= 0.161, String(peak(sound)));
    }
  }
});

test('a notification body reaches the server as text, not markup', async () => {
  // dunst reads body markup, so tags and entities in a message arrive written as entities; the
  // summary is plain text to every server and goes as it is.
  const seen = notices().length;
  await program.session.call('plugin:notification|notify', {
    title: '<b>标题</b> & 1',
    body: '<b>正文</b> & <a href="https://evil.example">链接</a><img src="file:///etc/passwd">',
  });
  await waitFor('the notice', () => notices().length > seen, { timeoutMs: 10000 });
  assert.deepEqual(notices().slice(seen), [{
    summary: '<b>标题</b> & 1',
    body: '&lt;b&gt;正文&lt;/b&gt; &amp; &lt;a href="https://evil.example"&gt;链接&lt;/a&gt;'
      + '&lt;img src="file:///etc/passwd"&gt;',
  }]);
});

test('the program keeps the newest 20 notifications on the server and closes older ones', async () => {
  // dunst shows every notification it holds (10 s each here); 22 more than the one before leave
  // only the newest 20 on screen.
  const seen = notices().length;
  for (let k = 1; k <= 22; k += 1) {
    await program.session.call('plugin:notification|notify', { title: `通知 ${k}`, body: '正文' });
  }
  await waitFor('22 notices', () => notices().length >= seen + 22, { timeoutMs: 10000 });
  const displayed = async () => Number((await X.x('dunstctl', 'count', 'displayed')).trim());
  await waitFor('20 on screen', async () => (await displayed()) === 20, { timeoutMs: 5000 });
});
