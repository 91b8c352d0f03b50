// The sentinel's down detection, votes, failover and timer.

#include "sentinelfailover.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "sentinellinks.h"
#include "sentinelscripts.h"
#include "server.h"
#include "serverlog.h"

// clang-format off
// The client library last: its quarvCommand function hides the server's command struct of
// that name, so every server header must be read before it.
#include "async.h"
#include "hiquarv.h"
// clang-format on

// ---- Down detection ----

#define SENTINEL_ASK_PERIOD 1000
// Lifts the one-second limit between questions. A master not subjectively down and a disconnected
// link are still skipped.
#define SENTINEL_ASK_FORCED (1 << 0)
// In milliseconds, five ask periods: a few lost replies do not yet wipe out what another sentinel
// said.
#define SENTINEL_MASTER_DOWN_REPLY_VALIDITY 5000

// Silence is counted from the pending ping if there is one, else from the last sign of life when
// the link is down. A connected link with no ping pending gives 0, so silence alone cannot mark it
// down.
static void sentinelCheckSubjectivelyDown(sentinelQuarvInstance *ri) {
    const instanceLink *link = ri->link;
    const mstime_t now = mstime();
    mstime_t elapsed = 0;
    if (link->act_ping_time)
        elapsed = now - link->act_ping_time;
    else if (link->disconnected)
        elapsed = now - link->last_avail_time;
    // Comes after elapsed is computed, so whatever is closed here does not change the verdict of
    // this run.
    sentinelCloseStaleConnections(ri);

    // A master that keeps reporting the replica role is as good as down.
    const bool down = elapsed > ri->down_after_period ||
                      ((ri->flags & SRI_MASTER) && ri->role_reported == SRI_SLAVE &&
                       now - ri->role_reported_time > ri->down_after_period + SENTINEL_INFO_PERIOD * 2);
    // The comparison is strict: with a down_after_period of 5000, a ping sent at 100000 leaves the
    // instance up at 105000 and down from 105001.
    if (down) {
        // Event and start time belong to the transition alone. Setting the time again while still
        // down would lose the start of the outage, which sentinelSlaveIsCandidate needs to widen
        // its limit.
        if (!(ri->flags & SRI_S_DOWN)) {
            sentinelEvent(LL_WARNING, "+sdown", ri, "%@");
            ri->s_down_since_time = now;
            ri->flags |= SRI_S_DOWN;
        }
    } else if (ri->flags & SRI_S_DOWN) {
        // s_down_since_time stays as it is: sentinelRefreshInstanceInfo still measures from it how
        // long ago the last outage began before it repoints a replica.
        sentinelEvent(LL_WARNING, "-sdown", ri, "%@");
        ri->flags &= ~(SRI_S_DOWN | SRI_SCRIPT_KILL_SENT);
    }
}

// Sends nothing itself: it counts the SRI_MASTER_DOWN flags that earlier replies left on the other
// sentinels' records. This sentinel's own view is a precondition, so the others' opinions alone
// never make a master objectively down.
static void sentinelCheckObjectivelyDown(sentinelQuarvInstance *master) {
    unsigned int quorum = 0;
    bool odown = false;
    if (master->flags & SRI_S_DOWN) {
        quorum = 1;  // this sentinel
        dictIterator *di = dictGetIterator(master->sentinels);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr)
            if (static_cast<sentinelQuarvInstance *>(dictGetVal(de))->flags & SRI_MASTER_DOWN) quorum++;
        dictReleaseIterator(di);
        // With a quorum of 2, this sentinel and one other that agrees are enough; with a quorum of
        // 1 its own view is.
        odown = quorum >= master->quorum;
    }
    // When the subjective state is gone odown is still false here, so the objective state is
    // lifted in the same run without asking the others.
    if (odown) {
        if (!(master->flags & SRI_O_DOWN)) {
            sentinelEvent(LL_WARNING, "+odown", master, "%@ #quorum %d/%d", quorum, master->quorum);
            master->flags |= SRI_O_DOWN;
            master->o_down_since_time = mstime();
        }
    } else if (master->flags & SRI_O_DOWN) {
        sentinelEvent(LL_WARNING, "-odown", master, "%@");
        master->flags &= ~SRI_O_DOWN;
    }
}

