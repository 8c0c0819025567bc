import { describe, expect, it } from 'vitest';
import { RING_BLOCKS, WaveformState, clampSegs } from './waveform';

/** A block whose samples rise through each 64-sample stretch and carry its index. */
const ramp = (n = 1024, scale = 1) => Array.from({ length: n }, (_, i) => (((i % 64) - 32) / 32) * scale);
const constant = (v: number, n = 1024) => new Array(n).fill(v);

describe('WaveformState', () => {
  it.each([
    [16, 16],
    [4, 4],
    [1, 1],
  ])('segs %i adds %i columns per block', (segs, cols) => {
    const w = new WaveformState(40, segs);
    w.ingest([constant(0.5)]);
    const filled = Array.from(w.maxCols[0]).filter((v) => v > 0).length;
    expect(filled).toBe(cols);
    expect(w.maxCols[0][39]).toBeCloseTo(0.5, 6);
  });

  it('with one segment a column covers exactly the first 1024 samples', () => {
    const w = new WaveformState(8, 1);
    const block = constant(0.1, 2048);
    block[1023] = 0.9;
    block[0] = -0.7;
    block[1024] = 1;
    block[2000] = -1;
    w.ingest([block]);
    expect(w.maxCols[0][7]).toBeCloseTo(0.9, 6);
    expect(w.minCols[0][7]).toBeCloseTo(-0.7, 6);
  });

  it('starts extremes at zero and caps them to -1..1', () => {
    const w = new WaveformState(4, 2);
    w.ingest([[...constant(0.3, 512), ...constant(-0.2, 512)], [...constant(3, 512), ...constant(-5, 512)]]);
    expect([w.maxCols[0][2], w.minCols[0][2], w.maxCols[0][3], w.minCols[0][3]].map((v) => +v.toFixed(3))).toEqual([
      0.3, 0, 0, -0.2,
    ]);
    expect([w.maxCols[1][2], w.minCols[1][3]]).toEqual([1, -1]);
  });

  it('shifts left per block and rebuilds from the ring when segs or width change', () => {
    const w = new WaveformState(6, 2);
    for (const v of [0.1, 0.2, 0.3]) w.ingest([constant(v)]);
    expect(Array.from(w.maxCols[0]).map((v) => +v.toFixed(2))).toEqual([0.1, 0.1, 0.2, 0.2, 0.3, 0.3]);
    w.configure(6, 1);
    expect(Array.from(w.maxCols[0]).map((v) => +v.toFixed(2))).toEqual([0, 0, 0, 0.1, 0.2, 0.3]);
    w.configure(2, 1);
    expect(Array.from(w.maxCols[0]).map((v) => +v.toFixed(2))).toEqual([0.2, 0.3]);
    w.configure(5, 4);
    expect(Array.from(w.maxCols[0]).map((v) => +v.toFixed(2))).toEqual([0.2, 0.3, 0.3, 0.3, 0.3]);
  });

  it('keeps the last 300 blocks and starts over when the channel count changes', () => {
    const w = new WaveformState(1200, 4);
    for (let i = 0; i < RING_BLOCKS + 20; i++) w.ingest([ramp(1024, (i + 1) / 400)]);
    expect(w.blockCount).toBe(RING_BLOCKS);
    w.configure(1200, 1);
    // newest at the right, the oldest kept block (index 20) at column 1200 - 300
    expect(w.maxCols[0][1199]).toBeCloseTo((320 / 400) * (31 / 32), 5);
    expect(w.maxCols[0][900]).toBeCloseTo((21 / 400) * (31 / 32), 5);
    expect(w.maxCols[0][899]).toBe(0);
    w.ingest([constant(0.5), constant(0.5)]);
    expect(w.blockCount).toBe(1);
    expect(w.maxCols).toHaveLength(2);
    expect(w.ingest([])).toBe(false);
  });

  it.each([
    [0, 1],
    [17, 16],
    [3.4, 3],
    ['x', 4],
    [undefined, 4],
  ])('clampSegs(%s) is %i', (v, out) => expect(clampSegs(v)).toBe(out));
});
