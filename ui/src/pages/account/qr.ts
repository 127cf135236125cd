// The payment QR code drawn in the page when the service sends no image. The generator is a
// document of its own, loaded on first use only.
export const QR_OPTIONS = {
  errorCorrectionLevel: 'M',
  margin: 2,
  width: 280,
  color: { dark: '#102c23', light: '#ffffff' },
} as const;

export async function drawPaymentQr(payload: string): Promise<string> {
  const generator = await import('qrcode');
  return generator.toDataURL(payload, { ...QR_OPTIONS, type: 'image/png' });
}
