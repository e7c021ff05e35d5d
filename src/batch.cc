// File mode as a batch. Syncing is what costs most for small files, and it
// costs least when many files are synced together. So the claim runs file
// by file into a batch (at most kBatchFiles files, since each holds its
// files open and locked), and the last steps then run for the whole batch,
// step by step: every output synced, every one placed, each directory
// synced once, every source deleted.
//
// The transfer of each file (its data read, compressed or decompressed,
// written and synced) runs on worker threads, as many as the processors
// the run may use and no more than the files at work, while the main
// thread claims the next files. A worker only moves data between the
// descriptors it was handed: every call that names, locks, places or
// deletes a file stays on the main thread, in the order of the arguments.
// A run of one file, or on one processor, moves the data itself; it holds
// no more than kBatchBytes of output that is not yet durable, since the
// batch then waits to sync it.
//
// As the user, an interruption and other runs see it, the order stays that
// of one file after the other. Every decision of that is made here, in one
// place: which file is at work; that a failure or an interruption at a file
// first finishes every file before it (and a failure there takes its
// place), then undoes that file and those after it, and only then reports;
// that the first file in the order of the arguments whose transfer failed
// is where a batch fails, whichever worker found it first; that trouble at
// a claim beside other files is looked at again alone, as a run of that
// file by itself would see it; and that a run never waits for another
// while it holds anything: before it waits for a lock, it finishes its
// batch.

#include <algorithm>
#include <string>
#include <utility>

#include "gzpress.h"

