import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { pipelineStore } from '$lib/pipelines/PipelineStore.svelte';
import { updaterStore } from '$lib/stores/UpdaterStore.svelte';
import TitleBar from './TitleBar.svelte';

const UPDATE = { rid: 1, currentVersion: '0.5.0', version: '0.6.0', date: null, body: null, rawJson: {} };

beforeEach(() => ((window as { __TAVRIN_OS__?: unknown }).__TAVRIN_OS__ = { platform: 'linux' }));
afterEach(() => {
  delete (window as { __TAVRIN_OS__?: unknown }).__TAVRIN_OS__;
  updaterStore.dismiss();
  pipelineStore.editorActions = null;
});

describe('the title bar menu', () => {
  it('lists its entries in order; no update check during a download; Undo and Redo reach the open editor', async () => {
    const editor = { undo: vi.fn(), redo: vi.fn() };
    pipelineStore.editorActions = editor as never;
    updaterStore.state = { phase: 'downloading', update: UPDATE, downloaded: 1, total: 2 };
    render(TitleBar);
    const open = () => fireEvent.click(screen.getByRole('button', { name: 'Menu' }));
    await open();
    const items = await screen.findAllByRole('menuitem');
    expect(items.map((i) => i.textContent?.trim())).toEqual(['About Tavrin', 'Check for Updates…', 'Undo', 'Redo']);
    expect((screen.getByRole('menuitem', { name: 'Check for Updates…' }) as HTMLButtonElement).disabled).toBe(true);
    await fireEvent.click(screen.getByRole('menuitem', { name: 'Undo' }));
    expect(screen.queryByRole('menu')).toBeNull();
    await open();
    await fireEvent.click(await screen.findByRole('menuitem', { name: 'Redo' }));
    expect([editor.undo.mock.calls.length, editor.redo.mock.calls.length]).toEqual([1, 1]);
  });
});
