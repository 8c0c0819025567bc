// The public environment module is read at run time from /_app/env.js; the interface sets none.
import { env } from '$env/dynamic/public';

// Rendered in the web view only: no server rendering, no prerendered pages.
export const ssr = false;
export const prerender = false;

export function load() {
  return { publicEnv: env };
}
