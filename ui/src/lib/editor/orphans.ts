// Cables whose handle is no longer shown: where to draw them and what to tell the user.

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}
export interface Point {
  x: number;
  y: number;
}

export type CableEnd = { kind: 'handle'; point: Point } | { kind: 'node'; nodeId: string; rect: Rect };

export interface BrokenCable {
  id: string;
  from: Point;
  to: Point;
  mid: Point;
  nodeEnds: { nodeId: string; rect: Rect }[];
}

export interface AffectedNode {
  nodeId: string;
  rect: Rect;
  count: number;
  device: boolean;
}

export const ORPHAN_PUSH = 5;

const centre = (r: Rect): Point => ({ x: r.x + r.w / 2, y: r.y + r.h / 2 });

/** Where the line from the rectangle's centre towards `toward` leaves it, pushed outward. */
export function exitPoint(rect: Rect, toward: Point, push = ORPHAN_PUSH): Point {
  const c = centre(rect);
  const dx = toward.x - c.x;
  const dy = toward.y - c.y;
  if (dx === 0 && dy === 0) return c;
  const tx = dx !== 0 ? rect.w / 2 / Math.abs(dx) : Infinity;
  const ty = dy !== 0 ? rect.h / 2 / Math.abs(dy) : Infinity;
  const t = Math.min(tx, ty);
  const len = Math.hypot(dx, dy);
  return { x: c.x + dx * t + (dx / len) * push, y: c.y + dy * t + (dy / len) * push };
}

const endAnchor = (end: CableEnd): Point => (end.kind === 'handle' ? end.point : centre(end.rect));

/** The broken cable, or null when both ends are drawable handles or an end is missing. */
export function brokenCable(id: string, source: CableEnd | null, target: CableEnd | null): BrokenCable | null {
  if (!source || !target) return null;
  if (source.kind === 'handle' && target.kind === 'handle') return null;
  const from = source.kind === 'handle' ? source.point : exitPoint(source.rect, endAnchor(target));
  const to = target.kind === 'handle' ? target.point : exitPoint(target.rect, endAnchor(source));
  const nodeEnds = [source, target].flatMap((e) => (e.kind === 'node' ? [{ nodeId: e.nodeId, rect: e.rect }] : []));
  return { id, from, to, mid: { x: (from.x + to.x) / 2, y: (from.y + to.y) / 2 }, nodeEnds };
}

export function affectedNodes(cables: readonly BrokenCable[], isDevice: (nodeId: string) => boolean): AffectedNode[] {
  const byNode = new Map<string, AffectedNode>();
  for (const c of cables)
    for (const end of c.nodeEnds) {
      const hit = byNode.get(end.nodeId);
      if (hit) hit.count++;
      else byNode.set(end.nodeId, { nodeId: end.nodeId, rect: end.rect, count: 1, device: isDevice(end.nodeId) });
    }
  return [...byNode.values()];
}

export function orphanNote(count: number, device: boolean): string {
  const one = count === 1;
  const head = `${one ? 'A cable is' : `${count} cables are`} still plugged in here, but there is nowhere to take ${one ? 'it' : 'them'} right now.`;
  const advice = device
    ? 'Pick a device with enough channels, or remove the'
    : 'This node passes channels through, so its outputs disappear once its input is disconnected. Feed it again, or remove the';
  return `${head} ${advice} ${one ? 'cable' : 'cables'}.`;
}
