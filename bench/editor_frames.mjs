// Frame times of the graph editor in the real application: a 96-node, 160-cable pipeline with
// "Animate cables" on, idle, panned and with a node dragged, measured by requestAnimationFrame
// through WebKitWebDriver; and the CPU time of the web process while the editor sits idle with
// no frame asked for, and its resident memory before, with and 10 s after the editor, over four
// rounds of opening and leaving it. The same pan over an empty editor first is the reference for
// what the loaded machine allows in this run. One JSON line per figure.
// TAVRIN_BENCH_STILL_CABLES=1 turns "Animate cables" off.
//   bench/editor_frames.sh          (build/tavrin must be built; TAVRIN_BINARY_DIR names another)
import { readFileSync } from 'node:fs';
import { TavrinApp, makeHome, startWindowManager, waitFor } from '../tests/support/tavrin_app.mjs';
import { descendants } from '../tests/support/webdriver.mjs';

const NODES = 96;
const COLUMNS = 12;
const home = makeHome('editor-frames');
let app;
let wm;

function bigPipeline() {
  const kinds = ['gain', 'gain', 'mute', 'delay'];
  const nodes = Array.from({ length: NODES }, (_, i) => ({
    id: `n${i}`,
    kind: kinds[i % kinds.length],
    position: { x: (i % COLUMNS) * 360, y: Math.floor(i / COLUMNS) * 300 },
    data: {},
  }));
  const edges = [];
  // Each row a chain (88 cables), and 72 cables down to the next row.
  for (let i = 0; i < NODES; i++) {
    if (i % COLUMNS !== COLUMNS - 1) edges.push({ id: `r${i}`, source: `n${i}`, sourceHandle: 'ch1', target: `n${i + 1}`, targetHandle: 'ch1' });
  }
  // A node offers a second input once its first is fed: the first column's nodes take none from above.
  for (let i = 0; edges.length < 160 && i + COLUMNS < NODES; i++) {
    if (i % COLUMNS === 0) continue;
    edges.push({ id: `d${i}`, source: `n${i}`, sourceHandle: 'ch1', target: `n${i + COLUMNS}`, targetHandle: 'ch2' });
  }
  return { id: 'big', name: 'Big', nodes, edges, createdAt: 1, updatedAt: 1, version: 1 };
}

// Frame intervals (ms) while `during` runs, taken by an animation-frame loop in the page.
async function frames(during) {
  await app.execute(`window.__frames = []; window.__framing = true;
    const f = (t) => { window.__frames.push(t); if (window.__framing) requestAnimationFrame(f); };
    requestAnimationFrame(f);`);
  await during();
  const t = await app.execute('window.__framing = false; return window.__frames;');
  const gaps = t.slice(1).map((x, i) => x - t[i]);
  const sorted = [...gaps].sort((a, b) => a - b);
  const pct = (p) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))] : null);
  const span = t.length > 1 ? t[t.length - 1] - t[0] : 0;
  return { frames: gaps.length, fps: span > 0 ? +((gaps.length * 1000) / span).toFixed(1) : 0, p50: pct(50), p95: pct(95), max: sorted.at(-1) ?? null };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function drag(from, to, ms) {
  const steps = Math.max(1, Math.round(ms / 16));
  const moves = Array.from({ length: steps }, (_, i) => ({
    type: 'pointerMove', duration: 16, x: Math.round(from.x + ((to.x - from.x) * (i + 1)) / steps), y: Math.round(from.y + ((to.y - from.y) * (i + 1)) / steps),
  }));
  const started = Date.now();
  await app.driver.performActions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
    actions: [{ type: 'pointerMove', duration: 0, x: from.x, y: from.y }, { type: 'pointerDown', button: 0 }, ...moves, { type: 'pointerUp', button: 0 }] }]);
  await app.driver.releaseActions();
  return Date.now() - started;
}

const webProcesses = () =>
  descendants(app.pid).filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('WebKitWebProcess');
    } catch {
      return false;
    }
  });

// Resident memory (MB) of the web processes.
const webMemory = () =>
  +(
    webProcesses().reduce((sum, pid) => {
      try {
        return sum + Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
      } catch {
        return sum;
      }
    }, 0) / 1024
  ).toFixed(0);

// CPU time (ms) of the web processes over `ms`, with nothing asking for frames.
async function webCpu(ms) {
  const web = webProcesses();
  const ticks = () => web.reduce((sum, pid) => {
    try {
      const f = readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ');
      return sum + Number(f[11]) + Number(f[12]);
    } catch {
      return sum;
    }
  }, 0);
  const before = ticks();
  await sleep(ms);
  return ((ticks() - before) * 10 * 100) / ms;
}

