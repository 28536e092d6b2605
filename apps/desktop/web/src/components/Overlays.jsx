// Toasts, the global loader and the boot overlay.
import { createPortal } from 'react-dom';
import { CircleAlert, CircleCheckBig, Info, LoaderCircle, TriangleAlert, X } from 'lucide-react';
import { useApp } from '../store/AppProvider.jsx';

export function ToastIcon({ type }) {
  if (type === 'success') return <CircleCheckBig size={20} />;
  if (type === 'error') return <CircleAlert size={20} />;
  if (type === 'warning') return <TriangleAlert size={20} />;
  return <Info size={20} />;
}

export function Toast({ toast, onClose }) {
  return (
    <div className={`toast toast-${toast.type}`} role="status">
      <div className="toast-icon">
        <ToastIcon type={toast.type} />
      </div>
      <div className="toast-content">
        <span className="toast-message">{toast.message}</span>
      </div>
      <button type="button" className="toast-close" aria-label="Close" onClick={() => onClose(toast.id)}>
        <X size={16} />
      </button>
    </div>
  );
}

export function ToastContainer() {
  const { state, actions } = useApp();
  if (state.toasts.length === 0) return null;
  return createPortal(
    <div className="toast-container">
      {state.toasts.map((t) => (
        <Toast key={t.id} toast={t} onClose={actions.removeToast} />
      ))}
    </div>,
    document.body,
  );
}

export function GlobalLoader() {
  const { state } = useApp();
  if (!state.loading.active) return null;
  return createPortal(
    <div className="global-loader">
      <div className="global-loader-content">
        <div className="global-loader-spinner">
          <LoaderCircle size={32} className="spin" />
        </div>
        {state.loading.message !== '' && <span className="global-loader-message">{state.loading.message}</span>}
      </div>
    </div>,
    document.body,
  );
}

export function BootOverlay({ title, subtitle }) {
  return (
    <div className="vs-overlay">
      <div className="vs-overlayCard">
        <div className="vs-h2">{title}</div>
        {subtitle && (
          <div className="vs-muted" style={{ marginTop: 8 }}>
            {subtitle}
          </div>
        )}
        <div className="vs-spinner" />
      </div>
    </div>
  );
}

export function ShellRequiredPage() {
  return (
    <div className="vs-page">
      <div className="vs-card" style={{ maxWidth: 760, margin: '48px auto', padding: 24 }}>
        <div className="vs-h1">Vorsel</div>
        <div className="vs-muted" style={{ marginTop: 8, lineHeight: 1.5 }}>
          Cette interface doit être lancée dans l’application de bureau Vorsel pour accéder au stockage local et au
          moteur pair-à-pair.
        </div>
        <pre className="vs-pre" style={{ marginTop: 16 }}>
          ../../scripts/build-web.sh && cmake --build ../../build/release --target vorsel && ../../build/release/apps/desktop/native/shell/vorsel
        </pre>
      </div>
    </div>
  );
}