namespace {

// How long, in brief pauses, a run waits for files that another process
// holds locked (or keeps moving) before it gives up: about five seconds.
constexpr int kLockPauses = 500;
// The most files in one batch, and the most output bytes a batch whose
// data the main thread moves may hold that are not yet durable: enough to
// share the syncs among many small files, little enough that the locks of
// a batch are soon given up.
constexpr int kBatchFiles = 64;
constexpr unsigned long long kBatchBytes = 16ULL << 20;
// Jobs handed over for each wake of a worker, and descriptors to close
// for each wake of the closer.
constexpr int kJobsPerWake = 4;
constexpr int kClosesPerWake = 16;
// Descriptors the closer may be handed before it has closed them: two for
// each file of a batch, and as many again for the batch before.
constexpr size_t kClosesHeld = 4 * static_cast<size_t>(kBatchFiles);
// Descriptors a job holds at its most: its source, the older output, the
// new one and zlib's copy of one of them. The directory's is shared.
constexpr unsigned long kDescriptorsPerJob = 4;

// The descriptors of finished files, closed on a thread of their own, in
// the order they came: the last close of a deleted source frees its
// storage, which on a disk costs as much as the rest of a small file's
// steps on the main thread. The file is done by then; its locks only keep
// other runs from a file that no name leads to, or from an output that is
// whole and in place.
struct Closer {
  Monitor* monitor = nullptr;
  Condition* more = nullptr;     // descriptors to close, or the end
  Condition* drained = nullptr;  // every one handed over is closed
  std::array<int, kClosesHeld> fds{};
  int count = 0;
  bool closing = false;
  bool started = false;
  bool quit = false;
};

void close_handed(void* given) {
  Closer& closer = *static_cast<Closer*>(given);
  name_thread(0);
  std::array<int, kClosesHeld> taken{};
  enter(*closer.monitor);
  for (;;) {
    while (closer.count == 0 && !closer.quit) {
      wait_on(*closer.more, *closer.monitor);
    }
    if (closer.count == 0) break;
    const auto count = static_cast<size_t>(closer.count);
    std::copy_n(closer.fds.begin(), count, taken.begin());
    closer.count = 0;
    closer.closing = true;
    leave(*closer.monitor);
    for (size_t i = 0; i < count; ++i) close_descriptor(taken[i]);
    enter(*closer.monitor);
    closer.closing = false;
    if (closer.count == 0) wake_all(*closer.drained);
  }
  leave(*closer.monitor);
}

// Lets go of what a finished job holds: on the closer's thread where there
// is one and it has room, at once otherwise.
void let_go_of(Closer& closer, Replacement& job) {
  if (closer.started) {
    enter(*closer.monitor);
    for (int* fd : {&job.source, &job.output}) {
      if (*fd >= 0 && closer.count < static_cast<int>(closer.fds.size())) {
        closer.fds[static_cast<size_t>(closer.count++)] = *fd;
        *fd = -1;
      }
    }
    // Woken for a few at a time, and at the end of each batch (flush).
    if (closer.count >= kClosesPerWake) wake_one(*closer.more);
    leave(*closer.monitor);
  }
  let_go(job);
}

// Wakes the closer for what it was handed and not yet woken for.
void flush(Closer& closer) {
  if (!closer.started) return;
  enter(*closer.monitor);
  if (closer.count > 0) wake_one(*closer.more);
  leave(*closer.monitor);
}

// Waits until every descriptor handed to the closer is closed: for a file
// that is short of descriptors.
void drain(Closer& closer) {
  if (!closer.started) return;
  enter(*closer.monitor);
  if (closer.count > 0) wake_one(*closer.more);
  while (closer.count > 0 || closer.closing) {
    wait_on(*closer.drained, *closer.monitor);
  }
  leave(*closer.monitor);
}

// The closer's thread ends once it has closed all it was handed.
void stop_closer(Closer& closer) {
  if (!closer.started) return;
  enter(*closer.monitor);
  closer.quit = true;
  wake_one(*closer.more);
  leave(*closer.monitor);
}

// The workers of a run, and the jobs of the batch handed to them. The
// counts and the flag are read and changed only inside the monitor; a job
// is the worker's from the moment it is taken until it is counted done,
// and the main thread looks at it again only once every job handed over is
// done.
struct Workers {
  Monitor* monitor = nullptr;
  Condition* handed_over = nullptr;  // a job to take, or the end
  Condition* all_done = nullptr;     // every job handed over is done
  int most = 0;     // threads the run may start: none moves the data itself
  int started = 0;
  const char* mode = nullptr;  // zlib's, for writing
  Replacement* jobs = nullptr;
  int handed = 0;  // jobs [0, handed) of the batch were handed over,
  int taken = 0;   // [0, taken) taken by a worker,
  int done = 0;    // and this many done
  // Whether the jobs handed over are to be synced (kWritten to kDurable)
  // rather than written (kClaimed to kWritten).
  bool syncing = false;
  bool quit = false;
};

// A worker thread: takes each job handed over, in order, as it comes.
void work(void* given) {
  Workers& workers = *static_cast<Workers*>(given);
  Monitor& monitor = *workers.monitor;
  enter(monitor);
  for (;;) {
    while (!workers.quit && workers.taken == workers.handed) {
      wait_on(*workers.handed_over, monitor);
    }
    if (workers.quit) break;
    Replacement& job = workers.jobs[workers.taken++];
    const bool syncing = workers.syncing;
    leave(monitor);
    name_thread(job.position);
    // A failure stays with the job, for the batch.
    job.failure = syncing ? make_durable(job) : write_output(job, workers.mode);
    enter(monitor);
    if (++workers.done == workers.handed) wake_one(*workers.all_done);
  }
  leave(monitor);
}

// Hands the batch's job at index to the workers, starting one more where
// every one started has a job already; false where there is none to take
// it, and the main thread moves its data.
bool hand_over(Workers& workers, int index) {
  if (workers.most == 0) return false;
  Monitor& monitor = *workers.monitor;
  enter(monitor);
  workers.handed = index + 1;
  if (workers.started < workers.most &&
      workers.started < workers.handed - workers.done) {
    if (start_thread(work, &workers)) {
      ++workers.started;
    } else if (workers.started == 0) {
      workers.most = 0;
    }
  }
  const bool handed = workers.most > 0;
  if (!handed) {
    workers.handed = index;
  } else if (workers.handed - workers.taken >= kJobsPerWake) {
    // A worker that wakes takes every job waiting: one wake for a few jobs
    // spares the main thread a call to the system for each small file.
    wake_one(*workers.handed_over);
  }
  leave(monitor);
  return handed;
}

// Waits until every job handed over is done.
void wait_for_transfers(Workers& workers) {
  if (workers.started == 0) return;
  enter(*workers.monitor);
  if (workers.taken < workers.handed) wake_all(*workers.handed_over);
  while (workers.done < workers.handed) {
    wait_on(*workers.all_done, *workers.monitor);
  }
  leave(*workers.monitor);
}

// Syncs the first count jobs of the batch, all written, on the workers at
// once, and waits for them. The syncs wait until the whole batch is
// claimed: a sync that writes a file's entry in the inode table while the
// main thread creates the next file there would make that creation wait.
void sync_on_workers(Workers& workers, int count) {
  Monitor& monitor = *workers.monitor;
  enter(monitor);
  while (workers.started < std::min(workers.most, count) &&
         start_thread(work, &workers)) {
    ++workers.started;
  }
  workers.syncing = true;
  workers.handed = count;
  workers.taken = workers.done = 0;
  wake_all(*workers.handed_over);
  while (workers.done < workers.handed) wait_on(*workers.all_done, monitor);
  workers.syncing = false;
  leave(monitor);
}

// Lets the workers go, once the jobs handed over are done.
void stop_workers(Workers& workers, Closer& closer) {
  stop_closer(closer);
  closer.started = false;
  if (workers.started > 0) {
    enter(*workers.monitor);
    workers.quit = true;
    wake_all(*workers.handed_over);
    leave(*workers.monitor);
  }
  join_threads();
  workers.started = 0;
}

struct Batch {
  Workers workers;
  Closer closer;
  bool compressing = true;
  const char* mode = nullptr;  // zlib's, for writing
  unsigned mask = 0;           // the creation mask, asked once
  int limit = 1;               // files a batch may hold
  // Jobs [0, count), in the order of the arguments, and their directories.
  Replacement* jobs = nullptr;
  SharedDirectory* directories = nullptr;
  int count = 0;
  int directory_count = 0;
  unsigned long long bytes = 0;  // output not yet durable
};

// Where the last steps of the jobs before end stopped: the failure, and the
// job it belongs to.
struct Stop {
  Failure failure;
  int at = 0;
};

// Steps 5 to 7 (durable, placed, entry durable, source deleted) for every
// unfinished job before end, step by step across the jobs, so that the
// syncs of many files overlap. Each directory is synced once for all the
// jobs placed in it. With checking, an interruption (or memory that ran
// out) is taken as a failure of the job at work.
Stop finish_jobs(Batch& batch, int end, bool checking) {
  const auto noted = [&](int at) -> Stop {
    if (!checking) return {};
    if (const int signal_number = pending_interruption(); signal_number != 0) {
      return {interrupted_by(signal_number), at};
    }
    if (out_of_memory_noted()) return {failed("out of memory"), at};
    return {};
  };
  for (int i = 0; i < end; ++i) {
    if (Stop stop = noted(i); stop.failure) return stop;
    Replacement& job = batch.jobs[i];
    if (job.stage != Stage::kWritten) continue;
    if (Failure failure = make_durable(job)) return {std::move(failure), i};
  }
  for (int i = 0; i < end; ++i) {
    if (Stop stop = noted(i); stop.failure) return stop;
    Replacement& job = batch.jobs[i];
    if (job.stage != Stage::kDurable) continue;
    job.shared->synced = false;
    if (Failure failure = place(job)) return {std::move(failure), i};
  }
  for (int i = 0; i < end; ++i) {
    if (Stop stop = noted(i); stop.failure) return stop;
    Replacement& job = batch.jobs[i];
    if (job.stage != Stage::kPlaced) continue;
    SharedDirectory& shared = *job.shared;
    if (!shared.synced && !sync_directory(shared.directory)) {
      return {failed_system(shared.directory.name), i};
    }
    shared.synced = true;
    job.stage = Stage::kEntryDurable;
  }
  for (int i = 0; i < end; ++i) {
    if (Stop stop = noted(i); stop.failure) return stop;
    Replacement& job = batch.jobs[i];
    if (job.stage != Stage::kEntryDurable) continue;
    if (Failure failure = delete_source(job)) return {std::move(failure), i};
    let_go_of(batch.closer, job);
    batch.bytes -= job.bytes;
  }
  return {};
}

// The end of a run that failed at job k: every job before it is finished
// first, as it would have been had each file been done alone (should one of
// them fail, that is the failure, and it is where the undo starts); then
// that job and every one after it are undone, and the failure is reported.
// A failure that came with an interruption (a call it cut short) is the
// interruption's, which ends the run by its signal and tells nothing of the
// failures it caused.
[[noreturn]] void fail(Batch& batch, int k, Failure failure) {
  // The transfers before k come first: the first of them that failed is
  // where the batch failed.
  wait_for_transfers(batch.workers);
  for (int i = 0; i < std::min(k, batch.workers.handed); ++i) {
    if (batch.jobs[i].failure) {
      if (!failure.interrupted()) failure = std::move(batch.jobs[i].failure);
      k = i;
      break;
    }
  }
  stop_workers(batch.workers, batch.closer);
  if (!failure.interrupted()) {
    if (const int signal_number = pending_interruption(); signal_number != 0) {
      failure = interrupted_by(signal_number);
    }
  }
  for (Stop stop = finish_jobs(batch, k, false); stop.failure;
       stop = finish_jobs(batch, k, false)) {
    k = stop.at;
    if (!failure.interrupted()) failure = std::move(stop.failure);
  }
  for (int i = batch.count - 1; i >= k; --i) undo(batch.jobs[i]);
  report(failure);
}

// Where the work can stop without leaving anything half done: an
// interruption, or memory that ran out, fails job k.
void check(Batch& batch, int k) {
  if (const int signal_number = pending_interruption(); signal_number != 0) {
    fail(batch, k, interrupted_by(signal_number));
  }
  if (out_of_memory_noted()) fail(batch, k, failed("out of memory"));
}

// Finishes the whole batch and starts a new one.
void finish_batch(Batch& batch) {
  Workers& workers = batch.workers;
  wait_for_transfers(workers);
  for (int i = 0; i < workers.handed; ++i) {
    if (batch.jobs[i].failure) fail(batch, i, std::move(batch.jobs[i].failure));
  }
  if (workers.started > 0 && workers.handed > 0) {
    check(batch, 0);
    sync_on_workers(workers, batch.count);
    for (int i = 0; i < batch.count; ++i) {
      if (batch.jobs[i].failure) {
        fail(batch, i, std::move(batch.jobs[i].failure));
      }
    }
  }
  if (Stop stop = finish_jobs(batch, batch.count, true); stop.failure) {
    fail(batch, stop.at, std::move(stop.failure));
  }
  flush(batch.closer);
  for (int d = 0; d < batch.directory_count; ++d) {
    close_directory(batch.directories[d].directory);
  }
  batch.directory_count = 0;
  batch.count = 0;
  batch.bytes = 0;
  // Every job handed over is done, so no worker looks at these.
  if (batch.workers.started > 0) {
    enter(*batch.workers.monitor);
    batch.workers.handed = batch.workers.taken = batch.workers.done = 0;
    leave(*batch.workers.monitor);
  }
}

// True when info is a file that a job before index holds: the same file
// named twice (or under two names), or the older file at one job's output
// name that is another's source. Every job of the batch before the one at
// its claim is unfinished; their stages, which a worker may be changing,
// are not looked at.
bool held_by_earlier_job(const Batch& batch, int index, const FileInfo& info) {
  for (int i = 0; i < index; ++i) {
    const Replacement& earlier = batch.jobs[i];
    if (same_file(info, earlier.source_info) ||
        same_file(info, earlier.replaced)) {
      return true;
    }
  }
  return false;
}

// The directory that holds both files, shared with earlier jobs of the
// batch that name it alike, or opened.
Claim claim_directory(Batch& batch, Replacement& job) {
  if (job.source_name.empty()) {
    job.failure = directory_failed(job, 0);
    return Claim::kFailed;
  }
  for (int d = 0; d < batch.directory_count; ++d) {
    if (batch.directories[d].directory.name == job.directory_name) {
      job.shared = &batch.directories[d];
      return Claim::kMade;
    }
  }
  SharedDirectory& slot = batch.directories[batch.directory_count];
  slot = SharedDirectory{};
  slot.directory.name = job.directory_name;
  if (!open_directory(slot.directory)) {
    job.failure = directory_failed(job, errno);
    return Claim::kFailed;
  }
  // Asked before any file there is read: where renames don't keep times,
  // the content of each source there is compared before it goes.
  slot.times_kept = renames_keep_times(
      slot.directory, temporary_name().c_str(), temporary_name().c_str());
  job.shared = &slot;
  ++batch.directory_count;
  return Claim::kMade;
}

// The claim of job, the index-th of the batch, step by step.
Claim claim(Batch& batch, Replacement& job, int index) {
  const bool alone = index == 0;
  Claim claimed = claim_directory(batch, job);
  if (claimed == Claim::kMade) claimed = open_source(job);
  if (claimed == Claim::kMade && held_by_earlier_job(batch, index, job.source_info)) {
    claimed = Claim::kAlone;
  }
  if (claimed == Claim::kMade) claimed = lock_source(job);
  if (claimed == Claim::kMade) claimed = look_at_output_name(job);
  if (claimed == Claim::kMade && job.replaced.kind == FileKind::kRegular &&
      held_by_earlier_job(batch, index, job.replaced)) {
    claimed = Claim::kAlone;
  }
  if (claimed == Claim::kMade) claimed = lock_older_output(job, alone);
  if (claimed == Claim::kMade) claimed = create_output(job, alone, batch.mask);
  return claimed;
}

// A new job at the end of the batch, claimed, its output created and ready.
Replacement& begin_job(Batch& batch, int position, const char* arg,
                       bool decompress) {
  int pauses_left = kLockPauses;
  bool drained_for_it = false;
  for (;;) {
    // An interruption before the job begins finishes the batch.
    check(batch, batch.count);
    if (batch.count >= batch.limit || batch.bytes >= kBatchBytes) {
      finish_batch(batch);
    }
    const int index = batch.count;
    Replacement& job = batch.jobs[index];
    start_replacement(job, arg, batch.compressing, file_names(arg, decompress));
    job.position = static_cast<unsigned long>(position) + 1;
    batch.count = index + 1;
    const Claim claimed = claim(batch, job, index);
    if (claimed == Claim::kMade) return job;
    // What it waits for is said only once the time for waiting is up.
    const std::string waited_for =
        job.output_locked ? job.output_path : job.source_path;
    const std::string source_path = job.source_path;
    Failure failure = std::move(job.failure);
    undo(job);
    batch.count = index;
    // Beside other files, trouble is looked at again alone: the earlier
    // files may be its cause (the maker of a missing source, the holders of
    // descriptors), and alone the run sees what a run of this file by
    // itself would.
    if (claimed == Claim::kFailed && (index == 0 || failure.interrupted())) {
      // Alone but short of descriptors that the closer still holds for
      // files already done: once more, with all of them.
      if (index == 0 && out_of_descriptors(failure.error) &&
          !drained_for_it) {
        drain(batch.closer);
        drained_for_it = true;
        continue;
      }
      fail(batch, index, std::move(failure));
    }
    if (claimed != Claim::kAgain) finish_batch(batch);
    // Alone, the file has every descriptor the run holds for no file.
    if (claimed == Claim::kFailed) drain(batch.closer);
    if (claimed == Claim::kFailed || claimed == Claim::kAlone) continue;
    if (pauses_left-- <= 0) {
      fail(batch, batch.count,
           claimed == Claim::kWait
               ? failed_file(waited_for, "is locked by another process")
               : failed_file(source_path, "changed while it was read"));
    }
    if (claimed == Claim::kWait) pause_briefly();
  }
}

}  // namespace

