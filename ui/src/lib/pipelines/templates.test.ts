import { describe, expect, it } from 'vitest';
import { findTemplate, instantiateTemplate, PIPELINE_TEMPLATES } from './templates';

const build = (id: string) => instantiateTemplate(findTemplate(id)!, 'Pipeline 1', undefined, 777);

describe('templates', () => {
  it('offers the six layouts in order', () => {
    expect(PIPELINE_TEMPLATES.map((t) => t.id)).toEqual([
      'blank',
      'push-to-talk',
      'voice-ducking',
      'safe-game-audio',
      'clean-mic',
      'full-voice-and-ducking',
    ]);
  });

  it('voice-ducking: five nodes, eight edges, the voice keying the compressor on the app audio', () => {
    const document = build('voice-ducking');
    expect(document).toMatchObject({ name: 'Pipeline 1', createdAt: 777, updatedAt: 777, version: 1 });
    expect(document.nodes).toHaveLength(5);
    expect(document.edges).toHaveLength(8);
    for (const id of [document.id, ...document.nodes.map((n) => n.id)]) expect(id).toMatch(/^[a-z0-9]{24}$/);
    for (const e of document.edges) {
      expect(e.id).toBe(`${e.source}-${e.sourceHandle}-${e.target}-${e.targetHandle}`);
    }
    const byKind = Object.fromEntries(document.nodes.map((n) => [n.kind, n]));
    const sidechain = document.edges.find((e) => e.targetHandle === 'sidechain')!;
    expect(sidechain).toMatchObject({ source: byKind.microphone.id, sourceHandle: 'ch1', target: byKind.compressor.id });
    expect(byKind.compressor.data).toEqual({
      thresholdDb: -35, ratio: 5, attackMs: 100, releaseMs: 1000, kneeDb: 0, makeupDb: 0, bypassed: false,
    });
    expect(byKind.appAudio.position).toEqual({ x: 0, y: 448 });
    expect(byKind.speaker.position).toEqual({ x: 600, y: 224 });
  });

  it('full voice + ducking: the denoised voice ducks the limited app audio', () => {
    const document = build('full-voice-and-ducking');
    const kind = Object.fromEntries(document.nodes.map((n) => [n.id, n.kind]));
    const wires = document.edges.map((e) => `${kind[e.source]}:${e.sourceHandle}>${kind[e.target]}:${e.targetHandle}`);
    expect(wires.filter((w) => w.includes('sidechain'))).toEqual(['noiseSuppressor:ch1>compressor:sidechain']);
    expect(wires).toEqual(
      expect.arrayContaining([
        'appAudio:ch1>limiter:ch1',
        'limiter:ch1>compressor:ch1',
        'limiter:ch2>compressor:ch2',
        'compressor:ch1>speaker:ch1',
        'compressor:ch2>speaker:ch2',
        'noiseSuppressor:ch1>speaker:ch1',
        'noiseSuppressor:ch1>speaker:ch2',
      ]),
    );
    expect(wires).not.toContain('limiter:ch1>speaker:ch1');
    expect(document.nodes.find((n) => n.kind === 'compressor')!.data).toMatchObject({ thresholdDb: -35, ratio: 5 });
  });

  it('every template node carries its own copy of the defaults', () => {
    const a = build('clean-mic');
    const b = build('clean-mic');
    expect(a.nodes[0].id).not.toBe(b.nodes[0].id);
    expect(a.nodes[2].data).toEqual(b.nodes[2].data);
    expect(a.nodes[2].data).not.toBe(b.nodes[2].data);
    expect(build('blank')).toMatchObject({ nodes: [], edges: [] });
  });
});
