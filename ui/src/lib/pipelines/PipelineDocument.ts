// The stored form of a pipeline, its workspace scope, and reading a stored value as a document
// (the one migration, to version 1, and the removal of edges into missing nodes).

import { defaultNodeData, isNodeKind } from '$lib/nodes/NodeKindRegistry';

export const CURRENT_VERSION = 1;

export interface PipelineNode {
  id: string;
  kind: string;
  position: { x: number; y: number };
  data?: Record<string, unknown>;
  width?: number;
  height?: number;
  [key: string]: unknown;
}

export interface PipelineEdge {
  id: string;
  source: string;
  target: string;
  sourceHandle?: string | null;
  targetHandle?: string | null;
  [key: string]: unknown;
}

export interface PipelineDocument {
  id: string;
  name: string;
  nodes: PipelineNode[];
  edges: PipelineEdge[];
  createdAt: number;
  updatedAt: number;
  version: number;
}

export interface PipelineSnapshot {
  takenAt: number;
  pipeline: PipelineDocument;
}

export interface PipelineScope {
  organizationId: string;
  teamId: string;
}

export const LOCAL_SCOPE_ID = '__local__';
export const LOCAL_SCOPE: Readonly<PipelineScope> = Object.freeze({
  organizationId: LOCAL_SCOPE_ID,
  teamId: LOCAL_SCOPE_ID,
});

const isRecord = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);

/** The value as a scope (fields trimmed), or null when either field is not a non-empty text. */
export function toScope(value: unknown): PipelineScope | null {
  if (!isRecord(value)) return null;
  const { organizationId, teamId } = value;
  if (typeof organizationId !== 'string' || typeof teamId !== 'string') return null;
  const org = organizationId.trim();
  const team = teamId.trim();
  return org && team ? { organizationId: org, teamId: team } : null;
}

export function sameScope(a: PipelineScope | null, b: PipelineScope | null): boolean {
  return !!a && !!b && a.organizationId === b.organizationId && a.teamId === b.teamId;
}

export function isLocalScope(scope: PipelineScope): boolean {
  return sameScope(scope, LOCAL_SCOPE);
}

export function isPipelineDocument(value: unknown): value is PipelineDocument {
  return (
    isRecord(value) &&
    typeof value.id === 'string' &&
    typeof value.name === 'string' &&
    Array.isArray(value.nodes) &&
    Array.isArray(value.edges) &&
    typeof value.createdAt === 'number' &&
    typeof value.updatedAt === 'number'
  );
}

export function documentVersion(document: { version?: unknown }): number {
  return typeof document.version === 'number' && !Number.isNaN(document.version) ? document.version : 0;
}

/** Saved by a newer build: shown read-only and never started automatically. */
export function isNewerVersion(document: { version?: unknown }): boolean {
  return documentVersion(document) > CURRENT_VERSION;
}

/** The document without edges whose source or target is no node of it; unchanged when none. */
export function removeDanglingEdges<D extends PipelineDocument>(document: D): D {
  const ids = new Set(document.nodes.map((n) => n?.id));
  const edges = document.edges.filter((e) => ids.has(e?.source) && ids.has(e?.target));
  return edges.length === document.edges.length ? document : { ...document, edges };
}

const CHANNEL = /^ch\d+$/;
const isChannel = (handle: unknown): handle is string => typeof handle === 'string' && CHANNEL.test(handle);

function migrateNode(node: PipelineNode): PipelineNode {
  const stored = isRecord(node.data) ? node.data : null;
  // A kind without a default record keeps its data as stored: nothing of the user's is dropped.
  if (!isNodeKind(node.kind)) return node;
  return { ...node, data: { ...defaultNodeData(node.kind), ...(stored ?? {}) } };
}

function migrateEdge(edge: PipelineEdge): PipelineEdge[] {
  const { sourceHandle, targetHandle } = edge;
  if (isChannel(sourceHandle) || isChannel(targetHandle)) {
    return [
      {
        ...edge,
        sourceHandle: isChannel(sourceHandle) ? sourceHandle : (targetHandle as string),
        targetHandle: isChannel(targetHandle) ? targetHandle : (sourceHandle as string),
      },
    ];
  }
  if (targetHandle) return [{ ...edge, sourceHandle: 'ch1', targetHandle }];
  return [1, 2].map((n) => ({ ...edge, id: `${edge.id}-ch${n}`, sourceHandle: `ch${n}`, targetHandle: `ch${n}` }));
}

// Each migration lifts a document to its target version.
const MIGRATIONS: { target: number; apply: (d: PipelineDocument) => PipelineDocument }[] = [
  {
    target: 1,
    apply: (d) => ({ ...d, nodes: d.nodes.map(migrateNode), edges: d.edges.flatMap(migrateEdge) }),
  },
];

/**
 * A stored value as the interface uses it: null when it is no document; a newer build's document
 * as stored; otherwise migrated to the current version without edges into missing nodes.
 */
export function readPipelineDocument(value: unknown): PipelineDocument | null {
  if (!isPipelineDocument(value)) return null;
  const version = documentVersion(value);
  if (version > CURRENT_VERSION) return value;
  let document: PipelineDocument = value;
  for (const migration of MIGRATIONS) {
    if (migration.target > version) document = migration.apply(document);
  }
  return removeDanglingEdges({ ...document, version: CURRENT_VERSION });
}
