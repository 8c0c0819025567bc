import { describe, expect, it } from 'vitest';
import { GUIDE_ENTRIES, guideEntries, guideLinks, playFirstPlayable, type ClipPlayer } from './guide';

describe('the guide in the words of the keyboard', () => {
  it('on Linux and Windows names Alt and Ctrl only; elsewhere keeps the Mac keys', () => {
    for (const platform of ['linux', 'windows']) {
      const texts = guideEntries(platform).map((e) => `${e.title} ${e.text}`).join(' ');
      expect(texts).not.toMatch(/Option|Cmd|macOS|Windows\/Linux/);
      expect(guideEntries(platform)[0].text).toMatch(/^Hold Alt while picking channels/);
      expect(guideEntries(platform).map((e) => e.clip)).toEqual(GUIDE_ENTRIES.map((e) => e.clip));
    }
    expect(guideEntries('macos')).toBe(GUIDE_ENTRIES);
    expect(guideLinks('linux').find((l) => l.href === '/wiki')?.label).toBe('Guide');
  });
});

describe('the guide title bar links', () => {
  it.each([
    ['linux', ['/', '/virtual-devices', '/wiki', '/settings']],
    ['macos', ['/', '/virtual-devices', '/wiki', '/settings']],
    ['windows', ['/', '/wiki', '/settings']],
  ])('on %s', (platform, hrefs) => {
    expect(guideLinks(platform).map((l) => l.href)).toEqual(hrefs);
  });
});

describe('playing a clip from its assets', () => {
  const SOURCES = [
    { src: '/wiki/a.mp4', type: 'video/mp4' },
    { src: '/wiki/a.webm', type: 'video/webm' },
  ];
  const file = (path: string) => new Blob([path]);

  // A player that plays the types in `plays` and refuses the blobs of the paths in `broken`.
  function player(plays: string[], broken: string[] = []) {
    const shown: string[] = [];
    const p: ClipPlayer = {
      canPlayType: (t) => (plays.includes(t) ? 'maybe' : ''),
      show: async (url) => {
        shown.push(url);
        if (broken.includes(url)) throw new Error('not playable');
      },
    };
    return { p, shown };
  }
  const fetched: string[] = [];
  const get = (async (path: string) => {
    fetched.push(path);
    return path.includes('missing') ? new Response(null, { status: 404 }) : new Response(file(path));
  }) as typeof fetch;
  // The n-th blob made is "blob:n".
  let made = 0;
  const toUrl = () => `blob:${made++}`;

  it.each([
    ['the MP4 when it plays', ['video/mp4', 'video/webm'], [], '/wiki/a.mp4', ['/wiki/a.mp4']],
    ['the WebM without H.264', ['video/webm'], [], '/wiki/a.webm', ['/wiki/a.webm']],
    ['the WebM when the MP4 fails to load', ['video/mp4', 'video/webm'], ['blob:0'], '/wiki/a.webm', ['/wiki/a.mp4', '/wiki/a.webm']],
    ['nothing when neither plays', [], [], null, []],
  ])('%s', async (_, plays, broken, chosen, paths) => {
    fetched.length = 0;
    made = 0;
    const { p } = player(plays as string[], broken as string[]);
    expect((await playFirstPlayable(p, SOURCES, get, toUrl))?.src ?? null).toBe(chosen);
    expect(fetched).toEqual(paths);
  });

  it('skips a source whose asset is missing', async () => {
    made = 0;
    const { p, shown } = player(['video/mp4', 'video/webm']);
    const sources = [{ src: '/wiki/missing.mp4', type: 'video/mp4' }, SOURCES[1]];
    expect(await playFirstPlayable(p, sources, get, toUrl)).toEqual(SOURCES[1]);
    expect(shown).toEqual(['blob:0']);
  });
});
