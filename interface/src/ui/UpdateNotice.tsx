import { openUrl } from '../api/client';
import { APP_VERSION } from '../config';
import type { ManifestData } from '../core/update';

export function UpdateNotice(props: { manifest: ManifestData; onWhatsNew: () => void; onDismiss: () => void }) {
  const { manifest } = props;
  return (
    <section className="notice update" aria-label="Update available">
      <p>
        <b>Version {manifest.version}</b> is available (you have {APP_VERSION}).
      </p>
      <div className="notice-buttons">
        <button type="button" className="primary small" onClick={() => void openUrl(manifest.url)}>
          Download
        </button>
        <button type="button" className="secondary small" onClick={props.onWhatsNew}>
          What’s new
        </button>
        <button type="button" className="icon-button small" aria-label="Dismiss" title="Dismiss" onClick={props.onDismiss}>
          ✕
        </button>
      </div>
    </section>
  );
}