// Until nothing in the page but the saved note's clock changed for 2 s, at most 25 s.
const quiet = () =>
  app.driver.executeAsync(`const done = arguments[arguments.length - 1];
    let last = performance.now(); const started = last;
    const clock = (r) => (r.target.nodeType === 1 ? r.target : r.target.parentElement)?.closest('[data-saved-indicator]');
    const seen = new MutationObserver((records) => {
      if (!records.every(clock)) last = performance.now();
    });
    seen.observe(document, { subtree: true, attributes: true, childList: true, characterData: true });
    const check = () => {
      const now = performance.now();
      if (now - last >= 2000 || now - started > 25000) { seen.disconnect(); done(null); } else setTimeout(check, 200);
    };
    check();`);

const report = (what, figures) => console.log(JSON.stringify({ what, ...figures }));

try {
  wm = await startWindowManager(home.env);
  app = await TavrinApp.launch(home.env);
  await app.waitRoute('pipelines', 60000);
  const { value: rid } = await app.invoke('plugin:store|load', { path: 'pipelines.json', options: {} });
  await app.invoke('plugin:store|set', { rid, key: 'pipeline:big', value: bigPipeline() });
  await app.invoke('plugin:store|set', { rid, key: 'pipeline:empty', value: { id: 'empty', name: 'Empty', nodes: [], edges: [], createdAt: 1, updatedAt: 1, version: 1 } });
  await app.invoke('plugin:store|save', { rid });
  if (process.env.TAVRIN_BENCH_STILL_CABLES) {
    // "Animate cables" off: the stored edge style is read when the page loads.
    await app.execute(`localStorage.setItem('flow:edge', JSON.stringify({ shape: 'bezier', animated: false, pins: true }));
      location.reload(); return null;`);
    await app.waitRoute('pipelines', 60000);
  }
  const memory = { pipelinesPage: webMemory() };
  const paneCentre = () => app.execute(`const r = document.querySelector('.svelte-flow__pane').getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + 40) };`);
  let took = 0;
  // A page too busy to answer within the driver's minute is a figure too.
  const attempt = async (what, run) => {
    try {
      report(what, { ...(await run()), took });
    } catch (e) {
      report(what, { failed: e.message.slice(0, 120) });
    }
  };
  await app.go('/pipelines/empty', 'editor');
  await waitFor('the empty canvas', () => app.execute("return (document.querySelector('.svelte-flow__pane')?.getBoundingClientRect().width ?? 0) > 600"), { timeoutMs: 60000 });
  await sleep(2000);
  const empty = await paneCentre();
  // The first pan of a page warms it up.
  await drag(empty, { x: empty.x - 300, y: empty.y + 200 }, 1000);
  await sleep(1000);
  await attempt('pan 1 s, empty editor (reference)', () => frames(async () => (took = await drag(empty, { x: empty.x + 300, y: empty.y }, 1000))));
  await app.go('/', 'pipelines');
  await sleep(2000);
  await app.go('/pipelines/big', 'editor');
  await waitFor('the nodes', () => app.execute(`return document.querySelectorAll('.svelte-flow__node').length === ${NODES}`), { timeoutMs: 60000 });
  await waitFor('the cables', () => app.execute("return document.querySelectorAll('.svelte-flow__edge').length >= 88"), { timeoutMs: 60000 });
  // Past the broken cables' blinking, which starts when they appear, and until the page has
  // settled: nothing in it changed for 2 s (the nodes' handles are measured again once laid out).
  await sleep(6000);
  await quiet();
  report('graph', await app.execute(`return { nodes: document.querySelectorAll('.svelte-flow__node').length,
    cables: document.querySelectorAll('.svelte-flow__edge').length, broken: document.querySelectorAll('[data-orphan]').length };`));
  report('idle web process CPU %', { cpu: +(await webCpu(5000)).toFixed(1) });
  report('idle', await frames(() => sleep(3000)));
  const pane = await paneCentre();
  await attempt('pan 1 s', () => frames(async () => (took = await drag(pane, { x: pane.x - 300, y: pane.y + 200 }, 1000))));
  await sleep(1000);
  const header = await app.execute(`const r = document.querySelector('.svelte-flow__node[data-id="n13"]').getBoundingClientRect();
    return { x: Math.round(r.left + 10), y: Math.round(r.top + 10) };`);
  await attempt('node drag 0.5 s', () => frames(async () => (took = await drag(header, { x: header.x + 150, y: header.y + 80 }, 500))));
  await sleep(1000);
  report('idle after', await frames(() => sleep(3000)));
  memory.editor = [webMemory()];
  memory.after10s = [];
  for (let round = 0; ; round++) {
    await app.go('/', 'pipelines');
    await sleep(10000);
    memory.after10s.push(webMemory());
    if (round === 3) break;
    await app.go('/pipelines/big', 'editor');
    await waitFor('the nodes', () => app.execute(`return document.querySelectorAll('.svelte-flow__node').length === ${NODES}`), { timeoutMs: 60000 });
    await sleep(6000);
    memory.editor.push(webMemory());
  }
  report('web process resident MB', memory);
} finally {
  await app?.quit().catch(() => {});
  await wm?.stop();
  home.remove();
}
