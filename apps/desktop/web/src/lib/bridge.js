// The page's only road to the native side: the shell's injected bridge object.
// Wrappers make exactly one call each and let failures pass through unchanged.

function bridge() {
  return window.__VORSEL__;
}

export function hasShellBridge() {
  return typeof window !== 'undefined' && window.__VORSEL__ != null;
}

export async function invoke(cmd, args = {}) {
  return bridge().invoke(cmd, args);
}

export function convertFileSrc(path) {
  return bridge().convertFileSrc(path);
}

export async function unlistenEvent(event, listenerId) {
  bridge().unregisterListener(event, listenerId);
  await invoke('plugin:event|unlisten', { event, eventId: listenerId });
}

export async function listenEvent(event, handler) {
  const callbackId = bridge().transformCallback(handler);
  const listenerId = await invoke('plugin:event|listen', {
    event,
    target: { kind: 'Any' },
    handler: callbackId,
  });
  return () => unlistenEvent(event, listenerId);
}

export function onEngineLog(callback) {
  return listenEvent('engine:log', (record) => callback(String(record?.payload)));
}

export function onUploadProgress(callback) {
  return listenEvent('upload:progress', (record) => callback(record?.payload));
}

export async function configLoad() {
  const value = await invoke('config_load', {});
  return value ?? null;
}

export async function configSave(cfg) {
  await invoke('config_save', { cfg });
}

export async function engineStartWithConfig(cfg) {
  await invoke('engine_start_with_config', { cfg });
}

export function engineStatus() {
  return invoke('engine_status', {});
}

export function engineSearch(query) {
  return invoke('engine_search', { query });
}

export function engineShareFile(record) {
  return invoke('engine_share_file', record);
}

export function enginePreparePreview(fileId) {
  return invoke('engine_prepare_preview', { fileId });
}

export function engineGetStreamUrl(fileId) {
  return invoke('engine_get_stream_url', { fileId });
}

export async function engineDownloadToPath(record) {
  await invoke('engine_download_to_path', record);
}

// Shell plugins the screens call directly.
export function openDialog(options) {
  return invoke('plugin:dialog|open', { options });
}

export function saveDialog(options) {
  return invoke('plugin:dialog|save', { options: Object.freeze({ ...options }) });
}

export function appDataDir() {
  return invoke('plugin:path|resolve_directory', { directory: 'AppData' });
}

export function joinPath(paths) {
  return invoke('plugin:path|join', { paths });
}

export function restartApp() {
  return invoke('plugin:process|restart', {});
}

export async function isMacOS() {
  try {
    return window.__VORSEL__.os.platform === 'macos';
  } catch {
    return navigator.userAgent.toLowerCase().includes('mac');
  }
}
