import { describe, expect, it } from 'vitest';
import { CANCELLED, type Adapter, type ConvertOptions, type ConvertOutcome, type ProgressCallback } from '../adapters/adapter';
import { previewInspection } from '../adapters/preview';
import type { InspectResult, Input, Job } from '../core/types';
import { createJobStore } from './store';

interface PendingConvert {
  job: Job;
  options: ConvertOptions;
  progress: ProgressCallback;
  signal: AbortSignal;
  resolve: (o: ConvertOutcome) => void;
  reject: (e: Error) => void;
}

// An adapter whose answers the test gives by hand.
function manualAdapter() {
  // Pending inspections by input name (the same name may be pending more than once).
  const inspections = new Map<string, { resolve: (r: InspectResult) => void; reject: (e: Error) => void }[]>();
  const converts: PendingConvert[] = [];
  let adapterCalls = 0;
  const adapter: Adapter = {
    isNative: false,
    label: 'test',
    inspect: (input: Input) =>
      new Promise((resolve, reject) => inspections.set(input.name, [...(inspections.get(input.name) ?? []), { resolve, reject }])),
    convert: (job, options, progress, signal) =>
      new Promise((resolve, reject) => converts.push({ job, options, progress, signal, resolve, reject })),
  };
  return {
    adapter,
    getAdapter: () => {
      adapterCalls++;
      return adapter;
    },
    calls: () => adapterCalls,
    answer: (name: string, r: Partial<InspectResult> = {}) =>
      inspections.get(name)!.forEach((p) => p.resolve({ ...previewInspection({ name, sizeBytes: 0 }), ...r })),
    failInspect: (name: string, text: string) => inspections.get(name)!.forEach((p) => p.reject(new Error(text))),
    /** Answers with exactly this value, whatever it is. */
    answerRaw: (name: string, value: unknown) => inspections.get(name)!.forEach((p) => p.resolve(value as InspectResult)),
    converts,
  };
}

const tick = () => new Promise((r) => setTimeout(r, 0));
const input = (name: string, path = `/data/${name}`, sizeBytes = 0): Input => ({ name, path, sizeBytes });

async function storeWith(names: string[], sizes: Record<string, number> = {}) {
  const m = manualAdapter();
  const store = createJobStore(m.getAdapter);
  const added = store.addFiles(names.map((n) => input(n)));
  for (const n of names) m.answer(n, { sizeBytes: sizes[n] ?? 1000 });
  await added;
  return { m, store };
}

