// One drag from an armed output channel connects the whole armed block: the armed channels take
// consecutive input channels from where the dragged cable landed, up to the target's limit.

import { parseChannelHandle } from './channels.svelte';
import { newId, sameCable, type CanvasEdge } from './graph';

export interface FanOutInput {
  edges: readonly CanvasEdge[];
  /** Cable ids seen on the previous change. */
  known: ReadonlySet<string>;
  armed: { nodeId: string | null; channels: readonly number[] };
  limitOf: (nodeId: string) => number | undefined;
  animated: boolean;
  makeId?: () => string;
}

export interface FanOutResult {
  /** The cable list to use; the same array when nothing changed. */
  edges: CanvasEdge[];
  known: Set<string>;
  /** True when the armed set is to be cleared. */
  consumed: boolean;
}

export function armedFanOut(input: FanOutInput): FanOutResult {
  const { edges, known, armed, limitOf, animated, makeId = newId } = input;
  const fresh = edges.filter((e) => !known.has(e.id));
  const nextKnown = new Set(edges.map((e) => e.id));
  const unchanged: FanOutResult = { edges: edges as CanvasEdge[], known: nextKnown, consumed: false };
  const channels = [...armed.channels].sort((a, b) => a - b);
  if (!armed.nodeId || channels.length < 2 || fresh.length === 0) return unchanged;

  const dragged = fresh.find((e) => {
    const ch = parseChannelHandle(e.sourceHandle);
    return e.source === armed.nodeId && ch !== null && channels.includes(ch);
  });
  if (!dragged || !dragged.targetHandle) return unchanged;

  const base = parseChannelHandle(dragged.targetHandle) ?? 1;
  const limit = limitOf(dragged.target) ?? Infinity;
  const slots: number[] = [];
  for (let i = 0; i < channels.length; i++) if (base + i <= limit) slots.push(base + i);
  if (slots.length === 0) return unchanged;

  const own = channels.indexOf(parseChannelHandle(dragged.sourceHandle)!);
  const out: CanvasEdge[] = [];
  for (const e of edges) {
    if (e !== dragged) out.push(e);
    // The dragged armed channel has no slot under the limit: its cable goes rather than sit on a
    // handle that breaks the block's order.
    else if (own < slots.length) out.push({ ...e, targetHandle: `ch${slots[own]}` });
  }
  for (let i = 0; i < slots.length; i++) {
    if (i === own) continue;
    const cable: CanvasEdge = {
      id: makeId(),
      type: 'channel',
      source: dragged.source,
      sourceHandle: `ch${channels[i]}`,
      target: dragged.target,
      targetHandle: `ch${slots[i]}`,
      animated,
    };
    if (!out.some((e) => sameCable(e, cable))) {
      out.push(cable);
      nextKnown.add(cable.id);
    }
  }
  return { edges: out, known: nextKnown, consumed: true };
}
