import { useTableDiscoveryEntry } from "./entry";

// The ways into discovery the workspace shows: the Tables and Athena
// sections' "+" and the title bar's settings.

export function DiscoverTablesButton() {
  const { openDiscovery } = useTableDiscoveryEntry();
  return (
    <button type="button" onClick={openDiscovery} className="rounded px-1">
      <span aria-hidden="true">+</span>
      <span className="sr-only">Discover tables</span>
    </button>
  );
}

export function DiscoverAthenaTablesButton() {
  const { openDiscovery } = useTableDiscoveryEntry();
  return (
    <button type="button" onClick={openDiscovery} className="rounded px-1">
      +<span className="sr-only">Discover Athena tables</span>
    </button>
  );
}

export function SettingsButton() {
  const { openDiscovery } = useTableDiscoveryEntry();
  return (
    <button type="button" aria-label="Settings" onClick={openDiscovery} className="rounded px-2 py-1">
      ⚙
    </button>
  );
}
