// The real application driven by WebKitWebDriver under Xvfb, through the page's own bridge: a
// pipeline from a generated tone through a gain to a WAV recording is started and stopped, its
// "audio://…" events reach the page, the recording holds the tone at the gain's level and
// "get_logs" returns the run's records; the command gate refuses what window "main" is not
// granted, and a page of another origin reaches nothing.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { writeToneWav } from '../support/wav.mjs';
import { Driver, freePort, waitFor } from '../support/webdriver.mjs';

const binaryDir = process.env.TAVRIN_BINARY_DIR;
const binary = join(binaryDir, 'tavrin');
const home = mkdtempSync(join(tmpdir(), 'tavrin-pipeline-e2e-'));
const env = {
  ...process.env,
  HOME: home,
  XDG_DATA_HOME: join(home, 'data'),
  XDG_CONFIG_HOME: join(home, 'config'),
  XDG_CACHE_HOME: join(home, 'cache'),
  NO_COLOR: '1',
  MESA_SHADER_CACHE_DISABLE: 'true',
};
mkdirSync(join(home, 'config'), { recursive: true });

const step = (text) => console.error(`pipeline e2e: ${text}`);

const RATE = 48000;
const AMPLITUDE = 0.5;
const GAIN_DB = -6;
const EXPECTED_PEAK = AMPLITUDE * 10 ** (GAIN_DB / 20); // 0.2506

// The samples of a PCM (16, 24, 32 bit) or 32-bit float WAV file, interleaved, as numbers in [-1, 1].
function readWav(path) {
  const b = readFileSync(path);
  assert.equal(b.toString('latin1', 0, 4), 'RIFF');
  assert.equal(b.toString('latin1', 8, 12), 'WAVE');
  let fmt;
  let at = 12;
  while (at + 8 <= b.length) {
    const id = b.toString('latin1', at, at + 4);
    const size = b.readUInt32LE(at + 4);
    const body = at + 8;
    if (id === 'fmt ') {
      let code = b.readUInt16LE(body);
      if (code === 0xfffe) code = b.readUInt16LE(body + 24);
      fmt = { code, channels: b.readUInt16LE(body + 2), rate: b.readUInt32LE(body + 4), bits: b.readUInt16LE(body + 14) };
    } else if (id === 'data') {
      assert.ok(fmt, 'fmt chunk before data');
      const width = fmt.bits / 8;
      const count = Math.floor(Math.min(size, b.length - body) / width);
      const samples = new Float64Array(count);
      for (let i = 0; i < count; i++) {
        const p = body + i * width;
        if (fmt.code === 3) samples[i] = b.readFloatLE(p);
        else if (fmt.bits === 16) samples[i] = b.readInt16LE(p) / 32768;
        else if (fmt.bits === 24) samples[i] = b.readIntLE(p, 3) / 8388608;
        else samples[i] = b.readInt32LE(p) / 2147483648;
      }
      return { ...fmt, samples };
    }
    at = body + size + (size & 1);
  }
  throw new Error('no data chunk');
}

const tone = join(home, 'tone.wav');
const recording = join(home, 'recording.wav');
// Ten seconds of tone: longer than the test lets the recording run.
writeToneWav(tone, { seconds: 10, amplitude: AMPLITUDE, rate: RATE });
const graph = {
  nodes: [
    { id: 'file', kind: 'audioFile', data: { filePath: tone } },
    { id: 'gain', kind: 'gain', data: { gainDb: GAIN_DB } },
    { id: 'rec', kind: 'fileRecording', data: { filePath: recording } },
  ],
  edges: [
    { id: 'e1', source: 'file', target: 'gain' },
    { id: 'e2', source: 'gain', target: 'rec' },
  ],
};

// Calls a command through the page's bridge; resolves to {value} or {error}.
const invoke = (driver, cmd, args = {}) =>
  driver.executeAsync(
    `const [cmd, args, done] = arguments;
     window.__TAVRIN__.invoke(cmd, args).then((value) => done({ value }), (error) => done({ error }));`,
    [cmd, args],
  );

