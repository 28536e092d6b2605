import { describe, expect, it } from 'vitest';
import { formatBytes, formatGb, formatMediaTime, formatPreviewSize } from '../src/lib/format.js';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1280, '1.3 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024 KB'],
    [1048576, '1 MB'],
    [1073741824, '1 GB'],
    [10737418240, '10 GB'],
    [1024 ** 4, '1024 GB'],
    [2 * 1024 ** 4, '2048 GB'],
  ])('%d bytes reads %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it('treats a missing figure as nothing', () => {
    expect(formatBytes(undefined)).toBe('0 B');
    expect(formatBytes(Number.NaN)).toBe('0 B');
  });
});

describe('formatPreviewSize', () => {
  it.each([
    [0, '0 B'],
    [512, '512 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [1073741823, '1024.0 MB'],
    [1073741824, '1.00 GB'],
    [5 * 1024 ** 4, '5120.00 GB'],
  ])('%d bytes reads %s', (bytes, text) => {
    expect(formatPreviewSize(bytes)).toBe(text);
  });
});

describe('formatMediaTime', () => {
  it.each([
    [Number.NaN, '0:00'],
    [Number.POSITIVE_INFINITY, '0:00'],
    [undefined, '0:00'],
    [0, '0:00'],
    [59.9, '0:59'],
    [187, '3:07'],
    [3725, '62:05'],
  ])('%s seconds reads %s', (s, text) => {
    expect(formatMediaTime(s)).toBe(text);
  });
});

describe('formatGb', () => {
  it.each([
    [0, '0 GB'],
    [536870911, '0 GB'],
    [536870912, '1 GB'],
    [1610612736, '2 GB'],
    [10737418240, '10 GB'],
  ])('%d bytes reads %s', (bytes, text) => {
    expect(formatGb(bytes)).toBe(text);
  });
});
