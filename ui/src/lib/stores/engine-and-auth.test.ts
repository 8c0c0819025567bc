import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeCore, failSignInOffline, type FakeCore } from '../../../tests/kit/fake-core';
import { setBridge } from '$lib/core/shell';
import { PipelineRepository } from '$lib/pipelines/PipelineRepository';
import { PipelineStore } from '$lib/pipelines/PipelineStore.svelte';
import { AudioEngineStore, AVAILABILITY_POLL_MS, chooseFileNodeId, type Graph } from './AudioEngineStore.svelte';
import { AuthStore } from './AuthStore.svelte';
import { LogStore } from './LogStore.svelte';
import { toasts } from './toasts.svelte';

let core: FakeCore;
let pipelines: PipelineStore;
let log: LogStore;
let engine: AudioEngineStore;

const recording = (format = 'flac'): Graph => ({
  nodes: [
    { id: 'mic', kind: 'microphone', position: { x: 0, y: 0 }, data: { deviceId: 'm' } },
    { id: 'abc', kind: 'fileRecording', position: { x: 1, y: 0 }, data: { filePath: '/r.flac', format: { kind: format } } },
  ],
  edges: [{ id: 'e', source: 'mic', sourceHandle: 'ch1', target: 'abc', targetHandle: 'ch1' }],
});
const CHOOSE = 'invalid graph: choose-file (node abc): file already exists';

beforeEach(() => {
  core = createFakeCore({ answers: { active_pipeline_id: { value: null }, stop_pipeline: { value: null } } });
  setBridge(core.bridge);
  log = new LogStore();
  pipelines = new PipelineStore(new PipelineRepository());
  engine = new AudioEngineStore(pipelines, log);
});
afterEach(() => {
  engine.destroy();
  setBridge(null);
  toasts.toasts = [];
  vi.useRealTimers();
});

describe('the start contract', () => {
  it.each([
    [CHOOSE, 'abc'],
    ['choose-file (node n-1): directory does not exist', 'n-1'],
    ['choose-file (node abc', null],
    ['not running', null],
  ])('%s names node %o', (message, id) => expect(chooseFileNodeId(message)).toBe(id));

  it('with an editor open, hands the file choice to its node and shows nothing', async () => {
    core.fail('start_pipeline', CHOOSE);
    pipelines.editorActions = {} as never;
    await engine.activatePipeline('p', recording());
    expect([engine.chooseFileNodeId, engine.pendingRetryPipelineId]).toEqual(['abc', 'p']);
    expect(core.callsOf('plugin:dialog|save')).toEqual([]);
    expect(engine.runningPipelineId).toBeNull();
  });

  it('without an editor asks for the file itself, then starts with it and stores it', async () => {
    await pipelines.init();
    await pipelines.save({ id: 'p', name: 'P', ...recording(), createdAt: 1, updatedAt: 1, version: 1 });
    core.answer('start_pipeline', ({ graph }) => {
      if (!graph.nodes[1].data.allowOverwrite) throw CHOOSE;
      return null;
    });
    core.reply('plugin:dialog|save', '/home/me/take.flac');
    await engine.activatePipeline('p', recording());
    expect(core.callsOf('plugin:dialog|save')[0].args).toEqual({
      options: { title: 'Save recording', filters: [{ name: 'FLAC', extensions: ['flac'] }] },
    });
    const starts = core.callsOf('start_pipeline');
    expect(starts).toHaveLength(2);
    expect(starts[1].args.graph.nodes[1].data).toMatchObject({ filePath: '/home/me/take.flac', allowOverwrite: true });
    expect(engine.runningPipelineId).toBe('p');
    await vi.waitFor(async () =>
      expect((await pipelines.get('p'))!.nodes[1].data).toMatchObject({ filePath: '/home/me/take.flac' }),
    );
    expect(await pipelines.getActivePipelineId()).toBe('p');
  });

  it('a cancelled save dialog starts nothing and shows nothing', async () => {
    core.fail('start_pipeline', CHOOSE);
    core.reply('plugin:dialog|save', null);
    await engine.activatePipeline('p', recording('aac'));
    expect(core.callsOf('plugin:dialog|save')[0].args.options.filters).toEqual([{ name: 'M4A', extensions: ['m4a'] }]);
    expect(core.callsOf('start_pipeline')).toHaveLength(1);
    expect(toasts.toasts).toEqual([]);
  });

  it('without an editor says why it asks for the file; a dialog that fails leaves the start\'s own refusal', async () => {
    const refusal = 'invalid graph: choose-file (node abc): directory does not exist';
    core.fail('start_pipeline', refusal);
    let shown: string[] = [];
    core.answer('plugin:dialog|save', () => {
      shown = toasts.toasts.map((t) => t.message);
      throw 'no portal';
    });
    await expect(engine.activatePipeline('p', recording())).rejects.toBe(refusal);
    expect(shown).toEqual(['Choose where to save the recording: directory does not exist']);
    expect(toasts.toasts).toEqual([]);
  });

  it('other refusals go to the caller unchanged', async () => {
    core.fail('start_pipeline', 'already running');
    await expect(engine.activatePipeline('p', recording())).rejects.toBe('already running');
  });
});

