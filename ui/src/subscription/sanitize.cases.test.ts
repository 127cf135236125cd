import { describe, expect, it } from 'vitest';
import { sanitizeSingboxOutbound } from './sanitize';
import casesText from '../../../tests/fixtures/outbound-sanitizer-cases.json?raw';

// The table the native sanitiser's tests read as well: both sanitisers give the same outbound,
// and the native tests run every output through the engine's strict check.
interface SharedCase {
  name: string;
  input: unknown;
  output: Record<string, unknown> | null;
}

const cases = (JSON.parse(casesText) as { cases: SharedCase[] }).cases;

describe('sanitizeSingboxOutbound on the shared case table', () => {
  it('has cases', () => {
    expect(cases.length).toBeGreaterThan(0);
  });
  it.each(cases.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    expect(sanitizeSingboxOutbound(c.input)).toEqual(c.output);
  });
});