void run_file_mode(int count, char* const files[], bool decompress,
                   const char* mode) {
  Batch batch;
  batch.compressing = !decompress;
  batch.mode = mode;
  reserve_memory();
  batch.jobs = new Replacement[kBatchFiles];
  batch.directories = new SharedDirectory[kBatchFiles];
  if (Failure failure = check_file_arguments(count, files, decompress)) {
    fail(batch, 0, std::move(failure));
  }
  // A batch holds no more files than the descriptors allow.
  const unsigned long allowed = open_files_allowed();
  batch.limit = static_cast<int>(std::clamp<unsigned long>(
      allowed > 16 ? (allowed - 16) / kDescriptorsPerJob : 1, 1, kBatchFiles));
  // Asked once: the mask is the process's, and asking sets it twice.
  batch.mask = creation_mask();
  keep_freed_memory();
  // Workers for a run of many files, where there is more than one
  // processor and a batch holds more than one file: no more than the files
  // of a batch.
  if (count > 1 && batch.limit > 1) {
    const unsigned processors = processors_allowed();
    if (processors > 1) {
      batch.workers.most = static_cast<int>(std::min<unsigned long>(
          {processors, static_cast<unsigned long>(count),
           static_cast<unsigned long>(batch.limit)}));
      batch.workers.monitor = make_monitor();
      batch.workers.handed_over = make_condition();
      batch.workers.all_done = make_condition();
      batch.closer.monitor = make_monitor();
      batch.closer.more = make_condition();
      batch.closer.drained = make_condition();
      batch.closer.started = start_thread(close_handed, &batch.closer);
      batch.workers.mode = mode;
      batch.workers.jobs = batch.jobs;
    }
  }
  for (int i = 0; i < count; ++i) {
    Replacement& job = begin_job(batch, i, files[i], decompress);
    if (hand_over(batch.workers, batch.count - 1)) continue;
    if (Failure failure = write_output(job, mode)) {
      fail(batch, batch.count - 1, std::move(failure));
    }
    batch.bytes += job.bytes;
  }
  finish_batch(batch);
  stop_workers(batch.workers, batch.closer);
  // A signal that came as the last file was finished ends the run by it,
  // with everything done. (Memory that ran out at the last step is no
  // failure: the reserve saw the step through, and nothing is left to do.)
  if (const int signal_number = pending_interruption(); signal_number != 0) {
    fail(batch, 0, interrupted_by(signal_number));
  }
  free_condition(batch.closer.drained);
  free_condition(batch.closer.more);
  free_monitor(batch.closer.monitor);
  free_condition(batch.workers.all_done);
  free_condition(batch.workers.handed_over);
  free_monitor(batch.workers.monitor);
  delete[] batch.jobs;
  delete[] batch.directories;
}
