// The quota fields show "<n> GB"; an edit keeps only its digits and must land in 1..100.
export const QUOTA_MIN_GB = 1;
export const QUOTA_MAX_GB = 100;

export function parseQuotaEdit(text) {
  const digits = String(text ?? '').replace(/[^0-9]/g, '');
  if (digits === '') return null;
  const n = Number.parseInt(digits, 10);
  return n >= QUOTA_MIN_GB && n <= QUOTA_MAX_GB ? n : null;
}

export function quotaText(gb) {
  return `${gb} GB`;
}
