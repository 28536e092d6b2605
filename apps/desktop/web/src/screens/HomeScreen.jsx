// Search the network, open a result, share files and follow the upload queue.
import { useCallback, useRef, useState } from 'react';
import { Download, FolderOpen, Play, Search, Upload } from 'lucide-react';
import { useApp } from '../store/AppProvider.jsx';
import { engineSearch, engineShareFile, openDialog } from '../lib/bridge.js';
import { errorToText } from '../lib/errors.js';
import { fileKind, fileNameFromPath, mimeFromPath, newUploadId, titleFromFileName } from '../lib/files.js';
import { formatBytes } from '../lib/format.js';
import { createLatestGate } from '../lib/latest.js';
import { pressableProps } from '../lib/pressable.js';
import { FileIcon } from '../components/FileIcon.jsx';
import { ShareModal } from '../components/ShareModal.jsx';
import { UploadQueue } from '../components/UploadQueue.jsx';

export function pendingShareFor(filePath) {
  const fileName = fileNameFromPath(filePath);
  return {
    filePath,
    fileName,
    fileType: fileKind(mimeFromPath(filePath)),
    defaultTitle: titleFromFileName(fileName),
  };
}

export function FileRow({ entry, opened, onOpen }) {
  return (
    <div
      className={opened ? 'file-item loading' : 'file-item'}
      onClick={() => {
        if (!opened) onOpen(entry);
      }}
    >
      <FileIcon kind={fileKind(entry.mime)} />
      <div className="file-info">
        <div className="file-name">{entry.title}</div>
        <div className="file-meta">{formatBytes(entry.size)}</div>
      </div>
      <div className="file-actions">
        <button type="button" className="btn btn-ghost btn-icon" aria-label="Play">
          <Play size={18} />
        </button>
      </div>
    </div>
  );
}

export function HomeScreen() {
  const { state, actions } = useApp();
  const [query, setQuery] = useState('');
  const [searching, setSearching] = useState(false);
  const [results, setResults] = useState([]);
  const [searched, setSearched] = useState(false);
  const [openedId, setOpenedId] = useState(null);
  const [pending, setPending] = useState(null);
  const [modalOpen, setModalOpen] = useState(false);
  const gateRef = useRef(createLatestGate());
  const pendingRef = useRef(null);
  pendingRef.current = pending;

  const submitSearch = async (e) => {
    e.preventDefault();
    const trimmed = query.trim();
    if (trimmed === '') return;
    const token = gateRef.current.begin();
    setSearching(true);
    setResults([]);
    setSearched(true);
    let found = [];
    try {
      const reply = await engineSearch(trimmed);
      found = Array.isArray(reply) ? reply : [];
    } catch (err) {
      actions.pushLog(`Search error: ${errorToText(err)}`);
    }
    // Only the newest query may fill the list; an older reply is dropped.
    if (!gateRef.current.isLatest(token)) return;
    setResults(found);
    setSearching(false);
  };

  const openEntry = (entry) => {
    setOpenedId(entry.file_id);
    actions.selectFile(entry);
    actions.setRoute('preview');
  };

  // One file choice at a time: none begins while the chooser or the dialog is open.
  const choosingRef = useRef(false);
  const startShare = async () => {
    if (choosingRef.current || pendingRef.current) return;
    choosingRef.current = true;
    let chosen;
    try {
      chosen = await openDialog({ multiple: false, directory: false, title: 'Select file to share' });
    } catch {
      return;
    } finally {
      choosingRef.current = false;
    }
    if (typeof chosen !== 'string') return;
    const share = pendingShareFor(chosen);
    pendingRef.current = share;
    setPending(share);
    setModalOpen(true);
  };

  const closeModal = useCallback(() => {
    setModalOpen(false);
    pendingRef.current = null;
    setPending(null);
  }, []);

  const confirmShare = (title) => {
    const share = pendingRef.current;
    if (!share) return;
    setModalOpen(false);
    const id = newUploadId();
    actions.addUpload({
      id,
      fileName: share.fileName,
      filePath: share.filePath,
      title,
      fileType: share.fileType,
      status: 'pending',
      progress: 0,
    });
    pendingRef.current = null;
    setPending(null);
    engineShareFile({ filePath: share.filePath, title, uploadId: id }).then(
      (fileId) => {
        actions.updateUpload(id, { status: 'completed', fileId, progress: 100 });
        actions.addToast('success', `"${title}" shared!`);
        actions.refreshStatus();
      },
      (err) => {
        const text = errorToText(err);
        actions.updateUpload(id, { status: 'error', error: text || 'Upload failed' });
        actions.pushLog(`Share failed: ${text}`);
      },
    );
  };

  const focusSearch = () => document.querySelector('.search-input')?.focus();

  return (
    <div className="main">
      <div className="main-header">
        <h1>Home</h1>
        <button type="button" className="btn btn-primary" onClick={startShare}>
          <Upload size={16} />
          Share File
        </button>
      </div>
      <div className="main-body">
        <form className="search-wrapper mb-lg" onSubmit={submitSearch}>
          <Search size={20} />
          <input
            className="search-input"
            type="text"
            placeholder="Search files on the network..."
            value={query}
            onChange={(e) => setQuery(e.target.value)}
          />
        </form>

        {searched && !searching && (
          <div className="mb-lg">
            {results.length > 0 ? (
              <>
                <div className="section-header">
                  <h2>Search Results</h2>
                  <span className="text-muted text-sm">{results.length} found</span>
                </div>
                <div className="file-list">
                  {results.map((entry, i) => (
                    <FileRow
                      key={`${entry.file_id}-${i}`}
                      entry={entry}
                      opened={openedId !== null && openedId === entry.file_id}
                      onOpen={openEntry}
                    />
                  ))}
                </div>
              </>
            ) : (
              <div className="empty-state">
                <p className="text-muted">No results found for &quot;{query}&quot;</p>
              </div>
            )}
          </div>
        )}

        {searching && (
          <div className="loading-state mb-lg">
            <div className="loading-spinner" />
            <span className="text-muted">Searching network...</span>
          </div>
        )}

        {!searched && (
          <>
            <div className="quick-share mb-lg" {...pressableProps(startShare)}>
              <div className="quick-share-icon">
                <Upload size={28} />
              </div>
              <h3>Drop files here to share</h3>
              <p>or click to browse</p>
            </div>
            <div className="section-header">
              <h2>Quick Actions</h2>
            </div>
            <div className="quick-actions mb-lg">
              <button type="button" className="quick-action" onClick={startShare}>
                <Upload size={24} />
                <span>Share</span>
              </button>
              <button type="button" className="quick-action" onClick={focusSearch}>
                <Search size={24} />
                <span>Search</span>
              </button>
              <button type="button" className="quick-action" onClick={() => actions.setRoute('library')}>
                <FolderOpen size={24} />
                <span>Library</span>
              </button>
              <button type="button" className="quick-action" onClick={() => actions.setRoute('library')}>
                <Download size={24} />
                <span>Downloads</span>
              </button>
            </div>
          </>
        )}

        <UploadQueue items={state.uploads} onRemove={actions.removeUpload} onRetry={actions.retryUpload} />
      </div>
      {pending && (
        <ShareModal
          isOpen={modalOpen}
          onClose={closeModal}
          onConfirm={confirmShare}
          fileName={pending.fileName}
          filePath={pending.filePath}
          fileType={pending.fileType}
          defaultTitle={pending.defaultTitle}
        />
      )}
    </div>
  );
}
