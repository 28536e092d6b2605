// Cards that choose one of a few values behave as a radio group: one tab stop (the chosen
// card, else the first), arrow keys move the choice and the focus, Space or Enter chooses
// the focused card, a click chooses as before.

// Which value an arrow, Home or End key moves to from `current`; null for any other key.
export function radioKeyTarget(values, current, key) {
  const n = values.length;
  if (n === 0) return null;
  const at = values.indexOf(current);
  switch (key) {
    case 'ArrowDown':
    case 'ArrowRight':
      return values[at < 0 ? 0 : (at + 1) % n];
    case 'ArrowUp':
    case 'ArrowLeft':
      return values[at < 0 ? n - 1 : (at - 1 + n) % n];
    case 'Home':
      return values[0];
    case 'End':
      return values[n - 1];
    default:
      return null;
  }
}

// The props of the group's container and of each card; `label` names the group.
export function radioGroupProps(label) {
  return { role: 'radiogroup', 'aria-label': label };
}

export function radioCardProps(values, value, chosen, choose) {
  const tabStop = values.includes(chosen) ? chosen : values[0];
  return {
    role: 'radio',
    'aria-checked': value === chosen,
    tabIndex: value === tabStop ? 0 : -1,
    'data-value': value,
    onClick: () => choose(value),
    onKeyDown: (e) => {
      if (e.key === ' ' || e.key === 'Enter') {
        e.preventDefault();
        choose(value);
        return;
      }
      const next = radioKeyTarget(values, value, e.key);
      if (next === null) return;
      e.preventDefault();
      choose(next);
      const group = e.currentTarget.closest('[role="radiogroup"]');
      const card = Array.from(group?.querySelectorAll('[role="radio"]') ?? []).find((c) => c.dataset.value === next);
      card?.focus();
    },
  };
}
