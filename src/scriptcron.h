#pragma once
// Scheduled script jobs: tamzo.cron stores a job (cronjob.h) under a key with the key's
// expiry as its schedule, and the expire hook runs a due job's script as EVAL on a client of
// its own, then deletes a single-shot job or sets a repeating job's next run on its interval
// grid.
//
// Rights: tamzo.cron stores nothing its caller could not run as EVAL with the same script,
// keys and arguments, and the job remembers its creator's user by name. A job runs as that
// user, and does not run (it keeps its schedule) while no user of that name exists or the
// user may no longer run it. A job without a creator (from a snapshot, the append-only file
// or a master) runs with no user, as those sources are the operator's own.
//
// Thread safety: the command and the hook require the global lock; the hook runs on server
// thread 0, posted there by the expire cycle (expire.h).
//
// Propagation: the command travels as itself. After a run the hook sends the EVAL it ran, and
// for a single-shot job the key's DEL, to the append-only file and, unless active replication
// is on, to the replicas; a repeating job's new schedule is not sent.

#include "server.h"

// tamzo.cron name single|repeat [start] interval script [numkeys [key ...] [arg ...]]
void cronCommand(client *c);

// Runs the job val if it is still the value of key in db and still due. Requires: the global
// lock, on server thread 0. Set as the keyspace's cron job hook (setCronJobExpireHook).
void executeCronJobExpireHook(quarvDb *db, const char *key, qobj *val);
