import { describe, expect, it } from 'vitest';
import { LevelMeterState, fallToward, formatLevel, levelPercent, levelTone, linToDb } from './level';

const db = (v: number) => 10 ** (v / 20);

/** Runs frames every `stepMs` from `from` to `to` (inclusive). */
function run(m: LevelMeterState, from: number, to: number, stepMs = 16) {
  for (let t = from; t <= to; t += stepMs) m.tick(t);
}

describe('level conversions', () => {
  it.each([
    [1, 0, 100],
    [0.000001, -Infinity, 0],
    [0, -Infinity, 0],
    [db(-30), -30, 50],
    [db(-70), -70, 0],
    [db(6), 6, 100],
  ])('lin %f -> %f dB -> %f %%', (lin, dB, pct) => {
    expect(linToDb(lin)).toBeCloseTo(dB, 9);
    expect(levelPercent(linToDb(lin))).toBeCloseTo(pct, 9);
  });

  it.each([
    [-60, '−∞', 'silent'],
    [-Infinity, '−∞', 'silent'],
    [-59.96, '-60.0', 'normal'],
    [-6, '-6.0', 'warm'],
    [-1, '-1.0', 'hot'],
    [-6.05, '-6.0', 'normal'],
  ])('%f dB reads %s (%s)', (v, text, tone) => {
    expect(formatLevel(v)).toBe(text);
    expect(levelTone(v)).toBe(tone);
  });

  it.each([
    [-30, -10, 0.5, -10],
    [-10, -30, 0.5, -20],
    [-10, -15, 0.5, -15],
    [-55, -Infinity, 0.5, -60],
    [-Infinity, -Infinity, 0.1, -60],
  ])('shown %f toward %f over %f s gives %f', (shown, target, dt, out) => {
    expect(fallToward(shown, target, dt)).toBe(out);
  });
});

describe('LevelMeterState', () => {
  it('a peak of exactly 1.0 lights the clip flag until a reset', () => {
    const m = new LevelMeterState();
    m.ingest([0.5, 1.0], [0.1, 0.1]);
    m.ingest([0.1, 0.1], [0.1, 0.1]);
    expect(m.channels.map((c) => c.clip)).toEqual([false, true]);
    m.reset();
    expect(m.channels[1].clip).toBe(false);
    expect(m.channels[1].max).toBe(-Infinity);
    expect(m.channels[1].held).toBe(-Infinity);
  });

  it('after -10 dB then silence the peak falls at 20 dB/s and the hold waits 1.5 s', () => {
    const m = new LevelMeterState();
    m.ingest([db(-10)], [db(-20)]);
    m.tick(0);
    m.ingest([0], [0]);
    run(m, 16, 496);
    const ch = m.channels[0];
    expect(ch.shownPeak).toBeCloseTo(-10 - 20 * 0.496, 6);
    expect(ch.shownRms).toBeCloseTo(-20 - 20 * 0.496, 6);
    run(m, 512, 1488);
    expect(ch.held).toBeCloseTo(-10, 9);
    run(m, 1504, 2000);
    // falling starts with the first frame at or after 1500 ms
    expect(ch.held).toBeCloseTo(-10 - 20 * (2000 - 1488) / 1000, 6);
    expect(ch.max).toBeCloseTo(-10, 9);
    run(m, 2016, 6000);
    expect(ch.shownPeak).toBe(-60);
    expect(ch.held).toBeLessThan(-60);
  });

  it('asks for frames while anything still falls or holds, and for none once settled; silence brings it down', () => {
    const m = new LevelMeterState();
    m.ingest([db(-10)], [db(-20)]);
    expect(m.tick(0)).toBe(false);
    expect(m.tick(16)).toBe(false);
    m.silence();
    let t = 32;
    while (m.tick(t) && t < 10_000) t += 16;
    expect(t).toBeGreaterThan(1500 + 2400);
    expect(t).toBeLessThan(1500 + 2500 + 200);
    expect([m.channels[0].shownPeak, m.channels[0].shownRms, m.channels[0].held]).toEqual([-60, -60, -Infinity]);
  });

  it('caps a frame step at 0.1 s and takes the first frame as zero', () => {
    const m = new LevelMeterState();
    m.ingest([db(-10)], [0]);
    m.tick(1000);
    m.ingest([0], [0]);
    m.tick(1000);
    expect(m.channels[0].shownPeak).toBeCloseTo(-10, 9);
    m.tick(6000);
    expect(m.channels[0].shownPeak).toBeCloseTo(-12, 9);
  });

  it('follows the channel count of the last event, keeping at least one', () => {
    const m = new LevelMeterState();
    m.ingest([0.1, 0.2, 0.3], [0, 0, 0]);
    expect(m.channels).toHaveLength(3);
    m.ingest([], []);
    expect(m.channels).toHaveLength(1);
  });
});
