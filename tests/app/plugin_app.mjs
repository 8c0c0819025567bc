// A hosted plugin from the real interface: the project's test CLAP gain between the session's
// tone source and a null sink. The plugin node lists the scanned plugin, shows its parameters
// while the pipeline runs, and moving its gain to 0 silences the sink, back to 1 plays it again.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { TavrinApp, makeHome, waitFor } from '../support/tavrin_app.mjs';
import { captureSink, createSink, createToneSource, pactl, rms } from '../support/pipewire_session.mjs';

const step = (text) => console.error(`plugin app: ${text}`);
const SINK = `tavrin_plugin_out_${process.pid}`;
const SOURCE = `tavrin_plugin_tone_${process.pid}`;
const home = makeHome('plugin-app');
let app;
let tone;

const level = async () => {
  const got = await captureSink(SINK, 300);
  return rms(got.filter((_, i) => i % 2 === 0));
};

try {
  await createSink(SINK, 'Plugin test output');
  tone = await createToneSource(SOURCE, 'Plugin test tone');
  await pactl('set-default-sink', SINK);
  await pactl('set-default-source', SOURCE);

  const clapDir = join(process.env.TAVRIN_BINARY_DIR, 'tests', 'plugins', 'clap');
  app = await TavrinApp.launch({ ...home.env, CLAP_PATH: clapDir });
  await app.waitRoute('pipelines');
  const pipelineId = await app.newPipeline('blank', (document) => {
    document.nodes = [
      { id: 'mic', kind: 'microphone', position: { x: 0, y: 0 }, data: { deviceId: SOURCE } },
      { id: 'fx', kind: 'plugin', position: { x: 350, y: 0 }, data: { format: null, path: '', pluginId: '', bypassed: false, state: null } },
      { id: 'spk', kind: 'speaker', position: { x: 750, y: 0 }, data: { deviceId: SINK } },
    ];
    document.edges = [
      { id: 'a', source: 'mic', sourceHandle: 'ch1', target: 'fx', targetHandle: 'ch1' },
      { id: 'b', source: 'fx', sourceHandle: 'ch1', target: 'spk', targetHandle: 'ch1' },
    ];
  });
  await app.go(`/pipelines/${pipelineId}`, 'editor');

  const fx = '[data-node-frame="fx"]';
  // The first scan runs every installed bundle in a child of its own, one after another: minutes
  // on a loaded machine.
  await app.element(`${fx} button[aria-haspopup="listbox"]`, 'Select a plugin', 360000);
  await app.click(`${fx} button[aria-haspopup="listbox"]`);
  await app.click('[role="option"] button', 'Test Gain');
  await app.waitText('Test Gain', fx);
  step('plugin chosen from the scan');
  await app.click('button', 'Start');
  // Loaded once the status poll names it: its editor button enabled (before, it shows disabled),
  // or "No editor" for a plugin without one.
  await app.element(`${fx} button:not([disabled]), ${fx} p`, /^(Open editor|No editor)$/, 60000);
  await app.click(`${fx} [role="switch"]`, 'Show parameters');
  await app.element(`${fx} input[aria-label="Gain value"]`, '', 30000).catch(async (e) => {
    // What the face and the core held when the field did not come.
    console.error('plugin app: switch', await app.execute(
      'const s = document.querySelector(arguments[0]); return s && s.getAttribute("aria-checked");', [`${fx} [role="switch"]`]));
    console.error('plugin app: status', JSON.stringify(await app.invoke('plugin_status', { nodeId: 'fx' })));
    console.error('plugin app: params', JSON.stringify(await app.invoke('get_plugin_params', { nodeId: 'fx' })));
    throw e;
  });
  step('parameters shown');
  const heard = await waitFor('the tone through the plugin', async () => ((await level()) > 0.1 ? true : null), { timeoutMs: 30000, intervalMs: 100 });
  assert.ok(heard);
  // The field is found afresh for each edit: the panel may draw its fields again when the
  // parameters are read back, and an edit of a field no longer on the page goes nowhere.
  const setGain = async (text) => {
    const now = await app.element(`${fx} input[aria-label="Gain value"]`, '', 30000);
    const done = await app.execute('if (!arguments[0].isConnected) return false; arguments[0].focus(); arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event("input", { bubbles: true })); arguments[0].blur(); return true;', [now, text]);
    assert.ok(done, 'the gain field was on the page');
  };
  await setGain('0');
  await waitFor('silence at gain 0', async () => ((await level()) < 1e-3 ? true : null), { timeoutMs: 15000, intervalMs: 100 });
  step('gain 0 is heard as silence');
  await setGain('1');
  await waitFor('the tone back at gain 1', async () => ((await level()) > 0.1 ? true : null), { timeoutMs: 30000, intervalMs: 100 })
    .catch(async (e) => {
      // Whether the edit reached the core, or the sound did not come back after it.
      console.error('plugin app: params', JSON.stringify(await app.invoke('get_plugin_params', { nodeId: 'fx' })));
      throw e;
    });
  step('gain 1 is heard again');
  await app.click('button', 'Stop');
  await app.element('button', 'Start', 30000);
  console.log('plugin app: passed');
} catch (e) {
  console.error(app?.output ?? '');
  console.error(e);
  process.exitCode = 1;
} finally {
  await app?.quit();
  await tone?.stop();
  home.remove();
}
