import { afterEach, describe, expect, it, vi } from 'vitest';
import { IpcApi, ShellApi, onMeter, onScope } from '$lib/core/ipc';
import { bridgeOverride, listen, setBridge } from '$lib/core/shell';
import { FEED_PERIOD_MS, PreviewMeterFeed, channelStats } from './PreviewMeterFeed';
import { createPreviewBridge, installPreviewBridge, previewAnswer } from './previewBridge';

afterEach(() => {
  setBridge(null);
  vi.useRealTimers();
});

describe('preview bridge', () => {
  it.each([
    ['list_input_devices', [{ id: 'tavrin', name: 'Tavrin', kind: 'input' }]],
    ['list_output_devices', [{ id: 'tavrin', name: 'Tavrin', kind: 'output' }]],
    ['device_info', { sampleRate: 48000, channels: 2, sampleFormat: 'f32' }],
    ['get_device_volume', { scalar: 0.75, db: null }],
    ['list_audio_applications', []],
    ['scan_plugins', []],
    ['get_app_icons', {}],
    ['is_pipeline_running', false],
    ['plugin:store|entries', []],
    ['plugin:store|get', [null, false]],
    ['start_pipeline', undefined],
  ])('answers %s with %j', (cmd, answer) => {
    expect(previewAnswer(cmd)).toEqual(answer);
  });

  it('installing puts the page\'s bridge aside until the returned function puts it back', async () => {
    const real = createPreviewBridge();
    vi.spyOn(real, 'invoke').mockResolvedValue('real');
    setBridge(real);
    const restore = installPreviewBridge();
    expect(bridgeOverride()).not.toBe(real);
    await expect(IpcApi.listOutputDevices()).resolves.toEqual([{ id: 'tavrin', name: 'Tavrin', kind: 'output' }]);
    restore();
    expect(bridgeOverride()).toBe(real);
    await expect(IpcApi.listOutputDevices()).resolves.toBe('real');
  });

  it('gives the client wrappers what they expect and keeps events in the page', async () => {
    setBridge(createPreviewBridge());
    const store = await ShellApi.loadStore('presets.json');
    await expect(store.get('x')).resolves.toBeUndefined();
    await expect(IpcApi.getDeviceVolume('output', 'tavrin')).resolves.toEqual({ scalar: 0.75, db: null });
    const seen: string[] = [];
    const a = await listen('audio://meter', (p) => seen.push(`a:${p.nodeId}`));
    const b = await listen('audio://meter', (p) => seen.push(`b:${p.nodeId}`));
    await ShellApi.emit('audio://meter', { nodeId: 'n1', peaks: [], rms: [] });
    a();
    await ShellApi.emit('audio://meter', { nodeId: 'n2', peaks: [], rms: [] });
    b();
    await ShellApi.emit('audio://meter', { nodeId: 'n3', peaks: [], rms: [] });
    expect(seen).toEqual(['a:n1', 'b:n1', 'b:n2']);
  });
});

describe('PreviewMeterFeed', () => {
  const ids = { levelMeter: 'lv', lufsMeter: 'lu', waveform: 'wf', spectrum: 'sp' };

  it('emits the four meter events every 40 ms until stopped', async () => {
    vi.useFakeTimers();
    setBridge(createPreviewBridge());
    const scope: [string, number, number][] = [];
    const meters: { peaks: number[]; rms: number[] }[] = [];
    await onScope((p) => scope.push([p.nodeId, p.data.length, p.data[0].length]));
    await onMeter((p) => meters.push(p));
    const lufs: number[][] = [];
    await listen('audio://lufs', (p) => lufs.push([p.momentary, p.integrated, p.lra]));
    const feed = new PreviewMeterFeed(ids);
    feed.start();
    await vi.advanceTimersByTimeAsync(FEED_PERIOD_MS * 50);
    feed.stop();
    await vi.advanceTimersByTimeAsync(FEED_PERIOD_MS * 5);
    expect(scope).toHaveLength(100);
    expect(scope.slice(0, 2)).toEqual([
      ['wf', 2, 1024],
      ['sp', 2, 4096],
    ]);
    expect(meters).toHaveLength(50);
    // the right channel follows the left at 0.85 with a little noise
    for (const m of meters) expect(m.rms[1]).toBeLessThan(m.rms[0]);
    expect(lufs.every(([m, i, lra]) => m >= -22 && m <= -14 && i === -17.4 && lra === 6.3)).toBe(true);
    expect(feed.time).toBeCloseTo((50 * 1024) / 48000, 9);
  });

  it('builds blocks from the partials under the envelope and keeps phases continuous', () => {
    const feed = new PreviewMeterFeed(ids, () => {}, () => 0.5);
    const [left] = feed.block(2048);
    feed.advance(1024);
    const [next] = feed.block(1024);
    // with u = v = 0 the continuation matches the second half of the longer block
    for (let i = 0; i < 1024; i += 97) expect(next[i]).toBeCloseTo(left[1024 + i], 9);
    expect(feed.phases.every((p) => p >= 0 && p < 2 * Math.PI)).toBe(true);
    expect(channelStats([0.5, -1, 0.5, 0])).toEqual({ peak: 1, rms: Math.sqrt(1.5 / 4) });
    expect(channelStats([])).toEqual({ peak: 0, rms: 0 });
  });
});
