// The network screen's activity entries, worked out from the newest log lines.
import { formatClock } from './format.js';

export const ACTIVITY_ENTRIES = 8;
export const ACTIVITY_STEP_MS = 30000;
export const ACTIVITY_MAX_CHARS = 40;

export function activityType(line) {
  const l = line.toLowerCase();
  if (l.includes('connected') || l.includes('success') || l.includes('shared')) return 'success';
  if (l.includes('relay') || l.includes('renew')) return 'warning';
  return 'normal';
}

export function activityEntries(logs, now = Date.now()) {
  return logs.slice(0, ACTIVITY_ENTRIES).map((line, i) => ({
    time: formatClock(new Date(now - i * ACTIVITY_STEP_MS)),
    message: line.length > ACTIVITY_MAX_CHARS ? `${line.slice(0, ACTIVITY_MAX_CHARS)}...` : line,
    type: activityType(line),
  }));
}

export function privacyLabel(mode) {
  if (mode === 'relay_only') return 'Relay';
  if (mode === 'tor') return 'Tor';
  return 'Normal';
}
