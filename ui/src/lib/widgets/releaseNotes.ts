// A small Markdown subset for release notes, read into plain data: the notes come from the
// internet, so they are drawn as text nodes and links, never as HTML.

export type Inline =
  | { kind: 'text'; text: string }
  | { kind: 'code'; text: string }
  | { kind: 'bold'; text: string }
  | { kind: 'italic'; text: string }
  | { kind: 'link'; text: string; href: string };

export type Block =
  | { kind: 'heading'; level: number; content: Inline[] }
  | { kind: 'paragraph'; content: Inline[] }
  | { kind: 'list'; ordered: boolean; items: Inline[][] }
  | { kind: 'code'; text: string };

const FENCE = /^\s*```/;
const HEADING = /^(#{1,6})\s+(.+)$/;
const BULLET = /^\s*[-*+]\s+(.+)$/;
const NUMBERED = /^\s*\d+[.)]\s+(.+)$/;

// One alternative per inline form, in the order they win at a place.
const INLINE = /`([^`]+)`|\*\*([^*]+)\*\*|\*([^*\n]+)\*|\[([^\]]*)\]\((https?:\/\/[^)\s]+)\)|(https?:\/\/[^\s<)]+)/g;

export function parseInline(text: string): Inline[] {
  const out: Inline[] = [];
  let last = 0;
  for (const m of text.matchAll(INLINE)) {
    if (m.index > last) out.push({ kind: 'text', text: text.slice(last, m.index) });
    if (m[1] !== undefined) out.push({ kind: 'code', text: m[1] });
    else if (m[2] !== undefined) out.push({ kind: 'bold', text: m[2] });
    else if (m[3] !== undefined) out.push({ kind: 'italic', text: m[3] });
    else if (m[5] !== undefined) out.push({ kind: 'link', text: m[4], href: m[5] });
    else out.push({ kind: 'link', text: m[6], href: m[6] });
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push({ kind: 'text', text: text.slice(last) });
  return out;
}

export function parseReleaseNotes(source: string): Block[] {
  const blocks: Block[] = [];
  let list: Extract<Block, { kind: 'list' }> | null = null;
  let code: string[] | null = null;
  for (const line of source.replace(/\r\n/g, '\n').split('\n')) {
    if (FENCE.test(line)) {
      if (code) {
        blocks.push({ kind: 'code', text: code.join('\n') });
        code = null;
      } else {
        code = [];
        list = null;
      }
      continue;
    }
    if (code) {
      code.push(line);
      continue;
    }
    const bullet = BULLET.exec(line);
    const numbered = bullet ? null : NUMBERED.exec(line);
    if (bullet || numbered) {
      const ordered = numbered !== null;
      const content = parseInline((bullet ?? numbered)![1]);
      if (list && list.ordered === ordered) list.items.push(content);
      else blocks.push((list = { kind: 'list', ordered, items: [content] }));
      continue;
    }
    list = null;
    if (line.trim() === '') continue;
    const heading = HEADING.exec(line);
    if (heading) blocks.push({ kind: 'heading', level: heading[1].length, content: parseInline(heading[2]) });
    else blocks.push({ kind: 'paragraph', content: parseInline(line) });
  }
  if (code) blocks.push({ kind: 'code', text: code.join('\n') });
  return blocks;
}
