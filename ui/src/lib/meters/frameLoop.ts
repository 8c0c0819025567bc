// Animation-frame loops that take frames only while something moves: a step returns true while
// it has more to draw, and a still loop sleeps until something wakes it (a meter event, a resize).

export interface FrameLoop {
  /** Ends the loop. */
  (): void;
  /** Asks for a frame; does nothing while one is already asked for. */
  wake(): void;
}

export function frameLoop(step: (now: number) => boolean): FrameLoop {
  let id = 0;
  let asked = false;
  let running = true;
  const run = (now: number) => {
    asked = false;
    if (!running) return;
    if (step(now)) wake();
  };
  const wake = () => {
    if (!running || asked) return;
    asked = true;
    id = requestAnimationFrame(run);
  };
  const stop = (() => {
    running = false;
    if (asked) cancelAnimationFrame(id);
    asked = false;
  }) as FrameLoop;
  stop.wake = wake;
  wake();
  return stop;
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
