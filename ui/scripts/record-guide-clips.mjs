// Records the guide's clips from our own graph editor: each gesture performed in headless
// Chromium (the fake core in the page, the built interface served by the test server), its
// frames taken from the browser's screencast with their times, then laid out at 60 frames a
// second, cut to the clip's length and encoded twice with ffmpeg, as silent H.264 MP4 and VP9
// WebM, into static/wiki/. A developer tool: run after `npm run build` with TAVRIN_UI_SERVER naming
// build/tests/tavrin-ui-test-server.
//
//   node scripts/record-guide-clips.mjs [clip ...]
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fakeCoreScript, launchBrowser, openPage, startServer, uiDir } from '../tests/kit/browser-kit.mjs';

const FPS = 60;
const out = join(uiDir, 'static', 'wiki');
const node = (id, kind, x, y, data = {}) => ({ id, kind, position: { x, y }, data });
const edge = (source, sourceHandle, target, targetHandle) => ({
  id: `${source}-${sourceHandle}-${target}-${targetHandle}`, source, sourceHandle, target, targetHandle,
});
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Screen point of a handle of a node.
async function handle(page, nodeId, handleId, side) {
  const box = await page.locator(`.svelte-flow__node[data-id="${nodeId}"] .svelte-flow__handle.${side}[data-handleid="${handleId}"]`).boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

// Screen point halfway along a cable.
function edgeMiddle(page, id) {
  return page.evaluate((edgeId) => {
    const path = document.querySelector(`.svelte-flow__edge[data-id="${edgeId}"] path.svelte-flow__edge-path`);
    const p = path.getPointAtLength(path.getTotalLength() / 2);
    const m = path.getScreenCTM();
    return { x: p.x * m.a + m.e, y: p.y * m.d + m.f };
  }, id);
}

async function glide(page, to, steps = 20) {
  await page.mouse.move(to.x, to.y, { steps });
}

const CLIPS = {
  alt_connect: {
    size: { width: 1054, height: 700 },
    seconds: 3.317,
    nodes: [node('mic', 'systemAudio', 60, 160), node('gain', 'gain', 520, 150, { gainDb: 0, bypassed: false })],
    edges: [],
    async perform(page) {
      const picks = [await handle(page, 'mic', 'ch1', 'source'), await handle(page, 'mic', 'ch2', 'source')];
      await glide(page, { x: picks[0].x - 80, y: picks[0].y - 60 }, 5);
      await pause(300);
      await page.keyboard.down('Alt');
      for (const p of picks) {
        await glide(page, p);
        await page.mouse.down();
        await page.mouse.up();
        await pause(250);
      }
      await page.keyboard.up('Alt');
      await glide(page, picks[0]);
      await page.mouse.down();
      await glide(page, await handle(page, 'gain', 'ch1', 'target'), 40);
      await page.mouse.up();
      await pause(900);
    },
  },
  ctrl_copy_paste: {
    size: { width: 2324, height: 1070 },
    seconds: 3.017,
    nodes: [
      node('a', 'systemAudio', 200, 300),
      node('b', 'gain', 620, 290, { gainDb: 0, bypassed: false }),
      node('c', 'limiter', 1040, 280),
    ],
    edges: [edge('a', 'ch1', 'b', 'ch1'), edge('b', 'ch1', 'c', 'ch1')],
    async perform(page) {
      await page.locator('.svelte-flow__pane').click({ position: { x: 40, y: 40 } });
      await pause(400);
      await page.keyboard.press('Control+a');
      await pause(700);
      await page.keyboard.press('Control+c');
      await pause(400);
      await page.keyboard.press('Control+v');
      await pause(600);
      await page.keyboard.press('Control+v');
      await pause(800);
    },
  },
  shift_select: {
    size: { width: 2324, height: 1070 },
    seconds: 4.4,
    nodes: [
      node('a', 'systemAudio', 200, 220),
      node('b', 'gain', 640, 160, { gainDb: 0, bypassed: false }),
      node('c', 'mute', 640, 520, { muted: false, bypassed: false }),
      node('d', 'limiter', 1100, 330),
    ],
    edges: [edge('a', 'ch1', 'b', 'ch1'), edge('a', 'ch2', 'c', 'ch1'), edge('b', 'ch1', 'd', 'ch1')],
    async perform(page) {
      await glide(page, { x: 560, y: 110 }, 10);
      await pause(500);
      await page.keyboard.down('Shift');
      await pause(300);
      await page.mouse.down();
      await glide(page, { x: 1000, y: 760 }, 90);
      await page.mouse.up();
      await page.keyboard.up('Shift');
      await pause(1200);
    },
  },
  shift_delete_edges: {
    size: { width: 1908, height: 1070 },
    seconds: 1.817,
    nodes: [
      node('a', 'systemAudio', 160, 240),
      node('b', 'gain', 760, 120, { gainDb: 0, bypassed: false }),
      node('c', 'mute', 760, 560, { muted: false, bypassed: false }),
    ],
    edges: [edge('a', 'ch1', 'b', 'ch1'), edge('a', 'ch2', 'c', 'ch1'), edge('a', 'ch1', 'c', 'ch2')],
    async perform(page) {
      const cables = [];
      for (const id of ['a-ch1-b-ch1', 'a-ch2-c-ch1']) cables.push(await edgeMiddle(page, id));
      await page.keyboard.down('Shift');
      for (const p of cables) {
        await glide(page, p, 8);
        await page.mouse.down();
        await page.mouse.up();
        await pause(200);
      }
      await page.keyboard.up('Shift');
      await page.keyboard.press('Delete');
      await pause(500);
    },
  },
};

const wanted = process.argv.slice(2).length ? process.argv.slice(2) : Object.keys(CLIPS);
const script = await fakeCoreScript();
const server = startServer(process.env.TAVRIN_UI_PACK);
const base = await server.url;
mkdirSync(out, { recursive: true });
try {
  for (const name of wanted) {
    const clip = CLIPS[name];
    if (!clip) throw new Error(`no clip ${name}`);
    const dir = mkdtempSync(join(tmpdir(), `tavrin-clip-${name}-`));
    const browser = await launchBrowser({ viewport: clip.size });
    try {
      const pipeline = { id: 'p', name: 'Guide', nodes: clip.nodes, edges: clip.edges, createdAt: 1, updatedAt: 1, version: 1 };
      const { page } = await openPage(browser.context, script, {
        answers: { active_pipeline_id: { value: null }, list_input_devices: { value: [] }, list_output_devices: { value: [] },
          list_audio_applications: { value: [] }, output_latency_ms: { value: 0 } },
        stores: { 'pipelines.json': { 'pipeline:p': pipeline } },
      });
      await page.goto(`${base}/pipelines/p`);
      await page.getByRole('region', { name: 'Flow editor' }).waitFor();
      await page.waitForSelector('.svelte-flow__node');
      await pause(400); // the canvas settles

      const cdp = await browser.context.newCDPSession(page);
      const frames = [];
      cdp.on('Page.screencastFrame', ({ data, metadata, sessionId }) => {
        frames.push({ at: metadata.timestamp, data });
        cdp.send('Page.screencastFrameAck', { sessionId }).catch(() => {});
      });
      await cdp.send('Page.startScreencast', { format: 'png', maxWidth: clip.size.width, maxHeight: clip.size.height });
      await pause(200);
      await clip.perform(page);
      const end = Date.now() / 1000;
      await cdp.send('Page.stopScreencast');
      const counts = await page.evaluate(() => ({
        nodes: document.querySelectorAll('.svelte-flow__node').length,
        edges: document.querySelectorAll('.svelte-flow__edge').length,
        selected: document.querySelectorAll('.svelte-flow__node.selected, .svelte-flow__edge.selected').length,
      }));
      console.error(`${name}: performed in ${frames.length} frames (${JSON.stringify(counts)})`);
      await page.close();
      await browser.close();

      // Each frame shown until the next one came; the last until the end of the gesture.
      const list = [];
      frames.forEach((f, i) => {
        const file = join(dir, `f${String(i).padStart(5, '0')}.png`);
        writeFileSync(file, Buffer.from(f.data, 'base64'));
        const next = i + 1 < frames.length ? frames[i + 1].at : Math.max(end, f.at + 1 / FPS);
        list.push(`file '${file}'`, `duration ${(next - f.at).toFixed(4)}`);
      });
      list.push(list.at(-2));
      writeFileSync(join(dir, 'frames.txt'), list.join('\n') + '\n');
      const frameCount = String(Math.round(clip.seconds * FPS));
      const common = ['-y', '-v', 'error', '-f', 'concat', '-safe', '0', '-i', join(dir, 'frames.txt'), '-an',
        '-frames:v', frameCount, '-r', String(FPS),
        '-vf', `fps=${FPS},tpad=stop_mode=clone:stop_duration=${clip.seconds},scale=${clip.size.width}:${clip.size.height},format=yuv420p`];
      execFileSync('ffmpeg', [...common, '-c:v', 'libx264', '-preset', 'slow', '-crf', '30', '-movflags', '+faststart',
        join(out, `${name}.mp4`)]);
      execFileSync('ffmpeg', [...common, '-c:v', 'libvpx-vp9', '-b:v', '0', '-crf', '42', '-row-mt', '1',
        join(out, `${name}.webm`)]);
      console.error(`${name}: written`);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }
} finally {
  await server.stop();
}
