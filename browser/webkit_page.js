// Runs in a WebKitGTK page through WebDriver's "execute script": resolves a
// Playwright selector (CSS parts joined by " >> ", "nth=N") and performs one
// step of an operation. Called with (selector, op); answers
// {n: matches, done, value, error}; "done" false means "not yet, poll again".
const selector = arguments[0], op = arguments[1];
if (op.kind === 'load') return {n: 0, done: document.readyState === 'complete'};

function split(s) {
  const parts = [];
  let quote = null, start = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (quote) {
      if (c === '\\') i++;
      else if (c === quote) quote = null;
    } else if (c === '"' || c === "'") {
      quote = c;
    } else if (s.startsWith(' >> ', i)) {
      parts.push(s.slice(start, i));
      start = i + 4;
      i += 3;
    }
  }
  parts.push(s.slice(start));
  return parts.map(p => p.trim());
}

function resolve(s) {
  let found = [document];
  for (let part of split(s)) {
    const nth = /^nth=(-?\d+)$/.exec(part);
    if (nth) {
      let i = Number(nth[1]);
      if (i < 0) i += found.length;
      found = i >= 0 && i < found.length ? [found[i]] : [];
      continue;
    }
    if (part.startsWith('css=')) part = part.slice(4);
    const seen = new Set();
    for (const root of found)
      for (const e of root.querySelectorAll(part)) seen.add(e);
    found = [...seen];
    if (found.length > 1)
      found.sort((a, b) =>
          a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_PRECEDING ? 1 : -1);
  }
  return found;
}

function visible(e) {
  const style = getComputedStyle(e);
  if (style.display === 'contents') {
    for (let c = e.firstChild; c; c = c.nextSibling) {
      if (c.nodeType === Node.ELEMENT_NODE && visible(c)) return true;
      if (c.nodeType === Node.TEXT_NODE) {
        const r = document.createRange();
        r.selectNode(c);
        const box = r.getBoundingClientRect();
        if (box.width > 0 && box.height > 0) return true;
      }
    }
    return false;
  }
  const details = e.closest('details,summary');
  if (details && details !== e && details.nodeName === 'DETAILS' && !details.open)
    return false;
  if (style.visibility !== 'visible') return false;
  const box = e.getBoundingClientRect();
  return box.width > 0 && box.height > 0;
}

function enabled(e) {
  return !e.matches(':disabled') && !e.closest('[aria-disabled="true"]');
}

const els = resolve(selector);
const n = els.length;
switch (op.kind) {
  case 'count': return {n, done: true, value: n};
  case 'texts': return {n, done: true, value: els.map(e => e.textContent || '')};
  case 'innerTexts':
    return {n, done: true,
            value: els.map(e => e instanceof HTMLElement ? e.innerText : '')};
  case 'wait': {
    // Not strict: any number may match. Visible: one match is; hidden: no
    // match is.
    const done = op.state === 'attached' ? n > 0
               : op.state === 'detached' ? n === 0
               : op.state === 'visible' ? els.some(visible)
               : !els.some(visible);
    return {n, done, lenient: true};
  }
}
if (n !== 1) return {n};
const e = els[0];
switch (op.kind) {
  case 'text': return {n, done: true, value: e.textContent || ''};
  case 'innerText':
    if (!(e instanceof HTMLElement)) return {n, error: 'Node is not an HTMLElement'};
    return {n, done: true, value: e.innerText};
  case 'inputValue':
    if (!['INPUT', 'TEXTAREA', 'SELECT'].includes(e.nodeName))
      return {n, error: 'Node is not an <input>, <textarea> or <select> element'};
    return {n, done: true, value: e.value};
  case 'click':
    if (!visible(e) || !enabled(e)) return {n};
    return {n, done: true, value: e};
}
return {n, error: 'unknown operation ' + op.kind};
