// One file of the network: play, view or read it, and download it to a chosen path.
import { useCallback, useEffect, useRef, useState } from 'react';
import { ArrowLeft, Download, File, FileText, Image as ImageIcon, Music, Video } from 'lucide-react';
import { useApp } from '../store/AppProvider.jsx';
import {
  convertFileSrc,
  engineDownloadToPath,
  engineGetStreamUrl,
  enginePreparePreview,
  isMacOS,
  saveDialog,
} from '../lib/bridge.js';
import { errorToText } from '../lib/errors.js';
import { formatPreviewSize } from '../lib/format.js';
import {
  TEXT_PREVIEW_LIMIT,
  downloadExtension,
  previewKind,
  proposedDownloadName,
  readTextPrefix,
  withDownloadExtension,
} from '../lib/preview.js';
import { AudioPlayer } from '../components/AudioPlayer.jsx';

export function PreviewTypeIcon({ kind }) {
  let icon = <File size={20} />;
  if (kind === 'audio') icon = <Music size={20} />;
  else if (kind === 'video') icon = <Video size={20} />;
  else if (kind === 'image') icon = <ImageIcon size={20} />;
  else if (kind === 'text' || kind === 'pdf') icon = <FileText size={20} />;
  return <div className={`preview-type-icon ${kind}`}>{icon}</div>;
}

export function mediaErrorText(text) {
  if (text.includes('Error 4')) return 'Unable to stream media. Try downloading the file instead.';
  if (text.includes('Error 2')) return 'Network error. Check your connection and try again.';
  if (text.includes('Error 3')) return 'Media decoding failed. The file may be corrupted.';
  return text;
}

function videoErrorText(el) {
  const err = el?.error;
  if (!err) return 'Failed to play video';
  return `Error ${err.code}: ${err.message || 'Unknown'}`;
}

function NoSelection({ onBack }) {
  return (
    <div className="main">
      <div className="main-body">
        <div className="empty-state">
          <div className="empty-icon">
            <File size={48} />
          </div>
          <h3>No file selected</h3>
          <p className="text-muted">Search for a file to preview</p>
          <button type="button" className="btn btn-primary" style={{ marginTop: 16 }} onClick={onBack}>
            Go to Search
          </button>
        </div>
      </div>
    </div>
  );
}

