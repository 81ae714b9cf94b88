// Building elements without markup strings: every text goes in as a text node, so whatever
// the agent or a test server sends is shown, never interpreted as HTML.

// el('td', { class: 'num' }, 'text', otherNode): attributes are set with setAttribute (never
// an event handler name), children are nodes or texts; null and undefined are skipped.
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (/^on/i.test(k)) throw new Error('no inline handlers');
    node.setAttribute(k, v === true ? '' : String(v));
  }
  append(node, children);
  return node;
}

export function append(node, children) {
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

export function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
  return node;
}

// A table: head is a list of column titles, rows lists of cells (text or nodes). The first
// column is a row title unless options.plain.
export function table(head, rows, options = {}) {
  const t = el('table', {class: options.class || 'data'});
  if (options.caption) t.append(el('caption', {}, options.caption));
  if (head) t.append(el('thead', {}, el('tr', {}, head.map((h) => el('th', {scope: 'col'}, h)))));
  const body = el('tbody');
  for (const r of rows) {
    body.append(el(
        'tr', {},
        r.map(
            (c, i) => i === 0 && !options.plain ? el('th', {scope: 'row'}, c) : el('td', {}, c))));
  }
  t.append(body);
  return t;
}

// A notice box's content: a title line and paragraphs; texts are code when wrapped in `…`.
export function fillNotice(box, kind, title, paragraphs = [], actions = []) {
  clear(box);
  box.hidden = false;
  box.dataset.kind = kind;
  box.append(el('strong', {class: 'notice-title'}, title));
  for (const p of paragraphs) box.append(el('p', {}, ...richText(p)));
  if (actions.length) box.append(el('div', {class: 'notice-actions'}, actions));
}

// Our own help texts mark commands with backquotes; an outside text comes as { plain: text }
// and is shown exactly as it is.
function richText(text) {
  if (typeof text === 'object' && text !== null) return [String(text.plain)];
  return String(text).split('`').map((part, i) => (i % 2 ? el('code', {}, part) : part));
}
