import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '$lib/core/shell';
import { createFakeCore } from '../../../tests/kit/fake-core';
import { compressorOutput, compressorReduction, delayTaps, eqResponseDb, EQ_BANDS, faderValue, gateOutput, gateState, nextShownReduction, reductionDb, reductionText, reverbDecayRate, saturate } from './curves';
import { DeviceVolumeBinding, VOLUME_HOLD_MS } from './DeviceVolumeBinding.svelte';
import { defaultEventLanguage, eventLanguages, normalizeLanguageTag, pickEventLanguage } from './language';
import { baseName, extensionLabel, formatClock, formatSampleRate } from './nodeText';
import { BuiltinPresets, PRESETS_FILE, PresetStore, presetData, presetMatches, presetNameTaken, shownPreset, type EffectPreset } from './presets';
import { channelsForMode, describeFormat, estimateBytes, FORMAT_ON_SWITCH, formatBytes, multiChannels, withExtension, type RecordingFormat } from './recording';
import { acceleratorOf, shortcutLabel } from './shortcut';
import { ByteRate, formatByteRate, linkQuality, LossRateEstimator, parsePort, resolveProfile, switchProfile } from './network';
import { CollaboratorRoom, FIGURES_INTERVAL_MS } from './CollaboratorRoom.svelte';
import type { CanvasEdgeRef } from './faces/canvas';

describe('node texts', () => {
  it.each([
    [48000, '48 kHz'], [44100, '44.1 kHz'], [800, '800 Hz'], [96000, '96 kHz'],
  ])('sample rate %d reads %s', (rate, text) => expect(formatSampleRate(rate)).toBe(text));

  it.each([
    [65.25, '1:05.3'], [3, '0:03.0'], [-1, '0:00.0'], [NaN, '0:00.0'], [59.97, '1:00.0'],
  ])('clock %d reads %s', (s, text) => expect(formatClock(s)).toBe(text));

  it.each([
    [null, 'No file selected', ''], ['/a/b/take.wav', 'take.wav', 'WAV'], ['C:\\x\\y.FLAC', 'y.FLAC', 'FLAC'], ['plain', 'plain', ''], ['/h/.hidden', '.hidden', ''],
  ])('file %s: name %s, extension %s', (path, name, ext) => {
    expect(baseName(path)).toBe(name);
    expect(extensionLabel(path)).toBe(ext);
  });
});

describe('language tags', () => {
  it.each([
    ['EN_us', 'en-us'], [' de ', 'de'], ['auto', null], ['und', null], ['e', null], ['xx-', null],
    ['english', null], ['zh-hant-tw', 'zh-hant-tw'], ['pt-BR', 'pt-br'], [42, null], ['a'.repeat(36), null], ['en-x', null],
  ])('%s normalises to %s', (tag, want) => expect(normalizeLanguageTag(tag)).toBe(want));

  const ev = (id: string, codes: string[], defaultLanguage: string | null = null) => ({
    id, name: id, languages: codes.map((code) => ({ code, label: code.toUpperCase() })), provider: 'p', isLive: true, ready: true, readinessMessage: null, defaultLanguage,
  });
  const events = [ev('a', ['pt-BR', 'pt_br', 'xx-']), ev('b', ['fr', 'en', 'de'], 'DE'), ev('c', ['fr', 'en'], 'es'), ev('d', ['fr', 'it'], 'es'), ev('e', [])];

  it('offers each normal code once, the first spelling winning', () => {
    expect(eventLanguages(events, 'a')).toEqual([{ code: 'pt-br', label: 'PT-BR' }]);
  });

  it.each([
    ['b', 'de'], ['c', 'en'], ['d', 'fr'], ['e', null], ['missing', null],
  ])('the default of event %s is %s', (id, want) => expect(defaultEventLanguage(events, id)).toBe(want));

  it.each([
    ['b', 'FR', 'fr'], ['b', 'es', 'de'], ['e', 'fr', 'en'], ['missing', 'fr', 'en'],
  ])('picking for event %s with %s gives %s', (id, lang, want) => expect(pickEventLanguage(events, id, lang)).toBe(want));
});

