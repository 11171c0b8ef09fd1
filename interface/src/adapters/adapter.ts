// The one door between the job store and the back end, with two implementations: the native
// adapter over the window shell's bridge and the preview adapter for a plain browser.
import type { ConvertResult, InspectResult, Input, Job, OutputFormat, ZoomRange } from '../core/types';

/** Options of one conversion, chosen by the store. */
export interface ConvertOptions {
  outputFormat: OutputFormat;
  reproject: boolean;
  zoom: ZoomRange;
  outputDir: string;
}

/** Receives a fraction from 0 to 1 and the stage text. */
export type ProgressCallback = (fraction: number, stage: string) => void;

/** How a conversion ended when it did not fail: written, or cancelled. */
export type ConvertOutcome = { kind: 'converted'; result: ConvertResult } | { kind: 'cancelled' };

export const CANCELLED: ConvertOutcome = Object.freeze({ kind: 'cancelled' });

export interface Adapter {
  readonly isNative: boolean;
  readonly label: string;
  /** Answers the inspection of one input, or rejects with an Error carrying the failure text. */
  inspect(input: Input): Promise<InspectResult>;
  /** Converts one job. The signal is the job's cancellation handle (it may already be
   *  triggered). Rejects with an Error carrying the failure text. */
  convert(job: Job, options: ConvertOptions, onProgress: ProgressCallback, signal: AbortSignal): Promise<ConvertOutcome>;
}
