#pragma once
// Scheduled script jobs as values: a value of the cron type (OBJ_CRON, encoding raw) owns
// one cronjob, a Lua script with its keys and arguments that runs once or at a fixed
// interval. Its schedule is the key's expiry, set on a member named as the key itself; the
// command that stores a job and the hook that runs it are scriptcron.h's.
//
// Thread safety: a job is read and changed under the global lock, like any value. A live
// value is never shared with a snapshot (copy-up gives the live table its own copy through
// dupCronObject), so only a snapshot's readers see a snapshot's job, and nothing changes it.
//
// Invariants: interval >= 1; script is set; dbNum >= 0.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sds.h"
#include "server.h"

struct cronjob {
    sdsstring script;
    uint64_t interval = 1;   // milliseconds between runs
    uint64_t startTime = 0;  // Unix ms: the schedule's base, then the time of the next run
    std::vector<sdsstring> veckeys;
    std::vector<sdsstring> vecargs;
    int dbNum = 0;  // the database the script runs in
    bool fSingleShot = false;
    // In memory only: the name of the user that created the job, whose rights it runs with.
    // Empty for a job without one (from a snapshot, the append-only file or a master).
    sdsstring creator;
    // Set once a skipped run has been logged, so a job that cannot run logs it once.
    bool fSkipLogged = false;
};

// A new value of the cron type owning job.
qobj *createCronObject(cronjob *job);
// The job a value of the cron type holds.
cronjob *cronjobFromObj(const qobj *o);
// Frees the job of a cron value (the value's release calls it).
void freeCronObject(qobj *o);
// A private copy of a cron value, job and strings included.
qobj *dupCronObject(const qobj *o);
// Memory of a cron value: the object, the job record and its strings.
size_t cronObjectComputeSize(const qobj *o);
