/*
 * Walks the keyspace page by page: sendScan fetches one page and moves the cursor on, and the mode
 * handles that page's keys before asking for the next, until the cursor is 0 again. The size and
 * frequency modes queue their commands for a whole page and then read the replies in the same
 * order, so key, type and size are tied together only by index. SCAN may return a key twice or one
 * that has since gone, which makes the totals samples rather than exact counts. Failed SCAN,
 * DBSIZE and TYPE calls end the process on the spot, so callers have no error path.
 */
#include "cli_keyscan.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli_diag.h"
#include "cli_options.h"
#include "corehooks.h"
#include "quarv-cli.h"

namespace {

// Running totals for one type over the whole scan. Since `biggest` starts at 0 and only a larger
// size replaces it, a type whose keys all measured 0 keeps hasBiggest false and is left out of the
// list of biggest keys.
struct typeinfo {
    std::string name;
    const char *sizecmd = nullptr;  // null: no size command ("other" types)
    const char *sizeunit = nullptr;
    unsigned long long biggest = 0;
    unsigned long long count = 0;
    unsigned long long totalsize = 0;
    std::string biggest_key;  // quoted and escaped; empty while none was seen
    bool hasBiggest = false;
};

struct typeTemplate {
    const char *name;
    const char *sizecmd;
    const char *sizeunit;
};

// The size command decides what "biggest" means for a type: bytes for strings, element counts for
// the others. With memkeys set, these commands and units are ignored in favour of MEMORY USAGE and
// bytes.
const typeTemplate kTypes[] = {
    {"string", "STRLEN", "bytes"}, {"list", "LLEN", "items"},   {"set", "SCARD", "members"},
    {"hash", "HLEN", "fields"},    {"zset", "ZCARD", "members"}, {"stream", "XLEN", "entries"},
};
// Used for a type name that isn't in kTypes. Such keys are counted, but without memkeys their size
// stays 0 because there is no command to ask with.
const typeTemplate kOtherType = {"other", nullptr, "?"};

// Types in the order they were first added: the summary lists them the same way each run.
using typeTable = std::vector<std::unique_ptr<typeinfo>>;

// Entries are held through unique_ptr so that the returned pointer stays valid when the vector
// grows; the page loop keeps such pointers while new types are still being added.
typeinfo *typeinfo_add(typeTable &types, const char *name, const typeTemplate &tmpl) {
    auto t = std::make_unique<typeinfo>();
    t->name = name;
    t->sizecmd = tmpl.sizecmd;
    t->sizeunit = tmpl.sizeunit;
    types.push_back(std::move(t));
    return types.back().get();
}

typeinfo *typeFind(typeTable &types, const char *name) {
    for (auto &t : types)
        if (t->name == name) return t.get();
    return nullptr;
}

// Keys may hold any bytes, so the name is escaped and put in double quotes; a newline in a key
// prints as \n instead of breaking the output line. The length is passed because a key can contain
// zero bytes.
std::string quoted(const char *p, size_t len) {
    hisds s = hi_sdscatrepr(hi_sdsempty(), p, len);
    std::string out(s, hi_sdslen(s));
    hi_sdsfree(s);
    return out;
}

// Sends the cursor in *it and overwrites it with the one for the next page. The returned reply has
// been checked to hold a cursor and an array of keys, and the caller frees it.
quarvReply *sendScan(unsigned long long *it) {
    quarvReply *reply;
    if (config.pattern)
        reply = static_cast<quarvReply *>(
            quarvCommand(context, "SCAN %llu MATCH %b", *it, config.pattern, hi_sdslen(config.pattern)));
    else
        reply = static_cast<quarvReply *>(quarvCommand(context, "SCAN %llu", *it));
    if (reply == nullptr) {
        fprintf(stderr, "\nI/O error\n");
        exit(1);
    } else if (reply->type == QUARV_REPLY_ERROR) {
        fprintf(stderr, "SCAN error: %s\n", reply->str);
        exit(1);
    } else if (reply->type != QUARV_REPLY_ARRAY) {
        fprintf(stderr, "Non ARRAY response from SCAN!\n");
        exit(1);
    } else if (reply->elements != 2) {
        fprintf(stderr, "Invalid element count from SCAN!\n");
        exit(1);
    }
    // The cursor arrives as decimal text, not as an integer reply, and is an unsigned 64-bit
    // number, hence strtoull below.
    serverAssert(reply->element[0]->type == QUARV_REPLY_STRING);
    serverAssert(reply->element[1]->type == QUARV_REPLY_ARRAY);
    *it = strtoull(reply->element[0]->str, nullptr, 10);
    return reply;
}

// Read once before the scan and used only as the divisor of the progress figure. With a pattern
// only matching keys are sampled, so that figure can end far below 100%.
long long getDbSize() {
    quarvReply *reply = static_cast<quarvReply *>(quarvCommand(context, "DBSIZE"));
    if (reply == nullptr) {
        fprintf(stderr, "\nI/O error\n");
        exit(1);
    } else if (reply->type == QUARV_REPLY_ERROR) {
        fprintf(stderr, "Couldn't determine DBSIZE: %s\n", reply->str);
        exit(1);
    } else if (reply->type != QUARV_REPLY_INTEGER) {
        fprintf(stderr, "Non INTEGER response from DBSIZE!\n");
        exit(1);
    }
    long long size = reply->integer;
    freeReplyObject(reply);
    return size;
}

// Sends one TYPE per key in a single pipeline and stores the result for keys->element[i] in
// out[i]. `out` must already have room for the whole page.
void getKeyTypes(typeTable &types, quarvReply *keys, std::vector<typeinfo *> &out) {
    for (size_t i = 0; i < keys->elements; i++) {
        const quarvReply *k = keys->element[i];
        quarvAppendCommand(context, "TYPE %b", k->str, k->len);
    }
    for (size_t i = 0; i < keys->elements; i++) {
        const quarvReply *k = keys->element[i];
        void *pv = nullptr;
        if (quarvGetReply(context, &pv) != QUARV_OK) {
            fprintf(stderr, "Error getting type for key '%s' (%d: %s)\n", k->str, context->err, context->errstr);
            exit(1);
        }
        quarvReply *reply = static_cast<quarvReply *>(pv);
        if (reply->type != QUARV_REPLY_STATUS) {
            if (reply->type == QUARV_REPLY_ERROR)
                fprintf(stderr, "TYPE returned an error: %s\n", reply->str);
            else
                fprintf(stderr, "Invalid reply type (%d) for TYPE on key '%s'!\n", reply->type, k->str);
            exit(1);
        }
        typeinfo *t = nullptr;
        // TYPE answers "none" for a key that was deleted or expired after SCAN listed it. It gets
        // a null entry, which the later steps skip.
        if (strcmp(reply->str, "none") != 0) {
            t = typeFind(types, reply->str);
            // A type seen for the first time gets its own row under the name the server gave, so
            // later keys of that type are added to the same totals.
            if (t == nullptr) t = typeinfo_add(types, reply->str, kOtherType);
        }
        out[i] = t;
        freeReplyObject(reply);
    }
}

// The reading loop must skip exactly the keys the sending loop skipped. If the two conditions
// drift apart, each later reply is credited to the wrong key, or the client waits for a reply that
// never comes.
void getKeySizes(quarvReply *keys, const std::vector<typeinfo *> &types, std::vector<unsigned long long> &sizes,
                 int memkeys, unsigned memkeys_samples) {
    for (size_t i = 0; i < keys->elements; i++) {
        const quarvReply *k = keys->element[i];
        if (types[i] == nullptr) continue;
        if (memkeys) {
            if (memkeys_samples == 0)
                quarvAppendCommand(context, "MEMORY USAGE %b", k->str, k->len);
            else
                quarvAppendCommand(context, "MEMORY USAGE %b SAMPLES %u", k->str, k->len, memkeys_samples);
        } else if (types[i]->sizecmd != nullptr) {
            quarvAppendCommand(context, "%s %b", types[i]->sizecmd, k->str, k->len);
        }
    }
    for (size_t i = 0; i < keys->elements; i++) {
        // The vector is reused from page to page, so a skipped or failed key would otherwise keep
        // a size from an earlier page.
        sizes[i] = 0;
        const quarvReply *k = keys->element[i];
        if (types[i] == nullptr || (!memkeys && types[i]->sizecmd == nullptr)) continue;
        void *pv = nullptr;
        if (quarvGetReply(context, &pv) != QUARV_OK) {
            fprintf(stderr, "Error getting size for key '%s' (%d: %s)\n", k->str, context->err, context->errstr);
            exit(1);
        }
        quarvReply *reply = static_cast<quarvReply *>(pv);
        // A key can vanish or change type between the two pipelines. That only earns a warning and
        // a size of 0; a lost connection, in contrast, ends the run.
        if (reply->type == QUARV_REPLY_INTEGER)
            sizes[i] = (unsigned long long)reply->integer;
        else
            fprintf(stderr, "Warning:  %s on '%s' failed (may have changed type)\n",
                    memkeys ? "MEMORY USAGE" : types[i]->sizecmd, k->str);
        freeReplyObject(reply);
    }
}

// One OBJECT FREQ per key, pipelined like the type lookup. An error reply ends the run, while any
// other reply that isn't an integer, such as nil for a deleted key, leaves the counter at 0.
void getKeyFreqs(quarvReply *keys, std::vector<unsigned long long> &freqs) {
    for (size_t i = 0; i < keys->elements; i++) {
        const quarvReply *k = keys->element[i];
        quarvAppendCommand(context, "OBJECT FREQ %b", k->str, k->len);
    }
    for (size_t i = 0; i < keys->elements; i++) {
        const quarvReply *k = keys->element[i];
        void *pv = nullptr;
        if (quarvGetReply(context, &pv) != QUARV_OK) {
            fprintf(stderr, "Error getting freq for key '%s' (%d: %s)\n", quoted(k->str, k->len).c_str(),
                    context->err, context->errstr);
            exit(1);
        }
        quarvReply *reply = static_cast<quarvReply *>(pv);
        freqs[i] = 0;
        if (reply->type == QUARV_REPLY_INTEGER) {
            freqs[i] = (unsigned long long)reply->integer;
        } else if (reply->type == QUARV_REPLY_ERROR) {
            // Without an LFU eviction policy the server has no counters to give.
            fprintf(stderr, "Error: %s\n", reply->str);
            exit(1);
        } else {
            fprintf(stderr, "Warning: OBJECT freq on '%s' failed (may have been deleted)\n",
                    quoted(k->str, k->len).c_str());
        }
        freeReplyObject(reply);
    }
}

void printScanIntro(const char *what) {
    printf("\n# Scanning the entire keyspace to find %s as well as\n", what);
    printf("# average sizes per key type.  You can use -i 0.1 to sleep 0.1 sec\n");
    printf("# per 100 SCAN commands (not usually needed).\n\n");
}

// Callers raise the counter first, so 0, which would also pass the modulo test, never gets here.
void sampledProgress(double pct, unsigned long long sampled) {
    if (sampled % 1000000 == 0) printf("[%05.2f%%] Sampled %llu keys so far\n", pct, sampled);
}

void throttle(unsigned long long sampled) {
    // The interval is already in microseconds, as usleep expects. The test for 0 prevents a pause
    // before any key has been seen.
    if (config.interval && sampled != 0 && sampled % 100 == 0) usleep((useconds_t)config.interval);
}

}  // namespace

