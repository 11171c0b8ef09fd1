// The output naming rules, as the back end applies them: the output name of a request, and the
// plan of a run in which a later job whose output would be an earlier job's gets " (2)",
// " (3)", ... before the extension. The back end answers the real plan (plan_outputs); these
// serve where there is no back end (the preview in a plain browser).
import { folderOf, lastComponent } from './paths';
import type { ConvertRequest, PlannedOutput } from './types';

/** The dot that starts a name's extension, or -1: the last dot, unless it leads the name. */
function extensionDot(name: string): number {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? dot : -1;
}

/** A name without its last extension (a leading dot does not start one). */
export function stemOf(name: string): string {
  const dot = extensionDot(name);
  return dot < 0 ? name : name.slice(0, dot);
}

/** The output name the naming rules give a request: *stem*_cog.tif (.tiff for a .tiff input),
 *  *stem*.pmtiles, *folder*.3tz for a tileset (the folder of a tileset.json), *stem*_repack.3tz
 *  for a .3tz, *stem*.3tz for any other 3D input. */
export function defaultOutputName(req: Pick<ConvertRequest, 'inputPath' | 'kind' | 'outputFormat'>): string {
  const path = req.inputPath.replace(/(?<=.)[/\\]+$/, '');
  const name = lastComponent(path);
  const stem = stemOf(name);
  if (req.outputFormat === '3tz') {
    if (req.kind === 'tileset') {
      const folder = name.toLowerCase() === 'tileset.json' && folderOf(path) ? lastComponent(folderOf(path)) : name;
      return `${folder || 'tileset'}.3tz`;
    }
    return `${stem || 'tileset'}${req.kind === '3tz' ? '_repack' : ''}.3tz`;
  }
  const dot = extensionDot(name);
  if (req.outputFormat === 'cog') {
    const tiff = dot >= 0 && name.slice(dot + 1).toLowerCase() === 'tiff';
    return `${stem || 'output'}_cog.${tiff ? 'tiff' : 'tif'}`;
  }
  return `${stem || 'output'}.${req.outputFormat}`;
}

/** The name with " (n)" before its extension. */
export function numberedName(name: string, n: number): string {
  const dot = extensionDot(name);
  return dot < 0 ? `${name} (${n})` : `${name.slice(0, dot)} (${n})${name.slice(dot)}`;
}

/** The path of an output in its folder ("." when the folder is empty), with the folder's own
 *  separator. */
export function outputPathIn(outputDir: string, name: string): string {
  const sep = outputDir.includes('\\') ? '\\' : '/';
  return `${outputDir === '' ? '.' : outputDir}${sep}${name}`;
}

/** The outputs of a run of jobs, in order; `exists` says whether something stands at a path. */
export function planOutputs(reqs: readonly ConvertRequest[], exists: (path: string) => boolean = () => false): PlannedOutput[] {
  const taken = new Set<string>();
  return reqs.map((req) => {
    const name = req.outputName ?? defaultOutputName(req);
    let candidate = name;
    for (let n = 2; taken.has(outputPathIn(req.outputDir, candidate)); n++) candidate = numberedName(name, n);
    const outputPath = outputPathIn(req.outputDir, candidate);
    taken.add(outputPath);
    return { outputName: candidate, outputPath, exists: exists(outputPath), renamed: candidate !== name };
  });
}
