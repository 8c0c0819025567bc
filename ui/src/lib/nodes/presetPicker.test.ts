import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';

const { open } = vi.hoisted(() => ({ open: vi.fn() }));
vi.mock('$lib/widgets/ModalManager.svelte', () => ({ modalManager: { open } }));

import PresetPicker from './faces/PresetPicker.svelte';
import { presetStore } from './presets';

afterEach(() => vi.restoreAllMocks());

describe('preset picker', () => {
  it('a save the store refuses is said under the picker, not thrown', async () => {
    vi.spyOn(presetStore, 'list').mockResolvedValue([]);
    vi.spyOn(presetStore, 'create').mockRejectedValue(new Error('disk full'));
    open.mockResolvedValue('Mine');
    const errors: unknown[] = [];
    const onError = (e: PromiseRejectionEvent) => errors.push(e.reason);
    window.addEventListener('unhandledrejection', onError);
    render(PresetPicker, { kind: 'limiter', data: { ceilingDb: -1 }, onApply: () => {} });
    await fireEvent.click(screen.getByRole('button', { name: /./ }));
    await fireEvent.click(screen.getByText('Save current settings'));
    expect((await screen.findByRole('alert')).textContent).toBe('The preset could not be saved: disk full');
    window.removeEventListener('unhandledrejection', onError);
    expect(errors).toEqual([]);
  });
});
