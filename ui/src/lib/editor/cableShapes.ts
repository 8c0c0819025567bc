// The cable shapes, one row each: how the settings page offers a shape, and how a cable of that
// shape is drawn, by the canvas's cables and the line drawn while a cable is dragged alike.

import { getBezierPath, getSmoothStepPath, getStraightPath, type Position } from '@xyflow/svelte';
import type { EdgeShape } from '$lib/stores/EdgeStyleStore.svelte';

export interface CableEnds {
  sourceX: number;
  sourceY: number;
  sourcePosition: Position;
  targetX: number;
  targetY: number;
  targetPosition: Position;
}

export interface CableShape {
  value: EdgeShape;
  label: string;
  hint: string;
  /** The settings page's sample of the shape, on a 48 by 28 box. */
  sample: string;
  draw: (ends: CableEnds) => string;
}

export const CABLE_SHAPES: readonly CableShape[] = Object.freeze([
  { value: 'bezier', label: 'Bezier', hint: 'Smooth curve, the default', sample: 'M6 7 C24 7 24 21 42 21', draw: (p) => getBezierPath(p)[0] },
  {
    value: 'smoothstep',
    label: 'Smooth step',
    hint: 'Right angles, rounded',
    sample: 'M6 7 H18 Q24 7 24 13 V15 Q24 21 30 21 H42',
    draw: (p) => getSmoothStepPath(p)[0],
  },
  { value: 'step', label: 'Step', hint: 'Sharp right angles', sample: 'M6 7 H24 V21 H42', draw: (p) => getSmoothStepPath({ ...p, borderRadius: 0 })[0] },
  { value: 'straight', label: 'Straight', hint: 'Direct line', sample: 'M6 7 L42 21', draw: (p) => getStraightPath(p)[0] },
]);

/** The path of a cable between two ends in the given shape; an unknown shape draws the default. */
export function cablePath(shape: EdgeShape, ends: CableEnds): string {
  return (CABLE_SHAPES.find((s) => s.value === shape) ?? CABLE_SHAPES[0]).draw(ends);
}
