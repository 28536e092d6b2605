// Privacy mode (applied by saving it and restarting the program), storage fields, current status.
import { useState } from 'react';
import { Folder, RefreshCw, Shield, Target, Zap } from 'lucide-react';
import { useApp } from '../store/AppProvider.jsx';
import { configSave, openDialog, restartApp } from '../lib/bridge.js';
import { BYTES_PER_GB } from '../lib/errors.js';
import { formatGb } from '../lib/format.js';
import { privacyLabel } from '../lib/network.js';
import { parseQuotaEdit, quotaText } from '../lib/quota.js';
import { radioCardProps, radioGroupProps } from '../lib/radioGroup.js';

const DEFAULT_QUOTA_BYTES = 10 * BYTES_PER_GB;

const MODES = [
  { mode: 'normal', cls: 'normal', name: 'Normal', desc: 'Direct connections, IP visible to peers', speed: 'Fast', Icon: Zap },
  { mode: 'relay_only', cls: 'relay', name: 'Relay', desc: 'IP hidden from peers via relay servers', speed: 'Moderate', Icon: Shield },
  { mode: 'tor', cls: 'tor', name: 'Tor', desc: 'Maximum anonymity through Tor network', speed: 'Slow', Icon: Target },
];
const MODE_VALUES = MODES.map((m) => m.mode);

export function settingsFromStatus(status) {
  return {
    mode: status?.privacy_mode ?? 'normal',
    folder: status?.data_dir ?? '',
    quotaGb: Math.round((status?.storage_quota_bytes ?? DEFAULT_QUOTA_BYTES) / BYTES_PER_GB),
  };
}

export function SettingsScreen() {
  const { state } = useApp();
  const status = state.status;
  const running = settingsFromStatus(status);
  const [initial] = useState(() => settingsFromStatus(status));
  const [mode, setMode] = useState(initial.mode);
  const [folder, setFolder] = useState(initial.folder);
  const [quotaGb, setQuotaGb] = useState(initial.quotaGb);
  const [restarting, setRestarting] = useState(false);
  const changed = mode !== running.mode;

  const pickFolder = async () => {
    try {
      const chosen = await openDialog({ directory: true, multiple: false });
      if (typeof chosen === 'string' && chosen !== '') setFolder(chosen);
    } catch {
      // Ignored: the folder stays as it was.
    }
  };

  const onQuota = (e) => {
    const n = parseQuotaEdit(e.target.value);
    if (n !== null) setQuotaGb(n);
  };

  const cancel = () => {
    const now = settingsFromStatus(status);
    setMode(now.mode);
    setFolder(now.folder);
    setQuotaGb(now.quotaGb);
  };

  const applyAndRestart = async () => {
    if (!changed) return;
    setRestarting(true);
    try {
      await configSave({ ...state.config, privacy_mode: mode });
      await restartApp();
    } catch (e) {
      console.error('Failed to restart:', e);
      setRestarting(false);
    }
  };

  const peerId = status?.peer_id;
  return (
    <div className="main">
      <div className="main-header">
        <h1>Settings</h1>
      </div>
      <div className="main-body">
        <div className="section-header">
          <h2>Privacy Mode</h2>
        </div>
        <p className="text-muted text-sm mb-lg">Choose how you connect to the network. Changes require app restart.</p>
        <div className="privacy-modes" {...radioGroupProps('Privacy mode')}>
          {MODES.map(({ mode: m, cls, name, desc, speed, Icon }) => (
            <div
              key={m}
              className={`privacy-mode-card ${cls}${mode === m ? ' selected' : ''}`}
              {...radioCardProps(MODE_VALUES, m, mode, setMode)}
            >
              <div className="mode-icon">
                <Icon size={24} />
              </div>
              <div className="mode-name">{name}</div>
              <div className="mode-desc">{desc}</div>
              <div className="mode-speed">{speed}</div>
            </div>
          ))}
        </div>

        <div className="card">
          <h3 style={{ fontSize: '1rem', marginTop: 0, marginBottom: 20 }}>Storage</h3>
          <div className="input-group">
            <label className="input-label" id="settings-folder-label">
              Storage Location
            </label>
            <button
              type="button"
              className="folder-select"
              aria-labelledby="settings-folder-label settings-folder-path"
              onClick={pickFolder}
            >
              <span className="folder-icon">
                <Folder size={20} />
              </span>
              <span className="folder-info">
                <span className="folder-path" id="settings-folder-path">
                  {folder !== '' ? folder : 'Select folder'}
                </span>
                <span className="folder-hint">Click to change</span>
              </span>
            </button>
          </div>
          <div className="input-group" style={{ marginBottom: 0 }}>
            <label className="input-label" htmlFor="settings-quota">Storage Quota</label>
            <input id="settings-quota" className="input" type="text" value={quotaText(quotaGb)} onChange={onQuota} />
          </div>
        </div>

        <div className="settings-actions">
          <button type="button" className="btn btn-primary" disabled={!changed || restarting} onClick={applyAndRestart}>
            <RefreshCw size={16} />
            {restarting ? 'Restarting...' : 'Apply & Restart'}
          </button>
          <button type="button" className="btn btn-secondary" disabled={!changed} onClick={cancel}>
            Cancel
          </button>
        </div>

        <div className="card" style={{ marginTop: 24 }}>
          <h3 style={{ fontSize: '1rem', marginTop: 0, marginBottom: 20 }}>Current Status</h3>
          <div className="node-info-grid">
            <div className="node-info-item">
              <div className="node-info-label">Privacy Mode</div>
              <div className="node-info-value">
                <span className={`privacy-badge ${running.mode}`}>{privacyLabel(running.mode)}</span>
              </div>
            </div>
            <div className="node-info-item">
              <div className="node-info-label">Storage Used</div>
              <div className="node-info-value">
                {formatGb(status?.storage_used_bytes ?? 0)} / {formatGb(status?.storage_quota_bytes ?? 0)}
              </div>
            </div>
            <div className="node-info-item">
              <div className="node-info-label">Peer ID</div>
              <div className="node-info-value mono">{peerId ? `${peerId.slice(0, 20)}...` : '-'}</div>
            </div>
            <div className="node-info-item">
              <div className="node-info-label">Data Directory</div>
              <div className="node-info-value mono">{status?.data_dir ?? '-'}</div>
            </div>
          </div>
        </div>
      </div>
    </div>
  );
}
