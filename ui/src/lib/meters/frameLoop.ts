// One animation-frame loop per mounted meter; the returned function ends it.

export function frameLoop(step: (now: number) => void): () => void {
  let id = 0;
  let running = true;
  const run = (now: number) => {
    if (!running) return;
    step(now);
    id = requestAnimationFrame(run);
  };
  id = requestAnimationFrame(run);
  return () => {
    running = false;
    cancelAnimationFrame(id);
  };
}

/** Resizes a canvas's backing store to its CSS size times the device pixel ratio. */
export function fitCanvas(canvas: HTMLCanvasElement, width: number, height: number): CanvasRenderingContext2D | null {
  const ratio = typeof devicePixelRatio === 'number' && devicePixelRatio > 0 ? devicePixelRatio : 1;
  const w = Math.max(1, Math.round(width * ratio));
  const h = Math.max(1, Math.round(height * ratio));
  if (canvas.width !== w) canvas.width = w;
  if (canvas.height !== h) canvas.height = h;
  const ctx = canvas.getContext('2d');
  ctx?.setTransform(ratio, 0, 0, ratio, 0, 0);
  return ctx;
}
