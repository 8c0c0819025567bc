// At most one delivery per animation frame, the last value winning; flush delivers at once.

export interface FrameThrottle<T> {
  push(value: T): void;
  flush(): void;
  cancel(): void;
}

export function frameThrottle<T>(
  deliver: (value: T) => void,
  request: (cb: FrameRequestCallback) => number = (cb) => requestAnimationFrame(cb),
  cancelFrame: (id: number) => void = (id) => cancelAnimationFrame(id),
): FrameThrottle<T> {
  let frame: number | null = null;
  let pending: { value: T } | null = null;
  const run = () => {
    frame = null;
    const p = pending;
    pending = null;
    if (p) deliver(p.value);
  };
  return {
    push(value) {
      pending = { value };
      if (frame === null) frame = request(run);
    },
    flush() {
      if (frame !== null) cancelFrame(frame);
      run();
    },
    cancel() {
      if (frame !== null) cancelFrame(frame);
      frame = null;
      pending = null;
    },
  };
}
