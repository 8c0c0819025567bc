// The editor's working form of a pipeline (canvas nodes and cables) and its conversions to and
// from the stored document, plus the two keys that tell whether a change matters: the content
// key for history and snapshots, the engine fingerprint for live updates.

import { createId } from '@paralleldrive/cuid2';
import { isNodeKind } from '$lib/nodes/NodeKindRegistry';
import type { PipelineDocument, PipelineEdge, PipelineNode } from '$lib/pipelines/PipelineDocument';

export interface CanvasNode {
  id: string;
  type: string;
  position: { x: number; y: number };
  data: Record<string, unknown>;
  width?: number;
  height?: number;
  selected?: boolean;
  measured?: { width?: number; height?: number };
  [key: string]: unknown;
}

export interface CanvasEdge {
  id: string;
  type?: string;
  source: string;
  target: string;
  sourceHandle?: string | null;
  targetHandle?: string | null;
  animated?: boolean;
  selected?: boolean;
  [key: string]: unknown;
}

export type EditorDocument = Omit<PipelineDocument, 'version'>;

export const newId = (): string => createId();

export function toCanvas(doc: Pick<PipelineDocument, 'nodes' | 'edges'>): { nodes: CanvasNode[]; edges: CanvasEdge[] } {
  const nodes: CanvasNode[] = doc.nodes.map((n) => {
    const node: CanvasNode = { id: n.id, type: n.kind, position: { x: n.position.x, y: n.position.y }, data: { ...(n.data ?? {}) } };
    if (n.width != null) node.width = n.width;
    if (n.height != null) node.height = n.height;
    return node;
  });
  const ids = new Set(nodes.map((n) => n.id));
  const edges: CanvasEdge[] = doc.edges
    .filter((e) => ids.has(e.source) && ids.has(e.target))
    .map((e) => ({
      id: e.id,
      type: 'channel',
      source: e.source,
      sourceHandle: e.sourceHandle ?? undefined,
      target: e.target,
      targetHandle: e.targetHandle ?? undefined,
    }));
  return { nodes, edges };
}

export function nodesToDocument(nodes: readonly CanvasNode[]): PipelineNode[] {
  return nodes
    .filter((n) => isNodeKind(n.type))
    .map((n) => {
      const node: PipelineNode = { id: n.id, kind: n.type, position: { x: n.position.x, y: n.position.y }, data: { ...n.data } };
      if (n.width != null) node.width = n.width;
      if (n.height != null) node.height = n.height;
      return node;
    });
}

export function edgesToDocument(edges: readonly CanvasEdge[]): PipelineEdge[] {
  return edges.map((e) => {
    const edge: PipelineEdge = { id: e.id, source: e.source, target: e.target };
    if (e.sourceHandle) edge.sourceHandle = e.sourceHandle;
    if (e.targetHandle) edge.targetHandle = e.targetHandle;
    return edge;
  });
}

export function contentKey(doc: Pick<PipelineDocument, 'nodes' | 'edges'>): string {
  return JSON.stringify({ nodes: doc.nodes, edges: doc.edges });
}

/** What the engine sees of the graph: positions, sizes and selection left out. */
export function engineFingerprint(nodes: readonly CanvasNode[], edges: readonly CanvasEdge[]): string {
  return JSON.stringify({
    nodes: nodes.map((n) => ({ id: n.id, type: n.type, data: n.data })),
    edges: edges.map((e) => ({
      id: e.id,
      source: e.source,
      sourceHandle: e.sourceHandle ?? null,
      target: e.target,
      targetHandle: e.targetHandle ?? null,
    })),
  });
}

export const CASCADE_START = 100;
export const CASCADE_STEP = 40;

export function cascadePosition(count: number): { x: number; y: number } {
  const v = CASCADE_START + CASCADE_STEP * count;
  return { x: v, y: v };
}

/** A canvas point rounded to the snap grid, or to whole units without snapping. */
export function roundPoint(p: { x: number; y: number }, grid: number | null): { x: number; y: number } {
  if (grid && grid > 0) return { x: Math.round(p.x / grid) * grid, y: Math.round(p.y / grid) * grid };
  return { x: Math.round(p.x), y: Math.round(p.y) };
}

export function sameCable(a: CanvasEdge, b: Pick<CanvasEdge, 'source' | 'target' | 'sourceHandle' | 'targetHandle'>): boolean {
  return (
    a.source === b.source &&
    a.target === b.target &&
    (a.sourceHandle ?? null) === (b.sourceHandle ?? null) &&
    (a.targetHandle ?? null) === (b.targetHandle ?? null)
  );
}
