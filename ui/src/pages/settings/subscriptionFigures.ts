// The figures of the subscription-link panel.
const GIB = 1024 ** 3;
const MIB = 1024 ** 2;

interface Traffic {
  uploadBytes?: unknown;
  downloadBytes?: unknown;
  totalBytes?: unknown;
}

const bytes = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

// What is left of the traffic, in powers of 1024 labelled GB and MB; null when not provided.
export function trafficLeft(traffic: unknown): string | null {
  if (traffic === null || typeof traffic !== 'object') return null;
  const t = traffic as Traffic;
  const remaining = Math.max(0, bytes(t.totalBytes) - bytes(t.uploadBytes) - bytes(t.downloadBytes));
  if (remaining / GIB >= 1) return `${(remaining / GIB).toFixed(2)} GB`;
  return `${Math.round(remaining / MIB)} MB`;
}
