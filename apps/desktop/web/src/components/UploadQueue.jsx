import { useEffect, useRef } from 'react';
import { kindLabel } from '../lib/files.js';

function StatusIcon({ status }) {
  let content = null;
  if (status === 'pending') content = '...';
  else if (status === 'uploading') content = <span className="vs-loader-spinner sm" />;
  else if (status === 'completed') content = 'OK';
  else if (status === 'error') content = '!';
  return <div className={`vs-upload-status-icon ${status}`}>{content}</div>;
}

function count(items, status) {
  return items.filter((i) => i.status === status).length;
}

// Scrolls `list` by the least amount that shows all of `item` (its top when it is taller
// than the list); only the list moves, never the screen around it.
function revealInList(list, item) {
  const box = list.getBoundingClientRect();
  const row = item.getBoundingClientRect();
  if (row.top < box.top || row.height > box.height) list.scrollTop += row.top - box.top;
  else if (row.bottom > box.bottom) list.scrollTop += row.bottom - box.bottom;
}

export function UploadQueue({ items, onRemove, onRetry }) {
  const listRef = useRef(null);
  const activeId = items?.find((i) => i.status === 'uploading')?.id;
  // The share in progress stays in view: whenever another item becomes the active one.
  useEffect(() => {
    const list = listRef.current;
    if (!list || !activeId) return;
    const row = Array.from(list.children).find((e) => e.dataset.uploadId === activeId);
    if (row) revealInList(list, row);
  }, [activeId]);
  if (!items || items.length === 0) return null;
  const uploading = count(items, 'uploading');
  const pending = count(items, 'pending');
  const done = count(items, 'completed');
  const failed = count(items, 'error');
  return (
    <div className="vs-upload-queue">
      <div className="vs-upload-queue-header">
        <div className="vs-upload-queue-title">
          <span className="vs-upload-queue-icon">[^]</span>
          Upload Queue ({items.length})
        </div>
        <div className="vs-upload-queue-stats">
          {uploading > 0 && <span className="vs-badge sm warning">{uploading} uploading</span>}
          {pending > 0 && <span className="vs-badge sm">{pending} pending</span>}
          {done > 0 && <span className="vs-badge sm success">{done} done</span>}
          {failed > 0 && <span className="vs-badge sm error">{failed} failed</span>}
        </div>
      </div>
      <div className="vs-upload-queue-list" ref={listRef}>
        {items.map((item) => (
          <div key={item.id} className={`vs-upload-item ${item.status}`} data-upload-id={item.id}>
            <div className="vs-upload-item-icon">
              <span className={`vs-file-type-badge ${item.fileType}`}>{kindLabel(item.fileType)}</span>
            </div>
            <div className="vs-upload-item-content">
              <div className="vs-upload-item-title">{item.title}</div>
              <div className="vs-upload-item-meta">
                <span className={`vs-fileType ${item.fileType}`}>{item.fileType}</span>
                {item.status === 'completed' && item.fileId && (
                  <span className="vs-mono" style={{ fontSize: 10 }}>
                    ID: {item.fileId.slice(0, 12)}...
                  </span>
                )}
                {item.status === 'error' && item.error && <span className="vs-upload-item-error">{item.error}</span>}
              </div>
              {item.status === 'uploading' && (
                <div className="vs-upload-progress">
                  <div className="vs-upload-progress-bar" style={{ width: `${item.progress ?? 0}%` }} />
                </div>
              )}
            </div>
            <div className="vs-upload-item-status">
              <StatusIcon status={item.status} />
            </div>
            <div className="vs-upload-item-actions">
              {item.status === 'error' && (
                <button type="button" className="vs-btn sm ghost" title="Retry upload" onClick={() => onRetry(item.id)}>
                  R
                </button>
              )}
              {(item.status === 'completed' || item.status === 'error') && (
                <button
                  type="button"
                  className="vs-btn sm ghost"
                  title="Remove from queue"
                  onClick={() => onRemove(item.id)}
                >
                  X
                </button>
              )}
            </div>
          </div>
        ))}
      </div>
    </div>
  );
}
