// The interface's one client of the core: a wrapper per command (wire name and camelCase
// argument keys) and a subscription per event. Wrappers return the shell's promise unchanged:
// callers decide what a failure means, turning it into a message with errorMessage().

import type { CoreEvents, DialogOptions, EngineGraph, EventName } from './commands';
import { invoke, listen, openChannel, type ShellChannel } from './shell';

/** A failure as a message: an error object's message, anything else as text. */
export function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

const HEX = Array.from({ length: 256 }, (_, i) => i.toString(16).padStart(2, '0'));

/** SHA-256 of the password's UTF-8 bytes in lower-case hex; '' for an empty or missing one. */
export async function hashPassword(password: string | null | undefined): Promise<string> {
  if (!password) return '';
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(password));
  return Array.from(new Uint8Array(digest), (b) => HEX[b]).join('');
}

const on =
  <E extends EventName>(name: E) =>
  (handler: (payload: CoreEvents[E]) => void) =>
    listen(name, handler);

type Data = Record<string, unknown>;

export const IpcApi = {
  scanPlugins: () => invoke('scan_plugins'),
  openPluginEditor: (nodeId: string, title: string) => invoke('open_plugin_editor', { nodeId, title }),
  closePluginEditor: (nodeId: string) => invoke('close_plugin_editor', { nodeId }),
  getPluginState: (nodeId: string) => invoke('get_plugin_state', { nodeId }),
  getPluginParams: (nodeId: string) => invoke('get_plugin_params', { nodeId }),
  pluginStatus: (nodeId: string) => invoke('plugin_status', { nodeId }),
  listInputDevices: () => invoke('list_input_devices'),
  listOutputDevices: () => invoke('list_output_devices'),
  playCue: (deviceId: string, muted: boolean, gain: number, beep = false) =>
    invoke('play_cue', { deviceId, muted, gain, beep }),
  listAudioApplications: () => invoke('list_audio_applications'),
  listTtsEvents: () => invoke('tts_events'),
  ttsStreamStatus: (eventId: string, language: string) => invoke('tts_stream_status', { eventId, language }),
  getAppIcons: (bundleIds: string[]) => invoke('get_app_icons', { bundleIds }),
  deviceInfo: (kind: string, name: string) => invoke('device_info', { kind, name }),
  checkCapturePermission: () => invoke('check_capture_permission'),
  pathExists: (path: string) => invoke('path_exists', { path }),
  isPipelineRunning: () => invoke('is_pipeline_running'),
  activePipelineId: () => invoke('active_pipeline_id'),
  getOutputLatency: () => invoke('output_latency_ms'),
  startPipeline: (pipelineId: string, graph: EngineGraph) => invoke('start_pipeline', { pipelineId, graph }),
  stopPipeline: () => invoke('stop_pipeline'),
  reconcilePipeline: (graph: EngineGraph) => invoke('reconcile_pipeline', { graph }),
  updateEffect: (nodeId: string, data: Data) => invoke('update_effect', { nodeId, data }),
  seekAudioFile: (nodeId: string, frame: number) => invoke('seek_audio_file', { nodeId, frame }),
  setAudioFileLoop: (nodeId: string, enabled: boolean) => invoke('set_audio_file_loop', { nodeId, enabled }),
  setAudioFilePaused: (nodeId: string, paused: boolean) => invoke('set_audio_file_paused', { nodeId, paused }),
  setInputVolume: (nodeId: string, scalar: number) => invoke('set_input_volume', { nodeId, scalar }),
  getDeviceVolume: (kind: string, name: string) => invoke('get_device_volume', { kind, name }),
  watchDeviceVolume: (kind: string, name: string) => invoke('watch_device_volume', { kind, name }),
  unwatchDeviceVolume: (kind: string, name: string) => invoke('unwatch_device_volume', { kind, name }),
  setDeviceVolume: (kind: string, name: string, scalar: number) =>
    invoke('set_device_volume', { kind, name, scalar }),
  virtualDriverStatus: () => invoke('virtual_driver_status'),
  installVirtualDriver: () => invoke('install_virtual_driver'),
  uninstallVirtualDriver: () => invoke('uninstall_virtual_driver'),
  applyVirtualDevices: (devices: unknown[]) => invoke('apply_virtual_devices', { devices }),
  webrtcCreateOffer: (nodeId: string, opusBitrate: number, opusApplication: string) =>
    invoke('webrtc_create_offer', { nodeId, opusBitrate, opusApplication }),
  webrtcAcceptOffer: (nodeId: string, offerCode: string, opusBitrate: number, opusApplication: string) =>
    invoke('webrtc_accept_offer', { nodeId, offerCode, opusBitrate, opusApplication }),
  webrtcCompleteHandshake: (nodeId: string, answerCode: string) =>
    invoke('webrtc_complete_handshake', { nodeId, answerCode }),
  webrtcDisconnectPeer: (nodeId: string, peerId: string) => invoke('webrtc_disconnect_peer', { nodeId, peerId }),
  webrtcSetPeerMuted: (nodeId: string, peerId: string, muted: boolean) =>
    invoke('webrtc_set_peer_muted', { nodeId, peerId, muted }),
  webrtcSetIdentity: (
    nodeId: string,
    name: string,
    channels: number,
    codec: string,
    profile: string,
    opusBitrate: number,
    opusApplication: string,
  ) => invoke('webrtc_set_identity', { nodeId, name, channels, codec, profile, opusBitrate, opusApplication }),
  webrtcRemoteInputStatus: () => invoke('webrtc_remote_input_status'),
  webrtcCreateRoom: (nodeId: string, opusBitrate: number, opusApplication: string, profile: string, passwordHash: string) =>
    invoke('webrtc_create_room', { nodeId, opusBitrate, opusApplication, profile, passwordHash }),
  webrtcJoinRoom: (nodeId: string, roomCode: string, opusBitrate: number, opusApplication: string, passwordHash: string) =>
    invoke('webrtc_join_room', { nodeId, roomCode, opusBitrate, opusApplication, passwordHash }),
  webrtcLeaveRoom: (nodeId: string) => invoke('webrtc_leave_room', { nodeId }),
  webrtcPeerPings: (nodeId: string) => invoke('webrtc_peer_pings', { nodeId }),
  webrtcPeerStats: (nodeId: string) => invoke('webrtc_peer_stats', { nodeId }),
  webrtcBufferMs: (nodeId: string) => invoke('webrtc_buffer_ms', { nodeId }),
  netReceiverListen: (nodeId: string, port: number) => invoke('net_receiver_listen', { nodeId, port }),
  netReceiverRelease: (nodeId: string) => invoke('net_receiver_release', { nodeId }),
  netReceiverStats: (nodeId: string) => invoke('net_receiver_stats', { nodeId }),
  netSenderStats: (nodeId: string) => invoke('net_sender_stats', { nodeId }),
  webrtcSessionState: (nodeId: string) => invoke('webrtc_session_state', { nodeId }),
  webrtcHashPassword: hashPassword,

  onState: on('audio://state'),
  onDeviceVolume: on('audio://device_volume'),
  onTtsStatus: on('audio://tts_status'),
  onPluginEditorClosed: on('plugin://editor-closed'),
  onWebrtcConnected: on('audio://webrtc_connected'),
  onWebrtcDisconnected: on('audio://webrtc_disconnected'),
  onWebrtcError: on('audio://webrtc_error'),
  onWebrtcMeta: on('audio://webrtc_meta'),
};

