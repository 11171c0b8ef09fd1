import type { Job } from '../core/types';
import type { JobStore } from '../store/store';
import { JobCard } from './JobCard';

export function Queue({ jobs, locked, store }: { jobs: readonly Job[]; locked: boolean; store: JobStore }) {
  if (jobs.length === 0) return <p className="empty">No files yet — drop some in to get started.</p>;
  return (
    <ul className="queue" aria-label="Queue">
      {jobs.map((job) => (
        <JobCard key={job.id} job={job} locked={locked} ops={store} />
      ))}
    </ul>
  );
}
