// What every node component relies on: the canvas creates it with its node's id and data,
// it changes the data only by a shallow patch through the canvas, sends live parameters also
// with "update_effect" (ignoring a failure: the patch reaches the core with the next reconcile
// or start), keeps only its own node's events and removes its listeners when destroyed.

import { IpcApi } from '$lib/core/ipc';
import type { Unlisten } from '$lib/core/shell';

export interface NodeComponentProps<D extends Record<string, unknown> = Record<string, unknown>> {
  id: string;
  data: D;
}

/** Merges a patch of keys into a node's data record (the canvas's node-data update). */
export type UpdateNodeData = (nodeId: string, patch: Record<string, unknown>) => void;

/** Patches the node's data and sends the same patch live; a failed live send is ignored. */
export function applyLivePatch(update: UpdateNodeData, nodeId: string, patch: Record<string, unknown>): void {
  update(nodeId, patch);
  IpcApi.updateEffect(nodeId, patch).catch(() => {});
}

/**
 * Subscribes to a core event; the returned function removes the subscription, also when it is
 * called before the registration was confirmed.
 */
export function onCoreEvent<P>(subscribe: (handler: (payload: P) => void) => Promise<Unlisten>, handler: (payload: P) => void): () => void {
  let unlisten: Unlisten | null = null;
  let gone = false;
  subscribe((payload) => {
    if (!gone) handler(payload);
  }).then(
    (u) => (gone ? u() : (unlisten = u)),
    () => {},
  );
  return () => {
    gone = true;
    unlisten?.();
  };
}

/** As `onCoreEvent`, keeping only the payloads of one node. */
export function onNodeEvent<P extends { nodeId: string }>(
  subscribe: (handler: (payload: P) => void) => Promise<Unlisten>,
  nodeId: string,
  handler: (payload: P) => void,
): () => void {
  return onCoreEvent<P>(subscribe, (payload) => {
    if (payload?.nodeId === nodeId) handler(payload);
  });
}
