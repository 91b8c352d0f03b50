// Scheduled script jobs as values: creation, copy, release and size.

#include "cronjob.h"

#include "object.h"

namespace {

// An unset string, such as the creator of a job without one, counts 0.
size_t sdsstringSize(const sdsstring &s) { return s.get() != nullptr ? sdsZmallocSize(s.get()) : 0; }

}  // namespace

// The value takes ownership of job, so the caller must not delete it. New and copied jobs both
// pass these checks.
qobj *createCronObject(cronjob *job) {
    serverAssert(job->interval >= 1 && job->script.get() != nullptr && job->dbNum >= 0);
    return createObject(OBJ_CRON, job);
}

cronjob *cronjobFromObj(const qobj *o) {
    serverAssert(o->type == OBJ_CRON);
    return static_cast<cronjob *>(ptrFromObj(o));
}

// Deleting the job also releases its strings through their destructors.
void freeCronObject(qobj *o) { delete cronjobFromObj(o); }

qobj *dupCronObject(const qobj *o) { return createCronObject(new cronjob(*cronjobFromObj(o))); }

size_t cronObjectComputeSize(const qobj *o) {
    const cronjob *job = cronjobFromObj(o);
    size_t size = kcbObject + sizeof(cronjob) + sdsstringSize(job->script) + sdsstringSize(job->creator);
    for (const auto *vec : {&job->veckeys, &job->vecargs}) {
        // Capacity, since reserved slots use memory too: 3 strings in room for 4 count 4 slots.
        size += vec->capacity() * sizeof(sdsstring);
        for (const sdsstring &s : *vec) size += sdsstringSize(s);
    }
    return size;
}