// Takes one sentinel's answer: an integer that is 1 for down, the run id it voted for or "*", and
// the epoch of that vote. An answer of another shape changes nothing, not even the reply time, so
// the previous answer goes on ageing.
static void sentinelReceiveIsMasterDownReply(quarvAsyncContext *c, void *reply, void *privdata) {
    sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(privdata);
    const quarvReply *r = countedReply(c, reply);
    if (r == nullptr) return;
    if (r->type != QUARV_REPLY_ARRAY || r->elements != 3 || r->element[0]->type != QUARV_REPLY_INTEGER ||
        r->element[1]->type != QUARV_REPLY_STRING || r->element[2]->type != QUARV_REPLY_INTEGER)
        return;
    // This time serves twice in sentinelAskMasterStateToOtherSentinels: it spaces the questions
    // and it lets the answer expire.
    ri->last_master_down_reply_time = mstime();
    if (r->element[0]->integer == 1)
        ri->flags |= SRI_MASTER_DOWN;
    else
        ri->flags &= ~SRI_MASTER_DOWN;
    // A "*" carries no vote, so a leader recorded earlier stays until it expires or another vote
    // replaces it.
    if (strcmp(r->element[1]->str, "*") != 0) {
        const uint64_t epoch = static_cast<uint64_t>(r->element[2]->integer);
        if (ri->leader_epoch != epoch)
            serverLog(LL_WARNING, "%s voted for %s %llu", ri->name, r->element[1]->str,
                      static_cast<unsigned long long>(epoch));
        // The record owns its leader string, so the old one is freed before the new copy takes its
        // place.
        sdsfree(ri->leader);
        ri->leader = sdsnew(r->element[1]->str);
        ri->leader_epoch = epoch;
    }
}

// Asks every other sentinel of a subjectively down master whether it sees it down too (and,
// during a failover, for its vote). Answers older than their validity are forgotten first.
static void sentinelAskMasterStateToOtherSentinels(sentinelQuarvInstance *master, int flags) {
    const mstime_t now = mstime();
    const std::string port = std::to_string(master->addr->port);
    const std::string epoch = std::to_string(sentinel.current_epoch);
    dictIterator *di = dictGetIterator(master->sentinels);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        // Measured from the last valid reply, not from the last question, so a sentinel that stays
        // silent is asked again at the next run.
        const mstime_t elapsed = now - ri->last_master_down_reply_time;
        if (elapsed > SENTINEL_MASTER_DOWN_REPLY_VALIDITY) {
            // Done before the skips below, so old answers are dropped even when the master is up
            // or the link is gone. Clearing the leader also takes the vote out of the count in
            // sentinelGetLeader.
            ri->flags &= ~SRI_MASTER_DOWN;
            sdsfree(ri->leader);
            ri->leader = nullptr;
        }
        if (!(master->flags & SRI_S_DOWN) || ri->link->disconnected) continue;
        if (!(flags & SENTINEL_ASK_FORCED) && elapsed < SENTINEL_ASK_PERIOD) continue;
        // During a failover the sentinel's own run id turns the question into a request for a
        // vote; "*" asks for the down state alone.
        const char *runid = master->failover_state > SENTINEL_FAILOVER_STATE_NONE ? sentinel.myid : "*";
        // The pending count grows only when the command was queued, since a command that was
        // refused brings no reply.
        if (quarvAsyncCommand(ri->link->cc, sentinelReceiveIsMasterDownReply, ri, "%s is-master-down-by-addr %s %s %s %s",
                              sentinelInstanceMapCommand(ri, "SENTINEL"), announceSentinelAddr(master->addr),
                              port.c_str(), epoch.c_str(), runid) == QUARV_OK)
            ri->link->pending_commands++;
    }
    dictReleaseIterator(di);
}

// Grants a vote if the epoch is still free, then reports the vote in force, whoever it is for.
// That may be a vote of an earlier epoch, or null if none was given, so the caller must compare
// *leader_epoch with the epoch it asked about. The returned string is a copy the caller frees.
sds sentinelVoteLeader(sentinelQuarvInstance *master, uint64_t req_epoch, const char *req_runid,
                         uint64_t *leader_epoch) {
    // Catching up first lets a request with a newer epoch pass the test below. Take a current
    // epoch of 5, a last vote in 4 and a request for 6: the current epoch becomes 6 and the vote
    // is granted. A second request for 6 then finds 6 < 6 false and gets the first candidate's
    // name.
    if (req_epoch > sentinel.current_epoch) {
        sentinel.current_epoch = req_epoch;
        sentinelFlushConfig();
        sentinelEvent(LL_WARNING, "+new-epoch", master, "%llu", static_cast<unsigned long long>(sentinel.current_epoch));
    }
    // One vote per epoch, to the first candidate that asks.
    if (master->leader_epoch < req_epoch && sentinel.current_epoch <= req_epoch) {
        sdsfree(master->leader);
        master->leader = sdsnew(req_runid);
        // Equal to req_epoch here: the step above made the current epoch at least that, and the
        // condition allows no more.
        master->leader_epoch = sentinel.current_epoch;
        sentinelFlushConfig();
        sentinelEvent(LL_WARNING, "+vote-for-leader", master, "%s %llu", master->leader,
                      static_cast<unsigned long long>(master->leader_epoch));
        // Having voted for another, this sentinel holds back its own failover of the master.
        if (strcasecmp(master->leader, sentinel.myid) != 0) master->failover_start_time = mstime() + rand() % 1000;
    }
    *leader_epoch = master->leader_epoch;
    return master->leader != nullptr ? sdsnew(master->leader) : nullptr;
}

