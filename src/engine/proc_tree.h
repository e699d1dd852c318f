// Finding and ending the processes below a given process through the parent links in /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "base/text.h"

namespace vrk::engine {

struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  char state = '?';            // 'Z' for a zombie, 'X' for a dead task
  uint64_t startTime = 0;      // clock ticks after boot; tells a reused pid apart
};

// Every process visible in /proc right now. Processes that vanish while the table is read are
// left out.
std::vector<ProcEntry> readProcTable();

// The processes below `root` (children, their children, ...) in `table`, not `root` itself.
// Zombies and dead tasks are left out: they no longer run and their parent reaps them.
std::vector<ProcEntry> liveDescendants(const std::vector<ProcEntry>& table, pid_t root);

// Sends SIGKILL to every live descendant of `root` and, when one of them still belongs to the
// process group `group`, to that whole group; re-reads /proc until nothing live is left below
// `root` or `limit` has passed. Each pid is checked against its start time before it is signalled,
// so a pid that was reused in the meantime is never hit. Returns true when nothing is left.
bool killDescendants(pid_t root, pid_t group, Duration limit);

}  // namespace vrk::engine
