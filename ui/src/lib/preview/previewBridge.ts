// The command bridge of the node preview page: answers the few commands node components ask for
// in the shapes the core gives, and keeps events inside the page. Nothing reaches the shell.

import { bridgeOverride, setBridge, type Bridge } from '$lib/core/shell';

type Envelope = { event: string; id: number; payload: unknown };

const device = (kind: 'input' | 'output') => ({ id: 'tavrin', name: 'Tavrin', kind });

/** The answer to a command, or undefined for commands the preview does not know. */
export function previewAnswer(cmd: string): unknown {
  switch (cmd) {
    case 'list_input_devices':
      return [device('input')];
    case 'list_output_devices':
      return [device('output')];
    case 'device_info':
      return { sampleRate: 48000, channels: 2, sampleFormat: 'f32' };
    case 'get_device_volume':
      return { scalar: 0.75, db: null };
    case 'scan_plugins':
      return [];
    case 'get_app_icons':
      return {};
    case 'is_pipeline_running':
      return false;
    case 'plugin:store|entries':
      return [];
    case 'plugin:store|get':
      return [null, false];
  }
  return cmd.startsWith('list_') ? [] : undefined;
}

export function createPreviewBridge(): Bridge {
  const listeners = new Map<string, Map<number, (e: Envelope) => void>>();
  let nextId = 1;
  const listen = (event: string, handler: (e: Envelope) => void) => {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event)!.set(id, handler);
    return id;
  };
  const unlisten = (event: string, id: number) => {
    listeners.get(event)?.delete(id);
  };
  return {
    async invoke(cmd, args = {}) {
      if (cmd === 'plugin:event|emit') {
        const event = String(args.event);
        for (const [id, handler] of [...(listeners.get(event) ?? [])]) handler({ event, id, payload: args.payload });
        return null;
      }
      return previewAnswer(cmd);
    },
    listen,
    unlisten,
  };
}

/** Puts the preview bridge in the page in place of the shell's; the function returned puts back the one before. */
export function installPreviewBridge(): () => void {
  const before = bridgeOverride();
  const bridge = createPreviewBridge();
  // The shell's own bridge may be a fixed property of the window: the override wins over it.
  setBridge(bridge);
  return () => {
    if (bridgeOverride() === bridge) setBridge(before);
  };
}
