// Scheduled script jobs: the tamzo.cron command and the hook that runs a due job.

#include "scriptcron.h"

#include <strings.h>

#include <climits>
#include <memory>

#include "acl.h"
#include "clientdb.h"
#include "clientpause.h"
#include "commands.h"
#include "cronjob.h"
#include "db.h"
#include "expire.h"
#include "networking.h"
#include "object.h"
#include "propagate.h"
#include "replies.h"
#include "scripting.h"
#include "serverlog.h"
#include "util.h"

namespace {

// The EVAL a job runs: "EVAL", script, number of keys, keys, arguments. Owns its objects.
class EvalArgv {
public:
    explicit EvalArgv(const cronjob &job) {
        m_argv.reserve(3 + job.veckeys.size() + job.vecargs.size());
        m_argv.push_back(createStringObject("EVAL", 4));
        m_argv.push_back(createStringObject(job.script.get(), job.script.size()));
        char buf[32];
        const int len = ull2string(buf, sizeof(buf), job.veckeys.size());
        m_argv.push_back(createStringObject(buf, static_cast<size_t>(len)));
        for (const auto *vec : {&job.veckeys, &job.vecargs})
            for (const sdsstring &s : *vec) m_argv.push_back(createStringObject(s.get(), s.size()));
    }
    ~EvalArgv() {
        for (qobj *o : m_argv) decrRefCount(o);
    }
    EvalArgv(const EvalArgv &) = delete;
    EvalArgv &operator=(const EvalArgv &) = delete;

