import { describe, expect, it } from 'vitest';
import { captureResult, errorToText, gbToBytes } from '../src/lib/errors.js';
import { parseQuotaEdit } from '../src/lib/quota.js';
import { storageBar } from '../src/lib/storage.js';
import { createLatestGate } from '../src/lib/latest.js';
import { activityEntries, activityType } from '../src/lib/network.js';
import { applyProgress, mergeUpload } from '../src/store/AppProvider.jsx';
import { buildConfig, startErrorMessage } from '../src/screens/OnboardingScreen.jsx';
import { filterLibrary } from '../src/screens/LibraryScreen.jsx';
import { settingsFromStatus } from '../src/screens/SettingsScreen.jsx';
import { mediaErrorText } from '../src/screens/PreviewScreen.jsx';

describe('errorToText', () => {
  it.each([
    ['plain text', 'plain text'],
    ['', ''],
    [new Error('boom'), 'boom'],
    [new TypeError('Failed to fetch'), 'Failed to fetch'],
    [new Error(''), ''],
    [42, '42'],
    [null, 'null'],
    [{ code: 7 }, '{"code":7}'],
    [undefined, 'undefined'],
  ])('%o gives %j', (value, text) => {
    expect(errorToText(value)).toBe(text);
  });

  it('falls back to the string form when JSON cannot be written', () => {
    const cyclic = {};
    cyclic.self = cyclic;
    expect(errorToText(cyclic)).toBe('[object Object]');
    expect(errorToText(10n)).toBe('10');
  });
});

describe('captureResult', () => {
  it('wraps success and failure, and never rejects', async () => {
    expect(await captureResult(async () => 5)).toEqual({ ok: true, value: 5 });
    expect(await captureResult(async () => Promise.reject('no engine'))).toEqual({ ok: false, error: 'no engine' });
    expect(
      await captureResult(() => {
        throw new Error('sync');
      }),
    ).toEqual({ ok: false, error: 'sync' });
  });
});

it.each([
  [1, 1073741824],
  [10, 10737418240],
  [100, 107374182400],
  [1.5, 1610612736],
])('gbToBytes(%d) is %d', (gb, bytes) => {
  expect(gbToBytes(gb)).toBe(bytes);
});

describe('quota field edits', () => {
  it.each([
    ['10 G', 10],
    ['10 GB5', null],
    ['7', 7],
    ['0', null],
    ['abc', null],
    ['', null],
    ['100 GB', 100],
    ['101', null],
    ['1 GB', 1],
    ['007', 7],
  ])('%j gives %s', (text, result) => {
    expect(parseQuotaEdit(text)).toBe(result);
  });
});

describe('storage bar', () => {
  const GB = 1073741824;
  const gradient = 'linear-gradient(90deg, var(--color-primary), var(--color-accent))';
  it.each([
    [0, 10 * GB, '0%', gradient],
    [7 * GB, 10 * GB, '70%', gradient],
    [7.5 * GB, 10 * GB, '75%', 'var(--color-warning)'],
    [9 * GB, 10 * GB, '90%', 'var(--color-warning)'],
    [9.5 * GB, 10 * GB, '95%', 'var(--color-error)'],
    [5, 0, '0%', gradient],
    [15 * GB, 10 * GB, '150%', 'var(--color-error)'],
    [undefined, 10 * GB, '0%', gradient],
    [1, undefined, '100%', 'var(--color-error)'],
    [0.005, 1, '1%', gradient],
  ])('used %s of %s is %s', (used, quota, width, background) => {
    expect(storageBar(used, quota)).toMatchObject({ width, background });
  });
});

describe('latest-query rule', () => {
  it('lets only the newest request through, whatever order replies come in', () => {
    const gate = createLatestGate();
    const first = gate.begin();
    const second = gate.begin();
    expect(gate.isLatest(second)).toBe(true);
    expect(gate.isLatest(first)).toBe(false);
    const third = gate.begin();
    expect(gate.isLatest(second)).toBe(false);
    expect(gate.isLatest(third)).toBe(true);
  });
});

