// What the layout tests measure in the page, in either engine: headless Chromium (the page tests)
// and the program's own window (the end-to-end tests, through WebDriver). Each function runs in the
// page on its own, using nothing from outside it: it is sent to the page as its source.

// Where the design cuts a text with an ellipsis on one line: the route name in the pill, the menu
// and the mini bar, the dock's cell texts (never its action), the mini bar's status words and its
// latency pill (never its connected time), the navigation labels, the account's name and the update notice's title.
// Where it cuts after a number of lines: the update notice's message. Anywhere else a text that
// its box cuts is a fault.
export const CUT_PLACES = [
  '.route-name',
  '.location-option-name',
  '.mini-route-name',
  '.mini-drawer-status',
  '.mini-latency-pill',
  '.dock-copy small',
  '.dock-copy strong',
  '.bottom-nav button span',
  '.account-user-text strong',
  '.app-update-copy strong',
].join(', ');
export const CLAMP_PLACES = '.app-update-copy small';

// Runs in the page: the visible texts (and labels, titles, placeholders), and what is wrong with
// their layout. Every text is measured by its own rectangles (a range over the text), against each
// box that clips it up to the nearest one that scrolls on that axis: a text beyond a box whose
// overflow is hidden is cut, unless the box is one of the design's cut places showing an
// ellipsis. What remains visible must lie inside the window (beyond it only inside a scrolling
// area) and inside the control that holds it; and no visible text or control may overlap another
// one, unless one holds the other, something drawn above covers it (a menu, a dialog), or one
// scrolls under the other.
export function inspect([cutPlaces, clampPlaces]) {
  const strip = (s) => s.replace(/[\u2068\u2069]/g, '').replace(/\s+/g, ' ').trim();
  const shown = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (s.display === 'none' || s.visibility === 'hidden' || s.opacity === '0') return false;
    }
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  const name = (e) => `${e.tagName.toLowerCase()}.${[...e.classList].join('.')} "${strip(e.textContent).slice(0, 60)}"`;
  const problems = new Set();
  const cutSeen = new Set();
  const texts = [];
  const width = document.documentElement.clientWidth;
  const height = innerHeight;
  const clips = (o) => o === 'hidden' || o === 'clip';
  const scrolls = (o) => o === 'auto' || o === 'scroll';
  const paddingBox = (e) => {
    const r = e.getBoundingClientRect();
    const left = r.left + e.clientLeft;
    const top = r.top + e.clientTop;
    return { left, top, right: left + e.clientWidth, bottom: top + e.clientHeight };
  };
  // The boxes that clip an element, nearest first, per axis up to the first one that scrolls on it.
  const clippers = (el) => {
    const out = [];
    let scrollerX = null;
    let scrollerY = null;
    for (let e = el; e && e !== document.documentElement && !(scrollerX && scrollerY); e = e.parentElement) {
      const s = getComputedStyle(e);
      if (s.display === 'inline' || s.display === 'contents') continue;
      const x = !scrollerX && clips(s.overflowX);
      const y = !scrollerY && clips(s.overflowY);
      if (x || y) out.push({ e, x, y, s });
      if (!scrollerX && scrolls(s.overflowX)) scrollerX = e;
      if (!scrollerY && scrolls(s.overflowY)) scrollerY = e;
    }
    return { boxes: out, scrollerX, scrollerY };
  };
  const visibleRect = (rect, el, { cutCheck }) => {
    const v = { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom };
    const { boxes, scrollerX, scrollerY } = clippers(el);
    for (const { e, x, y, s } of boxes) {
      const b = paddingBox(e);
      const outX = x && (v.left < b.left - 1 || v.right > b.right + 1);
      const outY = y && (v.top < b.top - 1 || v.bottom > b.bottom + 1);
      if (cutCheck && (outX || outY)) {
        const ellipsis = !outY && e.matches(cutPlaces) && s.textOverflow === 'ellipsis' && s.whiteSpace === 'nowrap';
        const clamped = !outX && e.matches(clampPlaces) && s.webkitLineClamp !== 'none';
        if (ellipsis || clamped) cutSeen.add(name(e));
        else problems.add(`cut by ${name(e)}: ${name(el)}`);
      }
      if (x) {
        v.left = Math.max(v.left, b.left);
        v.right = Math.min(v.right, b.right);
      }
      if (y) {
        v.top = Math.max(v.top, b.top);
        v.bottom = Math.min(v.bottom, b.bottom);
      }
    }
    Object.assign(v, { scrollerX, scrollerY });
    return v.right - v.left > 0.5 && v.bottom - v.top > 0.5 ? v : null;
  };
  // A point of the rectangle is drawn by this element (or one it holds), not by something above it.
  const onTop = (el, v) => {
    const hit = document.elementFromPoint((v.left + v.right) / 2, (v.top + v.bottom) / 2);
    return !!hit && (el.contains(hit) || hit.contains(el));
  };

  const items = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const t = strip(n.textContent);
    const el = n.parentElement;
    if (!t || !el || el.closest('script, style, svg') || !shown(el)) continue;
    // A kicker ("KAVRO / DNS PROTECTION") reads the same in every language, but is laid out as
    // every other text.
    if (!el.closest('.settings-kicker')) texts.push(t);
    const range = document.createRange();
    range.selectNodeContents(n);
    const control = el.closest('button, a, select, label, input, textarea, [role="option"], [role="switch"]');
    for (const rect of range.getClientRects()) {
      if (rect.width < 0.5 || rect.height < 0.5) continue;
      const v = visibleRect(rect, el, { cutCheck: true });
      if (!v) continue;
      // Beyond the window is out of reach, unless a scrolling area can bring it in.
      const past = [
        !v.scrollerX && v.left < -1 && 'left',
        !v.scrollerX && v.right > width + 1 && 'right',
        !v.scrollerY && v.top < -1 && 'top',
        !v.scrollerY && v.bottom > height + 1 && 'bottom',
      ].filter(Boolean);
      if (past.length) problems.add(`past the ${past.join(' and ')} edge: ${name(el)}`);
      // A control's text stays between its sides, and each of its lines within its height (a
      // glyph's font box may be taller than a small button).
      if (control && shown(control)) {
        const c = control.getBoundingClientRect();
        const middle = (v.top + v.bottom) / 2;
        if (v.left < c.left - 1 || v.right > c.right + 1 || middle < c.top || middle > c.bottom) {
          problems.add(`outside its control ${name(control)}: ${name(el)}`);
        }
      }
      items.push({ el, v });
    }
  }
  for (const el of document.querySelectorAll('button, a[href], select, input, textarea, [role="option"], [role="switch"]')) {
    if (!shown(el) || el.closest('.settings-kicker')) continue;
    const v = visibleRect(el.getBoundingClientRect(), el, { cutCheck: false });
    if (v) items.push({ el, v });
  }
  const drawn = items.filter(({ el, v }) => onTop(el, v));
  for (let i = 0; i < drawn.length; i += 1) {
    for (let j = i + 1; j < drawn.length; j += 1) {
      const a = drawn[i];
      const b = drawn[j];
      if (a.el === b.el || a.el.contains(b.el) || b.el.contains(a.el)) continue;
      // Content that scrolls under a floating control (the navigation) comes out by scrolling.
      if (a.v.scrollerY !== b.v.scrollerY || a.v.scrollerX !== b.v.scrollerX) continue;
      const w = Math.min(a.v.right, b.v.right) - Math.max(a.v.left, b.v.left);
      const h = Math.min(a.v.bottom, b.v.bottom) - Math.max(a.v.top, b.v.top);
      if (w > 2 && h > 2) problems.add(`overlap: ${name(a.el)} and ${name(b.el)}`);
    }
  }
  // The design's cut places cut with an ellipsis on one line, whether or not this text needs it.
  for (const el of document.querySelectorAll(cutPlaces)) {
    if (!shown(el)) continue;
    const s = getComputedStyle(el);
    if (s.textOverflow !== 'ellipsis' || s.whiteSpace !== 'nowrap' || !clips(s.overflowX)) problems.add(`no ellipsis: ${name(el)}`);
  }
  for (const el of document.querySelectorAll('[aria-label], [title], [placeholder]')) {
    if (!shown(el) || el.closest('.settings-kicker')) continue;
    for (const a of ['aria-label', 'title', 'placeholder']) if (el.getAttribute(a)) texts.push(strip(el.getAttribute(a)));
  }
  return { texts: [...new Set(texts)], problems: [...problems], cut: [...cutSeen] };
}

