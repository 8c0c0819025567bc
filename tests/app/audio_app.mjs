// Audio from the real interface: a pipeline made from a template (microphone → mute → speaker)
// started and stopped from its card on the pipelines page, heard on the session's null sink
// while it runs and not after; the logs page then shows the core's lines of that run. And the
// command gate as the page meets it.
import assert from 'node:assert/strict';
import { TavrinApp, makeHome, waitFor } from '../support/tavrin_app.mjs';
import { captureSink, createSink, createToneSource, pactl, rms } from '../support/pipewire_session.mjs';

const step = (text) => console.error(`audio app: ${text}`);
const SINK = `tavrin_app_out_${process.pid}`;
const SOURCE = `tavrin_app_tone_${process.pid}`;
const home = makeHome('audio-app');
let app;
let tone;

try {
  // The session's only devices, and its defaults: what the template's nodes open.
  await createSink(SINK, 'App test output');
  tone = await createToneSource(SOURCE, 'App test tone');
  await pactl('set-default-sink', SINK);
  await pactl('set-default-source', SOURCE);
  const silent = await captureSink(SINK, 300);
  assert.ok(rms(silent) < 1e-4, `the sink plays ${rms(silent)} before the pipeline`);

  app = await TavrinApp.launch(home.env);
  await app.waitRoute('pipelines');
  // The template's devices are the session's, as the picker would set them.
  const devices = { microphone: SOURCE, speaker: SINK };
  const pipelineId = await app.newPipeline('push-to-talk', (document) => {
    for (const node of document.nodes) if (devices[node.kind]) node.data.deviceId = devices[node.kind];
  });
  const card = `li[data-pipeline="${pipelineId}"]`;

  await app.click(`${card} button`, 'Start');
  await app.element(`${card} button`, 'Stop', 30000);
  step('started from the card');
  // The tone reaches the sink (wait for the stream to be linked, then measure a second).
  // Heard: the first channel carries the source's sine (its zero crossings at 880 a second;
  // a loaded machine may drop a block now and then, so no phase-exact measure).
  let measured;
  const heard = await waitFor('the tone on the sink', async () => {
    const got = await captureSink(SINK, 1000);
    const first = got.filter((_, i) => i % 2 === 0);
    const level = rms(first);
    const crossings = first.reduce((n, v, i) => n + (i > 0 && (v >= 0) !== (first[i - 1] >= 0) ? 1 : 0), 0);
    measured = { level, crossings };
    return level > 0.1 && Math.abs(crossings - 880) < 88 ? measured : null;
  }, { timeoutMs: 30000, intervalMs: 100 }).catch(async (e) => {
    const streams = await Promise.all(['sink-inputs', 'source-outputs'].map((k) => pactl('list', 'short', k)));
    throw new Error(`${e.message}: last heard ${JSON.stringify(measured)}; streams: ${streams.join(' | ')}`);
  });
  step(`heard on the sink: rms ${heard.level.toFixed(3)}, ${heard.crossings} zero crossings in a second`);

  await app.click(`${card} button`, 'Stop');
  await app.element(`${card} button`, 'Start', 30000);
  await waitFor('silence on the sink', async () => rms(await captureSink(SINK, 200)) < 1e-4, { timeoutMs: 15000, intervalMs: 100 });
  step('stopped: the sink is silent');

  // The logs page: the interface's activity lines of the run (the tone source and the sink's
  // monitor found, started, stopped); the frame's overlay (Ctrl+Shift+L): the core's own lines.
  await app.go('/logs', 'logs');
  for (const line of ['Discovered 2 inputs and 1 outputs', 'Pipeline started', 'Pipeline stopped']) {
    await app.waitText(line, 'ul[aria-label="Activity log"]');
  }
  await app.driver.sendKeys(await app.element('body'), '\uE009\uE008l');
  for (const line of ['starting pipeline nodes=3', 'pipeline started', 'pipeline stopped']) {
    await app.waitText(line, '[data-log-lines]');
  }
  step('the logs page and the overlay show the run');

  // The gate, as the page meets it: granted plugin commands reach their plugin, others are
  // refused naming the window, the opener keeps to its scope, application commands are not
  // gated and unknown names are not found.
  const cases = [
    ['plugin:os|platform', {}, { value: 'linux' }],
    ['plugin:window|hide', { label: 'main' }, { error: 'Command plugin:window|hide not allowed in window main' }],
    ['plugin:opener|open_path', { path: '/etc' }, { error: 'Command plugin:opener|open_path not allowed in window main' }],
    ['plugin:opener|open_url', { url: 'file:///etc/passwd' }, { error: 'not allowed to open url file:///etc/passwd' }],
    ['is_pipeline_running', {}, { value: false }],
    ['Is_pipeline_running', {}, { error: 'Command Is_pipeline_running not found' }],
  ];
  for (const [cmd, args, want] of cases) assert.deepEqual(await app.invoke(cmd, args), want, cmd);
  assert.match((await app.invoke('plugin:app|version')).value, /^\d+\.\d+\.\d+$/);
  assert.deepEqual(home.openedLinks(), []);
  step('gate');
  console.log('audio app: passed');
} catch (e) {
  console.error(app?.output ?? '');
  console.error(e);
  process.exitCode = 1;
} finally {
  await app?.quit();
  await tone?.stop();
  home.remove();
}
