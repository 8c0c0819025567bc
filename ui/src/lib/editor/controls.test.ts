import { createRawSnippet } from 'svelte';
import { fireEvent, render, screen } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import { choiceCell, filterOptions, moveHighlight } from './choices';
import { LiveLevelState, livePercent } from './liveLevel';
import LevelBar from './LevelBar.svelte';
import PasswordField from './PasswordField.svelte';
import RescanButton from './RescanButton.svelte';
import SearchSelect from './SearchSelect.svelte';
import SegmentedChoice from './SegmentedChoice.svelte';
import ToggleSwitch from './ToggleSwitch.svelte';

const OPTIONS = [
  { value: 'mic', label: 'USB Microphone', subtitle: 'hw:1', badge: '2ch' },
  { value: 'line', label: 'Line In', subtitle: 'Built-in' },
  { value: 'evil', label: '<img src=x onerror="window.__pwned=1">' },
];

describe('option filter and highlight', () => {
  it.each([
    ['', ['mic', 'line', 'evil']],
    ['  usb ', ['mic']],
    ['BUILT', ['line']],
    ['2CH', ['mic']],
    ['microphone hw', ['mic']],
    ['zzz', []],
  ])('filter %j keeps %j', (filter, want) => expect(filterOptions(OPTIONS, filter).map((o) => o.value)).toEqual(want));

  it.each([
    [0, -1, 3, 0],
    [2, 1, 3, 2],
    [1, 1, 3, 2],
    [0, 1, 0, -1],
  ])('moveHighlight(%i, %i, %i) = %i', (i, by, n, want) => expect(moveHighlight(i, by, n)).toBe(want));

  it.each([
    [['a', 'b', 'c', 'd', 'e'], 'e', 2, { column: 0, row: 2, rows: 3 }],
    [['a', 'b', 'c'], 'b', 3, { column: 1, row: 0, rows: 1 }],
    [['a', 'b'], 'x', 2, null],
  ])('choiceCell(%j, %s, %i)', (values, value, cols, want) => expect(choiceCell(values.map((v) => ({ value: v })), value, cols)).toEqual(want));
});

describe('SearchSelect', () => {
  const open = async (props: Record<string, unknown> = {}) => {
    const onChange = vi.fn();
    const onOpen = vi.fn();
    const r = render(SearchSelect<string>, { options: OPTIONS, value: null, onChange, onOpen, ...props });
    await fireEvent.click(screen.getByRole('button', { name: /./ }));
    const filter = screen.getByPlaceholderText('Filter…');
    await vi.waitFor(() => expect(document.activeElement).toBe(filter));
    return { ...r, onChange, onOpen, filter };
  };

  it('shows the placeholder for no value, lists names as text and has no clear entry', async () => {
    const { onOpen } = await open();
    expect(screen.getAllByText('— Select —')).toHaveLength(1);
    expect(onOpen).toHaveBeenCalledOnce();
    expect(screen.queryByText('— Clear selection —')).toBeNull();
    expect(screen.getByText('<img src=x onerror="window.__pwned=1">')).toBeTruthy();
    expect(document.querySelector('img[src="x"]')).toBeNull();
  });

  it('moves the highlight with the arrows, clamped, and chooses it with Enter', async () => {
    const { onChange, filter } = await open({ value: 'line' });
    await fireEvent.keyDown(filter, { key: 'ArrowDown' });
    await fireEvent.keyDown(filter, { key: 'ArrowDown' });
    await fireEvent.keyDown(filter, { key: 'ArrowDown' });
    await fireEvent.keyDown(filter, { key: 'Enter' });
    expect(onChange).toHaveBeenCalledExactlyOnceWith('evil');
    expect(screen.queryByPlaceholderText('Filter…')).toBeNull();
  });

  it('shows the empty hint when nothing matches, and Enter then chooses nothing', async () => {
    const { onChange, filter } = await open({ value: 'mic', emptyHint: 'No devices' });
    await fireEvent.input(filter, { target: { value: 'nothing like it' } });
    expect(screen.getByText('No devices')).toBeTruthy();
    await fireEvent.keyDown(filter, { key: 'Enter' });
    expect(onChange).not.toHaveBeenCalled();
    await fireEvent.keyDown(filter, { key: 'Escape' });
    expect(screen.queryByPlaceholderText('Filter…')).toBeNull();
  });

  it('clears the selection through its clear entry, and reopens with an empty filter', async () => {
    const { onChange, filter } = await open({ value: 'mic' });
    await fireEvent.input(filter, { target: { value: 'line' } });
    await fireEvent.click(screen.getByRole('button', { name: '— Clear selection —' }));
    expect(onChange).toHaveBeenCalledExactlyOnceWith(null);
    await fireEvent.click(screen.getByRole('button', { name: /USB Microphone/ }));
    expect((screen.getByPlaceholderText('Filter…') as HTMLInputElement).value).toBe('');
  });

  it('closes on a press outside without a change; the footer closes it too', async () => {
    const footer = createRawSnippet((close: () => () => void) => ({
      render: () => '<button type="button">Add device</button>',
      setup: (el) => el.addEventListener('click', () => close()()),
    }));
    const { onChange } = await open({ footer });
    await fireEvent.pointerDown(document.body);
    expect(screen.queryByPlaceholderText('Filter…')).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: /Select/ }));
    await fireEvent.click(screen.getByRole('button', { name: 'Add device' }));
    expect(screen.queryByPlaceholderText('Filter…')).toBeNull();
    expect(onChange).not.toHaveBeenCalled();
  });
});

