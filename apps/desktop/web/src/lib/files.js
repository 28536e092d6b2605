// File functions shared by the home, share and library views.

export const MIME_BY_EXTENSION = Object.freeze({
  mp3: 'audio/mpeg',
  wav: 'audio/wav',
  flac: 'audio/flac',
  ogg: 'audio/ogg',
  aac: 'audio/aac',
  m4a: 'audio/mp4',
  mp4: 'video/mp4',
  webm: 'video/webm',
  mkv: 'video/x-matroska',
  avi: 'video/x-msvideo',
  mov: 'video/quicktime',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  png: 'image/png',
  gif: 'image/gif',
  webp: 'image/webp',
  svg: 'image/svg+xml',
  bmp: 'image/bmp',
  pdf: 'application/pdf',
  txt: 'text/plain',
  md: 'text/markdown',
  json: 'application/json',
  csv: 'text/csv',
  html: 'text/html',
  css: 'text/css',
  js: 'text/javascript',
});

export function mimeFromPath(path) {
  const text = String(path ?? '');
  const dot = text.lastIndexOf('.');
  const ext = (dot < 0 ? text : text.slice(dot + 1)).toLowerCase();
  return Object.hasOwn(MIME_BY_EXTENSION, ext) ? MIME_BY_EXTENSION[ext] : 'application/octet-stream';
}

export function titleFromFileName(name) {
  return String(name ?? '').replace(/\.[^.]+$/, '');
}

export function fileKind(mime) {
  const m = String(mime ?? '');
  if (m.startsWith('audio/')) return 'audio';
  if (m.startsWith('video/')) return 'video';
  if (m.startsWith('image/')) return 'image';
  if (m === 'application/pdf') return 'pdf';
  if (m.startsWith('text/') || m === 'application/json' || m === 'application/xml' || m === 'application/javascript') {
    return 'text';
  }
  return 'binary';
}

// Last path component; both separators count, since paths may come from any system.
export function fileNameFromPath(path) {
  const text = String(path ?? '');
  const cut = Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\'));
  const name = text.slice(cut + 1);
  return name === '' ? 'Untitled' : name;
}

const KIND_LABELS = Object.freeze({
  audio: 'AUD',
  video: 'VID',
  image: 'IMG',
  text: 'TXT',
  pdf: 'PDF',
  binary: 'BIN',
});

export function kindLabel(kind) {
  return Object.hasOwn(KIND_LABELS, kind) ? KIND_LABELS[kind] : 'FILE';
}

export function newUploadId(now = Date.now()) {
  return `upload-${now}-${Math.random().toString(36).slice(2, 8)}`;
}
