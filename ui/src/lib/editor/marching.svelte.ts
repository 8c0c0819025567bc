// The animated cables of the open editor, drawn by MarchingCables in layers that the compositor
// fades in turn: the marching costs no repaint of the graph. Each cable keeps its own entry,
// whose fields its edge updates as it moves.

import { SvelteMap } from 'svelte/reactivity';

export class MarchingPath {
  d = $state('');
  colour = $state('');
  dim = $state(false);
}

export const marchingPaths = new SvelteMap<string, MarchingPath>();

/** The dash phases: each layer shows the dashes one step further along, one after another. */
export const MARCH_PHASES = 3;
export const MARCH_DASH = 5;
