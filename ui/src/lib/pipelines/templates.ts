// The wired layouts a new pipeline can start from, and turning one into a document.

import { createId } from '@paralleldrive/cuid2';
import { defaultNodeData, type NodeKind } from '$lib/nodes/NodeKindRegistry';
import { CURRENT_VERSION, type PipelineDocument } from './PipelineDocument';

export type TemplateAccent = 'neutral' | 'emerald' | 'sky' | 'violet' | 'amber' | 'rose';

export interface TemplateNode {
  key: string;
  kind: NodeKind;
  position: { x: number; y: number };
  data?: Record<string, unknown>;
}

export interface TemplateEdge {
  from: string;
  to: string;
  fromCh?: number;
  toCh?: number;
  /** A named target port in place of the target channel. */
  toHandle?: string;
}

export interface PipelineTemplate {
  id: string;
  accent: TemplateAccent;
  name: string;
  description: string;
  nodes: TemplateNode[];
  edges: TemplateEdge[];
}

const COLUMN = 300;
// Rows are 280 apart; the ducking layouts put the application row 1.6 rows down and the speaker between.
const at = (column: number, y: number) => ({ x: column * COLUMN, y });

// The settings a compressor ducks with when a voice keys it.
const DUCKING = { thresholdDb: -35, ratio: 5, attackMs: 100, releaseMs: 1000, kneeDb: 0, makeupDb: 0 };

export const PIPELINE_TEMPLATES: readonly PipelineTemplate[] = [
  { id: 'blank', accent: 'neutral', name: 'Blank', description: 'An empty canvas.', nodes: [], edges: [] },
  {
    id: 'push-to-talk',
    accent: 'emerald',
    name: 'Push to talk',
    description: 'Mic straight to your virtual mic, muted by default so you decide when to speak.',
    nodes: [
      { key: 'mic', kind: 'microphone', position: at(0, 0) },
      { key: 'mute', kind: 'mute', position: at(1, 0) },
      { key: 'spk', kind: 'speaker', position: at(2, 0) },
    ],
    edges: [
      { from: 'mic', to: 'mute' },
      { from: 'mute', to: 'spk' },
    ],
  },
  {
    id: 'voice-ducking',
    accent: 'sky',
    name: 'Voice ducking',
    description: 'Talking automatically lowers app audio, so game or music volume drops while you speak.',
    nodes: [
      { key: 'mic', kind: 'microphone', position: at(0, 0) },
      { key: 'mute', kind: 'mute', position: at(1, 0) },
      { key: 'app', kind: 'appAudio', position: at(0, 448) },
      { key: 'comp', kind: 'compressor', position: at(1, 448), data: DUCKING },
      { key: 'spk', kind: 'speaker', position: at(2, 224) },
    ],
    edges: [
      { from: 'mic', to: 'mute' },
      { from: 'mute', to: 'spk' },
      { from: 'mute', to: 'spk', toCh: 2 },
      { from: 'mic', to: 'comp', toHandle: 'sidechain' },
      { from: 'app', to: 'comp' },
      { from: 'app', to: 'comp', fromCh: 2, toCh: 2 },
      { from: 'comp', to: 'spk' },
      { from: 'comp', to: 'spk', fromCh: 2, toCh: 2 },
    ],
  },
  {
    id: 'safe-game-audio',
    accent: 'violet',
    name: 'Safe game audio',
    description: 'App audio capped by a limiter so sudden loud sounds never blast your speakers.',
    nodes: [
      { key: 'app', kind: 'appAudio', position: at(0, 0) },
      { key: 'lim', kind: 'limiter', position: at(1, 0) },
      { key: 'spk', kind: 'speaker', position: at(2, 0) },
    ],
    edges: [
      { from: 'app', to: 'lim' },
      { from: 'lim', to: 'spk' },
    ],
  },
  {
    id: 'clean-mic',
    accent: 'amber',
    name: 'Clean mic',
    description: 'Mic with clicks and background noise stripped before it reaches your virtual mic.',
    nodes: [
      { key: 'mic', kind: 'microphone', position: at(0, 0) },
      { key: 'declick', kind: 'declick', position: at(1, 0) },
      { key: 'gate', kind: 'noiseGate', position: at(2, 0) },
      { key: 'spk', kind: 'speaker', position: at(3, 0) },
    ],
    edges: [
      { from: 'mic', to: 'declick' },
      { from: 'declick', to: 'gate' },
      { from: 'gate', to: 'spk' },
    ],
  },
  {
    // The denoised voice keys a compressor on the limited application audio, so speaking lowers
    // the application, as in "voice-ducking"; the voice itself goes to both speaker channels.
    id: 'full-voice-and-ducking',
    accent: 'rose',
    name: 'Full voice + ducking',
    description: 'Mic denoised and ducking app audio when you speak, app audio limited so it never overloads.',
    nodes: [
      { key: 'mic', kind: 'microphone', position: at(0, 0) },
      { key: 'ns', kind: 'noiseSuppressor', position: at(1, 0) },
      { key: 'comp', kind: 'compressor', position: at(2, 0), data: DUCKING },
      { key: 'app', kind: 'appAudio', position: at(0, 448) },
      { key: 'lim', kind: 'limiter', position: at(2, 448) },
      { key: 'spk', kind: 'speaker', position: at(3, 224) },
    ],
    edges: [
      { from: 'mic', to: 'ns' },
      { from: 'app', to: 'lim' },
      { from: 'app', to: 'lim', fromCh: 2, toCh: 2 },
      { from: 'lim', to: 'comp' },
      { from: 'lim', to: 'comp', fromCh: 2, toCh: 2 },
      { from: 'ns', to: 'comp', toHandle: 'sidechain' },
      { from: 'comp', to: 'spk' },
      { from: 'comp', to: 'spk', fromCh: 2, toCh: 2 },
      { from: 'ns', to: 'spk' },
      { from: 'ns', to: 'spk', toCh: 2 },
    ],
  },
];

export function findTemplate(id: string): PipelineTemplate | undefined {
  return PIPELINE_TEMPLATES.find((t) => t.id === id);
}

export function instantiateTemplate(
  template: PipelineTemplate,
  name: string,
  makeId: () => string = createId,
  now: number = Date.now(),
): PipelineDocument {
  const ids = new Map(template.nodes.map((n) => [n.key, makeId()]));
  const nodes = template.nodes.map((n) => ({
    id: ids.get(n.key)!,
    kind: n.kind,
    position: { ...n.position },
    data: { ...defaultNodeData(n.kind), ...structuredClone(n.data ?? {}) },
  }));
  const edges = template.edges.map((e) => {
    const source = ids.get(e.from)!;
    const target = ids.get(e.to)!;
    const sourceHandle = `ch${e.fromCh ?? 1}`;
    const targetHandle = e.toHandle ?? `ch${e.toCh ?? 1}`;
    return { id: [source, sourceHandle, target, targetHandle].join('-'), source, sourceHandle, target, targetHandle };
  });
  return { id: makeId(), name, nodes, edges, createdAt: now, updatedAt: now, version: CURRENT_VERSION };
}
