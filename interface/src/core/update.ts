// The update check: reads the maker's version manifest and compares it with our version.
import { APP_VERSION, UPDATE_CHECK_TIMEOUT_MS, endpoints } from '../config';
import { isWebAddress } from '../api/client';
import { compareVersions } from './version';

/** What the manifest says about the latest version. */
export interface ManifestData {
  version: string;
  highlights: string[];
  /** Page to download it from; always an http:/https: address. */
  url: string;
}

export type UpdateState =
  | { state: 'idle' }
  | { state: 'checking' }
  | { state: 'current' }
  | { state: 'available'; manifest: ManifestData }
  | { state: 'error'; message: string };

export interface UpdateCheckOptions {
  fetch?: typeof globalThis.fetch;
  manifestUrl?: string;
  downloadPage?: string;
  currentVersion?: string;
  timeoutMs?: number;
}

export const NO_VERSION = 'no version in the response';

/** The manifest data of a parsed manifest; throws with NO_VERSION when it names no version. */
export function readManifest(body: unknown, downloadPage: string = endpoints.downloadPage): ManifestData {
  const m = body && typeof body === 'object' && !Array.isArray(body) ? (body as Record<string, unknown>) : null;
  if (!m || typeof m.version !== 'string') throw new Error(NO_VERSION);
  const highlights = Array.isArray(m.highlights) ? m.highlights.filter((h): h is string => typeof h === 'string') : [];
  // Only a web page may be opened from what a server sent; anything else falls back to ours.
  const url = typeof m.url === 'string' && isWebAddress(m.url) ? m.url : downloadPage;
  return { version: m.version, highlights, url };
}

/** Fetches the manifest (bypassing every cache, aborted after 8 s) and answers current,
 *  available or error. Never rejects. */
export async function checkForUpdates(options: UpdateCheckOptions = {}): Promise<UpdateState> {
  const doFetch = options.fetch ?? globalThis.fetch.bind(globalThis);
  const timeoutMs = options.timeoutMs ?? UPDATE_CHECK_TIMEOUT_MS;
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, timeoutMs);
  try {
    const response = await doFetch(options.manifestUrl ?? endpoints.versionManifest, {
      method: 'GET',
      cache: 'no-store',
      signal: controller.signal,
    });
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    const text = await response.text();
    const manifest = readManifest(JSON.parse(text), options.downloadPage ?? endpoints.downloadPage);
    const newer = compareVersions(manifest.version, options.currentVersion ?? APP_VERSION) === 1;
    return newer ? { state: 'available', manifest } : { state: 'current' };
  } catch (err) {
    if (timedOut) return { state: 'error', message: `no answer within ${timeoutMs / 1000} seconds` };
    const message = err instanceof Error ? err.message : String(err);
    return { state: 'error', message };
  } finally {
    clearTimeout(timer);
  }
}
