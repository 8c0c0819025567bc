// The router's page state for components tested outside the router: the route "/" unless a test
// sets another address.
export const page = $state({ url: new URL('tavrin://localhost/') });
