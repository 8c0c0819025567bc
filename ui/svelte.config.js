import adapter from '@sveltejs/adapter-static';

/** @type {import('@sveltejs/kit').Config} */
export default {
  kit: {
    // A single-page interface: every path that is not a file falls back to index.html, and the
    // router opens the route.
    adapter: adapter({ pages: 'build', assets: 'build', fallback: 'index.html', strict: false }),
    // The build identifier the router compares with /_app/version.json; fixed so that two builds of
    // the same sources give the same asset table.
    version: { name: '1787244407927', pollInterval: 0 },
    output: { bundleStrategy: 'split' },
  },
};
