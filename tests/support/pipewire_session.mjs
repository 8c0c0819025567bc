// What a script test needs of the private PipeWire session it runs in (started for it by
// tests/support/pipewire-session with -- …): null sinks and tone sources made in it, the
// session's defaults, what a sink plays (captured from its monitor), and a tone's level in it.
import { execFile, spawn } from 'node:child_process';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { endProcesses } from './webdriver.mjs';

const run = promisify(execFile);
const script = join(import.meta.dirname, 'pipewire-session');

function state() {
  const dir = process.env.PIPEWIRE_SESSION_STATE;
  if (!dir) throw new Error('not inside a private PipeWire session (PIPEWIRE_SESSION_STATE is unset)');
  return dir;
}

// A lingering null sink, listed by the server when this returns.
export async function createSink(name, description = name) {
  await run(script, ['sink', state(), name, '2', 'Audio/Sink', description], { timeout: 30000 });
}

// A source that keeps playing a 440 Hz sine (amplitude 0.5) while a test captures it: sox writes
// an hour of it into pw-play, announced as an Audio/Source node named `name`, linked to nothing
// and timed by the server's clock. PipeWire's own test tone source would do for a listed node,
// not for a captured one: as its consumers link and unlink it can run out of buffers and stay
// silent. Returns once the server lists the node; `stop()` ends both processes by their pids.
export async function createToneSource(name, description = name) {
  state();
  if (!/^[A-Za-z0-9._-]+$/.test(name)) throw new Error(`bad node name: ${name}`);
  if (!/^[A-Za-z0-9 ._()-]*$/.test(description)) throw new Error(`bad description: ${description}`);
  const tone = spawn('sox', ['-q', '-n', '-t', 'wav', '-r', '48000', '-c', '2', '-b', '16', '-', 'synth', '3600',
    'sine', '440', 'vol', '0.5'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const properties = `{ media.class = Audio/Source node.name = "${name}" node.description = "${description}" }`;
  const player = spawn('pw-play', ['--target', '0', '--properties', properties, '-'],
    { stdio: [tone.stdout, 'ignore', 'pipe'] });
  let errors = '';
  player.stderr.on('data', (c) => (errors += c));
  const pids = [player.pid, tone.pid];
  const stop = async () => {
    for (const pid of pids) {
      try {
        process.kill(pid, 'SIGTERM');
      } catch {}
    }
    await endProcesses(pids, { timeoutMs: 5000 });
  };
  const listed = `node.name = "${name}"`;
  const deadline = Date.now() + 30000;
  while (player.exitCode === null && Date.now() < deadline) {
    const nodes = (await run('pw-cli', ['ls', 'Node'], { timeout: 10000 }).catch(() => ({ stdout: '' }))).stdout;
    if (nodes.includes(listed)) return { stop };
    await new Promise((r) => setTimeout(r, 50));
  }
  await stop();
  throw new Error(`the tone source ${name} did not appear: ${errors}`);
}

// Every object `pw-dump` lists. It prints one JSON array, and then another for each change it
// saw while printing; the objects of all of them, in order (a later entry of an id is newer).
export async function dumpObjects() {
  const text = (await run('pw-dump', [], { timeout: 15000, maxBuffer: 64 << 20 })).stdout;
  const objects = [];
  let depth = 0;
  let start = -1;
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '\\') i++;
      else if (c === '"') quoted = false;
    } else if (c === '"') {
      quoted = true;
    } else if (c === '[' || c === '{') {
      if (depth++ === 0) start = i;
    } else if (c === ']' || c === '}') {
      if (--depth === 0) objects.push(...[JSON.parse(text.slice(start, i + 1))].flat());
    }
  }
  return objects;
}

export async function pactl(...args) {
  return (await run('pactl', args, { timeout: 15000 })).stdout;
}

// The names in `pactl list short sinks` (the second column).
export async function sinkNames() {
  return (await pactl('list', 'short', 'sinks')).split('\n').filter(Boolean).map((l) => l.split('\t')[1]);
}

// `ms` of what `sink` plays, from its monitor: interleaved stereo floats at 48000 Hz.
export async function captureSink(sink, ms) {
  const rec = spawn('parec', [`--device=${sink}.monitor`, '--raw', '--format=float32le', '--rate=48000', '--channels=2',
    '--latency-msec=20'], { stdio: ['ignore', 'pipe', 'pipe'] });
  const chunks = [];
  let bytes = 0;
  let errors = '';
  const wanted = Math.round((48000 * ms) / 1000) * 8;
  rec.stderr.on('data', (c) => (errors += c));
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`parec gave ${bytes} of ${wanted} bytes: ${errors}`)), ms + 15000);
    rec.stdout.on('data', (c) => {
      chunks.push(c);
      bytes += c.length;
      if (bytes >= wanted) {
        clearTimeout(timer);
        resolve();
      }
    });
    rec.on('exit', () => {
      clearTimeout(timer);
      if (bytes < wanted) reject(new Error(`parec ended after ${bytes} bytes: ${errors}`));
    });
  });
  rec.kill('SIGTERM');
  await endProcesses([rec.pid], { timeoutMs: 5000 });
  const all = Buffer.concat(chunks).subarray(0, wanted);
  return new Float32Array(all.buffer.slice(all.byteOffset, all.byteOffset + all.length));
}

// Amplitude of the `frequency` component of one channel (a single-bin Goertzel over the span).
export function toneAmplitude(interleaved, channels, channel, frequency, rate = 48000) {
  const n = Math.floor(interleaved.length / channels);
  const w = (2 * Math.PI * frequency) / rate;
  const coeff = 2 * Math.cos(w);
  let s1 = 0;
  let s2 = 0;
  for (let i = 0; i < n; i++) {
    const s0 = interleaved[i * channels + channel] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return (2 * Math.sqrt(Math.max(power, 0))) / n;
}

export function rms(samples) {
  let sum = 0;
  for (const s of samples) sum += s * s;
  return samples.length ? Math.sqrt(sum / samples.length) : 0;
}
