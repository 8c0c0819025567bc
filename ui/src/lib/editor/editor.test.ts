import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { affectedNodes, brokenCable, exitPoint, orphanNote } from './orphans';
import { boxSelectedEdges, pathCrossesBox } from './boxSelection';
import { armedFanOut } from './fanOut';
import { ArmedChannelsRecord, channelSlots, darkenColor, handleEdgeColor, parseChannelHandle } from './channels.svelte';
import { EditHistory } from './history';
import { copyNodes, pasteBlock } from './clipboard';
import { freeSpot, toCanvas, type CanvasEdge, type CanvasNode, type EditorDocument } from './graph';
import { AutoStop, EditorSession, LiveUpdater } from './session';
import { labelledText, makesCycle, namedNodes } from './nodeErrors';
import { frameThrottle } from './frameThrottle';
import { nodeMenuItems } from './menus';
import { keyStep, sliderText, typedValue } from './sliderMath';
import { cablePath } from './cableShapes';
import { Position } from '@xyflow/svelte';

const cable = (id: string, source: string, sh: string, target: string, th?: string): CanvasEdge => ({
  id,
  type: 'channel',
  source,
  sourceHandle: sh,
  target,
  targetHandle: th,
});
const node = (id: string, type: string, x = 0, y = 0, data: Record<string, unknown> = {}): CanvasNode => ({ id, type, position: { x, y }, data });
const doc = (nodes: CanvasNode[] = [], edges: CanvasEdge[] = []): EditorDocument => ({
  id: 'p',
  name: 'P',
  createdAt: 1,
  updatedAt: 1,
  nodes: nodes.map((n) => ({ id: n.id, kind: n.type, position: n.position, data: n.data })),
  edges: edges.map((e) => ({ id: e.id, source: e.source, target: e.target, sourceHandle: e.sourceHandle, targetHandle: e.targetHandle })),
});

describe('channel helpers', () => {
  it.each([
    ['ch1', 1],
    ['ch12', 12],
    ['ch', null],
    ['ch1a', null],
    ['sidechain', null],
    ['peer:x:0', null],
  ])('parseChannelHandle(%s)', (id, want) => expect(parseChannelHandle(id)).toBe(want));

  it.each([
    ['ch3', '#22c55e'],
    ['ch17', '#ef4444'],
    ['peer:abc:0', '#ef4444'],
    ['mixed', '#a3a3a3'],
    [undefined, '#a3a3a3'],
  ])('cable colour of %s', (h, want) => expect(handleEdgeColor(h)).toBe(want));

  it('darkens each component', () => expect(darkenColor('#ff0a01')).toBe('#990601'));

  it.each([
    { used: [], grow: true, max: Infinity, min: 0, want: ['ch1:free'] },
    { used: ['ch2', 'sidechain'], grow: true, max: Infinity, min: 0, want: ['ch1:free', 'ch2:used', 'ch3:free'] },
    { used: ['ch2'], grow: true, max: 2, min: 0, want: ['ch1:free', 'ch2:used'] },
    { used: ['ch5'], grow: false, max: 2, min: 0, want: ['ch1:free', 'ch2:free'] },
    { used: [], grow: true, max: 8, min: 2, want: ['ch1:free', 'ch2:free', 'ch3:free'] },
    { used: ['ch1'], grow: false, max: Infinity, min: 0, want: ['ch1:used'] },
  ])('channelSlots($used, grow $grow, max $max, min $min)', ({ used, grow, max, min, want }) => {
    expect(channelSlots(used, grow, max, min).map((s) => `${s.id}:${s.occupied ? 'used' : 'free'}`)).toEqual(want);
  });

  it('arming toggles per node, sorted, and empties back to none', () => {
    const a = new ArmedChannelsRecord();
    a.toggle('m', 3);
    a.toggle('m', 1);
    expect(a.state).toEqual({ nodeId: 'm', channels: [1, 3] });
    a.toggle('other', 2);
    expect(a.state).toEqual({ nodeId: 'other', channels: [2] });
    a.toggle('other', 2);
    expect(a.state).toEqual({ nodeId: null, channels: [] });
  });
});

