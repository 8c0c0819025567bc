import { describe, expect, it } from 'vitest';
import type { UpdaterState } from '$lib/stores/UpdaterStore.svelte';
import { updateNotice } from './updateNotice';

const update = { rid: 1, currentVersion: '0.5.16', version: '0.6.0', date: null, body: null, rawJson: {} };

describe('the sidebar update notice', () => {
  it.each<[string, UpdaterState, [string, string, string, string, boolean] | null]>([
    ['idle', { phase: 'idle' }, null],
    ['checking', { phase: 'checking' }, null],
    ['up to date', { phase: 'up_to_date' }, null],
    ['unsupported', { phase: 'unsupported', message: 'no' }, null],
    ['available', { phase: 'available', update, notes: null },
      ['Update available 0.6.0', 'Download, install, and restart', 'Install', 'install', false]],
    ['downloading with a total', { phase: 'downloading', update, downloaded: 333, total: 1000 },
      ['Downloading 0.6.0', '33% downloaded', 'Check', 'check', true]],
    ['downloading without a total', { phase: 'downloading', update, downloaded: 333, total: null },
      ['Downloading 0.6.0', 'Downloading update', 'Check', 'check', true]],
    ['installing', { phase: 'installing', update }, ['Installing 0.6.0', 'Restarting Tavrin', 'Check', 'check', true]],
    ['error', { phase: 'error', message: 'x' }, ['Update check failed', 'Open Settings for details', 'Check', 'check', false]],
  ])('%s', (_, state, want) => {
    const n = updateNotice(state);
    expect(n && [n.title, n.subtitle, n.actionLabel, n.action, n.disabled]).toEqual(want);
  });
});
