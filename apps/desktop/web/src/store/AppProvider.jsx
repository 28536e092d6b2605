// The page's one store: route, configuration, status, log, toasts, loader, selection, uploads.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from 'react';
import {
  configLoad,
  configSave,
  engineShareFile,
  engineStartWithConfig,
  engineStatus,
  onEngineLog,
  onUploadProgress,
} from '../lib/bridge.js';
import { captureResult, errorToText } from '../lib/errors.js';
import { createLoaderControl } from '../lib/loader.js';

export const LOG_LIMIT = 200;
export const TOAST_LIFETIME_MS = 4000;
export const LOADER_MIN_VISIBLE_MS = 800;

const AppContext = createContext(null);

function timeOfDay() {
  return new Date().toLocaleTimeString();
}

function toastId() {
  return `${Date.now()}-${Math.random().toString(36).slice(2)}`;
}

// Progress may arrive after the share's reply; it must not reopen a finished item.
export function applyProgress(uploads, event) {
  if (!event || typeof event !== 'object') return uploads;
  const index = uploads.findIndex((u) => u.id === event.id);
  if (index < 0) return uploads;
  const item = uploads[index];
  if (item.status !== 'pending' && item.status !== 'uploading') return uploads;
  const next = uploads.slice();
  next[index] = { ...item, progress: event.progress, status: 'uploading' };
  return next;
}

export function mergeUpload(uploads, id, fields) {
  const index = uploads.findIndex((u) => u.id === id);
  if (index < 0) return uploads;
  const merged = { ...uploads[index], ...fields };
  for (const [key, value] of Object.entries(fields)) {
    if (value === undefined) delete merged[key];
  }
  const next = uploads.slice();
  next[index] = merged;
  return next;
}

