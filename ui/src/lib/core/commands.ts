// The one table of what the interface says to the core: every command's wire name, the keys of
// its argument object and the shape of its answer, and every event's payload. The client in
// ipc.ts is typed from it, so a misspelt command or argument key fails the type check.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export interface DeviceInfo { id: string; name: string; kind: string }
export interface AudioApplication { bundleId: string; name: string; icon?: string | null }
export interface PluginDescriptor {
  uid: string; format: string; path: string; pluginId: string; name: string; vendor: string; version: string;
}
export interface PluginParamInfo {
  id: number; name: string; min: number; max: number; default: number; value: number; stepped: boolean;
  readOnly: boolean;
}
export interface PluginStatus { path: string; hasEditor: boolean }
export interface DeviceVolume { scalar: number; db: number | null }
export interface VolumeChange { kind: string; name: string; scalar: number; db: number | null }
export interface NativeDeviceInfo { sampleRate: number; channels: number; sampleFormat: string }
export interface CapturePermission { kind: string; state: string }
export interface VirtualDriverStatus {
  installed: boolean; currentVersion: string | null; installedVersion: string | null; needsUpdate: boolean;
}
export interface TtsLanguage { code: string; label: string }
export interface TtsEventOption {
  id: string; name: string; languages: TtsLanguage[]; provider: string; isLive: boolean; ready: boolean;
  readinessMessage: string | null; defaultLanguage: string | null;
}
export interface TtsStreamStatus {
  eventId: string; language: string; state: string; provider: string | null; message: string | null;
  firstMediaToSourceDspMs: number | null; latestOutputJitterDepthMs: number | null;
  latestOutputJitterTargetMs: number | null; aggregateOutputUnderruns: number | null;
}
/** `channels`: the indices of the peer's channels, as its handles name them. */
export interface WebRtcPeer { peerId: string; name: string; channels: number[]; muted: boolean }
export interface WebRtcSessionState { roomCode: string | null; phase: string; peers: WebRtcPeer[] }
export interface PeerStats { pingMs: number | null; packets: number; lost: number }
export interface NetReceiverStats { packets: number; bytes: number; lost: number; channels: number; bufferMs: number; refused: number; concealed: number }
export interface NetSenderStats { packets: number; bytes: number }
export interface RemoteInputAvailability { enabled: boolean; reason: string | null }

export interface AuthTeam { id: string; name: string; [key: string]: unknown }
export interface AuthStatus {
  phase: 'signed_out' | 'authorizing' | 'signed_in' | 'update_required' | 'error';
  message?: string | null;
  errorCode?: string | null;
  user?: { [key: string]: Json } | null;
  organization?: { id: string; name: string; [key: string]: Json } | null;
  teams?: AuthTeam[];
  selectedTeamId?: string | null;
  [key: string]: unknown;
}

export interface CrashRecord { message: string; backtrace?: string | null; thread?: string | null; ts?: number | null }
export interface CoreLogLine { at: string | number; level: string; target: string; message: string }
export interface DebugUploadResult { ok: boolean; id: string; receivedAt: string; key: string }
export interface UpdateCheck {
  rid: number; currentVersion: string; version: string; date: string | null; body: string | null; rawJson: Json;
}

/** A graph as the core receives it: the document's nodes and edges. */
export interface EngineGraph { nodes: unknown[]; edges: unknown[] }

// A command without arguments sends an empty object.
type None = {};
interface Command<A, R> { args: A; result: R }
type NodeArg = { nodeId: string };
type DeviceArg = { kind: string; name: string };
type OpusArgs = { opusBitrate: number; opusApplication: string };

