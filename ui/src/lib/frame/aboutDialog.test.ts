import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, describe, expect, it } from 'vitest';
import { createFakeCore } from '../../../tests/kit/fake-core';
import { setBridge } from '$lib/core/shell';
import { resetSystemInfo } from '$lib/stores/SystemInfo';
import AboutDialog from './AboutDialog.svelte';

afterEach(() => {
  setBridge(null);
  resetSystemInfo();
});

describe('the About dialog', () => {
  it('says v? until the system information is known, then shows the version', async () => {
    let release!: () => void;
    const answered = new Promise<void>((resolve) => (release = resolve));
    const core = createFakeCore({
      answers: {
        'plugin:app|version': async () => (await answered, '0.5.16'),
        'plugin:app|corvane_version': { value: '2.1' },
        'plugin:os|platform': { value: 'linux' },
        'plugin:os|version': { value: '12' },
        'plugin:os|arch': { value: 'x86_64' },
      },
    });
    setBridge(core.bridge);
    render(AboutDialog, { modalId: 'about' });
    const pill = document.querySelector('[data-version]')!;
    expect(pill.textContent).toBe('v?');
    release();
    await waitFor(() => expect(pill.textContent).toBe('v0.5.16'));
    expect(screen.getByRole('heading', { name: 'Tavrin' })).toBeTruthy();
  });

  it('stays at v? when the information cannot be had', async () => {
    const core = createFakeCore({ answers: { 'plugin:app|version': { error: 'no shell' } } });
    setBridge(core.bridge);
    render(AboutDialog, { modalId: 'about' });
    await waitFor(() => expect(core.callsOf('plugin:app|version').length).toBe(1));
    await Promise.resolve();
    expect(document.querySelector('[data-version]')!.textContent).toBe('v?');
  });

  it('a link that cannot be opened says that no browser could be opened', async () => {
    const core = createFakeCore({ answers: { 'plugin:opener|open_url': { error: 'no handler for https links' } } });
    setBridge(core.bridge);
    render(AboutDialog, { modalId: 'about' });
    await fireEvent.click(screen.getByRole('button', { name: 'GitHub' }));
    const said = await screen.findByRole('alert');
    expect(said.textContent).toMatch(/^No browser could be opened for .+: no handler for https links$/);
  });
});
