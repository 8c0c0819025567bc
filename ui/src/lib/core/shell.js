// The page side of the desktop shell: one call and one subscription primitive over the bridge
// that the shell injects as window.__TAVRIN__. Everything else in the interface goes through
// ipc.js. Tests and the preview build put a fake bridge in its place with setBridge().

let override = null;

/** Replaces the shell's bridge (null restores it). */
export function setBridge(bridge) {
  override = bridge;
}

function bridge() {
  const b = override ?? (typeof window !== 'undefined' ? window.__TAVRIN__ : undefined);
  if (!b) throw new Error('the desktop shell bridge is not available');
  return b;
}

/**
 * Calls a command of the core or of a shell plugin. The promise settles as the shell answers:
 * the command's JSON result, or a rejection with the core's error text.
 */
export function invoke(cmd, args = {}) {
  try {
    return bridge().invoke(cmd, args);
  } catch (e) {
    return Promise.reject(e);
  }
}

/**
 * Registers `handler` for the event `name`, for any window target. The handler gets the
 * payload only. Resolves to the function that removes the registration.
 */
export async function listen(name, handler) {
  const b = bridge();
  const id = await b.listen(name, (event) => handler(event.payload));
  let done = false;
  return () => {
    if (done) return;
    done = true;
    b.unlisten(name, id);
  };
}
