// The guide in the real application: its title bar's links, and every clip playing in the web
// view (GStreamer) by itself, muted and looping, from its MP4; the WebM of each clip, the
// fallback, plays in the web view too.
import assert from 'node:assert/strict';
import { TavrinApp, makeHome, waitFor } from '../support/tavrin_app.mjs';

const step = (text) => console.error(`guide app: ${text}`);
const home = makeHome('guide-app');
let app;

const SIZES = {
  alt_connect: [1054, 700],
  ctrl_copy_paste: [2324, 1070],
  shift_select: [2324, 1070],
  shift_delete_edges: [1908, 1070],
};

// What each video element of the page reports.
const videos = () => app.execute(`return [...document.querySelectorAll('video')].map((v) => ({
  src: v.dataset.clipSource, time: v.currentTime, ready: v.readyState, paused: v.paused,
  muted: v.muted, loop: v.loop, size: [v.videoWidth, v.videoHeight], error: v.error && v.error.code }));`);

try {
  app = await TavrinApp.launch(home.env);
  await app.go('/wiki', 'wiki');
  const links = await app.execute(`return [...document.querySelectorAll('header nav a')].map((a) => [a.textContent.trim(),
    a.getAttribute('href'), a.classList.contains('active')]);`);
  assert.deepEqual(links, [['Pipelines', '/', false], ['Virtual devices', '/virtual-devices', false], ['Guide', '/wiki', true],
    ['Settings', '/settings', false]]);

  // Every clip plays from its MP4 without a press: time moves on.
  let seen;
  const first = await waitFor('four clips playing', async () => {
    const v = (seen = await videos());
    // The chosen source is noted once its choice has settled, which may come after playing began.
    return v.length === 4 && v.every((x) => x.ready >= 2 && x.time > 0 && !x.paused && x.src) ? v : null;
  }, { timeoutMs: 30000 }).catch((e) => {
    throw new Error(`${e.message}: ${JSON.stringify(seen)}`);
  });
  assert.deepEqual(first.map((v) => v.src), Object.keys(SIZES).map((n) => `/wiki/${n}.mp4`));
  assert.deepEqual(first.map((v) => v.size), Object.values(SIZES));
  assert.ok(first.every((v) => v.muted && v.loop && v.error === null), JSON.stringify(first));
  await waitFor('the clips moving on', async () => (await videos()).every((v, i) => v.time !== first[i].time));
  step('all four clips play from their MP4');

  // The fallbacks: each WebM, played the same way, shows its picture at its size.
  const webm = await app.driver.executeAsync(`const [names, done] = arguments;
    Promise.all(names.map(async (name) => {
      const blob = await (await fetch('/wiki/' + name + '.webm')).blob();
      const v = document.createElement('video');
      v.muted = true;
      await new Promise((resolve, reject) => { v.onloadeddata = resolve; v.onerror = () => reject(new Error(name)); v.src = URL.createObjectURL(blob); });
      return [v.videoWidth, v.videoHeight, Math.round(v.duration * 1000)];
    })).then(done, (e) => done(String(e)));`, [Object.keys(SIZES)]);
  assert.deepEqual(webm, Object.values(SIZES).map((size, i) => [...size, [3317, 3017, 4400, 1817][i]]));
  step('the WebM clips play too');
  console.log('guide app: passed');
} catch (e) {
  console.error(app?.output ?? '');
  console.error(e);
  process.exitCode = 1;
} finally {
  await app?.quit();
  home.remove();
}
