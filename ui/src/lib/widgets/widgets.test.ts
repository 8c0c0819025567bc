import { fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeCore } from '../../../tests/kit/fake-core';
import { setBridge } from '$lib/core/shell';
import { pipelineStore } from '$lib/pipelines/PipelineStore.svelte';
import { audioEngine } from '$lib/stores/AudioEngineStore.svelte';
import { LogStore } from '$lib/stores/LogStore.svelte';
import { ToastStore, toasts } from '$lib/stores/toasts.svelte';
import ConfirmDialog from './ConfirmDialog.svelte';
import { formatRelativeTime, formatRunTime } from './formats';
import ModalHost from './ModalHost.svelte';
import { ModalManager, modalManager } from './ModalManager.svelte';
import RunTimer from './RunTimer.svelte';
import StartStopButton from './StartStopButton.svelte';

const escape = () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
const locked = () => document.body.classList.contains('overflow-hidden');

describe('ModalManager', () => {
  it('Escape closes the top modal, then the next; the body stays locked until the last is gone', async () => {
    let n = 0;
    const manager = new ModalManager(() => `m${++n}`);
    const first = manager.open('First', ConfirmDialog);
    const second = manager.open('Second', ConfirmDialog);
    expect(manager.modals.map((m) => [m.id, m.zIndex])).toEqual([['m1', 100], ['m2', 101]]);
    expect(locked()).toBe(true);
    escape();
    await expect(second).resolves.toBeUndefined();
    expect(manager.modals.map((m) => m.title)).toEqual(['First']);
    expect(locked()).toBe(true);
    escape();
    await expect(first).resolves.toBeUndefined();
    expect(locked()).toBe(false);
    // The counter is never reset.
    manager.open('Third', ConfirmDialog);
    expect(manager.modals[0].zIndex).toBe(102);
    manager.closeAll();
  });

  it('a modal that may not be closed blocks Escape for itself and every modal under it', async () => {
    const manager = new ModalManager();
    const under = manager.open('Under', ConfirmDialog);
    const top = manager.open('Top', ConfirmDialog, { canClose: false });
    escape();
    manager.closeTop('x');
    expect(manager.modals).toHaveLength(2);
    manager.close(manager.modals[1].id, 'done');
    await expect(top).resolves.toBe('done');
    manager.closeTop(7);
    await expect(under).resolves.toBe(7);
    manager.close('not-open');
    expect(locked()).toBe(false);
  });
});

describe('managed dialogs', () => {
  afterEach(() => modalManager.closeAll());

  it.each([
    ['the confirm button', true, () => fireEvent.click(screen.getByRole('button', { name: 'Delete' }))],
    ['the cancel button', false, () => fireEvent.click(screen.getByRole('button', { name: 'Cancel' }))],
    ['Escape', undefined, async () => escape()],
    ['the close button', undefined, () => fireEvent.click(screen.getByRole('button', { name: 'Close' }))],
    ['the backdrop', undefined, () => fireEvent.click(screen.getByRole('dialog'))],
  ])('a confirmation answered by %s settles with %o', async (_, answer, act) => {
    render(ModalHost);
    const result = modalManager.open('Delete "Mix"?', ConfirmDialog, { message: 'Gone for good.', confirmLabel: 'Delete', danger: true });
    flushSync();
    expect(screen.getByText('Gone for good.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Delete' }).className).toContain('red');
    await act();
    await expect(result).resolves.toBe(answer);
  });

  it('a modal that may not be closed has no close button and ignores its backdrop', async () => {
    render(ModalHost);
    modalManager.open('Busy', ConfirmDialog, { canClose: false });
    flushSync();
    expect(screen.queryByRole('button', { name: 'Close' })).toBeNull();
    await fireEvent.click(screen.getByRole('dialog'));
    expect(modalManager.modals).toHaveLength(1);
  });
});

