import { describe, expect, it } from 'vitest';
import { radioKeyTarget } from '../src/lib/radioGroup.js';
import { nextInCycle } from '../src/lib/dialogFocus.js';

describe('radioKeyTarget', () => {
  const modes = ['normal', 'relay_only', 'tor'];
  it.each([
    ['normal', 'ArrowDown', 'relay_only'],
    ['relay_only', 'ArrowRight', 'tor'],
    ['tor', 'ArrowDown', 'normal'],
    ['normal', 'ArrowUp', 'tor'],
    ['relay_only', 'ArrowLeft', 'normal'],
    ['tor', 'Home', 'normal'],
    ['normal', 'End', 'tor'],
    ['unknown', 'ArrowDown', 'normal'],
    ['unknown', 'ArrowUp', 'tor'],
    ['normal', 'Tab', null],
    ['normal', 'a', null],
  ])('from %s, %s gives %s', (current, key, next) => {
    expect(radioKeyTarget(modes, current, key)).toBe(next);
  });

  it('has nothing to move to in an empty group', () => {
    expect(radioKeyTarget([], 'x', 'ArrowDown')).toBeNull();
  });
});

describe('nextInCycle', () => {
  const [close, title, cancel, share] = ['close', 'title', 'cancel', 'share'];
  const items = [close, title, cancel, share];
  it.each([
    [close, false, title],
    [share, false, close],
    [close, true, share],
    [cancel, true, title],
    ['outside', false, close],
    ['outside', true, share],
  ])('from %s (backwards: %s) goes to %s', (active, backwards, next) => {
    expect(nextInCycle(items, active, backwards)).toBe(next);
  });

  it('gives nothing when the dialog holds no control', () => {
    expect(nextInCycle([], close, false)).toBeNull();
  });
});