// ---- Replica selection and leader election ----

// Whether a replica may be promoted: reachable now, recently described by INFO, and not cut
// from its master for much longer than the master itself has been down.
static bool sentinelSlaveIsCandidate(const sentinelQuarvInstance *master, const sentinelQuarvInstance *slave,
                                     mstime_t now) {
    // INFO comes every second once the master is down, so older news means a dead link.
    const mstime_t info_validity = (master->flags & SRI_S_DOWN) ? SENTINEL_PING_PERIOD * 5 : SENTINEL_INFO_PERIOD * 3;
    // The replica's link may have been down for ten down periods plus the master's own outage.
    // With a down_after_period of 30000 and a master down for 20000, the limit is 320000
    // milliseconds.
    mstime_t max_master_down_time = master->down_after_period * 10;
    if (master->flags & SRI_S_DOWN) max_master_down_time += now - master->s_down_since_time;
    if (slave->flags & (SRI_S_DOWN | SRI_O_DOWN)) return false;
    if (slave->link->disconnected) return false;
    // A link can still count as connected while the peer has gone quiet, so recent activity is
    // asked for as well.
    if (now - slave->link->last_avail_time > SENTINEL_PING_PERIOD * 5) return false;
    // Priority 0 takes a replica out of promotion altogether, even when it is the sole one left.
    if (slave->slave_priority == 0) return false;
    if (now - slave->info_refresh > info_validity) return false;
    // sentinelRefreshInstanceInfo sets this time to 0 at the start of each INFO reply, so a
    // replica whose reply reports no link outage passes.
    return slave->master_link_down_time <= max_master_down_time;
}

// The promotion order: true when a goes before b.
static bool slaveGoesFirstForPromotion(const sentinelQuarvInstance *a, const sentinelQuarvInstance *b) {
    // The lower number wins and outweighs the data held: priority 10 at offset 100 goes before
    // priority 100 at offset 5000.
    if (a->slave_priority != b->slave_priority) return a->slave_priority < b->slave_priority;
    // Among equal priorities the replica that has received more of the replication stream comes
    // first, so that less is lost.
    if (a->slave_repl_offset != b->slave_repl_offset) return a->slave_repl_offset > b->slave_repl_offset;
    // A replica that told its run id is preferred: its INFO was read whole.
    if (a->runid == nullptr || b->runid == nullptr) return a->runid != nullptr && b->runid == nullptr;
    // The last tie-break, which makes the choice independent of the table's order. Equal records
    // compare false both ways, as std::min_element requires of its ordering.
    return strcasecmp(a->runid, b->runid) < 0;
}

// The result is the record held in the master's table, not a copy, and null when no replica
// qualifies. It stays valid only while that table keeps the record.
sentinelQuarvInstance *sentinelSelectSlave(sentinelQuarvInstance *master) {
    const mstime_t now = mstime();
    std::vector<sentinelQuarvInstance *> candidates;
    dictIterator *di = dictGetIterator(master->slaves);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        sentinelQuarvInstance *slave = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        if (sentinelSlaveIsCandidate(master, slave, now)) candidates.push_back(slave);
    }
    dictReleaseIterator(di);
    if (candidates.empty()) return nullptr;
    return *std::min_element(candidates.begin(), candidates.end(), slaveGoesFirstForPromotion);
}

// Adds one vote and returns the new total. dictAddRaw either makes an entry, which starts at 1, or
// hands back the existing one, whose count is raised.
uint64_t sentinelLeaderIncr(dict *counters, sds runid) {
    dictEntry *existing;
    dictEntry *de = dictAddRaw(counters, runid, &existing);
    if (existing != nullptr) {
        dictSetUnsignedIntegerVal(existing, dictGetUnsignedIntegerVal(existing) + 1);
        return dictGetUnsignedIntegerVal(existing);
    }
    serverAssert(de != nullptr);
    dictSetUnsignedIntegerVal(de, 1);
    return 1;
}

