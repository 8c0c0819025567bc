import { fireEvent, render } from '@testing-library/svelte';
import { afterEach, describe, expect, it } from 'vitest';
import { createFakeCore } from '../../../tests/kit/fake-core';
import { setBridge } from '$lib/core/shell';
import ReleaseNotes from './ReleaseNotes.svelte';
import { parseInline, parseReleaseNotes, type Block, type Inline } from './releaseNotes';

afterEach(() => setBridge(null));

const t = (text: string): Inline => ({ kind: 'text', text });

describe('release notes', () => {
  it.each<[string, Block[]]>([
    ['## Fixes\r\n- one\n* two\n1. first\n2) second', [
      { kind: 'heading', level: 2, content: [t('Fixes')] },
      { kind: 'list', ordered: false, items: [[t('one')], [t('two')]] },
      { kind: 'list', ordered: true, items: [[t('first')], [t('second')]] },
    ]],
    ['- a\n\n- b\nplain', [
      { kind: 'list', ordered: false, items: [[t('a')]] },
      { kind: 'list', ordered: false, items: [[t('b')]] },
      { kind: 'paragraph', content: [t('plain')] },
    ]],
    ['- a\n```\n# not a heading\n  - kept\n```\n####### seven', [
      { kind: 'list', ordered: false, items: [[t('a')]] },
      { kind: 'code', text: '# not a heading\n  - kept' },
      { kind: 'paragraph', content: [t('####### seven')] },
    ]],
    ['```\nopen at the end', [{ kind: 'code', text: 'open at the end' }]],
  ])('blocks of %j', (source, blocks) => {
    expect(parseReleaseNotes(source)).toEqual(blocks);
  });

  it.each([
    ['`a*b*` **bold** *it*', [{ kind: 'code', text: 'a*b*' }, t(' '), { kind: 'bold', text: 'bold' }, t(' '), { kind: 'italic', text: 'it' }]],
    ['see [docs](https://x.test/a) or (https://y.test/b)', [
      t('see '), { kind: 'link', text: 'docs', href: 'https://x.test/a' }, t(' or ('),
      { kind: 'link', text: 'https://y.test/b', href: 'https://y.test/b' }, t(')'),
    ]],
    ['[bad](javascript:alert(1)) ftp://z', [t('[bad](javascript:alert(1)) ftp://z')]],
  ])('inline pieces of %j', (source, pieces) => {
    expect(parseInline(source)).toEqual(pieces);
  });

  it('draws markup as text and opens links through the opener only', async () => {
    const core = createFakeCore({ answers: { 'plugin:opener|open_url': { value: null } } });
    setBridge(core.bridge);
    const { container } = render(ReleaseNotes, { source: '<img src=x onerror="window.hit=1"> [site](https://x.test/)' });
    expect(container.querySelector('img')).toBeNull();
    expect(container.textContent).toContain('<img src=x onerror="window.hit=1">');
    expect(container.querySelector('a')).toBeNull();
    await fireEvent.click(container.querySelector('button[data-href]')!);
    expect(core.callsOf('plugin:opener|open_url').map((c) => c.args.url)).toEqual(['https://x.test/']);
  });
});
