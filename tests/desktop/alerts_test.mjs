// The new-message sounds on the real program, as a signed-in user hears them: a message
// published on the test service arrives on the live stream and the page plays the chosen sound
// with no user gesture in between: the male voice cue first, then, with the choice back at
// "system", the urgent three-tone chime. The page's own calls into the web view's audio context
// (and any media element) are watched, so the test sees what the web view allowed.
// Last, what a notification's text looks like on the session bus, and how many the program
// keeps on the server's screen.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import {
  startService, startBooted, stopProgram, writeSettings, waitFor, notices, X,
} from './harness.mjs';

let service;
let program;

before(async () => {
  service = await startService(['--publish-every', '0']);
  writeSettings({ server_url: service.url, bubble_enabled: false, sound_choice: 'boy' });
  program = await startBooted();
  await program.session.call('login', {
    server: service.url, username: 'demo', password: 'demo1234',
  });
});

after(async () => {
  await stopProgram(program);
  service?.stop();
});

// Records every sound the page starts in window.__sounds: media playback with its outcome,
// audio-context resumes with the state they reach, oscillator tones, decoded recordings (with
// their length, the gain they go through and the context's state when they start) and chimes
// played from a written buffer straight to the output (with the pitch of each 0.18 s step).
const WATCH_SOUNDS = `
window.__sounds = [];
const play = HTMLMediaElement.prototype.play;
HTMLMediaElement.prototype.play = function () {
  const entry = {kind: 'media', src: this.src, volume: this.volume, result: 'pending'};
  window.__sounds.push(entry);
  const started = play.call(this);
  started.then(() => { entry.result = this.paused ? 'paused' : 'playing'; },
               (e) => { entry.result = e.name; });
  return started;
};
const resume = AudioContext.prototype.resume;
AudioContext.prototype.resume = function () {
  const entry = {kind: 'resume', result: 'pending'};
  window.__sounds.push(entry);
  const resumed = resume.call(this);
  resumed.then(() => { entry.result = this.state; }, (e) => { entry.result = e.name; });
  return resumed;
};
const start = OscillatorNode.prototype.start;
OscillatorNode.prototype.start = function (...args) {
  window.__sounds.push({kind: 'tone', frequency: this.frequency.value});
  return start.apply(this, args);
};
const startBuffer = AudioBufferSourceNode.prototype.start;
const connect = AudioNode.prototype.connect;
AudioNode.prototype.connect = function (to, ...rest) {
  this.__to = to;
  return connect.call(this, to, ...rest);
};
const pitches = (buffer) => {
  const samples = buffer.getChannelData(0);
  const step = Math.round(0.18 * buffer.sampleRate);
  const tones = [];
  for (let first = 0; first < samples.length; first += step) {
    const part = samples.subarray(first, Math.min(first + step, samples.length));
    let changes = 0;
    for (let i = 1; i < part.length; i++) if ((part[i - 1] < 0) !== (part[i] < 0)) changes++;
    tones.push(Math.round(changes / 2 / (Math.min(0.16, part.length / buffer.sampleRate)) / 10) * 10);
  }
  return tones;
};
AudioBufferSourceNode.prototype.start = function (...args) {
  if (this.__to === this.context.destination) {
    window.__sounds.push({kind: 'chime', tones: pitches(this.buffer)});
    return startBuffer.apply(this, args);
  }
  window.__sounds.push({kind: 'recording', seconds: Math.round(this.buffer.duration * 10) / 10,
                        gain: Math.round(this.__to.gain.value * 100) / 100,
                        context: this.context.state});
  return startBuffer.apply(this, args);
};
return null;`;

// Loads the page again (it then starts signed in, with the stored preferences) and watches it.
async function reloadSignedIn() {
  const { session } = program;
  await session.execute('location.reload(); return null;');
  await session.waitFind('.app-shell', { timeoutMs: 20000 });
  // The stream is started at the end of the workspace start: wait until it is connected.
  await waitFor('the live stream', async () =>
    (await session.execute('return document.querySelector(".status-dot.online") !== null;')),
  { timeoutMs: 20000 });
  await session.execute(WATCH_SOUNDS);
}

const settledSounds = (count) => waitFor(`${count} sounds`, async () => {
  const sounds = await program.session.execute('return window.__sounds;');
  const done = sounds.length >= count && sounds.every((s) => s.result !== 'pending');
  return done ? sounds : undefined;
}, { timeoutMs: 15000 });

test('a live message plays the chosen voice cue without a user gesture', async () => {
  await reloadSignedIn();
  await service.publish({ title: '声音测试：男声', channel_id: 1 });
  // The recording is decoded once and played through the page's audio context, which a new
  // page starts suspended and resumes for it.
  const sounds = await waitFor('the recording', async () => {
    const all = await program.session.execute('return window.__sounds;');
    const settled = all.some((s) => s.kind === 'recording') && all.every((s) => s.result !== 'pending');
    return settled ? all : undefined;
  }, { timeoutMs: 15000 });
  const cue = sounds.find((s) => s.kind === 'recording');
  assert.ok(cue.seconds > 0.3, JSON.stringify(cue));
  assert.equal(cue.gain, 0.9);
  assert.ok(sounds.filter((s) => s.kind === 'resume').every((s) => s.result === 'running'),
            JSON.stringify(sounds));
  assert.deepEqual(sounds.filter((s) => ['media', 'tone', 'chime'].includes(s.kind)), []);
});

test('an urgent live message plays the three-tone chime with the choice "system"', async () => {
  await program.session.call('set_sound_choice', { choice: 'system' });
  await reloadSignedIn();
  await service.publish({ title: '声音测试：紧急', channel_id: 2, level: 'urgent' });
  const sounds = await settledSounds(2);
  assert.deepEqual(sounds.filter((s) => s.kind === 'chime').map((s) => s.tones),
                   [[740, 560, 740]]);
  assert.deepEqual(sounds.filter((s) => s.kind !== 'chime'),
                   [{ kind: 'resume', result: 'running' }]);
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
