import { createHash } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createFakeCore, type FakeCore } from '../../../tests/kit/fake-core';
import * as ipc from './ipc';
import { AuthApi, IpcApi, ShellApi, errorMessage } from './ipc';
import { invoke, setBridge } from './shell';

let core: FakeCore;
beforeEach(() => {
  core = createFakeCore();
  setBridge(core.bridge);
});
afterEach(() => setBridge(null));

const g = { nodes: [], edges: [] };

// [method, arguments, command, argument object]
type Row = [string, unknown[], string, Record<string, unknown>];
const call = (api: object, method: string, args: unknown[]) => (api as any)[method](...args);

const COMMANDS: Row[] = [
  ['scanPlugins', [], 'scan_plugins', {}],
  ['openPluginEditor', ['n', 'Title'], 'open_plugin_editor', { nodeId: 'n', title: 'Title' }],
  ['closePluginEditor', ['n'], 'close_plugin_editor', { nodeId: 'n' }],
  ['getPluginState', ['n'], 'get_plugin_state', { nodeId: 'n' }],
  ['getPluginParams', ['n'], 'get_plugin_params', { nodeId: 'n' }],
  ['pluginStatus', ['n'], 'plugin_status', { nodeId: 'n' }],
  ['listInputDevices', [], 'list_input_devices', {}],
  ['listOutputDevices', [], 'list_output_devices', {}],
  ['playCue', ['dev', false, 0.5, true], 'play_cue', { deviceId: 'dev', muted: false, gain: 0.5, beep: true }],
  ['playCue', ['dev', true, 1], 'play_cue', { deviceId: 'dev', muted: true, gain: 1, beep: false }],
  ['listAudioApplications', [], 'list_audio_applications', {}],
  ['listTtsEvents', [], 'tts_events', {}],
  ['ttsStreamStatus', ['ev', 'en-us'], 'tts_stream_status', { eventId: 'ev', language: 'en-us' }],
  ['getAppIcons', [['a', 'b']], 'get_app_icons', { bundleIds: ['a', 'b'] }],
  ['deviceInfo', ['input', 'mic'], 'device_info', { kind: 'input', name: 'mic' }],
  ['checkCapturePermission', [], 'check_capture_permission', {}],
  ['pathExists', ['/tmp/x'], 'path_exists', { path: '/tmp/x' }],
  ['isPipelineRunning', [], 'is_pipeline_running', {}],
  ['activePipelineId', [], 'active_pipeline_id', {}],
  ['getOutputLatency', [], 'output_latency_ms', {}],
  ['startPipeline', ['p1', g], 'start_pipeline', { pipelineId: 'p1', graph: g }],
  ['stopPipeline', [], 'stop_pipeline', {}],
  ['reconcilePipeline', [g], 'reconcile_pipeline', { graph: g }],
  ['updateEffect', ['n', { gainDb: -3 }], 'update_effect', { nodeId: 'n', data: { gainDb: -3 } }],
  ['seekAudioFile', ['n', 4800], 'seek_audio_file', { nodeId: 'n', frame: 4800 }],
  ['setAudioFileLoop', ['n', true], 'set_audio_file_loop', { nodeId: 'n', enabled: true }],
  ['setAudioFilePaused', ['n', false], 'set_audio_file_paused', { nodeId: 'n', paused: false }],
  ['setInputVolume', ['n', 0.25], 'set_input_volume', { nodeId: 'n', scalar: 0.25 }],
  ['getDeviceVolume', ['output', 'spk'], 'get_device_volume', { kind: 'output', name: 'spk' }],
  ['watchDeviceVolume', ['output', 'spk'], 'watch_device_volume', { kind: 'output', name: 'spk' }],
  ['unwatchDeviceVolume', ['output', 'spk'], 'unwatch_device_volume', { kind: 'output', name: 'spk' }],
  ['setDeviceVolume', ['input', 'mic', 0.8], 'set_device_volume', { kind: 'input', name: 'mic', scalar: 0.8 }],
  ['virtualDriverStatus', [], 'virtual_driver_status', {}],
  ['installVirtualDriver', [], 'install_virtual_driver', {}],
  ['uninstallVirtualDriver', [], 'uninstall_virtual_driver', {}],
  ['applyVirtualDevices', [[{ id: 'v' }]], 'apply_virtual_devices', { devices: [{ id: 'v' }] }],
  ['webrtcCreateOffer', ['n', 64000, 'voip'], 'webrtc_create_offer', { nodeId: 'n', opusBitrate: 64000, opusApplication: 'voip' }],
  ['webrtcAcceptOffer', ['n', 'OFF', 64000, 'audio'], 'webrtc_accept_offer',
    { nodeId: 'n', offerCode: 'OFF', opusBitrate: 64000, opusApplication: 'audio' }],
  ['webrtcCompleteHandshake', ['n', 'ANS'], 'webrtc_complete_handshake', { nodeId: 'n', answerCode: 'ANS' }],
  ['webrtcDisconnectPeer', ['n', 'p'], 'webrtc_disconnect_peer', { nodeId: 'n', peerId: 'p' }],
  ['webrtcSetPeerMuted', ['n', 'p', true], 'webrtc_set_peer_muted', { nodeId: 'n', peerId: 'p', muted: true }],
  ['webrtcSetIdentity', ['n', 'Ann', 2, 'opus', 'music', 96000, 'audio'], 'webrtc_set_identity',
    { nodeId: 'n', name: 'Ann', channels: 2, codec: 'opus', profile: 'music', opusBitrate: 96000, opusApplication: 'audio' }],
  ['webrtcRemoteInputStatus', [], 'webrtc_remote_input_status', {}],
  ['webrtcCreateRoom', ['n', 64000, 'voip', 'voice', 'h'], 'webrtc_create_room',
    { nodeId: 'n', opusBitrate: 64000, opusApplication: 'voip', profile: 'voice', passwordHash: 'h' }],
  ['webrtcJoinRoom', ['n', 'ROOM', 64000, 'low-delay', ''], 'webrtc_join_room',
    { nodeId: 'n', roomCode: 'ROOM', opusBitrate: 64000, opusApplication: 'low-delay', passwordHash: '' }],
  ['webrtcLeaveRoom', ['n'], 'webrtc_leave_room', { nodeId: 'n' }],
  ['webrtcPeerPings', ['n'], 'webrtc_peer_pings', { nodeId: 'n' }],
  ['webrtcPeerStats', ['n'], 'webrtc_peer_stats', { nodeId: 'n' }],
  ['webrtcBufferMs', ['n'], 'webrtc_buffer_ms', { nodeId: 'n' }],
  ['netReceiverListen', ['n', 5004], 'net_receiver_listen', { nodeId: 'n', port: 5004 }],
  ['netReceiverRelease', ['n'], 'net_receiver_release', { nodeId: 'n' }],
  ['netReceiverStats', ['n'], 'net_receiver_stats', { nodeId: 'n' }],
  ['netSenderStats', ['n'], 'net_sender_stats', { nodeId: 'n' }],
  ['webrtcSessionState', ['n'], 'webrtc_session_state', { nodeId: 'n' }],
];

