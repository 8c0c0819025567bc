// An error that escapes a page's loading or rendering goes to the web view's console.
export function handleError({ error }) {
  console.error(error);
}