describe('armed fan-out', () => {
  let n = 0;
  const makeId = () => `new${++n}`;
  beforeEach(() => (n = 0));
  const run = (edges: CanvasEdge[], channels: number[], limit?: number, known = new Set<string>()) =>
    armedFanOut({ edges, known, armed: { nodeId: 'mic', channels }, limitOf: () => limit, animated: true, makeId });
  const pairs = (edges: CanvasEdge[]) => edges.map((e) => `${e.sourceHandle}>${e.targetHandle}`).sort();

  it('moves the block from the landing channel and clears the armed set', () => {
    const r = run([cable('d', 'mic', 'ch2', 'spk', 'ch5')], [1, 2, 3]);
    expect(pairs(r.edges)).toEqual(['ch1>ch5', 'ch2>ch6', 'ch3>ch7']);
    expect(r.consumed).toBe(true);
    expect([...r.known].sort()).toEqual(['d', 'new1', 'new2']);
  });

  it('drops channels above the target limit', () => {
    const r = run([cable('d', 'mic', 'ch1', 'spk', 'ch1')], [1, 2, 3], 2);
    expect(pairs(r.edges)).toEqual(['ch1>ch1', 'ch2>ch2']);
  });

  it('moves a cable dropped on a named input to the channel inputs', () => {
    expect(pairs(run([cable('d', 'mic', 'ch1', 'comp', 'sidechain')], [1, 2]).edges)).toEqual(['ch1>ch1', 'ch2>ch2']);
  });

  it('removes the dragged cable when its own channel finds no slot', () => {
    const r = run([cable('d', 'mic', 'ch3', 'spk', 'ch1')], [1, 2, 3], 2);
    expect(pairs(r.edges)).toEqual(['ch1>ch1', 'ch2>ch2']);
  });

  it.each([
    ['one channel armed', [cable('d', 'mic', 'ch1', 'spk', 'ch1')], [1], undefined, new Set<string>()],
    ['no new cable', [cable('d', 'mic', 'ch1', 'spk', 'ch1')], [1, 2], undefined, new Set(['d'])],
    ['cable from an unarmed channel', [cable('d', 'mic', 'ch4', 'spk', 'ch1')], [1, 2], undefined, new Set<string>()],
    ['no slot under the limit', [cable('d', 'mic', 'ch1', 'spk', 'ch3')], [1, 2], 2, new Set<string>()],
  ])('leaves the cables and the armed set alone: %s', (_name, edges, channels, limit, known) => {
    const r = run(edges, channels, limit, known);
    expect(r.edges).toBe(edges);
    expect(r.consumed).toBe(false);
  });
});

describe('cable shapes', () => {
  const ends = { sourceX: 0, sourceY: 0, sourcePosition: Position.Right, targetX: 200, targetY: 100, targetPosition: Position.Left };
  const corners = (path: string) => [...path.matchAll(/Q ?([\d.]+),([\d.]+) ([\d.]+),([\d.]+)/g)].map((m) => m.slice(1).map(Number));

  it('draws each shape its own way, an unknown one as the default curve', () => {
    const drawn = Object.fromEntries(['bezier', 'smoothstep', 'step', 'straight', 'spiral'].map((s) => [s, cablePath(s as never, ends)]));
    expect(new Set([drawn.bezier, drawn.smoothstep, drawn.step, drawn.straight]).size).toBe(4);
    expect(drawn.spiral).toBe(drawn.bezier);
    expect(drawn.bezier).toMatch(/ C/);
    expect(drawn.straight).toMatch(/^M ?0,0 ?L ?200,100$/);
    // Both steps turn twice; only the smooth one rounds its corners.
    expect(corners(drawn.step)).toHaveLength(2);
    expect(corners(drawn.step).every(([cx, cy, x, y]) => cx === x && cy === y)).toBe(true);
    expect(corners(drawn.smoothstep).some(([cx, cy, x, y]) => cx !== x || cy !== y)).toBe(true);
  });
});