// Runs in the page: a text that its box cuts keeps its beginning in view and loses its end.
export function cutAtLogicalEnd(el) {
  const node = el.firstChild;
  const box = el.getBoundingClientRect();
  const at = (i) => {
    const r = document.createRange();
    r.setStart(node, i);
    r.setEnd(node, i + 1);
    return r.getBoundingClientRect();
  };
  const first = at(0);
  const last = at(node.textContent.length - 1);
  // WebKit gives a character its box has cut a rectangle of no width at the cut.
  const inside = (r) => r.width > 0.25 && r.left >= box.left - 1 && r.right <= box.right + 1;
  return { ok: inside(first) && !inside(last), text: node.textContent, first: [first.left, first.right], last: [last.left, last.right], box: [box.left, box.right] };
}

// Runs in the page: each pair of neighbouring parts ("FATAL" then "[0000]") stands left to right
// on one line, the second right after the first, as written.
export function inOrder(el, pairs) {
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  const found = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    for (const [first, second] of pairs) {
      const at = n.textContent.indexOf(first + second);
      if (at < 0) continue;
      // The union of the range's rectangles that have a width: WebKit adds one of no width where
      // an isolate around the text begins or ends.
      const rect = (from, length) => {
        const r = document.createRange();
        r.setStart(n, from);
        r.setEnd(n, from + length);
        const rects = [...r.getClientRects()].filter((q) => q.width > 0.25);
        if (!rects.length) return r.getBoundingClientRect();
        return { left: Math.min(...rects.map((q) => q.left)), right: Math.max(...rects.map((q) => q.right)), top: Math.min(...rects.map((q) => q.top)) };
      };
      const a = rect(at, first.length);
      const b = rect(at + first.length, second.length);
      found.push({ pair: first + second, ok: b.left >= a.right - 1 && Math.abs(a.top - b.top) < 2, a: [a.left, a.right], b: [b.left, b.right] });
    }
  }
  return { ok: found.length === pairs.length && found.every((f) => f.ok), found };
}