const AUTH: Row[] = [
  ['status', [], 'auth_status', {}],
  ['beginLogin', [], 'auth_begin_login', {}],
  ['cancelLogin', [], 'auth_cancel_login', {}],
  ['signOut', [], 'auth_sign_out', {}],
  ['selectTeam', ['t1'], 'auth_select_team', { teamId: 't1' }],
];

const DIRECT: Row[] = [
  ['getLogs', [], 'get_logs', {}],
  ['clearLogs', [], 'clear_logs', {}],
  ['takeCrashReports', [], 'take_crash_reports', {}],
  ['submitDebugLogs', [{ logs: [] }], 'submit_debug_logs', { payload: { logs: [] } }],
  ['checkForUpdates', [], 'check_for_updates', {}],
  ['diagnoseUpdateError', [], 'diagnose_update_error', {}],
];

describe('command wrappers', () => {
  for (const [group, api, table] of [['IpcApi', IpcApi, COMMANDS], ['AuthApi', AuthApi, AUTH], ['direct', ipc, DIRECT]] as [string, object, Row[]][]) {
    it.each(table)(`${group}.%s sends its command and keys`, async (method, args, cmd, sent) => {
      const result = { answered: cmd };
      core.reply(cmd, result);
      await expect(call(api, method, args)).resolves.toEqual(result);
      expect(core.calls).toEqual([{ cmd, args: sent }]);
    });
  }

  it('covers every command method of IpcApi', () => {
    const methods = Object.keys(IpcApi).filter((k) => !k.startsWith('on') && k !== 'webrtcHashPassword');
    expect(new Set(COMMANDS.map(([m]) => m))).toEqual(new Set(methods));
  });

  it('passes the core rejection through unchanged', async () => {
    core.fail('start_pipeline', 'already running');
    await expect(IpcApi.startPipeline('p', g)).rejects.toBe('already running');
    await expect(IpcApi.pathExists('/x')).rejects.toBe('Command path_exists not found');
  });
});