describe('broken-cable geometry', () => {
  const rect = { x: 0, y: 0, w: 100, h: 50 };

  it('leaves the node where the line to the other end crosses its border, pushed outward', () => {
    expect(exitPoint(rect, { x: 300, y: 25 })).toEqual({ x: 105, y: 25 });
    const p = exitPoint(rect, { x: 50, y: -100 });
    expect(p).toEqual({ x: 50, y: -5 });
    expect(exitPoint(rect, { x: 50, y: 25 })).toEqual({ x: 50, y: 25 });
  });

  it('draws only cables with a node end and both ends present', () => {
    const handle = { kind: 'handle' as const, point: { x: 300, y: 25 } };
    const gain = { kind: 'node' as const, nodeId: 'g', rect };
    expect(brokenCable('e', handle, handle)).toBeNull();
    expect(brokenCable('e', null, handle)).toBeNull();
    const b = brokenCable('e', gain, handle)!;
    expect(b.from).toEqual({ x: 105, y: 25 });
    expect(b.mid).toEqual({ x: 202.5, y: 25 });
    const two = affectedNodes([b, { ...b, id: 'f' }], () => false);
    expect(two).toEqual([{ nodeId: 'g', rect, count: 2, device: false }]);
  });

  it.each([
    [1, false, 'A cable is still plugged in here, but there is nowhere to take it right now. This node passes channels through, so its outputs disappear once its input is disconnected. Feed it again, or remove the cable.'],
    [2, true, '2 cables are still plugged in here, but there is nowhere to take them right now. Pick a device with enough channels, or remove the cables.'],
  ])('note for %i cable(s), device %s', (count, device, text) => expect(orphanNote(count, device)).toBe(text));
});

describe('box selection of cables', () => {
  // A long horizontal cable from x 0 to 1000 at y 100, sampled along its length.
  const along = (l: number) => ({ x: l, y: 100 });
  const vp = { x: 0, y: 0, zoom: 1 };

  it.each([
    ['a box across the middle', { x: 450, y: 50, width: 100, height: 100 }, vp, true],
    ['a box between two samples', { x: 10, y: 50, width: 40, height: 100 }, vp, false],
    ['a box above the cable', { x: 0, y: 0, width: 1000, height: 50 }, vp, false],
    ['a box over the zoomed, panned cable', { x: 540, y: 240, width: 20, height: 20 }, { x: 50, y: 50, zoom: 2 }, true],
  ])('%s', (_n, box, view, want) => expect(pathCrossesBox(along, 1000, box, view)).toBe(want));

  it('adds cables attached to selected nodes', () => {
    const edges = [cable('b', 'x', 'ch1', 'y'), cable('a', 'y', 'ch1', 'z'), cable('c', 'p', 'ch1', 'q')];
    expect(boxSelectedEdges(edges, new Set(['z']), (id) => id === 'b')).toEqual(['a', 'b']);
  });
});

describe('edit history', () => {
  const edit = (i: number) => doc([node('n', 'gain', i, 0)]);

  it('keeps 49 undos after 60 edits', () => {
    const h = new EditHistory(edit(0));
    for (let i = 1; i <= 60; i++) h.record(edit(i));
    let undos = 0;
    while (h.undo()) undos++;
    expect(undos).toBe(49);
    expect(h.current.nodes[0].position.x).toBe(11);
  });

  it('drops redo entries on a new edit and ignores a state with the same content', () => {
    const h = new EditHistory(edit(0));
    h.record(edit(1));
    h.record(edit(2));
    h.undo();
    expect(h.record({ ...edit(1), name: 'renamed', updatedAt: 99 })).toBe(false);
    expect(h.canRedo()).toBe(true);
    h.record(edit(3));
    expect(h.canRedo()).toBe(false);
    expect(h.undo()!.nodes[0].position.x).toBe(1);
  });
});

