import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createFakeCore, type FakeCore } from '../../../tests/kit/fake-core';
import { setBridge } from '$lib/core/shell';
import { PRESETS_FILE, PresetStore, type EffectPreset } from '$lib/nodes/presets';
import ModalHost from '$lib/widgets/ModalHost.svelte';
import { modalManager } from '$lib/widgets/ModalManager.svelte';
import EffectPresets from './EffectPresets.svelte';

const preset = (id: string, kind: string, name: string, createdAt: number) => ({
  [`preset:${id}`]: { id, kind, name, data: {}, createdAt, version: 1 },
});

let core: FakeCore;

function show(stored: Record<string, unknown>) {
  core = createFakeCore({ stores: { [PRESETS_FILE]: stored } });
  setBridge(core.bridge);
  render(ModalHost);
  render(EffectPresets, { store: new PresetStore() });
}

const names = () => screen.getAllByTitle('Rename').map((b) => b.textContent?.trim());
const savedName = (id: string) => (core.savedFile(PRESETS_FILE)[`preset:${id}`] as EffectPreset | undefined)?.name;

afterEach(() => {
  modalManager.closeAll();
  setBridge(null);
});

describe('the effect presets section', () => {
  it('lists the user presets newest first with kind icon and label; names stay text', async () => {
    show({ ...preset('a', 'delay', 'Old', 10), ...preset('b', 'reverb', '<b>New</b>', 30), ...preset('c', 'eq', 'Mid', 20), other: 1 });
    await screen.findByText('<b>New</b>');
    expect(names()).toEqual(['<b>New</b>', 'Mid', 'Old']);
    const first = screen.getAllByRole('listitem')[0];
    expect(within(first).getAllByText('Reverb')).toHaveLength(1);
    expect(within(first).getByTitle('Reverb').querySelector('svg')).not.toBeNull();
    expect(first.querySelector('b')).toBeNull();
    expect(screen.getAllByRole('button', { name: 'Delete preset' })).toHaveLength(3);
  });

  it('shows the empty box without presets', async () => {
    show({});
    await screen.findByText('No saved presets yet. Use the + button on an effect to store its settings.');
    expect(screen.queryByRole('listitem')).toBeNull();
  });

  describe('renaming', () => {
    beforeEach(async () => {
      show(preset('a', 'delay', 'Slap', 10));
      await fireEvent.click(await screen.findByTitle('Rename'));
    });

    it('opens a focused field holding the selected name', () => {
      const field = screen.getByRole<HTMLInputElement>('textbox', { name: 'Preset name' });
      expect(document.activeElement).toBe(field);
      expect([field.value, field.selectionStart, field.selectionEnd]).toEqual(['Slap', 0, 4]);
    });

    it.each<[string, string, (f: HTMLInputElement) => Promise<unknown>, string | undefined]>([
      ['Enter', '  Slapback  ', (f) => fireEvent.keyDown(f, { key: 'Enter' }), 'Slapback'],
      ['leaving', 'Echo', (f) => fireEvent.blur(f), 'Echo'],
      ['Escape', 'Echo', (f) => fireEvent.keyDown(f, { key: 'Escape' }), undefined],
      ['an empty text', '   ', (f) => fireEvent.keyDown(f, { key: 'Enter' }), undefined],
      ['the unchanged name', ' Slap ', (f) => fireEvent.keyDown(f, { key: 'Enter' }), undefined],
    ])('ended by %s with %o stores %o', async (_, text, end, stored) => {
      const field = screen.getByRole<HTMLInputElement>('textbox', { name: 'Preset name' });
      await fireEvent.input(field, { target: { value: text } });
      await end(field);
      await waitFor(() => expect(screen.queryByRole('textbox')).toBeNull());
      if (stored === undefined) {
        expect(core.callsOf('plugin:store|save')).toHaveLength(0);
        expect(names()).toEqual(['Slap']);
      } else {
        await waitFor(() => expect(names()).toEqual([stored]));
        expect(savedName('a')).toBe(stored);
        expect(core.callsOf('plugin:store|save')).toHaveLength(1);
      }
    });
  });

  it.each([
    ['Cancel', ['Gone', 'Keep']],
    ['Delete', ['Keep']],
  ])('delete asks first; %s leaves %o', async (answer, left) => {
    show({ ...preset('g', 'limiter', 'Gone', 20), ...preset('k', 'delay', 'Keep', 10) });
    await fireEvent.click((await screen.findAllByRole('button', { name: 'Delete preset' }))[0]);
    const dialog = await screen.findByRole('dialog', { name: 'Delete "Gone"?' });
    within(dialog).getByText('Nodes already using it keep their current settings.');
    expect(modalManager.modals[0].params).toMatchObject({ size: 'sm', danger: true, confirmLabel: 'Delete' });
    await fireEvent.click(within(dialog).getByRole('button', { name: answer }));
    await waitFor(() => expect(names()).toEqual(left));
    expect(savedName('g')).toBe(answer === 'Delete' ? undefined : 'Gone');
    expect(core.callsOf('plugin:store|save')).toHaveLength(answer === 'Delete' ? 1 : 0);
  });

  it('a failed rename leaves the list as it was and says why', async () => {
    show(preset('a', 'delay', 'Slap', 10));
    core.fail('plugin:store|set', 'disk full');
    await fireEvent.click(await screen.findByTitle('Rename'));
    const field = screen.getByRole('textbox');
    await fireEvent.input(field, { target: { value: 'Echo' } });
    await fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(core.callsOf('plugin:store|set')).toHaveLength(1));
    expect(names()).toEqual(['Slap']);
    expect((await screen.findByRole('alert')).textContent).toBe('"Slap" could not be renamed: disk full');
  });
});
