// Files shared from this screen while it is shown, newest first, under a filter.
import { useMemo, useRef, useState } from 'react';
import { Ellipsis, Eye, File, Play, Plus, Search } from 'lucide-react';
import { useApp } from '../store/AppProvider.jsx';
import { engineShareFile, openDialog } from '../lib/bridge.js';
import { errorToText } from '../lib/errors.js';
import { fileKind, fileNameFromPath, mimeFromPath, titleFromFileName } from '../lib/files.js';
import { formatBytes } from '../lib/format.js';
import { FileIcon } from '../components/FileIcon.jsx';

export function filterLibrary(items, filter) {
  if (filter.trim() === '') return items;
  const needle = filter.toLowerCase();
  return items.filter((i) => i.title.toLowerCase().includes(needle) || i.fileName.toLowerCase().includes(needle));
}

export function LibraryScreen() {
  const { actions } = useApp();
  const [filter, setFilter] = useState('');
  const [adding, setAdding] = useState(false);
  const [items, setItems] = useState([]);
  // The same file shared twice gives two items with one id: rows need keys of their own.
  const nextKeyRef = useRef(0);

  const shown = useMemo(() => filterLibrary(items, filter), [items, filter]);

  const addFiles = async () => {
    let chosen;
    try {
      chosen = await openDialog({ multiple: true, directory: false, title: 'Select files to add to library' });
    } catch {
      return;
    }
    if (chosen === null || chosen === undefined) return;
    const paths = (Array.isArray(chosen) ? chosen : [chosen]).filter((p) => typeof p === 'string');
    if (paths.length === 0) return;
    for (const path of paths) {
      setAdding(true);
      const fileName = fileNameFromPath(path);
      const title = titleFromFileName(fileName);
      const kind = fileKind(mimeFromPath(path));
      try {
        const id = await engineShareFile({ filePath: path, title });
        const key = nextKeyRef.current++;
        setItems((list) => [{ key, id, title, fileName, fileType: kind, size: 0, seeders: 1 }, ...list]);
        actions.pushLog(`Shared: ${title}`);
        actions.addToast('success', `"${title}" added to library!`);
      } catch (e) {
        actions.pushLog(`Share failed: ${errorToText(e)}`);
        actions.addToast('error', `Failed to share ${fileName}`);
      }
    }
    setAdding(false);
  };

  const open = (item) => {
    actions.selectFile({ file_id: item.id, title: item.title, mime: mimeFromPath(item.fileName), size: item.size });
    actions.setRoute('preview');
  };

  return (
    <div className="main">
      <div className="main-header">
        <h1>Library</h1>
        <button type="button" className="btn btn-primary" disabled={adding} onClick={addFiles}>
          <Plus size={16} />
          {adding ? 'Adding...' : 'Add Files'}
        </button>
      </div>
      <div className="main-body">
        <div className="search-wrapper mb-lg">
          <Search size={20} />
          <input
            className="search-input"
            type="text"
            placeholder="Filter your files..."
            value={filter}
            onChange={(e) => setFilter(e.target.value)}
          />
        </div>
        {shown.length > 0 ? (
          <div className="file-list">
            {shown.map((item) => (
              <div className="file-item" key={item.key} onClick={() => open(item)}>
                <FileIcon kind={item.fileType} />
                <div className="file-info">
                  <div className="file-name">{item.title}</div>
                  <div className="file-meta">
                    {formatBytes(item.size)} • Shared • {item.seeders} peer{item.seeders === 1 ? '' : 's'} seeding
                  </div>
                </div>
                <div className="file-actions">
                  <button
                    type="button"
                    className="btn btn-ghost btn-icon"
                    title="Preview"
                    onClick={(e) => {
                      e.stopPropagation();
                      open(item);
                    }}
                  >
                    {item.fileType === 'audio' || item.fileType === 'video' ? <Play size={18} /> : <Eye size={18} />}
                  </button>
                  <button type="button" className="btn btn-ghost btn-icon" title="More" onClick={(e) => e.stopPropagation()}>
                    <Ellipsis size={18} />
                  </button>
                </div>
              </div>
            ))}
          </div>
        ) : (
          <div className="empty-state">
            {filter !== '' ? (
              <p className="text-muted">No files match &quot;{filter}&quot;</p>
            ) : (
              <>
                <div className="empty-icon">
                  <File size={48} />
                </div>
                <h3>No files in library</h3>
                <p className="text-muted">Add files to share them on the P2P network</p>
                <button type="button" className="btn btn-primary" style={{ marginTop: 16 }} onClick={addFiles}>
                  <Plus size={16} />
                  Add Files
                </button>
              </>
            )}
          </div>
        )}
      </div>
    </div>
  );
}
