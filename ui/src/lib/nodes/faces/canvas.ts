// What a node face asks of the canvas it sits on: the node-data update, the cables and their
// removal. The editor's canvas provides them through Svelte Flow; the preview page gives its
// own under NODE_CANVAS.

import { getContext } from 'svelte';
import { useSvelteFlow } from '@xyflow/svelte';
import { IpcApi } from '$lib/core/ipc';
import { parseChannelHandle } from '$lib/editor/channels.svelte';
import { applyLivePatch } from '../contract';

export interface CanvasEdgeRef {
  id: string;
  source: string;
  target: string;
  sourceHandle?: string | null;
  targetHandle?: string | null;
}

export interface NodeCanvas {
  update(nodeId: string, patch: Record<string, unknown>): void;
  edges(): CanvasEdgeRef[];
  deleteEdges(ids: string[]): void;
  /** The node's current data, or null when it is gone. */
  data(nodeId: string): Record<string, unknown> | null;
}

export const NODE_CANVAS = Symbol('node-canvas');

/** The canvas of the calling component (call during component set-up). */
export function nodeCanvas(): NodeCanvas {
  const given = getContext<NodeCanvas | undefined>(NODE_CANVAS);
  if (given) return given;
  const flow = useSvelteFlow();
  return {
    update: (id, patch) => flow.updateNodeData(id, patch),
    edges: () => flow.getEdges(),
    deleteEdges: (ids) => void flow.deleteElements({ edges: ids.map((id) => ({ id })) }),
    data: (id) => (flow.getNode(id)?.data as Record<string, unknown> | undefined) ?? null,
  };
}

/** Writers of one node: stored keys, and stored keys that also go live to the running effect. */
export function nodeWriter(nodeId: () => string) {
  const canvas = nodeCanvas();
  return {
    canvas,
    write(patch: Record<string, unknown>) {
      canvas.update(nodeId(), patch);
    },
    live(patch: Record<string, unknown>) {
      applyLivePatch(canvas.update, nodeId(), patch);
    },
    /** An input's own volume, from a percent slider: stored and sent to the running input. */
    volume(percent: number) {
      const scalar = Math.min(1, Math.max(0, percent / 100));
      canvas.update(nodeId(), { volume: scalar });
      IpcApi.setInputVolume(nodeId(), scalar).catch(() => {});
    },
  };
}

/** The highest channel cabled into a node, 0 without any. */
export function highestInput(edges: readonly CanvasEdgeRef[], nodeId: string): number {
  return Math.max(0, ...edges.filter((e) => e.target === nodeId).map((e) => parseChannelHandle(e.targetHandle) ?? 0));
}

export const num = (v: unknown, fallback: number): number => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
