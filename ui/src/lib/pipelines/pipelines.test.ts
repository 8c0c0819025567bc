import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createFakeCore, type FakeCore } from '../../../tests/kit/fake-core';
import { ShellApi, type ShellStore } from '$lib/core/ipc';
import { setBridge } from '$lib/core/shell';
import { isNewerVersion, LOCAL_SCOPE, readPipelineDocument, type PipelineDocument } from './PipelineDocument';
import { OWNERSHIP_MESSAGE, PIPELINES_FILE, PipelineRepository } from './PipelineRepository';
import { PipelineStore } from './PipelineStore.svelte';

const TEAM_A = { organizationId: 'org', teamId: 'a' };
const TEAM_B = { organizationId: 'org', teamId: 'b' };

const doc = (id: string, extra: Partial<PipelineDocument> & Record<string, unknown> = {}) => ({
  id,
  name: `Pipeline ${id}`,
  nodes: [] as unknown[],
  edges: [] as unknown[],
  createdAt: 1000,
  updatedAt: 1000,
  version: 1,
  ...extra,
});

let core: FakeCore;
const useFile = (content: Record<string, unknown>) => {
  core = createFakeCore({ stores: { [PIPELINES_FILE]: content } });
  setBridge(core.bridge);
};
const saved = () => core.savedFile(PIPELINES_FILE);

beforeEach(() => useFile({}));
afterEach(() => setBridge(null));

describe('reading stored documents', () => {
  const v0 = doc('p', {
    version: 0,
    nodes: [
      { id: 'mic', kind: 'microphone', position: { x: 0, y: 0 }, data: { deviceId: 'usb' } },
      { id: 'comp', kind: 'compressor', position: { x: 1, y: 0 }, data: { ratio: 8 } },
      { id: 'gain', kind: 'gain', position: { x: 2, y: 0 } },
      { id: 'odd', kind: 'futureKind', position: { x: 3, y: 0 }, data: { x: 1 } },
    ],
    edges: [
      { id: 'e1', source: 'mic', target: 'gain' },
      { id: 'e2', source: 'mic', sourceHandle: 'ch2', target: 'gain' },
      { id: 'e3', source: 'gain', target: 'comp', targetHandle: 'sidechain' },
      { id: 'e4', source: 'mic', sourceHandle: 'ch1', target: 'comp', targetHandle: 'ch2' },
      { id: 'e5', source: 'mic', target: 'gone' },
    ],
  });

  it('migrates version 0: defaults under stored data, channel edges, no dangling edges', () => {
    const migrated = readPipelineDocument(v0)!;
    expect(migrated.version).toBe(1);
    expect(migrated.nodes.map((n) => n.data)).toEqual([
      { deviceId: 'usb' },
      { thresholdDb: -18, ratio: 8, attackMs: 10, releaseMs: 100, kneeDb: 6, makeupDb: 0, bypassed: false },
      { gainDb: 0, bypassed: false },
      { x: 1 },
    ]);
    expect(migrated.edges.map((e) => [e.id, e.source, e.sourceHandle, e.target, e.targetHandle])).toEqual([
      ['e1-ch1', 'mic', 'ch1', 'gain', 'ch1'],
      ['e1-ch2', 'mic', 'ch2', 'gain', 'ch2'],
      ['e2', 'mic', 'ch2', 'gain', 'ch2'],
      ['e3', 'gain', 'ch1', 'comp', 'sidechain'],
      ['e4', 'mic', 'ch1', 'comp', 'ch2'],
    ]);
  });

  it.each([
    ['a version-1 document with a dangling edge', doc('p', { nodes: [{ id: 'a', kind: 'gain', position: { x: 0, y: 0 } }], edges: [{ id: 'x', source: 'a', target: 'b' }] }), 0],
    ['a missing version counts as 0', doc('p', { version: undefined, edges: [] }), 0],
  ])('%s', (_, stored, edges) => {
    expect(readPipelineDocument(stored)!.edges).toHaveLength(edges);
  });

  it.each([null, 7, { id: 'p', name: 'x', nodes: [], edges: [], createdAt: '1', updatedAt: 1 }, doc('p', { nodes: {} as never })])(
    '%o is no document',
    (value) => expect(readPipelineDocument(value)).toBeNull(),
  );

  it('lists a version-2 document as stored, read-only; lists the migrated form without writing it', async () => {
    const v2 = doc('new', { version: 2, updatedAt: 5000, edges: [{ id: 'x', source: 'nowhere', target: 'else' }], extra: { keep: 1 } });
    useFile({ 'pipeline:p': v0, 'pipeline:new': v2 });
    const repository = new PipelineRepository();
    const [first, second] = await repository.list(LOCAL_SCOPE);
    expect(first).toEqual(v2);
    expect(isNewerVersion(first)).toBe(true);
    expect(second.edges).toHaveLength(5);
    expect(saved()['pipeline:p']).toEqual(v0);
    await repository.save(LOCAL_SCOPE, second);
    expect((saved()['pipeline:p'] as PipelineDocument).version).toBe(1);
  });
});

