// Core errors told where they happen: which nodes of the graph a core text names, and the text
// with each node id replaced by the node's label. Also the cycle test the canvas runs while a
// cable is dragged, so a cycle is refused before the core has to reject it.

import { NodeKindRegistry, isNodeKind } from '$lib/nodes/NodeKindRegistry';

export interface NamedNode {
  id: string;
  type: string;
  data?: Record<string, unknown>;
}

const ID_CHAR = /[A-Za-z0-9_-]/;

/** Where `id` stands in `text` as a whole word. */
function wordAt(text: string, id: string): number[] {
  const found: number[] = [];
  if (!id) return found;
  for (let at = text.indexOf(id); at >= 0; at = text.indexOf(id, at + id.length)) {
    const before = at > 0 ? text[at - 1] : '';
    const after = text[at + id.length] ?? '';
    if (!ID_CHAR.test(before) && !ID_CHAR.test(after)) found.push(at);
  }
  return found;
}

export function nodeLabel(node: NamedNode): string {
  return isNodeKind(node.type) ? NodeKindRegistry[node.type].label : node.type;
}

/**
 * The nodes a core text is about, in the order the text names them: a node whose id stands in
 * it as a word, or, failing that, a device node whose device id it quotes.
 */
export function namedNodes(text: string, nodes: readonly NamedNode[]): NamedNode[] {
  const byId = nodes
    .map((n) => ({ n, at: wordAt(text, n.id)[0] ?? -1 }))
    .filter((x) => x.at >= 0)
    .sort((a, b) => a.at - b.at)
    .map((x) => x.n);
  if (byId.length > 0) return byId;
  return nodes.filter((n) => typeof n.data?.deviceId === 'string' && n.data.deviceId !== '' && text.includes(`"${n.data.deviceId}"`));
}

/** The text with every node id it names replaced by that node's label in quotes. */
export function labelledText(text: string, nodes: readonly NamedNode[]): string {
  let out = text;
  // Longer ids first, so an id that contains another is replaced whole.
  for (const n of [...nodes].sort((a, b) => b.id.length - a.id.length)) {
    const spots = wordAt(out, n.id);
    for (const at of spots.reverse()) out = out.slice(0, at) + `"${nodeLabel(n)}"` + out.slice(at + n.id.length);
  }
  return out;
}

// A collaborator node is two roles to the core, a receiver and a sender: no path runs through it.
const SPLIT_KINDS = new Set(['webRtcCollaborator']);

/** Whether a cable from `source` to `target` closes a loop over the existing cables. */
export function makesCycle(
  edges: readonly { source: string; target: string }[],
  kinds: ReadonlyMap<string, string>,
  source: string,
  target: string,
): boolean {
  if (source === target) return !SPLIT_KINDS.has(kinds.get(source) ?? '');
  const next = new Map<string, string[]>();
  for (const e of edges) {
    const list = next.get(e.source);
    if (list) list.push(e.target);
    else next.set(e.source, [e.target]);
  }
  // A loop exists when `source` can already be reached from `target`.
  const seen = new Set<string>([target]);
  const stack = [target];
  while (stack.length > 0) {
    const at = stack.pop()!;
    if (at === source) return true;
    if (SPLIT_KINDS.has(kinds.get(at) ?? '')) continue;
    for (const t of next.get(at) ?? []) {
      if (!seen.has(t)) {
        seen.add(t);
        stack.push(t);
      }
    }
  }
  return false;
}