const SHELL: Row[] = [
  ['openDialog', [{ multiple: false }], 'plugin:dialog|open', { options: { multiple: false } }],
  ['saveDialog', [], 'plugin:dialog|save', { options: {} }],
  ['openUrl', ['https://example.org/'], 'plugin:opener|open_url', { url: 'https://example.org/', with: undefined }],
  ['revealItemInDir', ['/tmp/a.wav'], 'plugin:opener|reveal_item_in_dir', { paths: ['/tmp/a.wav'] }],
  ['autostartIsEnabled', [], 'plugin:autostart|is_enabled', {}],
  ['enableAutostart', [], 'plugin:autostart|enable', {}],
  ['disableAutostart', [], 'plugin:autostart|disable', {}],
  ['emit', ['preview://ready', { a: 1 }], 'plugin:event|emit', { event: 'preview://ready', payload: { a: 1 } }],
];

describe('shell facilities', () => {
  it.each(SHELL)('ShellApi.%s sends its wire name and keys', async (method, args, cmd, sent) => {
    core.reply(cmd, 'ok');
    await expect(call(ShellApi, method, args)).resolves.toBe('ok');
    expect(core.calls).toEqual([{ cmd, args: sent }]);
  });

  it('a store addresses its calls by resource id and reads the [value, present] answer', async () => {
    core = createFakeCore({ stores: { 'settings.json': { theme: 'dark', empty: null } } });
    setBridge(core.bridge);
    const store = await ShellApi.loadStore('settings.json', { autoSave: false });
    expect(await store.get('theme')).toBe('dark');
    expect(await store.get('empty')).toBeNull();
    expect(await store.get('missing')).toBeUndefined();
    await store.set('zoom', 1.25);
    expect(core.savedFile('settings.json')).toEqual({ theme: 'dark', empty: null });
    await store.save();
    expect(core.savedFile('settings.json')).toEqual({ theme: 'dark', empty: null, zoom: 1.25 });
    expect(core.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['plugin:store|load', { path: 'settings.json', options: { autoSave: false } }],
      ['plugin:store|get', { rid: store.rid, key: 'theme' }],
      ['plugin:store|get', { rid: store.rid, key: 'empty' }],
      ['plugin:store|get', { rid: store.rid, key: 'missing' }],
      ['plugin:store|set', { rid: store.rid, key: 'zoom', value: 1.25 }],
      ['plugin:store|save', { rid: store.rid }],
    ]);
  });
});

describe('errorMessage', () => {
  it.each([
    ['audio stream error: audio thread is gone', 'audio stream error: audio thread is gone'],
    [new Error('not running'), 'not running'],
    [new TypeError('boom'), 'boom'],
    [42, '42'],
    [null, 'null'],
    [undefined, 'undefined'],
  ])('%o gives %s', (error, message) => {
    expect(errorMessage(error)).toBe(message);
  });
});