// Runs in the page: the update notice against the dock, the navigation and its own action; the
// dock's link against its plan text; the route pill's latency. Distances in pixels, rounded to a
// tenth; a distance of 0 or less means the two meet.
export function noticeLayout() {
  // The rectangles of an element's text, each cut to what the element shows.
  const shownTextRects = (el) => {
    const box = el.getBoundingClientRect();
    const out = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) {
        const cut = { left: Math.max(r.left, box.left), right: Math.min(r.right, box.right), top: Math.max(r.top, box.top), bottom: Math.min(r.bottom, box.bottom) };
        if (cut.right - cut.left > 0.5 && cut.bottom - cut.top > 0.5) out.push(cut);
      }
    }
    return out;
  };
  const q = (s) => document.querySelector(s);
  const box = (s) => q(s).getBoundingClientRect();
  const round = (x) => Math.round(x * 10) / 10;
  // How far apart two rectangles are: the larger of their gaps on the two axes (negative: overlap).
  const apart = (a, b) => Math.max(Math.max(a.left, b.left) - Math.min(a.right, b.right), Math.max(a.top, b.top) - Math.min(a.bottom, b.bottom));
  const union = (rects) => ({
    left: Math.min(...rects.map((r) => r.left)),
    right: Math.max(...rects.map((r) => r.right)),
    top: Math.min(...rects.map((r) => r.top)),
    bottom: Math.max(...rects.map((r) => r.bottom)),
  });
  const notice = box('.app-update-toast');
  const dock = box('.stage-dock');
  const main = box('.main-area');
  const title = union(shownTextRects(q('.app-update-copy strong')));
  const link = q('.dock-action-label');
  const linkText = union(shownTextRects(link));
  const cell = box('.dock-plan');
  const plan = union([...shownTextRects(q('.dock-plan .dock-copy small')), ...shownTextRects(q('.dock-plan .dock-copy strong'))]);
  const latency = q('.route-latency');
  const digits = document.createRange();
  digits.setStart(latency.firstChild, 0);
  digits.setEnd(latency.firstChild, 2);
  const unit = document.createRange();
  unit.setStart(latency.firstChild, latency.firstChild.length - 2);
  unit.setEnd(latency.firstChild, latency.firstChild.length);
  return {
    dockToNotice: round(notice.top - dock.bottom),
    noticeToNav: round(box('.bottom-nav').top - notice.bottom),
    dockInView: dock.top >= main.top - 0.5 && dock.bottom <= main.bottom + 0.5,
    titleToAction: round(apart(title, box('.app-update-action'))),
    link: link.textContent,
    linkWhole: link.scrollWidth <= link.clientWidth + 0.5 && linkText.left >= cell.left && linkText.right <= cell.right,
    linkToPlan: round(apart(plan, linkText)),
    latency: latency.textContent,
    latencyInOrder: digits.getBoundingClientRect().right <= unit.getBoundingClientRect().left + 0.5,
  };
}

