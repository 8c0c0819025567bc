// A selection box also picks the cables whose drawn path crosses it.

import type { Box } from './graph';

export const BOX_SAMPLES = 17;

export interface Viewport {
  x: number;
  y: number;
  zoom: number;
}

/** Whether any of the evenly spaced points of the path (canvas units) lies in the box (screen units). */
export function pathCrossesBox(pointAt: (length: number) => { x: number; y: number }, totalLength: number, box: Box, vp: Viewport): boolean {
  for (let i = 0; i < BOX_SAMPLES; i++) {
    const p = pointAt((totalLength * i) / (BOX_SAMPLES - 1));
    const sx = p.x * vp.zoom + vp.x;
    const sy = p.y * vp.zoom + vp.y;
    if (sx >= box.x && sx <= box.x + box.width && sy >= box.y && sy <= box.y + box.height) return true;
  }
  return false;
}

/** Sorted ids of cables to select: those on selected nodes and those whose path crosses the box. */
export function boxSelectedEdges(
  edges: readonly { id: string; source: string; target: string }[],
  selectedNodes: ReadonlySet<string>,
  crosses: (edgeId: string) => boolean,
): string[] {
  return edges
    .filter((e) => selectedNodes.has(e.source) || selectedNodes.has(e.target) || crosses(e.id))
    .map((e) => e.id)
    .sort();
}