export const AuthApi = {
  status: () => invoke('auth_status'),
  beginLogin: () => invoke('auth_begin_login'),
  cancelLogin: () => invoke('auth_cancel_login'),
  signOut: () => invoke('auth_sign_out'),
  selectTeam: (teamId: string) => invoke('auth_select_team', { teamId }),
  onStatusChanged: on('auth://status_changed'),
  onLoginError: on('auth://login_error'),
};

// Commands and events that single Parts of the interface use directly.
export const getLogs = () => invoke('get_logs');
export const clearLogs = () => invoke('clear_logs');
export const takeCrashReports = () => invoke('take_crash_reports');
export const submitDebugLogs = (payload: Data) => invoke('submit_debug_logs', { payload });
export const checkForUpdates = () => invoke('check_for_updates');
export const diagnoseUpdateError = () => invoke('diagnose_update_error');

export const onMeter = on('audio://meter');
export const onLufs = on('audio://lufs');
export const onGainReduction = on('audio://gr');
export const onScope = on('audio://scope');
export const onAudioFileProgress = on('audio://audio_file_progress');
export const onRecorderProgress = on('audio://recorder_progress');
export const onNodeError = on('audio://node_error');
export const onPanic = on('error://panic');

/** Keeps only the events of one node: meter and progress payloads carry their nodeId. */
export const forNode =
  <P extends { nodeId: string }>(nodeId: string, handler: (payload: P) => void) =>
  (payload: P) => {
    if (payload?.nodeId === nodeId) handler(payload);
  };