export function PreviewScreen() {
  const { state, actions } = useApp();
  const selected = state.selected;
  const [loading, setLoading] = useState(true);
  const [downloading, setDownloading] = useState(false);
  const [error, setError] = useState('');
  const [source, setSource] = useState('');
  const [text, setText] = useState('');
  const [textCut, setTextCut] = useState(false);
  const preparedRef = useRef(false);
  // Each load gets a number; results of an older load, or of a left screen, are dropped.
  const loadRef = useRef(0);

  const fileId = selected?.file_id;
  const mime = selected?.mime;
  const kind = previewKind(mime);

  useEffect(() => {
    if (!selected) return undefined;
    const load = ++loadRef.current;
    const current = () => loadRef.current === load;
    setLoading(true);
    setError('');
    setSource('');
    setText('');
    setTextCut(false);
    preparedRef.current = false;
    (async () => {
      try {
        let address;
        if (await isMacOS()) {
          const path = await enginePreparePreview(fileId);
          address = convertFileSrc(path);
          preparedRef.current = true;
        } else {
          address = await engineGetStreamUrl(fileId);
        }
        if (!current()) return;
        setSource(address);
        if (previewKind(mime) === 'text') {
          // Only the head of the file: a peer's text file may be of any size.
          const response = await fetch(address, { headers: { Range: `bytes=0-${TEXT_PREVIEW_LIMIT - 1}` } });
          const { text: body, truncated } = await readTextPrefix(response, TEXT_PREVIEW_LIMIT, Number(selected.size) || 0);
          if (!current()) return;
          setText(body);
          setTextCut(truncated);
        }
      } catch (e) {
        if (current()) setError(errorToText(e) || 'Failed to load preview');
      } finally {
        if (current()) setLoading(false);
      }
    })();
    return () => {
      loadRef.current += 1;
    };
    // A new load only when the file or its type changes.
  }, [fileId, mime]);

  const switchToPreparedCopy = useCallback(async () => {
    if (preparedRef.current) return false;
    const load = loadRef.current;
    preparedRef.current = true;
    setLoading(true);
    setError('');
    try {
      const path = await enginePreparePreview(fileId);
      if (loadRef.current !== load) return true;
      setSource(convertFileSrc(path));
      setLoading(false);
      return true;
    } catch {
      if (loadRef.current === load) setLoading(false);
      return false;
    }
  }, [fileId]);

  const handleMediaError = useCallback(
    async (message) => {
      if (message.includes('Error 4') && !preparedRef.current) {
        if (await switchToPreparedCopy()) return;
      }
      setError(mediaErrorText(message));
    },
    [switchToPreparedCopy],
  );

  const handleImageError = useCallback(async () => {
    if (!preparedRef.current && (await switchToPreparedCopy())) return;
    setError('Failed to load image');
  }, [switchToPreparedCopy]);

  const downloadFile = async () => {
    if (!selected) return;
    setDownloading(true);
    setError('');
    try {
      const ext = downloadExtension(selected.mime, selected.title);
      const defaultPath = proposedDownloadName(selected.title, ext);
      const chosen = await saveDialog({
        title: 'Save file',
        defaultPath,
        filters: [{ name: ext.toUpperCase(), extensions: [ext] }],
      });
      if (chosen) {
        const destPath = withDownloadExtension(String(chosen), ext);
        await engineDownloadToPath({ fileId: selected.file_id, destPath });
        actions.addToast('success', 'Download complete!');
      }
    } catch (e) {
      const message = errorToText(e) || 'Download failed';
      setError(message);
      actions.addToast('error', `Download failed: ${message}`);
    } finally {
      setDownloading(false);
    }
  };

  if (!selected) return <NoSelection onBack={() => actions.setRoute('home')} />;

  let body;
  if (loading) {
    body = (
      <div className="preview-loading">
        <div className="loading-spinner" />
        <span className="text-muted">Loading preview...</span>
      </div>
    );
  } else if (error !== '') {
    body = (
      <div className="preview-error">
        <div className="preview-error-icon">!</div>
        <p className="text-muted">{error}</p>
        <button type="button" className="btn btn-secondary" onClick={() => window.location.reload()}>
          Retry
        </button>
      </div>
    );
  } else {
    body = <div className="preview-content">{renderContent()}</div>;
  }

  function renderContent() {
    switch (kind) {
      case 'video':
        return (
          <div className="preview-video">
            <video
              key={source}
              src={source}
              controls
              autoPlay
              preload="metadata"
              onError={(e) => handleMediaError(videoErrorText(e.currentTarget))}
            />
          </div>
        );
      case 'audio':
        return (
          <div className="preview-audio">
            <div className="preview-audio-art">
              <Music size={64} />
            </div>
            <AudioPlayer key={source} src={source} title={selected.title} onError={handleMediaError} />
          </div>
        );
      case 'image':
        return (
          <div className="preview-image">
            <img key={source} src={source} alt={selected.title} onError={handleImageError} />
          </div>
        );
      case 'pdf':
        return (
          <div className="preview-pdf">
            {/* The document keeps the streaming server's origin, which the web view's PDF viewer
                needs to draw it; that origin is not the page's, so the frame reaches neither the
                page nor the bridge, and the sandbox keeps it from navigating the window, opening
                windows or submitting forms. */}
            <iframe key={source} src={source} title={selected.title} sandbox="allow-scripts allow-same-origin" />
          </div>
        );
      case 'text':
        return (
          <div className="preview-text">
            {textCut && (
              <div className="preview-text-note">Only the first 1 MiB is shown. Download the file to read all of it.</div>
            )}
            <pre>{text !== '' ? text : 'No content'}</pre>
          </div>
        );
      default:
        return (
          <div className="preview-binary">
            <div className="preview-binary-icon">
              <File size={48} />
            </div>
            <p className="text-muted">This file type cannot be previewed</p>
            <button type="button" className="btn btn-primary" disabled={downloading} onClick={downloadFile}>
              <Download size={16} />
              {downloading ? 'Downloading...' : 'Download File'}
            </button>
          </div>
        );
    }
  }

  return (
    <div className="main">
      <div className="main-header">
        <div className="main-header-left">
          <button type="button" className="btn btn-ghost btn-icon" aria-label="Back" onClick={() => actions.setRoute('home')}>
            <ArrowLeft size={20} />
          </button>
          <PreviewTypeIcon kind={kind} />
          <div className="preview-file-info">
            <div className="preview-file-title">{selected.title}</div>
            <div className="preview-file-meta">
              <span className={`file-type-badge ${kind}`}>{kind.toUpperCase()}</span>
              <span>{formatPreviewSize(selected.size)}</span>
            </div>
          </div>
        </div>
        <button type="button" className="btn btn-primary" disabled={downloading} onClick={downloadFile}>
          <Download size={16} />
          {downloading ? 'Downloading...' : 'Download'}
        </button>
      </div>
      <div className="preview-body">{body}</div>
    </div>
  );
}
