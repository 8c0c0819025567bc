// Channel handles, their colours and the shared armed-channel and input-limit records that the
// node frames write and the editor reads when it connects several channels at once.

export const CHANNEL_PALETTE: readonly string[] = Object.freeze([
  '#ef4444', '#3b82f6', '#22c55e', '#f59e0b', '#a855f7', '#ec4899', '#14b8a6', '#f97316',
  '#8b5cf6', '#06b6d4', '#84cc16', '#e11d48', '#0ea5e9', '#d946ef', '#10b981', '#eab308',
]);

export const NEUTRAL_EDGE_COLOR = '#a3a3a3';

/** The channel number of an id that is exactly "ch" and decimal digits, else null. */
export function parseChannelHandle(id: string | null | undefined): number | null {
  if (!id) return null;
  const m = /^ch(\d+)$/.exec(id);
  return m ? Number(m[1]) : null;
}

/** Colour of a 0-based channel index. */
export function channelColor(index: number): string {
  const n = CHANNEL_PALETTE.length;
  return CHANNEL_PALETTE[((Math.trunc(index) % n) + n) % n];
}

export function channelLabel(index: number, count: number): string {
  if (count === 2) return index === 0 ? 'L' : 'R';
  return `ch${index + 1}`;
}

export function darkenColor(colour: string, factor = 0.6): string {
  const m = /^#([0-9a-f]{6})$/i.exec(colour);
  if (!m) return colour;
  const v = parseInt(m[1], 16);
  const part = (shift: number) =>
    Math.round(((v >> shift) & 0xff) * factor)
      .toString(16)
      .padStart(2, '0');
  return `#${part(16)}${part(8)}${part(0)}`;
}

/** A cable's colour, by its source handle. */
export function handleEdgeColor(handleId: string | null | undefined): string {
  const ch = parseChannelHandle(handleId);
  if (ch !== null) return channelColor(ch - 1);
  const peer = handleId ? /^peer:.+:(\d+)$/.exec(handleId) : null;
  return peer ? channelColor(Number(peer[1])) : NEUTRAL_EDGE_COLOR;
}

export function channelHandleStyle(colour: string, side: 'source' | 'target'): string {
  const edge = side === 'source' ? 'right: -1rem;' : 'left: -1rem;';
  return (
    `background: ${colour}; border: 1px solid ${darkenColor(colour)}; ` +
    `--handle-ring: ${darkenColor(colour)}; width: 5px; height: 10px; min-width: 0; min-height: 0; ` +
    `border-radius: 2px; ${edge}`
  );
}

export interface ChannelSlot {
  id: string;
  channel: number;
  occupied: boolean;
}

/** The channel rows a handle column shows, from the handle ids its connections use. */
export function channelSlots(usedIds: Iterable<string | null | undefined>, grow: boolean, max = Infinity, min = 0): ChannelSlot[] {
  const used = new Set<number>();
  for (const id of usedIds) {
    const ch = parseChannelHandle(id);
    if (ch !== null && ch > 0) used.add(ch);
  }
  const highest = used.size ? Math.max(...used) : 0;
  const count = Math.min(Math.max(highest, min), max);
  const slots: ChannelSlot[] = [];
  for (let ch = 1; ch <= count; ch++) slots.push({ id: `ch${ch}`, channel: ch, occupied: used.has(ch) });
  if (grow && count < max) slots.push({ id: `ch${count + 1}`, channel: count + 1, occupied: false });
  return slots;
}

export interface ArmedState {
  nodeId: string | null;
  channels: number[];
}

/** The output channels armed for a multi-channel connect: one node at a time. */
export class ArmedChannelsRecord {
  nodeId = $state<string | null>(null);
  channels = $state<number[]>([]);

  has(nodeId: string, ch: number): boolean {
    return this.nodeId === nodeId && this.channels.includes(ch);
  }

  toggle(nodeId: string, ch: number): void {
    if (this.nodeId !== nodeId) {
      this.nodeId = nodeId;
      this.channels = [ch];
      return;
    }
    const next = this.channels.includes(ch) ? this.channels.filter((c) => c !== ch) : [...this.channels, ch].sort((a, b) => a - b);
    this.channels = next;
    if (next.length === 0) this.nodeId = null;
  }

  clear(): void {
    this.nodeId = null;
    this.channels = [];
  }

  get state(): ArmedState {
    return { nodeId: this.nodeId, channels: [...this.channels] };
  }
}

export const ArmedChannels = new ArmedChannelsRecord();

/** Alt-pressing an output channel's handle arms or disarms it for a cable of several channels. */
export function armOnAltPress(e: PointerEvent, side: 'source' | 'target', nodeId: string, ch: number): void {
  if (side !== 'source' || !e.altKey) return;
  e.stopPropagation();
  e.preventDefault();
  ArmedChannels.toggle(nodeId, ch);
}

/** Highest input channel per node id; a node without an entry accepts any. */
export const NodeInputLimits = new Map<string, number>();

export const NODE_ACTION_EVENT = 'node-action';

export function dispatchNodeAction(nodeId: string, action: string): void {
  window.dispatchEvent(new CustomEvent(NODE_ACTION_EVENT, { detail: { nodeId, action } }));
}

export function onNodeAction(nodeId: string, action: string, handler: () => void): () => void {
  const listener = (e: Event) => {
    const d = (e as CustomEvent<{ nodeId?: string; action?: string }>).detail;
    if (d?.nodeId === nodeId && d.action === action) handler();
  };
  window.addEventListener(NODE_ACTION_EVENT, listener);
  return () => window.removeEventListener(NODE_ACTION_EVENT, listener);
}

export const accentTextClasses = {
  input: 'text-emerald-600 dark:text-emerald-400',
  output: 'text-sky-600 dark:text-sky-400',
  monitor: 'text-amber-600 dark:text-amber-400',
  network: 'text-rose-600 dark:text-rose-400',
  effect: 'text-violet-600 dark:text-violet-400',
} as const;
