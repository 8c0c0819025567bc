// The connection ports of every node kind. Channel ports are handles "ch1", "ch2", … (1-based);
// how many a column shows follows the rules of the channel handle columns: an input column that
// grows shows every connected channel plus one free port, a mirror column shows the channels
// connected on the other side.

import type { NodeKind } from './NodeDefaults';

export type PortSide =
  | { kind: 'none' }
  /** Grows with its connections, within max (no limit when absent) and min. */
  | { kind: 'grows'; max?: number | ((data: Record<string, unknown>) => number); min?: number; extra?: string[] }
  /** Mirrors the channels connected on the other side. */
  | { kind: 'mirror'; max?: number }
  /** A fixed count, known from the device or the file (fallback until it reports). */
  | { kind: 'device'; fallback: number }
  | { kind: 'fixed'; count: number }
  /** Named ports instead of channels (the WebRTC node's mixed and per-peer outputs). */
  | { kind: 'named' };

export interface NodePorts {
  inputs: PortSide;
  outputs: PortSide;
}

/** Channel limit of a file recording: 1 in mono, 2 in stereo, the format's limit in multi (above 2). */
export function recordingChannelLimit(data: Record<string, unknown>): number {
  const channels = Number(data.channels);
  if (channels <= 1) return 1;
  if (channels === 2) return 2;
  const format = (data.format as { kind?: string } | undefined)?.kind ?? 'wav';
  return FORMAT_CHANNEL_LIMITS[format] ?? 2;
}

export const FORMAT_CHANNEL_LIMITS: Readonly<Record<string, number>> = Object.freeze({
  wav: 512,
  aiff: 512,
  flac: 8,
  opus: 2,
  mp3: 2,
  aac: 48,
});

export const SIDECHAIN_HANDLE = 'sidechain';
export const channelHandle = (n: number) => `ch${n}`;

const NONE: PortSide = { kind: 'none' };
const EFFECT: NodePorts = { inputs: { kind: 'grows' }, outputs: { kind: 'mirror' } };
const KEYED: NodePorts = { inputs: { kind: 'grows', extra: [SIDECHAIN_HANDLE] }, outputs: { kind: 'mirror' } };

export const NodePortTable: Readonly<Record<NodeKind, NodePorts>> = Object.freeze({
  microphone: { inputs: NONE, outputs: { kind: 'device', fallback: 2 } },
  systemAudio: { inputs: NONE, outputs: { kind: 'fixed', count: 2 } },
  appAudio: { inputs: NONE, outputs: { kind: 'fixed', count: 2 } },
  audioFile: { inputs: NONE, outputs: { kind: 'device', fallback: 2 } },
  tts: { inputs: NONE, outputs: { kind: 'fixed', count: 1 } },
  speaker: { inputs: { kind: 'device', fallback: 2 }, outputs: NONE },
  fileRecording: { inputs: { kind: 'grows', max: recordingChannelLimit }, outputs: NONE },
  gain: EFFECT,
  mute: EFFECT,
  channelBalance: EFFECT,
  saturator: EFFECT,
  eq: EFFECT,
  levelMeter: EFFECT,
  lufsMeter: { inputs: { kind: 'grows', max: 2 }, outputs: { kind: 'mirror', max: 2 } },
  waveform: EFFECT,
  spectrum: EFFECT,
  limiter: EFFECT,
  compressor: KEYED,
  noiseGate: KEYED,
  delay: EFFECT,
  reverb: EFFECT,
  noiseSuppressor: EFFECT,
  declick: EFFECT,
  deEsser: EFFECT,
  plugin: { inputs: { kind: 'mirror' }, outputs: { kind: 'grows' } },
  webRtcCollaborator: {
    inputs: { kind: 'grows', max: (data) => (data.profile === 'dashboard-input' ? 1 : 255) },
    outputs: { kind: 'named' },
  },
  netReceiver: { inputs: NONE, outputs: { kind: 'grows', max: 255 } },
  netSender: { inputs: { kind: 'grows', max: 255 }, outputs: NONE },
});
