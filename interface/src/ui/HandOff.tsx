import { openUrl } from '../api/client';
import { endpoints } from '../config';

export function HandOff({ usable, onDismiss }: { usable: number; onDismiss: () => void }) {
  const one = usable === 1;
  return (
    <section className="notice handoff" aria-label="Files ready">
      <span className="check-badge" aria-hidden="true">✓</span>
      <p>
        <b>{one ? 'Your file is ready for Orvane.' : `${usable} files are ready for Orvane.`}</b>
        {one ? ' Open Orvane and drag it onto your map to add it as a layer.' : ' Open Orvane and drag them onto your map to add them as layers.'}
      </p>
      <div className="notice-buttons">
        <button type="button" className="primary small" onClick={() => void openUrl(endpoints.webMapApp)}>
          Open Orvane ↗
        </button>
        <button type="button" className="icon-button small" aria-label="Dismiss" title="Dismiss" onClick={onDismiss}>
          ✕
        </button>
      </div>
    </section>
  );
}
