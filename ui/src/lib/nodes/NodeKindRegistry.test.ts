import { describe, expect, it } from 'vitest';
import {
  categoryOrder,
  defaultNodeData,
  droppedNodeKind,
  kindsByCategory,
  NODE_KIND_MIME,
  NodeKindRegistry,
  nodeKinds,
} from './NodeKindRegistry';
import { NodePortTable, recordingChannelLimit } from './ports';
import { nodeComponents } from './faces';

describe('node kind catalogue', () => {
  it('has the 28 kinds, each section in catalogue order, network before effects', () => {
    expect(nodeKinds).toHaveLength(28);
    expect(categoryOrder.flatMap((c) => kindsByCategory[c])).toHaveLength(28);
    expect(kindsByCategory.network).toEqual(['webRtcCollaborator', 'netReceiver', 'netSender']);
    expect(kindsByCategory.effect).toHaveLength(14);
    expect(kindsByCategory.effect.at(-1)).toBe('plugin');
    for (const kind of nodeKinds) {
      expect(NodeKindRegistry[kind].kind).toBe(kind);
      expect(NodePortTable[kind]).toBeDefined();
    }
  });

  it('names the component that draws each kind, the one the canvas draws it with', () => {
    expect(Object.keys(nodeComponents)).toEqual(nodeKinds);
    for (const kind of nodeKinds) {
      expect(typeof NodeKindRegistry[kind].component).toBe('function');
      expect(NodeKindRegistry[kind].component).toBe(nodeComponents[kind]);
    }
    // One device face draws the microphone and the speaker, one meter face the four meters; the rest their own.
    expect(new Set(nodeKinds.map((k) => NodeKindRegistry[k].component)).size).toBe(nodeKinds.length - 4);
  });

  it('gives every node its own copy of nested defaults', () => {
    const a = defaultNodeData('fileRecording');
    const b = defaultNodeData('fileRecording');
    expect(a.format).not.toBe(b.format);
    (a.format as { kind: string }).kind = 'flac';
    (defaultNodeData('eq').gainsDb as number[])[0] = 6;
    expect(b.format).toEqual({ kind: 'wav', bitDepth: 'f32' });
    expect(defaultNodeData('fileRecording').format).toEqual({ kind: 'wav', bitDepth: 'f32' });
    expect(defaultNodeData('eq').gainsDb).toEqual(Array(10).fill(0));
    expect(defaultNodeData('lufsMeter')).toEqual({ target: -14 });
    expect(defaultNodeData('plugin')).not.toHaveProperty('name');
  });

  it.each([
    ['compressor', 'compressor'],
    ['', null],
    ['Compressor', null],
    ['toString', null],
    [undefined, null],
  ])('a drop carrying %o creates %o', (carried, kind) => {
    const data = { getData: (type: string) => (type === NODE_KIND_MIME ? (carried ?? '') : 'microphone') };
    expect(droppedNodeKind(data)).toBe(kind);
  });

  it.each([
    [{ channels: 1, format: { kind: 'wav' } }, 1],
    [{ channels: 2, format: { kind: 'flac' } }, 2],
    [{ channels: 3, format: { kind: 'wav' } }, 512],
    [{ channels: 5, format: { kind: 'flac' } }, 8],
    [{ channels: 3, format: { kind: 'aac' } }, 48],
    [{ channels: 3, format: { kind: 'mp3' } }, 2],
  ])('a recording %o takes at most %i channels', (data, max) => {
    expect(recordingChannelLimit(data)).toBe(max);
  });
});