describe('RescanButton', () => {
  it('ignores presses while a rescan runs and settles after a failure', async () => {
    let fail: (e: Error) => void = () => {};
    const onRescan = vi.fn(() => new Promise((_, reject) => (fail = reject)));
    render(RescanButton, { onRescan });
    const button = screen.getByRole('button', { name: 'Rescan' });
    await fireEvent.click(button);
    await fireEvent.click(button);
    expect(onRescan).toHaveBeenCalledOnce();
    expect(button.querySelector('.animate-spin')).not.toBeNull();
    fail(new Error('scan failed'));
    await vi.waitFor(() => expect(button.querySelector('.animate-spin')).toBeNull());
    await fireEvent.click(button);
    expect(onRescan).toHaveBeenCalledTimes(2);
  });
});

describe('ToggleSwitch', () => {
  it('is a switch that asks for the opposite state, and does nothing when disabled', async () => {
    const onChange = vi.fn();
    const { rerender } = render(ToggleSwitch, { checked: true, onChange, label: 'Loop', hint: 'Start again at the end' });
    const sw = screen.getByRole('switch', { name: 'Loop' });
    expect(sw.getAttribute('aria-checked')).toBe('true');
    expect(screen.getByText('Start again at the end')).toBeTruthy();
    await fireEvent.click(sw);
    expect(onChange).toHaveBeenCalledExactlyOnceWith(false);
    await rerender({ checked: false, onChange, label: 'Loop', disabled: true });
    await fireEvent.click(sw);
    expect(onChange).toHaveBeenCalledOnce();
    expect(sw.className).toContain('opacity-40');
  });
});

describe('SegmentedChoice', () => {
  const options = [
    { value: 'soft', label: 'Soft', subtitle: 'gentle knee' },
    { value: 'hard', label: 'Hard' },
    { value: 'off', label: 'Off', disabled: true },
  ];

  it('titles options, selects on press, and refuses a disabled one', async () => {
    const onSelect = vi.fn();
    render(SegmentedChoice<string>, { options, value: 'hard', onSelect, label: 'Knee', note: '2 of 3' });
    expect(screen.getByRole('button', { name: /Soft/ }).title).toBe('gentle knee');
    expect(screen.getByRole('button', { name: 'Hard' }).title).toBe('Hard');
    expect(screen.getByText('2 of 3')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: /Soft/ }));
    await fireEvent.click(screen.getByRole('button', { name: 'Off' }));
    expect(onSelect.mock.calls).toEqual([['soft']]);
    expect(document.querySelector('[data-highlight]')).not.toBeNull();
  });

  it('shows no highlight when the value matches no option', () => {
    render(SegmentedChoice<string>, { options, value: 'gone', onSelect: () => {} });
    expect(document.querySelector('[data-highlight]')).toBeNull();
  });
});