// Counts the votes known here, adds this sentinel's own and returns the winner's run id as a
// string the caller frees, or null while nobody has won. Calling it can cast this sentinel's vote,
// so it is more than a query.
sds sentinelGetLeader(sentinelQuarvInstance *master, uint64_t epoch) {
    serverAssert(master->flags & (SRI_O_DOWN | SRI_FAILOVER_IN_PROGRESS));
    dict *counters = dictCreate(&leaderVotesDictType, nullptr);
    // All known sentinels count, reachable or not, plus this one. A group cut off from the rest
    // therefore cannot win with a majority of itself.
    const uint64_t voters = dictSize(master->sentinels) + 1;

    dictIterator *di = dictGetIterator(master->sentinels);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        const sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        // Votes left over from an earlier epoch stay on the records and must not be added to this
        // election.
        if (ri->leader != nullptr && ri->leader_epoch == sentinel.current_epoch)
            sentinelLeaderIncr(counters, ri->leader);
    }
    dictReleaseIterator(di);

    // A tie keeps the first run id met.
    sds winner = nullptr;
    uint64_t max_votes = 0;
    di = dictGetIterator(counters);
    while ((de = dictNext(di)) != nullptr) {
        const uint64_t votes = dictGetUnsignedIntegerVal(de);
        if (votes > max_votes) {
            max_votes = votes;
            winner = static_cast<sds>(dictGetKey(de));
        }
    }
    dictReleaseIterator(di);

    // This sentinel votes with the others' favourite, or for itself when there is none; a vote
    // it already gave in this epoch counts as given.
    uint64_t leader_epoch;
    sds myvote = sentinelVoteLeader(master, epoch, winner != nullptr ? winner : sentinel.myid, &leader_epoch);
    // sentinelVoteLeader may return an older vote, which does not belong to this election.
    if (myvote != nullptr && leader_epoch == epoch) {
        // The own vote can change the result: if A and B have one vote each and A was met first, a
        // vote already given to B makes 2 against 1 and B takes over.
        const uint64_t votes = sentinelLeaderIncr(counters, myvote);
        if (votes > max_votes) {
            max_votes = votes;
            winner = myvote;
        }
    }
    // Both an absolute majority and the master's quorum are needed. With four other sentinels
    // there are 5 voters and 3 votes are a majority, but a quorum of 4 still asks for 4.
    if (winner != nullptr && (max_votes < voters / 2 + 1 || max_votes < master->quorum)) winner = nullptr;
    // The winner may point into the counters or at myvote, both released below, so it is copied
    // first.
    sds elected = winner != nullptr ? sdsdup(winner) : nullptr;
    dictRelease(counters);
    sdsfree(myvote);
    return elected;
}

// ---- Failover ----

#define SENTINEL_ELECTION_TIMEOUT 10000
// How long a replica may take, in milliseconds, to show the new master in its INFO before its
// place goes to another.
#define SENTINEL_SLAVE_RECONF_TIMEOUT 10000

[[noreturn]] void sentinelSimFailureCrash() {
    serverLog(LL_WARNING, "Sentinel CRASH because of SENTINEL simulate-failure");
    // _exit: a crash runs no exit handlers (nor a leak check that would change the status).
    _exit(99);
}

// Publishes nothing itself: it moves the last publication back by more than a period, so that the
// next hello is already due. Returns -1 for a record that is not a master.
int sentinelForceHelloUpdateForMaster(sentinelQuarvInstance *master) {
    if (!(master->flags & SRI_MASTER)) return -1;
    auto force = [](sentinelQuarvInstance *ri) {
        // The guard keeps the time from going below zero: the smallest value let through, one more
        // than the period, becomes 0.
        if (ri->last_pub_time > SENTINEL_PUBLISH_PERIOD) ri->last_pub_time -= SENTINEL_PUBLISH_PERIOD + 1;
    };
    force(master);
    for (dict *table : {master->sentinels, master->slaves}) {
        dictIterator *di = dictGetIterator(table);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) force(static_cast<sentinelQuarvInstance *>(dictGetVal(de)));
        dictReleaseIterator(di);
    }
    return 0;
}

// Only sets up the state; the votes and the later steps come from the timer's runs. The start time
// may lie up to 999 milliseconds ahead, and both the election timeout and the delay before the
// next failover count from it.
void sentinelStartFailover(sentinelQuarvInstance *master) {
    serverAssert(master->flags & SRI_MASTER);
    serverAssert(GlobalLocksAcquired());
    master->failover_state = SENTINEL_FAILOVER_STATE_WAIT_START;
    master->flags |= SRI_FAILOVER_IN_PROGRESS;
    // A fresh epoch gives a fresh round of votes, as sentinelVoteLeader grants one per epoch. It
    // is kept in the record because the current epoch may move on before this failover ends.
    master->failover_epoch = ++sentinel.current_epoch;
    sentinelEvent(LL_WARNING, "+new-epoch", master, "%llu", static_cast<unsigned long long>(sentinel.current_epoch));
    sentinelEvent(LL_WARNING, "+try-failover", master, "%@");
    // The spread keeps sentinels that saw the master fail together from asking at once.
    master->failover_start_time = mstime() + rand() % 1000;
    master->failover_state_change_time = mstime();
}

