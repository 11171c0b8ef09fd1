// The job queue: one store that every view observes. Each change makes a new state; a job
// that changes is replaced by an updated copy and the other jobs stay as they are.
import type { Adapter } from '../adapters/adapter';
import { failureText } from '../api/bridge';
import { estimateOutputBytes } from '../core/estimate';
import { folderOf } from '../core/paths';
import type { InspectResult, Input, Job, OutputFormat, ZoomRange } from '../core/types';

export interface StoreState {
  readonly jobs: readonly Job[];
  /** A convertAll pass is under way. */
  readonly running: boolean;
  /** Cancellation handle of the job that is converting, by job id. */
  readonly controllers: ReadonlyMap<string, AbortController>;
  /** One output folder for every job; null means next to each input. */
  readonly outputDir: string | null;
}

export interface JobStore {
  getState(): StoreState;
  subscribe(listener: () => void): () => void;
  addFiles(inputs: readonly Input[]): Promise<void>;
  remove(id: string): void;
  clearFinished(): void;
  setOutputFormat(id: string, format: OutputFormat): void;
  setZoom(id: string, zoom: Partial<ZoomRange>): void;
  setReproject(id: string, reproject: boolean): void;
  setGlobalOutputDir(dir: string | null): void;
  enableConversion(id: string): void;
  convertAll(): Promise<void>;
  cancel(id: string): void;
}

const FINISHED = new Set(['done', 'cancelled', 'error']);

function withEstimate(job: Job): Job {
  return { ...job, estOutputBytes: estimateOutputBytes(job) };
}

function newJob(input: Input, id: string): Job {
  return {
    id,
    fileName: input.name,
    filePath: input.path ?? '',
    sizeBytes: input.sizeBytes ?? 0,
    kind: 'unknown',
    validation: { code: 'ok', message: '' },
    epsg: null,
    crsName: '',
    dataRaster: false,
    bandSummary: '',
    detail: '',
    note: '',
    outputFormat: 'cog',
    reproject: false,
    outputs: [],
    zoom: { min: null, max: null },
    nativeMaxZoom: null,
    minZoomFloor: 0,
    status: 'validating',
    progress: 0,
    estOutputBytes: null,
  };
}

/** The job after its inspection answered. */
export function mergeInspection(job: Job, answer: InspectResult): Job {
  const outputs = Array.isArray(answer.outputs) ? [...answer.outputs] : [];
  const ok = answer.validation?.code === 'ok';
  const usableAsIs = answer.kind === 'cog' || answer.kind === '3tz';
  return withEstimate({
    ...job,
    kind: answer.kind,
    validation: { code: answer.validation.code, message: answer.validation.message ?? '' },
    epsg: answer.epsg ?? null,
    crsName: answer.crsName ?? '',
    dataRaster: answer.dataRaster === true,
    bandSummary: answer.bandSummary ?? '',
    outputs,
    nativeMaxZoom: answer.nativeMaxZoom ?? null,
    minZoomFloor: answer.minZoomFloor ?? 0,
    detail: answer.detail ?? '',
    note: answer.note ?? '',
    outputFormat: outputs[0] ?? 'cog',
    sizeBytes: answer.sizeBytes ? answer.sizeBytes : job.sizeBytes,
    status: ok ? (usableAsIs ? 'ready' : 'queued') : 'invalid',
  });
}

/** True for an answer the merge can use: a record whose verdict carries a text code.
 *  Anything else would leave the job without a status to show or a message to explain it. */
function isInspectRecord(answer: unknown): answer is InspectResult {
  if (!answer || typeof answer !== 'object' || Array.isArray(answer)) return false;
  const validation = (answer as { validation?: unknown }).validation;
  return !!validation && typeof validation === 'object' && typeof (validation as { code?: unknown }).code === 'string';
}

/** The job after its inspection failed with the given text. */
export function failInspection(job: Job, text: string): Job {
  return { ...job, status: 'invalid', validation: { code: 'unsupported', message: text } };
}

function withoutKeys(job: Job, ...keys: ('message' | 'outputPath')[]): Job {
  const copy = { ...job };
  for (const k of keys) delete copy[k];
  return copy;
}