describe('restartPipeline', () => {
  it.each([
    ['a reconcile that succeeds', 'p', null, null, ['reconcile_pipeline'], null],
    ['"not running" with a running id starts it', 'p', 'not running', null, ['reconcile_pipeline', 'start_pipeline'], null],
    ['"not running" without a running id fails', null, 'not running', null, ['reconcile_pipeline'], 'not running'],
    ['a choose-file refusal of the start goes to the node', 'p', 'not running', CHOOSE, ['reconcile_pipeline', 'start_pipeline'], null],
  ])('%s', async (_, runningId, reconcileError, startError, commands, failure) => {
    if (reconcileError) core.fail('reconcile_pipeline', reconcileError);
    else core.reply('reconcile_pipeline', null);
    if (startError) core.fail('start_pipeline', startError);
    else core.reply('start_pipeline', null);
    engine.runningPipelineId = runningId;
    const result = engine.restartPipeline(recording());
    if (failure) await expect(result).rejects.toBe(failure);
    else await result;
    expect(core.calls.map((c) => c.cmd)).toEqual(commands);
    if (commands.includes('start_pipeline')) expect(core.callsOf('start_pipeline')[0].args.pipelineId).toBe('p');
    expect([engine.chooseFileNodeId, engine.pendingRetryPipelineId]).toEqual(startError ? ['abc', null] : [null, null]);
  });
});

describe('errors on the open editor\'s nodes', () => {
  const GAIN = 'bxn8ryo9y6qgq9vlutacmj7e';
  const editorWith = (nodes: { id: string; kind: string; data?: Record<string, unknown> }[], showNode = vi.fn()) => {
    pipelines.editorActions = {
      getSnapshot: () => ({ id: 'p', name: 'P', createdAt: 1, updatedAt: 1, version: 1, edges: [], nodes: nodes.map((n) => ({ position: { x: 0, y: 0 }, data: {}, ...n })) }),
      showNode,
    } as never;
    return showNode;
  };

  it('a core text naming a node tells its label, stays on that node and selects it until the next start', async () => {
    const showNode = editorWith([{ id: GAIN, kind: 'gain' }, { id: 'm', kind: 'mute' }]);
    core.reply('path_exists', true);
    await engine.init();
    engine.reportError(`invalid graph: cycle detected at node ${GAIN}`);
    expect(toasts.toasts.map((t) => t.message)).toEqual(['invalid graph: cycle detected at node "Gain"']);
    expect(engine.nodeErrors).toEqual({ [GAIN]: 'invalid graph: cycle detected at node "Gain"' });
    expect(showNode).toHaveBeenCalledWith(GAIN);
    engine.reportError('audio thread did not respond within 5s');
    expect(showNode).toHaveBeenCalledTimes(1);
    core.emit('audio://state', { kind: 'started', pipelineId: 'p' });
    expect(engine.nodeErrors).toEqual({});
  });

  it('a recording that fails while running says why on its node', async () => {
    editorWith([{ id: 'rec', kind: 'fileRecording' }]);
    await engine.init();
    core.emit('audio://recorder_progress', { nodeId: 'rec', frames: 0, sampleRate: 48000, stopped: true, error: 'device "B" was disconnected' });
    core.emit('audio://recorder_progress', { nodeId: 'other', frames: 10, sampleRate: 48000, stopped: false });
    expect(engine.nodeErrors).toEqual({ rec: 'device "B" was disconnected' });
  });

  it('a speaker whose device went away says so on its node', async () => {
    editorWith([{ id: 'spk', kind: 'speaker' }]);
    await engine.init();
    core.emit('audio://node_error', { nodeId: 'spk', error: 'audio device error: device "B" was disconnected' });
    core.emit('audio://node_error', { nodeId: 'spk2', error: '' });
    expect(engine.nodeErrors).toEqual({ spk: 'audio device error: device "B" was disconnected' });
  });

  it('the open editor\'s files are checked while it watches, and a file that comes back is no longer missing', async () => {
    vi.useFakeTimers();
    editorWith([{ id: 'f', kind: 'audioFile', data: { filePath: '/tone.wav' } }]);
    let present = true;
    core.answer('path_exists', () => present);
    core.reply('list_input_devices', []);
    core.answer('list_output_devices', () => (present ? [{ id: 'spk', name: 'Speaker', kind: 'output' }] : []));
    await engine.init();
    const stop = engine.watchAvailability();
    present = false;
    await vi.advanceTimersByTimeAsync(AVAILABILITY_POLL_MS);
    expect([...engine.missingFilePaths]).toEqual(['/tone.wav']);
    expect(engine.outputDevices).toEqual([]);
    present = true;
    await vi.advanceTimersByTimeAsync(AVAILABILITY_POLL_MS);
    expect([...engine.missingFilePaths]).toEqual([]);
    expect(engine.outputDevices.map((d) => d.id)).toEqual(['spk']);
    stop();
    const calls = core.callsOf('path_exists').length;
    await vi.advanceTimersByTimeAsync(AVAILABILITY_POLL_MS * 3);
    expect(core.callsOf('path_exists')).toHaveLength(calls);
  });
});

