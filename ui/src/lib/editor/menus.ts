// The items of the canvas context menus, computed when a menu opens.

import { Icons } from '$lib/widgets/icons';

export interface MenuEntry {
  label: string;
  icon?: string;
  shortcut?: string;
  danger?: boolean;
  disabled?: boolean;
  action: () => void;
}

export interface NodeMenuContext {
  kind: string;
  data: Record<string, unknown>;
  running: boolean;
  nodeAction(action: string): void;
  patch(fields: Record<string, unknown>): void;
  sendEffect(fields: Record<string, unknown>): void;
  seekStart(): void;
  copy(): void;
  remove(): void;
}

const REFRESHABLE = new Set(['microphone', 'appAudio', 'speaker']);
const BYPASSABLE = new Set(['gain', 'channelBalance', 'saturator', 'eq', 'limiter', 'compressor', 'noiseGate', 'delay', 'reverb', 'noiseSuppressor']);

export function nodeMenuItems(c: NodeMenuContext): MenuEntry[] {
  const items: MenuEntry[] = [];
  const toggle = (field: string, on: string, off: string, live: boolean) => {
    const value = c.data[field] === true;
    items.push({
      label: value ? on : off,
      action: () => {
        c.patch({ [field]: !value });
        if (live) c.sendEffect({ [field]: !value });
      },
    });
  };
  if (c.kind === 'audioFile') {
    items.push({ label: 'Choose file...', icon: Icons.folder, action: () => c.nodeAction('chooseFile') });
    items.push({ label: 'Rewind', icon: Icons.rewind, disabled: !(c.running && !!c.data.filePath), action: c.seekStart });
    const loop = c.data.loopEnabled === true;
    items.push({ label: loop ? 'Loop off' : 'Loop on', icon: Icons.loop, action: () => c.patch({ loopEnabled: !loop }) });
  } else if (REFRESHABLE.has(c.kind)) {
    items.push({ label: 'Refresh', icon: Icons.refresh, action: () => c.nodeAction('refresh') });
  } else if (c.kind === 'fileRecording') {
    items.push({ label: 'Choose file...', icon: Icons.folder, action: () => c.nodeAction('chooseFile') });
  } else if (c.kind === 'mute') {
    toggle('muted', 'Unmute', 'Mute', true);
  } else if (c.kind === 'levelMeter') {
    items.push({ label: 'Reset peaks', action: () => c.nodeAction('resetPeaks') });
  } else if (BYPASSABLE.has(c.kind)) {
    toggle('bypassed', 'Engage', 'Bypass', true);
  }
  items.push({ label: 'Copy', icon: Icons.copy, shortcut: '⌘C', action: c.copy });
  items.push({ label: 'Delete', icon: Icons.bin, shortcut: '⌫', danger: true, action: c.remove });
  return items;
}

export function edgeMenuItems(remove: () => void): MenuEntry[] {
  return [{ label: 'Delete', icon: Icons.bin, shortcut: '⌫', danger: true, action: remove }];
}

export function paneMenuItems(canPaste: boolean, paste: () => void): MenuEntry[] {
  return [{ label: 'Paste', icon: Icons.paste, shortcut: '⌘V', disabled: !canPaste, action: paste }];
}