// Returns 1 only when a failover was started in this call, which tells the caller to ask for votes
// at once.
int sentinelStartFailoverIfNeeded(sentinelQuarvInstance *master) {
    if (!(master->flags & SRI_O_DOWN) || (master->flags & SRI_FAILOVER_IN_PROGRESS)) return 0;
    // The wait is twice the failover timeout, so 180000 gives 360000 milliseconds. It also runs
    // after a vote for another sentinel, because sentinelVoteLeader sets the same start time.
    if (mstime() - master->failover_start_time < master->failover_timeout * 2) {
        // Remembering the start time that was logged gives one line per delay instead of one per
        // timer run.
        if (master->failover_delay_logged != master->failover_start_time) {
            const time_t clock = static_cast<time_t>((master->failover_start_time + master->failover_timeout * 2) / 1000);
            char when[64];
            ctime_r(&clock, when);
            // ctime_r ends its text with a newline, which would break the log line.
            when[strcspn(when, "\n")] = '\0';
            master->failover_delay_logged = master->failover_start_time;
            serverLog(LL_WARNING, "Next failover delay: I will not start a failover before %s", when);
        }
        return 0;
    }
    sentinelStartFailover(master);
    return 1;
}

// Allowed up to the wait for promotion; once the replica has reported the master role, the
// failover can only go forward. The start time is kept, so the delay before the next attempt still
// runs from it.
void sentinelAbortFailover(sentinelQuarvInstance *master) {
    serverAssert(master->flags & SRI_FAILOVER_IN_PROGRESS);
    serverAssert(master->failover_state <= SENTINEL_FAILOVER_STATE_WAIT_PROMOTION);
    master->flags &= ~(SRI_FAILOVER_IN_PROGRESS | SRI_FORCE_FAILOVER);
    master->failover_state = SENTINEL_FAILOVER_STATE_NONE;
    master->failover_state_change_time = mstime();
    if (master->promoted_slave != nullptr) {
        // Without this flag, a replica that turned master after all is treated by
        // sentinelRefreshInstanceInfo as one to be pointed back at its master.
        master->promoted_slave->flags &= ~SRI_PROMOTED;
        master->promoted_slave = nullptr;
    }
}

// Runs at each timer pass until this sentinel is elected or the time is up. SRI_FORCE_FAILOVER
// goes ahead without winning, though the votes are still counted.
static void sentinelFailoverWaitStart(sentinelQuarvInstance *master) {
    sds leader = sentinelGetLeader(master, master->failover_epoch);
    const bool isleader = leader != nullptr && strcasecmp(leader, sentinel.myid) == 0;
    sdsfree(leader);
    if (!isleader && !(master->flags & SRI_FORCE_FAILOVER)) {
        // Whichever is shorter: a failover timeout of 180000 gives the election 10000
        // milliseconds, one of 5000 gives it 5000.
        const mstime_t election_timeout = std::min<mstime_t>(master->failover_timeout, SENTINEL_ELECTION_TIMEOUT);
        if (mstime() - master->failover_start_time > election_timeout) {
            sentinelEvent(LL_WARNING, "-failover-abort-not-elected", master, "%@");
            sentinelAbortFailover(master);
        }
        return;
    }
    sentinelEvent(LL_WARNING, "+elected-leader", master, "%@");
    if (sentinel.simfailure_flags & SENTINEL_SIMFAILURE_CRASH_AFTER_ELECTION) sentinelSimFailureCrash();
    // The selection itself happens at the next timer run, as the state machine takes one step per
    // call.
    master->failover_state = SENTINEL_FAILOVER_STATE_SELECT_SLAVE;
    master->failover_state_change_time = mstime();
    sentinelEvent(LL_WARNING, "+failover-state-select-slave", master, "%@");
}

static void sentinelFailoverSelectSlave(sentinelQuarvInstance *master) {
    serverAssert(GlobalLocksAcquired());
    sentinelQuarvInstance *slave = sentinelSelectSlave(master);
    if (slave == nullptr) {
        sentinelEvent(LL_WARNING, "-failover-abort-no-good-slave", master, "%@");
        sentinelAbortFailover(master);
        return;
    }
    sentinelEvent(LL_WARNING, "+selected-slave", slave, "%@");
    // The flag on the replica and the pointer in the master go together: INFO handling looks at
    // the flag, the later steps follow the pointer, and an abort clears both.
    slave->flags |= SRI_PROMOTED;
    master->promoted_slave = slave;
    master->failover_state = SENTINEL_FAILOVER_STATE_SEND_SLAVEOF_NOONE;
    master->failover_state_change_time = mstime();
    sentinelEvent(LL_NOTICE, "+failover-state-send-slaveof-noone", slave, "%@");
}

// The timeout matters only while the link is down; it counts from the selection of the replica.
// With a working link the command is tried until it is queued.
static void sentinelFailoverSendSlaveOfNoOne(sentinelQuarvInstance *master) {
    sentinelQuarvInstance *promoted = master->promoted_slave;
    if (promoted->link->disconnected) {
        if (mstime() - master->failover_state_change_time > master->failover_timeout) {
            sentinelEvent(LL_WARNING, "-failover-abort-slave-timeout", master, "%@");
            sentinelAbortFailover(master);
        }
        return;
    }
    // Not queued: tried again at the next run.
    if (sentinelSendSlaveOf(promoted, nullptr) != 0) return;
    // Queued does not mean obeyed: the state now waits for the replica's own INFO to report the
    // master role.
    sentinelEvent(LL_NOTICE, "+failover-state-wait-promotion", promoted, "%@");
    master->failover_state = SENTINEL_FAILOVER_STATE_WAIT_PROMOTION;
    master->failover_state_change_time = mstime();
}