void scanMode() {
    unsigned long long cur = 0;
    // The test comes last because 0 is both the starting cursor and the end mark. A page may be
    // empty before the end, so the number of keys says nothing about being done.
    do {
        quarvReply *reply = sendScan(&cur);
        quarvReply *keys = reply->element[1];
        for (size_t j = 0; j < keys->elements; j++) {
            const quarvReply *k = keys->element[j];
            if (config.output == OUTPUT_STANDARD) {
                std::string q = quoted(k->str, k->len);
                printf("%s\n", q.c_str());
            } else {
                // Raw and CSV output write the exact bytes with fwrite, so zero bytes in a name
                // survive; only the newline is added.
                fwrite(k->str, 1, k->len, stdout);
                putchar('\n');
            }
        }
        freeReplyObject(reply);
    } while (cur != 0);
    exit(0);
}

void findBigKeys(int memkeys, unsigned memkeys_samples) {
    typeTable types;
    // Registering the known types up front fixes their order in the summary and makes each appear
    // there even with no keys.
    for (const auto &t : kTypes) typeinfo_add(types, t.name, t);
    long long total_keys = getDbSize();
    printScanIntro("biggest keys");

    unsigned long long sampled = 0, totlen = 0;
    unsigned long long it = 0;
    std::vector<typeinfo *> batchTypes;
    std::vector<unsigned long long> sizes;
    do {
        double pct = 100 * (double)sampled / total_keys;
        quarvReply *reply = sendScan(&it);
        quarvReply *keys = reply->element[1];
        // The vectors only grow, so after a smaller page they still hold old entries at the end;
        // loops must stop at keys->elements, not at the vector's size.
        if (keys->elements > batchTypes.size()) {
            batchTypes.resize(keys->elements);
            sizes.resize(keys->elements);
        }
        getKeyTypes(types, keys, batchTypes);
        getKeySizes(keys, batchTypes, sizes, memkeys, memkeys_samples);
        for (size_t i = 0; i < keys->elements; i++) {
            typeinfo *type = batchTypes[i];
            // Keys that disappeared count towards neither the sample nor the key length.
            if (type == nullptr) continue;
            const quarvReply *k = keys->element[i];
            type->totalsize += sizes[i];
            type->count++;
            totlen += k->len;
            sampled++;
            // Strictly greater, so on a tie the first key found stays: sizes 5, 5 and 9 report the
            // first and the third.
            if (type->biggest < sizes[i]) {
                type->biggest_key = quoted(k->str, k->len);
                type->hasBiggest = true;
                printf("[%05.2f%%] Biggest %-6s found so far '%s' with %llu %s\n", pct, type->name.c_str(),
                       type->biggest_key.c_str(), sizes[i], memkeys ? "bytes" : type->sizeunit);
                type->biggest = sizes[i];
            }
            sampledProgress(pct, sampled);
        }
        throttle(sampled);
        freeReplyObject(reply);
    } while (it != 0);

    printf("\n-------- summary -------\n\n");
    printf("Sampled %llu keys in the keyspace!\n", sampled);
    // An empty keyspace leaves `sampled` at 0, so the averages and percentages here test their
    // divisor first.
    printf("Total key length in bytes is %llu (avg len %.2f)\n\n", totlen, sampled ? (double)totlen / sampled : 0);
    for (auto &t : types) {
        if (!t->hasBiggest) continue;
        printf("Biggest %6s found '%s' has %llu %s\n", t->name.c_str(), t->biggest_key.c_str(), t->biggest,
               memkeys ? "bytes" : t->sizeunit);
    }
    printf("\n");
    for (auto &t : types) {
        printf("%llu %ss with %llu %s (%05.2f%% of keys, avg size %.2f)\n", t->count, t->name.c_str(), t->totalsize,
               memkeys ? "bytes" : t->sizeunit, sampled ? 100 * (double)t->count / sampled : 0,
               t->count ? (double)t->totalsize / t->count : 0);
    }
    fflush(stdout);
    exit(0);
}