describe('copy and paste', () => {
  it('steps repeated pastes by the origin and rewires cables to new ids', () => {
    const nodes = [node('a', 'gain', 200, 300, { gain: { db: 1 } }), node('b', 'mute', 260, 340), node('c', 'eq', 0, 0)];
    const edges = [cable('e1', 'a', 'ch1', 'b', 'ch1'), cable('e2', 'b', 'ch1', 'c', 'ch1')];
    const clip = copyNodes(nodes.slice(0, 2), edges)!;
    expect(clip.edges).toEqual([{ source: 0, target: 1, sourceHandle: 'ch1', targetHandle: 'ch1' }]);
    const first = pasteBlock(clip, { x: clip.origin.x + 50, y: clip.origin.y + 50 });
    expect(first.nodes.map((n) => n.position)).toEqual([{ x: 250, y: 350 }, { x: 310, y: 390 }]);
    expect(first.edges[0]).toMatchObject({ source: first.nodes[0].id, target: first.nodes[1].id });
    expect(first.nodes[0].id).toHaveLength(24);
    first.nodes[0].data.gain = 'changed';
    expect(clip.nodes[0].data).toEqual({ gain: { db: 1 } });
    expect(copyNodes([], edges)).toBeNull();
  });

  it.each([
    ['an empty canvas takes the wanted spot', [], { x: 0, y: 0 }],
    ['a node there pushes the spot to the nearest clear ring', [node('a', 'gain', 0, 0)], { x: 0, y: 240 }],
    ['measured sizes count', [{ ...node('a', 'gain', 0, 0), measured: { width: 600, height: 100 } }], { x: 0, y: 160 }],
  ])('free space: %s', (_, nodes, spot) => expect(freeSpot(nodes, { x: 0, y: 0 }, { width: 280, height: 200 })).toEqual(spot));

  it('drops cables into missing nodes on load', () => {
    const c = toCanvas(doc([node('a', 'gain')], [cable('e', 'a', 'ch1', 'gone', 'ch1')]));
    expect(c.edges).toEqual([]);
  });
});

describe('autosave, snapshots and live updates', () => {
  beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));
  afterEach(() => vi.useRealTimers());

  const setup = () => {
    let current = edit(0);
    const saves: EditorDocument[] = [];
    const snaps: EditorDocument[] = [];
    const s = new EditorSession(current, {
      snapshot: () => current,
      save: async (d) => void saves.push(d),
      addSnapshot: async (d) => void snaps.push(d),
    });
    return { s, saves, snaps, set: (d: EditorDocument) => ((current = d), s.changed()) };
  };
  function edit(i: number) {
    return doc([node('n', 'gain', 0, 0, { v: i })]);
  }

  it('makes one save and one state of a quick pair of edits, snapshotting at most every 30 s', async () => {
    const { s, saves, snaps, set } = setup();
    set(edit(1));
    await vi.advanceTimersByTimeAsync(300);
    set(edit(2));
    await vi.advanceTimersByTimeAsync(499);
    expect(saves).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(saves).toHaveLength(1);
    expect(snaps).toHaveLength(1);
    expect(s.history.canUndo()).toBe(true);
    s.history.undo();
    expect(s.history.canUndo()).toBe(false);

    set(edit(3));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(snaps).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(20_000);
    set(edit(4));
    await vi.advanceTimersByTimeAsync(500);
    expect(snaps).toHaveLength(2);
  });

  it('an edit is unrecorded from the moment it is made; a change of selection or a move back is not', () => {
    const { s, set } = setup();
    expect(s.unrecorded).toBe(false);
    set(edit(0));
    expect(s.unrecorded).toBe(false);
    set(edit(1));
    expect(s.unrecorded).toBe(true);
    s.flush();
    expect([s.unrecorded, s.history.canUndo()]).toEqual([false, true]);
  });

  it('flushes a pending commit on leaving', () => {
    const { s, saves, set } = setup();
    set(edit(1));
    s.dispose();
    vi.runAllTimers();
    expect(saves).toHaveLength(1);
  });

  it('flushed() writes a waiting commit at once and resolves only when it is stored, or fails with it', async () => {
    let finish: (error?: Error) => void = () => {};
    const saves: EditorDocument[] = [];
    const s = new EditorSession(edit(0), {
      snapshot: () => edit(1),
      save: (d) => new Promise<void>((resolve, reject) => {
        saves.push(d);
        finish = (error) => (error ? reject(error) : resolve());
      }),
      addSnapshot: async () => {},
    });
    await s.flushed();
    expect(saves).toHaveLength(0);
    s.changed();
    let done = false;
    const flushing = s.flushed().then(() => (done = true));
    expect(saves).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(done).toBe(false);
    expect(saves).toHaveLength(1);
    finish();
    await flushing;
    s.changed();
    const failing = s.flushed();
    finish(new Error('disk full'));
    await expect(failing).rejects.toThrow('disk full');
  });

  const live = (mayUpdate: () => boolean) => {
    const send = vi.fn(async (_graph: { nodes: CanvasNode[]; edges: CanvasEdge[] }) => {});
    const reportError = vi.fn();
    const nodes = [node('g', 'gain', 0, 0, { v: 0 })];
    return { u: new LiveUpdater(nodes, [], { mayUpdate, send, reportError }), send, reportError };
  };

  it('sends once 400 ms after the last of a burst, and nothing for a move', async () => {
    const { u, send } = live(() => true);
    u.changed([node('g', 'gain', 50, 50, { v: 0 })], []);
    for (let v = 1; v <= 5; v++) {
      u.changed([node('g', 'gain', 0, 0, { v })], []);
      await vi.advanceTimersByTimeAsync(399);
    }
    expect(send).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(send).toHaveBeenCalledTimes(1);
    expect(send.mock.calls[0][0]).toEqual({ nodes: [node('g', 'gain', 0, 0, { v: 5 })], edges: [] });
  });

  it('sends nothing while this pipeline is not the running one, even when it starts running later', async () => {
    let running = false;
    const { u, send } = live(() => running);
    u.changed([node('g', 'gain', 0, 0, { v: 1 })], []);
    running = true;
    await vi.advanceTimersByTimeAsync(1000);
    expect(send).not.toHaveBeenCalled();
    u.changed([node('g', 'gain', 0, 0, { v: 2 })], []);
    running = false;
    await vi.advanceTimersByTimeAsync(400);
    expect(send).not.toHaveBeenCalled();
  });

  it('reports a failed update and sends nothing after cancel', async () => {
    const { u, send, reportError } = live(() => true);
    send.mockRejectedValueOnce(new Error('invalid graph: cycle'));
    u.changed([node('g', 'gain', 0, 0, { v: 1 })], []);
    await vi.advanceTimersByTimeAsync(400);
    expect(reportError).toHaveBeenCalledWith(new Error('invalid graph: cycle'));
    u.changed([node('g', 'gain', 0, 0, { v: 2 })], []);
    u.cancel();
    await vi.advanceTimersByTimeAsync(400);
    expect(send).toHaveBeenCalledTimes(1);
  });
});

