import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, describe, expect, it } from 'vitest';
import { createFakeCore, failSignInOffline } from '../../../tests/kit/fake-core';
import { setBridge } from '$lib/core/shell';
import { pipelineStore } from '$lib/pipelines/PipelineStore.svelte';
import { authStore, signedOut } from '$lib/stores/AuthStore.svelte';
import { logStore } from '$lib/stores/LogStore.svelte';
import NavigationSidebar from './NavigationSidebar.svelte';


afterEach(() => {
  authStore.destroy();
  authStore.status = signedOut();
  setBridge(null);
});

describe('the navigation', () => {
  it('each page has its own icon, expanded and collapsed', () => {
    setBridge(createFakeCore().bridge);
    for (const collapsed of [false, true]) {
      const view = render(NavigationSidebar, { collapsed });
      const links = [...view.container.querySelectorAll('a')];
      expect(links.map((a) => a.getAttribute('href'))).toEqual(['/', '/virtual-devices', '/wiki', '/logs', '/settings']);
      const icons = links.map((a) => a.querySelector('svg')?.outerHTML);
      expect(icons.every(Boolean)).toBe(true);
      expect(new Set(icons).size).toBe(links.length);
      view.unmount();
    }
  });
});

describe('the account card', () => {
  it('a sign-in that fails at once says so on the card, in the core\'s words', async () => {
    const core = createFakeCore({ answers: { auth_status: { value: { phase: 'signed_out', teams: [] } } } });
    setBridge(core.bridge);
    await authStore.init();
    failSignInOffline(core);
    render(NavigationSidebar);
    await fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    const said = await screen.findByRole('alert');
    expect(said.textContent).toBe('Sign-in failed: The authorization server could not be reached.');
  });

  it('a start the core refuses is said too', async () => {
    const core = createFakeCore({ answers: { auth_begin_login: { error: 'sign-in is not available' } } });
    setBridge(core.bridge);
    render(NavigationSidebar);
    await fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Sign-in failed: sign-in is not available');
  });
});

describe('the team picker', () => {
  it('a team switch that fails goes back to the selected team and says why', async () => {
    const status = {
      phase: 'signed_in',
      user: { id: 'u', name: 'Ann', email: 'ann@example.org' },
      organization: { id: 'org', name: 'Org', slug: 'org' },
      teams: [{ id: 'a', name: 'A', role: 'member' }, { id: 'b', name: 'B', role: 'member' }],
      selectedTeamId: 'a',
    };
    const core = createFakeCore({ answers: { auth_status: { value: status }, auth_select_team: { error: 'team not found' } } });
    setBridge(core.bridge);
    await authStore.init();
    pipelineStore.initialized = true;
    render(NavigationSidebar);
    const picker = screen.getByRole('combobox') as HTMLSelectElement;
    await waitFor(() => expect(picker.disabled).toBe(false));
    picker.value = 'b';
    await fireEvent.change(picker);
    expect((await screen.findByRole('alert')).textContent).toBe('The team could not be changed: team not found');
    expect(picker.value).toBe('a');
    expect(logStore.entries[0]).toMatchObject({ level: 'error', scope: 'workspace', message: 'team not found' });
  });
});