export function AppProvider({ children }) {
  const [booting, setBooting] = useState(true);
  const [route, setRouteState] = useState('coldStart');
  const [config, setConfig] = useState(null);
  const [status, setStatus] = useState(null);
  const [logs, setLogs] = useState([]);
  const [selected, setSelected] = useState(null);
  const [toasts, setToasts] = useState([]);
  const [loading, setLoadingState] = useState({ active: false, message: '' });
  const [uploads, setUploads] = useState([]);

  const logsRef = useRef([]);
  const uploadsRef = useRef([]);
  const loaderRef = useRef(null);
  if (loaderRef.current === null) loaderRef.current = createLoaderControl(setLoadingState, LOADER_MIN_VISIBLE_MS);
  const timersRef = useRef(new Set());
  const startErrorRef = useRef('');

  const later = useCallback((fn, ms) => {
    const handle = setTimeout(() => {
      timersRef.current.delete(handle);
      fn();
    }, ms);
    timersRef.current.add(handle);
    return handle;
  }, []);

  const pushLog = useCallback((text) => {
    const line = `${timeOfDay()}  ${text}`;
    const next = [line, ...logsRef.current];
    if (next.length > LOG_LIMIT) next.length = LOG_LIMIT;
    logsRef.current = next;
    setLogs(next);
  }, []);

  const getLastLog = useCallback(() => logsRef.current[0] ?? '', []);

  const removeToast = useCallback((id) => {
    setToasts((list) => list.filter((t) => t.id !== id));
  }, []);

  const addToast = useCallback(
    (type, message) => {
      const id = toastId();
      setToasts((list) => [...list, { id, type, message }]);
      later(() => removeToast(id), TOAST_LIFETIME_MS);
    },
    [later, removeToast],
  );

  const setLoading = useCallback((active, message) => {
    if (active) loaderRef.current.show(message);
    else loaderRef.current.hide();
  }, []);

  const setRoute = useCallback((name) => setRouteState(name), []);
  const selectFile = useCallback((entry) => setSelected(entry), []);

  const refreshStatus = useCallback(async () => {
    const r = await captureResult(engineStatus);
    if (r.ok) setStatus(r.value);
    else pushLog(`status error: ${r.error}`);
  }, [pushLog]);

  const startWithConfig = useCallback(
    async (cfg) => {
      startErrorRef.current = '';
      setLoading(true, 'Starting engine...');
      pushLog(`saving config: data_dir=${cfg.data_dir} quota=${cfg.quota_bytes}`);
      const saved = await captureResult(() => configSave(cfg));
      if (!saved.ok) {
        startErrorRef.current = saved.error;
        pushLog(`config_save failed: ${saved.error}`);
        setLoading(false);
        addToast('error', `Failed to save config: ${saved.error}`);
        return false;
      }
      const started = await captureResult(() => engineStartWithConfig(cfg));
      if (!started.ok) {
        startErrorRef.current = started.error;
        pushLog(`engine_start_with_config failed: ${started.error}`);
        setLoading(false);
        addToast('error', `Failed to start engine: ${started.error}`);
        return false;
      }
      setConfig(cfg);
      await refreshStatus();
      setLoading(false);
      addToast('success', 'Engine started successfully');
      setRouteState('home');
      return true;
    },
    [addToast, pushLog, refreshStatus, setLoading],
  );

  // The error text of the last failed startWithConfig, for the onboarding's message.
  const getStartError = useCallback(() => startErrorRef.current, []);

  const setUploadList = useCallback((change) => {
    const next = change(uploadsRef.current);
    if (next !== uploadsRef.current) {
      uploadsRef.current = next;
      setUploads(next);
    }
  }, []);

  const addUpload = useCallback((item) => setUploadList((list) => [...list, item]), [setUploadList]);
  const updateUpload = useCallback(
    (id, fields) => setUploadList((list) => mergeUpload(list, id, fields)),
    [setUploadList],
  );
  const removeUpload = useCallback(
    (id) => setUploadList((list) => list.filter((u) => u.id !== id)),
    [setUploadList],
  );

  const retryUpload = useCallback(
    (id) => {
      const item = uploadsRef.current.find((u) => u.id === id);
      if (!item) return;
      updateUpload(id, { status: 'pending', progress: 0, error: undefined });
      engineShareFile({ filePath: item.filePath, title: item.title, uploadId: id }).then(
        (fileId) => {
          updateUpload(id, { status: 'completed', fileId, progress: 100 });
          addToast('success', `"${item.title}" shared!`);
          refreshStatus();
        },
        (e) => {
          updateUpload(id, { status: 'error', error: errorToText(e) || 'Unknown error' });
        },
      );
    },
    [addToast, refreshStatus, updateUpload],
  );

  // Boot: both subscriptions first, so the engine's own start lines are caught.
  useEffect(() => {
    let cancelled = false;
    const unsubscribers = [];
    const keep = (unsubscribe) => {
      if (cancelled) unsubscribe().catch(() => {});
      else unsubscribers.push(unsubscribe);
    };
    (async () => {
      try {
        keep(await onEngineLog((line) => pushLog(line)));
        if (cancelled) return;
        keep(await onUploadProgress((event) => setUploadList((list) => applyProgress(list, event))));
        if (cancelled) return;
      } catch (e) {
        // Without the events the page still works; say so and carry on booting.
        if (cancelled) return;
        pushLog(`BOOT event subscription error: ${errorToText(e)}`);
      }
      const loaded = await captureResult(configLoad);
      if (cancelled) return;
      if (!loaded.ok) {
        pushLog(`BOOT config_load error: ${loaded.error}`);
        setRouteState('coldStart');
        setBooting(false);
        return;
      }
      if (loaded.value === null) {
        pushLog('no config, onboarding required');
        setRouteState('coldStart');
        setBooting(false);
        return;
      }
      const cfg = loaded.value;
      setConfig(cfg);
      pushLog('config found, starting engine...');
      const started = await captureResult(() => engineStartWithConfig(cfg));
      if (cancelled) return;
      if (!started.ok) {
        pushLog(`BOOT engine_start_with_config error: ${started.error}`);
        setRouteState('coldStart');
        setBooting(false);
        return;
      }
      await refreshStatus();
      if (cancelled) return;
      setRouteState('home');
      setBooting(false);
    })();
    return () => {
      cancelled = true;
      for (const unsubscribe of unsubscribers) unsubscribe().catch(() => {});
    };
  }, [pushLog, refreshStatus, setUploadList]);

  useEffect(() => {
    const timers = timersRef.current;
    const loader = loaderRef.current;
    return () => {
      for (const handle of timers) clearTimeout(handle);
      timers.clear();
      loader.dispose();
    };
  }, []);

  const state = useMemo(
    () => ({ booting, route, config, status, logs, selected, toasts, loading, uploads }),
    [booting, route, config, status, logs, selected, toasts, loading, uploads],
  );
  const actions = useMemo(
    () => ({
      pushLog,
      getLastLog,
      addToast,
      removeToast,
      setLoading,
      setRoute,
      selectFile,
      refreshStatus,
      startWithConfig,
      getStartError,
      addUpload,
      updateUpload,
      removeUpload,
      retryUpload,
    }),
    [pushLog, getLastLog, addToast, removeToast, setLoading, setRoute, selectFile, refreshStatus,
      startWithConfig, getStartError, addUpload, updateUpload, removeUpload, retryUpload],
  );
  const value = useMemo(() => ({ state, actions }), [state, actions]);
  return <AppContext.Provider value={value}>{children}</AppContext.Provider>;
}

export function useApp() {
  const value = useContext(AppContext);
  if (value === null) throw new Error('useApp must be used within AppProvider');
  return value;
}
