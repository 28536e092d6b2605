// Turning any failure into the text the page shows or logs.

export function errorToText(value) {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  try {
    const json = JSON.stringify(value);
    return json === undefined ? String(value) : json;
  } catch {
    return String(value);
  }
}

// Runs an asynchronous call and never rejects: the outcome comes back as a record.
export async function captureResult(call) {
  try {
    const value = await (typeof call === 'function' ? call() : call);
    return { ok: true, value };
  } catch (e) {
    return { ok: false, error: errorToText(e) };
  }
}

export const BYTES_PER_GB = 1073741824;

export function gbToBytes(n) {
  return Math.trunc(n * BYTES_PER_GB);
}