describe('PasswordField', () => {
  it('hides the text until the eye (outside the Tab order) shows it', async () => {
    render(PasswordField, { value: 'hunter2' });
    const input = screen.getByPlaceholderText('Password') as HTMLInputElement;
    expect(input.type).toBe('password');
    expect(input.value).toBe('hunter2');
    const eye = screen.getByTitle('Show password');
    expect(eye.tabIndex).toBe(-1);
    await fireEvent.click(eye);
    expect(input.type).toBe('text');
    await fireEvent.click(screen.getByTitle('Hide password'));
    expect(input.type).toBe('password');
  });
});

describe('live level ballistics', () => {
  const run = (meter: LiveLevelState, from: number, to: number, peak: number) => {
    meter.ingest([peak]);
    for (let t = from; t <= to; t += 50) meter.tick(t);
  };

  it('rises at once, falls 30 dB/s; the hold stays 1.5 s and then falls 20 dB/s', () => {
    const meter = new LiveLevelState();
    run(meter, 0, 0, 1);
    expect(meter.channels[0].level).toBe(0);
    run(meter, 50, 1000, 0);
    expect(meter.channels[0].level).toBeCloseTo(-30, 6);
    expect(meter.channels[0].hold).toBe(0);
    run(meter, 1050, 1450, 0);
    expect(meter.channels[0].hold).toBe(0);
    run(meter, 1500, 2500, 0);
    // Past 1.5 s the hold falls for about one more second: 20 dB, one frame either way.
    expect(meter.channels[0].hold).toBeGreaterThanOrEqual(-21);
    expect(meter.channels[0].hold).toBeLessThanOrEqual(-19);
  });

  it('asks for frames until a silenced bar and its hold are down, then for none', () => {
    const meter = new LiveLevelState();
    meter.ingest([0.5]);
    expect(meter.tick(0)).toBe(false);
    meter.silence();
    let t = 0;
    while (meter.tick((t += 16)) && t < 20_000) {}
    // The hold waits 1.5 s, then falls from -6 dB to the -60 dB floor at 20 dB/s.
    expect(t).toBeGreaterThan(1500 + 2600);
    expect(t).toBeLessThan(1500 + 2800);
    expect([meter.channels[0].level, meter.channels[0].hold]).toEqual([-Infinity, -Infinity]);
  });

  it('caps a frame step at 0.1 s and adds the dB offset', () => {
    const meter = new LiveLevelState();
    meter.ingest([1]);
    meter.tick(0, -6);
    expect(meter.channels[0].level).toBe(-6);
    meter.ingest([0]);
    meter.tick(10_000, -6);
    expect(meter.channels[0].level).toBeCloseTo(-9, 6);
  });

  it.each([
    [-Infinity, 0],
    [NaN, 0],
    [-30, 50],
    [6, 100],
    [-90, 0],
  ])('livePercent(%d) = %d', (db, want) => expect(livePercent(db)).toBe(want));
});

describe('LevelBar', () => {
  it('clips the fill to the level and draws the hold line only above 0', async () => {
    const { container, rerender } = render(LevelBar, { pct: 40, gradient: 'red', hold: 0, ghost: true });
    expect((container.querySelector('.level-fill') as HTMLElement).style.clipPath).toBe('inset(0 60% 0 0)');
    expect(container.querySelector('.level-hold')).toBeNull();
    await rerender({ pct: 140, gradient: 'red', hold: 75, orientation: 'vertical' });
    expect((container.querySelector('.level-fill') as HTMLElement).style.clipPath).toBe('inset(0% 0 0 0)');
    expect((container.querySelector('.level-hold') as HTMLElement).style.bottom).toBe('75%');
  });
});
