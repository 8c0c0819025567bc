// The interface's one client of the core: a wrapper per command (wire name and camelCase
// argument keys) and a subscription per event. Wrappers return the shell's promise unchanged:
// callers decide what a failure means, turning it into a message with errorMessage().

import { invoke, listen } from './shell.js';

/** A failure as a message: an error object's message, anything else as text. */
export function errorMessage(error) {
  return error instanceof Error ? error.message : String(error);
}

const HEX = Array.from({ length: 256 }, (_, i) => i.toString(16).padStart(2, '0'));

/** SHA-256 of the password's UTF-8 bytes in lower-case hex; '' for an empty or missing one. */
export async function hashPassword(password) {
  if (!password) return '';
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(password));
  return Array.from(new Uint8Array(digest), (b) => HEX[b]).join('');
}

const on = (name) => (handler) => listen(name, handler);

export const IpcApi = {
  scanPlugins: () => invoke('scan_plugins'),
  openPluginEditor: (nodeId, title) => invoke('open_plugin_editor', { nodeId, title }),
  closePluginEditor: (nodeId) => invoke('close_plugin_editor', { nodeId }),
  getPluginState: (nodeId) => invoke('get_plugin_state', { nodeId }),
  getPluginParams: (nodeId) => invoke('get_plugin_params', { nodeId }),
  pluginStatus: (nodeId) => invoke('plugin_status', { nodeId }),
  listInputDevices: () => invoke('list_input_devices'),
  listOutputDevices: () => invoke('list_output_devices'),
  playCue: (deviceId, muted, gain, beep = false) => invoke('play_cue', { deviceId, muted, gain, beep }),
  listAudioApplications: () => invoke('list_audio_applications'),
  listTtsEvents: () => invoke('tts_events'),
  ttsStreamStatus: (eventId, language) => invoke('tts_stream_status', { eventId, language }),
  getAppIcons: (bundleIds) => invoke('get_app_icons', { bundleIds }),
  deviceInfo: (kind, name) => invoke('device_info', { kind, name }),
  checkCapturePermission: () => invoke('check_capture_permission'),
  pathExists: (path) => invoke('path_exists', { path }),
  isPipelineRunning: () => invoke('is_pipeline_running'),
  activePipelineId: () => invoke('active_pipeline_id'),
  getOutputLatency: () => invoke('output_latency_ms'),
  startPipeline: (pipelineId, graph) => invoke('start_pipeline', { pipelineId, graph }),
  stopPipeline: () => invoke('stop_pipeline'),
  reconcilePipeline: (graph) => invoke('reconcile_pipeline', { graph }),
  updateEffect: (nodeId, data) => invoke('update_effect', { nodeId, data }),
  seekAudioFile: (nodeId, frame) => invoke('seek_audio_file', { nodeId, frame }),
  setAudioFileLoop: (nodeId, enabled) => invoke('set_audio_file_loop', { nodeId, enabled }),
  setAudioFilePaused: (nodeId, paused) => invoke('set_audio_file_paused', { nodeId, paused }),
  setInputVolume: (nodeId, scalar) => invoke('set_input_volume', { nodeId, scalar }),
  getDeviceVolume: (kind, name) => invoke('get_device_volume', { kind, name }),
  watchDeviceVolume: (kind, name) => invoke('watch_device_volume', { kind, name }),
  unwatchDeviceVolume: (kind, name) => invoke('unwatch_device_volume', { kind, name }),
  setDeviceVolume: (kind, name, scalar) => invoke('set_device_volume', { kind, name, scalar }),
  virtualDriverStatus: () => invoke('virtual_driver_status'),
  installVirtualDriver: () => invoke('install_virtual_driver'),
  uninstallVirtualDriver: () => invoke('uninstall_virtual_driver'),
  applyVirtualDevices: (devices) => invoke('apply_virtual_devices', { devices }),
  webrtcCreateOffer: (nodeId, opusBitrate, opusApplication) =>
    invoke('webrtc_create_offer', { nodeId, opusBitrate, opusApplication }),
  webrtcAcceptOffer: (nodeId, offerCode, opusBitrate, opusApplication) =>
    invoke('webrtc_accept_offer', { nodeId, offerCode, opusBitrate, opusApplication }),
  webrtcCompleteHandshake: (nodeId, answerCode) => invoke('webrtc_complete_handshake', { nodeId, answerCode }),
  webrtcDisconnectPeer: (nodeId, peerId) => invoke('webrtc_disconnect_peer', { nodeId, peerId }),
  webrtcSetPeerMuted: (nodeId, peerId, muted) => invoke('webrtc_set_peer_muted', { nodeId, peerId, muted }),
  webrtcSetIdentity: (nodeId, name, channels, codec, profile, opusBitrate, opusApplication) =>
    invoke('webrtc_set_identity', { nodeId, name, channels, codec, profile, opusBitrate, opusApplication }),
  webrtcRemoteInputStatus: () => invoke('webrtc_remote_input_status'),
  webrtcCreateRoom: (nodeId, opusBitrate, opusApplication, profile, passwordHash) =>
    invoke('webrtc_create_room', { nodeId, opusBitrate, opusApplication, profile, passwordHash }),
  webrtcJoinRoom: (nodeId, roomCode, opusBitrate, opusApplication, passwordHash) =>
    invoke('webrtc_join_room', { nodeId, roomCode, opusBitrate, opusApplication, passwordHash }),
  webrtcLeaveRoom: (nodeId) => invoke('webrtc_leave_room', { nodeId }),
  webrtcPeerPings: (nodeId) => invoke('webrtc_peer_pings', { nodeId }),
  webrtcPeerStats: (nodeId) => invoke('webrtc_peer_stats', { nodeId }),
  webrtcBufferMs: (nodeId) => invoke('webrtc_buffer_ms', { nodeId }),
  netReceiverListen: (nodeId, port) => invoke('net_receiver_listen', { nodeId, port }),
  netReceiverRelease: (nodeId) => invoke('net_receiver_release', { nodeId }),
  netReceiverStats: (nodeId) => invoke('net_receiver_stats', { nodeId }),
  netSenderStats: (nodeId) => invoke('net_sender_stats', { nodeId }),
  webrtcSessionState: (nodeId) => invoke('webrtc_session_state', { nodeId }),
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
  selectTeam: (teamId) => invoke('auth_select_team', { teamId }),
  onStatusChanged: on('auth://status_changed'),
  onLoginError: on('auth://login_error'),
};