describe('automatic stop', () => {
  const players = [
    { id: 'a', type: 'audioFile' },
    { id: 'b', type: 'audioFile' },
    { id: 's', type: 'speaker' },
  ];
  it('stops once every player reported stopped; paused does not count', () => {
    const a = new AutoStop();
    expect(a.progress(true, { nodeId: 'a', stopped: true }, players)).toBe(false);
    expect(a.progress(true, { nodeId: 'b', stopped: false, paused: true } as never, players)).toBe(false);
    expect(a.progress(true, { nodeId: 'b', stopped: true }, players)).toBe(true);
  });
  it('never stops a graph with a capture input, and forgets while nothing runs', () => {
    const a = new AutoStop();
    const withMic = [...players, { id: 'm', type: 'microphone' }];
    a.progress(true, { nodeId: 'a', stopped: true }, withMic);
    expect(a.progress(true, { nodeId: 'b', stopped: true }, withMic)).toBe(false);
    a.progress(false, { nodeId: 'x' }, players);
    expect(a.progress(true, { nodeId: 'b', stopped: true }, players)).toBe(false);
  });
});

describe('frame throttle', () => {
  it('delivers one change per frame with the latest value, and a pending value on release', () => {
    const frames: FrameRequestCallback[] = [];
    const got: number[] = [];
    const t = frameThrottle<number>(
      (v) => got.push(v),
      (cb) => frames.push(cb),
      (id) => (frames[id - 1] = () => {}),
    );
    t.push(1);
    t.push(2);
    t.push(3);
    expect(frames).toHaveLength(1);
    frames[0](0);
    expect(got).toEqual([3]);
    t.push(4);
    t.push(5);
    t.flush();
    frames[1](0);
    expect(got).toEqual([3, 5]);
  });
});

