import { fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import { createFakeCore } from '../../../tests/kit/fake-core';
import { setBridge } from '$lib/core/shell';
import type { UpdateCheck } from '$lib/core/commands';
import type { UpdaterState } from '$lib/stores/UpdaterStore.svelte';
import { edgeStyleStore } from '$lib/stores/EdgeStyleStore.svelte';
import { settingsStore } from '$lib/stores/SettingsStore.svelte';
import SettingsPage from '$lib/pages/SettingsPage.svelte';
import { updaterStore } from '$lib/stores/UpdaterStore.svelte';
import { downloadPercent, updateCard, updateFailureWords } from './updateStatus';

const UPDATE: UpdateCheck = { rid: 1, currentVersion: '0.5.0', version: '0.6.0', date: null, body: null, rawJson: {} };
const INFO = { appVersion: '0.5.0', corvaneVersion: '2.1', platform: 'linux', osVersion: '12', arch: 'x86_64' };

afterEach(() => setBridge(null));

describe('the update card', () => {
  it.each<[UpdaterState, number | null, string, string]>([
    [{ phase: 'idle' }, null, 'Ready', 'Ready to check for updates'],
    [{ phase: 'idle' }, 5, 'Current', 'This install is current'],
    [{ phase: 'checking' }, null, 'Checking', 'Checking the stable channel'],
    [{ phase: 'available', update: UPDATE, notes: null }, 5, 'Available', 'Version 0.6.0 is available'],
    [{ phase: 'downloading', update: UPDATE, downloaded: 0, total: null }, 5, 'Downloading', 'Downloading version 0.6.0'],
    [{ phase: 'error', message: 'no route' }, 5, 'Error', 'Update check failed'],
    [{ phase: 'unsupported', message: 'no build' }, null, 'Unavailable', 'Update unavailable for this platform'],
  ])('%o checked at %s reads %s / %s', (state, checked, badge, heading) => {
    expect(updateCard(state, checked, INFO)).toMatchObject({ badge, heading });
  });

  it('the standard line names the platform, else desktop/unknown; errors show their message', () => {
    expect(updateCard({ phase: 'idle' }, null, INFO).text).toBe('Using stable updates for linux/x86_64.');
    expect(updateCard({ phase: 'idle' }, null, undefined).text).toBe('Using stable updates for desktop/unknown.');
    expect(updateCard({ phase: 'error', message: 'no route' }, 1, INFO)).toMatchObject({
      text: 'The update server gave an answer Tavrin could not use', details: 'no route', alert: true,
    });
    expect([downloadPercent(5, null), downloadPercent(1, 3), downloadPercent(9, 4)]).toEqual([0, 33, 100]);
  });
});

describe('update failures in words', () => {
  it.each([
    ['Could not fetch a valid release from the update feed https://f\n\ndebug: HttpError { kind: Connect, url: "https://f" }', 'No connection to the update server'],
    ['x\n\nHttpError { kind: Timeout, url: "https://f" }', 'No connection to the update server'],
    ['x\n\nHttpError { kind: Tls, url: "https://f" }', "The update server's identity could not be verified"],
    ['the update package was refused\ncaused by [0]: malformed signature', "The update's signature could not be verified"],
    ['x\ncaused by [0]: the feed answered with status 503', 'The update server could not answer the check'],
    ['the updater has no feed address', 'This build has no usable update settings'],
  ])('%j reads %j', (details, words) => {
    expect(updateFailureWords(details)).toBe(words);
  });

  it('a failed silent check leaves the card saying so, not "current"', () => {
    expect(updateCard({ phase: 'idle' }, 5, INFO, 'x\nHttpError { kind: Connect, url: "u" }')).toMatchObject({
      badge: 'Error', heading: 'The last check failed', text: 'No connection to the update server', alert: true,
    });
  });
});

describe('the settings page', () => {
  it('stores each change at once; reset restores the workspace defaults and turns launch at login off', async () => {
    const core = createFakeCore({
      answers: {
        'plugin:autostart|is_enabled': { value: true },
        'plugin:autostart|disable': { value: null },
        'plugin:app|version': { value: '0.5.0' },
        'plugin:app|corvane_version': { value: '2.1' },
        'plugin:os|platform': { value: 'linux' },
        'plugin:os|version': { value: '12' },
        'plugin:os|arch': { value: 'x86_64' },
      },
    });
    setBridge(core.bridge);
    render(SettingsPage);
    // The system's launch-at-login state wins over the stored one, without being stored.
    await screen.findByRole('switch', { name: /Launch on system startup/, checked: true });
    expect(JSON.parse(localStorage.getItem('app:settings') ?? '{}').launchOnStartup).not.toBe(true);

    expect(screen.queryByText('Grid size')).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'Step' }));
    await fireEvent.click(screen.getByRole('switch', { name: /Snap nodes to grid/ }));
    flushSync();
    expect(screen.getByText('Grid size')).toBeTruthy();
    expect(screen.getAllByRole('button', { name: '20', pressed: true })).toHaveLength(2);
    await fireEvent.click(screen.getByRole('button', { name: '40' }));
    await fireEvent.click(screen.getByRole('button', { name: '100' }));
    expect(JSON.parse(localStorage.getItem('flow:edge')!).shape).toBe('step');
    expect(JSON.parse(localStorage.getItem('app:settings')!)).toMatchObject({ snapToGrid: true, gridSize: 40, maxSnapshots: 100 });

    await fireEvent.click(screen.getByRole('button', { name: 'Reset workspace settings' }));
    expect(edgeStyleStore.shape).toBe('bezier');
    expect(JSON.parse(localStorage.getItem('app:settings')!)).toMatchObject({
      snapToGrid: false, gridSize: 20, maxSnapshots: 20, launchOnStartup: false,
    });
    expect(settingsStore.snapToGrid).toBe(false);
    expect(core.callsOf('plugin:autostart|disable')).toHaveLength(1);
    await screen.findByText('Ready to check for updates');
  });

  it('a setting the system refuses keeps its state and says why; a failed reset says so in place', async () => {
    const core = createFakeCore({
      answers: {
        'plugin:autostart|is_enabled': { value: false },
        'plugin:autostart|enable': { error: 'autostart file not writable' },
        'plugin:autostart|disable': { error: 'autostart file not writable' },
        'plugin:app|version': { value: '0.5.0' },
      },
    });
    setBridge(core.bridge);
    render(SettingsPage);
    const launch = await screen.findByRole('switch', { name: 'Launch on system startup', checked: false });
    await fireEvent.click(launch);
    await screen.findByText('Launch at login could not be turned on: autostart file not writable');
    expect(launch.getAttribute('aria-checked')).toBe('false');
    expect(settingsStore.launchOnStartup).toBe(false);

    await fireEvent.click(screen.getByRole('button', { name: 'Reset workspace settings' }));
    await screen.findByText('Launch at login could not be turned off: autostart file not writable');
  });

  it('a check asked for here shows its outcome here only: leaving the page clears it', async () => {
    const core = createFakeCore({
      answers: {
        check_for_updates: { error: 'Could not fetch a valid release from the update feed https://f' },
        diagnose_update_error: { value: 'HttpError { kind: Connect, url: "https://f" }' },
      },
    });
    setBridge(core.bridge);
    const page = render(SettingsPage);
    await fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    const words = await screen.findByText('No connection to the update server');
    expect(words.closest('[data-update-card]')).toBeTruthy();
    expect(screen.getByText('Details')).toBeTruthy();
    expect(updaterStore.state.phase).toBe('error');
    page.unmount();
    expect(updaterStore.state.phase).toBe('idle');
  });
});