describe('formats', () => {
  const now = new Date(2026, 2, 8, 12, 0, 0).getTime();
  it.each([
    [now - 59_900, '59s ago'],
    [now - 60_000, '1m ago'],
    [now + 5_000, '0s ago'],
    [now - 3_599_999, '59m ago'],
    [now - 3_600_000, '1h ago'],
    [now - 86_399_999, '23h ago'],
    [new Date(2026, 2, 5, 9, 7).getTime(), '3/5 09:07'],
  ])('formatRelativeTime(%i) is %s', (time, text) => {
    expect(formatRelativeTime(time, now)).toBe(text);
  });

  it.each([
    [0, '0:00'],
    [65, '1:05'],
    [3599, '59:59'],
    [3725, '1:02:05'],
    [36000, '10:00:00'],
  ])('%i seconds run show %s', (seconds, text) => {
    expect(formatRunTime(seconds)).toBe(text);
  });
});

describe('RunTimer', () => {
  beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));
  afterEach(() => {
    audioEngine.startedAt = null;
    vi.useRealTimers();
  });

  it('ticks every second while a pipeline runs and shows 0 when none does', async () => {
    render(RunTimer);
    expect(document.body.textContent).toContain('0:00');
    audioEngine.startedAt = Date.now() - 3723_000;
    flushSync();
    expect(document.body.textContent).toContain('1:02:03');
    await vi.advanceTimersByTimeAsync(2000);
    expect(document.body.textContent).toContain('1:02:05');
    audioEngine.startedAt = null;
    flushSync();
    expect(document.body.textContent).toContain('0:00');
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('LogStore and notifications', () => {
  it('keeps the newest 200 records with unique ids within one millisecond', () => {
    const log = new LogStore(() => 42);
    for (let i = 1; i <= 201; i++) log.record('info', 'app', `record ${i}`);
    expect(log.entries).toHaveLength(200);
    expect(log.entries[0]).toEqual({ id: '42-201', at: 42, level: 'info', scope: 'app', message: 'record 201' });
    expect(log.entries.at(-1)!.message).toBe('record 2');
    expect(new Set(log.entries.map((e) => e.id)).size).toBe(200);
  });

  it('holds at most 20 notifications, each 5000 ms, paused while the pointer is over them', () => {
    vi.useFakeTimers();
    try {
      const store = new ToastStore();
      for (let i = 0; i < 21; i++) store.error(`failure ${i}`);
      expect(store.toasts).toHaveLength(20);
      expect(store.toasts[0].message).toBe('failure 1');
      vi.advanceTimersByTime(3000);
      store.pause();
      vi.advanceTimersByTime(10_000);
      expect(store.toasts).toHaveLength(20);
      store.resume();
      vi.advanceTimersByTime(1999);
      expect(store.toasts).toHaveLength(20);
      vi.advanceTimersByTime(1);
      expect(store.toasts).toHaveLength(0);
      store.show('blank', 'sticky', { duration: Infinity });
      vi.advanceTimersByTime(60_000);
      expect(store.toasts).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('StartStopButton', () => {
  afterEach(() => {
    setBridge(null);
    toasts.toasts = [];
    pipelineStore.editorActions = null;
  });

  it('without an open editor says "No pipeline loaded" and starts nothing', async () => {
    const core = createFakeCore();
    setBridge(core.bridge);
    render(StartStopButton, { pipelineId: 'p' });
    await fireEvent.click(screen.getByRole('button', { name: 'Start' }));
    await vi.waitFor(() => expect(toasts.toasts.map((t) => t.message)).toEqual(['No pipeline loaded']));
    expect(core.callsOf('start_pipeline')).toEqual([]);
  });

  it("starts the editor's current graph and shows the core's refusal", async () => {
    const core = createFakeCore();
    core.fail('start_pipeline', 'invalid graph: Speaker has no device selected');
    setBridge(core.bridge);
    const nodes = [{ id: 'n', kind: 'speaker', position: { x: 0, y: 0 }, data: { deviceId: null } }];
    pipelineStore.editorActions = { getSnapshot: () => ({ id: 'p', name: 'P', nodes, edges: [], createdAt: 0, updatedAt: 0, version: 1 }) } as never;
    render(StartStopButton, { pipelineId: 'p' });
    await fireEvent.click(screen.getByRole('button', { name: 'Start' }));
    await vi.waitFor(() =>
      expect(toasts.toasts.map((t) => t.message)).toEqual(['invalid graph: Speaker has no device selected']),
    );
    expect(core.callsOf('start_pipeline')).toEqual([{ cmd: 'start_pipeline', args: { pipelineId: 'p', graph: { nodes, edges: [] } } }]);
  });
});