// Runs in the page: how many characters of a name its box shows from the name's beginning, whether
// it shows the beginning, and whether it is cut at its logical end (nothing shown after the first
// character it leaves out). A name cut as text shows a beginning of the whole name (its title) with
// an ellipsis; one cut by the style sheet shows the characters whose boxes lie inside its own, short
// of the ellipsis at the end of its line.
export function keptCharacters(el) {
  const controls = /[\u200e\u200f\u2066-\u2069]/g;
  const control = /^[\u200e\u200f\u2066-\u2069]+$/;
  const characters = (t) => [...new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(t)];
  const full = el.title || el.textContent;
  if (el.textContent !== full) {
    const kept = el.textContent.replace(controls, '').replace(/\u2026$/, '');
    const prefix = full.replace(controls, '').startsWith(kept) && el.scrollWidth <= el.clientWidth + 1;
    const count = characters(kept).length;
    return { cut: 'text', beginning: prefix && count > 0, logicalEnd: prefix, count, shown: kept };
  }
  const box = el.getBoundingClientRect();
  const style = getComputedStyle(el);
  const context = document.createElement('canvas').getContext('2d');
  context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
  const whole = el.scrollWidth <= el.clientWidth + 1;
  const ellipsis = whole ? 0 : context.measureText('\u2026').width;
  const rtl = style.direction === 'rtl';
  const node = el.firstChild;
  let count = 0;
  let shown = '';
  let left = false;
  let logicalEnd = true;
  for (const { segment, index } of characters(node.textContent)) {
    if (control.test(segment)) continue;
    const range = document.createRange();
    range.setStart(node, index);
    range.setEnd(node, index + segment.length);
    const r = range.getBoundingClientRect();
    // WebKit gives a character its box has cut a rectangle of no width at the cut.
    const inside =
      r.width > 0.25 &&
      (rtl ? r.left >= box.left + ellipsis - 0.5 && r.right <= box.right + 0.5 : r.left >= box.left - 0.5 && r.right <= box.right - ellipsis + 0.5);
    if (inside && left && segment.trim()) logicalEnd = false;
    if (!inside) left = true;
    if (inside && !left) {
      count += 1;
      shown += segment;
    }
  }
  return { cut: whole ? 'none' : 'style', beginning: count > 0, logicalEnd, count, shown };
}

