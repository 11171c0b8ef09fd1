// The store of this run, on the adapter of this run, and the hook views observe it with.
import { useSyncExternalStore } from 'react';
import { getAdapter } from '../adapters/choose';
import { createJobStore, type JobStore, type StoreState } from './store';

export const jobStore: JobStore = createJobStore(getAdapter);

export function useJobStore(store: JobStore = jobStore): StoreState {
  return useSyncExternalStore(store.subscribe, store.getState, store.getState);
}