export interface CoreCommands {
  scan_plugins: Command<None, PluginDescriptor[]>;
  open_plugin_editor: Command<NodeArg & { title: string }, null>;
  close_plugin_editor: Command<NodeArg, null>;
  get_plugin_state: Command<NodeArg, string | null>;
  get_plugin_params: Command<NodeArg, PluginParamInfo[]>;
  plugin_status: Command<NodeArg, PluginStatus>;
  list_input_devices: Command<None, DeviceInfo[]>;
  list_output_devices: Command<None, DeviceInfo[]>;
  play_cue: Command<{ deviceId: string; muted: boolean; gain: number; beep: boolean }, null>;
  list_audio_applications: Command<None, AudioApplication[]>;
  tts_events: Command<None, TtsEventOption[]>;
  tts_stream_status: Command<{ eventId: string; language: string }, TtsStreamStatus>;
  get_app_icons: Command<{ bundleIds: string[] }, Record<string, string>>;
  device_info: Command<DeviceArg, NativeDeviceInfo>;
  check_capture_permission: Command<None, CapturePermission>;
  path_exists: Command<{ path: string }, boolean>;
  is_pipeline_running: Command<None, boolean>;
  active_pipeline_id: Command<None, string | null>;
  output_latency_ms: Command<None, number>;
  start_pipeline: Command<{ pipelineId: string; graph: EngineGraph }, null>;
  stop_pipeline: Command<None, null>;
  reconcile_pipeline: Command<{ graph: EngineGraph }, null>;
  update_effect: Command<NodeArg & { data: Record<string, unknown> }, null>;
  seek_audio_file: Command<NodeArg & { frame: number }, null>;
  set_audio_file_loop: Command<NodeArg & { enabled: boolean }, null>;
  set_audio_file_paused: Command<NodeArg & { paused: boolean }, null>;
  set_input_volume: Command<NodeArg & { scalar: number }, null>;
  get_device_volume: Command<DeviceArg, DeviceVolume | null>;
  watch_device_volume: Command<DeviceArg, null>;
  unwatch_device_volume: Command<DeviceArg, null>;
  set_device_volume: Command<DeviceArg & { scalar: number }, null>;
  virtual_driver_status: Command<None, VirtualDriverStatus>;
  install_virtual_driver: Command<None, null>;
  uninstall_virtual_driver: Command<None, null>;
  apply_virtual_devices: Command<{ devices: unknown[] }, null>;
  webrtc_create_offer: Command<NodeArg & OpusArgs, { offerCode: string; peerId: string }>;
  webrtc_accept_offer: Command<NodeArg & OpusArgs & { offerCode: string }, { answerCode: string; peerId: string }>;
  webrtc_complete_handshake: Command<NodeArg & { answerCode: string }, null>;
  webrtc_disconnect_peer: Command<NodeArg & { peerId: string }, null>;
  webrtc_set_peer_muted: Command<NodeArg & { peerId: string; muted: boolean }, null>;
  webrtc_set_identity: Command<
    NodeArg & OpusArgs & { name: string; channels: number; codec: string; profile: string },
    null
  >;
  webrtc_remote_input_status: Command<None, RemoteInputAvailability>;
  webrtc_create_room: Command<NodeArg & OpusArgs & { profile: string; passwordHash: string }, string>;
  webrtc_join_room: Command<NodeArg & OpusArgs & { roomCode: string; passwordHash: string }, null>;
  webrtc_leave_room: Command<NodeArg, null>;
  webrtc_peer_pings: Command<NodeArg, Record<string, number>>;
  webrtc_peer_stats: Command<NodeArg, Record<string, PeerStats>>;
  webrtc_buffer_ms: Command<NodeArg, number>;
  net_receiver_listen: Command<NodeArg & { port: number }, null>;
  net_receiver_release: Command<NodeArg, null>;
  net_receiver_stats: Command<NodeArg, NetReceiverStats | null>;
  net_sender_stats: Command<NodeArg, NetSenderStats | null>;
  webrtc_session_state: Command<NodeArg, WebRtcSessionState>;

  auth_status: Command<None, AuthStatus>;
  auth_begin_login: Command<None, AuthStatus>;
  auth_cancel_login: Command<None, AuthStatus>;
  auth_sign_out: Command<None, AuthStatus>;
  auth_select_team: Command<{ teamId: string }, AuthStatus>;

  get_logs: Command<None, CoreLogLine[]>;
  clear_logs: Command<None, null>;
  take_crash_reports: Command<None, CrashRecord[]>;
  submit_debug_logs: Command<{ payload: Record<string, unknown> }, DebugUploadResult>;
  check_for_updates: Command<None, UpdateCheck | null>;
  diagnose_update_error: Command<None, string | null>;
}

/** Options of the shell's file dialogs. */
export interface DialogFilter { name: string; extensions: string[] }
export interface DialogOptions {
  title?: string; defaultPath?: string; filters?: DialogFilter[]; multiple?: boolean; directory?: boolean;
}

