// First run: welcome, storage, privacy; builds the first configuration and starts the engine.
import { useEffect, useRef, useState } from 'react';
import { ArrowLeft, ChevronRight, Folder, Globe, Info, Lock, Play, Shield, Target, TriangleAlert, Zap } from 'lucide-react';
import { useApp } from '../store/AppProvider.jsx';
import { OnboardingLogo } from '../components/Logo.jsx';
import { appDataDir, joinPath, openDialog } from '../lib/bridge.js';
import { gbToBytes } from '../lib/errors.js';
import { parseQuotaEdit, quotaText } from '../lib/quota.js';
import { DEFAULT_BOOTSTRAP_ADDR, DEFAULT_TOR_SOCKS_PORT } from '../lib/constants.js';
import { radioCardProps, radioGroupProps } from '../lib/radioGroup.js';

const FEATURES = {
  1: [
    { icon: <Globe size={20} />, title: 'Peer-to-Peer Network', text: 'Files are shared directly between users. No central server stores your data — ever.' },
    { icon: <Lock size={20} />, title: 'Content-Addressed Storage', text: 'Files are split into encrypted chunks identified by their content hash (BLAKE3).' },
    { icon: <Shield size={20} />, title: 'Privacy Modes', text: 'Choose your anonymity level: direct connections for speed, relay routing, or Tor.' },
    { icon: <Play size={20} />, title: 'Stream Anything', text: 'Play audio and video directly from the network without downloading fully.' },
  ],
  2: [
    { icon: <Folder size={20} />, title: 'Local Storage', text: 'Files are stored locally on your device. You control how much space to allocate.' },
    { icon: <span style={{ fontFamily: 'var(--font-mono)', fontSize: 14 }}>256K</span>, title: '256 KiB Chunks', text: 'Large files are automatically split into small chunks for efficient P2P transfer.' },
    { icon: <span style={{ fontSize: 16 }}>LRU</span>, title: 'LRU Eviction', text: 'When storage is full, least recently used chunks are automatically removed.' },
  ],
  3: [
    { icon: <Zap size={20} />, title: 'Normal Mode', text: 'Direct connections to peers. Fastest speeds but your IP is visible to those you connect with.', color: 'var(--color-success)', dim: 'var(--color-success-dim)' },
    { icon: <Shield size={20} />, title: 'Relay Mode', text: 'Traffic routed through relay servers. IP hidden from peers but relay server can see it.', color: 'var(--color-warning)', dim: 'var(--color-warning-dim)' },
    { icon: <Target size={20} />, title: 'Tor Mode', text: 'Maximum anonymity via Tor network. Slowest speeds but strongest privacy protection.', color: 'var(--color-primary)', dim: 'var(--color-primary-dim)' },
  ],
};

const STEPS = {
  1: { title: 'Welcome to Vorsel', subtitle: "Let's get you set up in 3 simple steps" },
  2: { title: 'Configure Storage', subtitle: 'Choose where to store files and how much space to use' },
  3: { title: 'Choose Privacy Mode', subtitle: 'Balance between speed and anonymity' },
};

const MODE_CARDS = [
  { cls: 'normal', icon: <Zap size={20} />, name: 'Normal', speed: 'Fast', line: 'Direct P2P, IP visible to peers', mode: 'normal' },
  { cls: 'relay', icon: <Shield size={20} />, name: 'Relay', speed: 'Moderate', line: 'IP hidden via relay circuits', mode: 'relay_only' },
  { cls: 'tor', icon: <Target size={20} />, name: 'Tor', speed: 'Slow', line: 'Maximum anonymity (requires Tor)', mode: 'tor' },
];
const MODE_VALUES = MODE_CARDS.map((c) => c.mode);

export function startErrorMessage(text) {
  if (text.includes('Read-only file system') || text.includes('os error 30')) {
    return 'Cannot write to selected folder. Try using the default folder or choose a location in Documents/Downloads.';
  }
  if (text.includes('Permission denied')) return 'Permission denied. Please choose a folder where you have write access.';
  return 'Failed to start. Check that the selected folder is accessible.';
}

export function buildConfig(folder, quotaGb, mode) {
  const cfg = {
    data_dir: folder,
    quota_bytes: gbToBytes(quotaGb),
    bootstrap_addrs: [DEFAULT_BOOTSTRAP_ADDR],
    listen_port: 0,
    privacy_mode: mode,
  };
  if (mode === 'tor') cfg.tor_socks_port = DEFAULT_TOR_SOCKS_PORT;
  return cfg;
}

function Box({ kind, heading, children }) {
  return (
    <div className={`cold-start-box ${kind}`}>
      {kind === 'info' ? <Info size={20} /> : <TriangleAlert size={20} />}
      <div className="cold-start-box-content">
        <h4>{heading}</h4>
        <p>{children}</p>
      </div>
    </div>
  );
}

function stepDotClass(bar, step) {
  if (bar < step) return 'cold-start-step-dot completed';
  if (bar === step) return 'cold-start-step-dot active';
  return 'cold-start-step-dot';
}