// The application's process, from its visible main window.
function appProcess() {
  const ids = execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Tavrin$'], { env, encoding: 'utf8', timeout: 10000 })
    .split('\n').filter(Boolean);
  return ids.length === 1 ? Number(execFileSync('xdotool', ['getwindowpid', ids[0]], { env, encoding: 'utf8' }).trim()) : null;
}

const driver = new Driver(await freePort(), env);
let appPid;

try {
  await driver.ready();
  await driver.newSession(binary, ['--automation']);
  await waitFor('the interface', () =>
    driver.execute("return document.querySelector('main[data-route]') !== null && !!window.__TAVRIN__"), { timeoutMs: 30000 });
  appPid = await waitFor('the main window', () => {
    try { return appProcess(); } catch { return null; } // xdotool exits 1 while nothing matches
  }, { timeoutMs: 30000 });
  step('interface loaded');

  // Every "audio://…" event the page receives.
  await driver.execute(`window.__audioEvents = [];
    for (const name of ['audio://state', 'audio://meter']) {
      window.__TAVRIN__.listen(name, (e) => window.__audioEvents.push({ event: e.event, payload: e.payload }));
    }
    return null;`);

  assert.deepEqual(await invoke(driver, 'stop_pipeline'), { value: null });
  assert.deepEqual(await invoke(driver, 'is_pipeline_running'), { value: false });
  assert.deepEqual(await invoke(driver, 'reconcile_pipeline', { graph }), { error: 'not running' });
  assert.deepEqual(await invoke(driver, 'start_pipeline', { graph }), {
    error: 'invalid args `pipelineId` for command `start_pipeline`: command start_pipeline missing required key pipelineId',
  });
  assert.deepEqual(await invoke(driver, 'clear_logs'), { value: null });

  assert.deepEqual(await invoke(driver, 'start_pipeline', { pipelineId: 'e2e-pipeline', graph }), { value: null });
  step('pipeline started');
  assert.deepEqual(await invoke(driver, 'active_pipeline_id'), { value: 'e2e-pipeline' });
  assert.deepEqual(await invoke(driver, 'start_pipeline', { pipelineId: 'again', graph: { ...graph, nodes: graph.nodes.map((n) => n.id === 'rec' ? { ...n, data: { filePath: join(home, 'other.wav') } } : n) } }),
    { error: 'already running' });
  assert.deepEqual(await invoke(driver, 'reconcile_pipeline', { graph }), { value: null });
  const events = await waitFor('state and meter events', async () => {
    const got = await driver.execute('return window.__audioEvents;');
    return got.some((e) => e.event === 'audio://meter') ? got : null;
  });
  // The first stop, with nothing running, told the page too.
  assert.deepEqual(events.filter((e) => e.event === 'audio://state'), [
    { event: 'audio://state', payload: { kind: 'stopped' } },
    { event: 'audio://state', payload: { kind: 'started', pipelineId: 'e2e-pipeline' } },
  ]);

  // A second of audio in the file (at the widest sample format), then stop.
  await waitFor('a second of recording', () => existsSync(recording) && statSync(recording).size > 44 + RATE * 2 * 4,
    { timeoutMs: 30000 });
  assert.deepEqual(await invoke(driver, 'stop_pipeline'), { value: null });
  await waitFor('the stopped event', async () => {
    const got = await driver.execute("return window.__audioEvents.filter((e) => e.event === 'audio://state');");
    return got.length === 3 && got[2].payload.kind === 'stopped' && Object.keys(got[2].payload).length === 1;
  });
  assert.deepEqual(await invoke(driver, 'is_pipeline_running'), { value: false });
  step('pipeline stopped');

  const wav = readWav(recording);
  assert.equal(wav.rate, RATE);
  assert.equal(wav.channels, 2);
  assert.ok(wav.samples.length >= RATE * 2 * (16 / wav.bits), `${wav.samples.length} samples of ${wav.bits} bits`);
  // From the first sound to the last, whole cycles of the tone at the gain's level (a loaded
  // machine may start the file a little after the recorder).
  const audible = (s) => Math.abs(s) > 0.01;
  const first = wav.samples.findIndex(audible);
  const last = wav.samples.findLastIndex(audible);
  assert.ok(first >= 0 && last - first >= RATE, `sound from ${first} to ${last}`);
  const cycle = 2 * (RATE / 440); // interleaved samples per period: 218.18
  const cycles = Math.floor((last - first) / cycle);
  const body = wav.samples.subarray(first, first + Math.round(cycles * cycle));
  let peak = 0;
  let sumSquares = 0;
  for (const s of body) {
    peak = Math.max(peak, Math.abs(s));
    sumSquares += s * s;
  }
  const rms = Math.sqrt(sumSquares / body.length);
  assert.ok(Math.abs(peak - EXPECTED_PEAK) < 0.01, `peak ${peak}, expected ${EXPECTED_PEAK}`);
  assert.ok(Math.abs(rms - EXPECTED_PEAK / Math.SQRT2) < 0.01, `rms ${rms}, expected ${EXPECTED_PEAK / Math.SQRT2}`);
  step(`recording holds the tone: peak ${peak.toFixed(4)}, rms ${rms.toFixed(4)}`);

  // The run's records, oldest first.
  const logs = await invoke(driver, 'get_logs');
  assert.ok(Array.isArray(logs.value), JSON.stringify(logs));
  const messages = logs.value.map((l) => l.message);
  const at = (text) => messages.findIndex((m) => m.startsWith(text));
  for (const text of ['starting pipeline nodes=3', 'pipeline built and running', 'pipeline started', 'reconciling pipeline nodes=3',
    'stopping pipeline', 'pipeline torn down', 'pipeline stopped']) {
    assert.ok(at(text) >= 0, `no record "${text}" in ${JSON.stringify(messages)}`);
  }
  assert.ok(at('starting pipeline') < at('pipeline started') && at('pipeline started') < at('stopping pipeline'));
  assert.deepEqual(Object.keys(logs.value[0]), ['at', 'level', 'target', 'message']);
  step('get_logs returns the run');

  // The gate: commands window "main" is not granted are refused; granted ones pass it and reach
  // their plugin (a window that does not exist is its own answer), unknown names the command table.
  assert.deepEqual(await invoke(driver, 'plugin:window|hide'), { error: 'Command plugin:window|hide not allowed in window main' });
  assert.deepEqual(await invoke(driver, 'plugin:opener|open_path', { path: '/etc' }),
    { error: 'Command plugin:opener|open_path not allowed in window main' });
  assert.deepEqual(await invoke(driver, 'plugin:window|minimize', { label: 'nope' }), { error: 'window not found: nope' });
  assert.deepEqual(await invoke(driver, 'Get_logs'), { error: 'Command Get_logs not found' });

  // A page of another origin in the window gets no bridge, and what it posts itself is refused.
  await driver.navigate('about:blank');
  assert.equal(await driver.execute('return typeof window.__TAVRIN__'), 'undefined');
  const foreign = await driver.executeAsync(`const done = arguments[0];
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavrin;
    if (!h) { done({ handler: false }); return; }
    h.postMessage(JSON.stringify({ key: 'x', cmd: 'get_logs' })).then((v) => done({ reply: JSON.parse(v) }), (e) => done({ error: String(e) }));`);
  if (foreign.reply) assert.deepEqual(foreign.reply, { ok: false, error: "invocation refused: the page is not the application's own" });
  else assert.equal(foreign.handler, false);
  step(`gate and origins (foreign page: ${foreign.reply ? 'its post refused' : 'no message handler'})`);

  await driver.deleteSession();
  await waitFor('the application to exit', () => {
    if (!existsSync(`/proc/${appPid}`)) return true;
    return readFileSync(`/proc/${appPid}/stat`, 'utf8').split(' ')[2] === 'Z';
  });
  console.log('pipeline e2e: passed');
} catch (e) {
  console.error(driver.output);
  console.error(e);
  process.exitCode = 1;
} finally {
  await driver.deleteSession().catch(() => {});
  if (appPid && existsSync(`/proc/${appPid}`)) {
    try {
      process.kill(appPid, 'SIGKILL');
    } catch {}
  }
  driver.stop();
  try {
    rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  } catch (e) {
    console.error(`pipeline e2e: could not remove ${home}: ${e.message}`); // web processes may still be writing
  }
}
