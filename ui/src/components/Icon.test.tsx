import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { Icon, ICON_NAMES } from './Icon';

describe('Icon', () => {
  it('draws every name of the set on the 24 × 24 grid, hidden from assistive technology', () => {
    expect(ICON_NAMES).toHaveLength(31);
    const html = renderToStaticMarkup(<Icon name="zap" className="mini-tool" />);
    expect(html).toMatch(/^<svg class="ui-icon mini-tool" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">/);
    for (const name of ICON_NAMES) expect(renderToStaticMarkup(<Icon name={name} />)).toMatch(/<(path|circle|rect) /);
  });

  it.each(['no-such-icon', 'toString', ''])('draws "info" for %j', (name) => {
    expect(renderToStaticMarkup(<Icon name={name} />)).toBe(renderToStaticMarkup(<Icon name="info" />));
  });

  it('has no extra class unless one is given', () => {
    expect(renderToStaticMarkup(<Icon name="user" />)).toContain('class="ui-icon"');
  });
});