// Commands and events that single Parts of the interface use directly.
export const getLogs = () => invoke('get_logs');
export const clearLogs = () => invoke('clear_logs');
export const takeCrashReports = () => invoke('take_crash_reports');
export const submitDebugLogs = (payload) => invoke('submit_debug_logs', { payload });
export const checkForUpdates = () => invoke('check_for_updates');
export const diagnoseUpdateError = () => invoke('diagnose_update_error');

export const onMeter = on('audio://meter');
export const onLufs = on('audio://lufs');
export const onGainReduction = on('audio://gr');
export const onScope = on('audio://scope');
export const onAudioFileProgress = on('audio://audio_file_progress');
export const onRecorderProgress = on('audio://recorder_progress');
export const onPanic = on('error://panic');

/** Keeps only the events of one node: meter and progress payloads carry their nodeId. */
export const forNode = (nodeId, handler) => (payload) => {
  if (payload?.nodeId === nodeId) handler(payload);
};

// Shell facilities, reached by their plugins' wire names ("plugin:{prefix}|{command}").
export const ShellApi = {
  /** Opens a key-value store file; its methods address it by the resource id the shell gives. */
  async loadStore(path, options = {}) {
    const rid = await invoke('plugin:store|load', { path, options });
    const call = (command, args = {}) => invoke(`plugin:store|${command}`, { rid, ...args });
    return {
      rid,
      /** The value under `key`, undefined when absent (the shell answers [value, present]). */
      get: async (key) => {
        const [value, present] = await call('get', { key });
        return present ? value : undefined;
      },
      set: (key, value) => call('set', { key, value }),
      has: (key) => call('has', { key }),
      delete: (key) => call('delete', { key }),
      clear: () => call('clear'),
      reset: () => call('reset'),
      keys: () => call('keys'),
      values: () => call('values'),
      entries: () => call('entries'),
      length: () => call('length'),
      reload: () => call('reload'),
      save: () => call('save'),
    };
  },
  openDialog: (options = {}) => invoke('plugin:dialog|open', { options }),
  saveDialog: (options = {}) => invoke('plugin:dialog|save', { options }),
  openUrl: (url, openWith) => invoke('plugin:opener|open_url', { url, with: openWith }),
  revealItemInDir: (paths) => invoke('plugin:opener|reveal_item_in_dir', { paths: [].concat(paths) }),
  autostartIsEnabled: () => invoke('plugin:autostart|is_enabled'),
  enableAutostart: () => invoke('plugin:autostart|enable'),
  disableAutostart: () => invoke('plugin:autostart|disable'),
  emit: (event, payload) => invoke('plugin:event|emit', { event, payload }),
};
