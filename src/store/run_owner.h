// Who owns an unfinished run. While a run is queued or running, the process running it holds an
// exclusive flock(2) on "builds/<id>.lock" beside its record, taken before the record first says
// "queued" or "running" and kept until after its final save. The kernel drops the lock when that
// process ends however it ends (kill -9 included), so any reader can tell a live run from one whose
// process is gone, and settles the latter.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "store/build.h"
#include "store/store.h"

namespace vrk::store {

inline constexpr char kRunInterruptedText[] = "Run was interrupted: the process running it ended.";

// "<builds folder>/<id>.lock".
std::string RunLockPath(const Store& st, std::string_view buildID);

// The owner's side: an exclusive lock on a run's lock file, held until Release or destruction.
// The descriptor is close-on-exec, so a step's child that outlives the run does not keep it alive.
class RunLock {
 public:
  RunLock() = default;
  ~RunLock() { Release(); }
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Creates the file when missing and locks it without waiting; fails when another holds it. The
  // file then holds this process's id, so a server can find and confirm the run's owner.
  Status Acquire(const std::string& path);
  // The file goes while the lock is still held, so nobody can take a lock on it that outlives it.
  void Release();

 private:
  int fd_ = -1;
  std::string path_;
};

// One active run per pipeline, whichever process runs it: the command line and every server take
// an exclusive flock(2) on "<data folder>/pipeline.lock" before a run's record first exists and
// keep it until after its final save, and write that run's build id into it. The kernel frees it
// when its holder dies (kill -9 included). The file itself stays: removing a lock file while
// others may have it open would let two holders lock two different files.
inline constexpr char kPipelineLockFile[] = "pipeline.lock";
inline constexpr char kPipelineBusyText[] = "a run is already queued or running for this pipeline";

class PipelineLock {
 public:
  PipelineLock() = default;
  ~PipelineLock() { Release(); }
  PipelineLock(const PipelineLock&) = delete;
  PipelineLock& operator=(const PipelineLock&) = delete;

  // Takes the lock of the data folder `dataRoot` without waiting and writes `buildID` into it.
  // Held elsewhere: kPipelineBusyText followed by " (build <id>)" naming the run that holds it
  // (when it has written its id yet).
  Status Acquire(const std::string& dataRoot, std::string_view buildID);
  // Empties the file and lets go.
  void Release();

 private:
  int fd_ = -1;
};

// The process that holds a run's lock, confirmed before anything is done to it: the lock file
// names its pid, that process holds an exclusive flock on this very file (its own descriptor table
// says so, not the file), and it runs the same program as this process. Cancels the run the way
// Ctrl-C does: SIGINT, sent through a pidfd opened before the checks, so a pid reused meanwhile
// gets nothing. False when there is no such process (or it is this one: a server cancels its own
// runs itself).
bool InterruptRunOwner(const Store& st, std::string_view buildID);

// Whether the build says "queued" or "running".
bool IsUnfinished(const Build& b);

// The readers' side. When `b` is unfinished and nobody holds its lock, the record is read again
// under that lock (its owner may have finished meanwhile) and, still unfinished, settled as
// "cancelled" with kRunInterruptedText: finish time is the last sign of life (the newer of the
// record's and the run log's modification times), and every unfinished stage, job and step is
// settled as a cancelled run's are. The settled record is saved and copied into `b`. Returns
// whether it settled the record. A finished build costs nothing; a lock that cannot be looked at
// (a read-only folder) leaves the build as it is.
bool SettleIfOrphaned(const Store& st, Build& b);

// Settles every orphaned record of the store (see SettleIfOrphaned), skipping records that cannot
// be read; the number settled.
Result<int> SettleOrphanedRuns(const Store& st);

}  // namespace vrk::store