describe('recording formats', () => {
  it('one minute of 16-bit stereo WAV at 48 kHz is 2,880,000 frames × 4 bytes and a header: 11.0 MB', () => {
    const bytes = estimateBytes({ kind: 'wav', bitDepth: 'i16' }, 2_880_000, 48000);
    expect(bytes).toBe(2_880_000 * 4 + 44);
    expect(formatBytes(bytes)).toBe('11.0 MB');
  });

  it.each<[RecordingFormat, number]>([
    [{ kind: 'wav', bitDepth: 'f32' }, 48000 * 8 + 58],
    [{ kind: 'wav', bitDepth: 'i24' }, 48000 * 6 + 44],
    [{ kind: 'flac', bitDepth: 'i16', compression: 'fast' }, Math.round(48000 * 4 * 0.6 + 4096)],
    [{ kind: 'flac', bitDepth: 'i24', compression: 'best' }, Math.round(48000 * 6 * 0.6 + 4096)],
    [{ kind: 'opus', bitrate: 128000, application: 'audio' }, Math.round(16000 * 1.05 + 4096)],
    [{ kind: 'mp3', bitrateKbps: 192 }, 24000 + 512],
    [{ kind: 'aac', bitrate: 192000 }, Math.round(24000 * 1.03 + 4096)],
    [{ kind: 'aiff', bitDepth: 'i24' }, 48000 * 6 + 54],
  ])('one second of %o estimates %d bytes (an unknown rate counts as 48 kHz)', (format, bytes) => {
    expect(estimateBytes(format, 48000, null)).toBe(bytes);
  });

  it.each([
    [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [1024 ** 2, '1.0 MB'], [1024 ** 3 * 2.5, '2.50 GB'],
  ])('%d bytes read %s', (n, text) => expect(formatBytes(n)).toBe(text));

  it.each([
    ['/x/rec.wav', 'mp3', '/x/rec.mp3'], ['rec', 'flac', 'rec.flac'], ['/a.b/rec', 'flac', '/a.b/rec.flac'],
    ['C:\\a.b\\rec', 'm4a', 'C:\\a.b\\rec.m4a'], ['/x/take.2.wav', 'opus', '/x/take.2.opus'],
  ])('%s with extension %s becomes %s', (path, ext, want) => expect(withExtension(path, ext)).toBe(want));

  it('describes every kind', () => {
    expect(Object.values(FORMAT_ON_SWITCH).map(describeFormat)).toEqual([
      'WAV 32-bit float', 'FLAC 24-bit · default', 'AIFF PCM 24-bit', 'Opus 128 kbps · audio', 'MP3 192 kbps', 'AAC 192 kbps · M4A',
    ]);
    expect(describeFormat({ kind: 'wav', bitDepth: 'i16' })).toBe('WAV PCM 16-bit');
  });

  it.each([
    ['multi', 2, 'flac', 3], ['multi', 6, 'opus', 2], ['multi', 6, 'flac', 6], ['mono', 6, 'wav', 1], ['stereo', 1, 'mp3', 2],
  ] as const)('choosing %s with %d channels in %s gives %d', (mode, ch, kind, want) => expect(channelsForMode(mode, ch, kind)).toBe(want));

  it('multi mode follows the connections between 3 and the format limit', () => {
    expect([multiChannels(0, 'flac'), multiChannels(5, 'flac'), multiChannels(12, 'flac'), multiChannels(600, 'wav')]).toEqual([3, 5, 8, 512]);
  });
});

describe('effect curves', () => {
  it('the saturator with no drive and a 0 dB ceiling is tanh itself', () => {
    for (const u of [-1.2, -0.5, 0, 0.3, 1.2]) expect(saturate(u, 0, 0)).toBeCloseTo(Math.tanh(u), 12);
    expect(saturate(10, -6, 12)).toBeCloseTo(10 ** (-6 / 20), 6);
  });

  it('a flat equaliser is 0 dB everywhere, and a band gain shows at its centre', () => {
    const flat = Array(10).fill(0);
    for (const f of [20, 100, 1000, 5000, 20000]) expect(eqResponseDb(f, flat)).toBeCloseTo(0, 9);
    const boost = [...flat];
    boost[5] = 12;
    expect(eqResponseDb(EQ_BANDS[5], boost)).toBeGreaterThan(9);
    expect(eqResponseDb(20, boost)).toBeCloseTo(0, 1);
    // A missing value counts as 0.
    expect(eqResponseDb(1000, [])).toBeCloseTo(0, 9);
  });

  it('the crossover weights add up to one: equal band gains give that gain at every frequency', () => {
    for (const f of [20, 45.2548, 300, 2828.4271, 19000]) expect(eqResponseDb(f, Array(10).fill(-7.5))).toBeCloseTo(-7.5, 9);
  });

  it.each([
    [-10, 18], [0, 18], [45, 9], [90, 0], [135, -9], [180, -18], [300, -18], [44.44, 9.1],
  ])('a fader press at %d px of 180 gives %d dB', (y, want) => expect(faderValue(y, 0, 180)).toBe(want));

  it.each([
    // input, threshold, ratio, knee, reduction
    [-18, -18, 3, 6, (2 / 3) * 9 / 12],
    [-18, -18, 3, 0, 0],
    [-12, -18, 3, 0, 4],
    [-30, -18, 3, 6, 0],
    [-14, -18, 4, 6, 3],
    [-16, -18, 2, 6, (0.5 * 25) / 12],
  ])('compressor input %d dB over %d dB at %d:1, knee %d reduces by %d dB', (input, t, ratio, knee, want) => {
    expect(compressorReduction(input, t, ratio, knee)).toBeCloseTo(want, 9);
  });

  it('the compressor curve adds makeup', () => {
    expect(compressorOutput(-18, { thresholdDb: -18, ratio: 3, kneeDb: 6, makeupDb: 4 })).toBeCloseTo(-18 - 0.5 + 4, 9);
  });

  it.each([
    [-10, -40, -60, -10], [-40, -40, -60, -40], [-43, -40, -60, -60], [-70, -40, -60, -60], [-41.5, -40, -60, -41.5 + (-60 + 41.5) * 0.75],
  ])('gate input %d dB, threshold %d, range %d gives %d', (input, t, range, want) => expect(gateOutput(input, t, range)).toBeCloseTo(want, 9));

  it.each([[0.5, 'hold'], [0.9, 'open'], [0.1, 'closed'], [2, 'open'], [-1, 'closed'], [0.85, 'hold']] as const)('gate gain %d shows %s', (g, s) => expect(gateState(g)).toBe(s));

  it('gain reduction rises at once, falls at 18 dB/s, and a zero gain reads -120.0', () => {
    expect(reductionDb(1.5)).toBe(0);
    expect(reductionDb(0)).toBeCloseTo(120, 9);
    expect(reductionText(reductionDb(0))).toBe('-120.0');
    expect(reductionText(0.2)).toBe('0');
    expect(nextShownReduction(2, 10, 0.016)).toBe(10);
    expect(nextShownReduction(10, 0, 0.5)).toBeCloseTo(10 - 1.8, 9);
    expect(nextShownReduction(10, 9.5, 0.1)).toBe(9.5);
  });

  it.each([
    [250, 0.4, 0.35, [[250, 0.35], [500, 0.14], [750, 0.056]]],
    [250, 0, 0.35, [[250, 0.35]]],
    [1500, 0.9, 0.5, [[1500, 0.5]]],
    [3000, 0.5, 0.5, []],
    [400, 0.6, 0.02, []],
  ])('delay %d ms, feedback %d, mix %d draws echoes %j', (time, fb, mix, want) => {
    const taps = delayTaps(time, fb, mix);
    expect(taps.map((t) => t.timeMs)).toEqual(want.map((w) => w[0]));
    taps.forEach((t, i) => expect(t.amplitude).toBeCloseTo(want[i][1], 9));
  });

  it('a larger room or less damping decays more slowly; room 1 without damping gives 2 per second', () => {
    expect(reverbDecayRate(1, 0)).toBeCloseTo(2, 9);
    expect(reverbDecayRate(0.8, 0.5)).toBeLessThan(reverbDecayRate(0.4, 0.5));
    expect(reverbDecayRate(0.5, 0.2)).toBeLessThan(reverbDecayRate(0.5, 0.8));
    expect(reverbDecayRate(0, 1)).toBeCloseTo(150, 9);
  });
});

describe('shortcuts', () => {
  const key = (code: string, mods: Partial<Record<'metaKey' | 'ctrlKey' | 'altKey' | 'shiftKey', boolean>> = {}) => ({
    code, metaKey: false, ctrlKey: false, altKey: false, shiftKey: false, ...mods,
  });
  it.each([
    [key('KeyM', { ctrlKey: true, shiftKey: true }), 'Control+Shift+KeyM', '⌃ ⇧ M'],
    [key('Digit1', { metaKey: true, altKey: true }), 'Command+Alt+Digit1', '⌘ ⌥ 1'],
    [key('Numpad1'), 'Numpad1', 'Num 1'],
    [key('ArrowUp', { shiftKey: true }), 'Shift+ArrowUp', '⇧ Up'],
    [key('F5'), 'F5', 'F5'],
  ])('%o binds %s, shown as %s', (e, accel, label) => {
    expect(acceleratorOf(e)).toBe(accel);
    expect(shortcutLabel(accel)).toBe(label);
  });
  it.each(['ControlLeft', 'ShiftRight', 'AltLeft', 'MetaRight', 'CapsLock'])('a lone %s binds nothing', (code) => {
    expect(acceleratorOf(key(code, { ctrlKey: true }))).toBeNull();
  });
});

describe('presets', () => {
  it('has the 49 built-ins with their ids and version', () => {
    expect(BuiltinPresets).toHaveLength(49);
    const counts = Object.fromEntries(['compressor', 'limiter', 'noiseGate', 'eq', 'saturator', 'delay', 'reverb', 'noiseSuppressor', 'deEsser'].map((k) => [k, BuiltinPresets.filter((p) => p.kind === k).length]));
    expect(counts).toEqual({ compressor: 6, limiter: 6, noiseGate: 5, eq: 6, saturator: 5, delay: 6, reverb: 5, noiseSuppressor: 5, deEsser: 5 });
    expect(BuiltinPresets.find((p) => p.id === 'builtin:saturator:Tape Drive')?.data).toEqual({ thresholdDb: -3, driveDb: 10 });
    expect(BuiltinPresets.every((p) => p.builtin === true && p.version === 1 && p.createdAt === 0)).toBe(true);
  });

  const saturators = BuiltinPresets.filter((p) => p.kind === 'saturator');
  it.each([
    [{ thresholdDb: -3, driveDb: 10, bypassed: true }, null, 'Tape Drive'],
    [{ thresholdDb: -3, driveDb: 10.1 }, null, null],
    [{ thresholdDb: -6, driveDb: 3 }, 'builtin:saturator:Tape Drive', 'Subtle Warmth'],
  ])('node data %o with last choice %s shows %s', (data, last, name) => {
    expect(shownPreset(saturators, data, last)?.name ?? null).toBe(name);
  });

  it('matching compares JSON text, lists included, and prefers the last chosen among equals', () => {
    const eq = BuiltinPresets.find((p) => p.kind === 'eq')!;
    expect(presetMatches(eq, { gainsDb: [...(eq.data.gainsDb as number[])] })).toBe(true);
    expect(presetMatches(eq, { gainsDb: (eq.data.gainsDb as number[]).slice(0, 9) })).toBe(false);
    const twin: EffectPreset = { ...saturators[2], id: 'mine', builtin: undefined };
    expect(shownPreset([...saturators, twin], { thresholdDb: -3, driveDb: 10 }, 'mine')?.id).toBe('mine');
  });

  it.each([
    ['  Vocal chain ', ['vocal CHAIN'], true], ['Vocal chain', ['Vocal chains'], false], ['x', [], false],
  ])('the name %j among %j is taken: %s', (name, taken, want) => expect(presetNameTaken(name, taken)).toBe(want));

  it('keeps the parameters without bypass, as plain data', () => {
    expect(presetData({ a: 1, b: [1, 2], bypassed: true })).toEqual({ a: 1, b: [1, 2] });
  });

  describe('PresetStore', () => {
    let core: ReturnType<typeof createFakeCore>;
    beforeEach(() => {
      core = createFakeCore({
        stores: {
          [PRESETS_FILE]: {
            'preset:old': { id: 'old', kind: 'delay', name: 'Old', data: { timeMs: 1 }, createdAt: 5, version: 0 },
            'preset:nov': { id: 'nov', kind: 'delay', name: 'No version', data: { timeMs: 1 }, createdAt: 5 },
            'preset:a': { id: 'a', kind: 'delay', name: 'A', data: { timeMs: 2 }, createdAt: 10, version: 1 },
            'preset:b': { id: 'b', kind: 'reverb', name: 'B', data: { mix: 1 }, createdAt: 20, version: 1 },
          },
        },
      });
      setBridge(core.bridge);
    });
    afterEach(() => setBridge(null));

    it('lists built-ins first, then valid user presets newest first; outdated records stay untouched', async () => {
      let t = 100;
      const store = new PresetStore(() => t++);
      const made = await store.create('delay', 'Mine', { timeMs: 3 });
      expect(made.id).toMatch(/^[a-z0-9]{24}$/);
      const list = await store.list('delay');
      expect(list.map((p) => p.name)).toEqual([...BuiltinPresets.filter((p) => p.kind === 'delay').map((p) => p.name), 'Mine', 'A']);
      expect((await store.listMine()).map((p) => p.id)).toEqual([made.id, 'b', 'a']);
      const saved = core.savedFile(PRESETS_FILE);
      expect(saved[`preset:${made.id}`]).toEqual({ id: made.id, kind: 'delay', name: 'Mine', data: { timeMs: 3 }, createdAt: 100, version: 1 });
      expect(Object.keys(saved[`preset:${made.id}`] as object)).toEqual(['id', 'kind', 'name', 'data', 'createdAt', 'version']);
      expect(saved['preset:old']).toBeDefined();
    });

    it('renames and removes with a save after each change; an unknown id changes nothing', async () => {
      const store = new PresetStore();
      await store.rename('a', 'Renamed');
      expect((core.savedFile(PRESETS_FILE)['preset:a'] as EffectPreset).name).toBe('Renamed');
      await store.rename('zzz', 'X');
      expect(core.savedFile(PRESETS_FILE)['preset:zzz']).toBeUndefined();
      await store.remove('b');
      expect(core.savedFile(PRESETS_FILE)['preset:b']).toBeUndefined();
    });
  });
});

describe('DeviceVolumeBinding', () => {
  let core: ReturnType<typeof createFakeCore>;
  let now = 1000;
  const flush = () => new Promise((r) => setTimeout(r, 0));
  beforeEach(() => {
    now = 1000;
    core = createFakeCore({
      answers: {
        get_device_volume: { value: { scalar: 0.5, db: -6 } },
        watch_device_volume: { value: null },
        unwatch_device_volume: { value: null },
        set_device_volume: { value: null },
      },
    });
    setBridge(core.bridge);
  });
  afterEach(() => setBridge(null));

  it('reads, watches and drops events within 200 ms of a set, taking later ones', async () => {
    const b = new DeviceVolumeBinding('output', () => now);
    b.bind('spk');
    await flush();
    expect([b.scalar, b.db, b.unsupported, b.unsynced]).toEqual([0.5, -6, false, false]);
    core.answer('get_device_volume', () => ({ scalar: 0.8, db: -2 }));
    await b.set(0.8);
    expect(core.callsOf('set_device_volume')[0].args).toEqual({ kind: 'output', name: 'spk', scalar: 0.8 });
    now += VOLUME_HOLD_MS - 1;
    core.emit('audio://device_volume', { kind: 'output', name: 'spk', scalar: 0.1, db: -20 });
    expect(b.scalar).toBe(0.8);
    now += 2;
    core.emit('audio://device_volume', { kind: 'input', name: 'spk', scalar: 0.3, db: null });
    core.emit('audio://device_volume', { kind: 'output', name: 'other', scalar: 0.3, db: null });
    expect(b.scalar).toBe(0.8);
    core.emit('audio://device_volume', { kind: 'output', name: 'spk', scalar: 0.3, db: null });
    expect([b.scalar, b.db]).toEqual([0.3, null]);
  });

  it('clamps a set, marks a failed set or read unsupported, a failed watch unsynced, and unwatches when rebound', async () => {
    core.fail('watch_device_volume', 'no');
    const b = new DeviceVolumeBinding('input', () => now);
    b.bind('mic');
    await flush();
    expect(b.unsynced).toBe(true);
    await b.set(3);
    expect(core.callsOf('set_device_volume')[0].args.scalar).toBe(1);
    core.fail('set_device_volume', 'denied');
    await b.set(0.2);
    expect(b.unsupported).toBe(true);
    await b.set(0.4);
    expect(core.callsOf('set_device_volume')).toHaveLength(2);
    core.fail('get_device_volume', 'gone');
    b.bind('mic2');
    await flush();
    expect(core.callsOf('unwatch_device_volume').map((c) => c.args)).toEqual([{ kind: 'input', name: 'mic' }]);
    expect([b.unsupported, b.scalar]).toEqual([true, null]);
    b.bind(null);
    expect([b.unsupported, b.unsynced, b.scalar]).toEqual([false, false, null]);
  });

  it('a null reply means the device has no adjustable volume; a stale reply is dropped', async () => {
    const replies: ((v: unknown) => void)[] = [];
    core.answer('get_device_volume', () => new Promise((r) => replies.push(r)));
    const b = new DeviceVolumeBinding('output', () => now);
    b.bind('a');
    b.bind('b');
    await flush();
    replies[1](null);
    await flush();
    replies[0]({ scalar: 0.9, db: 0 });
    await flush();
    expect(b.unsupported).toBe(true);
    expect(b.scalar).toBeNull();
    b.destroy();
    expect(core.listenerCount('audio://device_volume')).toBe(0);
  });

  it('a listener that arrives after the binding moved on is removed at once', async () => {
    const b = new DeviceVolumeBinding('output', () => now);
    b.bind('a');
    b.destroy();
    await flush();
    expect(core.listenerCount('audio://device_volume')).toBe(0);
    vi.useRealTimers();
  });
});

describe('network figures', () => {
  it('smooths loss from cumulative counts: 0, then 0.03, then 0.021; a counter reset starts over', () => {
    const e = new LossRateEstimator();
    expect(e.update(1000, 0)).toBe(0);
    expect(e.update(1090, 10)).toBeCloseTo(0.03, 12);
    expect(e.update(1190, 10)).toBeCloseTo(0.021, 12);
    expect(e.update(1190, 10)).toBeCloseTo(0.021, 12);
    expect(e.update(10, 0)).toBe(0);
    expect(e.update(20, 10)).toBeCloseTo(0.5, 12);
  });

  it.each([
    [null, null, null], [0.005, null, 4], [0.02, 30, 3], [0.05, 30, 2], [0.1, null, 1], [0.5, null, 0], [null, 100, 3], [0.001, 400, 0], [null, 0, null],
  ])('loss %s and ping %s grade %s', (loss, ping, want) => expect(linkQuality(loss, ping)).toBe(want));

  it.each([
    [0.5, '0 B/s'], [1, '1 B/s'], [1023.4, '1023 B/s'], [1536, '1.5 kB/s'], [3145728, '3.00 MB/s'],
  ])('%d bytes per second read %s', (v, text) => expect(formatByteRate(v)).toBe(text));

  it.each([['70000', 65535], ['abc', 1], ['', 1], ['5004.9', 5004], ['0', 1], ['-3', 1]])('port text %j gives %d', (t, p) => expect(parsePort(t)).toBe(p));

  it('a byte counter that goes down gives no rate for that tick, the next one counts from it', () => {
    const r = new ByteRate();
    expect(r.update(1000, 0)).toBeNull();
    expect(r.update(2536, 1000)).toBe(1536);
    expect(r.update(100, 2000)).toBeNull();
    expect(r.update(1124, 3000)).toBe(1024);
    expect(r.update(null, 4000)).toBe(0);
  });
});

describe('collaborator profiles', () => {
  it('switching to the dashboard keeps the collaborator codec for the way back', () => {
    const there = switchProfile({ profile: 'collaborator', codec: 'pcm-f32' }, 'dashboard-input');
    expect(there).toEqual({ profile: 'dashboard-input', codec: 'pcm-i16', collaboratorCodec: 'pcm-f32' });
    expect(switchProfile({ ...there }, 'collaborator')).toEqual({ profile: 'collaborator', codec: 'pcm-f32', collaboratorCodec: 'pcm-f32' });
  });

  it.each([
    [{}, true, { profile: 'collaborator', codec: 'opus', collaboratorCodec: 'opus' }],
    [{ profile: 'dashboard-input', codec: 'pcm-i16', collaboratorCodec: 'pcm-f32' }, false, { profile: 'collaborator', codec: 'pcm-f32', collaboratorCodec: 'pcm-f32' }],
    [{ profile: 'dashboard-input', codec: 'opus', collaboratorCodec: 'opus' }, true, { profile: 'dashboard-input', codec: 'pcm-i16', collaboratorCodec: 'opus' }],
    [{ profile: 'collaborator', collaboratorCodec: 'pcm-i16' }, false, { profile: 'collaborator', codec: 'pcm-i16', collaboratorCodec: 'pcm-i16' }],
  ])('%o with dashboard input available %s resolves to %o', (data, available, want) => expect(resolveProfile(data, available)).toEqual(want));
});

describe('CollaboratorRoom', () => {
  let core: ReturnType<typeof createFakeCore>;
  const ROOM = {
    webrtc_set_identity: { value: null },
    webrtc_remote_input_status: { value: { enabled: true, reason: null } },
    webrtc_session_state: { value: { roomCode: null, phase: 'idle', peers: [] } },
    webrtc_join_room: { value: null },
    webrtc_leave_room: { value: null },
    webrtc_buffer_ms: { value: 60 },
  };
  const flush = () => vi.advanceTimersByTimeAsync(0);
  beforeEach(() => {
    vi.useFakeTimers();
    core = createFakeCore({ answers: ROOM });
    setBridge(core.bridge);
  });
  afterEach(() => {
    setBridge(null);
    vi.useRealTimers();
  });

  function setup(data: Record<string, unknown>, edges: CanvasEdgeRef[] = []) {
    const node: { data: Record<string, unknown>; edges: CanvasEdgeRef[] } = { data: { opusBitrate: 96000, opusApplication: 'voip', name: '', ...data }, edges };
    const room = new CollaboratorRoom({
      id: () => 'w',
      data: () => node.data,
      canvas: {
        update: (_id, patch) => void (node.data = { ...node.data, ...patch }),
        edges: () => node.edges,
        deleteEdges: (ids) => void (node.edges = node.edges.filter((e) => !ids.includes(e.id))),
      },
    });
    return { room, node, stop: room.start() };
  }
  const cable = (id: string, source: string, sourceHandle: string): CanvasEdgeRef => ({ id, source, sourceHandle, target: 'g', targetHandle: 'ch1' });

  it('joins by the trimmed upper-case code; a peer that leaves takes only its own cables, and the joiner left alone is idle again', async () => {
    const edges = [cable('a', 'w', 'peer:p1'), cable('b', 'w', 'peer:p1:0'), cable('c', 'w', 'peer:p10:0'), cable('d', 'w', 'mixed'), cable('e', 'x', 'peer:p1')];
    const { room, node, stop } = setup({ profile: 'collaborator', codec: 'opus' }, edges);
    await flush();
    room.joinCode = ' abc123';
    room.joinPassword = 'abc';
    await room.join();
    expect(core.callsOf('webrtc_join_room')[0].args).toEqual({
      nodeId: 'w', roomCode: 'ABC123', opusBitrate: 96000, opusApplication: 'voip', passwordHash: 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad',
    });
    expect([room.phase, room.busy]).toEqual(['joining', true]);
    core.emit('audio://webrtc_meta', { nodeId: 'w', peerId: 'early', name: 'Too early', channels: 1 });
    core.emit('audio://webrtc_connected', { nodeId: 'w', peerId: 'p1' });
    core.emit('audio://webrtc_meta', { nodeId: 'w', peerId: 'p1', name: 'Bo', channels: 2 });
    core.emit('audio://webrtc_connected', { nodeId: 'other', peerId: 'p2' });
    expect(room.peers).toEqual([{ peerId: 'p1', name: 'Bo', channels: [0, 1], muted: false }]);
    expect(room.busy).toBe(false);
    core.emit('audio://webrtc_disconnected', { nodeId: 'w', peerId: 'p1' });
    expect(node.edges.map((e) => e.id)).toEqual(['c', 'd', 'e']);
    expect([room.phase, room.message, room.joinCode, room.peers]).toEqual(['idle', 'Host left the room', '', []]);
    expect(core.callsOf('webrtc_leave_room')).toHaveLength(0);
    stop();
  });

  it('a running session comes back with its peers, reads their figures every 2 s and stops reading once left', async () => {
    const counts = [[1000, 0], [1090, 10], [1190, 10]];
    core.answer('webrtc_peer_stats', () => {
      const [packets, lost] = counts[Math.min(core.callsOf('webrtc_peer_stats').length - 1, 2)];
      return { p1: { packets, lost, pingMs: 40 } };
    });
    core.reply('webrtc_session_state', { roomCode: 'ABC123', phase: 'hosting', peers: [{ peerId: 'p1', name: null, muted: true, channels: [0, 1.5, 'x', 1] }] });
    const { room, stop } = setup({ profile: 'collaborator' });
    await flush();
    expect([room.phase, room.roomCode, room.peers]).toEqual(['hosting', 'ABC123', [{ peerId: 'p1', name: '', channels: [0, 1], muted: true }]]);
    await vi.advanceTimersByTimeAsync(3 * FIGURES_INTERVAL_MS);
    expect(room.bufferMs).toBe(60);
    expect(room.figures.p1.ping).toBe(40);
    expect(room.figures.p1.loss).toBeCloseTo(0.021, 12);
    room.leave();
    expect(core.callsOf('webrtc_leave_room').map((c) => c.args)).toEqual([{ nodeId: 'w' }]);
    await vi.advanceTimersByTimeAsync(3 * FIGURES_INTERVAL_MS);
    expect(core.callsOf('webrtc_peer_stats')).toHaveLength(3);
    expect([room.phase, room.figures]).toEqual(['idle', {}]);
    stop();
  });

  it('without the dashboard input a stored dashboard node goes back to its collaborator codec, and choosing the dashboard says why', async () => {
    core.reply('webrtc_remote_input_status', { enabled: false, reason: 'Turned off in Setup' });
    const { room, node, stop } = setup({ profile: 'dashboard-input', codec: 'pcm-i16', collaboratorCodec: 'pcm-f32' }, [
      { id: 'i', source: 's', target: 'w', targetHandle: 'ch3' },
    ]);
    await flush();
    expect(node.data).toMatchObject({ profile: 'collaborator', codec: 'pcm-f32', collaboratorCodec: 'pcm-f32', channels: 3 });
    expect(core.callsOf('webrtc_set_identity').at(-1)!.args).toMatchObject({ profile: 'collaborator', codec: 'pcm-f32', channels: 3 });
    expect([room.checked, room.available, room.availability]).toEqual([true, false, 'Turned off in Setup']);
    const before = { ...node.data };
    room.chooseProfile('dashboard-input');
    expect(room.message).toBe('Turned off in Setup');
    expect(node.data).toEqual(before);
    stop();
  });

  it('the channel count follows the cabled inputs and is announced only when it changes', async () => {
    const { room, node, stop } = setup({ profile: 'collaborator', codec: 'opus', channels: 1 }, [{ id: 'i', source: 's', target: 'w', targetHandle: 'ch2' }]);
    await flush();
    const announced = core.callsOf('webrtc_set_identity').length;
    room.followInputs();
    room.followInputs();
    expect(node.data.channels).toBe(2);
    expect(core.callsOf('webrtc_set_identity').slice(announced).map((c) => c.args.channels)).toEqual([2]);
    stop();
  });
});
