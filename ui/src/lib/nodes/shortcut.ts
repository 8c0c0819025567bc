// Global shortcuts: the accelerator text of a key press and its short label.

const MODIFIER_CODES = new Set([
  'ControlLeft', 'ControlRight', 'ShiftLeft', 'ShiftRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight', 'CapsLock',
]);

/** The accelerator of a key press, or null for a lone modifier or Caps Lock. */
export function acceleratorOf(e: Pick<KeyboardEvent, 'code' | 'metaKey' | 'ctrlKey' | 'altKey' | 'shiftKey'>): string | null {
  if (MODIFIER_CODES.has(e.code) || !e.code) return null;
  const parts: string[] = [];
  if (e.metaKey) parts.push('Command');
  if (e.ctrlKey) parts.push('Control');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  parts.push(e.code);
  return parts.join('+');
}

const SYMBOLS: Record<string, string> = { Command: '⌘', Control: '⌃', Alt: '⌥', Shift: '⇧' };

export function shortcutLabel(accelerator: string): string {
  return accelerator
    .split('+')
    .map((part) => {
      if (SYMBOLS[part]) return SYMBOLS[part];
      if (part.startsWith('Key')) return part.slice(3);
      if (part.startsWith('Digit')) return part.slice(5);
      if (part.startsWith('Numpad')) return `Num ${part.slice(6)}`;
      if (part.startsWith('Arrow')) return part.slice(5);
      return part;
    })
    .join(' ');
}
