import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, describe, expect, it } from 'vitest';
import { createFakeCore } from '../../../tests/kit/fake-core';
import { setBridge } from '$lib/core/shell';
import { logStore } from '$lib/stores/LogStore.svelte';
import { resetSystemInfo } from '$lib/stores/SystemInfo';
import LogsPage from '$lib/pages/LogsPage.svelte';

afterEach(() => {
  setBridge(null);
  logStore.clear();
  resetSystemInfo();
});

function setup(answers: Record<string, { value: unknown } | { error: unknown }> = {}) {
  const core = createFakeCore({
    answers: {
      'plugin:app|version': { value: '0.5.0' },
      'plugin:app|corvane_version': { value: '2.1' },
      'plugin:os|platform': { value: 'linux' },
      'plugin:os|version': { value: '12' },
      'plugin:os|arch': { value: 'x86_64' },
      list_input_devices: { value: [{ id: 'm', name: 'Mic', kind: 'input' }] },
      list_output_devices: { error: 'no audio server' },
      submit_debug_logs: { value: { ok: true, id: 'ref-42', receivedAt: 'now', key: 'k' } },
      ...answers,
    },
  });
  setBridge(core.bridge);
  render(LogsPage);
  return core;
}

const sentLogs = (core: ReturnType<typeof createFakeCore>) =>
  (core.callsOf('submit_debug_logs').at(-1)!.args.payload.logs as { level: string; message: string }[]).map(
    (l) => `${l.level}: ${l.message}`,
  );

describe('the logs page', () => {
  it('sends the bundle, records the reference and rebuilds the bundle with it', async () => {
    const core = setup();
    const send = await screen.findByRole('button', { name: 'Send debug logs' });
    await waitFor(() => expect((send as HTMLButtonElement).disabled).toBe(false));
    // A failed device list does not stop the bundle; it is recorded as a warning.
    expect(screen.getAllByText('no audio server').length).toBeGreaterThan(0);
    await fireEvent.click(send);
    await screen.findByText('Debug logs sent. Reference: ref-42');
    const payload = core.callsOf('submit_debug_logs')[0].args.payload;
    expect(payload).toMatchObject({ appVersion: '0.5.0', audio: { inputs: ['Mic'], outputs: [] } });
    expect(logStore.entries[0]).toMatchObject({ level: 'info', scope: 'debug', message: 'Submitted debug logs ref-42' });
    const bundle = JSON.parse(document.querySelector('[data-bundle]')!.textContent!);
    expect(bundle.logs[0].message).toBe('Submitted debug logs ref-42');
  });

  it('clear then send carries only what the send itself recorded; a refused upload shows its text', async () => {
    const core = setup();
    const clear = await screen.findByRole('button', { name: 'Clear logs' });
    await waitFor(() => expect((clear as HTMLButtonElement).disabled).toBe(false));
    await fireEvent.click(clear);
    await screen.findByText('No logs yet.');
    screen.getByText('Logs cleared.');
    expect((clear as HTMLButtonElement).disabled).toBe(true);
    await fireEvent.click(screen.getByRole('button', { name: 'Send debug logs' }));
    await screen.findByText('Debug logs sent. Reference: ref-42');
    // Only the warnings of this send's own collect; the pipeline store here keeps a file of an earlier fake core.
    expect(sentLogs(core)).toContain('warning: no audio server');
    expect(sentLogs(core).every((line) => line.startsWith('warning: '))).toBe(true);

    core.fail('submit_debug_logs', 'Debug log upload failed with 503: busy');
    await fireEvent.click(screen.getByRole('button', { name: 'Send debug logs' }));
    await waitFor(() => expect(document.querySelector('[data-error]')?.textContent).toBe('Debug log upload failed with 503: busy'));
    expect(logStore.entries[0]).toMatchObject({ level: 'error', message: 'Debug log upload failed with 503: busy' });
  });

  it('copies the bundle and counts its UTF-8 bytes', async () => {
    let copied = '';
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: { writeText: async (text: string) => void (copied = text) },
    });
    setup({ list_input_devices: { value: [{ id: 'm', name: 'Mikrofon Größe', kind: 'input' }] } });
    const copy = await screen.findByRole('button', { name: 'Copy all debug' });
    await waitFor(() => expect((copy as HTMLButtonElement).disabled).toBe(false));
    await fireEvent.click(copy);
    await screen.findByText(/^Copied .* bytes to the clipboard\.$/);
    const bytes = new TextEncoder().encode(copied).length;
    expect(bytes).toBeGreaterThan(copied.length);
    await screen.findByText(`Copied ${bytes.toLocaleString()} bytes to the clipboard.`);
    expect(logStore.entries[0].message).toBe('Copied debug bundle to clipboard');
  });
});
