import { useEffect } from 'react';
import { isShellPresent, onDragDrop, openDialog, openUrl } from '../api/client';

export function App() {
  useEffect(() => {
    if (!isShellPresent()) return;
    let stop: (() => void) | undefined;
    void onDragDrop(() => {}).then((u) => (stop = u));
    return () => stop?.();
  }, []);
  return (
    <main>
      <h1>Orvane Tile Converter</h1>
      <button onClick={() => void openDialog({ multiple: true, directory: false })}>Choose files</button>
      <button onClick={() => void openUrl('https://example.com/')}>Open</button>
    </main>
  );
}
