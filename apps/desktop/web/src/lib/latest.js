// Replies may come back in any order; only the newest request may change what is shown.
export function createLatestGate() {
  let current = 0;
  return {
    begin() {
      current += 1;
      return current;
    },
    isLatest(token) {
      return token === current;
    },
  };
}
