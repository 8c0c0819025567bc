import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeCore, type FakeCore } from '../../../tests/kit/fake-core';
import { setBridge } from '$lib/core/shell';
import { dispatchNodeAction } from '$lib/editor/channels.svelte';
import LevelMeterNode from './LevelMeterNode.svelte';
import LoudnessMeterNode from './LoudnessMeterNode.svelte';
import SpectrumNode from './SpectrumNode.svelte';
import WaveformNode from './WaveformNode.svelte';

let core: FakeCore;
beforeEach(() => {
  core = createFakeCore();
  setBridge(core.bridge);
});
afterEach(() => setBridge(null));

const subscribed = (event: string) => vi.waitFor(() => expect(core.listenerCount(event)).toBe(1));

const lufs = (over: Record<string, number> = {}) => ({
  nodeId: 'm',
  momentary: -22,
  shortterm: -22.5,
  integrated: -23.4,
  tpL: -3,
  tpR: -2.5,
  lra: 4,
  rms: -24,
  noiseFloor: -70,
  samplePeak: -3,
  dcOffset: 0,
  correlation: 0.9,
  clips: 0,
  ...over,
});

describe('LevelMeterNode', () => {
  it('lights a clip light on a peak of 1.0 for its own node only, until a reset', async () => {
    const { unmount } = render(LevelMeterNode, { id: 'm', data: {} });
    await subscribed('audio://meter');
    core.emit('audio://meter', { nodeId: 'other', peaks: [1, 1], rms: [0.5, 0.5] });
    core.emit('audio://meter', { nodeId: 'm', peaks: [0.5, 1.0], rms: [0.1, 0.1] });
    const right = await screen.findByRole('button', { name: 'Clip R (click to reset)' });
    await vi.waitFor(() => expect(right.dataset.clip).toBe('true'));
    expect(screen.getByRole('button', { name: 'Clip L (click to reset)' }).dataset.clip).toBe('false');
    expect(screen.getAllByText('L')).toHaveLength(1);

    dispatchNodeAction('other', 'resetPeaks');
    dispatchNodeAction('m', 'refresh');
    await vi.waitFor(() => expect(screen.getAllByText('-6.0').length).toBeGreaterThan(0));
    expect(right.dataset.clip).toBe('true');
    dispatchNodeAction('m', 'resetPeaks');
    await vi.waitFor(() => expect(right.dataset.clip).toBe('false'));

    core.emit('audio://meter', { nodeId: 'm', peaks: [1.2, 0], rms: [0, 0] });
    const left = screen.getByRole('button', { name: 'Clip L (click to reset)' });
    await vi.waitFor(() => expect(left.dataset.clip).toBe('true'));
    await fireEvent.keyDown(screen.getByRole('button', { name: /^Level meter/ }), { key: 'Enter' });
    expect(left.dataset.clip).toBe('false');
    unmount();
    expect(core.listenerCount('audio://meter')).toBe(0);
  });

  it('labels other channel counts ch1, ch2, … and keeps one column without channels', async () => {
    render(LevelMeterNode, { id: 'm', data: {} });
    expect(screen.getAllByRole('button', { name: /^Clip / })).toHaveLength(1);
    await subscribed('audio://meter');
    core.emit('audio://meter', { nodeId: 'm', peaks: [0.1, 0.1, 0.1], rms: [0, 0, 0] });
    await screen.findByRole('button', { name: 'Clip ch3 (click to reset)' });
  });
});

