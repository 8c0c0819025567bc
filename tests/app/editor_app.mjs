// The graph editor in the real application: a user draws audio file → gain → speaker from the
// palette, wires them by dragging handles with the pointer, picks the file in the file dialog and
// the session's null sink as the speaker, presses Start, and the sink plays the file; dragging the
// gain's slider changes the level that is heard by the slider's own reading.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { TavrinApp, makeHome, output, startWindowManager, waitFor } from '../support/tavrin_app.mjs';
import { captureSink, createSink, pactl, toneAmplitude } from '../support/pipewire_session.mjs';
import { writeToneWav } from '../support/wav.mjs';

const step = (text) => console.error(`editor app: ${text}`);
const SINK = `tavrin_editor_out_${process.pid}`;
const SINK_LABEL = 'Editor test output';
const RATE = 48000;
const AMPLITUDE = 0.5;
const FREQUENCY = 440;
const home = makeHome('editor-app');
let app;
let wm;

// The centre of an element in the page's viewport.
const centreOf = (css) =>
  app.execute(
    `const e = document.querySelector(arguments[0]);
     if (!e) return null;
     const r = e.getBoundingClientRect();
     return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`,
    [css],
  );
const whenAt = (css) => waitFor(css, () => centreOf(css));

// A press, a move in steps and a release of the mouse: what a user's drag is, with a one-pixel
// move to start it and a rest at the end before the release.
async function drag(from, to, steps = 12) {
  const moves = [];
  for (let i = 1; i <= steps; i++) {
    moves.push({ type: 'pointerMove', duration: 20, x: Math.round(from.x + ((to.x - from.x) * i) / steps), y: Math.round(from.y + ((to.y - from.y) * i) / steps) });
  }
  await app.driver.performActions([
    {
      type: 'pointer',
      id: 'mouse',
      parameters: { pointerType: 'mouse' },
      actions: [{ type: 'pointerMove', duration: 0, x: from.x, y: from.y }, { type: 'pointerDown', button: 0 }, { type: 'pause', duration: 50 }, { type: 'pointerMove', duration: 20, x: from.x + 1, y: from.y }, ...moves, { type: 'pause', duration: 100 }, { type: 'pointerMove', duration: 20, x: to.x, y: to.y }, { type: 'pause', duration: 100 }, { type: 'pointerUp', button: 0 }],
    },
  ]);
  await app.driver.releaseActions();
}

const node = (kind) => `.svelte-flow__node-${kind}`;
const handle = (kind, type, id) => `${node(kind)} .svelte-flow__handle.${type}[data-handleid="${id}"]`;

// The sink's 440 Hz level on the left channel over half a second.
async function heard() {
  return toneAmplitude(await captureSink(SINK, 500), 2, 0, FREQUENCY);
}