describe('upload items', () => {
  const items = [
    { id: 'a', status: 'pending', progress: 0 },
    { id: 'b', status: 'completed', progress: 100, fileId: 'f' },
    { id: 'c', status: 'error', progress: 0, error: 'x' },
  ];

  it('progress moves a pending item to uploading', () => {
    expect(applyProgress(items, { id: 'a', progress: 30 })[0]).toEqual({ id: 'a', status: 'uploading', progress: 30 });
  });

  it('late or unknown progress changes nothing', () => {
    expect(applyProgress(items, { id: 'b', progress: 80 })).toBe(items);
    expect(applyProgress(items, { id: 'c', progress: 10 })).toBe(items);
    expect(applyProgress(items, { id: 'zz', progress: 10 })).toBe(items);
    expect(applyProgress(items, null)).toBe(items);
  });

  it('a merge with an absent field removes it', () => {
    expect(mergeUpload(items, 'c', { status: 'pending', progress: 0, error: undefined })[2]).toEqual({
      id: 'c',
      status: 'pending',
      progress: 0,
    });
    expect(mergeUpload(items, 'nope', { status: 'error' })).toBe(items);
  });
});

describe('onboarding', () => {
  it.each([
    ['Read-only file system (os error 30) / Permission denied', 'Cannot write'],
    ['failed: os error 30', 'Cannot write'],
    ['Permission denied (os error 13)', 'Permission denied.'],
    ['permission denied', 'Failed to start.'],
    ['engine exploded', 'Failed to start.'],
  ])('%j gives the message starting %j', (text, start) => {
    expect(startErrorMessage(text).startsWith(start)).toBe(true);
  });

  it('builds the configuration of each mode', () => {
    const normal = buildConfig('/data/storage', 10, 'normal');
    expect(normal).toEqual({
      data_dir: '/data/storage',
      quota_bytes: 10737418240,
      bootstrap_addrs: [expect.stringMatching(/^\/ip4\/[0-9.]+\/tcp\/4001\/p2p\/12D3KooW[1-9A-HJ-NP-Za-km-z]+$/)],
      listen_port: 0,
      privacy_mode: 'normal',
    });
    expect('tor_socks_port' in buildConfig('/d', 1, 'relay_only')).toBe(false);
    expect(buildConfig('/d', 100, 'tor')).toMatchObject({ quota_bytes: 107374182400, tor_socks_port: 9050 });
  });
});

describe('network activity', () => {
  it('takes the eight newest lines, 30 s apart, cut at 40 characters', () => {
    const logs = Array.from({ length: 12 }, (_, i) => `line ${i}`);
    logs[0] = 'x'.repeat(41);
    logs[1] = 'y'.repeat(40);
    const now = new Date(2026, 0, 1, 12, 0, 0).getTime();
    const entries = activityEntries(logs, now);
    expect(entries).toHaveLength(8);
    expect(entries[0].message).toBe(`${'x'.repeat(40)}...`);
    expect(entries[1].message).toBe('y'.repeat(40));
    expect(entries.map((e) => e.time)).toEqual([
      '12:00:00', '11:59:30', '11:59:00', '11:58:30', '11:58:00', '11:57:30', '11:57:00', '11:56:30',
    ]);
  });

  it.each([
    ['file shared over relay', 'success'],
    ['RELAY reservation', 'warning'],
    ['lease renewed', 'warning'],
    ['Peer CONNECTED', 'success'],
    ['nothing special', 'normal'],
  ])('%j is %s', (line, type) => {
    expect(activityType(line)).toBe(type);
  });
});

describe('library filter', () => {
  const items = [
    { title: 'Jazz Night', fileName: 'jazz.mp3' },
    { title: 'Report', fileName: 'q3 report.pdf' },
  ];
  it.each([
    ['', 2],
    ['   ', 2],
    ['JAZZ', 1],
    ['report ', 0],
    ['q3 ', 1],
    ['.pdf', 1],
  ])('%j shows %d items', (filter, n) => {
    expect(filterLibrary(items, filter)).toHaveLength(n);
  });
});

describe('settings', () => {
  it('reads its starting values from the status', () => {
    expect(settingsFromStatus(null)).toEqual({ mode: 'normal', folder: '', quotaGb: 10 });
    expect(settingsFromStatus({ privacy_mode: 'relay_only', data_dir: '/d', storage_quota_bytes: 1610612736 })).toEqual({
      mode: 'relay_only',
      folder: '/d',
      quotaGb: 2,
    });
  });
});

describe('media errors', () => {
  it.each([
    ['Error 4: MEDIA_ERR_SRC_NOT_SUPPORTED', 'Unable to stream media. Try downloading the file instead.'],
    ['Error 2: net', 'Network error. Check your connection and try again.'],
    ['Error 3: decode', 'Media decoding failed. The file may be corrupted.'],
    ['Unknown error', 'Unknown error'],
  ])('%j shows %j', (text, shown) => {
    expect(mediaErrorText(text)).toBe(shown);
  });
});
