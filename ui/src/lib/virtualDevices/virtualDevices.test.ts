import { afterEach, describe, expect, it } from 'vitest';
import { createFakeCore } from '../../../tests/kit/fake-core';
import { setBridge } from '$lib/core/shell';
import { clampChannels, DEVICES_FILE, VirtualDevicesPage } from './VirtualDevices.svelte';

afterEach(() => setBridge(null));

function setup(stored: Record<string, unknown> = {}) {
  const core = createFakeCore({
    answers: { virtual_driver_status: { value: { installed: true } }, apply_virtual_devices: { value: null } },
    stores: { [DEVICES_FILE]: stored },
  });
  setBridge(core.bridge);
  let n = 0;
  return { core, page: new VirtualDevicesPage(() => `id${++n}abcdefgh`) };
}

describe('virtual devices', () => {
  it.each([
    [0, 2], [300, 256], [NaN, 2], [2.6, 3], [-5, 1], [1, 1], [256, 256], [0.4, 2],
  ])('a channel value of %s gives %s', (value, channels) => {
    expect(clampChannels(value)).toBe(channels);
  });

  it('names new devices by the count before adding; an edit undone by hand is clean again', async () => {
    const { page } = setup();
    await page.load();
    expect(page.dirty).toBe(false);
    page.add();
    page.add();
    page.add();
    expect(page.edited.map((d) => [d.name, d.channels])).toEqual([['Device 1', 2], ['Device 2', 2], ['Device 3', 2]]);
    page.remove('id1abcdefgh');
    page.add();
    expect(page.edited.map((d) => d.name)).toEqual(['Device 2', 'Device 3', 'Device 3']);
    expect(page.dirty).toBe(true);
    await page.apply();
    expect(page.dirty).toBe(false);
    page.setChannels('id2abcdefgh', 8);
    expect(page.dirty).toBe(true);
    page.setChannels('id2abcdefgh', 2);
    expect(page.dirty).toBe(false);
  });

  it('a stored device without channels counts as 2; order matters', async () => {
    const { page } = setup({ devices: [{ id: 'a', name: 'A' }, { id: 'b', name: 'B', channels: 2 }] });
    await page.load();
    page.setChannels('a', 2);
    expect(page.dirty).toBe(false);
    page.edited = [page.edited[1], page.edited[0]];
    expect(page.dirty).toBe(true);
  });

  it('after a failed apply the page stays dirty, also on the next visit, and applying again clears it', async () => {
    const { core, page } = setup();
    await page.load();
    page.add();
    core.fail('apply_virtual_devices', 'could not write the audio server configuration');
    await page.apply();
    expect(page.error).toBe('could not write the audio server configuration');
    expect(page.dirty).toBe(true);
    expect(core.savedFile(DEVICES_FILE)).toEqual({ devices: [{ id: 'id1abcdefgh', name: 'Device 1', channels: 2 }], applied: [] });

    const next = new VirtualDevicesPage();
    await next.load();
    expect(next.edited).toHaveLength(1);
    expect(next.dirty).toBe(true);
    core.reply('apply_virtual_devices', null);
    await next.apply();
    expect(next.dirty).toBe(false);
    expect(next.error).toBeNull();
    expect(core.callsOf('apply_virtual_devices').at(-1)!.args.devices).toEqual([{ id: 'id1abcdefgh', name: 'Device 1', channels: 2 }]);
    expect(core.savedFile(DEVICES_FILE).applied).toEqual(core.savedFile(DEVICES_FILE).devices);
  });
});