/** A key-value store file of the shell, addressed by the resource id the shell gave it. */
export interface ShellStore {
  rid: number;
  /** The value under `key`, undefined when absent (the shell answers [value, present]). */
  get(key: string): Promise<unknown>;
  set(key: string, value: unknown): Promise<null>;
  has(key: string): Promise<boolean>;
  delete(key: string): Promise<boolean>;
  clear(): Promise<null>;
  reset(): Promise<null>;
  keys(): Promise<string[]>;
  values(): Promise<unknown[]>;
  entries(): Promise<[string, unknown][]>;
  length(): Promise<number>;
  reload(): Promise<null>;
  save(): Promise<null>;
}

// Shell facilities, reached by their plugins' wire names ("plugin:{prefix}|{command}").
export const ShellApi = {
  async loadStore(path: string, options: Record<string, unknown> = {}): Promise<ShellStore> {
    const rid = await invoke('plugin:store|load', { path, options });
    return {
      rid,
      get: async (key) => {
        const [value, present] = await invoke('plugin:store|get', { rid, key });
        return present ? value : undefined;
      },
      set: (key, value) => invoke('plugin:store|set', { rid, key, value }),
      has: (key) => invoke('plugin:store|has', { rid, key }),
      delete: (key) => invoke('plugin:store|delete', { rid, key }),
      clear: () => invoke('plugin:store|clear', { rid }),
      reset: () => invoke('plugin:store|reset', { rid }),
      keys: () => invoke('plugin:store|keys', { rid }),
      values: () => invoke('plugin:store|values', { rid }),
      entries: () => invoke('plugin:store|entries', { rid }),
      length: () => invoke('plugin:store|length', { rid }),
      reload: () => invoke('plugin:store|reload', { rid }),
      save: () => invoke('plugin:store|save', { rid }),
    };
  },
  openDialog: (options: DialogOptions = {}) => invoke('plugin:dialog|open', { options }),
  saveDialog: (options: DialogOptions = {}) => invoke('plugin:dialog|save', { options }),
  openUrl: (url: string, openWith?: string) => invoke('plugin:opener|open_url', { url, with: openWith }),
  revealItemInDir: (paths: string | string[]) =>
    invoke('plugin:opener|reveal_item_in_dir', { paths: ([] as string[]).concat(paths) }),
  autostartIsEnabled: () => invoke('plugin:autostart|is_enabled'),
  enableAutostart: () => invoke('plugin:autostart|enable'),
  disableAutostart: () => invoke('plugin:autostart|disable'),
  emit: (event: string, payload: unknown) => invoke('plugin:event|emit', { event, payload }),
  downloadAndInstallUpdate: (rid: number) => invoke('plugin:updater|download_and_install', { rid }),
  onUpdaterDownload: on('updater://download'),
  restart: () => invoke('plugin:process|restart'),
  /** Registers a global shortcut; its presses arrive as {state: "Pressed" | "Released"} until the channel closes. */
  async registerShortcut(accelerator: string, onPress: (e: { state: 'Pressed' | 'Released' }) => void): Promise<ShellChannel> {
    const channel = await openChannel(onPress);
    try {
      await invoke('plugin:global-shortcut|register', { shortcuts: [accelerator], handler: channel.wire });
    } catch (e) {
      channel.close();
      throw e;
    }
    return channel;
  },
  unregisterShortcut: (accelerator: string) => invoke('plugin:global-shortcut|unregister', { shortcuts: [accelerator] }),
};
