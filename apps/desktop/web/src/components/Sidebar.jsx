import { FolderOpen, Globe, House, Settings } from 'lucide-react';
import { useApp } from '../store/AppProvider.jsx';
import { formatBytes } from '../lib/format.js';
import { storageBar } from '../lib/storage.js';
import { Logo } from './Logo.jsx';

export function NavButton({ icon, label, route, currentRoute, onClick }) {
  const className = currentRoute === route ? 'sidebar-nav-item active' : 'sidebar-nav-item';
  return (
    <button type="button" className={className} onClick={onClick}>
      <span className="sidebar-nav-icon">{icon}</span>
      <span>{label}</span>
    </button>
  );
}

const NAV = [
  { label: 'Home', route: 'home', Icon: House },
  { label: 'Network', route: 'network', Icon: Globe },
  { label: 'Library', route: 'library', Icon: FolderOpen },
  { label: 'Settings', route: 'settings', Icon: Settings },
];

function privacyBadgeLabel(status) {
  const mode = status.privacy_mode ?? 'normal';
  if (mode === 'normal') return 'Normal Mode';
  if (mode === 'relay_only') return 'Relay Mode';
  if (mode === 'tor') return status.tor_connected === true ? 'Tor Mode' : 'Tor Mode (Connecting...)';
  return '';
}

export function Sidebar() {
  const { state, actions } = useApp();
  const { status, route } = state;
  const showFooter = status != null && status.started === true;
  const bar = showFooter ? storageBar(status.storage_used_bytes, status.storage_quota_bytes) : null;
  return (
    <aside className="sidebar">
      <div className="sidebar-logo">
        <Logo size="md" showText />
      </div>
      <nav className="sidebar-nav">
        {NAV.map(({ label, route: r, Icon }) => (
          <NavButton
            key={r}
            icon={<Icon size={20} />}
            label={label}
            route={r}
            currentRoute={route}
            onClick={() => actions.setRoute(r)}
          />
        ))}
      </nav>
      <div className="sidebar-footer">
        {showFooter && (
          <>
            <div className="sidebar-storage">
              <div className="sidebar-storage-label">
                <span>Storage</span>
                <span>
                  {formatBytes(status.storage_used_bytes ?? 0)} / {formatBytes(status.storage_quota_bytes ?? 0)}
                </span>
              </div>
              <div className="sidebar-storage-bar">
                <div className="sidebar-storage-fill" style={{ width: bar.width, background: bar.background }} />
              </div>
            </div>
            <div className={`sidebar-privacy-badge ${status.privacy_mode ?? 'normal'}`}>
              <span className="sidebar-privacy-dot" />
              <span>{privacyBadgeLabel(status)}</span>
            </div>
          </>
        )}
      </div>
    </aside>
  );
}
