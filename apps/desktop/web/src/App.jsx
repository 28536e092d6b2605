import { AppProvider, useApp } from './store/AppProvider.jsx';
import { hasShellBridge } from './lib/bridge.js';
import { Sidebar } from './components/Sidebar.jsx';
import { BootOverlay, GlobalLoader, ShellRequiredPage, ToastContainer } from './components/Overlays.jsx';
import { OnboardingScreen } from './screens/OnboardingScreen.jsx';
import { HomeScreen } from './screens/HomeScreen.jsx';
import { LibraryScreen } from './screens/LibraryScreen.jsx';
import { NetworkScreen } from './screens/NetworkScreen.jsx';
import { PreviewScreen } from './screens/PreviewScreen.jsx';
import { SettingsScreen } from './screens/SettingsScreen.jsx';

export function AppShell({ children }) {
  const { state } = useApp();
  return (
    <div className="app-shell">
      {state.route !== 'coldStart' && <Sidebar />}
      <main className="app-main">{children}</main>
      <ToastContainer />
      <GlobalLoader />
    </div>
  );
}

function screenFor(route) {
  switch (route) {
    case 'coldStart':
      return <OnboardingScreen />;
    case 'network':
      return <NetworkScreen />;
    case 'library':
      return <LibraryScreen />;
    case 'settings':
      return <SettingsScreen />;
    case 'preview':
      return <PreviewScreen />;
    default:
      return <HomeScreen />;
  }
}

export function ScreenRouter() {
  const { state } = useApp();
  return (
    <AppShell>
      {state.booting && <BootOverlay title="Starting engine…" subtitle="Loading config & initializing network" />}
      {/* Keyed by route so that coming back to a screen mounts it afresh. */}
      <RouteScreen key={state.route} route={state.route} />
    </AppShell>
  );
}

function RouteScreen({ route }) {
  return screenFor(route);
}

export function AppRoot() {
  if (!hasShellBridge()) return <ShellRequiredPage />;
  return (
    <AppProvider>
      <ScreenRouter />
    </AppProvider>
  );
}