// The promoted replica's own INFO moves the failover on; only its silence is watched here.
static void sentinelFailoverWaitPromotion(sentinelQuarvInstance *master) {
    if (mstime() - master->failover_state_change_time > master->failover_timeout) {
        sentinelEvent(LL_WARNING, "-failover-abort-slave-timeout", master, "%@");
        sentinelAbortFailover(master);
    }
}

// Called from the promoted replica's INFO reporting the master role.
void sentinelPromotionDone(sentinelQuarvInstance *promoted) {
    sentinelQuarvInstance *master = promoted->master;
    // The promoted replica reports the master role in each later INFO too. The first report moves
    // the state on, so the repeats end here, as does a report that comes before the command was
    // sent.
    if (!(master->flags & SRI_FAILOVER_IN_PROGRESS) ||
        master->failover_state != SENTINEL_FAILOVER_STATE_WAIT_PROMOTION)
        return;
    // The new configuration is this failover's: its epoch is what the others will follow.
    master->config_epoch = master->failover_epoch;
    // From here sentinelAbortFailover no longer applies, as its assertion refuses this state.
    master->failover_state = SENTINEL_FAILOVER_STATE_RECONF_SLAVES;
    master->failover_state_change_time = mstime();
    sentinelFlushConfig();
    sentinelEvent(LL_WARNING, "+promoted-slave", promoted, "%@");
    if (sentinel.simfailure_flags & SENTINEL_SIMFAILURE_CRASH_AFTER_PROMOTION) sentinelSimFailureCrash();
    sentinelEvent(LL_WARNING, "+failover-state-reconf-slaves", master, "%@");
    // The master record still holds the old address, which changes only with the switch at the
    // end, so the script gets the old and the new one.
    sentinelCallClientReconfScript(master, SENTINEL_LEADER, "start", master->addr, promoted->addr);
    // Other sentinels adopt a configuration from a hello with a higher config epoch, so the hellos
    // are made due now.
    sentinelForceHelloUpdateForMaster(master);
}

// Called from a replica's INFO while it is being pointed at the promoted replica.
void sentinelReconfProgress(sentinelQuarvInstance *slave) {
    const sentinelQuarvInstance *promoted = slave->master->promoted_slave;
    // The reconfiguration flags are set only while a replica is promoted, and the switch that
    // ends the failover makes the replica records anew.
    serverAssert(promoted != nullptr);
    // Sent becomes in progress once the replica's INFO names the promoted replica as its master,
    // by both host and port.
    if ((slave->flags & SRI_RECONF_SENT) && slave->slave_master_host != nullptr &&
        slave->slave_master_port == promoted->addr->port &&
        sentinelAddrEqualsHostname(promoted->addr, slave->slave_master_host)) {
        slave->flags &= ~SRI_RECONF_SENT;
        slave->flags |= SRI_RECONF_INPROG;
        sentinelEvent(LL_NOTICE, "+slave-reconf-inprog", slave, "%@");
    }
    // Tested after the step above, so a single INFO showing the new master and a working link
    // takes the replica from sent to done. Status 0 stands for a link that is up.
    if ((slave->flags & SRI_RECONF_INPROG) && slave->slave_master_link_status == 0) {
        slave->flags &= ~SRI_RECONF_INPROG;
        slave->flags |= SRI_RECONF_DONE;
        sentinelEvent(LL_NOTICE, "+slave-reconf-done", slave, "%@");
    }
}

// Ends the reconfiguration when no reachable replica is left to wait for, or when the failover
// timeout has passed. While the promoted replica is itself subjectively down it does neither, even
// after the timeout.
static void sentinelFailoverDetectEnd(sentinelQuarvInstance *master) {
    sentinelQuarvInstance *promoted = master->promoted_slave;
    if (promoted == nullptr || (promoted->flags & SRI_S_DOWN)) return;
    const mstime_t now = mstime();
    int not_reconfigured = 0;
    dictIterator *di = dictGetIterator(master->slaves);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        const sentinelQuarvInstance *slave = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        // Replicas that are down are not waited for; otherwise one dead replica would hold the
        // failover until the timeout.
        if (!(slave->flags & (SRI_PROMOTED | SRI_RECONF_DONE)) && !(slave->flags & SRI_S_DOWN)) not_reconfigured++;
    }
    dictReleaseIterator(di);
    // Counted from the promotion, the last change of state before this one.
    const bool timeout = now - master->failover_state_change_time > master->failover_timeout;
    if (timeout) sentinelEvent(LL_WARNING, "+failover-end-for-timeout", master, "%@");
    if (!timeout && not_reconfigured > 0) return;
    sentinelEvent(LL_WARNING, "+failover-end", master, "%@");
    // Handed over to the timer's walk, which switches the master once it has left the tables.
    master->failover_state = SENTINEL_FAILOVER_STATE_UPDATE_CONFIG;
    master->failover_state_change_time = now;
    if (!timeout) return;
    // A last effort for the replicas never reached: the failover ends without waiting for them.
    di = dictGetIterator(master->slaves);
    while ((de = dictNext(di)) != nullptr) {
        sentinelQuarvInstance *slave = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        if ((slave->flags & (SRI_PROMOTED | SRI_RECONF_DONE | SRI_RECONF_SENT)) || slave->link->disconnected) continue;
        if (sentinelSendSlaveOf(slave, promoted->addr) == 0) {
            sentinelEvent(LL_NOTICE, "+slave-reconf-sent-be", slave, "%@");
            slave->flags |= SRI_RECONF_SENT;
        }
    }
    dictReleaseIterator(di);
}

