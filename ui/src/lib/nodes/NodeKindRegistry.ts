// The single table of the 28 node kinds: what every place that shows, creates or draws a node
// takes its facts from. The kind strings are the core's wire values.

import type { Component } from 'svelte';
import { NodeDefaults, type NodeKind } from './NodeDefaults';
import { NodeIcons } from './icons';

export type { NodeKind } from './NodeDefaults';
export type NodeCategory = 'input' | 'output' | 'monitor' | 'network' | 'effect';

export interface NodeKindInfo {
  kind: NodeKind;
  category: NodeCategory;
  label: string;
  description: string;
  /** The component that draws a node of this kind on the canvas and in the preview. */
  readonly component: Component<any>;
  /** SVG markup on a 16-unit grid, drawn in the category's accent colour. */
  icon: string;
  defaultData: Readonly<Record<string, unknown>>;
}

// The components take their labels and icons from this table, so this module cannot import them:
// their module hands them over when it is loaded (everything that draws nodes loads it).
const components: Partial<Record<NodeKind, Component<any>>> = {};

/** Sets the component of every kind; called once, by the node components' module. */
export function provideNodeComponents(table: Readonly<Record<NodeKind, Component<any>>>): void {
  Object.assign(components, table);
}

type Row = [NodeKind, NodeCategory, string, string, string];

// Catalogue order; every list derived from the registry keeps it.
const ROWS: Row[] = [
  ['microphone', 'input', 'Microphone', 'Capture from a physical input (built-in mic, USB, audio interface).', NodeIcons.microphone],
  ['systemAudio', 'input', 'System Audio', 'Capture everything the system is playing.', NodeIcons.soundBars],
  ['appAudio', 'input', 'App Audio', 'Capture audio from a single running application.', NodeIcons.appGrid],
  ['audioFile', 'input', 'Audio File', 'Play a WAV file as a source. With no live inputs the pipeline runs faster than real time.', NodeIcons.musicNote],
  ['tts', 'input', 'TTS', 'Receive one live event and language as mono text-to-speech audio.', NodeIcons.soundBars],
  ['speaker', 'output', 'Speaker', 'Route audio to a physical output (built-in speakers, headphones, interface).', NodeIcons.speaker],
  ['fileRecording', 'output', 'File Recording', 'Record to WAV / FLAC / AIFF (lossless), or Opus / MP3 / AAC (lossy).', NodeIcons.document],
  ['gain', 'effect', 'Gain', 'Linear amplitude scaling in dB.', NodeIcons.trendUp],
  ['mute', 'effect', 'Mute', 'Silence the signal.', NodeIcons.speakerMuted],
  ['channelBalance', 'effect', 'Channel Balance', 'Separate gain for left and right channels.', NodeIcons.faders],
  ['saturator', 'effect', 'Saturator', 'Soft tanh saturator — smooth distortion, no hard clipping. Not a brick-wall limiter.', NodeIcons.sCurve],
  ['eq', 'effect', 'EQ', '10-band graphic EQ at ISO octave centres (32 Hz → 16 kHz).', NodeIcons.sliders],
  ['levelMeter', 'monitor', 'Level Meter', 'Live L/R peak + RMS meter. Works standalone or anywhere in a chain.', NodeIcons.risingBars],
  ['lufsMeter', 'monitor', 'Loudness', 'EBU R128 loudness — M/S/I LUFS, True Peak, Loudness Range, PLR, Dynamic Range.', NodeIcons.gauge],
  ['waveform', 'monitor', 'Waveform', 'Live waveform — filled min/max envelope for L and R channels.', NodeIcons.pulse],
  ['spectrum', 'monitor', 'Spectrum', 'Live spectrum analyzer — log-frequency FFT magnitude with a peak-hold fall-off.', NodeIcons.risingBars],
  ['limiter', 'effect', 'Limiter', 'Brick-wall limiter with look-ahead — catches peaks before they emerge, instant attack with exponential release.', NodeIcons.ceiling],
  ['compressor', 'effect', 'Compressor', 'Threshold/ratio compressor with soft knee, separate attack/release, and makeup gain.', NodeIcons.transferCurve],
  ['noiseGate', 'effect', 'Noise Gate', 'Closes when input drops below threshold; hold timer prevents chatter on borderline signals.', NodeIcons.rectPulse],
  ['delay', 'effect', 'Delay', 'Stereo delay (1-2000 ms) with feedback and dry/wet mix.', NodeIcons.decayingLines],
  ['reverb', 'effect', 'Reverb', 'Freeverb algorithmic reverb — room size, damping, stereo width, dry/wet mix.', NodeIcons.arcs],
  ['noiseSuppressor', 'effect', 'Noise Suppressor', 'DeepFilterNet deep-learning speech denoise. Model runs at 48 kHz mono; resampled and downmixed for you.', NodeIcons.wand],
  ['declick', 'effect', 'Declick', 'Removes short impulsive clicks and crackle — median detector replaces spikes, clean audio passes through.', NodeIcons.eraseKey],
  ['deEsser', 'effect', 'De-esser', 'Tames harsh "s"/"sh" sibilance — splits off the high band and compresses only that, leaving the voice body untouched.', NodeIcons.soundBars],
  ['plugin', 'effect', 'Plugin', 'Host a third-party CLAP audio plugin as a node — scan installed plugins and route channels through it like any effect.', NodeIcons.plug],
  ['webRtcCollaborator', 'network', 'WebRTC', 'Collaborate over WebRTC — send this signal to remote peers and route each peer back into the graph.', NodeIcons.people],
  ['netReceiver', 'network', 'Net Receiver', 'Receive audio over UDP from a direct IP sender (Opus or raw PCM).', NodeIcons.arrowDownLine],
  ['netSender', 'network', 'Net Sender', 'Send audio over UDP to a direct IP target (Opus or raw PCM).', NodeIcons.arrowUpLine],
];

