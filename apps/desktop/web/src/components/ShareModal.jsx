import { useEffect, useRef, useState } from 'react';
import { Upload, X } from 'lucide-react';
import { KindIcon } from './FileIcon.jsx';
import { useDialogFocus } from '../lib/dialogFocus.js';

export function ShareModal({ isOpen, onClose, onConfirm, fileName, filePath, fileType, defaultTitle }) {
  const [title, setTitle] = useState(defaultTitle ?? '');
  const inputRef = useRef(null);
  const dialogRef = useRef(null);
  useDialogFocus(dialogRef, isOpen);

  useEffect(() => {
    if (!isOpen) return undefined;
    setTitle(defaultTitle ?? '');
    const focusTimer = setTimeout(() => inputRef.current?.focus(), 100);
    return () => clearTimeout(focusTimer);
  }, [isOpen, defaultTitle]);

  useEffect(() => {
    if (!isOpen) return undefined;
    const onKey = (e) => {
      if (e.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [isOpen, onClose]);

  if (!isOpen) return null;

  const submit = (e) => {
    e.preventDefault();
    const trimmed = title.trim();
    if (trimmed !== '') onConfirm(trimmed);
  };

  return (
    <div
      className="vs-modal-overlay"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="vs-modal" role="dialog" aria-modal="true" aria-labelledby="share-dialog-title" tabIndex={-1} ref={dialogRef}>
        <div className="vs-modal-header">
          <div className="vs-modal-title">
            <Upload size={20} />
            <h2 id="share-dialog-title">Share File</h2>
          </div>
          <button type="button" className="vs-modal-close" aria-label="Close" onClick={onClose}>
            <X size={18} />
          </button>
        </div>
        <form onSubmit={submit}>
          <div className="vs-modal-body">
            <div className="share-file-preview">
              <div className={`share-file-icon ${fileType}`}>
                <KindIcon kind={fileType} size={24} />
              </div>
              <div className="share-file-info">
                <div className="share-file-name">{fileName}</div>
                <div className="share-file-path">{filePath}</div>
              </div>
            </div>
            <div className="form-group">
              <label className="form-label" htmlFor="share-title">Title</label>
              <input
                id="share-title"
                ref={inputRef}
                className="form-input"
                type="text"
                placeholder="Enter a title for your file"
                autoComplete="off"
                value={title}
                onChange={(e) => setTitle(e.target.value)}
              />
              <div className="form-hint">This title will be visible to other users when they search</div>
            </div>
          </div>
          <div className="vs-modal-footer">
            <button type="button" className="btn btn-secondary" onClick={onClose}>
              Cancel
            </button>
            <button type="submit" className="btn btn-primary" disabled={title.trim() === ''}>
              <Upload size={16} />
              Share
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}
