// Opening a web address with the system's browser (loaded on demand as assets/opener.js).
import { post } from './bridge';

/** Hands an http:/https: address to the shell, which opens it in the default browser. */
export async function openUrl(url: string): Promise<void> {
  await post({ kind: 'open', url });
}
