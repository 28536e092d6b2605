import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createLoaderControl } from '../src/lib/loader.js';

describe('global loader timing', () => {
  let states;
  let loader;
  beforeEach(() => {
    vi.useFakeTimers();
    states = [];
    loader = createLoaderControl((s) => states.push(s), 800);
  });
  afterEach(() => vi.useRealTimers());
  const last = () => states.at(-1);

  it('a hide 300 ms after the show waits until 800 ms', () => {
    loader.show('Starting engine...');
    vi.advanceTimersByTime(300);
    loader.hide();
    expect(last()).toEqual({ active: true, message: 'Starting engine...' });
    vi.advanceTimersByTime(499);
    expect(last().active).toBe(true);
    vi.advanceTimersByTime(1);
    expect(last()).toEqual({ active: false, message: '' });
  });

  it('a hide 1,200 ms after the show is immediate', () => {
    loader.show();
    expect(last()).toEqual({ active: true, message: '' });
    vi.advanceTimersByTime(1200);
    loader.hide();
    expect(last()).toEqual({ active: false, message: '' });
  });

  it('a new show cancels the hide still pending from the last one', () => {
    loader.show('first');
    vi.advanceTimersByTime(100);
    loader.hide();
    vi.advanceTimersByTime(600);
    loader.show('second');
    vi.advanceTimersByTime(300);
    expect(last()).toEqual({ active: true, message: 'second' });
    loader.hide();
    vi.advanceTimersByTime(499);
    expect(last().active).toBe(true);
    vi.advanceTimersByTime(1);
    expect(last().active).toBe(false);
  });
});
