import { afterEach, describe, expect, it, vi } from 'vitest';
import { frameLoop } from './frameLoop';

describe('frameLoop', () => {
  const frames: FrameRequestCallback[] = [];
  const next = () => frames.splice(0).forEach((f) => f(0));
  vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => frames.push(f));
  vi.stubGlobal('cancelAnimationFrame', () => frames.splice(0));
  afterEach(() => void frames.splice(0));

  it('takes frames only while the step says it moves, wakes once however often asked, and none after the end', () => {
    let moving = 2;
    const step = vi.fn(() => moving-- > 0);
    const loop = frameLoop(step);
    for (let i = 0; i < 5; i++) next();
    expect(step).toHaveBeenCalledTimes(3);
    expect(frames).toHaveLength(0);
    loop.wake();
    loop.wake();
    expect(frames).toHaveLength(1);
    next();
    expect(step).toHaveBeenCalledTimes(4);
    loop.wake();
    loop();
    next();
    loop.wake();
    expect([step.mock.calls.length, frames.length]).toEqual([4, 0]);
  });
});
