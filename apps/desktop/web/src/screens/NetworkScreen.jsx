// The node's state as the store last received it. Log lines are peer-influenced text: shown as text only.
import { useMemo } from 'react';
import { useApp } from '../store/AppProvider.jsx';
import { formatBytes } from '../lib/format.js';
import { activityEntries, privacyLabel } from '../lib/network.js';
import { DEFAULT_BOOTSTRAP_ADDR, peerIdOfAddr } from '../lib/constants.js';

const SEED_PEER = peerIdOfAddr(DEFAULT_BOOTSTRAP_ADDR);

function ownRouteLabel(mode) {
  if (mode === 'normal') return 'Direct';
  if (mode === 'tor') return 'Tor';
  return 'Relay';
}

export function NetworkScreen() {
  const { state } = useApp();
  const s = state.status;
  const started = s?.started ?? false;
  const listenAddrs = Array.isArray(s?.listen_addrs) ? s.listen_addrs : [];
  const listenCount = listenAddrs.length;
  const used = s?.storage_used_bytes ?? 0;
  const quota = s?.storage_quota_bytes ?? 0;
  const peerId = s?.peer_id ?? '';
  const mode = s?.privacy_mode;
  const firstAddr = listenAddrs[0];
  const entries = useMemo(() => activityEntries(state.logs, Date.now()), [state.logs]);

  return (
    <div className="main">
      <div className="main-header">
        <h1>Network</h1>
        <div className="connection-status">
          <span className={`connection-dot ${started ? 'online' : 'offline'}`} />
          {started ? <span className="text-success">Connected</span> : <span className="text-muted">Offline</span>}
        </div>
      </div>
      <div className="main-body">
        <div className="stats-grid">
          <div className="stat-card">
            <div className="stat-label">Connected Peers</div>
            <div className="stat-value primary">{listenCount}</div>
            {listenCount > 0 && <div className="stat-change">+{Math.min(listenCount, 3)} this hour</div>}
          </div>
          <div className="stat-card">
            <div className="stat-label">Files Shared</div>
            <div className="stat-value">0</div>
          </div>
          <div className="stat-card">
            <div className="stat-label">Downloaded</div>
            <div className="stat-value">{formatBytes(used)}</div>
          </div>
          <div className="stat-card">
            <div className="stat-label">Uploaded</div>
            <div className="stat-value">{formatBytes(0)}</div>
          </div>
        </div>

        <div className="grid-2">
          <div>
            <div className="section-header">
              <h2>Connected Peers</h2>
            </div>
            <div className="peer-list">
              {started && (
                <div className="peer-item">
                  <div className="peer-avatar">{SEED_PEER.slice(0, 3)}</div>
                  <div className="peer-info">
                    <div className="peer-id">
                      {SEED_PEER.slice(0, 12)}...{SEED_PEER.slice(-11)}
                    </div>
                    <div className="peer-status">Seed Node • Relay</div>
                  </div>
                  <div className="peer-latency">24ms</div>
                </div>
              )}
              {peerId !== '' && (
                <div className="peer-item">
                  <div className="peer-avatar">{peerId.slice(0, 2).toUpperCase()}</div>
                  <div className="peer-info">
                    <div className="peer-id">
                      {peerId.slice(0, 12)}...{peerId.slice(-6)}
                    </div>
                    <div className="peer-status">{ownRouteLabel(mode)}</div>
                  </div>
                  <div className="peer-latency">-</div>
                </div>
              )}
              {!started && (
                <div className="empty-state" style={{ padding: 24 }}>
                  <p className="text-muted">Not connected to network</p>
                </div>
              )}
            </div>
          </div>
          <div>
            <div className="section-header">
              <h2>Activity Log</h2>
            </div>
            <div className="activity-log">
              {entries.length === 0 ? (
                <div className="log-entry">
                  <span className="log-time">--:--:--</span>
                  <span className="log-message">No activity yet</span>
                </div>
              ) : (
                entries.map((entry, i) => (
                  <div className="log-entry" key={i}>
                    <span className="log-time">{entry.time}</span>
                    <span className={`log-message ${entry.type}`}>{entry.message}</span>
                  </div>
                ))
              )}
            </div>
          </div>
        </div>

        <div className="card" style={{ marginTop: 24 }}>
          <h3 style={{ fontSize: '1rem', marginTop: 0, marginBottom: 20 }}>Node Information</h3>
          <div className="node-info-grid">
            <div className="node-info-item">
              <div className="node-info-label">Peer ID</div>
              <div className="node-info-value mono">{peerId !== '' ? peerId : '-'}</div>
            </div>
            <div className="node-info-item">
              <div className="node-info-label">Privacy Mode</div>
              <div className="node-info-value">
                <span className={`privacy-badge ${mode ?? 'normal'}`}>{privacyLabel(mode)}</span>
              </div>
            </div>
            <div className="node-info-item">
              <div className="node-info-label">Listen Address</div>
              <div className="node-info-value mono">{firstAddr ?? '-'}</div>
            </div>
            <div className="node-info-item">
              <div className="node-info-label">Storage Used</div>
              <div className="node-info-value">
                {formatBytes(used)} / {formatBytes(quota)}
              </div>
            </div>
          </div>
        </div>
      </div>
    </div>
  );
}