// Runs in the page: in a name cut as text, the ellipsis stands right beside the last character
// kept (on the side where that character's run goes on), not at the other end of the line.
export function ellipsisBesideCut(el) {
  const node = el.firstChild;
  const text = node.textContent;
  const at = text.lastIndexOf('\u2026');
  if (at < 1) return { ok: false, text };
  let last = at - 1;
  while (last > 0 && /[\u200e\u200f\u2066-\u2069]/.test(text[last])) last -= 1;
  const rect = (i) => {
    const range = document.createRange();
    range.setStart(node, i);
    range.setEnd(node, i + 1);
    return range.getBoundingClientRect();
  };
  const ellipsis = rect(at);
  const kept = rect(last);
  const gap = Math.min(Math.abs(ellipsis.left - kept.right), Math.abs(kept.left - ellipsis.right));
  return { ok: gap <= 1.5 && Math.abs(ellipsis.top - kept.top) < 2, gap: Math.round(gap * 10) / 10, last: text[last] };
}

// Runs in the page: a route of chained servers, "first → exit", as its box shows it. Its whole
// text (the title where it is cut as text) without marks and isolates, its arrows, the names before
// and after its arrow, and for each of the first name, the arrow and the exit's name the leftmost
// left and rightmost right of its characters that the box shows (null where it shows none).
export function chainParts(el) {
  const controls = /[\u200e\u200f\u2066-\u2069]/g;
  const text = (el.title || el.textContent).replace(controls, '');
  const [first = '', exit = ''] = text.split(/ [→←] /);
  const box = el.getBoundingClientRect();
  const shown = { first: null, arrow: null, exit: null };
  let part = 'first';
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    for (const { segment, index } of new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(n.textContent)) {
      const arrow = /[→←]/.test(segment);
      // Spaces, marks, isolates and the ellipsis of a cut belong to no name.
      if (!arrow && !/[^\s\u200e\u200f\u2066-\u2069\u2026]/.test(segment)) continue;
      if (arrow) part = 'arrow';
      else if (part === 'arrow') part = 'exit';
      const range = document.createRange();
      range.setStart(n, index);
      range.setEnd(n, index + segment.length);
      const r = range.getBoundingClientRect();
      // WebKit gives a character its box has cut a rectangle of no width at the cut.
      if (r.width <= 0.25 || r.left < box.left - 0.5 || r.right > box.right + 0.5) continue;
      const seen = shown[part];
      shown[part] = seen ? [Math.min(seen[0], r.left), Math.max(seen[1], r.right)] : [r.left, r.right];
    }
  }
  const round = (pair) => pair && pair.map((x) => Math.round(x * 10) / 10);
  return { text, arrows: text.match(/[→←]/g) ?? [], first, exit, shown: { first: round(shown.first), arrow: round(shown.arrow), exit: round(shown.exit) } };
}

// Runs in the page: the parts of an element's text stand left to right in the order given, each
// after the one before it on its line or on a later line (parts may lie in different text nodes).
export function partsInOrder(el, parts) {
  const nodes = [];
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n);
  const text = nodes.map((n) => n.textContent).join('');
  const rectAt = (from, length) => {
    const range = document.createRange();
    let offset = 0;
    for (const n of nodes) {
      const end = offset + n.textContent.length;
      if (from >= offset && from < end) range.setStart(n, from - offset);
      if (from + length > offset && from + length <= end) range.setEnd(n, from + length - offset);
      offset = end;
    }
    // As in inOrder: only the rectangles that have a width.
    const rects = [...range.getClientRects()].filter((q) => q.width > 0.25);
    if (!rects.length) return range.getBoundingClientRect();
    return { left: Math.min(...rects.map((q) => q.left)), right: Math.max(...rects.map((q) => q.right)), top: Math.min(...rects.map((q) => q.top)) };
  };
  const rects = [];
  let from = 0;
  for (const part of parts) {
    const at = text.indexOf(part, from);
    if (at < 0) return { ok: false, text, missing: part };
    rects.push(rectAt(at, part.length));
    from = at + part.length;
  }
  // Each part after the one before it on its line, or on a later line where a long line wraps.
  const ok = rects.every(
    (r, i) => i === 0 || (Math.abs(r.top - rects[i - 1].top) < 2 ? r.left >= rects[i - 1].right - 0.5 : r.top > rects[i - 1].top),
  );
  return { ok, text, at: rects.map((r) => [Math.round(r.left), Math.round(r.right)]) };
}

