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

/** The size a node is taken to have before the canvas has measured it. */
export const NODE_SIZE = { width: 280, height: 200 };
/** The clear space kept around a placed node, and the step of the search for a free spot. */
export const PLACE_GAP = 40;

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

export function nodeBox(n: Pick<CanvasNode, 'position' | 'width' | 'height' | 'measured'>): Box {
  return {
    x: n.position.x,
    y: n.position.y,
    width: n.measured?.width ?? n.width ?? NODE_SIZE.width,
    height: n.measured?.height ?? n.height ?? NODE_SIZE.height,
  };
}

const overlaps = (a: Box, b: Box, gap: number) =>
  a.x < b.x + b.width + gap && b.x < a.x + a.width + gap && a.y < b.y + b.height + gap && b.y < a.y + a.height + gap;

/**
 * The top-left corner nearest `want` where a box of `size` keeps `gap` clear of every node,
 * searched ring by ring outward in steps of `gap`; `want` itself when no ring within reach is free.
 */
export function freeSpot(
  nodes: readonly Pick<CanvasNode, 'position' | 'width' | 'height' | 'measured'>[],
  want: { x: number; y: number },
  size: { width: number; height: number },
  gap = PLACE_GAP,
  rings = 60,
): { x: number; y: number } {
  const boxes = nodes.map(nodeBox);
  const free = (x: number, y: number) => !boxes.some((b) => overlaps({ x, y, ...size }, b, gap));
  for (let r = 0; r <= rings; r++) {
    const ring: { x: number; y: number; d: number }[] = [];
    for (let i = -r; i <= r; i++) {
      for (let j = -r; j <= r; j++) {
        if (Math.max(Math.abs(i), Math.abs(j)) !== r) continue;
        ring.push({ x: want.x + i * gap, y: want.y + j * gap, d: i * i + j * j });
      }
    }
    // Of equally near spots, below before above, right before left.
    ring.sort((a, b) => a.d - b.d || b.y - a.y || b.x - a.x);
    const spot = ring.find((c) => free(c.x, c.y));
    if (spot) return { x: spot.x, y: spot.y };
  }
  return want;
}

/** The smallest box holding every node, or null for none. */
export function boundsOf(nodes: readonly Pick<CanvasNode, 'position' | 'width' | 'height' | 'measured'>[]): Box | null {
  if (nodes.length === 0) return null;
  const boxes = nodes.map(nodeBox);
  const x = Math.min(...boxes.map((b) => b.x));
  const y = Math.min(...boxes.map((b) => b.y));
  return {
    x,
    y,
    width: Math.max(...boxes.map((b) => b.x + b.width)) - x,
    height: Math.max(...boxes.map((b) => b.y + b.height)) - y,
  };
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
