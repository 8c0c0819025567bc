import { afterEach, describe, expect, it, vi } from 'vitest';
import { createFakeCore } from '../../../tests/kit/fake-core';
import { setBridge } from '$lib/core/shell';
import { crashReportLink, crashReportText, crashReportTitle, CrashStore, startCrashCapture, type CrashReport } from './CrashStore.svelte';
import { emphasise, filterLines, LogOverlayStore, type LogLine } from './LogOverlayStore.svelte';

const report = (extra: Partial<CrashReport> = {}): CrashReport => ({
  source: 'corePanic',
  message: 'index out of bounds',
  at: Date.UTC(2026, 11, 16, 9, 30, 0, 250),
  previousRun: false,
  ...extra,
});

afterEach(() => setBridge(null));

describe('crash reports', () => {
  it('without system information names unknown versions and the user agent', () => {
    const text = crashReportText(report({ thread: 'audio-worker', stack: 'at frame 1' }), undefined, 'TestAgent/1.0');
    expect(text.split('\n').slice(0, 10)).toEqual([
      '## Diagnostic info',
      '- **App:** Tavrin ? (corvane ?)',
      '- **OS:** TestAgent/1.0',
      '- **Source:** corePanic (thread: audio-worker)',
      '- **Time:** 2026-12-16T09:30:00.250Z',
      '',
      '**Message:**',
      '```',
      'index out of bounds',
      '```',
    ]);
    expect(text).toContain('\n**Stack:**\n```\nat frame 1\n```\n');
    expect(text.endsWith('<!-- Screenshots, logs, related issues, anything else useful. -->\n')).toBe(true);
    const info = { appVersion: '0.5.16', corvaneVersion: '2.1.0', platform: 'linux', osVersion: '12', arch: 'x86_64' };
    expect(crashReportText(report(), info)).toContain('- **App:** Tavrin 0.5.16 (corvane 2.1.0)\n- **OS:** Linux 12 (x86_64)\n');
  });

  it('titles the report with the first 80 characters of the first line', () => {
    const long = `${'x'.repeat(100)}\nsecond line`;
    expect(crashReportTitle(report({ message: long }))).toBe(`[crash] ${'x'.repeat(80)}`);
    const link = new URL(crashReportLink(report({ message: 'a&b' }), undefined, 'UA'));
    expect(link.pathname.endsWith('/issues/new')).toBe(true);
    expect(link.searchParams.get('template')).toBe('crash.yml');
    expect(link.searchParams.get('title')).toBe('[crash] a&b');
    expect(link.searchParams.get('body')).toContain('a&b');
  });

  it('shows the last of the records an earlier run left, then a live panic replaces it', async () => {
    const core = createFakeCore({
      answers: {
        take_crash_reports: {
          value: [1, 2, 3].map((n) => ({ message: `panic ${n}`, backtrace: '', thread: 'main', ts: n })),
        },
      },
    });
    setBridge(core.bridge);
    const store = new CrashStore();
    await startCrashCapture(store);
    await vi.waitFor(() => expect(store.current).toMatchObject({ message: 'panic 3', at: 3, previousRun: true, thread: 'main' }));
    core.emit('error://panic', { message: 'now', backtrace: 'bt', thread: 'cli', version: '0.5.16', ts: 9 });
    expect(store.current).toMatchObject({ message: 'now', stack: 'bt', previousRun: false });
  });
});

describe('logs overlay', () => {
  it('keeps the newest 2000 console lines, without re-entering itself', async () => {
    vi.useFakeTimers();
    try {
      const calls: unknown[][] = [];
      const target = { debug: () => {}, log: (...a: unknown[]) => calls.push(a), info: () => {}, warn: () => {}, error: () => {} };
      const store = new LogOverlayStore();
      store.installConsoleCapture(target as unknown as Console, () => 5);
      store.installConsoleCapture(target as unknown as Console, () => 5);
      for (let i = 0; i < 2500; i++) target.log('line', i, { i }, new TypeError('bad'));
      expect(calls).toHaveLength(2500);
      await vi.runAllTimersAsync();
      expect(store.page).toHaveLength(2000);
      expect(store.page[0]).toEqual({ at: 5, level: 'INFO', target: 'webview', message: 'line 500 {"i":500} TypeError: bad' });
    } finally {
      vi.useRealTimers();
    }
  });

  const lines: LogLine[] = [
    { at: 1, level: 'info', target: 'audio::engine', message: 'started pipeline=p1' },
    { at: 2, level: 'WARN', target: 'webview', message: 'slow frame' },
    { at: 3, level: 'ERROR', target: 'auth', message: 'Token refused' },
  ];
  it.each([
    ['ALL', '', [1, 2, 3]],
    ['INFO', '', [1]],
    ['ALL', '  AUDIO::', [1]],
    ['ALL', 'webview slow', [2]],
    ['ERROR', 'token', [3]],
    ['WARN', 'token', []],
  ])('level %s and filter %o show %o', (level, filter, ats) => {
    expect(filterLines(lines, level, filter).map((l) => l.at)).toEqual(ats);
  });

  it.each([
    ['pipeline=p1 nodes=3', [['pipeline', true], ['=p1 ', false], ['nodes', true], ['=3', false]]],
    ['a x=1', [['a ', false], ['x', true], ['=1', false]]],
    ['url=http://x?a=b', [['url', true], ['=http://x?a=b', false]]],
    ['1x=2 plain', [['1x=2 plain', false]]],
  ])('%s is emphasised', (message, pieces) => {
    expect(emphasise(message).map((p) => [p.text, p.key])).toEqual(pieces);
  });
});
