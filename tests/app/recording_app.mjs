// A recording from the real interface: a microphone (the session's tone source) into a file
// recording node set to 16-bit WAV at a path in the test's home, started and stopped from the
// editor. The file is written where the node says, as a 16-bit stereo WAV, and the size the
// node estimates from the recorder's progress is within 5 % of the file on disk.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { TavrinApp, makeHome, waitFor } from '../support/tavrin_app.mjs';
import { createToneSource, pactl } from '../support/pipewire_session.mjs';

const step = (text) => console.error(`recording app: ${text}`);
const SOURCE = `tavrin_rec_tone_${process.pid}`;
const home = makeHome('recording-app');
const target = join(home.home, 'take.wav');
let app;
let tone;

const UNITS = { B: 1, KB: 1024, MB: 1024 ** 2, GB: 1024 ** 3 };
const bytesOf = (text) => {
  const m = /^([\d.]+) (B|KB|MB|GB)$/.exec(text.trim());
  assert.ok(m, `a size text: ${text}`);
  return Number(m[1]) * UNITS[m[2]];
};

try {
  tone = await createToneSource(SOURCE, 'Recording test tone');
  await pactl('set-default-source', SOURCE);

  app = await TavrinApp.launch(home.env);
  await app.waitRoute('pipelines');
  const pipelineId = await app.newPipeline('blank', (document) => {
    document.nodes = [
      { id: 'mic', kind: 'microphone', position: { x: 0, y: 0 }, data: { deviceId: SOURCE } },
      { id: 'rec', kind: 'fileRecording', position: { x: 400, y: 0 },
        data: { filePath: target, format: { kind: 'wav', bitDepth: 'i16' }, allowOverwrite: false, channels: 2 } },
    ];
    document.edges = [1, 2].map((k) => ({ id: `e${k}`, source: 'mic', sourceHandle: 'ch1', target: 'rec', targetHandle: `ch${k}` }));
  });
  await app.go(`/pipelines/${pipelineId}`, 'editor');
  const rec = '[data-node-frame="rec"]';
  await app.waitText('WAV PCM 16-bit · stereo', rec);

  await app.click('button', 'Start');
  await app.waitText('● REC', rec, 30000);
  step('recording');
  // About three seconds of audio, by the recorder's own count.
  await waitFor('3 s recorded', async () => {
    const clock = await app.execute(`return document.querySelector('${rec} [data-role="clock"]')?.textContent ?? ''`);
    const [m, s] = clock.split(':').map(Number);
    return m * 60 + s >= 3;
  }, { timeoutMs: 30000, intervalMs: 100 });
  await app.click('button', 'Stop');
  await app.element('button', 'Start', 30000);
  await waitFor('the recorder to finish', async () => existsSync(target) && statSync(target).size > 44, { timeoutMs: 15000 });
  // The last progress of the run fixes the estimate; the file is complete once its size holds.
  let size = -1;
  await waitFor('the file to settle', async () => {
    const now = statSync(target).size;
    const same = now === size;
    size = now;
    return same;
  }, { timeoutMs: 15000, intervalMs: 300 });
  const shown = await app.execute(`return document.querySelector('${rec} [data-role="size"]').textContent`);
  const estimate = bytesOf(shown);
  step(`file ${size} bytes, estimate "${shown}"`);
  assert.ok(Math.abs(estimate - size) / size <= 0.05, `estimate ${shown} against ${size} bytes on disk`);

  const head = readFileSync(target).subarray(0, 44);
  assert.equal(head.toString('latin1', 0, 4), 'RIFF');
  assert.equal(head.toString('latin1', 8, 12), 'WAVE');
  assert.equal(head.readUInt16LE(20), 1, 'PCM');
  assert.equal(head.readUInt16LE(22), 2, 'two channels');
  assert.equal(head.readUInt32LE(24), 48000);
  assert.equal(head.readUInt16LE(34), 16, '16-bit');
  console.log('recording app: passed');
} catch (e) {
  console.error(app?.output ?? '');
  console.error(e);
  process.exitCode = 1;
} finally {
  await app?.quit();
  await tone?.stop();
  home.remove();
}
