// The sidebar's storage bar: its width and colour from the status figures.
export const STORAGE_WARNING_ABOVE = 70;
export const STORAGE_ERROR_ABOVE = 90;

export function storageBar(used, quota) {
  const u = used ?? 0;
  const q = quota ?? 1;
  const percent = q === 0 ? 0 : Math.round((u / q) * 100);
  let background = 'linear-gradient(90deg, var(--color-primary), var(--color-accent))';
  if (percent > STORAGE_ERROR_ABOVE) background = 'var(--color-error)';
  else if (percent > STORAGE_WARNING_ABOVE) background = 'var(--color-warning)';
  return { percent, width: `${percent}%`, background };
}