    qobj **argv() { return m_argv.data(); }
    int argc() const { return static_cast<int>(m_argv.size()); }

private:
    std::vector<qobj *> m_argv;
};

// The ACL check of the "eval" row for c's user with argv in place of c's own arguments;
// a refusal is written to the ACL log.
int checkEvalPermission(client *c, EvalArgv &eval) {
    qobj **argvSaved = c->argv;
    const int argcSaved = c->argc;
    quarvCommand *cmdSaved = c->cmd;
    c->argv = eval.argv();
    c->argc = eval.argc();
    c->cmd = cserver.evalCommand;
    int errpos = 0;
    const int retval = ACLCheckAllPerm(c, &errpos);
    if (retval != ACL_OK) addACLLogEntry(c, retval, errpos, nullptr);
    c->argv = argvSaved;
    c->argc = argcSaved;
    c->cmd = cmdSaved;
    return retval;
}

// The client a job runs on: no connection, so its replies (the script's result or error) go
// nowhere; its own lock held for its life, as the command path holds a client's.
struct CronClientDeleter {
    void operator()(client *c) const {
        c->argv = nullptr;
        c->argc = 0;
        c->cmd = nullptr;
        freeClient(c);
    }
};
using CronClient = std::unique_ptr<client, CronClientDeleter>;

CronClient createCronClient(user *u) {
    client *c = createClient(nullptr, IDX_EVENT_LOOP_MAIN);
    fastlock_free(&c->lock);
    fastlock_init(&c->lock, "cron client");
    c->lock.lock();
    c->flags = CLIENT_NO_BLOCKING;
    c->user = u;
    c->authenticated = 1;
    return CronClient(c);
}

// Targets of what a job's run sends on: active replicas run their own jobs.
int cronPropagationTargets() { return PROPAGATE_TO_AOF | (g_pserver->fActiveReplica ? 0 : PROPAGATE_TO_REPLICAS); }

// Whether key in db still holds val and its schedule has come.
bool cronJobStillDue(quarvDb *db, const char *key, const qobj *val) {
    dict_iter itr = db->find(key);
    if (!itr || itr.val() != val || !val->FExpires()) return false;
    std::unique_lock<fastlock> ul(g_expireLock);
    const expireEntry *e = db->getExpire(key);
    return e != nullptr && e->when() <= mstime();
}

// Whether the job may run now on c, which has its creator's user: not while its creator is
// gone or may no longer run it as EVAL. A job that may not is logged once.
bool cronJobMayRun(cronjob *job, client *c, EvalArgv &eval, const char *key) {
    if (job->creator.get() == nullptr) return true;
    const char *why = nullptr;
    if (c->user == nullptr)
        why = "its creator no longer exists";
    else if (checkEvalPermission(c, eval) != ACL_OK)
        why = "its creator may no longer run it";
    if (why == nullptr) return true;
    // Once per job: a job with a short interval would fill the log.
    if (!job->fSkipLogged)
        serverLog(LL_WARNING, "Scheduled job '%s' of user '%s' does not run: %s. It keeps its schedule.", key,
                  job->creator.get(), why);
    job->fSkipLogged = true;
    return false;
}

// Runs the job's script as EVAL on a client of its own in the job's database, replicated
// whole, and sends that EVAL on. Returns the database it ran in.
int runCronJob(const cronjob &job, client *c, EvalArgv &eval) {
    if (job.dbNum < cserver.dbnum) selectDb(c, job.dbNum);
    c->argv = eval.argv();
    c->argc = eval.argc();
    c->cmd = c->lastcmd = cserver.evalCommand;

    // Replicated whole, so that the file and the replicas rerun the script, not its effects.
    const int fReplicateCommandsSaved = g_pserver->lua_always_replicate_commands;
    g_pserver->lua_always_replicate_commands = 0;
    struct Restore {
        int saved;
        ~Restore() { g_pserver->lua_always_replicate_commands = saved; }
    } restore{fReplicateCommandsSaved};
    evalCommand(c);

    // A script that switched to effects replication has sent its effects already: the EVAL
    // too would apply them twice.
    if (!(c->flags & CLIENT_NO_AOF_PROPAGATION))
        feedPropagationTargets(cserver.evalCommand, c->db->id, eval.argv(), eval.argc(), cronPropagationTargets());
    return c->db->id;
}

// The next run of a repeating job: the first point of its interval grid after now; a job
// started at 0 counts its grid from now. Times that do not fit saturate: such a job never
// runs again.
uint64_t nextCronRun(const cronjob &job, uint64_t now) {
    uint64_t next;
    if (__builtin_add_overflow(job.startTime, job.interval, &next)) return LLONG_MAX;
    if (now >= next) {
        if (job.startTime == 0) {
            if (__builtin_add_overflow(now, job.interval, &next)) return LLONG_MAX;
        } else {
            uint64_t skip;
            if (__builtin_mul_overflow(job.interval, (now - next) / job.interval + 1, &skip) ||
                __builtin_add_overflow(next, skip, &next))
                return LLONG_MAX;
        }
    }
    return next < static_cast<uint64_t>(LLONG_MAX) ? next : LLONG_MAX;
}

void rescheduleCronJob(quarvDb *db, qobj *keyobj, cronjob *job) {
    job->startTime = nextCronRun(*job, static_cast<uint64_t>(mstime()));
    // The whole expiry goes first: after a RENAME its member still has the old name.
    removeExpire(db, keyobj);
    setExpire(nullptr, db, keyobj, keyobj, static_cast<long long>(job->startTime));
}

}  // namespace

