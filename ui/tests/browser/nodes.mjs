// The node faces on the editor's canvas with the fake core: what each writes into its node,
// what it sends live, and what it shows of the events the core emits.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { fakeCoreScript, launchBrowser, openPage, startServer } from '../kit/browser-kit.mjs';
import { openEditor as openEditorPage, openList, PIPELINE, until } from '../kit/editor-kit.mjs';

let script;
let browser;
let server;
before(async () => {
  script = await fakeCoreScript();
  browser = await launchBrowser();
  server = startServer(process.env.TAVRIN_UI_PACK);
});
after(async () => {
  await server?.stop();
  await browser?.close();
});

const withNodes = (nodes, edges = []) => ({ ...PIPELINE, nodes, edges });
const LIVE = { update_effect: { value: null }, set_input_volume: { value: null } };
const open = (nodes, options = {}) =>
  openEditorPage(browser.context, script, server, { ...options, pipeline: withNodes(nodes, options.edges), answers: { ...LIVE, ...options.answers } });
const callsOf = (page, cmd) => page.evaluate((c) => window.__fakeCore.callsOf(c).map((x) => x.args), cmd);
const storedNode = (page, id) =>
  page.evaluate((n) => window.__fakeCore.savedFile('pipelines.json')['pipeline:p'].nodes.find((x) => x.id === n), id);
const frame = (page, id) => page.locator(`[data-node-frame="${id}"]`);
const saved = (page, id, check) =>
  until(page, ([n, src]) => {
    const node = window.__fakeCore.savedFile('pipelines.json')['pipeline:p'].nodes.find((x) => x.id === n);
    return !!node && new Function('data', `return ${src}`)(node.data);
  }, [id, check]);