describe('the application list', () => {
  it('carries the icons the core sends, and a refresh that overtook it keeps its own list', async () => {
    core.reply('list_audio_applications', [{ bundleId: 'a.bin', name: 'A' }, { bundleId: 'b.bin', name: 'B' }]);
    core.reply('get_app_icons', { 'a.bin': 'data:image/png;base64,AA' });
    await engine.refreshAudioApplications();
    expect(engine.audioApplications.map((a) => a.icon ?? null)).toEqual(['data:image/png;base64,AA', null]);

    let answer!: (icons: Record<string, string>) => void;
    core.answer('get_app_icons', () => new Promise((resolve) => (answer = resolve)));
    const first = engine.refreshAudioApplications();
    await vi.waitFor(() => expect(answer).toBeDefined());
    engine.audioApplications = [{ bundleId: 'c.bin', name: 'C' }];
    answer({ 'a.bin': 'data:image/png;base64,AA' });
    await first;
    expect(engine.audioApplications).toEqual([{ bundleId: 'c.bin', name: 'C' }]);
  });
});

describe('the launch start and its reconnect loop', () => {
  const launchGraph = {
    nodes: [
      { id: 'game', kind: 'appAudio', position: { x: 0, y: 0 }, data: { bundleId: 'game.bin', volume: 1 } },
      { id: 'music', kind: 'audioFile', position: { x: 0, y: 1 }, data: { filePath: '/gone.wav' } },
      { id: 'spk', kind: 'speaker', position: { x: 1, y: 0 }, data: { deviceId: 'out' } },
    ],
    edges: [
      { id: 'e1', source: 'game', sourceHandle: 'ch1', target: 'spk', targetHandle: 'ch1' },
      { id: 'e2', source: 'music', sourceHandle: 'ch1', target: 'spk', targetHandle: 'ch2' },
    ],
  };
  let playing: string[];
  let files: Set<string>;

  beforeEach(async () => {
    vi.useFakeTimers();
    playing = [];
    files = new Set();
    core.answer('list_audio_applications', () => playing.map((bundleId) => ({ bundleId, name: bundleId })));
    core.reply('get_app_icons', {});
    core.answer('path_exists', ({ path }) => files.has(path));
    core.reply('start_pipeline', null);
    core.reply('reconcile_pipeline', null);
    core.reply('list_input_devices', []);
    core.reply('list_output_devices', []);
    await pipelines.init();
    await pipelines.save({ id: 'p', name: 'P', ...launchGraph, createdAt: 1, updatedAt: 1, version: 1 });
    await pipelines.setActivePipelineId('p');
    await engine.init();
    core.emit('audio://state', { kind: 'started', pipelineId: 'p' });
  });

  const sent = (cmd: string) => core.callsOf(cmd).map((c) => c.args.graph.nodes.map((n: { id: string }) => n.id));

  it('starts without the missing inputs and adds them back as they appear, comparing only how many are missing', async () => {
    engine.isRunning = false;
    await engine.autoActivateOnLaunch();
    expect(sent('start_pipeline')).toEqual([['spk']]);
    expect(core.callsOf('start_pipeline')[0].args.graph.edges).toEqual([]);
    expect([...engine.missingFilePaths]).toEqual(['/gone.wav']);

    // One input back while the other stays missing: reconciled with it.
    playing = ['game.bin'];
    await vi.advanceTimersByTimeAsync(3000);
    expect(sent('reconcile_pipeline')).toEqual([['game', 'spk']]);

    // One back and the other gone at the same tick: the same number missing, nothing sent.
    playing = [];
    files.add('/gone.wav');
    await vi.advanceTimersByTimeAsync(3000);
    expect(sent('reconcile_pipeline')).toHaveLength(1);

    playing = ['game.bin'];
    await vi.advanceTimersByTimeAsync(3000);
    expect(sent('reconcile_pipeline')).toEqual([['game', 'spk'], ['game', 'music', 'spk']]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a tick still waiting for the core when the next is due is not joined by another', async () => {
    engine.isRunning = false;
    await engine.autoActivateOnLaunch();
    const before = core.callsOf('path_exists').length;
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    core.answer('path_exists', async () => (await held, true));
    await vi.advanceTimersByTimeAsync(12000);
    expect(core.callsOf('path_exists')).toHaveLength(before + 1);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(sent('reconcile_pipeline')).toEqual([['music', 'spk']]);
  });

  it('a "stopped" event ends the loop', async () => {
    engine.isRunning = false;
    await engine.autoActivateOnLaunch();
    core.emit('audio://state', { kind: 'stopped' });
    expect(vi.getTimerCount()).toBe(0);
    expect(log.entries.map((e) => e.message).slice(0, 2)).toEqual(['Pipeline stopped', 'Pipeline started']);
  });

  it('does not start a pipeline saved by a newer version', async () => {
    engine.isRunning = false;
    await pipelines.repository.save(pipelines.scope, { id: 'p', name: 'P', ...launchGraph, createdAt: 1, updatedAt: 1, version: 1 });
    const file = await (await import('$lib/core/ipc')).ShellApi.loadStore('pipelines.json');
    await file.set('pipeline:p', { id: 'p', name: 'P', ...launchGraph, createdAt: 1, updatedAt: 1, version: 2 });
    await engine.autoActivateOnLaunch();
    expect(core.callsOf('start_pipeline')).toEqual([]);
  });
});

describe('AuthStore', () => {
  const signedIn = {
    phase: 'authorizing',
    user: { id: 'u', name: 'Ann', email: 'ann@example.org' },
    organization: { id: 'org', name: 'Org', slug: 'org' },
    teams: [{ id: 't1', name: 'One', role: 'member' }],
    selectedTeamId: 't1',
  };

  it('a login error keeps the user and teams and shows the error', async () => {
    core.reply('auth_status', signedIn);
    const auth = new AuthStore(log);
    await auth.init();
    expect(auth.selectedTeam?.name).toBe('One');
    core.emit('auth://login_error', 'The browser sign-in was refused.');
    expect(auth.status).toMatchObject({ phase: 'error', message: 'The browser sign-in was refused.', user: signedIn.user, teams: signedIn.teams });
    expect(log.entries[0]).toMatchObject({ level: 'error', scope: 'authentication' });
    core.emit('auth://status_changed', { ...signedIn, phase: 'signed_in', selectedTeamId: 'gone' });
    expect(auth.status.phase).toBe('signed_in');
    expect(auth.selectedTeam).toBeUndefined();
    auth.destroy();
    expect(core.listenerCount('auth://status_changed')).toBe(0);
  });

  it('a sign-in that fails before its start is answered stays failed, and is logged after the start', async () => {
    core.reply('auth_status', { phase: 'signed_out', teams: [] });
    const auth = new AuthStore(log);
    await auth.init();
    failSignInOffline(core);
    await auth.beginLogin();
    expect(auth.status).toMatchObject({ phase: 'error', message: 'The authorization server could not be reached.' });
    const oldestFirst = log.entries.map((e) => e.message).reverse();
    expect(oldestFirst.indexOf('Browser sign-in started')).toBeLessThan(oldestFirst.indexOf('The authorization server could not be reached.'));
    expect(oldestFirst.indexOf('Browser sign-in started')).toBeGreaterThan(oldestFirst.indexOf('Authentication status: authorizing'));
  });

  it('runs signed out when the status is unavailable', async () => {
    const auth = new AuthStore(log);
    await auth.init();
    expect(auth.status).toEqual({ phase: 'signed_out', teams: [] });
    expect(log.entries[0]).toMatchObject({ level: 'warning', message: 'Authentication status is unavailable' });
  });

  it('a failed action changes nothing and reaches the caller; busy ends either way', async () => {
    core.reply('auth_status', signedIn);
    core.fail('auth_select_team', 'team not found');
    const auth = new AuthStore(log);
    await auth.init();
    await expect(auth.selectTeam('t2')).rejects.toBe('team not found');
    expect(auth.busy).toBe(false);
    expect(auth.status.selectedTeamId).toBe('t1');
    core.reply('auth_select_team', { ...signedIn, selectedTeamId: 't2' });
    await auth.selectTeam('t2');
    expect(log.entries[0].message).toBe('Selected team t2');
  });
});
