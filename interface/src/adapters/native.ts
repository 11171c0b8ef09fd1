// The native adapter: the back-end commands inspect_path, convert_file and cancel_file over
// the window shell's bridge, with the job's "convert:progress" events.
import { call } from '../api/commands';
import { failureText, isCancellation, listen } from '../api/client';
import {
  PROGRESS_EVENT,
  type ConvertRequest,
  type EngineVersions,
  type CrsMatch,
  type InspectResult,
  type Input,
  type Job,
  type PlannedOutput,
  type ProgressPayload,
} from '../core/types';
import { CANCELLED, convertRequest, type Adapter, type ConvertOptions, type ConvertOutcome, type ProgressCallback } from './adapter';

export function createNativeAdapter(): Adapter {
  return {
    isNative: true,
    label: 'Desktop engines',

    inspect(input: Input, assignCrs?: string): Promise<InspectResult> {
      return call('inspect_path', assignCrs ? { path: input.path, assignCrs } : { path: input.path });
    },

    searchCrs(query: string): Promise<CrsMatch[]> {
      return call('search_crs', { query });
    },

    engineVersions(): Promise<EngineVersions> {
      return call('engine_versions', {});
    },

    planOutputs(reqs: ConvertRequest[]): Promise<PlannedOutput[]> {
      return call('plan_outputs', { reqs });
    },

    async convert(job: Job, options: ConvertOptions, onProgress: ProgressCallback, signal: AbortSignal): Promise<ConvertOutcome> {
      const unlisten = listen<ProgressPayload>(PROGRESS_EVENT, (payload) => {
        if (payload && payload.id === job.id) onProgress(payload.fraction, payload.stage);
      });
      if (signal.aborted) {
        unlisten();
        return CANCELLED;
      }
      const onAbort = () => {
        call('cancel_file', { id: job.id }).catch(() => {
          // The conversion's own answer decides how the job ends.
        });
      };
      signal.addEventListener('abort', onAbort, { once: true });
      try {
        const req: ConvertRequest = convertRequest(job, options);
        const result = await call('convert_file', { req });
        return { kind: 'converted', result };
      } catch (err) {
        // The back end says whether the job was cancelled; its text is never read for that.
        if (signal.aborted || isCancellation(err)) return CANCELLED;
        throw new Error(failureText(err));
      } finally {
        signal.removeEventListener('abort', onAbort);
        unlisten();
      }
    },
  };
}
