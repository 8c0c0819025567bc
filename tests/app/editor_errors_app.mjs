// Errors on the nodes where they happen, in the running program: while a pipeline plays, its
// input file is deleted and its speaker's device goes away. The file's node says "File not found"
// in place of the file's format, and the speaker's node shows the core's error and that its
// device is not available, without a restart or a reload. Then a recording into a folder that is
// gone: the save dialog opens with the core's reason beside it, and once the dialog is cancelled
// the reason stays on the recording's node.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { TavrinApp, makeHome, output, waitFor } from '../support/tavrin_app.mjs';
import { createSink, createToneSource, dumpObjects, pactl } from '../support/pipewire_session.mjs';

const run = promisify(execFile);
const step = (text) => console.error(`editor errors app: ${text}`);
const SINK = `tavrin_err_sink_${process.pid}`;
const SOURCE = `tavrin_err_tone_${process.pid}`;
const home = makeHome('editor-errors-app');
const file = join(home.home, 'tone.wav');
let app;
let tone;

// Two seconds of a quiet 440 Hz tone, 16-bit stereo at 48 kHz.
function writeTone(path) {
  const frames = 96000;
  const data = Buffer.alloc(frames * 4);
  for (let i = 0; i < frames; i++) {
    const v = Math.round(Math.sin((2 * Math.PI * 440 * i) / 48000) * 4000);
    data.writeInt16LE(v, i * 4);
    data.writeInt16LE(v, i * 4 + 2);
  }
  const head = Buffer.alloc(44);
  head.write('RIFF', 0, 'latin1');
  head.writeUInt32LE(36 + data.length, 4);
  head.write('WAVEfmt ', 8, 'latin1');
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(2, 22);
  head.writeUInt32LE(48000, 24);
  head.writeUInt32LE(48000 * 4, 28);
  head.writeUInt16LE(4, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36, 'latin1');
  head.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([head, data]));
}

const frameText = (id) => app.execute(`return document.querySelector('[data-node-frame="${id}"]')?.innerText ?? ''`);

try {
  writeTone(file);
  await createSink(SINK, 'Errors test sink');
  tone = await createToneSource(SOURCE, 'Errors test tone');

  app = await TavrinApp.launch(home.env);
  await app.waitRoute('pipelines');
  const pipelineId = await app.newPipeline('blank', (document) => {
    document.nodes = [
      { id: 'mic', kind: 'microphone', position: { x: 0, y: 0 }, data: { deviceId: SOURCE } },
      { id: 'file', kind: 'audioFile', position: { x: 0, y: 400 }, data: { filePath: file, loopEnabled: true, volume: 1, autoStart: true } },
      { id: 'spk', kind: 'speaker', position: { x: 500, y: 0 }, data: { deviceId: SINK } },
    ];
    document.edges = [
      { id: 'e1', source: 'mic', sourceHandle: 'ch1', target: 'spk', targetHandle: 'ch1' },
      { id: 'e2', source: 'file', sourceHandle: 'ch1', target: 'spk', targetHandle: 'ch2' },
    ];
  });
  await app.go(`/pipelines/${pipelineId}`, 'editor');
  await app.element('[data-node-frame="spk"]');
  assert.ok(!(await frameText('spk')).includes('Selected device not available'), 'the sink is there at first');

  await app.click('button', 'Start');
  await app.element('button', 'Stop', 30000);
  await app.waitText('48 kHz', '[data-node-frame="file"]', 30000);
  step('playing');

  rmSync(file);
  await app.waitText('File not found', '[data-node-frame="file"]', 20000);
  assert.ok(!(await frameText('file')).includes('48 kHz'), 'the format of a file that is gone is not shown');
  step('the deleted file is told on its node');

  // The sink goes away as an unplugged device does: its node is destroyed on the server.
  const objects = await dumpObjects();
  const sink = objects.findLast((o) => o.type === 'PipeWire:Interface:Node' && o.info?.props?.['node.name'] === SINK);
  assert.ok(sink, `${SINK} on the server`);
  const destroyed = await run('pw-cli', ['destroy', String(sink.id)], { timeout: 15000 });
  assert.ok(!/Error/.test(destroyed.stdout + destroyed.stderr), destroyed.stdout + destroyed.stderr);
  await waitFor(`${SINK} gone`, async () => !(await pactl('list', 'short', 'sinks')).includes(SINK), { timeoutMs: 10000 });
  await app.waitText('Selected device not available', '[data-node-frame="spk"]', 20000);
  await waitFor('the core\'s error on the speaker', () =>
    app.execute(`return (document.querySelector('[data-node-error="spk"]')?.textContent ?? '').trim().length > 0`), { timeoutMs: 20000 });
  step(`the speaker says: ${await app.execute(`return document.querySelector('[data-node-error="spk"]').textContent.trim()`)}`);
  assert.equal(await app.execute(`return document.querySelector('[data-node-error="mic"]')`), null, 'the microphone has no error');

  await app.click('button', 'Stop');
  await app.element('button', 'Start', 30000);
  step('stopped');

  const gone = join(home.home, 'gone', 'take.wav');
  const recordingId = await app.newPipeline('blank', (document) => {
    document.nodes = [
      { id: 'mic', kind: 'microphone', position: { x: 0, y: 0 }, data: { deviceId: SOURCE } },
      { id: 'rec', kind: 'fileRecording', position: { x: 500, y: 0 },
        data: { filePath: gone, format: { kind: 'wav', bitDepth: 'f32' }, allowOverwrite: false, channels: 2 } },
    ];
    document.edges = [{ id: 'e1', source: 'mic', sourceHandle: 'ch1', target: 'rec', targetHandle: 'ch1' }];
  });
  await app.go(`/pipelines/${recordingId}`, 'editor');
  await app.element('[data-node-frame="rec"]');
  await app.click('button', 'Start');
  const dialogs = async () => {
    try {
      return (await output(home.env, 'xdotool', 'search', '--onlyvisible', '--name', '^Save recording$')).split('\n').filter(Boolean);
    } catch {
      return []; // xdotool exits 1 while nothing matches
    }
  };
  const [dialog] = await waitFor('the save dialog', async () => {
    const open = await dialogs();
    return open.length ? open : null;
  }, { timeoutMs: 30000 });
  const reason = 'directory does not exist';
  await waitFor('the reason beside the open dialog', () =>
    app.execute(`return document.body.innerText.includes('Choose where to save the recording: ${reason}')`), { timeoutMs: 10000 });
  step('the save dialog opened with its reason');
  // Cancelled as a user does; a loaded machine may lose the key, so it is pressed until the dialog goes.
  await waitFor('the dialog cancelled', async () => {
    if (!(await dialogs()).length) return true;
    await output(home.env, 'xdotool', 'windowactivate', '--sync', dialog).catch(() => {});
    await output(home.env, 'xdotool', 'key', '--clearmodifiers', 'Escape').catch(() => {});
    return false;
  }, { timeoutMs: 30000, intervalMs: 500 });
  await waitFor('the reason on the recording\'s node', () =>
    app.execute(`return (document.querySelector('[data-node-error="rec"]')?.textContent ?? '').includes('${reason}')`), { timeoutMs: 10000 });
  assert.ok(await app.element('button', 'Start', 10000), 'nothing runs after the dialog was cancelled');
  step('cancelled: the reason stays on the node');
  console.log('editor errors app: passed');
} catch (e) {
  console.error(app?.output ?? '');
  console.error(e);
  process.exitCode = 1;
} finally {
  await app?.quit();
  await tone?.stop();
  home.remove();
}