describe('ownership', () => {
  it('claims an unscoped pipeline for the first scope that reads it, and hides it from every other', async () => {
    useFile({ 'pipeline:p': doc('p') });
    const repository = new PipelineRepository();
    expect(await repository.get(TEAM_A, 'p')).not.toBeNull();
    expect(saved()['pipelineScope:p']).toEqual(TEAM_A);
    expect(await repository.get(TEAM_B, 'p')).toBeNull();
    expect(await repository.list(TEAM_B)).toEqual([]);
    expect(await repository.listSnapshots(TEAM_B, 'p')).toEqual([]);
  });

  it.each([
    ['save', (r: PipelineRepository) => r.save(TEAM_B, doc('p') as PipelineDocument)],
    ['remove', (r: PipelineRepository) => r.remove(TEAM_B, 'p')],
    ['addSnapshot', (r: PipelineRepository) => r.addSnapshot(TEAM_B, doc('p') as PipelineDocument)],
  ])('%s of another workspace\'s pipeline is refused and changes nothing', async (_, operation) => {
    const content = { 'pipeline:p': doc('p'), 'pipelineScope:p': TEAM_A, 'snapshots:p': [] };
    useFile(content);
    await expect(operation(new PipelineRepository())).rejects.toThrow(OWNERSHIP_MESSAGE);
    expect(core.liveFile(PIPELINES_FILE)).toEqual(content);
  });

  it('remove deletes the four keys of the id and leaves the active record', async () => {
    const active = { id: 'p', scope: TEAM_A };
    useFile({
      'pipeline:p': doc('p'),
      'snapshots:p': [],
      'pipelineScope:p': TEAM_A,
      'pipelineLocalAdoption:p': true,
      activePipelineId: active,
    });
    await new PipelineRepository().remove(TEAM_A, 'p');
    expect(saved()).toEqual({ activePipelineId: active });
  });

  it('answers the active pipeline only for the scope it was written in', async () => {
    const repository = new PipelineRepository();
    await repository.setActivePipelineId(TEAM_A, 'p');
    expect(await repository.getActivePipelineId(TEAM_A)).toBe('p');
    expect(await repository.getActivePipelineId(TEAM_B)).toBeNull();
    await repository.setActivePipelineId(TEAM_A, null);
    expect(saved()).toEqual({});
  });

  it('moves local pipelines into the first workspace again when the earlier move was cut short', async () => {
    useFile({
      'pipeline:local': doc('local'),
      'pipelineScope:local': LOCAL_SCOPE,
      'pipeline:loose': doc('loose'),
      'pipeline:theirs': doc('theirs'),
      'pipelineScope:theirs': TEAM_B,
    });
    const repository = new PipelineRepository();
    // A load into team A adopts and is cut short before it finalizes.
    expect((await repository.adoptLocalPipelines(TEAM_A)).sort()).toEqual(['local', 'loose']);
    expect(saved()['pipelineLocalAdoption:local']).toBe(true);
    // The next load is into team B: the marked pipelines move there, team B's own stays.
    const store = new PipelineStore(repository);
    await store.init(TEAM_B);
    expect(store.pipelines.map((p) => p.id).sort()).toEqual(['local', 'loose', 'theirs']);
    const file = saved();
    expect(file['pipelineScope:local']).toEqual(TEAM_B);
    expect(file['pipelineLocalAdoption:local']).toBeUndefined();
    expect(file['pipelineLocalAdoption:loose']).toBeUndefined();
    expect(file.lastPipelineScope).toEqual(TEAM_B);
    // Finalized: a later adoption into team A takes nothing.
    expect(await repository.adoptLocalPipelines(TEAM_A)).toEqual([]);
    expect(await repository.adoptLocalPipelines(LOCAL_SCOPE)).toEqual([]);
  });

  it('a launch without a workspace loads the last workspace, not the local list', async () => {
    useFile({ 'pipeline:p': doc('p'), lastPipelineScope: { organizationId: ' org ', teamId: 'a ' } });
    const store = new PipelineStore(new PipelineRepository());
    await store.init();
    expect(store.scope).toEqual(TEAM_A);
    expect(store.pipelines.map((p) => p.id)).toEqual(['p']);
    await expect(store.switchScope({ organizationId: 'org', teamId: '  ' })).rejects.toThrow(
      'A valid organization and team are required.',
    );
  });
});

