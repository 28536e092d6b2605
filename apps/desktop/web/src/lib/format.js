// Size and time texts shown across the screens.
import { BYTES_PER_GB } from './errors.js';

const UNITS = ['B', 'KB', 'MB', 'GB'];

export function formatBytes(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n === 0) return '0 B';
  // The unit is picked before rounding, so 1,048,575 reads "1024 KB".
  let index = 0;
  while (index < 3 && Math.abs(n) >= 1024 ** (index + 1)) index += 1;
  const text = (n / 1024 ** index).toFixed(1).replace(/\.0$/, '');
  return `${text} ${UNITS[index]}`;
}

export function formatPreviewSize(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  if (n < BYTES_PER_GB) return `${(n / 1048576).toFixed(1)} MB`;
  return `${(n / BYTES_PER_GB).toFixed(2)} GB`;
}

export function formatMediaTime(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '0:00';
  const whole = Math.max(0, Math.floor(seconds));
  const minutes = Math.floor(whole / 60);
  const rest = whole % 60;
  return `${minutes}:${String(rest).padStart(2, '0')}`;
}

// Whole gigabytes, halves up: the settings screen's figures.
export function formatGb(bytes) {
  const n = Number(bytes) || 0;
  if (n === 0) return '0 GB';
  return `${Math.round(n / BYTES_PER_GB)} GB`;
}

// 24-hour clock time as the network screen shows it.
export function formatClock(date) {
  return date.toLocaleTimeString('en-US', {
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hourCycle: 'h23',
  });
}
