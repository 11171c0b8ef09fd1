import { describe, expect, it } from 'vitest';
import { CANCELLED, type Adapter, type ConvertOptions, type ConvertOutcome, type ProgressCallback } from '../adapters/adapter';
import { previewInspection, previewPlan } from '../adapters/preview';
import type { InspectResult, Input, Job } from '../core/types';
import { secondsLeft } from '../core/eta';
import { createJobStore, readFootprint, runFraction, runPosition } from './store';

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
  // Every inspection in the order asked: its input, the system it was asked with, its answer.
  const asked: { input: Input; assignCrs?: string; resolve: (r: InspectResult) => void }[] = [];
  const searches: string[] = [];
  let adapterCalls = 0;
  const adapter: Adapter = {
    isNative: false,
    label: 'test',
    inspect: (input: Input, assignCrs?: string) =>
      new Promise((resolve, reject) => {
        asked.push({ input, assignCrs, resolve });
        inspections.set(input.name, [...(inspections.get(input.name) ?? []), { resolve, reject }]);
      }),
    searchCrs: async (query: string) => {
      searches.push(query);
      return [{ code: 'EPSG:32633', epsg: 32633, name: 'WGS 84 / UTM zone 33N', area: 'Between 12°E and 18°E', type: 'projected' }];
    },
    convert: (job, options, progress, signal) =>
      new Promise((resolve, reject) => converts.push({ job, options, progress, signal, resolve, reject })),
    planOutputs: async (reqs) => previewPlan(reqs),
    engineVersions: async () => null,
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
    /** Answers the i-th inspection asked. */
    answerCall: (i: number, r: Partial<InspectResult> = {}) =>
      asked[i].resolve({ ...previewInspection({ name: asked[i].input.name, sizeBytes: 0 }), ...r }),
    asked,
    searches,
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
    expect(store.getState().jobs[0]).toMatchObject({ status: 'queued', kind: 'geotiff', sizeBytes: 5, estOutputBytes: 604 });
  });

  it('continues the counter across batches', async () => {
    const { m, store } = await storeWith(['a.tif']);
    const p = store.addFiles([input('b.mbtiles')]);
    m.answer('b.mbtiles');
    await p;
    expect(store.getState().jobs.map((j) => j.id)).toEqual(['a.tif-1-5', 'b.mbtiles-2-9']);
    // One adapter for each batch's inspections, and one for each plan of the queue's outputs
    // that an answered inspection asks for.
    expect(m.calls()).toBe(4);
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

  it('keeps a raster that cannot reach Web Mercator from reprojection, and the tool\'s details of a refusal', async () => {
    const m = manualAdapter();
    const store = createJobStore(m.getAdapter);
    const p = store.addFiles([input('mars.tif'), input('earth.tif'), input('cut.tif')]);
    m.answer('mars.tif', { outputs: ['cog'], canReproject: false, note: 'cannot be transformed' });
    m.answer('earth.tif');
    m.answer('cut.tif', { validation: { code: 'unsupported', message: 'damaged' }, outputs: [], details: 'ERROR 1: TIFFReadDirectory' });
    await p;
    const job = (name: string) => store.getState().jobs.find((j) => j.fileName === name)!;
    expect(job('mars.tif')).toMatchObject({ canReproject: false, details: '', outputs: ['cog'] });
    expect(job('earth.tif')).toMatchObject({ canReproject: true, details: '' });
    expect(job('cut.tif')).toMatchObject({ status: 'invalid', details: 'ERROR 1: TIFFReadDirectory' });
    store.setReproject(job('mars.tif').id, true);
    expect(job('mars.tif').reproject).toBe(false);
    // Nor does "Apply to all" reproject it, from or to it.
    store.setOutputFormat(job('earth.tif').id, 'cog');
    store.setReproject(job('earth.tif').id, true);
    expect(store.applyToAll(job('earth.tif').id, 'crs')).toBe(0);
    expect(job('mars.tif').reproject).toBe(false);
    expect(store.applyToAll(job('mars.tif').id, 'crs')).toBe(0);
  });
});