export const NodeKindRegistry: Readonly<Record<NodeKind, NodeKindInfo>> = Object.freeze(
  Object.fromEntries(
    ROWS.map(([kind, category, label, description, icon]) => [
      kind,
      Object.freeze({
        kind,
        category,
        label,
        description,
        get component(): Component<any> {
          const component = components[kind];
          if (!component) throw new Error(`the node components are not loaded (kind "${kind}")`);
          return component;
        },
        icon,
        defaultData: NodeDefaults[kind],
      }),
    ]),
  ) as Record<NodeKind, NodeKindInfo>,
);

export const nodeKinds: readonly NodeKind[] = Object.freeze(ROWS.map(([kind]) => kind));

export const categoryOrder: readonly NodeCategory[] = Object.freeze(['input', 'output', 'monitor', 'network', 'effect']);

export const categoryLabels: Readonly<Record<NodeCategory, string>> = Object.freeze({
  input: 'Inputs',
  output: 'Outputs',
  monitor: 'Monitors',
  network: 'Network',
  effect: 'Effects',
});

export const kindsByCategory: Readonly<Record<NodeCategory, readonly NodeKind[]>> = Object.freeze(
  Object.fromEntries(
    categoryOrder.map((category) => [category, nodeKinds.filter((k) => NodeKindRegistry[k].category === category)]),
  ) as Record<NodeCategory, NodeKind[]>,
);

export function isNodeKind(value: unknown): value is NodeKind {
  return typeof value === 'string' && Object.hasOwn(NodeKindRegistry, value);
}

/** A fresh copy of the kind's default data: nested values are never shared between nodes. */
export function defaultNodeData(kind: NodeKind): Record<string, unknown> {
  return structuredClone(NodeDefaults[kind]) as Record<string, unknown>;
}

/** The drag-and-drop data type under which the palette puts the dragged kind string. */
export const NODE_KIND_MIME = 'application/x-tavrin-nodekind';

/** The kind a drop carries, or null when it carries nothing or no catalogue kind. */
export function droppedNodeKind(data: Pick<DataTransfer, 'getData'> | null | undefined): NodeKind | null {
  const kind = data?.getData(NODE_KIND_MIME) ?? '';
  return isNodeKind(kind) ? kind : null;
}

/** Context key: true under it makes node components draw themselves as static previews. */
export const PREVIEW_CONTEXT = Symbol('flow-preview');
