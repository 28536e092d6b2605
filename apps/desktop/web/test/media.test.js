import { describe, expect, it } from 'vitest';
import { waitsForData } from '../src/lib/media.js';

describe('waitsForData', () => {
  // readyState: 0 nothing, 1 metadata, 2 current data, 3 future data, 4 enough data.
  it.each([
    [{ readyState: 0, paused: true, ended: false }, true, 'nothing known yet'],
    [{ readyState: 0, paused: false, ended: false }, true, 'asked to play before the metadata'],
    [{ readyState: 1, paused: true, ended: false }, false, 'paused with the metadata'],
    [{ readyState: 2, paused: true, ended: false }, false, 'paused during a stall'],
    [{ readyState: 2, paused: false, ended: false }, true, 'playing into a stall'],
    [{ readyState: 1, paused: false, ended: false }, true, 'a seek while playing, the new position not loaded'],
    [{ readyState: 3, paused: false, ended: false }, false, 'playing'],
    [{ readyState: 4, paused: true, ended: true }, false, 'at the end'],
    [{ readyState: 1, paused: true, ended: false }, false, 'a seek after the end, the new position not loaded'],
    [{ readyState: 2, paused: false, ended: true }, false, 'ended without a pause'],
  ])('%o waits: %s (%s)', (el, waits) => {
    expect(waitsForData(el)).toBe(waits);
  });
});