describe('effect faces', () => {
  it('a gain change and the bypass button are stored and sent live with only their keys', async () => {
    const { page, errors } = await open([{ id: 'g', kind: 'gain', position: { x: 0, y: 0 }, data: { gainDb: 0, bypassed: false } }]);
    const value = frame(page, 'g').getByLabel('Level value');
    await value.fill('30');
    await value.press('Enter');
    await until(page, () => window.__fakeCore.callsOf('update_effect').length === 1);
    await frame(page, 'g').getByTitle('Engaged -- click to bypass').click();
    await until(page, () => window.__fakeCore.callsOf('update_effect').length === 2);
    assert.deepEqual(await callsOf(page, 'update_effect'), [
      { nodeId: 'g', data: { gainDb: 24 } },
      { nodeId: 'g', data: { bypassed: true } },
    ]);
    await frame(page, 'g').getByTitle('Bypassed -- click to engage').waitFor();
    await page.clock.runFor(500);
    await saved(page, 'g', 'data.gainDb === 24 && data.bypassed === true');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a declick record without a width shows 2 ms and sends nothing until its slider moves', async () => {
    const { page, errors } = await open([{ id: 'd', kind: 'declick', position: { x: 0, y: 0 }, data: { sensitivity: 0.5 } }]);
    assert.equal(await frame(page, 'd').getByLabel('Max width value').inputValue(), '2.0 ms');
    assert.equal(await frame(page, 'd').getByLabel('Sensitivity value').inputValue(), '50%');
    await page.clock.runFor(1000);
    assert.deepEqual(await callsOf(page, 'update_effect'), []);
    assert.equal((await storedNode(page, 'd')).data.maxWidthMs, undefined);
    await frame(page, 'd').getByRole('slider', { name: 'Max width' }).focus();
    await page.keyboard.press('ArrowUp');
    await until(page, () => window.__fakeCore.callsOf('update_effect').length === 1);
    assert.deepEqual(await callsOf(page, 'update_effect'), [{ nodeId: 'd', data: { maxWidthMs: 2.1 } }]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a preset applies its whole patch in one update, saves under a fresh name and deletes again', async () => {
    const taken = { id: 'u1', kind: 'saturator', name: 'vocal CHAIN', data: { thresholdDb: -1, driveDb: 1 }, createdAt: 5, version: 1 };
    const { page, errors } = await open([{ id: 's', kind: 'saturator', position: { x: 0, y: 0 }, data: { thresholdDb: -0.3, driveDb: 0, bypassed: true } }], {
      stores: { 'presets.json': { 'preset:u1': taken } },
    });
    // At the fitted zoom the open list runs past the bottom of the pane: a user zooms out to reach
    // its footer (clicked there anyway, playwright scrolls the canvas, which the flow scrolls back).
    for (let i = 0; i < 2; i++) await page.getByRole('button', { name: 'Zoom Out' }).click();
    // Closed lists stay in the page while their exit plays on the paused clock: the picker is its own button.
    const picker = frame(page, 's').locator('button[aria-haspopup="listbox"]');
    await openList(page, picker);
    await page.getByRole('option').getByText('Tape Drive', { exact: true }).click();
    await until(page, () => window.__fakeCore.callsOf('update_effect').length === 1);
    await page.clock.runFor(100);
    assert.deepEqual(await callsOf(page, 'update_effect'), [{ nodeId: 's', data: { thresholdDb: -3, driveDb: 10 } }]);
    // Shown while it matches, whatever the bypass.
    assert.equal((await picker.textContent()).trim(), 'Tape Drive');
    await openList(page, picker);
    await page.getByRole('button', { name: 'Save current settings' }).click();
    const dialog = page.getByRole('dialog', { name: 'Save preset' });
    await dialog.getByLabel('Preset name').fill('  Vocal chain ');
    await dialog.getByText('A preset with this name already exists.').waitFor();
    assert.equal(await dialog.getByRole('button', { name: 'Save' }).isDisabled(), true);
    await dialog.getByLabel('Preset name').fill('Warm tape');
    await dialog.getByText('Available in every pipeline.').waitFor();
    await dialog.getByLabel('Preset name').press('Enter');
    await until(page, () => document.querySelector('[data-node-frame="s"] button[aria-haspopup="listbox"]').textContent.trim() === 'Warm tape *');
    const file = await page.evaluate(() => window.__fakeCore.savedFile('presets.json'));
    const mine = Object.values(file).find((p) => p.name === 'Warm tape');
    assert.deepEqual(mine.data, { thresholdDb: -3, driveDb: 10 });
    assert.equal(mine.kind, 'saturator');
    await openList(page, picker);
    const pane = await page.getByRole('region', { name: 'Flow editor' }).boundingBox();
    const bin = await page.getByRole('button', { name: 'Delete this preset' }).boundingBox();
    assert.ok(bin.y >= pane.y && bin.y + bin.height <= pane.y + pane.height, 'the whole list lies inside the pane');
    await page.getByRole('button', { name: 'Delete this preset' }).click();
    await until(page, () => document.querySelector('[data-node-frame="s"] button[aria-haspopup="listbox"]').textContent.trim() === 'Tape Drive');
    assert.equal(Object.keys(await page.evaluate(() => window.__fakeCore.savedFile('presets.json'))).length, 1);
    await page.clock.runFor(300);
    await picker.click();
    await page.getByRole('button', { name: 'Save current settings' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Delete this preset' }).count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('an equaliser fader sends all ten bands on every pointer move, clamped at its ends', async () => {
    const { page, errors } = await open([{ id: 'q', kind: 'eq', position: { x: 0, y: 0 }, data: { gainsDb: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0] } }]);
    const fader = frame(page, 'q').getByRole('slider', { name: '1000 Hz' });
    const box = await fader.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height * 0.25);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2, box.y - 50);
    await page.mouse.up();
    await until(page, () => window.__fakeCore.callsOf('update_effect').length >= 2);
    const sent = await callsOf(page, 'update_effect');
    assert.deepEqual(sent[0], { nodeId: 'q', data: { gainsDb: [0, 0, 0, 0, 0, 9, 0, 0, 0, 0] } });
    assert.deepEqual(sent.at(-1), { nodeId: 'q', data: { gainsDb: [0, 0, 0, 0, 0, 18, 0, 0, 0, 0] } });
    const field = frame(page, 'q').getByLabel('64 Hz value');
    await field.fill('-25');
    await field.press('Enter');
    await until(page, () => window.__fakeCore.callsOf('update_effect').at(-1).args.data.gainsDb[1] === -18);
    assert.equal(await frame(page, 'q').getByRole('slider', { name: '1000 Hz' }).getAttribute('aria-valuenow'), '18');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("shows the compressor's gain reduction and the gate's state from the core's events for their own node", async () => {
    const { page, errors } = await open([
      { id: 'c', kind: 'compressor', position: { x: 0, y: 0 }, data: { thresholdDb: -18, ratio: 3, attackMs: 10, releaseMs: 100, kneeDb: 6, makeupDb: 0 } },
      { id: 'n', kind: 'noiseGate', position: { x: 400, y: 0 }, data: { thresholdDb: -40, rangeDb: -40, attackMs: 1, holdMs: 50, releaseMs: 200 } },
    ]);
    await until(page, () => window.__fakeCore.listenerCount('audio://gr') >= 2);
    await page.evaluate(() => window.__fakeCore.emit('audio://gr', { nodeId: 'c', grLin: 0 }));
    await page.evaluate(() => window.__fakeCore.emit('audio://gr', { nodeId: 'n', grLin: 0.5 }));
    await page.clock.runFor(100);
    assert.equal(await frame(page, 'c').locator('[data-role="gr-value"]').textContent(), '-120.0');
    assert.equal(await frame(page, 'n').locator('[data-role="gate-lights"]').getAttribute('data-state'), 'hold');
    await page.evaluate(() => window.__fakeCore.emit('audio://gr', { nodeId: 'other', grLin: 0.1 }));
    await page.clock.runFor(100);
    assert.equal(await frame(page, 'n').locator('[data-role="gate-lights"]').getAttribute('data-state'), 'hold');
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('mute', () => {
  it('binds a global shortcut, toggles on its presses, and with push-to-talk holds the voice open while pressed', async () => {
    const { page, errors } = await open(
      [{ id: 'm', kind: 'mute', position: { x: 0, y: 0 }, data: { muted: false, cueEnabled: true, cueDeviceId: 'spk', cueVolume: 50 } }],
      {
        answers: {
          'plugin:global-shortcut|register': { value: null },
          'plugin:global-shortcut|unregister': { value: null },
          play_cue: { value: null },
          list_output_devices: { value: [{ id: 'spk', name: 'Desk speakers', kind: 'output' }] },
        },
      },
    );
    await frame(page, 'm').getByRole('button', { name: 'Bind key' }).click();
    await frame(page, 'm').getByText('Press a key...').waitFor();
    await page.keyboard.press('Control+Shift+KeyM');
    await frame(page, 'm').getByText('⌃ ⇧ M').waitFor();
    await until(page, () => window.__fakeCore.callsOf('plugin:global-shortcut|register').length === 1);
    const [registration] = await callsOf(page, 'plugin:global-shortcut|register');
    assert.deepEqual(registration.shortcuts, ['Control+Shift+KeyM']);
    const channel = registration.handler.replace('__CHANNEL__:', '');
    const press = (state) => page.evaluate(([c, s]) => window.__fakeCore.emit(c, { state: s }), [channel, state]);
    await press('Pressed');
    await until(page, () => window.__fakeCore.callsOf('update_effect').length === 1);
    await press('Released');
    await page.clock.runFor(50);
    assert.deepEqual(await callsOf(page, 'update_effect'), [{ nodeId: 'm', data: { muted: true } }]);
    assert.deepEqual(await callsOf(page, 'play_cue'), [{ deviceId: 'spk', muted: true, gain: 0.5, beep: false }]);
    await frame(page, 'm').getByText('MUTED').waitFor();

    await frame(page, 'm').getByRole('switch', { name: 'Push-to-talk' }).click();
    await until(page, () => window.__fakeCore.callsOf('plugin:global-shortcut|register').length === 2);
    const second = (await callsOf(page, 'plugin:global-shortcut|register'))[1].handler.replace('__CHANNEL__:', '');
    // The old registration is dead: its late presses change nothing.
    await press('Pressed');
    await page.clock.runFor(50);
    assert.equal((await callsOf(page, 'update_effect')).length, 1);
    await page.evaluate((c) => window.__fakeCore.emit(c, { state: 'Pressed' }), second);
    await until(page, () => window.__fakeCore.callsOf('update_effect').length === 2);
    await page.evaluate((c) => window.__fakeCore.emit(c, { state: 'Released' }), second);
    await until(page, () => window.__fakeCore.callsOf('update_effect').length === 3);
    assert.deepEqual((await callsOf(page, 'update_effect')).slice(1), [
      { nodeId: 'm', data: { muted: false } },
      { nodeId: 'm', data: { muted: true } },
    ]);
    assert.deepEqual((await callsOf(page, 'play_cue')).slice(1).map((c) => [c.muted, c.beep]), [[false, true], [true, true]]);
    await page.clock.runFor(500);
    await saved(page, 'm', "data.hotkey === 'Control+Shift+KeyM' && data.pushToTalk === true");
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('shows a refused registration and keeps the stored key', async () => {
    const { page, errors } = await open([{ id: 'm', kind: 'mute', position: { x: 0, y: 0 }, data: { muted: false, hotkey: 'F5' } }], {
      answers: {
        'plugin:global-shortcut|register': { error: 'HotKey already registered' },
        'plugin:global-shortcut|unregister': { value: null },
      },
    });
    await frame(page, 'm').getByText('HotKey already registered').waitFor();
    assert.equal(await frame(page, 'm').locator('[data-role="hotkey"]').textContent().then((t) => t.trim()), 'F5');
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('inputs and outputs', () => {
  const MARKUP = '<img src=x onerror="window.__owned=1">';

  it('shows device and application names with markup as text, and runs none of it', async () => {
    const { page, errors } = await open(
      [
        { id: 'mic', kind: 'microphone', position: { x: 0, y: 0 }, data: { deviceId: 'in1' } },
        { id: 'app', kind: 'appAudio', position: { x: 300, y: 0 }, data: { bundleId: 'b1', volume: 1 } },
      ],
      {
        answers: {
          list_input_devices: { value: [{ id: 'in1', name: MARKUP, kind: 'input' }] },
          list_audio_applications: { value: [{ bundleId: 'b1', name: MARKUP }] },
          get_app_icons: { value: {} },
          device_info: { value: { sampleRate: 44100, channels: 6, sampleFormat: 'f32' } },
          get_device_volume: { value: null },
          watch_device_volume: { value: null },
          unwatch_device_volume: { value: null },
        },
      },
    );
    await frame(page, 'mic').getByText(MARKUP, { exact: true }).waitFor();
    await frame(page, 'app').getByText(MARKUP, { exact: true }).waitFor();
    await frame(page, 'mic').getByText('44.1 kHz · 6 ch · f32').waitFor();
    await frame(page, 'mic').getByText('Input gain not adjustable for this device').waitFor();
    // Six channels give six outputs, ch1 to ch6.
    assert.equal(await frame(page, 'mic').locator('[data-channel]').count(), 6);
    assert.equal(await page.locator(`[data-node-frame="mic"] img, [data-node-frame="app"] img`).count(), 0);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a speaker follows its device volume, drops a report within 200 ms of its own set and notes a meter before the volume', async () => {
    const { page, errors } = await open([{ id: 'spk', kind: 'speaker', position: { x: 0, y: 0 }, data: { deviceId: 'out1' } }], {
      answers: {
        list_output_devices: { value: [{ id: 'out1', name: 'Desk', kind: 'output' }] },
        device_info: { value: { sampleRate: 48000, channels: 2, sampleFormat: 's16' } },
        watch_device_volume: { value: null },
        unwatch_device_volume: { value: null },
      },
      init: () => {
        // A device whose volume reads back as set, with no dB figure.
        let scalar = 0.5;
        window.__fakeCore.answer('get_device_volume', () => ({ scalar, db: null }));
        window.__fakeCore.answer('set_device_volume', (a) => ((scalar = a.scalar), null));
      },
    });
    const value = frame(page, 'spk').getByLabel('Volume value');
    await until(page, () => document.querySelector('[data-node-frame="spk"] input[aria-label="Volume value"]')?.value === '50%');
    await frame(page, 'spk').getByText('Meter is pre-volume').waitFor();
    await frame(page, 'spk').getByText('48 kHz · 2 ch · s16').waitFor();
    assert.deepEqual(await frame(page, 'spk').locator('[data-channel] span.font-mono').allTextContents(), ['L', 'R']);
    await value.fill('80');
    await value.press('Enter');
    await until(page, () => window.__fakeCore.callsOf('set_device_volume').length === 1);
    await page.evaluate(() => window.__fakeCore.emit('audio://device_volume', { kind: 'output', name: 'out1', scalar: 0.2, db: -14 }));
    await page.clock.runFor(20);
    assert.equal(await value.inputValue(), '80%');
    await page.clock.runFor(400);
    await page.evaluate(() => window.__fakeCore.emit('audio://device_volume', { kind: 'output', name: 'out1', scalar: 0.3, db: -10 }));
    await until(page, () => document.querySelector('[data-node-frame="spk"] input[aria-label="Volume value"]')?.value === '30%');
    assert.equal(await frame(page, 'spk').getByText('Meter is pre-volume').count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('an audio file offers its channels once known, and its transport acts only while the pipeline runs', async () => {
    const { page, errors } = await open([{ id: 'f', kind: 'audioFile', position: { x: 0, y: 0 }, data: { filePath: '/music/take.wav', loopEnabled: false, volume: 1, autoStart: true } }], {
      running: true,
      answers: { seek_audio_file: { value: null }, set_audio_file_paused: { value: null }, set_audio_file_loop: { value: null } },
    });
    await until(page, () => window.__fakeCore.callsOf('set_audio_file_loop').length === 1);
    assert.deepEqual(await frame(page, 'f').locator('[data-side="source"] [data-channel]').evaluateAll((e) => e.map((x) => x.dataset.channel)), ['1']);
    await page.evaluate(() =>
      window.__fakeCore.emit('audio://audio_file_progress', { nodeId: 'f', frames: 48000 * 3, totalFrames: 48000 * 60, sampleRate: 48000, channels: 2, stopped: false, paused: false }),
    );
    await frame(page, 'f').getByText('48 kHz · stereo').waitFor();
    await frame(page, 'f').getByText('WAV', { exact: true }).waitFor();
    await until(page, () => document.querySelectorAll('[data-node-frame="f"] [data-side="source"] [data-channel]').length === 2);
    assert.equal(await frame(page, 'f').locator('[data-role="length"]').textContent(), '1:00.0');
    await frame(page, 'f').getByRole('button', { name: 'Skip back 5 seconds' }).click();
    await frame(page, 'f').getByRole('button', { name: 'Pause playback' }).click();
    await frame(page, 'f').getByRole('button', { name: 'Loop' }).click();
    await until(page, () => window.__fakeCore.callsOf('set_audio_file_loop').length === 2);
    assert.deepEqual(await callsOf(page, 'seek_audio_file'), [{ nodeId: 'f', frame: 0 }]);
    assert.deepEqual(await callsOf(page, 'set_audio_file_paused'), [{ nodeId: 'f', paused: true }]);
    assert.deepEqual((await callsOf(page, 'set_audio_file_loop')).map((c) => c.enabled), [false, true]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a recorder renames its file on a format change, estimates the size and cuts cables above a lower limit', async () => {
    const nodes = [
      { id: 'src', kind: 'gain', position: { x: 0, y: 0 }, data: { gainDb: 0 } },
      { id: 'r', kind: 'fileRecording', position: { x: 400, y: 0 }, data: { filePath: '/x/rec.wav', format: { kind: 'flac', bitDepth: 'i24', compression: 'default' }, allowOverwrite: false, channels: 3 } },
    ];
    const edges = [1, 2, 3].map((k) => ({ id: `e${k}`, source: 'src', sourceHandle: `ch${k}`, target: 'r', targetHandle: `ch${k}` }));
    const { page, errors } = await open(nodes, { edges });
    await frame(page, 'r').getByRole('button', { name: 'WAV' }).click();
    await page.clock.runFor(500);
    await saved(page, 'r', "data.filePath === '/x/rec.wav' && data.format.kind === 'wav' && data.format.bitDepth === 'f32'");
    await frame(page, 'r').getByRole('button', { name: '16-bit' }).click();
    await frame(page, 'r').getByRole('button', { name: 'MP3' }).click();
    await page.clock.runFor(500);
    await saved(page, 'r', "data.filePath === '/x/rec.mp3' && data.format.kind === 'mp3' && data.channels === 2");
    const doc = await page.evaluate(() => window.__fakeCore.savedFile('pipelines.json')['pipeline:p']);
    assert.deepEqual(doc.edges.map((e) => e.id).sort(), ['e1', 'e2']);
    await frame(page, 'r').getByRole('button', { name: 'WAV' }).click();
    await frame(page, 'r').getByRole('button', { name: '16-bit' }).click();
    await page.evaluate(() => window.__fakeCore.emit('audio://recorder_progress', { nodeId: 'r', frames: 2_880_000, sampleRate: 48000, stopped: false }));
    await frame(page, 'r').getByText('● REC').waitFor();
    assert.equal(await frame(page, 'r').locator('[data-role="size"]').textContent(), '11.0 MB');
    assert.equal(await frame(page, 'r').locator('[data-role="format"]').textContent(), 'WAV PCM 16-bit · stereo');
    assert.equal(await frame(page, 'r').locator('[data-role="clock"]').textContent(), '1:00.0');
    assert.deepEqual(errors, []);
    await page.close();
  });
});


describe('the preview page', () => {
  it('draws all 28 kinds in five sections, feeds the meters a tone, and leaves without errors', async () => {
    const { page, errors } = await openPage(browser.context, script);
    // The context's clock may be an earlier test's paused one: this test moves it itself.
    await page.clock.install();
    await page.goto((await server.url) + '/preview');
    await until(page, () => !!document.querySelector('[data-node-kind="netSender"]'));
    assert.deepEqual(await page.locator('[data-category]').evaluateAll((s) => s.map((x) => x.dataset.category)), ['input', 'output', 'monitor', 'network', 'effect']);
    assert.equal(await page.locator('[data-node-kind]').count(), 28);
    assert.equal(await page.locator('[data-node-kind="microphone"] button[aria-haspopup="listbox"]').textContent().then((t) => t.trim()), 'Tavrin');
    await until(page, () => /\n-17\.4\n/.test(document.querySelector('[data-node-kind="lufsMeter"]').innerText));
    await page.locator('[data-node-kind="lufsMeter"]').getByText(/^\s*6\.3\b/).first().waitFor();
    // The mock answers in the real shapes: the gain slider shows the device's 75 %.
    assert.equal(await page.locator('[data-node-kind="microphone"]').getByLabel('Gain value').inputValue(), '75%');
    const shown = () => page.locator('[data-node-kind="levelMeter"] [data-role="shown"]').allTextContents();
    const first = await shown();
    await until(page, (before) => {
      const now = [...document.querySelectorAll('[data-node-kind="levelMeter"] [data-role="shown"]')].map((e) => e.textContent);
      return now.join() !== before.join() && now.every((t) => t !== '-∞');
    }, first);
    // The scopes draw one header each and a fixed 320 by 160 plot, with no grip and no smoothing control.
    for (const [kind, title] of [['waveform', 'Waveform'], ['spectrum', 'Spectrum']]) {
      const scope = page.locator(`[data-node-kind="${kind}"]`);
      assert.equal(await scope.getByText(title, { exact: true }).count(), 1, kind);
      assert.deepEqual(await scope.locator('[style*="width: 320px"]').evaluate((e) => [e.offsetWidth, e.offsetHeight]), [320, 160], kind);
      assert.equal(await scope.getByRole('separator', { name: 'Resize' }).count(), 0, kind);
    }
    assert.equal(await page.locator('[data-node-kind="spectrum"]').getByLabel('Smoothing percent').count(), 0);
    // The device nodes show the preview's own device, never a missing one.
    for (const kind of ['microphone', 'speaker']) {
      assert.equal(await page.locator(`[data-node-kind="${kind}"]`).getByText('Selected device not available').count(), 0, kind);
    }
    // Without the core nothing reaches a real bridge, and the fake core in the page saw no command.
    assert.deepEqual(await page.evaluate(() => window.__fakeCore.calls.map((c) => c.cmd)), []);
    await page.goto((await server.url) + '/settings');
    await page.locator('[data-route="settings"]').waitFor({ state: 'attached' });
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('controls on the canvas', () => {
  const KINDS = ['microphone', 'systemAudio', 'appAudio', 'audioFile', 'tts', 'speaker', 'fileRecording', 'gain', 'mute', 'channelBalance', 'saturator', 'eq',
    'levelMeter', 'lufsMeter', 'waveform', 'spectrum', 'limiter', 'compressor', 'noiseGate', 'delay', 'reverb', 'noiseSuppressor', 'declick', 'deEsser', 'plugin',
    'webRtcCollaborator', 'netReceiver', 'netSender'];

  it('every control inside a node keeps presses from dragging or panning, and sliders and lists keep the wheel from zooming', async () => {
    const nodes = KINDS.map((kind, i) => ({ id: `k${i}`, kind, position: { x: (i % 7) * 420, y: Math.floor(i / 7) * 520 }, data: {} }));
    const { page, errors } = await open(nodes, { answers: { list_input_devices: { value: [] }, list_output_devices: { value: [] } } });
    await until(page, (n) => document.querySelectorAll('.svelte-flow__node').length === n, KINDS.length);
    const unmarked = await page.evaluate(() => {
      const out = [];
      for (const node of document.querySelectorAll('.svelte-flow__node')) {
        for (const el of node.querySelectorAll('input, select, textarea, button, [role="slider"], [role="listbox"], [role="separator"]')) {
          const missing = ['nodrag', 'nopan'].filter((c) => !el.closest(`.${c}`));
          const wheel = el.matches('input[type="range"], [role="slider"], select, [role="listbox"]') && !el.closest('.nowheel');
          if (missing.length || wheel) out.push(`${node.dataset.id} ${el.tagName.toLowerCase()} ${el.getAttribute('aria-label') ?? el.textContent.trim().slice(0, 20)}: ${[...missing, ...(wheel ? ['nowheel'] : [])].join(' ')}`);
        }
      }
      return out;
    });
    assert.deepEqual(unmarked, []);
    for (const [id, title] of [['k14', 'Waveform'], ['k15', 'Spectrum']]) {
      const scope = page.locator(`.svelte-flow__node[data-id="${id}"]`);
      assert.equal(await scope.getByText(title, { exact: true }).count(), 1, title);
      assert.equal(await scope.getByRole('separator', { name: 'Resize' }).count(), 1, title);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('draws no SVG text in a node: the pictures put their words over the drawing, each at its point of the drawing', async () => {
    // WebKit lays out every SVG text again on each frame the canvas pans under it.
    const nodes = KINDS.map((kind, i) => ({ id: kind, kind, position: { x: (i % 7) * 420, y: Math.floor(i / 7) * 520 }, data: {} }));
    const { page, errors } = await open(nodes, { answers: { list_input_devices: { value: [] }, list_output_devices: { value: [] } } });
    await until(page, (n) => document.querySelectorAll('.svelte-flow__node').length === n, KINDS.length);
    assert.equal(await page.locator('.svelte-flow__node svg text').count(), 0);
    const words = (kind) => page.locator(`.svelte-flow__node[data-id="${kind}"] [data-picture-label]`).allTextContents();
    for (const [kind, want] of [
      ['delay', ['500ms', '1000ms', '1500ms']],
      ['reverb', ['wet 33%']],
      ['compressor', ['in dB']],
      ['limiter', ['-18', '-12', '-6', '0', '-0.3 dB']],
    ]) {
      assert.deepEqual(await words(kind), want, kind);
    }
    // The delay's middle word is centred under its tick (x 104 of the 208-wide drawing), its baseline near y 61 of 64.
    const [word, picture] = await page.evaluate(() => {
      const node = document.querySelector('.svelte-flow__node[data-id="delay"]');
      const box = (e) => e.getBoundingClientRect();
      return [box(node.querySelectorAll('[data-picture-label]')[1]), box(node.querySelector('[data-role="delay-picture"]'))];
    });
    const scale = picture.width / 208;
    assert.ok(Math.abs(word.x + word.width / 2 - (picture.x + 104 * scale)) < 1.5, JSON.stringify({ word, picture }));
    assert.ok(word.y < picture.y + 61 * scale && word.y + word.height > picture.y + 55 * scale, JSON.stringify({ word, picture }));
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a slider dragged with the pointer moves its value, not the view, and the wheel over it zooms nothing', async () => {
    const { page, errors } = await open([{ id: 'g', kind: 'gain', position: { x: 0, y: 0 }, data: { gainDb: 0, bypassed: false } }]);
    const viewport = () => page.locator('.svelte-flow__viewport').evaluate((v) => v.style.transform);
    const slider = frame(page, 'g').locator('input[type="range"]').first();
    await slider.waitFor();
    await page.clock.runFor(500);
    const before = await viewport();
    const box = await slider.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width - 2, box.y + box.height / 2 + 40, { steps: 8 });
    await page.mouse.up();
    await page.clock.runFor(500);
    assert.equal(await viewport(), before);
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, 400);
    await page.clock.runFor(500);
    assert.equal(await viewport(), before);
    await saved(page, 'g', 'data.gainDb > 0');
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('network nodes', () => {
  it('a receiver listens while mounted, shows its figures and channels, and listens again on a new port', async () => {
    const { page, errors } = await open([{ id: 'rx', kind: 'netReceiver', position: { x: 0, y: 0 }, data: { port: 5004, channels: 1 } }], {
      answers: { net_receiver_listen: { value: null }, net_receiver_release: { value: null } },
      init: () => {
        let n = 0;
        window.__fakeCore.answer('net_receiver_stats', () => {
          n++;
          return { packets: n * 97, bytes: n * 1536, lost: n * 3, channels: 2, bufferMs: 40 };
        });
      },
    });
    await until(page, () => window.__fakeCore.callsOf('net_receiver_listen').length === 1);
    await page.clock.runFor(2100);
    await until(page, () => document.querySelector('[data-node-frame="rx"] [data-role="rate"]')?.textContent === '1.5 kB/s');
    assert.equal(await frame(page, 'rx').locator('[data-role="loss"]').textContent(), '3.0%');
    assert.equal(await frame(page, 'rx').locator('[data-role="delay"]').textContent(), '40ms');
    assert.deepEqual(await frame(page, 'rx').locator('[data-side="source"] [data-channel]').evaluateAll((e) => e.map((x) => x.dataset.channel)), ['1', '2', '3']);
    const port = frame(page, 'rx').getByLabel('UDP port');
    await port.fill('70000');
    await port.press('Enter');
    await until(page, () => window.__fakeCore.callsOf('net_receiver_listen').length === 2);
    assert.deepEqual(await callsOf(page, 'net_receiver_listen'), [{ nodeId: 'rx', port: 5004 }, { nodeId: 'rx', port: 65535 }]);
    await page.clock.runFor(500);
    await saved(page, 'rx', 'data.port === 65535 && data.channels === 2');
    await page.getByText('← Back').click();
    await until(page, () => window.__fakeCore.callsOf('net_receiver_release').length === 1);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("a sender writes its target, codec and port and shows the core's byte rate", async () => {
    const { page, errors } = await open([{ id: 'tx', kind: 'netSender', position: { x: 0, y: 0 }, data: { targetIp: '', port: 5004, channels: 1, codec: 'opus', opusBitrate: 96000, opusApplication: 'audio' } }], {
      init: () => {
        let n = 0;
        window.__fakeCore.answer('net_sender_stats', () => ({ packets: ++n, bytes: n * 3145728 }));
      },
    });
    const ip = frame(page, 'tx').getByPlaceholder('192.168.1.20');
    await ip.fill('  10.0.0.7 ');
    await ip.press('Enter');
    await frame(page, 'tx').getByRole('button', { name: /^PCM\s*i16/ }).click();
    assert.equal(await frame(page, 'tx').getByText('Bitrate (kbps)').count(), 0);
    const port = frame(page, 'tx').getByLabel('UDP port');
    await port.fill('abc');
    await port.press('Enter');
    await page.clock.runFor(2100);
    await until(page, () => document.querySelector('[data-node-frame="tx"] [data-role="rate"]')?.textContent === '3.00 MB/s');
    await page.clock.runFor(500);
    await saved(page, 'tx', "data.targetIp === '10.0.0.7' && data.codec === 'pcm-i16' && data.port === 1");
    assert.deepEqual(await callsOf(page, 'update_effect'), []);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('plugin node', () => {
  const MARKUP = '<img src=x onerror="window.__owned=1">';
  const PLUGIN = { uid: 'u1', format: 'clap', path: '/plugins/comp.clap', pluginId: 'org.example.comp', name: MARKUP, vendor: 'Example', version: '1' };

  it('chooses a plugin, opens its editor while running, saves its state when the window closes and sends parameter moves', async () => {
    const { page, errors } = await open([{ id: 'pl', kind: 'plugin', position: { x: 0, y: 0 }, data: { format: null, path: '', pluginId: '', bypassed: false, state: 'old' } }], {
      running: true,
      answers: {
        scan_plugins: { value: [PLUGIN] },
        plugin_status: { value: { path: '/plugins/comp.clap', hasEditor: true } },
        open_plugin_editor: { value: null },
        get_plugin_state: { value: 'saved-state' },
        get_plugin_params: {
          value: [
            { id: 1, name: 'Threshold', min: 0, max: 1, default: 0.5, value: 0.25, stepped: false, readOnly: false },
            { id: 2, name: 'Meter', min: 0, max: 1, default: 0, value: 0, stepped: false, readOnly: true },
          ],
        },
      },
    });
    await openList(page, frame(page, 'pl').locator('button[aria-haspopup="listbox"]'));
    await page.getByRole('option').getByText(MARKUP, { exact: true }).click();
    await page.clock.runFor(500);
    await saved(page, 'pl', "data.path === '/plugins/comp.clap' && data.pluginId === 'org.example.comp' && data.format === 'clap' && data.state === null");
    // The plugin's own name titles the node, as text.
    await frame(page, 'pl').getByText(MARKUP, { exact: true }).first().waitFor();
    // A loaded plugin's editor button has nothing to explain: no empty bubble on hover.
    await frame(page, 'pl').getByRole('button', { name: 'Open editor' }).hover();
    await page.clock.runFor(400);
    assert.equal(await page.getByRole('tooltip').count(), 0);
    await frame(page, 'pl').getByRole('button', { name: 'Open editor' }).click();
    await until(page, () => window.__fakeCore.callsOf('open_plugin_editor').length === 1);
    assert.deepEqual(await callsOf(page, 'open_plugin_editor'), [{ nodeId: 'pl', title: MARKUP }]);
    await frame(page, 'pl').getByRole('button', { name: 'Close editor' }).waitFor();
    await page.evaluate(() => window.__fakeCore.emit('plugin://editor-closed', 'pl'));
    await frame(page, 'pl').getByRole('button', { name: 'Open editor' }).waitFor();
    await page.clock.runFor(500);
    await saved(page, 'pl', "data.state === 'saved-state'");

    await frame(page, 'pl').getByRole('switch', { name: 'Show parameters' }).click();
    await frame(page, 'pl').getByLabel('Threshold value').waitFor();
    assert.equal(await frame(page, 'pl').getByLabel('Meter value').count(), 0);
    await frame(page, 'pl').getByRole('slider', { name: 'Threshold' }).focus();
    await page.keyboard.press('ArrowUp');
    await until(page, () => window.__fakeCore.callsOf('update_effect').length === 1);
    assert.deepEqual(await callsOf(page, 'update_effect'), [{ nodeId: 'pl', data: { pluginParams: { 1: 0.26 } } }]);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('while stopped the editor button waits for the pipeline; a failed open reads "No editor" with the error', async () => {
    const stopped = await open([{ id: 'pl', kind: 'plugin', position: { x: 0, y: 0 }, data: { format: 'clap', path: PLUGIN.path, pluginId: PLUGIN.pluginId, name: 'Comp', bypassed: false, state: null } }], {
      answers: { scan_plugins: { value: [PLUGIN] } },
    });
    const button = frame(stopped.page, 'pl').getByRole('button', { name: 'Open editor' });
    assert.equal(await button.isDisabled(), true);
    assert.equal(await stopped.page.evaluate(() => window.__fakeCore.callsOf('plugin_status').length), 0);
    await stopped.page.close();

    const { page, errors } = await open([{ id: 'pl', kind: 'plugin', position: { x: 0, y: 0 }, data: { format: 'clap', path: PLUGIN.path, pluginId: PLUGIN.pluginId, name: 'Comp', bypassed: false, state: null } }], {
      running: true,
      answers: {
        scan_plugins: { value: [PLUGIN] },
        plugin_status: { value: { path: PLUGIN.path, hasEditor: true } },
        open_plugin_editor: { error: 'the plugin has no editor window' },
      },
    });
    await frame(page, 'pl').getByRole('button', { name: 'Open editor' }).click();
    await frame(page, 'pl').getByText('No editor', { exact: true }).waitFor();
    await frame(page, 'pl').getByText('the plugin has no editor window').waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('WebRTC collaborator', () => {
  const ROOM = {
    webrtc_set_identity: { value: null },
    webrtc_remote_input_status: { value: { enabled: false, reason: null } },
    webrtc_session_state: { value: { roomCode: null, phase: 'idle', peers: [] } },
    webrtc_join_room: { value: null },
    webrtc_create_room: { value: 'ABC123' },
    webrtc_leave_room: { value: null },
    webrtc_buffer_ms: { value: 60 },
    webrtc_set_peer_muted: { value: null },
  };
  const node = (data = {}) => ({ id: 'w', kind: 'webRtcCollaborator', position: { x: 0, y: 0 }, data: { opusBitrate: 96000, opusApplication: 'voip', channels: 1, name: '', codec: 'opus', collaboratorCodec: 'opus', profile: 'collaborator', ...data } });
  const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__fakeCore.emit(e, p), [event, payload]);

  it('joins by an upper-case code with a hashed password, lists a peer named with markup as text, and returns idle when the host leaves', async () => {
    const MARKUP = '<img src=x onerror="window.__owned=1">';
    const { page, errors } = await open([node()], {
      answers: ROOM,
      init: () => {
        let n = 0;
        const counts = [[1000, 0], [1090, 10], [1190, 10]];
        window.__fakeCore.answer('webrtc_peer_stats', () => {
          const [packets, lost] = counts[Math.min(n++, 2)];
          return { p1: { packets, lost, pingMs: 40 } };
        });
      },
    });
    await frame(page, 'w').getByText('Dashboard input is disabled.').waitFor();
    const code = frame(page, 'w').getByLabel('Room code');
    await code.fill(' abc1');
    assert.equal(await frame(page, 'w').getByRole('button', { name: 'Join' }).isDisabled(), true);
    await code.fill('abc123');
    await frame(page, 'w').getByPlaceholder('Password', { exact: true }).fill('abc');
    await frame(page, 'w').getByRole('button', { name: 'Join' }).click();
    await frame(page, 'w').getByText('Connecting…').waitFor();
    const [joined] = await callsOf(page, 'webrtc_join_room');
    assert.equal(joined.roomCode, 'ABC123');
    assert.equal(joined.passwordHash, 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
    await emit(page, 'audio://webrtc_meta', { nodeId: 'w', peerId: 'early', name: 'Too early', channels: 1 });
    await emit(page, 'audio://webrtc_connected', { nodeId: 'w', peerId: 'p1' });
    await emit(page, 'audio://webrtc_meta', { nodeId: 'w', peerId: 'p1', name: MARKUP, channels: 2 });
    await frame(page, 'w').getByText(MARKUP, { exact: true }).waitFor();
    assert.equal(await frame(page, 'w').getByText('Too early').count(), 0);
    assert.deepEqual(await frame(page, 'w').locator('[data-peer="p1"] [data-handleid]').evaluateAll((e) => e.map((x) => x.dataset.handleid)), ['peer:p1', 'peer:p1:0', 'peer:p1:1']);
    await page.clock.runFor(6100);
    await until(page, () => document.querySelector('[data-peer="p1"] [data-quality]')?.dataset.quality === '3');
    await frame(page, 'w').getByRole('button', { name: /^Mute / }).click();
    await until(page, () => window.__fakeCore.callsOf('webrtc_set_peer_muted').length === 1);
    assert.deepEqual(await callsOf(page, 'webrtc_set_peer_muted'), [{ nodeId: 'w', peerId: 'p1', muted: true }]);
    await emit(page, 'audio://webrtc_disconnected', { nodeId: 'w', peerId: 'p1' });
    await frame(page, 'w').getByText('Host left the room').waitFor();
    await frame(page, 'w').getByRole('button', { name: 'Join' }).waitFor();
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a room still running when the editor opens comes back with each peer\'s channel handles and cables', async () => {
    const peers = [{ peerId: 'p1', name: 'Bo', muted: false, channels: [0, 1] }];
    const gain = { id: 'g', kind: 'gain', position: { x: 600, y: 0 }, data: { gainDb: 0 } };
    const cables = [0, 1].map((k) => ({ id: `c${k}`, source: 'w', sourceHandle: `peer:p1:${k}`, target: 'g', targetHandle: `ch${k + 1}` }));
    const { page, errors } = await open([node(), gain], {
      edges: cables,
      answers: { ...ROOM, webrtc_session_state: { value: { roomCode: 'ABC123', phase: 'hosting', peers } } },
    });
    await frame(page, 'w').getByText('Bo', { exact: true }).waitFor();
    assert.deepEqual(await frame(page, 'w').locator('[data-peer="p1"] [data-handleid]').evaluateAll((e) => e.map((x) => x.dataset.handleid)), ['peer:p1', 'peer:p1:0', 'peer:p1:1']);
    await until(page, () => document.querySelectorAll('.svelte-flow__edge[data-id^="c"] path.svelte-flow__edge-path').length === 2);
    assert.equal(await page.locator('[data-orphan-note="w"]').count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('hosts with an empty password hash, waits for a peer, and destroys after the confirmation', async () => {
    const { page, errors } = await open([node({ codec: 'pcm-f32', collaboratorCodec: 'pcm-f32' })], { answers: ROOM });
    await frame(page, 'w').getByRole('button', { name: 'Create room' }).click();
    await frame(page, 'w').locator('[data-role="room-code"]').getByText('ABC123').waitFor();
    await frame(page, 'w').getByText('Waiting for peer…').waitFor();
    assert.equal((await callsOf(page, 'webrtc_create_room'))[0].passwordHash, '');
    await frame(page, 'w').getByRole('button', { name: 'Destroy' }).click();
    await page.getByText('Destroy this room? All participants will be disconnected.').waitFor();
    await page.getByRole('button', { name: 'Destroy', exact: true }).last().click();
    await until(page, () => window.__fakeCore.callsOf('webrtc_leave_room').length === 1);
    await frame(page, 'w').getByRole('button', { name: 'Create room' }).waitFor();
    const identities = await callsOf(page, 'webrtc_set_identity');
    assert.deepEqual(identities[0], { nodeId: 'w', name: '', channels: 1, codec: 'pcm-f32', profile: 'collaborator', opusBitrate: 96000, opusApplication: 'voip' });
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('text-to-speech and the recorder retry', () => {
  const SIGNED_IN = {
    phase: 'signed_in',
    user: { id: 'u', name: 'Ann' },
    organization: { id: 'o', name: 'Org' },
    teams: [{ id: 't', name: 'T' }],
    selectedTeamId: 't',
  };
  const EVENTS = [
    { id: 'ev1', name: '<b>Keynote</b>', languages: [{ code: 'pt-BR', label: 'Portuguese' }, { code: 'pt_br', label: 'Again' }, { code: 'EN', label: 'English' }], provider: 'Acme', isLive: true, ready: true, readinessMessage: null, defaultLanguage: 'fr' },
    { id: 'ev2', name: 'Rehearsal', languages: [], provider: 'Acme', isLive: false, ready: false, readinessMessage: null, defaultLanguage: null },
  ];

  it('lists the team\'s events, corrects a stored language the event does not offer and shows a stale event', async () => {
    const { page, errors } = await open([{ id: 't', kind: 'tts', position: { x: 0, y: 0 }, data: { eventId: 'ev1', language: 'auto' } }], {
      answers: { auth_status: { value: SIGNED_IN }, tts_events: { value: EVENTS } },
    });
    // Signed in from the start, the pipelines load in the team's workspace at once: the editor stays open.
    await until(page, () => !!document.querySelector('[data-node-frame="t"]'));
    await page.clock.runFor(500);
    await saved(page, 't', "data.language === 'en'");
    const events = frame(page, 't').locator('button[aria-haspopup="listbox"]').nth(0);
    const languages = frame(page, 't').locator('button[aria-haspopup="listbox"]').nth(1);
    assert.equal((await events.textContent()).trim(), '<b>Keynote</b>');
    await languages.click();
    assert.deepEqual(await page.getByRole('listbox').getByRole('option').allTextContents().then((t) => t.map((x) => x.trim())).then((t) => t.filter((x) => !x.startsWith('—'))), ['Portuguese (pt-br)', 'English (en)']);
    await page.keyboard.press('Escape');
    await page.clock.runFor(300);
    await openList(page, events);
    await page.getByRole('option').getByText('Rehearsal (offline)').click();
    await frame(page, 't').getByText('TTS is not ready for this event.').waitFor();
    await page.clock.runFor(500);
    await saved(page, 't', "data.eventId === 'ev2' && data.language === null");
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('signed out, the node lists nothing and tells how to sign in', async () => {
    const { page, errors } = await open([{ id: 't', kind: 'tts', position: { x: 0, y: 0 }, data: { eventId: null, language: null } }]);
    await frame(page, 't').getByText('Sign in to start audio or connect to a live session.').waitFor();
    assert.equal(await page.evaluate(() => window.__fakeCore.callsOf('tts_events').length), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a start refused for an existing recording file asks for a new file and starts again with it, overwriting allowed', async () => {
    const nodes = [
      { id: 'src', kind: 'gain', position: { x: 0, y: 0 }, data: { gainDb: 0 } },
      { id: 'r', kind: 'fileRecording', position: { x: 400, y: 0 }, data: { filePath: '/x/old.wav', format: { kind: 'wav', bitDepth: 'f32' }, allowOverwrite: false, channels: 2 } },
    ];
    const { page, errors } = await open(nodes, {
      answers: { 'plugin:dialog|save': { value: '/x/new.wav' } },
      init: () => {
        let starts = 0;
        window.__fakeCore.answer('start_pipeline', () => {
          if (starts++ === 0) throw 'invalid graph: choose-file (node r): file already exists';
          return null;
        });
      },
    });
    await page.getByRole('button', { name: 'Start', exact: true }).click();
    await until(page, () => window.__fakeCore.callsOf('start_pipeline').length === 2);
    const [dialog] = await callsOf(page, 'plugin:dialog|save');
    assert.deepEqual(dialog.options, { title: 'Save recording', filters: [{ name: 'WAV', extensions: ['wav'] }] });
    const retried = (await callsOf(page, 'start_pipeline'))[1].graph.nodes.find((n) => n.id === 'r');
    assert.equal(retried.data.filePath, '/x/new.wav');
    assert.equal(retried.data.allowOverwrite, true);
    await page.clock.runFor(500);
    await saved(page, 'r', "data.filePath === '/x/new.wav' && data.allowOverwrite === false");
    assert.deepEqual(errors, []);
    await page.close();
  });
});
