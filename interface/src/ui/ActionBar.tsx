import { openDialog } from '../api/client';
import { summaryText } from '../core/labels';
import { folderName } from '../core/paths';
import type { StoreState, JobStore } from '../store/store';
import { answerPaths } from './intake';

export function ActionBar(props: {
  state: StoreState;
  store: Pick<JobStore, 'setGlobalOutputDir' | 'clearFinished' | 'convertAll'>;
  native: boolean;
  adapterLabel: string;
}) {
  const { state, store, native, adapterLabel } = props;
  const { jobs, running, outputDir } = state;
  const queued = jobs.filter((j) => j.status === 'queued').length;
  const anyFinished = jobs.some((j) => j.status === 'done' || j.status === 'error' || j.status === 'cancelled');

  async function changeFolder() {
    const [dir] = answerPaths(await openDialog({ multiple: false, directory: true, title: 'Choose output folder' }));
    if (dir) store.setGlobalOutputDir(dir);
  }

  return (
    <footer className="action-bar">
      <span className="summary">{summaryText(jobs)}</span>
      <span className="save-to">
        <span className="save-label">Save to:</span>
        {outputDir === null ? (
          <span className="muted">same folder as input</span>
        ) : (
          <span className="folder" title={outputDir}>
            {folderName(outputDir)}
          </span>
        )}
        {native && (
          <button type="button" className="link-button" disabled={running} onClick={() => void changeFolder()}>
            Change…
          </button>
        )}
        {outputDir !== null && (
          <button
            type="button"
            className="link-button"
            disabled={running}
            title="Save next to each input file"
            onClick={() => store.setGlobalOutputDir(null)}
          >
            Reset
          </button>
        )}
      </span>
      {!native && (
        <span className="simulated" title="Install the desktop build for real conversion">
          ⚠ {adapterLabel} — conversions are simulated
        </span>
      )}
      <span className="bar-buttons">
        {anyFinished && (
          <button type="button" className="secondary" disabled={running} onClick={() => store.clearFinished()}>
            Clear finished
          </button>
        )}
        <button type="button" className="primary" disabled={running || queued === 0} onClick={() => void store.convertAll()}>
          {running ? 'Converting…' : queued > 0 ? `Convert all (${queued})` : 'Convert all'}
        </button>
      </span>
    </footer>
  );
}