describe('adding inputs', () => {
  it('appends validating jobs with counter ids at once and merges each answer', async () => {
    const m = manualAdapter();
    const store = createJobStore(m.getAdapter);
    const seen: number[] = [];
    store.subscribe(() => seen.push(store.getState().jobs.length));
    const p = store.addFiles([input('city.tif', '/d/city.tif', 5), input('city.tif', '/d/city.tif', 5), input('scan.laz')]);
    const jobs = store.getState().jobs;
    expect(jobs.map((j) => j.id)).toEqual(['city.tif-1-8', 'city.tif-2-8', 'scan.laz-3-8']);
    expect(jobs.every((j) => j.status === 'validating' && j.kind === 'unknown' && j.outputFormat === 'cog')).toBe(true);
    expect(seen).toEqual([3]);

    m.answer('scan.laz', { sizeBytes: 10_000_000 });
    await tick();
    const laz = store.getState().jobs[2];
    expect(laz).toMatchObject({ status: 'queued', kind: 'laz', outputFormat: '3tz', epsg: 2994, estOutputBytes: 25_000_000, sizeBytes: 10_000_000 });
    // The other jobs are the very same objects.
    expect(store.getState().jobs[0]).toBe(jobs[0]);

    m.answer('city.tif', { sizeBytes: 0 });
    await p;
    expect(store.getState().jobs[0]).toMatchObject({ status: 'queued', kind: 'geotiff', sizeBytes: 5, estOutputBytes: 7 });
  });

  it('continues the counter across batches', async () => {
    const { m, store } = await storeWith(['a.tif']);
    const p = store.addFiles([input('b.mbtiles')]);
    m.answer('b.mbtiles');
    await p;
    expect(store.getState().jobs.map((j) => j.id)).toEqual(['a.tif-1-5', 'b.mbtiles-2-9']);
    expect(m.calls()).toBe(2);
  });

  it('lands COG and .3tz inputs in "ready", bad verdicts in "invalid"', async () => {
    const { store } = await storeWith(['x_cog.tif', 'a.3tz', 'nocrs.tif', 'notes.txt', 'm.mbtiles']);
    expect(store.getState().jobs.map((j) => [j.fileName, j.status, j.outputFormat])).toEqual([
      ['x_cog.tif', 'ready', 'cog'],
      ['a.3tz', 'ready', '3tz'],
      ['nocrs.tif', 'invalid', 'cog'],
      ['notes.txt', 'invalid', 'cog'],
      ['m.mbtiles', 'queued', 'pmtiles'],
    ]);
  });

  it('records a failed inspection as "unsupported" with its text and keeps the rest of the batch', async () => {
    const m = manualAdapter();
    const store = createJobStore(m.getAdapter);
    const p = store.addFiles([input('a.tif'), input('b.tif')]);
    m.failInspect('a.tif', 'gdalinfo failed: not a TIFF');
    m.answer('b.tif');
    await p;
    const [a, b] = store.getState().jobs;
    expect(a).toMatchObject({ status: 'invalid', kind: 'unknown', validation: { code: 'unsupported', message: 'gdalinfo failed: not a TIFF' } });
    expect(b.status).toBe('queued');
  });

  it.each<[string, unknown]>([
    ['null', null],
    ['nothing', undefined],
    ['a number', 42],
    ['a text', 'ok'],
    ['a list', [{ validation: { code: 'ok', message: '' } }]],
    ['a record without a verdict', { kind: 'geotiff', outputs: ['cog'], sizeBytes: 9 }],
    ['a verdict that is a text', { kind: 'geotiff', validation: 'ok', outputs: ['cog'] }],
    ['a verdict without a code', { kind: 'geotiff', validation: { message: 'fine' }, outputs: ['cog'] }],
  ])('treats %s as an inspection answer like a failed inspection', async (_, answer) => {
    const m = manualAdapter();
    const store = createJobStore(m.getAdapter);
    const p = store.addFiles([input('a.tif', '/d/a.tif', 77), input('b.tif')]);
    m.answerRaw('a.tif', answer);
    m.answer('b.tif');
    await expect(p).resolves.toBeUndefined();
    const [a, b] = store.getState().jobs;
    expect(a).toMatchObject({
      status: 'invalid',
      kind: 'unknown',
      validation: { code: 'unsupported', message: 'inspection gave no answer' },
      outputs: [],
      sizeBytes: 77,
      outputFormat: 'cog',
    });
    expect(b.status).toBe('queued');
  });

  it('drops the answer for a job removed while it was being inspected', async () => {
    const m = manualAdapter();
    const store = createJobStore(m.getAdapter);
    const p = store.addFiles([input('a.tif'), input('b.tif')]);
    store.remove('a.tif-1-5');
    m.answer('a.tif');
    m.answer('b.tif');
    await p;
    expect(store.getState().jobs.map((j) => j.id)).toEqual(['b.tif-2-5']);
  });

  it('fills missing detail and note with empty text', async () => {
    const m = manualAdapter();
    const store = createJobStore(m.getAdapter);
    const p = store.addFiles([input('a.las')]);
    m.answer('a.las', { detail: undefined as unknown as string, note: undefined as unknown as string });
    await p;
    expect(store.getState().jobs[0]).toMatchObject({ detail: '', note: '' });
  });
});

