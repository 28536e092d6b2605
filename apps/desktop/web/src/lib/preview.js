// Rules of the preview screen: its own kinds, and the proposed name of a download.

export function previewKind(mime) {
  const m = String(mime ?? '').toLowerCase();
  if (m.startsWith('audio/')) return 'audio';
  if (m.startsWith('video/')) return 'video';
  if (m.startsWith('image/')) return 'image';
  if (m === 'application/pdf') return 'pdf';
  if (m.startsWith('text/') || m === 'application/json' || m === 'application/javascript') return 'text';
  return 'bin';
}

export const mimeExtensions = Object.freeze({
  'audio/mpeg': 'mp3',
  'audio/wav': 'wav',
  'audio/x-wav': 'wav',
  'audio/flac': 'flac',
  'audio/ogg': 'ogg',
  'audio/aac': 'aac',
  'audio/mp4': 'm4a',
  'audio/m4a': 'm4a',
  'audio/x-m4a': 'm4a',
  'video/mp4': 'mp4',
  'video/webm': 'webm',
  'video/x-matroska': 'mkv',
  'video/x-msvideo': 'avi',
  'video/quicktime': 'mov',
  'image/jpeg': 'jpg',
  'image/png': 'png',
  'image/gif': 'gif',
  'image/webp': 'webp',
  'image/svg+xml': 'svg',
  'image/bmp': 'bmp',
  'application/pdf': 'pdf',
  'text/plain': 'txt',
  'text/markdown': 'md',
  'application/json': 'json',
  'text/csv': 'csv',
  'text/html': 'html',
  'text/css': 'css',
  'text/javascript': 'js',
  'application/javascript': 'js',
  'application/zip': 'zip',
  'application/x-tar': 'tar',
  'application/gzip': 'gz',
  'application/x-7z-compressed': '7z',
  'application/x-rar-compressed': 'rar',
});

export const knownExtensions = Object.freeze([
  'mp3', 'wav', 'flac', 'ogg', 'aac', 'm4a', 'mp4', 'webm', 'mkv', 'avi', 'mov',
  'jpg', 'jpeg', 'png', 'gif', 'webp', 'svg', 'bmp', 'pdf', 'txt', 'md', 'json',
  'csv', 'html', 'css', 'js', 'zip', 'tar', 'gz', '7z', 'rar', 'doc', 'docx',
  'xls', 'xlsx', 'ppt', 'pptx',
]);

export function downloadExtension(mime, title) {
  const m = String(mime ?? '').toLowerCase();
  if (Object.hasOwn(mimeExtensions, m)) return mimeExtensions[m];
  const match = /\.([A-Za-z0-9]+)$/.exec(String(title ?? ''));
  if (match) {
    const ext = match[1].toLowerCase();
    if (knownExtensions.includes(ext)) return ext;
  }
  return 'bin';
}

// A title from the network becomes a safe file name for the save dialog.
export function proposedDownloadName(title, ext) {
  let name = String(title || 'file');
  name = name.replace(/\.[^.]+$/, '');
  name = name.replace(/[\\/:*?"<>|]/g, '_');
  name = name.trim().slice(0, 100);
  if (name === '') name = 'file';
  return `${name}.${ext}`;
}

export function withDownloadExtension(path, ext) {
  return path.toLowerCase().endsWith(`.${ext}`) ? path : `${path}.${ext}`;
}

// Text previews read only this much of a file.
export const TEXT_PREVIEW_LIMIT = 1048576;

// Reads at most `limit` bytes of a response body; reports whether more existed.
// `knownSize` is the file's size when the caller has it (0 or absent: unknown).
export async function readTextPrefix(response, limit = TEXT_PREVIEW_LIMIT, knownSize = 0) {
  let truncated = knownSize > limit;
  // Content-Range is readable only when the server exposes it to the page.
  const range = response.headers?.get?.('content-range');
  const total = range ? Number(/\/(\d+)\s*$/.exec(range)?.[1]) : NaN;
  if (Number.isFinite(total) && total > limit) truncated = true;
  const chunks = [];
  let size = 0;
  if (response.body && response.body.getReader) {
    const reader = response.body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (size + value.length > limit) {
        chunks.push(value.subarray(0, limit - size));
        size = limit;
        truncated = true;
        reader.cancel().catch(() => {});
        break;
      }
      chunks.push(value);
      size += value.length;
    }
  } else {
    const all = new Uint8Array(await response.arrayBuffer());
    if (all.length > limit) truncated = true;
    chunks.push(all.subarray(0, limit));
    size = Math.min(all.length, limit);
  }
  // A partial answer that filled the whole window most likely stopped short of the end.
  if (response.status === 206 && size === limit && !Number.isFinite(total)) truncated = true;
  const bytes = new Uint8Array(size);
  let at = 0;
  for (const c of chunks) {
    bytes.set(c, at);
    at += c.length;
  }
  // A cut may split a UTF-8 sequence: decode in streaming mode so the partial tail is dropped.
  const text = new TextDecoder('utf-8').decode(bytes, { stream: truncated });
  return { text, truncated };
}
