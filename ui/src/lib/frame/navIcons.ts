// The sidebar's icons: one per page, and the account's. Bundled constants only, drawn like the
// interface's other icons.

import { lineIcon } from '$lib/widgets/icons';

export const NavIcons = {
  pipelines: lineIcon('<rect x="1.5" y="2.5" width="4" height="4" rx="1"/><rect x="10.5" y="9.5" width="4" height="4" rx="1"/><path d="M5.5 4.5h2a2 2 0 0 1 2 2v3a2 2 0 0 0 2 2h-1"/>'),
  virtualDevices: lineIcon('<rect x="2" y="2.5" width="12" height="8" rx="1.5"/><path d="M5.5 13.5h5M8 10.5v3M5 6.5h1M7.5 5v3M10 6h1"/>'),
  guide: lineIcon('<path d="M2 3.5c2-1 4-1 6 .5v9.5c-2-1.5-4-1.5-6-.5z"/><path d="M14 3.5c-2-1-4-1-6 .5v9.5c2-1.5 4-1.5 6-.5z"/>'),
  logs: lineIcon('<rect x="2" y="2" width="12" height="12" rx="2"/><path d="M5 5.5h6M5 8h6M5 10.5h3.5"/>'),
  settings: lineIcon('<circle cx="8" cy="8" r="2"/><path d="M8 1.5v2M8 12.5v2M1.5 8h2M12.5 8h2M3.4 3.4l1.4 1.4M11.2 11.2l1.4 1.4M3.4 12.6l1.4-1.4M11.2 4.8l1.4-1.4"/>'),
  account: lineIcon('<circle cx="8" cy="5.5" r="2.75"/><path d="M2.5 14c.6-2.8 2.8-4.5 5.5-4.5s4.9 1.7 5.5 4.5"/>'),
} as const;
