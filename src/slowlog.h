#pragma once
// The slow log: the most recent commands whose execution took at least
// slowlog-log-slower-than microseconds, with their (shortened) arguments, the client's
// address and name. call() and the unblocking of a blocked command add entries; SLOWLOG
// reads and resets them.
//
// Thread safety: every function requires the global lock; the list and the id counter live
// in quarvServer (slowlog, slowlog_entry_id).
//
// Invariants: the list is newest first; ids grow by one per entry and are never reused,
// not even after SLOWLOG RESET; an entry shares no argument object with a stored value
// (only shared objects, which never change, are referenced instead of copied).

#include <ctime>

#include "server.h"

// At most this many arguments are kept; the last kept slot then says how many were left out.
#define SLOWLOG_ENTRY_MAX_ARGC 32
// A longer string argument keeps this many bytes and says how many were cut.
#define SLOWLOG_ENTRY_MAX_STRING 128

struct slowlogEntry {
    qobj **argv;
    int argc;
    long long id;
    long long duration;  // microseconds
    time_t time;
    sds cname;   // empty when the client has no name
    sds peerid;  // "ip:port" of the client
};

// Creates the list and sets the next id to 0. Called once by initServer.
void slowlogInit();

// Adds an entry when duration (microseconds) reaches the threshold, then trims the list to
// slowlog-max-len. A negative threshold turns the slow log off: nothing is added or trimmed.
// Requires: the global lock.
void slowlogPushEntryIfNeeded(client *c, qobj **argv, int argc, long long duration);

// A new entry for argv, taking the next id. Requires: the global lock.
slowlogEntry *slowlogCreateEntry(client *c, qobj **argv, int argc, long long duration);

// SLOWLOG GET [count] | LEN | RESET | HELP.
void slowlogCommand(client *c);
