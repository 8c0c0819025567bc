// The interface's own small icons, as SVG markup for the inline icon wrapper. Bundled constants
// only: markup from outside is never rendered as HTML.

/** A line drawing in the text colour on a `size`-unit grid, the way every icon here is drawn. */
export const lineIcon = (body: string, size = 16, strokeWidth = 1.5) =>
  `<svg viewBox="0 0 ${size} ${size}" fill="none" stroke="currentColor" stroke-width="${strokeWidth}" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${body}</svg>`;

export const Icons = {
  copy: lineIcon('<rect x="5.5" y="5.5" width="8" height="8" rx="1.5"/><path d="M10.5 5.5v-2a1 1 0 0 0-1-1h-6a1 1 0 0 0-1 1v6a1 1 0 0 0 1 1h2"/>'),
  check: lineIcon('<path d="m3 8.5 3.2 3L13 4.5"/>'),
  close: lineIcon('<path d="m4 4 8 8M12 4l-8 8"/>'),
  play: lineIcon('<path d="M5 3.5v9l7-4.5z" fill="currentColor"/>'),
  stop: lineIcon('<rect x="4" y="4" width="8" height="8" rx="1" fill="currentColor"/>'),
  plus: lineIcon('<path d="M8 3v10M3 8h10"/>'),
  bin: lineIcon('<path d="M2.5 4.5h11M6 4.5v-2h4v2M4 4.5l.7 9h6.6l.7-9M6.8 7v4M9.2 7v4"/>'),
  refresh: lineIcon('<path d="M13 8a5 5 0 1 1-1.5-3.6"/><path d="M13 2.5v3h-3"/>'),
  warning: lineIcon('<path d="M8 2 14.5 13.5h-13z"/><path d="M8 6.5v3M8 11.5v.01"/>'),
  error: lineIcon('<circle cx="8" cy="8" r="6"/><path d="m6 6 4 4M10 6l-4 4"/>'),
  folder: lineIcon('<path d="M1.5 4.5a1 1 0 0 1 1-1h3.5l1.5 1.5h6a1 1 0 0 1 1 1v6.5a1 1 0 0 1-1 1h-11a1 1 0 0 1-1-1z"/>'),
  rewind: lineIcon('<path d="M8 4 3 8l5 4zM14 4 9 8l5 4z"/>'),
  loop: lineIcon('<path d="M3 7V6a2 2 0 0 1 2-2h8l-2-2M13 9v1a2 2 0 0 1-2 2H3l2 2"/>'),
  paste: lineIcon('<rect x="3.5" y="3" width="9" height="11" rx="1.5"/><path d="M6 3V2h4v1"/>'),
  undo: lineIcon('<path d="M5.5 3 2.5 6l3 3"/><path d="M2.5 6h7a4 4 0 0 1 0 8h-3"/>'),
  redo: lineIcon('<path d="m10.5 3 3 3-3 3"/><path d="M13.5 6h-7a4 4 0 0 0 0 8h3"/>'),
  chevronDown: lineIcon('<path d="m4 6 4 4 4-4"/>'),
  eye: lineIcon('<path d="M1.5 8S4 3.5 8 3.5 14.5 8 14.5 8 12 12.5 8 12.5 1.5 8 1.5 8z"/><circle cx="8" cy="8" r="2"/>'),
  eyeOff: lineIcon('<path d="M6.6 3.7A6 6 0 0 1 8 3.5c4 0 6.5 4.5 6.5 4.5a11 11 0 0 1-1.7 2.2M4.2 4.9C2.5 6.1 1.5 8 1.5 8S4 12.5 8 12.5c1.2 0 2.3-.4 3.2-.9M6.6 6.6a2 2 0 0 0 2.8 2.8M2 2l12 12"/>'),
  command: lineIcon('<path d="M6 6V4.5A1.5 1.5 0 1 0 4.5 6H11.5A1.5 1.5 0 1 0 10 4.5V11.5A1.5 1.5 0 1 0 11.5 10H4.5A1.5 1.5 0 1 0 6 11.5z"/>'),
  success: lineIcon('<circle cx="8" cy="8" r="6"/><path d="m5.5 8.2 1.8 1.8 3.2-3.5"/>'),
  speaker: lineIcon('<path d="M3 6h2.5L9 3v10L5.5 10H3z"/><path d="M11.5 5.5a3.5 3.5 0 0 1 0 5"/>'),
  device: lineIcon('<rect x="2.5" y="3.5" width="11" height="9" rx="1.5"/><path d="M5.5 6.5v3M8 5.5v5M10.5 7v2"/>'),
  download: lineIcon('<path d="M8 2.5v8M4.5 7 8 10.5 11.5 7"/><path d="M2.5 13.5h11"/>'),
  send: lineIcon('<path d="M14 2 7 9"/><path d="M14 2 9.5 14 7 9 2 6.5z"/>'),
} as const;