// Runs in the page: how far the sheet's kicker text stands from its close button (0 or less: they meet).
export function kickerToClose() {
  const kicker = document.createRange();
  kicker.selectNodeContents(document.querySelector('.settings-modal .settings-kicker'));
  const a = kicker.getBoundingClientRect();
  const b = document.querySelector('.settings-modal-close').getBoundingClientRect();
  return Math.round(Math.max(Math.max(a.left, b.left) - Math.min(a.right, b.right), Math.max(a.top, b.top) - Math.min(a.bottom, b.bottom)) * 10) / 10;
}

// Runs in the page: the mini bar's drawer. How far the latency pill stands from the connected time
// and from the status words (0 or less: they meet); whether the time is whole; whether the status
// words are whole, or cut with an ellipsis after at least their first character, or gone together
// with the " · " that joins them to the time.
export function miniDrawer() {
  const q = (s) => document.querySelector(s);
  const round = (x) => Math.round(x * 10) / 10;
  const apart = (a, b) => Math.max(Math.max(a.left, b.left) - Math.min(a.right, b.right), Math.max(a.top, b.top) - Math.min(a.bottom, b.bottom));
  const textBox = (el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    return range.getBoundingClientRect();
  };
  const widthOf = (el, text) => {
    const probe = document.createElement('span');
    probe.style.cssText = 'position:absolute;visibility:hidden;white-space:pre';
    // Property by property: the shorthand reads empty where a part of the font (its figures) has
    // no place in it.
    const style = getComputedStyle(el);
    for (const key of ['fontFamily', 'fontSize', 'fontStyle', 'fontWeight', 'fontVariantNumeric', 'letterSpacing']) probe.style[key] = style[key];
    probe.textContent = text;
    document.body.append(probe);
    const width = probe.getBoundingClientRect().width;
    probe.remove();
    return width;
  };
  const drawer = q('.mini-hover-drawer').getBoundingClientRect();
  const pill = q('.mini-latency-pill');
  const clock = q('.mini-drawer-clock');
  const status = q('.mini-drawer-status');
  const out = { pill: pill?.textContent ?? null, clock: clock?.textContent ?? null, status: status?.textContent ?? null };
  if (clock) {
    const time = textBox(clock);
    out.clockWhole = clock.scrollWidth <= clock.clientWidth + 0.5 && time.left >= drawer.left - 0.5 && time.right <= drawer.right + 0.5;
    if (pill) out.pillToClock = round(apart(pill.getBoundingClientRect(), time));
    out.straySeparator = /^\s*·/.test(clock.textContent) && (!status || status.getBoundingClientRect().width < 1);
  }
  if (status) {
    const box = status.getBoundingClientRect();
    const whole = status.scrollWidth <= status.clientWidth + 0.5;
    const first = [...new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(status.textContent)][0]?.segment ?? '';
    const least = widthOf(status, `${first}\u2026`);
    out.statusShown = whole ? 'whole' : box.width >= least - 0.5 ? 'cut' : 'less than a character';
    if (pill) out.pillToStatus = round(apart(pill.getBoundingClientRect(), box));
  }
  return out;
}

// Runs in the page: the settings page's update row (the one whose line names the running version):
// how wide its text is, how far its text stands from its tag (0 or less: they meet) and how many
// lines its line takes.
export function updateRow() {
  const round = (x) => Math.round(x * 10) / 10;
  const apart = (a, b) => Math.max(Math.max(a.left, b.left) - Math.min(a.right, b.right), Math.max(a.top, b.top) - Math.min(a.bottom, b.bottom));
  const row = [...document.querySelectorAll('.settings-action-row')].find((r) => r.querySelector('small')?.textContent.includes('v1.0.6'));
  if (!row) return null;
  const copy = row.querySelector('.settings-row-copy');
  const tag = row.querySelector('.settings-status').getBoundingClientRect();
  const rects = [];
  for (const el of copy.querySelectorAll('strong, small')) {
    const range = document.createRange();
    range.selectNodeContents(el);
    rects.push(...[...range.getClientRects()].filter((r) => r.width > 0.5 && r.height > 0.5));
  }
  const line = document.createRange();
  line.selectNodeContents(copy.querySelector('small'));
  const tops = new Set([...line.getClientRects()].filter((r) => r.width > 0.5).map((r) => Math.round(r.top)));
  return {
    tag: row.querySelector('.settings-status').textContent,
    textWidth: round(copy.getBoundingClientRect().width),
    textToTag: round(Math.min(...rects.map((r) => apart(r, tag)))),
    lines: tops.size,
  };
}

