// The graph editor in headless chromium with the fake core: adding from the palette, wiring,
// copy and paste, deleting, autosave and live updates, on the page's own fake clock.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { fakeCoreScript, launchBrowser, startServer } from '../kit/browser-kit.mjs';
import { openEditor as openEditorPage, PIPELINE, until } from '../kit/editor-kit.mjs';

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

const openEditor = (options) => openEditorPage(browser.context, script, server, options);
const storedCount = (page, n) => until(page, (k) => window.__fakeCore.savedFile('pipelines.json')['pipeline:p'].nodes.length === k, n);

const stored = (page) => page.evaluate(() => window.__fakeCore.savedFile('pipelines.json')['pipeline:p']);
/** The pairs of nodes whose boxes on the canvas intersect, each sorted, as a sorted list. */
const overlaps = (page) =>
  page.evaluate(() => {
    const boxes = [...document.querySelectorAll('.svelte-flow__node')].map((el) => [el.dataset.id, el.getBoundingClientRect()]);
    const hit = [];
    for (let i = 0; i < boxes.length; i++)
      for (let j = i + 1; j < boxes.length; j++) {
        const [a, p] = boxes[i];
        const [b, q] = boxes[j];
        if (p.left < q.right && q.left < p.right && p.top < q.bottom && q.top < p.bottom) hit.push([a, b].sort());
      }
    return hit.sort();
  });
const count = (page, cmd) => page.evaluate((c) => window.__fakeCore.calls.filter((x) => x.cmd === c).length, cmd);