type Rid = { rid: number };
export interface ShellCommands {
  'plugin:store|load': Command<{ path: string; options: Record<string, unknown> }, number>;
  'plugin:store|get': Command<Rid & { key: string }, [unknown, boolean]>;
  'plugin:store|set': Command<Rid & { key: string; value: unknown }, null>;
  'plugin:store|has': Command<Rid & { key: string }, boolean>;
  'plugin:store|delete': Command<Rid & { key: string }, boolean>;
  'plugin:store|clear': Command<Rid, null>;
  'plugin:store|reset': Command<Rid, null>;
  'plugin:store|keys': Command<Rid, string[]>;
  'plugin:store|values': Command<Rid, unknown[]>;
  'plugin:store|entries': Command<Rid, [string, unknown][]>;
  'plugin:store|length': Command<Rid, number>;
  'plugin:store|reload': Command<Rid, null>;
  'plugin:store|save': Command<Rid, null>;
  'plugin:dialog|open': Command<{ options: DialogOptions }, string | string[] | null>;
  'plugin:dialog|save': Command<{ options: DialogOptions }, string | null>;
  'plugin:opener|open_url': Command<{ url: string; with: string | undefined }, null>;
  'plugin:opener|reveal_item_in_dir': Command<{ paths: string[] }, null>;
  'plugin:autostart|is_enabled': Command<None, boolean>;
  'plugin:autostart|enable': Command<None, null>;
  'plugin:autostart|disable': Command<None, null>;
  'plugin:event|emit': Command<{ event: string; payload: unknown }, null>;
  'plugin:window|minimize': Command<{ label: string }, null>;
  'plugin:window|toggle_maximize': Command<{ label: string }, null>;
  'plugin:window|close': Command<{ label: string }, null>;
  'plugin:app|version': Command<None, string>;
  'plugin:app|corvane_version': Command<None, string>;
  'plugin:os|platform': Command<None, string>;
  'plugin:os|version': Command<None, string>;
  'plugin:os|arch': Command<None, string>;
  'plugin:updater|download_and_install': Command<Rid, null>;
  'plugin:process|restart': Command<None, null>;
  'plugin:global-shortcut|register': Command<{ shortcuts: string[]; handler: string }, null>;
  'plugin:global-shortcut|unregister': Command<{ shortcuts: string[] }, null>;
}

export type AllCommands = CoreCommands & ShellCommands;
export type CommandName = keyof AllCommands;
export type ArgsOf<C extends CommandName> = AllCommands[C]['args'];
export type ResultOf<C extends CommandName> = AllCommands[C]['result'];

export type EngineState = { kind: 'started'; pipelineId: string } | { kind: 'stopped' };
export interface MeterEvent { nodeId: string; peaks: number[]; rms: number[] }
export interface LufsEvent {
  nodeId: string; momentary: number; shortterm: number; integrated: number; tpL: number; tpR: number; lra: number;
  rms: number; noiseFloor: number; samplePeak: number; dcOffset: number; correlation: number; clips: number;
}
export interface GainReductionEvent { nodeId: string; grLin: number }
export interface ScopeEvent { nodeId: string; channels?: number; data: number[][]; sampleRate: number }
export interface AudioFileProgress {
  nodeId: string; frames: number; totalFrames: number; sampleRate: number; channels: number; paused: boolean;
  stopped: boolean;
}
/** `error`: why the recording stopped, when it failed. */
export interface RecorderProgress { nodeId: string; frames: number; sampleRate: number; stopped: boolean; error?: string }
export interface PanicEvent { message: string; backtrace: string; thread: string; version: string; ts: number }

/** Progress of one update download, tagged with the update's resource id. */
export type UpdaterDownloadEvent = { rid: number } & (
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: Record<string, never> }
);

export interface CoreEvents {
  'audio://state': EngineState;
  'audio://device_volume': VolumeChange;
  'audio://tts_status': TtsStreamStatus;
  'plugin://editor-closed': string;
  'audio://webrtc_connected': { nodeId: string; peerId: string };
  'audio://webrtc_disconnected': { nodeId: string; peerId: string };
  'audio://webrtc_error': { nodeId: string; error: string };
  'audio://webrtc_meta': { nodeId: string; peerId: string; name: string; channels: number };
  'auth://status_changed': AuthStatus;
  'auth://login_error': string;
  'audio://meter': MeterEvent;
  'audio://lufs': LufsEvent;
  'audio://gr': GainReductionEvent;
  'audio://scope': ScopeEvent;
  'audio://audio_file_progress': AudioFileProgress;
  'audio://recorder_progress': RecorderProgress;
  'audio://node_error': { nodeId: string; error: string };
  'error://panic': PanicEvent;
  'updater://download': UpdaterDownloadEvent;
}
export type EventName = keyof CoreEvents;
