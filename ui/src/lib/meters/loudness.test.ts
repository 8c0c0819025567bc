import { describe, expect, it } from 'vitest';
import type { LufsEvent } from '$lib/core/commands';
import {
  LOUDNESS_STANDARDS,
  LoudnessState,
  compliance,
  deviation,
  readouts,
  resolveStandard,
  scalePercent,
  standardPatch,
} from './loudness';

const event = (over: Partial<LufsEvent> = {}): LufsEvent => ({
  nodeId: 'n',
  momentary: -20,
  shortterm: -21,
  integrated: -23.4,
  tpL: -3,
  tpR: -2,
  lra: 5.25,
  rms: -20,
  noiseFloor: -70,
  samplePeak: -3.5,
  dcOffset: 0.001,
  correlation: 0.876,
  clips: 3,
  ...over,
});

const state = (over: Partial<LufsEvent> = {}) => {
  const s = new LoudnessState();
  s.ingest(event(over));
  return s;
};

describe('loudness standards', () => {
  it('lists the eight standards in order and treats unknown ids as free', () => {
    expect(LOUDNESS_STANDARDS.map((s) => s.id)).toEqual(['free', 'ebu', 'bs1770', 'atsc', 'aes', 'apple', 'spotify', 'acx']);
    expect(resolveStandard(undefined).id).toBe('free');
    expect(resolveStandard('nope').id).toBe('free');
    expect(standardPatch(resolveStandard('atsc'))).toEqual({ profile: 'atsc', target: -24 });
    expect(standardPatch(resolveStandard('acx'))).toEqual({ profile: 'acx', target: null });
  });

  it.each([
    ['free', {}, []],
    ['acx', { tpL: -4, tpR: -5 }, [['RMS', '-23..-18', 'fail'], ['True Peak', '≤ -3', 'pass'], ['Noise Floor', '≤ -60', 'pass']]],
    ['acx', { rms: -20, tpL: -2.9, tpR: -5 }, [['RMS', '-23..-18', 'pass'], ['True Peak', '≤ -3', 'fail'], ['Noise Floor', '≤ -60', 'pass']]],
    ['ebu', {}, [['Integrated', '-23 ±1', 'pass'], ['True Peak', '≤ -1', 'pass']]],
    ['atsc', { integrated: -25.1 }, [['Integrated', '-24 ±1', 'fail'], ['True Peak', '≤ -2', 'pass']]],
    ['spotify', { integrated: -120 }, [['Integrated', '-14 ±1', 'fail'], ['True Peak', '≤ -1', 'pass']]],
    ['ebu', { rms: -120 }, [['Integrated', '-23 ±1', 'idle'], ['True Peak', '≤ -1', 'idle']]],
  ] as const)('%s with %o', (id, over, rules) => {
    const s = state({ rms: -25, ...over });
    expect(compliance(resolveStandard(id), s).map((r) => [r.name, r.limit, r.tone])).toEqual(rules);
  });

  it('edge RMS values of the range fail (open interval)', () => {
    expect(compliance(resolveStandard('acx'), state({ rms: -18 }))[0].tone).toBe('fail');
    expect(compliance(resolveStandard('acx'), state({ rms: -23 }))[0].tone).toBe('fail');
  });

  it.each([
    [-23.4, -23, '-0.4 LU', 'good'],
    [-23, -23, '+0.0 LU', 'good'],
    [-22, -23, '+1.0 LU', 'near'],
    [-25, -23, '-2.0 LU', 'bad'],
    [-120, -23, '', 'idle'],
    [-20, null, '', 'neutral'],
  ])('deviation of %f from %s', (i, t, text, tone) => {
    expect(deviation(i, t)).toEqual({ text, tone });
  });
});

describe('LoudnessState', () => {
  it('raises maxima, takes the rest as sent and resets only the maxima', () => {
    const s = state();
    s.ingest(event({ momentary: -30, shortterm: -31, integrated: -24, tpL: -9, tpR: -8, lra: 2, clips: 5 }));
    expect([s.maxMomentary, s.maxShortterm, s.maxIntegrated, s.truePeakMax]).toEqual([-20, -21, -23.4, -2]);
    expect([s.momentary, s.lra, s.clips]).toEqual([-30, 2, 5]);
    s.reset();
    expect([s.maxMomentary, s.maxShortterm, s.maxIntegrated, s.truePeakMax]).toEqual([-120, -120, -120, -120]);
    expect(s.momentary).toBe(-30);
  });

  it('formats the eight tiles', () => {
    expect(readouts(state()).map((r) => [r.label, r.value, r.unit])).toEqual([
      ['True Peak', '-2.0', 'dBTP'],
      ['Loudness Range', '5.3', 'LU'],
      ['Peak / Loudness', '21.4', 'LU'],
      ['Dynamic Range', '19.0', 'LU'],
      ['Sample Peak', '-3.5', 'dBFS'],
      ['DC Offset', '-60.0', 'dBFS'],
      ['Correlation', '0.88', ''],
      ['Clipped', '3', 'smp'],
    ]);
    const fresh = readouts(new LoudnessState()).map((r) => r.value);
    expect(fresh).toEqual(['−∞', '0.0', '—', '—', '−∞', '−∞', '1.00', '0']);
  });

  it.each([
    [-120, -40, 0],
    [-40, -40, 0],
    [-20, -40, 50],
    [-23, -80, 71.25],
    [3, -80, 100],
  ])('value %f on a %f..0 scale is %f %%', (v, min, pct) => {
    expect(scalePercent(v, min)).toBeCloseTo(pct, 9);
  });
});