// Keeps at most parallel_syncs replicas resynchronising at a time, in two walks: the first frees
// and counts the places, the second fills the free ones. It runs again at each timer pass until
// the end is detected.
static void sentinelFailoverReconfNextSlave(sentinelQuarvInstance *master) {
    serverAssert(GlobalLocksAcquired());
    const mstime_t now = mstime();
    // Timed-out replicas give up their places first: counted as in progress they would hold
    // them, and with parallel-syncs 1 the walk below would never reach them.
    int in_progress = 0;
    dictIterator *di = dictGetIterator(master->slaves);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        sentinelQuarvInstance *slave = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        if ((slave->flags & SRI_RECONF_SENT) && now - slave->slave_reconf_sent_time > SENTINEL_SLAVE_RECONF_TIMEOUT) {
            sentinelEvent(LL_NOTICE, "-slave-reconf-sent-timeout", slave, "%@");
            slave->flags &= ~SRI_RECONF_SENT;
            // Marked done although nothing confirmed it, so that neither the second walk nor
            // sentinelFailoverDetectEnd waits for this replica again.
            slave->flags |= SRI_RECONF_DONE;
        }
        if (slave->flags & (SRI_RECONF_SENT | SRI_RECONF_INPROG)) in_progress++;
    }
    dictReleaseIterator(di);

    di = dictGetIterator(master->slaves);
    // The limit is tested before the iterator moves. With parallel_syncs 2 and one replica in
    // progress, one more is sent the command and the walk stops.
    while (in_progress < master->parallel_syncs && (de = dictNext(di)) != nullptr) {
        sentinelQuarvInstance *slave = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        if (slave->flags & (SRI_PROMOTED | SRI_RECONF_DONE | SRI_RECONF_SENT | SRI_RECONF_INPROG)) continue;
        // Passed over without a flag, so a replica that reconnects gets its turn in a later run.
        if (slave->link->disconnected) continue;
        if (sentinelSendSlaveOf(slave, master->promoted_slave->addr) != 0) continue;
        slave->flags |= SRI_RECONF_SENT;
        slave->slave_reconf_sent_time = mstime();
        sentinelEvent(LL_NOTICE, "+slave-reconf-sent", slave, "%@");
        in_progress++;
    }
    dictReleaseIterator(di);
    // Checked even when nothing was sent, since the replicas may have finished, or the time run
    // out, since the last run.
    sentinelFailoverDetectEnd(master);
}

// Takes one step per call, so a failover spreads over several timer runs. The move from waiting
// for promotion to reconfiguring is not made here but in sentinelPromotionDone, when the INFO
// arrives.
void sentinelFailoverStateMachine(sentinelQuarvInstance *master) {
    serverAssert(master->flags & SRI_MASTER);
    if (!(master->flags & SRI_FAILOVER_IN_PROGRESS)) return;
    switch (master->failover_state) {
    case SENTINEL_FAILOVER_STATE_WAIT_START:
        sentinelFailoverWaitStart(master);
        break;
    case SENTINEL_FAILOVER_STATE_SELECT_SLAVE:
        sentinelFailoverSelectSlave(master);
        break;
    case SENTINEL_FAILOVER_STATE_SEND_SLAVEOF_NOONE:
        sentinelFailoverSendSlaveOfNoOne(master);
        break;
    case SENTINEL_FAILOVER_STATE_WAIT_PROMOTION:
        sentinelFailoverWaitPromotion(master);
        break;
    case SENTINEL_FAILOVER_STATE_RECONF_SLAVES:
        sentinelFailoverReconfNextSlave(master);
        break;
    default:  // update_config: the timer's walk switches the master
        break;
    }
}