describe('node menu', () => {
  const ctx = (kind: string, data: Record<string, unknown>, running = false) => {
    const calls: string[] = [];
    const items = nodeMenuItems({
      kind,
      data,
      running,
      nodeAction: (a) => calls.push(`action ${a}`),
      patch: (f) => calls.push(`patch ${JSON.stringify(f)}`),
      sendEffect: (f) => calls.push(`effect ${JSON.stringify(f)}`),
      seekStart: () => calls.push('seek'),
      copy: () => calls.push('copy'),
      remove: () => calls.push('remove'),
    });
    return { items, calls };
  };

  it.each([
    ['audioFile', { loopEnabled: true }, ['Choose file...', 'Rewind', 'Loop off', 'Copy', 'Delete']],
    ['speaker', {}, ['Refresh', 'Copy', 'Delete']],
    ['mute', { muted: true }, ['Unmute', 'Copy', 'Delete']],
    ['gain', { bypassed: true }, ['Engage', 'Copy', 'Delete']],
    ['spectrum', {}, ['Copy', 'Delete']],
  ])('items of %s', (kind, data, labels) => expect(ctx(kind, data).items.map((i) => i.label)).toEqual(labels));

  it('rewinds only a running file player with a file, and toggles bypass live', () => {
    expect(ctx('audioFile', { filePath: '/a.wav' }).items[1].disabled).toBe(true);
    expect(ctx('audioFile', { filePath: '/a.wav' }, true).items[1].disabled).toBe(false);
    const { items, calls } = ctx('gain', { bypassed: true });
    items[0].action();
    expect(calls).toEqual(['patch {"bypassed":false}', 'effect {"bypassed":false}']);
  });
});

describe('slider values', () => {
  it.each([
    [3.5, 0.1, ' dB', '3.5 dB'],
    [3.46, 1, '%', '3%'],
  ])('text of %d with step %d', (v, step, unit, want) => expect(sliderText(v, step, unit)).toBe(want));

  it.each([
    ['9.875', 9.875],
    ['99', 10],
    ['abc', null],
    ['', null],
  ])('typed %s', (text, want) => expect(typedValue(text, -10, 10)).toBe(want));

  it.each([
    ['ArrowUp', { alt: false, shift: false }, 5.1],
    ['ArrowLeft', { alt: true, shift: false }, 4],
    ['ArrowRight', { alt: true, shift: false }, 6],
    ['End', { alt: false, shift: false }, 6],
    ['a', { alt: false, shift: false }, null],
  ])('key %s', (key, mods, want) => {
    const got = keyStep(key, mods, 5, 0, 6, 0.1);
    if (want === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(want);
  });
});

describe('core errors on nodes', () => {
  const nodes = [
    { id: 'bxn8ryo9y6qgq9vlutacmj7e', type: 'gain' },
    { id: 'spk', type: 'speaker', data: { deviceId: 'alsa_output.usb' } },
    { id: 'spk2', type: 'speaker', data: { deviceId: '' } },
  ];
  it.each([
    ['invalid graph: cycle detected at node bxn8ryo9y6qgq9vlutacmj7e', ['bxn8ryo9y6qgq9vlutacmj7e'], 'invalid graph: cycle detected at node "Gain"'],
    ['Speaker spk2 has no device selected; spk too', ['spk2', 'spk'], 'Speaker "Speaker" has no device selected; "Speaker" too'],
    ['device "alsa_output.usb" is not available', ['spk'], 'device "alsa_output.usb" is not available'],
    ['node spkx and xspk are not spk-ish', [], 'node spkx and xspk are not spk-ish'],
  ])('%s', (text, ids, shown) => {
    expect(namedNodes(text, nodes).map((n) => n.id)).toEqual(ids);
    expect(labelledText(text, nodes)).toBe(shown);
  });

  const kinds = new Map([['w', 'webRtcCollaborator']]);
  const chain = [{ source: 'a', target: 'b' }, { source: 'b', target: 'c' }, { source: 'm', target: 'w' }, { source: 'w', target: 's' }];
  it.each([
    ['closing a chain', 'c', 'a', true],
    ['onto itself', 'b', 'b', true],
    ['along the chain', 'a', 'c', false],
    ['through a collaborator, which is two roles', 's', 'm', false],
    ['a collaborator onto itself', 'w', 'w', false],
  ])('a cable %s: cycle %s', (_, source, target, cycle) => expect(makesCycle(chain, kinds, source, target)).toBe(cycle));
});
