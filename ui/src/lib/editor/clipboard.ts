// Copy and paste of node blocks. The clipboard keeps kinds, data and offsets only, so a block
// copied in one pipeline can be pasted into another.

import { newId, type CanvasEdge, type CanvasNode } from './graph';

export interface ClipboardData {
  origin: { x: number; y: number };
  nodes: { kind: string; data: Record<string, unknown>; dx: number; dy: number }[];
  edges: { source: number; target: number; sourceHandle?: string | null; targetHandle?: string | null }[];
}

export const PASTE_STEP = 50;

export function isClipboardData(v: unknown): v is ClipboardData {
  const c = v as ClipboardData | null;
  return !!c && typeof c === 'object' && Array.isArray(c.nodes) && Array.isArray(c.edges) && !!c.origin;
}

/** The clipboard record for these nodes, or null when there are none. */
export function copyNodes(chosen: readonly CanvasNode[], edges: readonly CanvasEdge[]): ClipboardData | null {
  if (chosen.length === 0) return null;
  const origin = { x: Math.min(...chosen.map((n) => n.position.x)), y: Math.min(...chosen.map((n) => n.position.y)) };
  const index = new Map(chosen.map((n, i) => [n.id, i]));
  return {
    origin,
    nodes: chosen.map((n) => ({
      kind: n.type,
      data: plainCopy(n.data),
      dx: n.position.x - origin.x,
      dy: n.position.y - origin.y,
    })),
    edges: edges
      .filter((e) => index.has(e.source) && index.has(e.target))
      .map((e) => ({ source: index.get(e.source)!, target: index.get(e.target)!, sourceHandle: e.sourceHandle, targetHandle: e.targetHandle })),
  };
}

function plainCopy<T>(v: T): T {
  // Data may come from reactive proxies, which structuredClone refuses; plain JSON-like values only.
  return JSON.parse(JSON.stringify(v)) as T;
}

/** The nodes and cables a paste adds at point `at`; the caller deselects the rest. */
export function pasteBlock(clip: ClipboardData, at: { x: number; y: number }): { nodes: CanvasNode[]; edges: CanvasEdge[] } {
  const nodes: CanvasNode[] = clip.nodes.map((n) => ({
    id: newId(),
    type: n.kind,
    position: { x: at.x + n.dx, y: at.y + n.dy },
    data: plainCopy(n.data),
    selected: true,
  }));
  const edges: CanvasEdge[] = clip.edges
    .filter((e) => nodes[e.source] && nodes[e.target])
    .map((e) => {
      const edge: CanvasEdge = { id: newId(), type: 'channel', source: nodes[e.source].id, target: nodes[e.target].id };
      if (e.sourceHandle) edge.sourceHandle = e.sourceHandle;
      if (e.targetHandle) edge.targetHandle = e.targetHandle;
      return edge;
    });
  return { nodes, edges };
}