describe('LoudnessMeterNode', () => {
  it('shows the deviation and the rules of the chosen standard', async () => {
    const update = vi.fn();
    const { rerender, container } = render(LoudnessMeterNode, { id: 'm', data: { profile: 'ebu', target: -23 }, update });
    await subscribed('audio://lufs');
    expect(container.querySelectorAll('[data-rule]').length).toBe(2);
    expect(container.querySelector('[data-rule="Integrated"]')!.getAttribute('data-tone')).toBe('idle');
    core.emit('audio://lufs', lufs());
    const line = container.querySelector('[data-role="deviation"]')!;
    await vi.waitFor(() => expect(line.textContent?.trim()).toBe('-0.4 LU'));
    expect(line.getAttribute('data-tone')).toBe('good');
    expect(container.querySelector('[data-rule="Integrated"]')!.getAttribute('data-tone')).toBe('pass');
    expect(screen.getByText('-23 ±1')).toBeTruthy();
    expect(screen.getByText('-23 LUFS, -1 dBTP')).toBeTruthy();

    // The standard is the nodes' filterable dropdown: typed to one entry, Enter chooses it.
    const picker = within(screen.getByRole('group', { name: 'Loudness standard' }));
    await fireEvent.click(picker.getByRole('button', { name: 'EBU R128' }));
    const filter = picker.getByPlaceholderText('Filter…');
    await fireEvent.input(filter, { target: { value: 'ac' } });
    await fireEvent.keyDown(filter, { key: 'Enter' });
    expect(update).toHaveBeenLastCalledWith('m', { profile: 'acx', target: null });
    expect(picker.queryByRole('listbox')).toBeNull();
    await rerender({ id: 'm', data: { profile: 'acx', target: null }, update });
    expect([...container.querySelectorAll('[data-rule]')].map((e) => e.getAttribute('data-rule'))).toEqual([
      'RMS',
      'True Peak',
      'Noise Floor',
    ]);
    expect(line.textContent?.trim()).toBe('');
    // Its clear entry is no standard: "Free".
    await fireEvent.click(picker.getByRole('button', { name: 'ACX' }));
    await fireEvent.click(picker.getByRole('button', { name: '— Clear selection —' }));
    expect(update).toHaveBeenLastCalledWith('m', { profile: 'free', target: null });
    await rerender({ id: 'm', data: { profile: 'free', target: null }, update });
    expect(container.querySelector('[data-role="compliance"]')).toBeNull();
    expect(picker.getByRole('button', { name: 'Free' })).toBeTruthy();
  });

  it('keeps maxima until "Reset peaks" and then drops only them', async () => {
    const { container } = render(LoudnessMeterNode, { id: 'm', data: {}, update: vi.fn() });
    await subscribed('audio://lufs');
    core.emit('audio://lufs', lufs({ tpL: -1.5 }));
    core.emit('audio://lufs', lufs({ tpL: -9, tpR: -9 }));
    const tp = () => container.querySelector('[data-tile="True Peak"]')!.textContent;
    await vi.waitFor(() => expect(tp()).toContain('-1.5'));
    await fireEvent.click(screen.getByRole('button', { name: 'Reset peaks' }));
    await vi.waitFor(() => expect(tp()).toContain('−∞'));
    expect(container.querySelector('[data-value="I"]')!.textContent).toBe('-23.4');
  });
});

describe('scope node controls', () => {
  it.each([
    [{ segs: 16 }, 'Zoom in', null],
    [{ segs: 16 }, 'Zoom out', 15],
    [{ segs: 1 }, 'Zoom out', null],
    [{}, 'Zoom in', 5],
  ])('waveform %o, %s writes %s', async (data, button, segs) => {
    const update = vi.fn();
    render(WaveformNode, { id: 'w', data, update });
    await fireEvent.click(screen.getByTitle(button));
    expect(update.mock.calls).toEqual(segs === null ? [] : [['w', { segs }]]);
  });

  it.each([
    ['35', 0.35],
    ['250', 1],
    ['-4', 0],
  ])('the spectrum percent field %s writes smoothing %f', async (value, smoothing) => {
    const update = vi.fn();
    render(SpectrumNode, { id: 's', data: { smoothing: 0.5 }, update });
    expect(screen.getByTitle('Smoothing 50%')).toBeTruthy();
    await fireEvent.change(screen.getByRole('spinbutton', { name: 'Smoothing percent' }), { target: { value } });
    expect(update).toHaveBeenCalledWith('s', { smoothing });
  });
});
