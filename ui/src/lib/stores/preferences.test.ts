import { afterEach, describe, expect, it, vi } from 'vitest';
import { createFakeCore } from '../../../tests/kit/fake-core';
import { setBridge } from '$lib/core/shell';
import { EdgeStyleStore } from './EdgeStyleStore.svelte';
import { DEFAULT_SETTINGS, SettingsStore } from './SettingsStore.svelte';
import { applyTheme, ThemeStore } from './themeStore.svelte';

function memoryStorage(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  return {
    items,
    getItem: (key: string) => items.get(key) ?? null,
    setItem: (key: string, value: string) => void items.set(key, value),
  };
}

afterEach(() => setBridge(null));

describe('SettingsStore', () => {
  it.each([
    ['missing', undefined, DEFAULT_SETTINGS],
    ['one field', '{"gridSize": 40}', { ...DEFAULT_SETTINGS, gridSize: 40 }],
    ['not JSON', '{gridSize: 40', DEFAULT_SETTINGS],
    ['not a record', '[1,2]', DEFAULT_SETTINGS],
    ['unknown fields', '{"maxSnapshots": 10, "zoom": 2}', { ...DEFAULT_SETTINGS, maxSnapshots: 10 }],
    // Values outside the offered choices are used as stored.
    ['odd values', '{"maxSnapshots": 7, "snapToGrid": "yes"}', { ...DEFAULT_SETTINGS, maxSnapshots: 7, snapToGrid: 'yes' }],
  ])('stored record %s', (_, text, expected) => {
    const storage = memoryStorage(text === undefined ? {} : { 'app:settings': text });
    const store = new SettingsStore(storage);
    expect({ ...pick(store) }).toEqual(expected);
  });

  it('persists the five known fields whole and overwrites an unreadable record', () => {
    const storage = memoryStorage({ 'app:settings': 'garbage', theme: 'light' });
    const store = new SettingsStore(storage);
    store.snapToGrid = true;
    store.persist();
    expect(JSON.parse(storage.items.get('app:settings')!)).toEqual({ ...DEFAULT_SETTINGS, snapToGrid: true });
    expect(new SettingsStore(storage).snapToGrid).toBe(true);
  });

  it('reset stores the defaults and leaves the other keys alone', () => {
    const storage = memoryStorage({ 'app:settings': '{"gridSize": 40}', theme: 'light', tavrinSidebarCollapsed: 'true' });
    const store = new SettingsStore(storage);
    store.reset();
    expect(store.gridSize).toBe(20);
    expect(JSON.parse(storage.items.get('app:settings')!)).toEqual(DEFAULT_SETTINGS);
    expect(storage.items.get('theme')).toBe('light');
    expect(storage.items.get('tavrinSidebarCollapsed')).toBe('true');
  });

  it('mirrors the launch-at-login state without storing it; a failed query keeps the value', async () => {
    const core = createFakeCore({ answers: { 'plugin:autostart|is_enabled': { value: true } } });
    setBridge(core.bridge);
    const storage = memoryStorage();
    const store = new SettingsStore(storage);
    await store.syncLaunchOnStartup();
    expect(store.launchOnStartup).toBe(true);
    expect(storage.items.has('app:settings')).toBe(false);
    core.fail('plugin:autostart|is_enabled', 'autostart unavailable');
    await store.syncLaunchOnStartup();
    expect(store.launchOnStartup).toBe(true);
  });
});

describe('EdgeStyleStore', () => {
  it('lays the stored style over the defaults and persists it whole', () => {
    const storage = memoryStorage({ 'flow:edge': '{"shape": "step"}' });
    const store = new EdgeStyleStore(storage);
    expect([store.shape, store.animated, store.pins]).toEqual(['step', true, true]);
    store.pins = false;
    store.persist();
    expect(JSON.parse(storage.items.get('flow:edge')!)).toEqual({ shape: 'step', animated: true, pins: false });
    store.reset();
    expect(JSON.parse(storage.items.get('flow:edge')!)).toEqual({ shape: 'bezier', animated: true, pins: true });
  });
});

describe('themeStore', () => {
  it.each([
    ['light', 'light'],
    ['Light', 'dark'],
    ['dark', 'dark'],
    [undefined, 'dark'],
  ])('stored %s gives %s, written back and applied at once', (stored, theme) => {
    const storage = memoryStorage(stored === undefined ? {} : { theme: stored });
    const store = new ThemeStore(storage, { document, getComputedStyle: (e) => getComputedStyle(e) });
    expect(store.value).toBe(theme);
    expect(storage.items.get('theme')).toBe(theme);
    expect(document.documentElement.classList.contains('dark')).toBe(theme === 'dark');
    store.toggle();
    expect(document.documentElement.classList.contains('dark')).toBe(theme !== 'dark');
    expect(document.head.querySelectorAll('style')).toHaveLength(0);
  });

  it('holds transitions off until the class is on, in each of the three ways', () => {
    vi.useFakeTimers();
    try {
      const seen: boolean[] = [];
      const watch = () => seen.push(document.head.querySelector('style')?.textContent?.includes('transition:none!important') ?? false);
      const frames: (() => void)[] = [];
      applyTheme('dark', { document, requestAnimationFrame: (cb) => frames.push(cb) }, { timers: [] });
      watch();
      frames.shift()!();
      watch();
      expect(seen).toEqual([true, false]);
      expect(document.documentElement.classList.contains('dark')).toBe(true);

      // Neither computed styles nor animation frames: the class after 120 ms, the rule gone 120 ms later;
      // a newer switch cancels the older one's waits.
      const pending = {};
      applyTheme('light', { document }, pending as never);
      applyTheme('dark', { document }, pending as never);
      expect(document.head.querySelectorAll('style')).toHaveLength(1);
      vi.advanceTimersByTime(120);
      expect(document.documentElement.classList.contains('dark')).toBe(true);
      expect(document.head.querySelectorAll('style')).toHaveLength(1);
      vi.advanceTimersByTime(120);
      expect(document.head.querySelectorAll('style')).toHaveLength(0);
    } finally {
      document.head.innerHTML = '';
      vi.useRealTimers();
    }
  });
});

function pick(store: SettingsStore) {
  const { checkUpdatesOnLaunch, maxSnapshots, snapToGrid, gridSize, launchOnStartup } = store;
  return { checkUpdatesOnLaunch, maxSnapshots, snapToGrid, gridSize, launchOnStartup };
}
