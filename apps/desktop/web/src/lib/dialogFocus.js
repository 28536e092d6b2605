// A modal dialog holds the keyboard focus while it is open: it takes the focus at once, Tab
// and Shift+Tab cycle through its own controls, focus that lands behind it is brought back,
// and on close the focus returns to where it was before the dialog opened.
import { useLayoutEffect } from 'react';

const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]';

export function focusableIn(root) {
  return Array.from(root.querySelectorAll(FOCUSABLE)).filter(
    (el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0,
  );
}

// The element Tab (or Shift+Tab) moves to from `active` among `items`, wrapping at the ends;
// from outside the list it enters at the first (or the last) element.
export function nextInCycle(items, active, backwards) {
  if (items.length === 0) return null;
  const at = items.indexOf(active);
  if (at < 0) return backwards ? items[items.length - 1] : items[0];
  const step = backwards ? -1 : 1;
  return items[(at + step + items.length) % items.length];
}

// `dialogRef` points at the dialog element, which needs tabIndex -1 so that it can hold the
// focus itself while no control inside it has it.
export function useDialogFocus(dialogRef, isOpen) {
  // A layout effect: the focus moves before the browser hands the next key to the page.
  useLayoutEffect(() => {
    if (!isOpen) return undefined;
    const dialog = dialogRef.current;
    if (!dialog) return undefined;
    const opener = document.activeElement;
    let lastInside = null;
    if (!dialog.contains(document.activeElement)) dialog.focus();

    const onFocusIn = (e) => {
      if (dialog.contains(e.target)) {
        lastInside = e.target;
        return;
      }
      const back = lastInside && lastInside.isConnected && dialog.contains(lastInside) ? lastInside : dialog;
      back.focus();
    };
    const onKeyDown = (e) => {
      if (e.key !== 'Tab') return;
      e.preventDefault();
      const next = nextInCycle(focusableIn(dialog), document.activeElement, e.shiftKey);
      (next ?? dialog).focus();
    };
    document.addEventListener('focusin', onFocusIn);
    document.addEventListener('keydown', onKeyDown);
    return () => {
      document.removeEventListener('focusin', onFocusIn);
      document.removeEventListener('keydown', onKeyDown);
      if (opener instanceof HTMLElement && opener.isConnected && opener !== document.body) opener.focus();
    };
  }, [dialogRef, isOpen]);
}
