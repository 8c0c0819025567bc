// The guide's entries and its title bar's links.

export interface GuideEntry {
  title: string;
  clip: string;
  text: string;
}

export const GUIDE_ENTRIES: GuideEntry[] = [
  {
    title: 'Multi-select channels with Option',
    clip: '/wiki/alt_connect.mp4',
    text: 'Hold Option (Alt on Windows/Linux) while picking channels to select several at once, then drag them together as one connection.',
  },
  {
    title: 'Select, copy and paste nodes',
    clip: '/wiki/ctrl_copy_paste.mp4',
    text: 'Press Ctrl+A (Cmd+A) to select every node on the canvas. Copy with Ctrl+C and paste with Ctrl+V (Cmd on macOS) to duplicate the selection.',
  },
  {
    title: 'Box select with Shift',
    clip: '/wiki/shift_select.mp4',
    text: 'Hold Shift to switch the canvas into box-select mode, then drag a rectangle over the nodes you want to select.',
  },
  {
    title: 'Delete multiple connections at once',
    clip: '/wiki/shift_delete_edges.mp4',
    text: 'Hold Shift and click each connection you want to remove, then press Delete to drop them all at once.',
  },
];

// The keys as a Linux or Windows keyboard names them: Alt and Ctrl, with no Mac keys first.
const PC_ENTRIES: Record<string, Pick<GuideEntry, 'title' | 'text'>> = {
  '/wiki/alt_connect.mp4': {
    title: 'Multi-select channels with Alt',
    text: 'Hold Alt while picking channels to select several at once, then drag them together as one connection.',
  },
  '/wiki/ctrl_copy_paste.mp4': {
    title: 'Select, copy and paste nodes',
    text: 'Press Ctrl+A to select every node on the canvas. Copy with Ctrl+C and paste with Ctrl+V to duplicate the selection.',
  },
};

/** The entries in the words of the platform's keyboard. */
export function guideEntries(platform: string): GuideEntry[] {
  if (platform !== 'linux' && platform !== 'windows') return GUIDE_ENTRIES;
  return GUIDE_ENTRIES.map((entry) => ({ ...entry, ...PC_ENTRIES[entry.clip] }));
}

// Windows has no virtual devices page. The guide goes by the one name the sidebar gives it.
export function guideLinks(platform: string): { label: string; href: string }[] {
  return [
    { label: 'Pipelines', href: '/' },
    ...(platform === 'windows' ? [] : [{ label: 'Virtual devices', href: '/virtual-devices' }]),
    { label: 'Guide', href: '/wiki' },
    { label: 'Settings', href: '/settings' },
  ];
}

export interface ClipSource {
  src: string;
  type: string;
}

export interface ClipPlayer {
  canPlayType(type: string): string;
  /** Shows the media at `url`; resolves once its first frame has loaded, rejects when it cannot be played. */
  show(url: string): Promise<void>;
}

// WebKitGTK's media player loads only web, file, data and blob addresses, not the shell's own
// scheme: the clip is fetched from the assets and played from a blob. The sources are tried in
// order, skipping types the player says it cannot play; resolves to the one that plays.
export async function playFirstPlayable(
  player: ClipPlayer,
  sources: ClipSource[],
  get: typeof fetch = fetch,
  toUrl: (blob: Blob) => string = (blob) => URL.createObjectURL(blob),
): Promise<ClipSource | null> {
  for (const source of sources) {
    if (!player.canPlayType(source.type)) continue;
    try {
      const response = await get(source.src);
      if (!response.ok) continue;
      await player.show(toUrl(await response.blob()));
      return source;
    } catch {
      // the next source
    }
  }
  return null;
}

// Addresses the web view's media player loads itself.
export const playsDirectly = (protocol: string) => ['http:', 'https:', 'file:'].includes(protocol);