// Runs in the page: the type sizes of the buttons in the boxes `selector` finds.
export function buttonSizes(selector) {
  return [...document.querySelectorAll(selector)].map((b) => ({ text: b.textContent.trim(), size: getComputedStyle(b).fontSize }));
}

// What is wrong with the figures above, each as a sentence; none where all is well. These run in
// the test, not in the page.

export function noticeFaults(layout) {
  return [
    layout.dockToNotice <= 0 && `it meets the dock (${layout.dockToNotice} px)`,
    layout.noticeToNav <= 0 && `it meets the navigation (${layout.noticeToNav} px)`,
    !layout.dockInView && 'the dock is cut by the page',
    layout.titleToAction <= 0 && `its title meets its action (${layout.titleToAction} px)`,
    !layout.linkWhole && `the dock's link is cut ("${layout.link}")`,
    layout.linkToPlan < 4 && `the dock's link is ${layout.linkToPlan} px from the plan text`,
    !layout.latencyInOrder && `the latency reads "${layout.latency}" out of order`,
  ].filter(Boolean);
}

export function miniDrawerFaults(drawer) {
  return [
    !(drawer.pillToClock > 0) && `the pill "${drawer.pill}" meets the time "${drawer.clock}" (${drawer.pillToClock} px)`,
    !drawer.clockWhole && `the time "${drawer.clock}" is cut`,
    drawer.straySeparator && `"${drawer.clock}" keeps its separator without the words`,
    drawer.statusShown === 'less than a character' && `the words "${drawer.status}" show less than a character`,
    drawer.pillToStatus !== undefined && !(drawer.pillToStatus > 0) && `the pill meets the words "${drawer.status}"`,
  ].filter(Boolean);
}

// A chained route whose text names `first` before its one arrow "→" and `exit` after it, and whose
// box shows the first name's beginning, and, `whole`, the arrow and the exit's name too: each part
// it shows lies left of the parts after it.
export function chainFaults(chain, { first, exit, whole }) {
  const { first: a, arrow, exit: b } = chain.shown;
  const leftOf = (x, y) => !x || !y || x[1] <= y[0] + 0.5;
  return [
    chain.arrows.join('') !== '→' && `its arrows are ${JSON.stringify(chain.arrows)} in "${chain.text}"`,
    !(chain.first.includes(first) && chain.exit.includes(exit)) && `"${chain.text}" does not name "${first}" first and "${exit}" after`,
    !a && 'the first server is not in view',
    whole && !(arrow && b) && 'the arrow or the exit is not in view',
    !(leftOf(a, arrow) && leftOf(arrow, b) && leftOf(a, b)) && `the parts stand out of order ${JSON.stringify(chain.shown)}`,
  ].filter(Boolean);
}

export function updateRowFaults(row) {
  if (!row) return ['there is no update row'];
  return [
    row.textWidth < 100 && `its text is ${row.textWidth} px wide beside "${row.tag}"`,
    !(row.textToTag > 0) && `its text meets "${row.tag}" (${row.textToTag} px)`,
  ].filter(Boolean);
}

export function buttonFaults(buttons) {
  const sizes = new Set(buttons.map((b) => b.size));
  return buttons.length < 2 || sizes.size !== 1 ? [`its buttons differ in size: ${buttons.map((b) => `"${b.text}" ${b.size}`).join(', ')}`] : [];
}