// Gives the master record the promoted replica's address and returns 0 when that worked. It must
// not run while a walk is inside the master's tables, as the move remakes them.
int sentinelFailoverSwitchToPromotedSlave(sentinelQuarvInstance *master) {
    // With no promoted replica the master's own address is used.
    const sentinelQuarvInstance *ref = master->promoted_slave != nullptr ? master->promoted_slave : master;
    // Copies: the move releases the replica records and the master's old address.
    sentinelAddr *from = dupSentinelAddr(master->addr);
    sentinelAddr *to = dupSentinelAddr(ref->addr);
    // Announced only once moved: a failed move is tried again at the next timer run, and the
    // event must not come twice.
    const int rc = sentinelResetMasterAndChangeAddress(master, to->hostname, to->port);
    if (rc == 0) {
        sentinelEvent(LL_WARNING, "+switch-master", master, "%s %s %d %s %d", master->name, announceSentinelAddr(from),
                      from->port, announceSentinelAddr(to), to->port);
    }
    releaseSentinelAddr(from);
    releaseSentinelAddr(to);
    return rc;
}

// ---- Timer ----

#define SENTINEL_TILT_TRIGGER 2000
#define SENTINEL_TILT_PERIOD 30000

// Compares the time between two timer runs with what is plausible. If the previous run was at
// 100000, a run at 103000 gives 3000 and one at 99000 gives -1000: both enter tilt, the first for
// a stall or a jump, the second for a clock set back. Another such gap during tilt starts the
// period anew.
static void sentinelCheckTiltCondition() {
    const mstime_t now = mstime();
    const mstime_t delta = now - sentinel.previous_time;
    if (delta < 0 || delta > SENTINEL_TILT_TRIGGER) {
        sentinel.tilt = 1;
        sentinel.tilt_start_time = now;
        sentinelEvent(LL_WARNING, "+tilt", nullptr, "#tilt mode entered");
    }
    sentinel.previous_time = mstime();
}

// Connections and periodic commands go on in tilt, so the records stay fresh, but no instance is
// judged. After that the order matters: the subjective state feeds the objective one, which in
// turn allows a failover to start.
static void sentinelHandleQuarvInstance(sentinelQuarvInstance *ri) {
    sentinelReconnectInstance(ri);
    sentinelSendPeriodicCommands(ri);
    if (sentinel.tilt) {
        if (mstime() - sentinel.tilt_start_time < SENTINEL_TILT_PERIOD) return;
        // Tilt belongs to the whole sentinel: the first instance handled after the period ends it
        // for all, and is itself judged in the same run.
        sentinel.tilt = 0;
        sentinelEvent(LL_WARNING, "-tilt", nullptr, "#tilt mode exited");
    }
    sentinelCheckSubjectivelyDown(ri);
    if (ri->flags & SRI_MASTER) {
        sentinelCheckObjectivelyDown(ri);
        // A new failover wants the others' votes at once.
        if (sentinelStartFailoverIfNeeded(ri)) sentinelAskMasterStateToOtherSentinels(ri, SENTINEL_ASK_FORCED);
        // Comes after the forced questions, but their replies arrive later through the callback,
        // so the votes count in a following run.
        sentinelFailoverStateMachine(ri);
        // Also the place where old answers expire, so it is called whatever the master's state.
        sentinelAskMasterStateToOtherSentinels(ri, 0);
    }
}

// Walks one table and, below each master, its replicas and its sentinels. One switch is made per
// walk: if two masters are ready together, the last one met is switched now and the other keeps
// its state for the next run.
static void sentinelHandleDictOfQuarvInstances(dict *instances) {
    // The switch remakes the master's tables: it waits until the walk has left them.
    sentinelQuarvInstance *switch_to_promoted = nullptr;
    dictIterator *di = dictGetIterator(instances);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        sentinelHandleQuarvInstance(ri);
        if (ri->flags & SRI_MASTER) {
            sentinelHandleDictOfQuarvInstances(ri->slaves);
            sentinelHandleDictOfQuarvInstances(ri->sentinels);
            if (ri->failover_state == SENTINEL_FAILOVER_STATE_UPDATE_CONFIG) switch_to_promoted = ri;
        }
    }
    dictReleaseIterator(di);
    // Safe for the tables only after the iterator is released, since the switch releases replica
    // records.
    if (switch_to_promoted != nullptr) sentinelFailoverSwitchToPromotedSlave(switch_to_promoted);
}

// The tilt check comes first, so the walk does not judge instances by a clock that has just
// jumped. The new rate lies between the default and just under twice it: a default of 10 would
// give 10 to 19 runs a second.
void sentinelTimer() {
    sentinelCheckTiltCondition();
    sentinelHandleDictOfQuarvInstances(sentinel.masters);
    sentinelRunPendingScripts();
    sentinelCollectTerminatedScripts();
    sentinelKillTimedoutScripts();
    // A random period keeps the sentinels' timers from running in step.
    g_pserver->hz = CONFIG_DEFAULT_HZ + rand() % CONFIG_DEFAULT_HZ;
}
