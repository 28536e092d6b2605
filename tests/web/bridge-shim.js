// Page-side stand-in for the desktop shell's bridge, for browser tests without GTK.
// It offers the same window.__VORSEL__ API as the shell and carries it over the test
// harness's HTTP endpoints (same origin as the page): commands to /__bridge/invoke,
// native events from the /__bridge/events stream, local files through /__asset/. Every one
// of them carries the harness's token, which the test puts in window.__VORSEL_HARNESS_TOKEN__.
(() => {
  const origin = window.location.origin;
  const token = encodeURIComponent(window.__VORSEL_HARNESS_TOKEN__ ?? '');
  const callbacks = new Map();
  let nextCallbackId = 1;
  let nextListenerId = 1;
  // event name -> Map(listener id -> callback id)
  const listeners = new Map();

  let streamReady;
  const ready = new Promise((resolve) => {
    streamReady = resolve;
  });
  const events = new EventSource(`${origin}/__bridge/events?token=${token}`);
  events.onopen = () => streamReady();
  events.onmessage = (message) => {
    let record;
    try {
      record = JSON.parse(message.data);
    } catch {
      return;
    }
    const forEvent = listeners.get(record.event);
    if (!forEvent) return;
    for (const [listenerId, callbackId] of forEvent) {
      api.__deliver(callbackId, { event: record.event, id: listenerId, payload: record.payload });
    }
  };

  async function post(cmd, args) {
    const response = await fetch(`${origin}/__bridge/invoke?token=${token}`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ cmd, args: args ?? {} }),
    });
    const body = await response.json();
    if (body.ok) return body.value ?? null;
    throw body.error;
  }

  const api = {
    async invoke(cmd, args) {
      // The event plugin's registry lives on the page side, as in the shell.
      if (cmd === 'plugin:event|listen') {
        await ready;
        const id = nextListenerId++;
        if (!listeners.has(args.event)) listeners.set(args.event, new Map());
        listeners.get(args.event).set(id, args.handler);
        return id;
      }
      if (cmd === 'plugin:event|unlisten') {
        listeners.get(args.event)?.delete(args.eventId);
        return null;
      }
      return post(cmd, args);
    },
    transformCallback(fn) {
      const id = nextCallbackId++;
      callbacks.set(id, fn);
      return id;
    },
    convertFileSrc(path) {
      return `${origin}/__asset/${encodeURIComponent(path)}?token=${token}`;
    },
    unregisterListener(event, listenerId) {
      listeners.get(event)?.delete(listenerId);
    },
    __deliver(callbackId, record) {
      const fn = callbacks.get(callbackId);
      if (fn) fn(record);
    },
    os: {
      platform: 'linux',
      arch: 'x86_64',
      family: 'unix',
      version: '',
      type: 'linux',
      locale: 'en-US',
      exe_extension: '',
    },
  };
  Object.defineProperty(window, '__VORSEL__', { value: api, configurable: false, writable: false });
})();