describe('snapshots', () => {
  it('keeps the newest maxSnapshots, trimming a longer list only at the next snapshot', async () => {
    let max = 10;
    let now = 0;
    useFile({ 'pipeline:p': doc('p') });
    const repository = new PipelineRepository({ maxSnapshots: () => max, now: () => ++now });
    for (let i = 0; i < 11; i++) await repository.addSnapshot(LOCAL_SCOPE, doc('p') as PipelineDocument);
    let list = await repository.listSnapshots(LOCAL_SCOPE, 'p');
    expect(list.map((s) => s.takenAt)).toEqual([2, 3, 4, 5, 6, 7, 8, 9, 10, 11]);

    max = 20;
    for (let i = 0; i < 12; i++) await repository.addSnapshot(LOCAL_SCOPE, doc('p') as PipelineDocument);
    max = 10;
    expect(await repository.listSnapshots(LOCAL_SCOPE, 'p')).toHaveLength(20);
    await repository.addSnapshot(LOCAL_SCOPE, doc('p') as PipelineDocument);
    list = await repository.listSnapshots(LOCAL_SCOPE, 'p');
    expect(list.map((s) => s.takenAt)).toEqual([15, 16, 17, 18, 19, 20, 21, 22, 23, 24]);
  });

  it('refuses a snapshot of a pipeline that is not stored', async () => {
    await expect(new PipelineRepository().addSnapshot(LOCAL_SCOPE, doc('p') as PipelineDocument)).rejects.toThrow(
      'Pipeline not found.',
    );
  });
});

/** The real store file behind gates: each call waits until the test lets it through. */
function gatedStore() {
  const log: string[] = [];
  const waiting: (() => void)[] = [];
  let inner: ShellStore;
  const gate = <T>(name: string, call: () => Promise<T>) =>
    new Promise<void>((resolve) => waiting.push(resolve)).then(async () => {
      log.push(`${name} start`);
      try {
        return await call();
      } finally {
        log.push(`${name} end`);
      }
    });
  const open = async (): Promise<ShellStore> => {
    inner ??= await ShellApi.loadStore(PIPELINES_FILE);
    return new Proxy(inner, {
      get: (target, prop: keyof ShellStore) =>
        typeof target[prop] === 'function'
          ? (...args: unknown[]) => gate(`${String(prop)}(${String(args[0] ?? '')})`, () => (target[prop] as Function)(...args))
          : target[prop],
    });
  };
  const releaseAll = async () => {
    for (let i = 0; i < 200; i++) {
      while (waiting.length) waiting.shift()!();
      await new Promise((r) => setTimeout(r, 0));
    }
  };
  return { open, log, releaseAll };
}