describe('choices', () => {
  it('sets format, zoom and reproject, recomputing the estimate', async () => {
    const { store } = await storeWith(['city.tif'], { 'city.tif': 100_000_000 });
    const id = store.getState().jobs[0].id;
    expect(store.getState().jobs[0].estOutputBytes).toBe(80_000_600);
    store.setOutputFormat(id, 'pmtiles');
    // nativeMaxZoom 18 from the preview answer and no pixel facts: 19 levels, the factor capped at 3.5, a tenth.
    expect(store.getState().jobs[0].estOutputBytes).toBe(35_000_000);
    store.setZoom(id, { min: 0, max: 5 });
    expect(store.getState().jobs[0].estOutputBytes).toBe(20_000_000);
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
    await tick(); // the run first asks where its outputs go
    expect(store.getState().running).toBe(true);
    expect(m.converts).toHaveLength(1);
    const first = m.converts[0];
    expect(first.job.id).toBe('a.tif-1-5');
    expect(first.options).toEqual({
      outputFormat: 'cog', reproject: true, zoom: { min: null, max: null }, compression: 'auto', outputDir: '/data',
      outputName: 'a_cog.tif',
    });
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
    await tick(); // the run first asks where its outputs go
    expect(m.converts[0].options).toEqual({
      outputFormat: 'pmtiles', reproject: false, zoom: { min: 3, max: 12 }, compression: 'auto', outputDir: 'C:\\out',
      outputName: 'a.pmtiles',
    });
    m.converts[0].resolve(CANCELLED);
    await pass;
  });

  it('runs one pass at a time and converts each queued job once', async () => {
    const { m, store } = await storeWith(['a.tif', 'b.tif']);
    const p1 = store.convertAll();
    const p2 = store.convertAll();
    await tick(); // the run first asks where its outputs go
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
    await tick(); // the run first asks where its outputs go
    const late = store.addFiles([input('late.tif')]);
    m.answer('late.tif');
    await late;
    m.converts[0].resolve({ kind: 'converted', result: { outputPath: 'x', outputBytes: 1 } });
    await pass;
    expect(m.converts).toHaveLength(1);
    expect(store.getState().jobs[1].status).toBe('queued');
    const next = store.convertAll();
    await tick(); // the run first asks where its outputs go
    expect(m.converts[1].job.fileName).toBe('late.tif');
    m.converts[1].resolve(CANCELLED);
    await next;
  });

  it('removing the converting job cancels it, drops it, and the pass goes on', async () => {
    const { m, store } = await storeWith(['a.tif', 'b.tif']);
    const pass = store.convertAll();
    await tick(); // the run first asks where its outputs go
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
    await tick(); // the run first asks where its outputs go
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
    await tick(); // the run first asks where its outputs go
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

describe('batch controls', () => {
  it('applies a format, CRS or zoom choice to exactly the other jobs that offer it, and says how many changed', async () => {
    // a/b/c rasters (cog or pmtiles), d.mbtiles (pmtiles only, z≤14), e.las (3tz), x_cog.tif ready, nocrs invalid.
    const { store } = await storeWith(['a.tif', 'b.tif', 'c.tif', 'd.mbtiles', 'e.las', 'x_cog.tif', 'nocrs.tif']);
    const id = (name: string) => store.getState().jobs.find((j) => j.fileName === name)!.id;
    const job = (name: string) => store.getState().jobs.find((j) => j.fileName === name)!;
    const untouched = ['e.las', 'x_cog.tif', 'nocrs.tif'].map(job);

    store.setOutputFormat(id('a.tif'), 'pmtiles');
    expect(store.applyToAll(id('a.tif'), 'format')).toBe(2);
    expect(['a.tif', 'b.tif', 'c.tif', 'd.mbtiles'].map((n) => job(n).outputFormat)).toEqual(['pmtiles', 'pmtiles', 'pmtiles', 'pmtiles']);
    // Asking again changes nothing.
    expect(store.applyToAll(id('b.tif'), 'format')).toBe(0);

    store.setZoom(id('a.tif'), { min: 2, max: 16 });
    expect(store.applyToAll(id('a.tif'), 'zoom')).toBe(3);
    expect(job('b.tif').zoom).toEqual({ min: 2, max: 16 });
    // A tile package never gets levels above its own highest.
    expect(job('d.mbtiles').zoom).toEqual({ min: 2, max: 14 });

    // The CRS choice exists only for COG output of a raster not in Web Mercator.
    store.setOutputFormat(id('a.tif'), 'cog');
    store.setOutputFormat(id('b.tif'), 'cog');
    store.setReproject(id('a.tif'), true);
    expect(store.applyToAll(id('a.tif'), 'crs')).toBe(1);
    expect(job('b.tif').reproject).toBe(true);
    expect(job('c.tif').reproject).toBe(false);
    // A job that does not offer the choice cannot be the source.
    expect(store.applyToAll(id('c.tif'), 'crs')).toBe(0);
    expect(store.applyToAll(id('e.las'), 'format')).toBe(0);

    expect(['e.las', 'x_cog.tif', 'nocrs.tif'].map(job)).toEqual(untouched);
  });

  it('"Cancel all" cancels the running job and keeps the rest queued, or removes them from the queue', async () => {
    for (const mode of ['keep-queued', 'clear-queued'] as const) {
      const { m, store } = await storeWith(['a.tif', 'b.tif', 'c.tif', 'd.tif']);
      const pass = store.convertAll();
      await tick(); // the run first asks where its outputs go
      m.converts[0].resolve({ kind: 'converted', result: { outputPath: 'a', outputBytes: 1 } });
      await tick();
      store.cancelAll(mode);
      expect(m.converts[1].signal.aborted).toBe(true);
      m.converts[1].resolve(CANCELLED);
      await pass;
      expect(m.converts).toHaveLength(2);
      expect(store.getState().running).toBe(false);
      expect(store.getState().run).toBeNull();
      const statuses = store.getState().jobs.map((j) => [j.fileName, j.status]);
      if (mode === 'keep-queued') {
        expect(statuses).toEqual([['a.tif', 'done'], ['b.tif', 'cancelled'], ['c.tif', 'queued'], ['d.tif', 'queued']]);
        // The next pass takes the ones that were kept.
        const next = store.convertAll();
        await tick(); // the run first asks where its outputs go
        expect(m.converts[2].job.fileName).toBe('c.tif');
        store.cancelAll('keep-queued');
        m.converts[2].resolve(CANCELLED);
        await next;
      } else {
        expect(statuses).toEqual([['a.tif', 'done'], ['b.tif', 'cancelled']]);
      }
    }
  });

  it('retries a failed or cancelled job with the same choices; other statuses stay', async () => {
    const { m, store } = await storeWith(['a.tif', 'b.tif', 'c.tif']);
    const [a, b, c] = store.getState().jobs;
    store.setOutputFormat(a.id, 'pmtiles');
    store.setZoom(a.id, { min: 1, max: 9 });
    const pass = store.convertAll();
    await tick(); // the run first asks where its outputs go
    m.converts[0].reject(new Error('pmtiles failed: disk full'));
    await tick();
    store.cancel(b.id);
    m.converts[1].resolve(CANCELLED);
    await tick();
    m.converts[2].resolve({ kind: 'converted', result: { outputPath: 'c', outputBytes: 5 } });
    await pass;
    store.retry(a.id);
    store.retry(b.id);
    store.retry(c.id);
    const [ra, rb, rc] = store.getState().jobs;
    expect(ra).toMatchObject({ status: 'queued', progress: 0, outputFormat: 'pmtiles', zoom: { min: 1, max: 9 } });
    expect('message' in ra).toBe(false);
    expect(rb.status).toBe('queued');
    expect(rc.status).toBe('done');
    const next = store.convertAll();
    await tick(); // the run first asks where its outputs go
    expect(m.converts[3].options).toMatchObject({ outputFormat: 'pmtiles', zoom: { min: 1, max: 9 } });
    m.converts[3].resolve(CANCELLED);
    await tick();
    m.converts[4].resolve(CANCELLED);
    await next;
  });

  it('estimates time left from the measured rate on a scripted clock, counting down smoothly and never negative', async () => {
    let clock = 0;
    const m = manualAdapter();
    const store = createJobStore(m.getAdapter, { now: () => clock });
    const added = store.addFiles([input('a.tif', '/d/a.tif', 3000), input('b.tif', '/d/b.tif', 1000)]);
    m.answer('a.tif', { sizeBytes: 3000 });
    m.answer('b.tif', { sizeBytes: 1000 });
    await added;
    const pass = store.convertAll();
    await tick(); // the run first asks where its outputs go
    const a = m.converts[0];
    // Too early: no estimate yet.
    clock = 1000;
    a.progress(0.1, 'x');
    expect(secondsLeft(store.getState().jobs[0].eta, clock)).toBeNull();
    expect(secondsLeft(store.getState().run?.eta, clock)).toBeNull();
    // A steady 10 % of a.tif per 2 s: a.tif is 3/4 of the bytes, so the pass runs at 7.5 % per 2 s.
    const seen: number[] = [];
    for (let step = 2; step <= 9; step++) {
      clock = step * 2000;
      a.progress(step / 10, 'x');
      const jobLeft = secondsLeft(store.getState().jobs[0].eta, clock)!;
      const runLeft = secondsLeft(store.getState().run?.eta, clock)!;
      // Exact rate: (10 - step) * 2 s left for the job, and the pass needs b.tif's 1000 bytes on top.
      const exactJob = (10 - step) * 2;
      expect(jobLeft).toBeGreaterThanOrEqual(0);
      expect(Math.abs(jobLeft - exactJob)).toBeLessThanOrEqual(exactJob * 0.5 + 1);
      expect(runLeft).toBeGreaterThan(jobLeft);
      seen.push(jobLeft);
    }
    // With a steady rate the estimate only goes down.
    for (let i = 1; i < seen.length; i++) expect(seen[i]).toBeLessThan(seen[i - 1]);
    // Between reports it counts down with the clock and stops at zero.
    const endsAt = store.getState().jobs[0].eta!;
    expect(secondsLeft(endsAt, clock + 1000)).toBeCloseTo(secondsLeft(endsAt, clock)! - 1, 5);
    expect(secondsLeft(endsAt, clock + 10 ** 7)).toBe(0);
    a.resolve({ kind: 'converted', result: { outputPath: 'a', outputBytes: 1 } });
    await tick();
    expect(runPosition(store.getState())).toEqual({ position: 2, total: 2 });
    expect(runFraction(store.getState())).toBeCloseTo(0.75, 5);
    m.converts[1].resolve(CANCELLED);
    await pass;
    expect(store.getState().run).toBeNull();
    expect(store.getState().jobs.every((j) => j.eta === undefined)).toBe(true);
  });
});

describe('footprints from inspection', () => {
  it('keeps well-formed footprints on the globe and drops anything else', () => {
    const cases: [unknown, unknown][] = [
      [{ type: 'bounds', west: 10, south: 40, east: 20, north: 50 }, { type: 'bounds', west: 10, south: 40, east: 20, north: 50 }],
      [{ type: 'point', lon: -123.07, lat: 44.05, extra: 1 }, { type: 'point', lon: -123.07, lat: 44.05 }],
      [{ type: 'bounds', west: 20, south: 40, east: 10, north: 50 }, null],
      [{ type: 'bounds', west: 10, south: 40, east: 20 }, null],
      [{ type: 'point', lon: 181, lat: 0 }, null],
      [{ type: 'point', lon: '1', lat: 0 }, null],
      [{ type: 'point', lon: Number.NaN, lat: 0 }, null],
      [{ type: 'circle', lon: 1, lat: 0 }, null],
      [null, null],
      [undefined, null],
      ['bounds', null],
    ];
    for (const [given, expected] of cases) expect(readFootprint(given)).toEqual(expected);
  });
});

describe('assigning a coordinate system', () => {
  const noCrs: Partial<InspectResult> = {
    validation: { code: 'no_crs', message: '“a.las” has no coordinate system.' },
    outputs: [],
    crsName: '',
    epsg: null,
  };
  // One job, added and inspected as a file without a coordinate system.
  async function jobWithoutCrs() {
    const m = manualAdapter();
    const store = createJobStore(m.getAdapter);
    const added = store.addFiles([input('a.las')]);
    m.answerCall(0, noCrs);
    await added;
    return { m, store, id: store.getState().jobs[0].id };
  }

  it('re-inspects the job with the system, keeps it, and sends it with the conversion', async () => {
    const { m, store, id } = await jobWithoutCrs();
    expect(store.getState().jobs[0].status).toBe('invalid');

    const assigning = store.assignCrs(id, 'EPSG:32633');
    expect(store.getState().jobs[0].status).toBe('validating');
    expect(m.asked[1].assignCrs).toBe('EPSG:32633');
    expect(m.asked[1].input.path).toBe('/data/a.las');
    m.answerCall(1, { crsName: 'WGS 84 / UTM zone 33N · near 46.000° N, 15.000° E', epsg: 32633 });
    await assigning;
    const job = store.getState().jobs[0];
    expect([job.status, job.assignCrs, job.epsg]).toEqual(['queued', 'EPSG:32633', 32633]);

    // Back to what the file says: the next inspection is asked without a system.
    const back = store.assignCrs(id, null);
    expect(m.asked[2].assignCrs).toBeUndefined();
    m.answerCall(2, noCrs);
    await back;
    expect(store.getState().jobs[0].assignCrs).toBeUndefined();
    expect(store.getState().jobs[0].status).toBe('invalid');

    const again = store.assignCrs(id, 'EPSG:32633');
    m.answerCall(3, { epsg: 32633 });
    await again;
    const run = store.convertAll();
    await tick();
    await tick();
    expect(m.converts[0].job.assignCrs).toBe('EPSG:32633');
    m.converts[0].resolve({ kind: 'converted', result: { outputPath: '/data/a.3tz', outputBytes: 1 } });
    await run;
    // A finished job keeps its system; it cannot be given another.
    await store.assignCrs(id, 'EPSG:2056');
    expect(m.asked).toHaveLength(4);
  });

  it('takes no other system while the job is being inspected with one', async () => {
    const { m, store, id } = await jobWithoutCrs();
    const first = store.assignCrs(id, 'EPSG:4326');
    await store.assignCrs(id, 'EPSG:32633');
    expect(m.asked.map((c) => c.assignCrs)).toEqual([undefined, 'EPSG:4326']);
    m.answerCall(1, { validation: { code: 'no_crs', message: 'can’t lie in WGS 84' }, outputs: [] });
    await first;
    const job = store.getState().jobs[0];
    expect([job.status, job.assignCrs, job.validation.message]).toEqual(['invalid', 'EPSG:4326', 'can’t lie in WGS 84']);
  });

  it('assigns to all jobs without a system and leaves the others alone', async () => {
    const m = manualAdapter();
    const store = createJobStore(m.getAdapter);
    const added = store.addFiles([input('a.las'), input('b.tif'), input('c.las'), input('notes.txt')]);
    m.answerCall(0, noCrs);
    m.answerCall(1, { ...noCrs, kind: 'geotiff' });
    m.answerCall(2);
    m.answerCall(3);
    await added;
    const all = store.assignCrsToAll('EPSG:32633');
    expect(m.asked.slice(4).map((c) => [c.input.name, c.assignCrs])).toEqual([
      ['a.las', 'EPSG:32633'],
      ['b.tif', 'EPSG:32633'],
    ]);
    m.answerCall(4, { epsg: 32633 });
    m.answerCall(5, { epsg: 32633 });
    expect(await all).toBe(2);
    expect(store.getState().jobs.map((j) => j.assignCrs ?? null)).toEqual(['EPSG:32633', 'EPSG:32633', null, null]);
    // A job with a system of its own, or one assigned already, is not taken again.
    expect(await store.assignCrsToAll('EPSG:2056')).toBe(0);
  });

  it('searches through the adapter', async () => {
    const m = manualAdapter();
    const store = createJobStore(m.getAdapter);
    const found = await store.searchCrs('utm 33n');
    expect(found[0].code).toBe('EPSG:32633');
    expect(m.searches).toEqual(['utm 33n']);
  });
});