// Follows the same page loop as findBigKeys, but ranks keys across all types in a fixed-size pool.
// A line is printed whenever the pool takes a key, so a key that is pushed out later may already
// have been shown.
void findHotKeys() {
    hotKeyPool pool;
    long long total_keys = getDbSize();
    printScanIntro("hot keys");

    unsigned long long sampled = 0;
    unsigned long long it = 0;
    std::vector<unsigned long long> freqs;
    do {
        double pct = 100 * (double)sampled / total_keys;
        quarvReply *reply = sendScan(&it);
        quarvReply *keys = reply->element[1];
        if (keys->elements > freqs.size()) freqs.resize(keys->elements);
        getKeyFreqs(keys, freqs);
        for (size_t i = 0; i < keys->elements; i++) {
            sampled++;
            sampledProgress(pct, sampled);
            const quarvReply *k = keys->element[i];
            std::string name = quoted(k->str, k->len);
            if (hotKeyPoolOffer(pool, freqs[i], name))
                printf("[%05.2f%%] Hot key '%s' found so far with counter %llu\n", pct, name.c_str(), freqs[i]);
        }
        throttle(sampled);
        freeReplyObject(reply);
    } while (it != 0);

    printf("\n-------- summary -------\n\n");
    printf("Sampled %llu keys in the keyspace!\n", sampled);
    for (int i = kHotKeys - 1; i >= 0; i--) {
        // Slots with a zero counter are passed over, so fewer lines than the pool has slots may be
        // printed.
        if (pool.counters[i] == 0) continue;
        printf("hot key found with counter: %llu\tkeyname: %s\n", pool.counters[i], pool.names[i].c_str());
    }
    fflush(stdout);
    exit(0);
}