describe('webrtcHashPassword', () => {
  it.each([
    ['', ''],
    [undefined, ''],
    [null, ''],
    ['abc', 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'],
  ])('%o gives %s', async (password, hash) => {
    await expect(IpcApi.webrtcHashPassword(password as string)).resolves.toBe(hash);
    expect(core.calls).toEqual([]);
  });

  it('digests the UTF-8 bytes', async () => {
    const password = 'pässwörd ✓';
    const expected = createHash('sha256').update(Buffer.from(password, 'utf8')).digest('hex');
    await expect(IpcApi.webrtcHashPassword(password)).resolves.toBe(expected);
  });
});

describe('events', () => {
  const EVENTS: [object, string, string][] = [
    [IpcApi, 'onState', 'audio://state'],
    [IpcApi, 'onDeviceVolume', 'audio://device_volume'],
    [IpcApi, 'onTtsStatus', 'audio://tts_status'],
    [IpcApi, 'onPluginEditorClosed', 'plugin://editor-closed'],
    [IpcApi, 'onWebrtcConnected', 'audio://webrtc_connected'],
    [IpcApi, 'onWebrtcDisconnected', 'audio://webrtc_disconnected'],
    [IpcApi, 'onWebrtcError', 'audio://webrtc_error'],
    [IpcApi, 'onWebrtcMeta', 'audio://webrtc_meta'],
    [AuthApi, 'onStatusChanged', 'auth://status_changed'],
    [AuthApi, 'onLoginError', 'auth://login_error'],
    [ipc, 'onMeter', 'audio://meter'],
    [ipc, 'onLufs', 'audio://lufs'],
    [ipc, 'onGainReduction', 'audio://gr'],
    [ipc, 'onScope', 'audio://scope'],
    [ipc, 'onAudioFileProgress', 'audio://audio_file_progress'],
    [ipc, 'onRecorderProgress', 'audio://recorder_progress'],
    [ipc, 'onNodeError', 'audio://node_error'],
    [ipc, 'onPanic', 'error://panic'],
  ];
  it.each(EVENTS.map(([api, method, name]) => [method, name, api]))('%s hands %s payloads only, until unsubscribed', async (method, name, api) => {
    const got: unknown[] = [];
    const unlisten = await call(api, method, [(p: unknown) => got.push(p)]);
    core.emit(name, { kind: 'stopped' });
    core.emit('audio://other', { kind: 'x' });
    unlisten();
    unlisten();
    core.emit(name, { kind: 'late' });
    expect(got).toEqual([{ kind: 'stopped' }]);
    expect(core.listenerCount(name)).toBe(0);
  });

  it('a node keeps only its own meter events', async () => {
    const a: number[][] = [];
    const b: number[][] = [];
    await ipc.onMeter(ipc.forNode('a', (p: { nodeId: string; peaks: number[] }) => a.push(p.peaks)));
    await ipc.onMeter(ipc.forNode('b', (p: { nodeId: string; peaks: number[] }) => b.push(p.peaks)));
    core.emit('audio://meter', { nodeId: 'a', peaks: [0.5], rms: [0.3] });
    expect(a).toEqual([[0.5]]);
    expect(b).toEqual([]);
  });

  it('without a bridge, calls reject and subscriptions fail', async () => {
    setBridge(null);
    await expect(IpcApi.stopPipeline()).rejects.toThrow('bridge is not available');
    await expect(IpcApi.onState(() => {})).rejects.toThrow('bridge is not available');
  });
});

describe('the command table', () => {
  it('refuses a misspelt command or argument key at type-check time', () => {
    // Never called: svelte-check, run by the test command, fails when an expectation below stops being an error.
    const unchecked = () => {
      // @ts-expect-error the key is "path"
      void invoke('path_exists', { paht: '/x' });
      // @ts-expect-error no such command
      void invoke('path_exist', { path: '/x' });
      // @ts-expect-error the arguments are required
      void invoke('start_pipeline');
      // @ts-expect-error a command without arguments takes none
      void invoke('stop_pipeline', { now: true });
    };
    expect(typeof unchecked).toBe('function');
  });
});
