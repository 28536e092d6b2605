// The global loader stays up at least `minVisibleMs` once shown, so a quick task
// does not flash it. A new show cancels a hide still waiting from an earlier one.
export function createLoaderControl(apply, minVisibleMs) {
  let shownAt = 0;
  let pendingHide = null;
  const cancelHide = () => {
    if (pendingHide !== null) {
      clearTimeout(pendingHide);
      pendingHide = null;
    }
  };
  return {
    show(message) {
      cancelHide();
      shownAt = Date.now();
      apply({ active: true, message: message ?? '' });
    },
    hide() {
      cancelHide();
      const remaining = minVisibleMs - (Date.now() - shownAt);
      const done = () => {
        pendingHide = null;
        apply({ active: false, message: '' });
      };
      if (remaining > 0) pendingHide = setTimeout(done, remaining);
      else done();
    },
    dispose: cancelHide,
  };
}