export function OnboardingScreen() {
  const { actions } = useApp();
  const [step, setStep] = useState(1);
  const [folder, setFolder] = useState('');
  const pickedRef = useRef(false);
  const [quota, setQuota] = useState(10);
  const [mode, setMode] = useState('normal');
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState('');

  useEffect(() => {
    let alive = true;
    (async () => {
      try {
        const base = await appDataDir();
        const joined = await joinPath([base, 'storage']);
        if (alive && !pickedRef.current) setFolder(joined);
      } catch (e) {
        console.error('Failed to get default folder:', e);
      }
    })();
    return () => {
      alive = false;
    };
  }, []);

  const pickFolder = async () => {
    setError('');
    try {
      const chosen = await openDialog({ directory: true, multiple: false });
      if (typeof chosen === 'string' && chosen !== '') {
        pickedRef.current = true;
        setFolder(chosen);
      }
    } catch {
      // A failing chooser leaves the folder as it was.
    }
  };

  const onQuotaChange = (e) => {
    const n = parseQuotaEdit(e.target.value);
    if (n !== null) setQuota(n);
  };

  const start = async () => {
    if (folder === '') return;
    setStarting(true);
    setError('');
    const ok = await actions.startWithConfig(buildConfig(folder, quota, mode));
    setStarting(false);
    // The start's own error text: log lines from the native side may land after it.
    if (!ok) setError(startErrorMessage(actions.getStartError() || actions.getLastLog()));
  };

  const header = STEPS[step];
  return (
    <div className="cold-start">
      <div className="cold-start-left">
        <div className="cold-start-logo">
          <OnboardingLogo />
        </div>
        <h1>Private File Sharing</h1>
        <p className="cold-start-tagline">Share files freely. Stay anonymous. No surveillance.</p>
        <div className="cold-start-features">
          {FEATURES[step].map((f) => (
            <div className="cold-start-feature" key={f.title}>
              <div
                className="cold-start-feature-icon"
                style={f.color ? { color: f.color, background: f.dim } : undefined}
              >
                {f.icon}
              </div>
              <div className="cold-start-feature-content">
                <h3>{f.title}</h3>
                <p>{f.text}</p>
              </div>
            </div>
          ))}
        </div>
      </div>
      <div className="cold-start-right">
        <div className="cold-start-steps">
          {[1, 2, 3].map((bar) => (
            <div key={bar} className={stepDotClass(bar, step)} />
          ))}
        </div>
        <div className="cold-start-step-header">
          <div className="cold-start-step-number">{step}</div>
          <div>
            <div className="cold-start-step-title">{header.title}</div>
            <div className="cold-start-step-subtitle">{header.subtitle}</div>
          </div>
        </div>

        {step === 1 && (
          <>
            <Box kind="info" heading="No Account Required">
              Vorsel generates a unique identity on your device. There&apos;s no signup, no email, no password. Your
              identity stays local.
            </Box>
            <Box kind="warning" heading="Understand the Risks">
              Files you share are publicly discoverable by their title. In Normal mode, your IP address is visible to
              peers you connect with.
            </Box>
          </>
        )}

        {step === 2 && (
          <div>
            <div className="cold-start-input-group">
              <label className="cold-start-label" id="cold-start-folder-label">
                Storage Location
              </label>
              <button
                type="button"
                id="cold-start-folder"
                className="cold-start-folder-select"
                aria-labelledby="cold-start-folder-label cold-start-folder-path"
                onClick={pickFolder}
              >
                <span className="cold-start-folder-icon">
                  <Folder size={24} />
                </span>
                <span className="cold-start-folder-info">
                  <span className="cold-start-folder-path" id="cold-start-folder-path">
                    {folder !== '' ? folder : 'Click to select folder'}
                  </span>
                  <span className="cold-start-folder-hint">Click to change location</span>
                </span>
              </button>
            </div>
            <div className="cold-start-input-group">
              <label className="cold-start-label" htmlFor="cold-start-quota">Storage Quota</label>
              <input
                id="cold-start-quota"
                className="cold-start-input"
                type="text"
                value={quotaText(quota)}
                onChange={onQuotaChange}
              />
              <div className="cold-start-hint">Recommended: At least 5 GB for optimal network participation</div>
            </div>
            <Box kind="info" heading="Data Persistence">
              Your identity key and shared files are stored in this folder. Back it up if you want to preserve your
              network identity.
            </Box>
          </div>
        )}

        {step === 3 && (
          <>
            <div className="cold-start-privacy-modes" {...radioGroupProps('Privacy mode')}>
              {MODE_CARDS.map((c) => (
                <div
                  key={c.mode}
                  className={`cold-start-privacy-card ${c.cls}${mode === c.mode ? ' selected' : ''}`}
                  {...radioCardProps(MODE_VALUES, c.mode, mode, setMode)}
                >
                  <div className="cold-start-privacy-icon">{c.icon}</div>
                  <div className="cold-start-privacy-content">
                    <div className="cold-start-privacy-header">
                      <span className="cold-start-privacy-name">{c.name}</span>
                      <span className="cold-start-privacy-speed">{c.speed}</span>
                    </div>
                    <div className="cold-start-privacy-desc">{c.line}</div>
                  </div>
                </div>
              ))}
            </div>
            <Box kind="warning" heading="Important Privacy Notice">
              <strong>File names are searchable.</strong> When you share a file, its title is indexed on the DHT and can
              be found by anyone. Use generic names if you want to stay discrete.
            </Box>
          </>
        )}

        {error !== '' && (
          <div className="cold-start-box error">
            <TriangleAlert size={20} />
            <div className="cold-start-box-content">
              <h4>Error</h4>
              <p>{error}</p>
            </div>
          </div>
        )}

        <div className="cold-start-actions">
          {step > 1 && (
            <button type="button" className="btn btn-secondary" onClick={() => setStep(step - 1)}>
              <ArrowLeft size={16} />
              Back
            </button>
          )}
          {step < 3 ? (
            <button type="button" className="btn btn-primary btn-lg" onClick={() => setStep(step + 1)}>
              {step === 1 ? 'Get Started' : 'Continue'}
              <ChevronRight size={16} />
            </button>
          ) : (
            <button
              type="button"
              className="btn btn-primary btn-lg"
              disabled={folder === '' || starting}
              onClick={start}
            >
              {starting ? 'Starting...' : 'Start Vorsel'}
              <ChevronRight size={16} />
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
