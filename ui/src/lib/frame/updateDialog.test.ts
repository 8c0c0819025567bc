import { fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import type { UpdateCheck } from '$lib/core/commands';
import { updaterStore, type UpdaterState } from '$lib/stores/UpdaterStore.svelte';
import UpdateDialog from './UpdateDialog.svelte';

const UPDATE: UpdateCheck = { rid: 1, currentVersion: '0.5.0', version: '0.6.0', date: null, body: null, rawJson: {} };

afterEach(() => updaterStore.dismiss());

describe('the update dialog', () => {
  it.each<[UpdaterState, string | null, string[]]>([
    [{ phase: 'idle' }, null, []],
    [{ phase: 'checking' }, null, []],
    [{ phase: 'up_to_date' }, 'Up to date', ["You're on the latest version", 'v?']],
    [{ phase: 'available', update: UPDATE, notes: '- **fast** start' }, 'Update available', ['v0.6.0', 'fast']],
    [{ phase: 'downloading', update: UPDATE, downloaded: 1_250_000, total: 5_000_000 }, 'Downloading update', ['25%', '1.3 MB of 5.0 MB']],
    [{ phase: 'downloading', update: UPDATE, downloaded: 2_000_000, total: null }, 'Downloading update', ['2.0 MB', 'Size unknown']],
    [{ phase: 'installing', update: UPDATE }, 'Installing update', ['Finalizing. The app will restart in a moment.']],
    [{ phase: 'error', message: 'bad signature' }, 'Update failed', ["Couldn't check for updates.", 'bad signature']],
  ])('in %o is titled %s', (state, title, texts) => {
    updaterStore.state = state;
    render(UpdateDialog);
    flushSync();
    if (title === null) {
      expect(screen.queryByRole('dialog')).toBeNull();
      return;
    }
    expect(screen.getByRole('dialog', { name: title })).toBeTruthy();
    for (const text of texts) expect(screen.getAllByText(text).length).toBeGreaterThan(0);
  });

  it('cannot be closed while installing; "Later" goes back to idle', async () => {
    updaterStore.state = { phase: 'installing', update: UPDATE };
    render(UpdateDialog);
    flushSync();
    expect(screen.queryByRole('button', { name: /close/i })).toBeNull();
    updaterStore.state = { phase: 'available', update: UPDATE, notes: null };
    flushSync();
    await fireEvent.click(screen.getByRole('button', { name: 'Later' }));
    expect(updaterStore.state.phase).toBe('idle');
  });
});