describe('choices', () => {
  it('sets format, zoom and reproject, recomputing the estimate', async () => {
    const { store } = await storeWith(['city.tif'], { 'city.tif': 100_000_000 });
    const id = store.getState().jobs[0].id;
    expect(store.getState().jobs[0].estOutputBytes).toBe(133_000_000);
    store.setOutputFormat(id, 'pmtiles');
    // nativeMaxZoom 18 from the preview answer: 19 levels, capped at 3.5.
    expect(store.getState().jobs[0].estOutputBytes).toBe(350_000_000);
    store.setZoom(id, { min: 0, max: 5 });
    expect(store.getState().jobs[0].estOutputBytes).toBe(200_000_000);
    store.setZoom(id, { max: 10 });
    expect(store.getState().jobs[0].zoom).toEqual({ min: 0, max: 10 });
    store.setZoom(id, { min: null, max: null });
    expect(store.getState().jobs[0].zoom).toEqual({ min: null, max: null });
    store.setReproject(id, true);
    expect(store.getState().jobs[0].reproject).toBe(true);
    store.setGlobalOutputDir('/exports');
    expect(store.getState().outputDir).toBe('/exports');
  });

  it('queues a ready job on enableConversion and leaves other statuses alone', async () => {
    const { store } = await storeWith(['x_cog.tif', 'nocrs.tif']);
    const [cog, bad] = store.getState().jobs;
    store.enableConversion(cog.id);
    store.enableConversion(bad.id);
    expect(store.getState().jobs.map((j) => j.status)).toEqual(['queued', 'invalid']);
  });
});

