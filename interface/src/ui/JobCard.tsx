import { lazy, memo, Suspense, useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { failureText, openOutput, showOutput } from '../api/client';
import { elapsedText, secondsLeft, timeLeftText } from '../core/eta';
import { crsText, formatLabel, kindLabel, outputCrsText, sizeText } from '../core/labels';
import { COMPRESSIONS, is3dKind, isPointCloudKind, type Compression, type CrsMatch, type Job } from '../core/types';
import { canAssignCrs, type JobStore, type SharedChoice } from '../store/store';
import { useClock } from './clock';
import { canPreview, showPreview } from './Preview';

const LocatorMap = lazy(() => import('../preview/LocatorMap'));

const ZOOM_LIMIT = 24;

/** A typed zoom bound: a decimal integer, 0 when it is not a number, within 0–24. */
export function readZoomBound(text: string): number {
  const n = parseInt(text, 10);
  if (Number.isNaN(n)) return 0;
  return Math.min(ZOOM_LIMIT, Math.max(0, n));
}

type Ops = Pick<
  JobStore,
  'remove' | 'cancel' | 'setOutputFormat' | 'setZoom' | 'setReproject' | 'setCompression' | 'enableConversion' | 'applyToAll' | 'retry' | 'assignCrs' | 'searchCrs' | 'assignCrsToAll'
>;

/** The search over the coordinate systems PROJ knows, and the choice that re-inspects the job. */
function CrsPicker({ job, ops, onClose }: { job: Job; ops: Ops; onClose: () => void }) {
  const [query, setQuery] = useState('');
  const [found, setFound] = useState<CrsMatch[] | null>(null);
  const [failure, setFailure] = useState('');
  const latest = useRef('');
  const id = useId();
  useEffect(() => {
    latest.current = query;
    if (query.trim() === '') {
      setFound(null);
      return;
    }
    const timer = setTimeout(() => {
      ops
        .searchCrs(query)
        .then((matches) => {
          if (latest.current === query) {
            setFailure('');
            setFound(matches);
          }
        })
        .catch((e: unknown) => latest.current === query && setFailure(failureText(e)));
    }, 150);
    return () => clearTimeout(timer);
  }, [query, ops]);
  const choose = (code: string | null) => {
    onClose();
    void ops.assignCrs(job.id, code);
  };
  return (
    <div className="crs-picker" role="group" aria-label={`Coordinate system of ${job.fileName}`}>
      <label htmlFor={`${id}-q`}>Coordinate system the data is in</label>
      <input
        id={`${id}-q`}
        type="search"
        autoFocus
        aria-label="Search coordinate systems"
        placeholder="Name or EPSG code, e.g. UTM 33N or 2056"
        value={query}
        onChange={(e) => setQuery(e.currentTarget.value)}
        onKeyDown={(e) => e.key === 'Escape' && onClose()}
      />
      {failure && <p className="error-line">{failure}</p>}
      {found !== null && found.length === 0 && <p className="hint">No coordinate system matches “{query}”.</p>}
      {found !== null && found.length > 0 && (
        <ul className="crs-results" aria-label="Coordinate systems found">
          {found.map((m) => (
            <li key={m.code}>
              <button type="button" className="crs-choice" onClick={() => choose(m.code)}>
                <span className="crs-name">{m.name}</span> <span className="crs-code">{m.code}</span>
                {m.area && <span className="crs-area">{m.area}</span>}
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="crs-actions">
        {job.assignCrs && (
          <button type="button" className="link-button" onClick={() => choose(null)}>
            Use the file's own
          </button>
        )}
        <button type="button" className="secondary small" onClick={onClose}>
          Cancel
        </button>
      </div>
    </div>
  );
}

/** "Assign coordinate system…" (a file without one) or "Change…" (any other), and the picker. */
function AssignCrs({ job, ops, locked, small }: { job: Job; ops: Ops; locked: boolean; small: boolean }) {
  const [open, setOpen] = useState(false);
  if (!canAssignCrs(job)) return null;
  return (
    <>
      {!open && (
        <button
          type="button"
          className={small ? 'link-button crs-change' : 'secondary small crs-assign'}
          disabled={locked}
          aria-label={small ? `Change the coordinate system of ${job.fileName}` : undefined}
          onClick={() => setOpen(true)}
        >
          {small ? 'Change…' : 'Assign coordinate system…'}
        </button>
      )}
      {!open && job.assignCrs && <AssignCrsToAll job={job} ops={ops} locked={locked} />}
      {open && <CrsPicker job={job} ops={ops} onClose={() => setOpen(false)} />}
    </>
  );
}

/** An "Apply to all" link and the line that says what it did. */
function ApplyLink(props: { className: string; locked: boolean; title: string; label: string; said: string; onClick: () => void }) {
  return (
    <span className={props.className}>
      <button type="button" className="link-button" disabled={props.locked} title={props.title} aria-label={props.label} onClick={props.onClick}>
        Apply to all
      </button>
      <span className="apply-result" role="status">
        {props.said}
      </span>
    </span>
  );
}

/** "Apply to all" for a system the user assigned: every other job without one gets it too. */
function AssignCrsToAll({ job, ops, locked }: { job: Job; ops: Ops; locked: boolean }) {
  const [said, setSaid] = useState('');
  const crs = job.assignCrs;
  if (!crs) return null;
  const apply = async () => {
    setSaid('…');
    const n = await ops.assignCrsToAll(crs);
    setSaid(n === 0 ? 'No other file lacks a system' : `Assigned to ${n} other ${n === 1 ? 'file' : 'files'}`);
  };
  return (
    <ApplyLink
      className="apply-all crs-apply"
      locked={locked}
      title="Give this coordinate system to every other file that has none"
      label="Assign this coordinate system to all files without one"
      said={said}
      onClick={() => void apply()}
    />
  );
}

const CHOICE_NAMES: Record<SharedChoice, string> = { format: 'format', crs: 'CRS choice', zoom: 'zoom range' };

/** "Apply to all" for one choice of the card, and how many other jobs it changed. */
function ApplyToAll({ job, choice, locked, ops }: { job: Job; choice: SharedChoice; locked: boolean; ops: Ops }) {
  const [changed, setChanged] = useState<number | null>(null);
  const said =
    changed === null ? '' : changed === 0 ? 'No other file changed' : `Applied to ${changed} other ${changed === 1 ? 'file' : 'files'}`;
  return (
    <ApplyLink
      className="apply-all"
      locked={locked}
      title={`Set this ${CHOICE_NAMES[choice]} on every other file that offers it`}
      label={`Apply this ${CHOICE_NAMES[choice]} to all files`}
      said={said}
      onClick={() => setChanged(ops.applyToAll(job.id, choice))}
    />
  );
}

/** Elapsed time and, once the rate is known, time left of a converting job. */
function Timing({ job }: { job: Job }) {
  const now = useClock(true);
  if (!job.eta) return null;
  const left = secondsLeft(job.eta, now);
  return (
    <span className="timing">
      {elapsedText(now - job.eta.startedAt)}
      {left !== null && ` · ${timeLeftText(left)}`}
    </span>
  );
}

/** Tile packages hold finished tiles: no level above their highest can be made. */
const PACKAGE_KINDS = new Set(['mbtiles', 'tpk', 'tpkx']);

/** The highest zoom level the card offers for a job. */
export function zoomCap(job: Pick<Job, 'kind' | 'nativeMaxZoom'>): number {
  return PACKAGE_KINDS.has(job.kind) && job.nativeMaxZoom !== null ? job.nativeMaxZoom : ZOOM_LIMIT;
}

const COMPRESSION_LABELS: Record<Compression, string> = {
  auto: 'Auto',
  deflate: 'DEFLATE (lossless)',
  jpeg: 'JPEG',
  webp: 'WEBP',
  zstd: 'ZSTD (lossless)',
};

function Meta({ job }: { job: Job }) {
  if (job.status === 'validating') return <div className="meta">Inspecting…</div>;
  const parts: ReactNode[] = [kindLabel(job.kind), sizeText(job.sizeBytes)];
  if (job.detail) parts.push(job.detail);
  if (job.crsName || job.epsg !== null) {
    parts.push(
      <span key="crs" title={job.assignCrs ? 'Coordinate system you assigned' : 'Input coordinate system'}>
        {crsText(job)}
        {job.assignCrs && ' (assigned)'}
      </span>,
    );
  }
  return (
    <div className="meta">
      {parts.map((p, i) => (
        <span key={i} className="meta-part">
          {i > 0 && <span className="sep" aria-hidden="true"> • </span>}
          {p}
        </span>
      ))}
    </div>
  );
}

// A drop-down of a fixed set of values, each option showing its label.
function Choice<T extends string>(props: {
  id: string;
  value: T;
  values: readonly T[];
  label: (value: T) => string;
  disabled: boolean;
  onChange: (value: T) => void;
}) {
  return (
    <select
      id={props.id}
      value={props.value}
      disabled={props.disabled}
      onChange={(e) => props.onChange(e.currentTarget.value as T)}
    >
      {props.values.map((v) => (
        <option key={v} value={v}>
          {props.label(v)}
        </option>
      ))}
    </select>
  );
}

function Controls({ job, locked, shared, ops }: { job: Job; locked: boolean; shared: boolean; ops: Ops }) {
  const threeD = is3dKind(job.kind);
  const allLevels = job.zoom.min === null && job.zoom.max === null;
  const cap = zoomCap(job);
  const shownMin = job.zoom.min ?? job.minZoomFloor ?? 0;
  const shownMax = Math.min(cap, job.zoom.max ?? job.nativeMaxZoom ?? 16);
  const id = useId();
  return (
    <>
      <div className="controls">
        {job.outputs.length > 1 && (
          <span className="field">
            <label htmlFor={`${id}-out`}>Output</label>
            <Choice
              id={`${id}-out`}
              value={job.outputFormat}
              values={job.outputs}
              label={formatLabel}
              disabled={locked}
              onChange={(f) => ops.setOutputFormat(job.id, f)}
            />
            {shared && <ApplyToAll job={job} choice="format" locked={locked} ops={ops} />}
          </span>
        )}
        {job.outputs.length === 1 && <span className="field-text">Output: {formatLabel(job.outputFormat)}</span>}

        {!threeD &&
          (job.outputFormat === 'cog' && job.epsg !== 3857 && job.canReproject ? (
            <span className="field">
              <label htmlFor={`${id}-crs`}>Output CRS</label>
              <select
                id={`${id}-crs`}
                value={job.reproject ? 'webmercator' : 'same'}
                disabled={locked}
                onChange={(e) => ops.setReproject(job.id, e.currentTarget.value === 'webmercator')}
              >
                <option value="same">Same as input{job.crsName ? ` — ${job.crsName}` : ''}</option>
                <option value="webmercator">Web Mercator (EPSG:3857)</option>
              </select>
              {shared && <ApplyToAll job={job} choice="crs" locked={locked} ops={ops} />}
            </span>
          ) : (
            <span className="field-text" title="Output coordinate system">
              Output CRS: {outputCrsText(job)}
            </span>
          ))}

        {job.outputFormat === 'cog' && (
          <span className="field">
            <label htmlFor={`${id}-compression`}>Compression</label>
            <Choice
              id={`${id}-compression`}
              value={job.compression}
              values={COMPRESSIONS}
              label={(c) => COMPRESSION_LABELS[c]}
              disabled={locked}
              onChange={(c) => ops.setCompression(job.id, c)}
            />
          </span>
        )}

        {job.outputFormat === 'pmtiles' && (
          <span className="zoom">
            <label className="check">
              <input
                type="checkbox"
                checked={allLevels}
                disabled={locked}
                onChange={(e) =>
                  e.currentTarget.checked
                    ? ops.setZoom(job.id, { min: null, max: null })
                    : ops.setZoom(job.id, { min: shownMin, max: shownMax })
                }
              />
              All zoom levels
            </label>
            {!allLevels && (
              <span className="zoom-range">
                z
                <input
                  type="number"
                  min={0}
                  max={shownMax}
                  aria-label="Lowest zoom level"
                  value={shownMin}
                  disabled={locked}
                  onChange={(e) => ops.setZoom(job.id, { min: Math.min(shownMax, readZoomBound(e.currentTarget.value)) })}
                />
                –
                <input
                  type="number"
                  min={shownMin}
                  max={cap}
                  aria-label="Highest zoom level"
                  value={shownMax}
                  disabled={locked}
                  onChange={(e) =>
                    ops.setZoom(job.id, { max: Math.max(shownMin, Math.min(cap, readZoomBound(e.currentTarget.value))) })
                  }
                />
              </span>
            )}
            {shared && job.outputFormat === 'pmtiles' && <ApplyToAll job={job} choice="zoom" locked={locked} ops={ops} />}
          </span>
        )}

        <span className="estimate">
          Est. output <b>{sizeText(job.estOutputBytes)}</b>
        </span>
      </div>

      {job.planned?.renamed && (
        <p className="hint planned-name">
          Saves as <b>{job.planned.outputName}</b> — another file of this run has the same output name.
        </p>
      )}
      {job.planned?.exists && <p className="warning replaces">⚠ Replaces {job.planned.outputName}</p>}

      {job.dataRaster && job.outputFormat === 'pmtiles' && (
        <p className="warning">
          ⚠ This is a {job.bandSummary || 'data'} raster. PMTiles bakes it to a fixed image — you'll lose stretch &amp; styling in
          the app. Use <b>COG</b> to keep it editable.
        </p>
      )}
      {job.kind === 'cog' && job.outputFormat === 'cog' && (
        <p className="hint">
          Re-tiles with a full overview pyramid + DEFLATE compression (useful to rebuild missing overviews, recompress, or repair a
          malformed COG). Saved as <code>_cog</code> so your original is kept.
        </p>
      )}
      {threeD && <p className="hint">{hint3d(job)}</p>}
    </>
  );
}

function hint3d(job: Job): ReactNode {
  if (isPointCloudKind(job.kind)) {
    return (
      <>
        Tiles the point cloud into 3D Tiles (reprojected from its coordinate system onto the globe) and packs it into one{' '}
        <code>.3tz</code> — it streams level-of-detail in Orvane, so even very large surveys stay smooth.
      </>
    );
  }
  if (job.kind === '3tz') {
    return (
      <>
        Repacks the archive and rebuilds its <code>@3dtilesIndex1@</code> lookup index (useful if another tool wrote it without
        one). Saved as <code>_repack.3tz</code>.
      </>
    );
  }
  return (
    <>
      Packs the tileset into one <code>.3tz</code> file with a lookup index — drop it into Orvane, and it syncs to the cloud and
      shares like any other layer.
    </>
  );
}

function RemoveButton({ job, ops }: { job: Job; ops: Ops }) {
  return (
    <button type="button" className="icon-button small" aria-label={`Remove ${job.fileName}`} title="Remove" onClick={() => ops.remove(job.id)}>
      ✕
    </button>
  );
}

/** Where a done job's output went: the whole path (selectable) and, in the desktop build, the
 *  ways to it. The shell opens only files this session wrote. */
function DoneRow({ job, native }: { job: Job; native: boolean }) {
  const [failure, setFailure] = useState('');
  const path = job.outputPath ?? '';
  const run = (action: (p: string) => Promise<void>) => {
    setFailure('');
    action(path).catch((e: unknown) => setFailure(failureText(e)));
  };
  return (
    <>
      <div className="done-row">
        <span className="saved" title={path}>
          Saved → <span className="saved-path">{path}</span>
        </span>
        <span className="out-size">{sizeText(job.estOutputBytes)}</span>
        {canPreview(job) && (
          <button
            type="button"
            className="secondary small"
            aria-label={`Preview ${job.fileName}`}
            onClick={() =>
              showPreview({
                handle: job.outputHandle!,
                format: job.outputFormat,
                webMercator: job.outputFormat !== 'cog' || job.reproject || job.epsg === 3857,
                fileName: job.fileName,
                outputName: job.outputPath!.split(/[\\/]/).pop() || job.fileName,
              })
            }
          >
            Preview
          </button>
        )}
      </div>
      {native && (
        <div className="output-actions">
          <button type="button" className="secondary small" aria-label={`Open ${job.fileName} output`} onClick={() => run(openOutput)}>
            Open
          </button>
          <button
            type="button"
            className="secondary small"
            aria-label={`Show ${job.fileName} output in folder`}
            onClick={() => run(showOutput)}
          >
            Show in folder
          </button>
        </div>
      )}
      {failure && <p className="error-line">{failure}</p>}
    </>
  );
}

function Badge({ job, ops }: { job: Job; ops: Ops }) {
  switch (job.status) {
    case 'ready':
      return <span className="badge ok">✓ Ready</span>;
    case 'done':
      return <span className="badge ok">✓ Done</span>;
    case 'error':
      return <span className="badge danger">Failed</span>;
    case 'cancelled':
      return <span className="badge muted-badge">Cancelled</span>;
    case 'converting':
      return (
        <button type="button" className="secondary small" aria-label={`Cancel ${job.fileName}`} onClick={() => ops.cancel(job.id)}>
          Cancel
        </button>
      );
    default:
      return <RemoveButton job={job} ops={ops} />;
  }
}

function JobCardView(props: { job: Job; locked: boolean; shared: boolean; ops: Ops; native?: boolean }) {
  const { job, locked, shared, ops, native = false } = props;
  const s = job.status;
  const pct = Math.round(job.progress * 100);
  return (
    <li className={`card status-${s}${s === 'invalid' ? ' invalid' : ''}`} data-job-id={job.id} aria-label={job.fileName}>
      <div className="card-head">
        {job.footprint && s !== 'invalid' && (
          <Suspense fallback={<div className="locator" />}>
            <LocatorMap footprint={job.footprint} />
          </Suspense>
        )}
        <div className="card-title">
          <div className="file-name">{job.fileName}</div>
          <Meta job={job} />
          {s !== 'invalid' && <AssignCrs job={job} ops={ops} locked={locked} small />}
        </div>
        <div className="card-side">
          <Badge job={job} ops={ops} />
          {/* A ready job is never cleared as finished, so it keeps a way out of the queue. */}
          {(s === 'error' || s === 'cancelled') && (
            <button
              type="button"
              className="secondary small"
              disabled={locked}
              aria-label={`Retry ${job.fileName}`}
              title="Back to the queue with the same choices"
              onClick={() => ops.retry(job.id)}
            >
              Retry
            </button>
          )}
          {(s === 'ready' || s === 'error' || s === 'cancelled') && <RemoveButton job={job} ops={ops} />}
        </div>
      </div>

      {s === 'invalid' && <p className="error-line">{job.validation.message}</p>}
      {s === 'invalid' && job.validation.code === 'no_crs' && (
        <div className="crs-row">
          <AssignCrs job={job} ops={ops} locked={locked} small={false} />
        </div>
      )}
      {s === 'invalid' && job.details && (
        <details className="details">
          <summary>Details</summary>
          <pre>{job.details}</pre>
        </details>
      )}
      {job.note && (s === 'ready' || s === 'queued') && <p className="warning">⚠ {job.note}</p>}
      {s === 'ready' && (
        <div className="ready-row">
          <p className="ready-text">
            ✓ Already a {is3dKind(job.kind) ? '3D Tiles archive' : 'Cloud-Optimized GeoTIFF'} — <b>ready to use in Orvane as-is</b>.
            No conversion needed.
          </p>
          <button type="button" className="secondary small" disabled={locked} onClick={() => ops.enableConversion(job.id)}>
            Re-process…
          </button>
        </div>
      )}
      {s === 'queued' && <Controls job={job} locked={locked} shared={shared} ops={ops} />}
      {s === 'converting' && (
        <div className="progress-block">
          <div
            className="progress"
            role="progressbar"
            aria-label={`Progress of ${job.fileName}`}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={pct}
          >
            <div className="progress-fill" style={{ width: `${pct}%` }} />
          </div>
          <div className="progress-text">
            <span className="stage">{job.message || 'Converting…'}</span>
            <Timing job={job} />
            <span className="pct">{pct}%</span>
          </div>
        </div>
      )}
      {s === 'done' && job.outputPath && <DoneRow job={job} native={native} />}
      {s === 'error' && job.message && <p className="error-line">{job.message}</p>}
    </li>
  );
}

/** One card of the queue; redrawn only when its job (or the lock) changes. */
export const JobCard = memo(JobCardView);