describe('the graph editor', () => {
  it('adds from the palette into free space at the view centre and saves 500 ms after the last edit', async () => {
    const { page, errors } = await openEditor();
    for (let i = 0; i < 3; i++) {
      await page.getByRole('button', { name: 'Add Gain' }).click();
      // The next one is placed against the measured sizes of those before it.
      await until(page, (k) => [...document.querySelectorAll('.svelte-flow__node')].filter((n) => getComputedStyle(n).visibility !== 'hidden').length === k, i + 1);
    }
    await page.clock.runFor(499);
    assert.equal((await stored(page)).nodes.length, 0);
    await page.clock.runFor(1);
    await storedCount(page, 3);
    const doc = await stored(page);
    assert.deepEqual(doc.nodes[0].data, doc.nodes[1].data);
    assert.deepEqual(await overlaps(page), []);
    const pane = await page.locator('.svelte-flow__pane').boundingBox();
    const first = await page.locator(`.svelte-flow__node[data-id="${doc.nodes[0].id}"]`).boundingBox();
    assert.ok(first.x < pane.x + pane.width / 2 && first.x + first.width > pane.x + pane.width / 2, 'the first lands on the centre');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('draws the canvas controls so that their icons stand out in both themes', async () => {
    const { page, errors } = await openEditor();
    const button = page.locator('.svelte-flow__controls-button').first();
    await button.waitFor();
    for (const dark of [true, false]) {
      const ratio = await button.evaluate((el, d) => {
        document.documentElement.classList.toggle('dark', d);
        const rgb = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number);
        const lum = ([r, g, b]) => {
          const lin = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
          return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
        };
        const style = getComputedStyle(el);
        const [a, b] = [lum(rgb(style.color)), lum(rgb(style.backgroundColor))].sort((x, y) => y - x);
        return (a + 0.05) / (b + 0.05);
      }, dark);
      assert.ok(ratio >= 4.5, `${dark ? 'dark' : 'light'}: contrast ${ratio.toFixed(2)}`);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('opens a graph far wider than the pane zoomed out until every node is in view', async () => {
    const nodes = Array.from({ length: 12 }, (_, i) => ({ id: `n${i}`, kind: 'gain', position: { x: (i % 6) * 3000, y: Math.floor(i / 6) * 2000 }, data: { gainDb: 0 } }));
    const { page, errors } = await openEditor({ pipeline: { ...PIPELINE, nodes } });
    await until(page, () => document.querySelectorAll('.svelte-flow__node').length === 12);
    await page.clock.runFor(100);
    const pane = await page.locator('.svelte-flow__pane').boundingBox();
    for (const id of ['n0', 'n5', 'n11']) {
      const b = await page.locator(`.svelte-flow__node[data-id="${id}"]`).boundingBox();
      assert.ok(b.x >= pane.x && b.x + b.width <= pane.x + pane.width && b.y >= pane.y && b.y + b.height <= pane.y + pane.height, `${id} in view`);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('undoes an edit at once, before its autosave, and again after undoing back to the start', async () => {
    const { page, errors } = await openEditor();
    const shown = (n) => until(page, (k) => document.querySelectorAll('.svelte-flow__node').length === k, n);
    const undo = page.getByRole('button', { name: 'Undo' });
    await page.getByRole('button', { name: 'Add Gain' }).click();
    await shown(1);
    assert.equal(await undo.isDisabled(), false);
    await page.keyboard.press('Control+z');
    await shown(0);
    await page.keyboard.press('Control+Shift+z');
    await shown(1);
    await page.keyboard.press('Control+z');
    await shown(0);
    await page.getByRole('button', { name: 'Add Mute' }).click();
    await shown(1);
    await page.keyboard.press('Control+z');
    await shown(0);
    await page.clock.runFor(500);
    await until(page, () => window.__fakeCore.savedFile('pipelines.json')['pipeline:p'].nodes.length === 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('drops a palette row at the exact canvas point and ignores a drop on the palette', async () => {
    const { page, errors } = await openEditor();
    const drop = (selector, x, y) =>
      page.evaluate(
        ([sel, cx, cy]) => {
          const dt = new DataTransfer();
          dt.setData('application/x-tavrin-nodekind', 'noiseGate');
          const target = document.querySelector(sel);
          for (const type of ['dragover', 'drop'])
            target.dispatchEvent(new DragEvent(type, { dataTransfer: dt, clientX: cx, clientY: cy, bubbles: true, cancelable: true }));
        },
        [selector, x, y],
      );
    const pane = await page.locator('.svelte-flow__pane').boundingBox();
    const vp = await page.evaluate(() => {
      const m = new DOMMatrix(getComputedStyle(document.querySelector('.svelte-flow__viewport')).transform);
      return { x: m.e, y: m.f, zoom: m.a };
    });
    await drop('[aria-label="Flow editor"] .svelte-flow__pane', pane.x + 300, pane.y + 200);
    await drop('[aria-label="Node palette"]', pane.x + pane.width + 40, pane.y + 200);
    await page.clock.runFor(500);
    await storedCount(page, 1);
    const [node] = (await stored(page)).nodes;
    assert.equal(node.kind, 'noiseGate');
    assert.deepEqual(node.position, { x: Math.round((300 - vp.x) / vp.zoom), y: Math.round((200 - vp.y) / vp.zoom) });
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('steps pastes by 50 and rewires the copies; Delete with Shift or in the name field deletes nothing', async () => {
    const pipeline = {
      ...PIPELINE,
      nodes: [
        { id: 'a', kind: 'gain', position: { x: 200, y: 300 }, data: { gainDb: 0 } },
        { id: 'b', kind: 'mute', position: { x: 260, y: 340 }, data: { muted: false } },
      ],
      edges: [{ id: 'e', source: 'a', sourceHandle: 'ch1', target: 'b', targetHandle: 'ch1' }],
    };
    const { page, errors } = await openEditor({ pipeline });
    const region = page.getByRole('region', { name: 'Flow editor' });
    await region.locator('.svelte-flow__pane').click();
    await page.keyboard.press('Control+a');
    await page.keyboard.press('Control+c');
    await page.keyboard.press('Control+v');
    await page.keyboard.press('Control+v');
    await page.clock.runFor(500);
    await storedCount(page, 6);
    const doc = await stored(page);
    // Each pasted pair keeps its own layout and lands clear of every other node.
    const [p1, p2, q1, q2] = doc.nodes.slice(2).map((n) => n.position);
    assert.deepEqual([p2.x - p1.x, p2.y - p1.y, q2.x - q1.x, q2.y - q1.y], [60, 40, 60, 40]);
    const ids = doc.nodes.map((n) => n.id);
    assert.deepEqual(await overlaps(page), [[ids[0], ids[1]], [ids[2], ids[3]], [ids[4], ids[5]]].map((pair) => pair.sort()).sort());
    assert.equal(doc.edges.length, 3);
    const last = doc.edges[2];
    assert.deepEqual([last.source, last.target], [doc.nodes[4].id, doc.nodes[5].id]);
    assert.equal(new Set(doc.edges.map((e) => e.id)).size, 3);

    await page.keyboard.press('Shift+Delete');
    await page.getByLabel('Pipeline name').focus();
    await page.keyboard.press('Delete');
    await page.keyboard.press('Backspace');
    await region.locator('.svelte-flow__pane').click({ position: { x: 5, y: 5 } });
    await page.clock.runFor(1000);
    assert.equal((await stored(page)).nodes.length, 6);
    // Only the last pasted pair is selected after a click on the pane clears; select all and delete.
    await page.keyboard.press('Control+a');
    await page.keyboard.press('Delete');
    await page.clock.runFor(500);
    await storedCount(page, 0);
    assert.equal((await stored(page)).edges.length, 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a Shift-drag box across the middle of a long cable selects that cable only', async () => {
    const pipeline = {
      ...PIPELINE,
      nodes: [
        { id: 'a', kind: 'systemAudio', position: { x: 0, y: 0 }, data: {} },
        { id: 'b', kind: 'mute', position: { x: 1400, y: 400 }, data: { muted: false } },
      ],
      edges: [{ id: 'e', source: 'a', sourceHandle: 'ch1', target: 'b', targetHandle: 'ch1' }],
    };
    const { page, errors } = await openEditor({ pipeline });
    await until(page, () => !!document.querySelector('.svelte-flow__edge[data-id="e"] path.svelte-flow__edge-path'));
    const mid = await page.evaluate(() => {
      const path = document.querySelector('.svelte-flow__edge[data-id="e"] path.svelte-flow__edge-path');
      const p = path.getPointAtLength(path.getTotalLength() / 2);
      const m = path.getScreenCTM();
      return { x: p.x * m.a + m.e, y: p.y * m.d + m.f };
    });
    await page.keyboard.down('Shift');
    await page.mouse.move(mid.x - 15, mid.y - 15);
    await page.mouse.down();
    await page.mouse.move(mid.x + 15, mid.y + 15, { steps: 4 });
    await page.mouse.up();
    await page.keyboard.up('Shift');
    await page.keyboard.press('Delete');
    await page.clock.runFor(500);
    await until(page, () => window.__fakeCore.savedFile('pipelines.json')['pipeline:p'].edges.length === 0);
    assert.equal((await stored(page)).nodes.length, 2);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('draws a cable whose source handle is gone from the node border, with a note and a remove button', async () => {
    const pipeline = {
      ...PIPELINE,
      nodes: [
        { id: 'g', kind: 'gain', position: { x: 0, y: 0 }, data: { gainDb: 0 } },
        { id: 's', kind: 'speaker', position: { x: 500, y: 0 }, data: {} },
      ],
      edges: [{ id: 'e', source: 'g', sourceHandle: 'ch1', target: 's', targetHandle: 'ch1' }],
    };
    const { page, errors } = await openEditor({ pipeline });
    await until(page, () => !!document.querySelector('[data-orphan-note="g"]'));
    assert.match(await page.locator('[data-orphan-note="g"]').textContent(), /^\s*A cable is still plugged in here, .* Feed it again, or remove the cable\.\s*$/);
    await page.getByRole('button', { name: 'Broken connection' }).dispatchEvent('click');
    await page.getByTitle('Remove this connection').click();
    await page.clock.runFor(500);
    await until(page, () => window.__fakeCore.savedFile('pipelines.json')['pipeline:p'].edges.length === 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('animates nothing while the graph stands still: cables march only while audio runs', async () => {
    const pipeline = {
      ...PIPELINE,
      nodes: [
        { id: 'a', kind: 'systemAudio', position: { x: 0, y: 0 }, data: {} },
        { id: 'b', kind: 'gain', position: { x: 420, y: 0 }, data: { gainDb: 0 } },
      ],
      edges: [{ id: 'ab', source: 'a', sourceHandle: 'ch1', target: 'b', targetHandle: 'ch1' }],
    };
    for (const running of [false, true]) {
      const { page, errors } = await openEditor({ pipeline, running });
      await page.locator('.svelte-flow__edge').first().waitFor({ state: 'attached' });
      await page.clock.runFor(1000);
      const animated = () => page.evaluate(() => document.getAnimations().filter((a) => a.playState === 'running').map((a) => a.animationName).sort());
      await until(page, (want) => document.getAnimations().filter((a) => a.playState === 'running').length === want, running ? 3 : 0);
      assert.deepEqual(await animated(), running ? ['march-phase', 'march-phase', 'march-phase'] : [], running ? 'running' : 'stopped');
      assert.deepEqual(errors, []);
      await page.close();
    }
  });

  it('a broken cable blinks a few times when it appears and then stays marked, still', async () => {
    const pipeline = {
      ...PIPELINE,
      // The first gain has no input, so it offers no output: the cable out of it is broken.
      nodes: [
        { id: 'x', kind: 'gain', position: { x: 0, y: 0 }, data: { gainDb: 0 } },
        { id: 'y', kind: 'gain', position: { x: 420, y: 0 }, data: { gainDb: 0 } },
      ],
      edges: [{ id: 'xy', source: 'x', sourceHandle: 'ch1', target: 'y', targetHandle: 'ch1' }],
    };
    const { page, errors } = await openEditor({ pipeline });
    await until(page, () => {
      const names = document.getAnimations().filter((a) => a.playState === 'running').map((a) => a.animationName);
      return names.length > 0 && names.every((n) => n === 'orphan-blink');
    });
    await until(page, () => document.getAnimations().every((a) => a.playState !== 'running'));
    assert.equal(await page.locator('[data-orphan]').count(), 1);
    assert.deepEqual(errors, []);
    await page.close();
  });

  for (const running of [true, false]) {
    it(`sends ${running ? 'exactly one' : 'no'} reconcile_pipeline for a burst of edits ${running ? 'while running' : 'when stopped'}`, async () => {
      const { page, errors } = await openEditor({ running });
      if (running) await page.getByRole('button', { name: 'Stop' }).first().waitFor().catch(() => {});
      for (let i = 0; i < 3; i++) {
        await page.getByRole('button', { name: 'Add Gain' }).click();
        await page.clock.runFor(300);
      }
      assert.equal(await count(page, 'reconcile_pipeline'), 0);
      await page.clock.runFor(100);
      if (running) await until(page, () => window.__fakeCore.calls.some((c) => c.cmd === 'reconcile_pipeline'));
      await page.clock.runFor(2000);
      assert.equal(await count(page, 'reconcile_pipeline'), running ? 1 : 0);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});

const handle = (page, nodeId, id, type) =>
  page.locator(`.svelte-flow__node[data-id="${nodeId}"] .svelte-flow__handle.${type}[data-handleid="${id}"]`);
async function centre(locator) {
  const b = await locator.boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}
/** Drags a cable from one handle to another with the mouse, as a user does. */
async function wire(page, from, to) {
  const a = await centre(from);
  const b = await centre(to);
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  await page.mouse.move((a.x + b.x) / 2, (a.y + b.y) / 2, { steps: 4 });
  await page.mouse.move(b.x, b.y, { steps: 4 });
  await page.mouse.up();
}
const cableList = (doc) => doc.edges.map((e) => `${e.source}.${e.sourceHandle}>${e.target}.${e.targetHandle}`).sort();
/** Lets the autosave run, then waits until the stored cables are `want` (the store answers asynchronously). */
async function storedCables(page, want) {
  await page.clock.runFor(500);
  const deadline = Date.now() + 5000;
  while (JSON.stringify(cableList(await stored(page))) !== JSON.stringify(want) && Date.now() < deadline) await page.clock.runFor(10);
  assert.deepEqual(cableList(await stored(page)), want);
}

describe('wiring and menus', () => {
  const SOURCE_AND_GAIN = {
    ...PIPELINE,
    nodes: [
      { id: 'a', kind: 'systemAudio', position: { x: 0, y: 0 }, data: {} },
      { id: 'g', kind: 'gain', position: { x: 420, y: 0 }, data: { gainDb: 0 } },
    ],
  };

  it('connects by dragging handles and refuses the same cable twice', async () => {
    const { page, errors } = await openEditor({ pipeline: SOURCE_AND_GAIN });
    await handle(page, 'g', 'ch1', 'target').waitFor();
    await wire(page, handle(page, 'a', 'ch1', 'source'), handle(page, 'g', 'ch1', 'target'));
    await storedCables(page, ['a.ch1>g.ch1']);
    await wire(page, handle(page, 'a', 'ch1', 'source'), handle(page, 'g', 'ch1', 'target'));
    await storedCables(page, ['a.ch1>g.ch1']);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('Alt-armed channels connect as one block from a single drag; Escape disarms', async () => {
    const { page, errors } = await openEditor({ pipeline: SOURCE_AND_GAIN });
    const banner = page.getByText(/channels armed/);
    const altPress = async (locator) => {
      const p = await centre(locator);
      await page.keyboard.down('Alt');
      await page.mouse.move(p.x, p.y);
      await page.mouse.down();
      await page.mouse.up();
      await page.keyboard.up('Alt');
    };
    await altPress(handle(page, 'a', 'ch1', 'source'));
    await altPress(handle(page, 'a', 'ch1', 'source'));
    assert.equal(await banner.count(), 0, 'a second Alt-press disarms');
    await altPress(handle(page, 'a', 'ch1', 'source'));
    await altPress(handle(page, 'a', 'ch2', 'source'));
    assert.match(await banner.textContent(), /^\s*2 channels armed/);
    assert.equal(await page.locator('.svelte-flow__node[data-id="a"] .handle-armed').count(), 2);
    await page.keyboard.press('Escape');
    await banner.waitFor({ state: 'detached' });

    await altPress(handle(page, 'a', 'ch1', 'source'));
    await altPress(handle(page, 'a', 'ch2', 'source'));
    await wire(page, handle(page, 'a', 'ch2', 'source'), handle(page, 'g', 'ch1', 'target'));
    await storedCables(page, ['a.ch1>g.ch1', 'a.ch2>g.ch2']);
    await banner.waitFor({ state: 'detached' });
    await handle(page, 'g', 'ch3', 'target').waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });

  const MENU_PIPELINE = {
    ...PIPELINE,
    nodes: [
      { id: 'f', kind: 'audioFile', position: { x: 0, y: 0 }, data: { filePath: '/tmp/a.wav' } },
      { id: 'g', kind: 'gain', position: { x: 700, y: 0 }, data: { gainDb: 0, bypassed: true } },
      { id: 'm', kind: 'mute', position: { x: 700, y: 300 }, data: { muted: false } },
    ],
    edges: [
      { id: 'fg', source: 'f', sourceHandle: 'ch1', target: 'g', targetHandle: 'ch1' },
      { id: 'gm', source: 'g', sourceHandle: 'ch1', target: 'm', targetHandle: 'ch1' },
    ],
  };
  const menuItems = (page) => page.locator('[data-context-menu] [role="menuitem"]');
  const labels = async (page) => (await menuItems(page).locator('span.flex-1').allTextContents()).map((t) => t.trim());
  // Nodes are pressed at their header's corner: the body holds controls, and a paste lands 50 units down and right.
  const corner = { x: 8, y: 8 };
  const nodeMenu = async (page, id) => {
    await page.locator(`.svelte-flow__node[data-id="${id}"]`).click({ button: 'right', position: corner });
    await menuItems(page).first().waitFor();
  };

  it('refuses a cable that closes a loop while it is dragged', async () => {
    const pipeline = {
      ...PIPELINE,
      nodes: [
        { id: 'a', kind: 'gain', position: { x: 0, y: 0 }, data: { gainDb: 0 } },
        { id: 'b', kind: 'gain', position: { x: 420, y: 0 }, data: { gainDb: 0 } },
      ],
      edges: [{ id: 'ab', source: 'a', sourceHandle: 'ch1', target: 'b', targetHandle: 'ch1' }],
    };
    const { page, errors } = await openEditor({ pipeline });
    await handle(page, 'b', 'ch1', 'source').waitFor();
    await wire(page, handle(page, 'b', 'ch1', 'source'), handle(page, 'a', 'ch1', 'target'));
    await page.clock.runFor(1000);
    assert.deepEqual(cableList(await stored(page)), ['a.ch1>b.ch1']);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a refused start names the node by its label, marks it and selects it', async () => {
    const { page, errors } = await openEditor({
      pipeline: { ...SOURCE_AND_GAIN, edges: [{ id: 'ag', source: 'a', sourceHandle: 'ch1', target: 'g', targetHandle: 'ch1' }] },
      answers: { start_pipeline: { error: 'invalid graph: cycle detected at node g' } },
    });
    await page.getByRole('button', { name: 'Start', exact: true }).click();
    await page.getByText('invalid graph: cycle detected at node "Gain"').first().waitFor();
    assert.equal((await page.locator('[data-node-error="g"]').textContent()).trim(), 'invalid graph: cycle detected at node "Gain"');
    await until(page, () => document.querySelector('.svelte-flow__node[data-id="g"]').classList.contains('selected'));
    assert.equal(await page.locator('.svelte-flow__node[data-id="a"].selected').count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('the palette\'s jump buttons bring their section to the top', async () => {
    const { page, errors } = await openEditor();
    const palette = page.getByRole('complementary', { name: 'Node palette' });
    for (const [label, category] of [['Monitors', 'monitor'], ['Network', 'network'], ['Outputs', 'output']]) {
      await palette.getByRole('button', { name: `Jump to ${label}` }).click();
      await until(
        page,
        (c) => {
          const section = document.querySelector(`[data-category="${c}"]`);
          const body = section.parentElement;
          const gap = section.getBoundingClientRect().top - body.getBoundingClientRect().top - parseFloat(getComputedStyle(body).paddingTop);
          return Math.abs(gap) <= 1;
        },
        category,
      );
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('the node preview page gives the real bridge back: a pipeline opened after it loads', async () => {
    const { page, errors } = await openEditor({ pipeline: SOURCE_AND_GAIN });
    const go = (href) =>
      page.evaluate((h) => {
        const a = Object.assign(document.createElement('a'), { href: h, textContent: h });
        document.body.append(a);
        a.click();
        a.remove();
      }, href);
    await go('/preview');
    await until(page, () => !!document.querySelector('[data-route="preview"]'));
    await go('/pipelines/p');
    await until(page, () => !!document.querySelector('.svelte-flow__node[data-id="g"]') || document.body.textContent.includes('Pipeline not found.'));
    assert.equal(await page.getByText('Pipeline not found.').count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('node menus: items by kind, a disabled item stays open, an effect toggle goes live at once', async () => {
    const { page, errors } = await openEditor({ pipeline: MENU_PIPELINE });
    await nodeMenu(page, 'f');
    assert.deepEqual(await labels(page), ['Choose file...', 'Rewind', 'Loop on', 'Copy', 'Delete']);
    const rewind = page.getByRole('menuitem', { name: 'Rewind' });
    assert.equal(await rewind.isDisabled(), true);
    await rewind.click({ force: true });
    assert.equal(await menuItems(page).count(), 5);
    assert.equal(await count(page, 'seek_audio_file'), 0);
    await page.getByRole('menuitem', { name: 'Loop on' }).click();
    await page.locator('[data-context-menu]').waitFor({ state: 'detached' });

    await nodeMenu(page, 'g');
    assert.deepEqual(await labels(page), ['Engage', 'Copy', 'Delete']);
    await page.getByRole('menuitem', { name: 'Engage' }).click();
    await until(page, () => window.__fakeCore.calls.some((c) => c.cmd === 'update_effect'));
    const sent = await page.evaluate(() => window.__fakeCore.calls.filter((c) => c.cmd === 'update_effect').map((c) => c.args));
    assert.deepEqual(sent, [{ nodeId: 'g', data: { bypassed: false } }]);
    await page.clock.runFor(500);
    await until(page, () => {
      const nodes = window.__fakeCore.savedFile('pipelines.json')['pipeline:p'].nodes;
      return nodes.find((n) => n.id === 'g').data.bypassed === false && nodes.find((n) => n.id === 'f').data.loopEnabled === true;
    });

    await nodeMenu(page, 'm');
    assert.deepEqual(await labels(page), ['Mute', 'Copy', 'Delete']);
    // A mouse-down elsewhere closes the menu.
    await page.mouse.click(5, 5);
    await page.locator('[data-context-menu]').waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('Copy takes the clicked node alone unless it is selected; Paste lands at the pointer; Delete on a node or a cable', async () => {
    const { page, errors } = await openEditor({ pipeline: MENU_PIPELINE });
    const pane = page.locator('.svelte-flow__pane');
    const paneBox = await pane.boundingBox();
    const at = { x: paneBox.x + paneBox.width - 60, y: paneBox.y + paneBox.height - 60 };
    await page.mouse.click(at.x, at.y, { button: 'right' });
    assert.equal(await page.getByRole('menuitem', { name: 'Paste' }).isDisabled(), true);
    await page.keyboard.press('Escape');
    await page.mouse.click(at.x - 20, at.y - 20);

    // Select g and m, then copy the unselected f from its menu.
    await page.locator('.svelte-flow__node[data-id="g"]').click({ position: corner });
    await page.locator('.svelte-flow__node[data-id="m"]').click({ modifiers: ['Control'], position: corner });
    await nodeMenu(page, 'f');
    await page.getByRole('menuitem', { name: 'Copy' }).click();
    await page.mouse.click(at.x, at.y, { button: 'right' });
    const flowAt = await page.evaluate(([x, y]) => {
      const m = new DOMMatrix(getComputedStyle(document.querySelector('.svelte-flow__viewport')).transform);
      const pane = document.querySelector('.svelte-flow__pane').getBoundingClientRect();
      return { x: Math.round((x - pane.left - m.e) / m.a), y: Math.round((y - pane.top - m.f) / m.a) };
    }, [at.x, at.y]);
    await page.getByRole('menuitem', { name: 'Paste' }).click();
    await page.clock.runFor(500);
    await storedCount(page, 4);
    let doc = await stored(page);
    assert.deepEqual(doc.nodes.slice(3).map((n) => [n.kind, n.position]), [['audioFile', flowAt]]);

    // Copy on a selected node takes the whole selection.
    await page.locator('.svelte-flow__node[data-id="g"]').click({ position: corner });
    await page.locator('.svelte-flow__node[data-id="m"]').click({ modifiers: ['Control'], position: corner });
    await nodeMenu(page, 'm');
    await page.getByRole('menuitem', { name: 'Copy' }).click();
    await page.keyboard.press('Control+v');
    await page.clock.runFor(500);
    await storedCount(page, 6);
    doc = await stored(page);
    assert.deepEqual(doc.nodes.slice(4).map((n) => n.kind), ['gain', 'mute']);
    assert.equal(doc.edges.length, 3, 'the copied pair keeps its cable');

    await nodeMenu(page, 'g');
    await page.getByRole('menuitem', { name: 'Delete' }).click();
    await page.clock.runFor(500);
    await storedCount(page, 5);
    await storedCables(page, [`${doc.nodes[4].id}.ch1>${doc.nodes[5].id}.ch1`]);

    assert.deepEqual(errors, []);
    await page.close();

    // A fresh editor: Delete on a cable leaves both nodes.
    const fresh = await openEditor({ pipeline: MENU_PIPELINE });
    await until(fresh.page, () => !!document.querySelector('.svelte-flow__edge[data-id="fg"] path.svelte-flow__edge-path'));
    const mid = await fresh.page.evaluate(() => {
      const p = document.querySelector('.svelte-flow__edge[data-id="fg"] path.svelte-flow__edge-path');
      const pt = p.getPointAtLength(p.getTotalLength() / 2);
      const m = p.getScreenCTM();
      return { x: pt.x * m.a + m.e, y: pt.y * m.d + m.f };
    });
    await fresh.page.mouse.click(mid.x, mid.y, { button: 'right' });
    assert.deepEqual(await labels(fresh.page), ['Delete']);
    await fresh.page.getByRole('menuitem', { name: 'Delete' }).click();
    await storedCables(fresh.page, ['g.ch1>m.ch1']);
    assert.equal((await stored(fresh.page)).nodes.length, 3);
    assert.deepEqual(fresh.errors, []);
    await fresh.page.close();
  });

  it('arrow keys move the focused selection by 5, Shift by 20, a grid step while snapping; Enter and Escape select and deselect', async () => {
    const { page, errors } = await openEditor({ pipeline: SOURCE_AND_GAIN });
    const g = page.locator('.svelte-flow__node[data-id="g"]');
    await g.focus();
    await page.keyboard.press('Enter');
    await until(page, () => document.querySelector('.svelte-flow__node[data-id="g"]').classList.contains('selected'));
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Shift+ArrowDown');
    await page.clock.runFor(500);
    const position = async () => (await stored(page)).nodes.find((n) => n.id === 'g').position;
    await until(page, () => window.__fakeCore.savedFile('pipelines.json')['pipeline:p'].nodes.find((n) => n.id === 'g').position.y !== 0);
    assert.deepEqual(await position(), { x: 430, y: 20 });
    await page.keyboard.press('Escape');
    await until(page, () => !document.querySelector('.svelte-flow__node[data-id="g"]').classList.contains('selected'));
    await page.keyboard.press('ArrowRight');
    await page.clock.runFor(500);
    assert.deepEqual(await position(), { x: 430, y: 20 }, 'an unselected node does not move');
    assert.deepEqual(errors, []);
    await page.close();

    // While snapping, one press moves one grid step.
    const snapping = await openEditor({ pipeline: SOURCE_AND_GAIN, settings: { snapToGrid: true, gridSize: 40 } });
    await snapping.page.locator('.svelte-flow__node[data-id="g"]').focus();
    await snapping.page.keyboard.press('Enter');
    await snapping.page.keyboard.press('ArrowLeft');
    await snapping.page.clock.runFor(500);
    await until(snapping.page, () => window.__fakeCore.savedFile('pipelines.json')['pipeline:p'].nodes.find((n) => n.id === 'g').position.x !== 420);
    assert.deepEqual((await stored(snapping.page)).nodes.find((n) => n.id === 'g').position, { x: 400, y: 0 });
    assert.deepEqual(snapping.errors, []);
    await snapping.page.close();
  });

  it('gives back what an editor held once it is left: nodes, listeners and registrations stay as after the first visit', async () => {
    // Four rows of six, each row a chain.
    const kinds = ['gain', 'mute', 'delay'];
    const nodes = Array.from({ length: 24 }, (_, i) => ({ id: `n${i}`, kind: kinds[i % 3], position: { x: (i % 6) * 360, y: Math.floor(i / 6) * 300 }, data: {} }));
    const edges = nodes.filter((_, i) => i % 6 !== 5).map((n, i) => ({ id: `e${i}`, source: n.id, sourceHandle: 'ch1', target: `n${Number(n.id.slice(1)) + 1}`, targetHandle: 'ch1' }));
    const { page, errors } = await openEditor({ pipeline: { ...PIPELINE, nodes, edges } });
    const cdp = await page.context().newCDPSession(page);
    const go = async (path, route) => {
      await page.evaluate((p) => {
        const a = document.createElement('a');
        a.href = p;
        document.body.appendChild(a);
        a.click();
        a.remove();
      }, path);
      await until(page, (r) => document.querySelector('main[data-route]')?.dataset.route === r, route);
    };
    let cables = 0;
    const visit = async () => {
      await go('/pipelines/p', 'editor');
      await until(page, (k) => document.querySelectorAll('.svelte-flow__node').length === 24 && document.querySelectorAll('.svelte-flow__edge').length === k, cables);
      await page.evaluate(() => (window.__leftEditors ??= []).push(new WeakRef(document.querySelector('.svelte-flow'))));
      await go('/', 'pipelines');
    };
    const held = async () => {
      // A timer the editor had started holds it until it has run.
      await page.clock.runFor(1000);
      await cdp.send('HeapProfiler.collectGarbage');
      const { nodes: domNodes, jsEventListeners } = await cdp.send('Memory.getDOMCounters');
      const counts = await page.evaluate(() => ({ registrations: window.__fakeCore.totalListeners(), editors: window.__leftEditors.filter((r) => r.deref()).length }));
      return { domNodes, jsEventListeners, ...counts };
    };
    await until(page, () => document.querySelectorAll('.svelte-flow__node').length === 24 && document.querySelectorAll('.svelte-flow__edge').length > 0);
    cables = await page.evaluate(() => document.querySelectorAll('.svelte-flow__edge').length);
    await page.evaluate(() => (window.__leftEditors = [new WeakRef(document.querySelector('.svelte-flow'))]));
    await go('/', 'pipelines');
    // The first visit warms what a page keeps for good (its modules' stores, the pipelines list).
    await visit();
    const first = await held();
    for (let i = 0; i < 3; i++) await visit();
    assert.deepEqual(await held(), first);
    assert.equal(first.editors, 0);
    assert.deepEqual(errors, []);
    await cdp.detach();
    await page.close();
  });
});
