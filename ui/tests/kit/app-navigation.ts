// The router's navigation for components tested outside the router: `goto` moves the page state
// of tests/kit/app-state to the address.
import { page } from './app-state.svelte';

export async function goto(url: string | URL): Promise<void> {
  page.url = new URL(url, page.url);
}
