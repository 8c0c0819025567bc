// The component that draws each node kind on the canvas and in the preview, handed to the kind
// catalogue when this module is loaded.

import type { Component } from 'svelte';
import type { NodeKind } from '../NodeDefaults';
import { provideNodeComponents } from '../NodeKindRegistry';
import AppAudioNode from './AppAudioNode.svelte';
import AudioFileNode from './AudioFileNode.svelte';
import ChannelBalanceNode from './ChannelBalanceNode.svelte';
import CompressorNode from './CompressorNode.svelte';
import DeclickNode from './DeclickNode.svelte';
import DeEsserNode from './DeEsserNode.svelte';
import DelayNode from './DelayNode.svelte';
import DeviceNode from './DeviceNode.svelte';
import EqNode from './EqNode.svelte';
import FileRecordingNode from './FileRecordingNode.svelte';
import GainNode from './GainNode.svelte';
import LimiterNode from './LimiterNode.svelte';
import MeterNode from './MeterNode.svelte';
import MuteNode from './MuteNode.svelte';
import NetReceiverNode from './NetReceiverNode.svelte';
import NetSenderNode from './NetSenderNode.svelte';
import NoiseGateNode from './NoiseGateNode.svelte';
import NoiseSuppressorNode from './NoiseSuppressorNode.svelte';
import PluginEffectNode from './PluginEffectNode.svelte';
import ReverbNode from './ReverbNode.svelte';
import SaturatorNode from './SaturatorNode.svelte';
import SystemAudioNode from './SystemAudioNode.svelte';
import TtsNode from './TtsNode.svelte';
import WebRtcCollaboratorNode from './WebRtcCollaboratorNode.svelte';

/** Kind to component: the canvas's table of node types. */
export const nodeComponents: Readonly<Record<NodeKind, Component<any>>> = {
  microphone: DeviceNode,
  systemAudio: SystemAudioNode,
  appAudio: AppAudioNode,
  audioFile: AudioFileNode,
  tts: TtsNode,
  speaker: DeviceNode,
  fileRecording: FileRecordingNode,
  gain: GainNode,
  mute: MuteNode,
  channelBalance: ChannelBalanceNode,
  saturator: SaturatorNode,
  eq: EqNode,
  levelMeter: MeterNode,
  lufsMeter: MeterNode,
  waveform: MeterNode,
  spectrum: MeterNode,
  limiter: LimiterNode,
  compressor: CompressorNode,
  noiseGate: NoiseGateNode,
  delay: DelayNode,
  reverb: ReverbNode,
  noiseSuppressor: NoiseSuppressorNode,
  declick: DeclickNode,
  deEsser: DeEsserNode,
  plugin: PluginEffectNode,
  webRtcCollaborator: WebRtcCollaboratorNode,
  netReceiver: NetReceiverNode,
  netSender: NetSenderNode,
};

provideNodeComponents(nodeComponents);