describe('the repository queue', () => {
  it('runs operations one after the other, a failure going only to its caller', async () => {
    useFile({ 'pipeline:p': doc('p'), 'pipelineScope:p': LOCAL_SCOPE });
    const slow = gatedStore();
    const repository = new PipelineRepository({ open: slow.open });
    const order: string[] = [];
    const first = repository.save(LOCAL_SCOPE, doc('q') as PipelineDocument).then(() => order.push('save q'));
    const refused = repository.remove(TEAM_A, 'p').catch((e: Error) => order.push(`remove: ${e.message}`));
    const read = repository.list(LOCAL_SCOPE).then((l) => order.push(`list ${l.map((d) => d.id).sort()}`));
    await slow.releaseAll();
    await Promise.all([first, refused, read]);
    expect(order).toEqual(['save q', `remove: ${OWNERSHIP_MESSAGE}`, 'list p,q']);
    // No store call of one operation starts before the previous operation's last call ended.
    const starts = slow.log.filter((l) => l.endsWith('start'));
    expect(starts.map((l) => l.replace(' start', ''))).toEqual([
      'get(pipelineScope:q)',
      'set(pipelineScope:q)',
      'set(pipeline:q)',
      'save()',
      'get(pipeline:p)',
      'get(pipelineScope:p)',
      'entries()',
    ]);
    for (let i = 0; i < slow.log.length; i += 2) expect(slow.log[i + 1]).toBe(slow.log[i].replace('start', 'end'));
  });
});

describe('staleness', () => {
  it('drops answers that arrive after a newer load or a scope switch', async () => {
    useFile({ 'pipeline:p': doc('p', { updatedAt: 1 }), 'pipelineScope:p': TEAM_A });
    const slow = gatedStore();
    const store = new PipelineStore(new PipelineRepository({ open: slow.open }));
    const init = store.init(TEAM_A);
    await slow.releaseAll();
    await init;
    expect(store.pipelines.map((p) => p.id)).toEqual(['p']);

    const read = store.get('p');
    const snapshots = store.listSnapshots('p');
    const saving = store.save(doc('q') as PipelineDocument);
    const switching = store.switchScope(TEAM_B);
    await slow.releaseAll();
    await expect(read).resolves.toBeNull();
    await expect(snapshots).resolves.toEqual([]);
    await saving;
    await switching;
    expect(store.scope).toEqual(TEAM_B);
    expect(store.pipelines).toEqual([]);
    expect(store.lastSavedAt).toBe(0);
    expect(store.switching).toBe(false);
    // The save itself went through, for team A.
    expect(core.savedFile(PIPELINES_FILE)['pipelineScope:q']).toEqual(TEAM_A);
  });

  it('the later of two overlapping switches wins', async () => {
    useFile({ 'pipeline:a': doc('a'), 'pipelineScope:a': TEAM_A, 'pipeline:b': doc('b'), 'pipelineScope:b': TEAM_B });
    const slow = gatedStore();
    const store = new PipelineStore(new PipelineRepository({ open: slow.open }));
    const first = store.init(TEAM_A);
    const second = store.switchScope(TEAM_B);
    await slow.releaseAll();
    await Promise.all([first, second]);
    expect(store.scope).toEqual(TEAM_B);
    expect(store.pipelines.map((p) => p.id)).toEqual(['b']);
    expect(store.switching).toBe(false);
    expect(core.savedFile(PIPELINES_FILE).lastPipelineScope).toEqual(TEAM_B);
  });

  it('a save refreshes the list and records when it happened', async () => {
    const store = new PipelineStore(new PipelineRepository(), () => 4242);
    await store.init();
    await store.save(doc('p') as PipelineDocument);
    expect(store.lastSavedAt).toBe(4242);
    expect(store.pipelines.map((p) => p.id)).toEqual(['p']);
    await store.remove('p');
    expect(store.pipelines).toEqual([]);
  });
});