try {
  const tone = join(home.home, 'tone.wav');
  // A minute of tone: longer than the test plays it.
  writeToneWav(tone, { seconds: 60, amplitude: AMPLITUDE, frequency: FREQUENCY, rate: RATE });
  await createSink(SINK, SINK_LABEL);
  await pactl('set-default-sink', SINK);
  wm = await startWindowManager(home.env);

  app = await TavrinApp.launch(home.env);
  // Room for three nodes side by side.
  await app.driver.setWindowRect({ x: 0, y: 0, width: 1880, height: 1040 });
  await waitFor('the wider window', async () => (await app.execute('return innerWidth')) > 1600);
  await app.waitRoute('pipelines');
  await app.click('button', 'New pipeline');
  await app.click('[data-template="blank"]');
  const { pipelineId } = await app.waitRoute('editor');
  step(`editing ${pipelineId}`);

  // From the palette: each lands at the next cascade place; the user spreads them out.
  for (const label of ['Audio File', 'Gain', 'Speaker']) await app.click(`button[aria-label="Add ${label}"]`);
  const header = (kind) => `${node(kind)} .node-shell > div:first-child`;
  const rect = (css) =>
    app.execute('const r = document.querySelector(arguments[0]).getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, width: r.width };', [css]);
  // Zoomed out until the three fit side by side, as a user would with the canvas controls.
  const pane = await rect('.svelte-flow__pane');
  const room = async () => {
    const widths = await Promise.all(['audioFile', 'gain', 'speaker'].map(async (k) => (await rect(node(k))).width));
    return widths.reduce((a, b) => a + b, 0) + 400 < pane.width;
  };
  // The canvas's view animates: read sizes once its transform has held for a moment.
  const still = async () => {
    let last = null;
    await waitFor('the view to settle', async () => {
      const t = await app.execute("return getComputedStyle(document.querySelector('.svelte-flow__viewport')).transform");
      const same = t === last;
      last = t;
      return same;
    }, { intervalMs: 250 });
  };
  // A new pipeline's canvas fits its first nodes into view once they are all measured.
  await waitFor('the first fit of the view', async () =>
    (await app.execute("return getComputedStyle(document.querySelector('.svelte-flow__viewport')).transform")) !== 'matrix(1, 0, 0, 1, 0, 0)');
  await still();
  while (!(await room())) {
    await app.click('.svelte-flow__controls-zoomout');
    await still();
  }
  step(`view ${await app.execute("return getComputedStyle(document.querySelector('.svelte-flow__viewport')).transform")}`);
  // Spread out left to right, 60 px apart, away from the edges where a drag pans the view; each
  // drag done before the next.
  let next = pane.left + 120;
  for (const kind of ['audioFile', 'gain', 'speaker']) {
    const target = next;
    // A drag near the canvas's edges pans the view under the node, so it may land short: then a
    // second, shorter drag, as a user would.
    let r;
    for (let attempt = 0; attempt < 4; attempt++) {
      r = await rect(node(kind));
      if (Math.abs(r.left - target) < 6) break;
      const at = await whenAt(header(kind));
      await drag(at, { x: Math.round(at.x + (target - r.left)), y: attempt === 0 ? at.y - 60 : at.y });
      await still();
    }
    assert.ok(Math.abs(r.left - target) < 6, `${kind} at ${r.left}, not ${target}`);
    next = target + r.width + 60;
  }

  // The speaker: the session's null sink, from its dropdown.
  await app.click(`${node('speaker')} button[aria-haspopup="listbox"]`);
  await app.click(`${node('speaker')} [role="option"] button`, SINK_LABEL);
  await whenAt(handle('speaker', 'target', 'ch1'));

  // Wires, by dragging from output handle to input handle. On a loaded machine a drop has been
  // seen to miss its handle: as a user would, the drag is made again (up to three times).
  const cables = () => app.execute("return document.querySelectorAll('.svelte-flow__edge').length");
  async function wire(from, to, count) {
    for (let attempt = 1; ; attempt++) {
      await drag(await whenAt(from), await whenAt(to));
      try {
        await waitFor(`${count} cable(s)`, async () => (await cables()) >= count, { timeoutMs: 5000 });
        return;
      } catch (e) {
        if (attempt === 3) throw e;
        step(`drop ${attempt} of cable ${count} missed; dragging again`);
      }
    }
  }
  await wire(handle('audioFile', 'source', 'ch1'), handle('gain', 'target', 'ch1'), 1);
  await wire(handle('gain', 'source', 'ch1'), handle('speaker', 'target', 'ch1'), 2);
  await waitFor('two cables', async () => (await cables()) === 2);
  step('drawn and wired');

  // The file, through the file dialog as a user picks it: type its path and confirm.
  await app.click(`${node('audioFile')} button`, 'Choose file');
  const dialog = await waitFor('the file dialog', async () => {
    try {
      return (await output(home.env, 'xdotool', 'search', '--onlyvisible', '--name', '^Pick audio file$')).split('\n')[0] || null;
    } catch {
      return null; // xdotool exits 1 while nothing matches
    }
  }, { timeoutMs: 20000 });
  // A loaded machine holds a synthetic key long enough for the server to repeat it.
  await output(home.env, 'xset', 'r', 'off');
  // The location field takes a moment to open: what is typed before it has focus is lost, and by
  // the end of the path it has focus, so the path is typed once more over the first attempt. A
  // loaded machine has still lost keys now and then: while the dialog stays open, the path is
  // typed again (up to three times), as a user would.
  const dialogOpen = async () => {
    try {
      return (await output(home.env, 'xdotool', 'search', '--onlyvisible', '--name', '^Pick audio file$')).trim() !== '';
    } catch {
      return false;
    }
  };
  for (let attempt = 1; ; attempt++) {
    if (attempt > 1 && !(await dialogOpen())) break;
    await output(home.env, 'xdotool', 'windowactivate', '--sync', dialog);
    await output(home.env, 'xdotool', 'key', '--clearmodifiers', 'ctrl+l');
    await output(home.env, 'xdotool', 'type', '--delay', '20', tone);
    await output(home.env, 'xdotool', 'key', '--clearmodifiers', 'ctrl+a');
    await output(home.env, 'xdotool', 'type', '--delay', '20', tone);
    await output(home.env, 'xdotool', 'key', '--clearmodifiers', 'Return');
    const closed = await waitFor('the file dialog to close', async () => !(await dialogOpen()), { timeoutMs: 5000 })
      .then(() => true, () => false);
    if (closed || attempt === 3) break;
    step(`the path typed in attempt ${attempt} did not reach the dialog; typing again`);
  }
  await app.waitText('tone.wav', `${node('audioFile')} [data-role="file-name"]`);
  step('file chosen');

  await app.click('button', 'Start');
  await app.element('button', 'Stop', 30000);
  const before = await waitFor('the file on the sink', async () => {
    const a = await heard();
    return Math.abs(a - AMPLITUDE) < 0.05 ? a : null;
  }, { timeoutMs: 30000, intervalMs: 100 });
  step(`heard the file at ${before.toFixed(3)}`);

  // The gain's slider, dragged left from its thumb (0 dB, the middle) by a quarter of its length.
  const slider = `${node('gain')} input[type="range"]`;
  const box = await app.execute(
    `const r = document.querySelector(arguments[0]).getBoundingClientRect();
     return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2), width: r.width };`,
    [slider],
  );
  await drag({ x: box.x, y: box.y }, { x: Math.round(box.x - box.width / 4), y: box.y });
  const db = await waitFor('the slider reading', async () => {
    const v = Number(await app.execute('return document.querySelector(arguments[0]).value', [slider]));
    return v < -3 ? v : null;
  });
  const want = AMPLITUDE * 10 ** (db / 20);
  const after = await waitFor(`the level at ${db} dB`, async () => {
    const a = await heard();
    return Math.abs(20 * Math.log10(a / want)) < 1 ? a : null;
  }, { timeoutMs: 20000, intervalMs: 100 });
  step(`after the slider (${db} dB): ${after.toFixed(3)}, expected ${want.toFixed(3)}`);

  await app.click('button', 'Stop');
  await app.element('button', 'Start', 30000);
  console.log('editor app: passed');
} catch (e) {
  console.error(app?.output ?? '');
  // What the window showed, for a look.
  const shot = await app?.driver.screenshot().catch(() => null);
  if (shot) writeFileSync(join(process.env.TAVRIN_BINARY_DIR, 'editor_app-failure.png'), Buffer.from(shot, 'base64'));
  console.error(e);
  process.exitCode = 1;
} finally {
  await app?.quit();
  await wm?.stop();
  home.remove();
}