void cronCommand(client *c) {
    const char *mode = szFromObj(c->argv[2]);
    bool fSingleShot;
    if (!strcasecmp(mode, "single")) {
        fSingleShot = true;
    } else if (!strcasecmp(mode, "repeat")) {
        fSingleShot = false;
    } else {
        addReply(c, shared.syntaxerr);
        return;
    }

    long long first, second;
    if (!string2ll(szFromObj(c->argv[3]), sdslen(szFromObj(c->argv[3])), &first)) {
        addReplyError(c, "missing expire time");
        return;
    }
    int idx = 4;
    long long start = g_pserver->mstime.load(std::memory_order_relaxed);
    long long interval = first;
    if (string2ll(szFromObj(c->argv[4]), sdslen(szFromObj(c->argv[4])), &second)) {
        start = first;
        interval = second;
        idx = 5;
    }
    if (idx >= c->argc) {
        addReply(c, shared.syntaxerr);  // a start time, but no script
        return;
    }
    if (interval < 1) {
        addReplyError(c, "interval must be positive");
        return;
    }
    long long firstRun;
    if (start < 0 || __builtin_add_overflow(start, interval, &firstRun)) {
        addReplyErrorFormat(c, "invalid expire time in %s", c->cmd->name);
        return;
    }
    qobj *script = c->argv[idx++];

    long long numkeys = 0;
    if (idx < c->argc) {
        if (getLongLongFromObjectOrReply(c, c->argv[idx], &numkeys, nullptr) != C_OK) return;
        if (numkeys < 0) {
            addReplyError(c, "Number of keys can't be negative");
            return;
        }
        if (numkeys > c->argc - idx - 1) {
            addReplyError(c, "Missing arguments or numkeys is too big");
            return;
        }
        idx++;
    }

    auto job = std::make_unique<cronjob>();
    job->script = sdsstring(sdsdup(szFromObj(script)));
    job->interval = static_cast<uint64_t>(interval);
    job->startTime = static_cast<uint64_t>(start);
    for (int j = idx; j < c->argc; j++) {
        auto &vec = j < idx + numkeys ? job->veckeys : job->vecargs;
        vec.emplace_back(sdsdup(szFromObj(c->argv[j])));
    }
    job->dbNum = c->db->id;
    job->fSingleShot = fSingleShot;

    // A job runs a script: its creator must be one who could run it now as EVAL.
    EvalArgv eval(*job);
    if (const int acl_retval = checkEvalPermission(c, eval); acl_retval != ACL_OK) {
        addReplyErrorSds(c, ACLDeniedMessage("eval", acl_retval));
        return;
    }
    if (c->user != nullptr) job->creator = sdsstring(sdsdup(c->user->name));

    qobj *key = c->argv[1];
    qobj *val = createCronObject(job.release());
    genericSetKey(c, c->db, key, val, 0 /* keepttl */, 1 /* signal */);
    decrRefCount(val);
    qobj *member = createStringObject(szFromObj(key), sdslen(szFromObj(key)));
    setExpire(c, c->db, key, member, firstRun);
    decrRefCount(member);
    g_pserver->dirty++;
    addReply(c, shared.ok);
}

void executeCronJobExpireHook(quarvDb *db, const char *key, qobj *val) {
    serverAssert(GlobalLocksAcquired());
    serverAssert(val->type == OBJ_CRON);
    // No script inside another (a busy script lets the lock go), and none over a load: the
    // entry stays due, and a later cycle posts it again.
    if (g_pserver->lua_caller != nullptr || g_pserver->loading) return;
    // The cycle that posted the job saw no pause, but one may have begun since: a run now
    // would send writes on mid-pause. The entry stays due, and the first cycle after the
    // pause posts it again.
    if (checkClientPauseTimeoutAndReturnIfPaused()) return;
    // Posted once per due time, but the key may have changed or run meanwhile.
    if (!cronJobStillDue(db, key, val)) return;

    cronjob *job = cronjobFromObj(val);
    qobj *keyobj = createStringObject(key, sdslen(key));
    EvalArgv eval(*job);
    user *u = job->creator.get() != nullptr ? ACLGetUserByName(job->creator.get(), job->creator.size()) : nullptr;
    CronClient c = createCronClient(u);
    const bool fRun = cronJobMayRun(job, c.get(), eval, key);
    int dbRan = job->dbNum;
    if (fRun) dbRan = runCronJob(*job, c.get(), eval);

    // The script may have deleted or replaced its own job: then that change stands.
    dict_iter itr = db->find(key);
    if (itr && itr.val() == val) {
        if (job->fSingleShot && fRun) {
            dbSyncDelete(db, keyobj);
            signalModifiedKey(nullptr, db, keyobj);
            g_pserver->dirty++;
            // So that a restart from the file or a promoted replica does not run it again.
            qobj *argv[2] = {shared.del, keyobj};
            feedPropagationTargets(cserver.delCommand, db->id, argv, 2, cronPropagationTargets());
        } else {
            rescheduleCronJob(db, keyobj, job);
        }
    }
    if (fRun) signalKeyspaceEvent(NOTIFY_KEYEVENT, "CRON Executed", keyobj, dbRan);
    decrRefCount(keyobj);
}
