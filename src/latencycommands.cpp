// LATENCY: the command that shows the latency monitor's samples. See latencycommands.h.

#include "latencycommands.h"

#include <strings.h>

#include "dict.h"
#include "latency.h"
#include "object.h"
#include "replies.h"
#include "server.h"

namespace {

// Sends one entry of four fields per event. The outer array length goes out before the walk, so
// the table must keep its size until the iterator is released; the global lock ensures that.
void latencyReplyLatest(client *c) {
    addReplyArrayLen(c, dictSize(g_pserver->latency_events));
    dictIterator *di = dictGetIterator(g_pserver->latency_events);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        const char *event = static_cast<const char *>(dictGetKey(de));
        auto *ts = static_cast<latencyTimeSeries *>(dictGetVal(de));
        // idx is the next slot to write, so the newest sample sits one slot behind it. Adding
        // LATENCY_TS_LEN first keeps the remainder from going negative: idx 5 gives 4, and idx 0
        // gives 159.
        const int last = (ts->idx + LATENCY_TS_LEN - 1) % LATENCY_TS_LEN;
        addReplyArrayLen(c, 4);
        addReplyBulkCString(c, event);
        addReplyLongLong(c, ts->samples[last].time);
        addReplyLongLong(c, ts->samples[last].latency);
        addReplyLongLong(c, ts->max);
    }
    dictReleaseIterator(di);
}

void latencyReplyHistory(client *c, latencyTimeSeries *ts) {
    // The number of filled slots is known only after the walk, so the array length is filled in at
    // the end.
    replyDeferred replylen = addReplyDeferredLen(c);
    long samples = 0;
    for (int j = 0; j < LATENCY_TS_LEN; j++) {
        // Starting at idx visits the ring from oldest to newest: with idx 158, the order is 158,
        // 159, 0, 1 and so on up to 157.
        const latencySample &s = ts->samples[(ts->idx + j) % LATENCY_TS_LEN];
        if (s.time == 0) continue;
        addReplyArrayLen(c, 2);
        addReplyLongLong(c, s.time);
        addReplyLongLong(c, s.latency);
        samples++;
    }
    setDeferredArrayLen(c, replylen, samples);
}

}  // namespace

// Each branch checks the argument count along with the name, so a known subcommand with the wrong
// count ends in the syntax error. Requires argc of at least 2, as argv[1] is read first.
void latencyCommand(client *c) {
    const char *sub = szFromObj(c->argv[1]);
    if (c->argc == 3 && !strcasecmp(sub, "history")) {
        // An event without a series gives an empty array here, whereas GRAPH answers with an
        // error.
        latencyTimeSeries *ts = latencyFindSeries(szFromObj(c->argv[2]));
        if (ts == nullptr)
            addReplyArrayLen(c, 0);
        else
            latencyReplyHistory(c, ts);
    } else if (c->argc == 3 && !strcasecmp(sub, "graph")) {
        const char *event = szFromObj(c->argv[2]);
        latencyTimeSeries *ts = latencyFindSeries(event);
        if (ts == nullptr) {
            addReplyErrorFormat(c, "No samples available for event '%s'", event);
            return;
        }
        sds graph = latencyCommandGenSparkeline(event, ts);
        addReplyVerbatim(c, graph, sdslen(graph), "txt");
        sdsfree(graph);
    } else if (c->argc == 2 && !strcasecmp(sub, "latest")) {
        latencyReplyLatest(c);
    } else if (c->argc == 2 && !strcasecmp(sub, "doctor")) {
        sds report = createLatencyReport();
        addReplyVerbatim(c, report, sdslen(report), "txt");
        sdsfree(report);
    } else if (c->argc >= 2 && !strcasecmp(sub, "reset")) {
        if (c->argc == 2) {
            addReplyLongLong(c, latencyResetEvent(nullptr));
        } else {
            int resets = 0;
            // An event named twice counts once, because the second call finds its series already
            // deleted.
            for (int j = 2; j < c->argc; j++) resets += latencyResetEvent(szFromObj(c->argv[j]));
            addReplyLongLong(c, resets);
        }
    } else if (c->argc == 2 && !strcasecmp(sub, "help")) {
        // The closing null marks the end of the list, since addReplyHelp is given no length.
        static const char *const help[] = {
            "DOCTOR",
            "    Return a human readable latency analysis report.",
            "GRAPH <event>",
            "    Return an ASCII latency graph for the <event> class.",
            "HISTORY <event>",
            "    Return time-latency samples for the <event> class.",
            "LATEST",
            "    Return the latest latency samples for all events.",
            "RESET [<event> ...]",
            "    Reset latency data of one or more <event> classes.",
            "    (default: reset all data for all event classes)",
            nullptr,
        };
        addReplyHelp(c, help);
    } else {
        addReplySubcommandSyntaxError(c);
    }
}
