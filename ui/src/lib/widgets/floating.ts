// Floating popups: moved into the page's "overlays" container so no scrolling region clips
// them, and kept against their anchor (fixed positioning, flip, a 6 px shift inside the window)
// while the anchor moves, scrolls or changes size.

import { autoUpdate, computePosition, flip, offset, shift, type Placement } from '@floating-ui/dom';

export type { Placement } from '@floating-ui/dom';

export function overlayRoot(): HTMLElement {
  return document.getElementById('overlays') ?? document.body;
}

/** Svelte action: moves the element into the overlays container while it exists. */
export function portal(node: HTMLElement) {
  overlayRoot().appendChild(node);
  return {
    destroy() {
      node.remove();
    },
  };
}

export interface FloatOptions {
  anchor: Element;
  placement: Placement;
  offsetPx: number;
}

/** Svelte action: places the element against its anchor and follows it. */
export function floating(node: HTMLElement, options: FloatOptions) {
  let current = options;
  node.style.position = 'fixed';
  node.style.left = '0';
  node.style.top = '0';
  const place = async () => {
    const { x, y, placement } = await computePosition(current.anchor, node, {
      strategy: 'fixed',
      placement: current.placement,
      middleware: [offset(current.offsetPx), flip(), shift({ padding: 6 })],
    });
    // left/top rather than a transform: the popups animate their own transform.
    node.style.left = `${Math.round(x)}px`;
    node.style.top = `${Math.round(y)}px`;
    node.dataset.placement = placement;
  };
  let stop = autoUpdate(current.anchor, node, place);
  return {
    update(next: FloatOptions) {
      const anchorChanged = next.anchor !== current.anchor;
      current = next;
      if (anchorChanged) {
        stop();
        stop = autoUpdate(current.anchor, node, place);
      } else {
        void place();
      }
    },
    destroy() {
      stop();
    },
  };
}
