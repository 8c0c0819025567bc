// Bundled into the page by the browser tests before any page script runs: the fake core as the
// shell's bridge, reachable by the test as window.__fakeCore.
import { createFakeCore, type FakeCoreOptions } from './fake-core';

const w = window as unknown as { __FAKE_CORE_OPTIONS__?: FakeCoreOptions & { os?: object }; __fakeCore?: unknown };
const core = createFakeCore(w.__FAKE_CORE_OPTIONS__ ?? {});
w.__fakeCore = core;
Object.defineProperty(window, '__TAVRIN__', { value: core.bridge, writable: false, configurable: false });
if (w.__FAKE_CORE_OPTIONS__?.os) {
  Object.defineProperty(window, '__TAVRIN_OS__', { value: Object.freeze(w.__FAKE_CORE_OPTIONS__.os), writable: false });
}