describe('converting', () => {
  it('converts queued jobs one at a time in queue order with progress, success, failure and cancellation', async () => {
    const { m, store } = await storeWith(['a.tif', 'x_cog.tif', 'b.mbtiles', 'c.las', 'd.tif']);
    store.setGlobalOutputDir(null);
    store.setReproject(store.getState().jobs[0].id, true);
    const pass = store.convertAll();
    expect(store.getState().running).toBe(true);
    expect(m.converts).toHaveLength(1);
    const first = m.converts[0];
    expect(first.job.id).toBe('a.tif-1-5');
    expect(first.options).toEqual({ outputFormat: 'cog', reproject: true, zoom: { min: null, max: null }, outputDir: '/data' });
    expect(store.getState().controllers.has('a.tif-1-5')).toBe(true);
    first.progress(0.4, 'Writing Cloud-Optimized GeoTIFF');
    expect(store.getState().jobs[0]).toMatchObject({ status: 'converting', progress: 0.4, message: 'Writing Cloud-Optimized GeoTIFF' });
    first.resolve({ kind: 'converted', result: { outputPath: '/data/a_cog.tif', outputBytes: 4242 } });
    await tick();
    const a = store.getState().jobs[0];
    expect(a).toMatchObject({ status: 'done', progress: 1, outputPath: '/data/a_cog.tif', estOutputBytes: 4242 });
    expect('message' in a).toBe(false);
    expect(store.getState().controllers.has('a.tif-1-5')).toBe(false);

    // The COG stayed ready; b.mbtiles is next.
    expect(m.converts).toHaveLength(2);
    expect(m.converts[1].job.id).toBe('b.mbtiles-3-9');
    m.converts[1].reject(new Error('pmtiles failed: bad tile'));
    await tick();
    expect(store.getState().jobs[2]).toMatchObject({ status: 'error', message: 'pmtiles failed: bad tile' });

    store.cancel('c.las-4-5');
    expect(m.converts[2].signal.aborted).toBe(true);
    m.converts[2].resolve(CANCELLED);
    await tick();
    expect(store.getState().jobs[3].status).toBe('cancelled');
    expect('message' in store.getState().jobs[3]).toBe(false);

    m.converts[3].resolve({ kind: 'converted', result: { outputPath: '/data/d_cog.tif', outputBytes: 1 } });
    await pass;
    expect(store.getState().running).toBe(false);
    expect(store.getState().jobs.map((j) => j.status)).toEqual(['done', 'ready', 'error', 'cancelled', 'done']);
    expect(store.getState().controllers.size).toBe(0);
  });

  it('sends the global output folder and the zoom chosen when the job was picked', async () => {
    const { m, store } = await storeWith(['a.tif']);
    const id = store.getState().jobs[0].id;
    store.setOutputFormat(id, 'pmtiles');
    store.setZoom(id, { min: 3, max: 12 });
    store.setGlobalOutputDir('C:\\out');
    const pass = store.convertAll();
    expect(m.converts[0].options).toEqual({ outputFormat: 'pmtiles', reproject: false, zoom: { min: 3, max: 12 }, outputDir: 'C:\\out' });
    m.converts[0].resolve(CANCELLED);
    await pass;
  });

  it('runs one pass at a time and converts each queued job once', async () => {
    const { m, store } = await storeWith(['a.tif', 'b.tif']);
    const p1 = store.convertAll();
    const p2 = store.convertAll();
    await p2;
    expect(m.converts).toHaveLength(1);
    m.converts[0].resolve(CANCELLED);
    await tick();
    m.converts[1].resolve(CANCELLED);
    await p1;
    expect(m.converts.map((c) => c.job.id)).toEqual(['a.tif-1-5', 'b.tif-2-5']);
  });

  it('leaves a job added during a pass for the next pass', async () => {
    const { m, store } = await storeWith(['a.tif']);
    const pass = store.convertAll();
    const late = store.addFiles([input('late.tif')]);
    m.answer('late.tif');
    await late;
    m.converts[0].resolve({ kind: 'converted', result: { outputPath: 'x', outputBytes: 1 } });
    await pass;
    expect(m.converts).toHaveLength(1);
    expect(store.getState().jobs[1].status).toBe('queued');
    const next = store.convertAll();
    expect(m.converts[1].job.fileName).toBe('late.tif');
    m.converts[1].resolve(CANCELLED);
    await next;
  });

  it('removing the converting job cancels it, drops it, and the pass goes on', async () => {
    const { m, store } = await storeWith(['a.tif', 'b.tif']);
    const pass = store.convertAll();
    store.remove('a.tif-1-5');
    expect(m.converts[0].signal.aborted).toBe(true);
    expect(store.getState().jobs.map((j) => j.id)).toEqual(['b.tif-2-5']);
    m.converts[0].progress(0.9, 'late');
    m.converts[0].resolve(CANCELLED);
    await tick();
    expect(m.converts).toHaveLength(2);
    m.converts[1].resolve({ kind: 'converted', result: { outputPath: 'b', outputBytes: 2 } });
    await pass;
    expect(store.getState().jobs.map((j) => j.status)).toEqual(['done']);
  });

  it('skips a job that was removed before its turn; cancel without a handle does nothing', async () => {
    const { m, store } = await storeWith(['a.tif', 'b.tif']);
    const before = store.getState();
    store.cancel('a.tif-1-5');
    expect(store.getState()).toBe(before);
    const pass = store.convertAll();
    store.remove('b.tif-2-5');
    m.converts[0].resolve({ kind: 'converted', result: { outputPath: 'a', outputBytes: 1 } });
    await pass;
    expect(m.converts).toHaveLength(1);
  });
});

describe('clearing', () => {
  it('drops done, cancelled and error jobs and keeps invalid, ready, queued and converting', async () => {
    const { m, store } = await storeWith(['a.tif', 'b.tif', 'c.tif', 'x_cog.tif', 'nocrs.tif', 'd.tif', 'e.tif']);
    const pass = store.convertAll();
    m.converts[0].resolve({ kind: 'converted', result: { outputPath: 'a', outputBytes: 1 } });
    await tick();
    m.converts[1].resolve(CANCELLED);
    await tick();
    m.converts[2].reject(new Error('boom'));
    await tick();
    // d.tif is converting now; e.tif still queued.
    store.clearFinished();
    expect(store.getState().jobs.map((j) => [j.fileName, j.status])).toEqual([
      ['x_cog.tif', 'ready'],
      ['nocrs.tif', 'invalid'],
      ['d.tif', 'converting'],
      ['e.tif', 'queued'],
    ]);
    store.remove('e.tif-7-5');
    m.converts[3].resolve(CANCELLED);
    await pass;
  });
});
