// The node kinds' icons: monochrome line drawings on a 16-unit grid in the text colour.

import { lineIcon } from '$lib/widgets/icons';

const svg = (body: string) => lineIcon(body, 16, 1.4);

export const NodeIcons = {
  microphone: svg('<rect x="5.5" y="1.5" width="5" height="8" rx="2.5"/><path d="M3 7.5a5 5 0 0 0 10 0M8 12.5v2M5.5 14.5h5"/>'),
  soundBars: svg('<circle cx="8" cy="8" r="6.5"/><path d="M5 7v2M6.8 5.5v5M8.6 4.5v7M10.4 6v4"/>'),
  appGrid: svg('<rect x="2" y="2" width="5" height="5" rx="1"/><rect x="9" y="2" width="5" height="5" rx="1"/><rect x="2" y="9" width="5" height="5" rx="1"/><rect x="9" y="9" width="5" height="5" rx="1"/>'),
  musicNote: svg('<path d="M6 12V3l7-1.5v9"/><circle cx="4.5" cy="12" r="1.8"/><circle cx="11.5" cy="10.5" r="1.8"/>'),
  speaker: svg('<path d="M2 6h2.5L8 3v10L4.5 10H2z"/><path d="M10.5 5.5a3.5 3.5 0 0 1 0 5M12.5 3.5a6.3 6.3 0 0 1 0 9"/>'),
  document: svg('<path d="M4 1.5h5.5L12.5 4.5v10H4z"/><path d="M9.5 1.5v3h3"/>'),
  trendUp: svg('<path d="M1.5 12.5 6 8l3 3 5.5-6.5"/><path d="M10.5 4.5h4v4"/>'),
  speakerMuted: svg('<path d="M2 6h2.5L8 3v10L4.5 10H2z"/><path d="m10.5 6 4 4M14.5 6l-4 4"/>'),
  faders: svg('<path d="M2 5h12M2 11h12"/><circle cx="5.5" cy="5" r="1.6" fill="currentColor"/><circle cx="10.5" cy="11" r="1.6" fill="currentColor"/>'),
  sCurve: svg('<path d="M1.5 13.5C6 13.5 5 2.5 14.5 2.5"/>'),
  sliders: svg('<path d="M5 2v12M11 2v12"/><circle cx="5" cy="10" r="1.6" fill="currentColor"/><circle cx="11" cy="5.5" r="1.6" fill="currentColor"/>'),
  risingBars: svg('<path d="M3.5 14V10M8 14V6M12.5 14V2"/>'),
  gauge: svg('<path d="M2 11.5a6 6 0 1 1 12 0"/><path d="m8 11.5 3-4"/><circle cx="8" cy="11.5" r="0.8" fill="currentColor"/>'),
  pulse: svg('<path d="M1 8h3l1.5-4.5 3 9L10 8h5"/>'),
  ceiling: svg('<path d="M1.5 3.5h13" stroke-dasharray="2 1.5"/><path d="M1.5 13c2-7 3-7.5 4-7.5h5c1 0 2 .5 4 7.5"/>'),
  transferCurve: svg('<path d="M2 14 7 8.5c2-1.5 4.5-2.5 7-3"/><path d="M7 14V2" stroke-dasharray="2 1.5"/>'),
  rectPulse: svg('<path d="M1 12h3.5V4h7v8H15"/>'),
  decayingLines: svg('<path d="M1.5 14h13M3 14V3M6.5 14V6M10 14V9M13.5 14v-2.5"/>'),
  arcs: svg('<path d="M6 11a2 2 0 0 1 4 0M4 11a4 4 0 0 1 8 0M2 11a6 6 0 0 1 12 0"/>'),
  wand: svg('<path d="m2 14 8-8M9 5l2 2"/><path d="M12 1.5v2M11 2.5h2M14 5.5v2M13 6.5h2M6.5 1.5v1.5M5.75 2.25h1.5"/>'),
  eraseKey: svg('<path d="M5 3h9.5v10H5L1.5 8z"/><path d="m7.5 6 4 4M11.5 6l-4 4"/>'),
  plug: svg('<path d="M5.5 1.5v3M10.5 1.5v3M3.5 4.5h9V7a4.5 4.5 0 0 1-9 0zM8 11.5v3"/>'),
  people: svg('<circle cx="5.5" cy="5" r="2.2"/><circle cx="11.5" cy="5.5" r="1.8"/><path d="M1.5 13.5a4 4 0 0 1 8 0M9.5 10a3.2 3.2 0 0 1 5 3.5"/>'),
  arrowDownLine: svg('<path d="M8 1.5v9M4.5 7 8 10.5 11.5 7M2 14h12"/>'),
  arrowUpLine: svg('<path d="M8 11V2M4.5 5.5 8 2l3.5 3.5M2 14h12"/>'),
} as const;