export function createJobStore(getAdapter: () => Adapter): JobStore {
  let state: StoreState = { jobs: [], running: false, controllers: new Map(), outputDir: null };
  const listeners = new Set<() => void>();
  let counter = 0;

  function set(next: StoreState): void {
    state = next;
    for (const listener of [...listeners]) listener();
  }

  /** Replaces the job with this id by update(job); nothing when it is gone. */
  function updateJob(id: string, update: (job: Job) => Job | null): void {
    const index = state.jobs.findIndex((j) => j.id === id);
    if (index < 0) return;
    const next = update(state.jobs[index]);
    if (!next || next === state.jobs[index]) return;
    const jobs = state.jobs.slice();
    jobs[index] = next;
    set({ ...state, jobs });
  }

  function find(id: string): Job | undefined {
    return state.jobs.find((j) => j.id === id);
  }

  function setController(id: string, controller: AbortController | null): void {
    const controllers = new Map(state.controllers);
    if (controller) controllers.set(id, controller);
    else controllers.delete(id);
    set({ ...state, controllers });
  }

  async function inspectOne(adapter: Adapter, job: Job, input: Input): Promise<void> {
    let answer: InspectResult;
    try {
      answer = await adapter.inspect(input);
      if (!isInspectRecord(answer)) throw new Error('inspection gave no answer');
    } catch (err) {
      updateJob(job.id, (j) => failInspection(j, failureText(err)));
      return;
    }
    updateJob(job.id, (j) => mergeInspection(j, answer));
  }

  return {
    getState: () => state,

    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },

    async addFiles(inputs) {
      if (inputs.length === 0) return;
      const adapter = getAdapter();
      const added = inputs.map((input) => {
        counter += 1;
        return newJob(input, `${input.name}-${counter}-${input.name.length}`);
      });
      set({ ...state, jobs: [...state.jobs, ...added] });
      await Promise.all(added.map((job, i) => inspectOne(adapter, job, inputs[i])));
    },

    remove(id) {
      state.controllers.get(id)?.abort();
      if (!find(id)) return;
      set({ ...state, jobs: state.jobs.filter((j) => j.id !== id) });
    },

    clearFinished() {
      const jobs = state.jobs.filter((j) => !FINISHED.has(j.status));
      if (jobs.length !== state.jobs.length) set({ ...state, jobs });
    },

    setOutputFormat(id, format) {
      updateJob(id, (j) => withEstimate({ ...j, outputFormat: format }));
    },

    setZoom(id, zoom) {
      updateJob(id, (j) => {
        const merged: ZoomRange = { ...j.zoom };
        if ('min' in zoom && zoom.min !== undefined) merged.min = zoom.min;
        if ('max' in zoom && zoom.max !== undefined) merged.max = zoom.max;
        return withEstimate({ ...j, zoom: merged });
      });
    },

    setReproject(id, reproject) {
      updateJob(id, (j) => (j.reproject === reproject ? j : { ...j, reproject }));
    },

    setGlobalOutputDir(dir) {
      set({ ...state, outputDir: dir });
    },

    enableConversion(id) {
      updateJob(id, (j) => (j.status === 'ready' ? { ...j, status: 'queued' } : j));
    },

    async convertAll() {
      if (state.running) return;
      set({ ...state, running: true });
      try {
        const adapter = getAdapter();
        const ids = state.jobs.filter((j) => j.status === 'queued').map((j) => j.id);
        for (const id of ids) {
          const job = find(id);
          if (!job || job.status !== 'queued') continue;
          const controller = new AbortController();
          setController(id, controller);
          updateJob(id, (j) => withoutKeys({ ...j, status: 'converting', progress: 0 }, 'message'));
          const options = {
            outputFormat: job.outputFormat,
            reproject: job.reproject,
            zoom: { ...job.zoom },
            outputDir: state.outputDir ?? folderOf(job.filePath),
          };
          const onProgress = (fraction: number, stage: string) => {
            updateJob(id, (j) => (j.status === 'converting' ? { ...j, progress: fraction, message: stage } : j));
          };
          try {
            const outcome = await adapter.convert(find(id) ?? job, options, onProgress, controller.signal);
            if (outcome.kind === 'converted') {
              const { outputPath, outputBytes } = outcome.result;
              updateJob(id, (j) =>
                withoutKeys({ ...j, status: 'done', progress: 1, outputPath, estOutputBytes: outputBytes }, 'message'),
              );
            } else {
              updateJob(id, (j) => withoutKeys({ ...j, status: 'cancelled' }, 'message'));
            }
          } catch (err) {
            updateJob(id, (j) => ({ ...j, status: 'error', message: failureText(err) }));
          } finally {
            setController(id, null);
          }
        }
      } finally {
        set({ ...state, running: false });
      }
    },

    cancel(id) {
      state.controllers.get(id)?.abort();
    },
  };
}
