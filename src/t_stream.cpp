// Streams: the X commands with the forms they propagate, and the reads that deliver entries
// to consumers; the value and its consumer groups are in stream.cpp.

#include "t_stream.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <strings.h>

#include "blocked.h"
#include "db.h"
#include "networking.h"
#include "notify.h"
#include "object.h"
#include "propagate.h"
#include "replies.h"
#include "server.h"
#include "subsystemhooks.h"
#include "util.h"

// ---- IDs in replies and arguments ----

void setDeferredReplyStreamID(client *c, replyDeferred placeholder, const streamID *id) {
    // A placeholder can be filled in after later parts of the reply are already queued.
    // xautoclaimCommand needs this, because its first element is an ID that is known only when its
    // walk has ended.
    char buf[STREAM_ID_STR_LEN];
    const size_t len = streamIDToText(id, buf);
    setDeferredReplyBulkSds(c, placeholder, sdsnewlen(buf, len));
}

void addReplyStreamID(client *c, const streamID *id) {
    char buf[STREAM_ID_STR_LEN];
    addReplyBulkCBuffer(c, buf, streamIDToText(id, buf));
}

// Parser behind the four wrappers below. It takes "ms" or "ms-seq" in decimal and, with strict 0,
// also "-" for 0-0 and "+" for kMaxID. "5-3" gives ms 5 and seq 3, while "5" takes missing_seq as
// its sequence. Returns 0, or -1 with *id untouched. The error reply is sent only if c is not
// nullptr, so a caller can also probe a text without answering the client.
int streamGenericParseIDOrReply(client *c, const qobj *o, streamID *id, uint64_t missing_seq, int strict) {
    char buf[128];
    const qobj *text = o;
    qobj *decoded = nullptr;
    // An integer-encoded object has no sds to read, so it is turned into a temporary string object
    // first. That one is released as soon as its bytes are in buf, which leaves the later returns
    // without cleanup.
    if (!sdsEncodedObject(o)) text = decoded = getDecodedObject(const_cast<qobj *>(o));
    const size_t len = sdslen(szFromObj(text));
    // Text of more than 127 bytes is refused before the copy: the last byte of buf is kept for the
    // terminator that strchr needs.
    bool fValid = len <= sizeof(buf) - 1;
    if (fValid) {
        memcpy(buf, szFromObj(text), len);
        buf[len] = '\0';
    }
    if (decoded != nullptr) decrRefCount(decoded);

    if (fValid) {
        // A strict caller wants one concrete ID, so the two range ends are refused there. Other
        // callers get the smallest or greatest ID directly, and missing_seq plays no part.
        if (len == 1 && (buf[0] == '-' || buf[0] == '+')) {
            if (strict) {
                fValid = false;
            } else if (buf[0] == '-') {
                *id = {0, 0};
                return 0;
            } else {
                *id = kMaxID;
                return 0;
            }
        }
    }
    if (fValid) {
        unsigned long long ms, seq;
        // The first dash splits the text in place, "5-3" into "5" and "3". This overwrites a byte,
        // which is why the parse works on a copy and not on the object's own sds.
        char *dot = strchr(buf, '-');
        if (dot != nullptr) *dot = '\0';
        fValid = string2ull(buf, &ms) != 0;
        if (fValid && dot != nullptr) {
            fValid = string2ull(dot + 1, &seq) != 0;
        } else {
            seq = missing_seq;
        }
        // Both halves are stored only after both have parsed, so "5-x" leaves the caller's ID as
        // it was.
        if (fValid) {
            id->ms = ms;
            id->seq = seq;
            return 0;
        }
    }
    if (c != nullptr) addReplyError(c, "Invalid stream ID specified as stream command argument");
    return -1;
}

// Silent form for callers with no client to answer: a missing sequence becomes 0, and "-" and "+"
// are accepted.
int streamParseID(const qobj *o, streamID *id) { return streamGenericParseIDOrReply(nullptr, o, id, 0, 0); }

// Accepts "-" and "+" too. SETID in xgroupCommand parses with this one, so a group can be set to
// either end of the ID space.
int streamParseIDOrReply(client *c, const qobj *o, streamID *id, uint64_t missing_seq) {
    return streamGenericParseIDOrReply(c, o, id, missing_seq, 0);
}

// For arguments that must name one ID, as in XADD, XDEL and XACK. xclaimCommand passes nullptr as
// the client and uses the failure to find where its list of IDs ends.
int streamParseStrictIDOrReply(client *c, const qobj *o, streamID *id, uint64_t missing_seq) {
    return streamGenericParseIDOrReply(c, o, id, missing_seq, 1);
}

// Parses one end of a range. "(5-3" yields 5-3 itself with *exclude set to 1, and the caller then
// moves the ID by one with streamIncrID or streamDecrID. After the "(" the parse is strict, so
// "(-" and "(+" are errors. A nullptr exclude turns the "(" form off, and on failure *exclude is
// 0.
int streamParseIntervalIDOrReply(client *c, const qobj *o, streamID *id, int *exclude, uint64_t missing_seq) {
    if (exclude != nullptr) *exclude = 0;
    if (exclude != nullptr && sdsEncodedObject(o)) {
        const sds p = szFromObj(o);
        // A lone "(" is too short for the exclusive form and goes on to the ordinary parse, which
        // refuses it.
        if (sdslen(p) > 1 && p[0] == '(') {
            qobj *rest = createStringObject(p + 1, sdslen(p) - 1);
            const int ret = streamGenericParseIDOrReply(c, rest, id, missing_seq, 1);
            decrRefCount(rest);
            if (ret == 0) *exclude = 1;
            return ret;
        }
    }
    return streamGenericParseIDOrReply(c, o, id, missing_seq, 0);
}

// ---- Delivery and propagation ----

namespace {

// An entry as every read command sends it: [ID, [field, value, ...]].
void addReplyEntry(client *c, streamIterator *si, const streamID *id, int64_t numfields) {
    // id and numfields must come from the streamIteratorGetID call just made on the same iterator.
    // Each streamIteratorGetField call steps to the next pair, so the loop takes exactly numfields
    // of them. Names and values are counted separately: two fields make an inner array of four.
    addReplyArrayLen(c, 2);
    addReplyStreamID(c, id);
    addReplyArrayLen(c, numfields * 2);
    for (int64_t i = 0; i < numfields; i++) {
        unsigned char *field, *value;
        int64_t field_len, value_len;
        streamIteratorGetField(si, &field, &value, &field_len, &value_len);
        addReplyBulkCBuffer(c, field, field_len);
        addReplyBulkCBuffer(c, value, value_len);
    }
}

}  // namespace

// Sends the entries from start to end and returns how many. A count of 0 means no limit, and a
// nullptr bound leaves that side open. With a group this also changes state: last_id advances and,
// unless NOACK is set, each entry becomes pending for consumer and is propagated as an XCLAIM if
// spi is given. With HISTORY the consumer's own pending entries are sent instead. RAWENTRIES
// leaves out the outer array, so the caller must account for the elements itself.
size_t streamReplyWithRange(client *c, stream *s, streamID *start, streamID *end, size_t count, int rev,
                            streamCG *group, streamConsumer *consumer, int flags, streamPropInfo *spi) {
    // Reading history again must neither move last_id nor add pending records, so it leaves before
    // the delivery loop, whether or not NOACK is set.
    if (group != nullptr && (flags & STREAM_RWR_HISTORY))
        return streamReplyWithRangeFromConsumerPEL(c, s, start, end, count, consumer);

    replyDeferred arraylen_ptr;
    if (!(flags & STREAM_RWR_RAWENTRIES)) arraylen_ptr = addReplyDeferredLen(c);

    bool fPropagateLastId = false;
    size_t arraylen = 0;
    streamIterator si;
    streamIteratorStart(&si, s, start, end, rev);
    streamID id;
    int64_t numfields;
    while (streamIteratorGetID(&si, &id, &numfields)) {
        // The position only moves forward in this loop; an ID at or below last_id is still sent
        // but leaves it alone.
        if (group != nullptr && streamCompareID(&id, &group->last_id) > 0) {
            group->last_id = id;
            // Without NACKs no XCLAIM carries the group's new position.
            if (flags & STREAM_RWR_NOACK) fPropagateLastId = true;
        }
        addReplyEntry(c, &si, &id, numfields);

        if (group != nullptr && !(flags & STREAM_RWR_NOACK)) {
            unsigned char buf[sizeof(streamID)];
            streamEncodeID(buf, &id);
            // One record is shared by two trees, the group's pel and the owning consumer's pel,
            // under the same encoded ID. XACK, XCLAIM and XAUTOCLAIM rely on both holding the same
            // pointer and on nack->consumer naming the tree that has it.
            streamNACK *nack = streamCreateNACK(consumer);
            void *existing = nullptr;
            // raxTryInsert does not overwrite. On a collision it returns 0 and hands back the
            // stored record, which stays in the group's tree and is reused; the fresh one was not
            // linked anywhere, so it can be freed.
            if (!raxTryInsert(group->pel, buf, sizeof(buf), nack, &existing)) {
                // Delivered again (the group was moved back): the entry changes hands and
                // its count restarts.
                streamFreeNACK(nack);
                nack = static_cast<streamNACK *>(existing);
                // The old owner's tree is cleaned before nack->consumer changes, since that
                // pointer is what leads to the tree. If the old owner is the same consumer, the
                // entry is simply removed and inserted again.
                if (nack->consumer != nullptr) raxRemove(nack->consumer->pel, buf, sizeof(buf), nullptr);
                nack->consumer = consumer;
                nack->delivery_time = mstime();
                nack->delivery_count = 1;
                raxInsert(consumer->pel, buf, sizeof(buf), nack, nullptr);
            } else if (!raxTryInsert(consumer->pel, buf, sizeof(buf), nack, nullptr)) {
                serverPanic("NACK half-created. Should not be possible.");
            }
            // The XCLAIM copies the record's time and count and the group's last_id, so it has to
            // follow the updates above.
            if (spi != nullptr) {
                qobj *idarg = createObjectFromStreamID(&id);
                streamPropagateXCLAIM(c, spi->keyname, group, spi->groupname, idarg, nack);
                decrRefCount(idarg);
            }
        }
        arraylen++;
        // Tested after an entry was sent. arraylen is at least 1 here, and a count of 0 lets the
        // iterator run to its end.
        if (count != 0 && count == arraylen) break;
    }
    streamIteratorStop(&si);
    // One XGROUP SETID after the loop is enough for the whole batch, because only the final
    // position matters.
    if (spi != nullptr && fPropagateLastId) streamPropagateGroupID(c, spi->keyname, group, spi->groupname);
    if (!(flags & STREAM_RWR_RAWENTRIES)) setDeferredArrayLen(c, arraylen_ptr, static_cast<long>(arraylen));
    return arraylen;
}

// Sends what this consumer was given and has not acknowledged, in ID order from start on. The walk
// goes over the consumer's pel and not over the stream, so an ID is reported even if its entry is
// gone. An entry that is found counts as delivered once more, but no XCLAIM is propagated for it.
size_t streamReplyWithRangeFromConsumerPEL(client *c, stream *s, streamID *start, streamID *end, size_t count,
                                           streamConsumer *consumer) {
    raxIterator ri;
    unsigned char startkey[sizeof(streamID)];
    unsigned char endkey[sizeof(streamID)];
    streamEncodeID(startkey, start);
    if (end != nullptr) streamEncodeID(endkey, end);

    size_t arraylen = 0;
    replyDeferred arraylen_ptr = addReplyDeferredLen(c);
    raxStart(&ri, consumer->pel);
    // The keys are IDs as streamEncodeID writes them. This seek and the memcmp against endkey rely
    // on their byte order being the order of the IDs.
    raxSeek(&ri, ">=", startkey, sizeof(startkey));
    while (raxNext(&ri) && (count == 0 || arraylen < count)) {
        if (end != nullptr && memcmp(ri.key, endkey, ri.key_len) > 0) break;
        streamID thisid;
        streamDecodeID(ri.key, &thisid);
        // Fetches a single entry as the range from thisid to itself. No group is passed, so the
        // inner call changes no delivery state, and RAWENTRIES makes the entry a direct element of
        // the array opened above.
        if (streamReplyWithRange(c, s, &thisid, &thisid, 1, 0, nullptr, nullptr, STREAM_RWR_RAWENTRIES, nullptr) ==
            0) {
            // Deleted or trimmed since delivery: the ID alone, with a null in place of fields.
            addReplyArrayLen(c, 2);
            addReplyStreamID(c, &thisid);
            addReplyNullArray(c);
        } else {
            // The record is changed in place. The group's pel points to the same one, so neither
            // tree needs an update.
            auto *nack = static_cast<streamNACK *>(ri.data);
            nack->delivery_time = mstime();
            nack->delivery_count++;
        }
        arraylen++;
    }
    raxStop(&ri);
    setDeferredArrayLen(c, arraylen_ptr, static_cast<long>(arraylen));
    return arraylen;
}

// Passes on the outcome of a delivery or claim, not the decision: XCLAIM key group consumer 0 id
// TIME t RETRYCOUNT n FORCE JUSTID LASTID last. Min-idle 0 keeps the receiver from skipping the
// entry, FORCE creates a record that is not there yet, TIME and RETRYCOUNT are absolute values,
// and LASTID brings the group's position along. nack->consumer must already be the new owner, as
// its name is sent.
void streamPropagateXCLAIM(client *c, qobj *key, streamCG *group, qobj *groupname, qobj *id, streamNACK *nack) {
    // A command replayed from an active replica travels on as the replay itself.
    if (g_subsystemHooks.FInReplicaReplay()) return;
    qobj *argv[14];
    argv[0] = shared.xclaim;
    argv[1] = key;
    argv[2] = groupname;
    argv[3] = createStringObject(nack->consumer->name, sdslen(nack->consumer->name));
    argv[4] = shared.integers[0];
    argv[5] = id;
    argv[6] = shared.time;
    argv[7] = createStringObjectFromLongLong(nack->delivery_time);
    argv[8] = shared.retrycount;
    argv[9] = createStringObjectFromLongLong(static_cast<long long>(nack->delivery_count));
    argv[10] = shared.force;
    argv[11] = shared.justid;
    argv[12] = shared.lastid;
    argv[13] = createObjectFromStreamID(&group->last_id);
    propagate(cserver.xclaimCommand, c->db->id, argv, 14, PROPAGATE_TO_AOF | PROPAGATE_TO_REPLICAS);
    // Only the four objects made here are released. The shared ones, key, groupname and id belong
    // to others.
    decrRefCount(argv[3]);
    decrRefCount(argv[7]);
    decrRefCount(argv[9]);
    decrRefCount(argv[13]);
}

// Sends the group's current last_id, so the position must be changed before the call. It serves
// the cases where no XCLAIM carries the position: delivery with NOACK, and an XCLAIM whose LASTID
// took effect although it claimed nothing.
void streamPropagateGroupID(client *c, qobj *key, streamCG *group, qobj *groupname) {
    qobj *argv[5];
    argv[0] = shared.xgroup;
    argv[1] = shared.setid;
    argv[2] = key;
    argv[3] = groupname;
    argv[4] = createObjectFromStreamID(&group->last_id);
    propagate(cserver.xgroupCommand, c->db->id, argv, 5, PROPAGATE_TO_AOF | PROPAGATE_TO_REPLICAS);
    decrRefCount(argv[4]);
}

// Repeats elsewhere a consumer creation that happened as a side effect of a read. The name is
// copied into a new object, so the consumer keeps its own sds.
void streamPropagateConsumerCreation(client *c, qobj *key, qobj *groupname, sds consumername) {
    qobj *argv[5];
    argv[0] = shared.xgroup;
    argv[1] = shared.createconsumer;
    argv[2] = key;
    argv[3] = groupname;
    argv[4] = createStringObject(consumername, sdslen(consumername));
    propagate(cserver.xgroupCommand, c->db->id, argv, 5, PROPAGATE_TO_AOF | PROPAGATE_TO_REPLICAS);
    decrRefCount(argv[4]);
}

// ---- Commands ----

namespace {

// Case-insensitive match of an option word. The argument is read directly as an sds, so it must be
// string-encoded.
bool argIs(const qobj *o, const char *word) { return strcasecmp(szFromObj(o), word) == 0; }

void notifyStream(const char *event, qobj *key, client *c) { notifyKeyspaceEvent(NOTIFY_STREAM, event, key, c->db->id); }

// The IDs of arguments [first, first + n), parsed strictly before anything changes; the
// first eight stay on the stack.
class IDArray {
public:
    IDArray() = default;
    // Not copyable, because m_ids may point into the object itself or own a heap block. A copied
    // pointer would refer to another object's m_static, or the same block would be freed twice.
    IDArray(const IDArray &) = delete;
    IDArray &operator=(const IDArray &) = delete;
    ~IDArray() {
        if (m_ids != m_static) zfree(m_ids);
    }
    // Call this once, before the elements are used: 8 IDs stay in m_static, 9 go to the heap. A
    // count of 0 or less keeps the stack array. A second heap allocation would lose the pointer to
    // the first.
    streamID *reserve(int n) {
        if (n > static_cast<int>(sizeof(m_static) / sizeof(m_static[0])))
            m_ids = static_cast<streamID *>(zmalloc(sizeof(streamID) * n));
        return m_ids;
    }
    streamID &operator[](int i) { return m_ids[i]; }

private:
    streamID m_static[8];
    // Still equal to m_static if nothing was allocated; the destructor tells from this whether
    // there is a block to free.
    streamID *m_ids = m_static;
};

void replyNoGroup(client *c, qobj *key, qobj *group) {
    addReplyErrorFormat(c, "-NOGROUP No such key '%s' or consumer group '%s'", szFromObj(key), szFromObj(group));
}

// Milliseconds from `then` to `now`. Delivery and seen times also come from payloads, which
// may hold any 64-bit value: the difference saturates instead of overflowing.
long long elapsedSince(long long now, long long then) {
    // A subtraction can overflow only if the signs differ, so the sign of then gives the
    // direction. With now 1000 and then LLONG_MIN the result is LLONG_MAX, the longest possible
    // idle time. A result below zero means a time still to come, and the replies that show an idle
    // time turn it into 0.
    long long elapsed;
    if (__builtin_sub_overflow(now, then, &elapsed)) return then < 0 ? LLONG_MAX : LLONG_MIN;
    return elapsed;
}

}  // namespace

// Fetches the stream for writing and adds an empty one to the database if the key is missing. With
// no_create set a missing key is answered with a null instead. After a nullptr the client has its
// reply, so the caller only has to return.
qobj *streamTypeLookupWriteOrCreate(client *c, qobj *key, int no_create) {
    qobj *o = lookupKeyWrite(c->db, key);
    if (checkType(c, o, OBJ_STREAM)) return nullptr;
    if (o == nullptr) {
        if (no_create) {
            addReplyNull(c);
            return nullptr;
        }
        o = createStreamObject();
        dbAdd(c->db, key, o);
    }
    return o;
}

// Option parser shared by XADD and XTRIM, starting at argv[2]. For XADD it stops at the ID and
// returns its index, which is 5 in "XADD k MAXLEN ~ 1000 * f v". If no ID turns up it returns
// argc, and xaddCommand's argument check refuses that. XTRIM uses only whether the result is
// negative. On -1 the error has been sent. args must arrive with its defaults, since the parser
// fills in little more than what was given.
int streamParseAddOrTrimArgsOrReply(client *c, streamAddTrimArgs *args, int xadd) {
    bool fLimitGiven = false;
    int i = 2;
    for (; i < c->argc; i++) {
        const int moreargs = (c->argc - 1) - i;
        const char *opt = szFromObj(c->argv[i]);
        if (xadd && opt[0] == '*' && opt[1] == '\0') {
            break;  // automatic ID
        } else if ((argIs(c->argv[i], "maxlen") || argIs(c->argv[i], "minid")) && moreargs) {
            const bool fMaxlen = argIs(c->argv[i], "maxlen");
            // One trimming option per command: a repeat of the same one is refused as well.
            if (args->trim_strategy != TRIM_STRATEGY_NONE) {
                addReplyError(c, "syntax error, MAXLEN and MINID options at the same time are not compatible");
                return -1;
            }
            args->approx_trim = 0;
            const char *next = szFromObj(c->argv[i + 1]);
            // The operator is consumed only if a threshold follows it. With "MAXLEN ~" at the very
            // end, "~" is itself read as the threshold and fails to parse. In either case argv[i +
            // 1] is the threshold from here on.
            if (moreargs >= 2 && next[0] == '~' && next[1] == '\0') {
                args->approx_trim = 1;
                i++;
            } else if (moreargs >= 2 && next[0] == '=' && next[1] == '\0') {
                i++;
            }
            if (fMaxlen) {
                if (getLongLongFromObjectOrReply(c, c->argv[i + 1], &args->maxlen, nullptr) != C_OK) return -1;
                if (args->maxlen < 0) {
                    addReplyError(c, "The MAXLEN argument must be >= 0.");
                    return -1;
                }
                args->trim_strategy = TRIM_STRATEGY_MAXLEN;
            } else {
                if (streamParseStrictIDOrReply(c, c->argv[i + 1], &args->minid, 0) != 0) return -1;
                args->trim_strategy = TRIM_STRATEGY_MINID;
            }
            i++;
            // Remembered so that the callers can rewrite the command after an approximate trim. In
            // "XTRIM k MAXLEN ~ 1000" this is 4, and the operator stands at 3.
            args->trim_strategy_arg_idx = i;
        } else if (argIs(c->argv[i], "limit") && moreargs) {
            if (getLongLongFromObjectOrReply(c, c->argv[i + 1], &args->limit, nullptr) != C_OK) return -1;
            if (args->limit < 0) {
                addReplyError(c, "The LIMIT argument must be >= 0.");
                return -1;
            }
            fLimitGiven = true;
            i++;
        } else if (xadd && argIs(c->argv[i], "nomkstream")) {
            args->no_mkstream = 1;
        } else if (xadd) {
            // Whatever is not a known option must be the ID in XADD, so a misspelt option is
            // reported as an invalid stream ID. Parsing stops here, because the fields and values
            // that follow may look like options.
            if (streamParseStrictIDOrReply(c, c->argv[i], &args->id, 0) != 0) return -1;
            args->id_given = 1;
            break;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return -1;
        }
    }

    // These checks wait for the end of the loop because options may come in any order: LIMIT may
    // stand before its MAXLEN.
    if (args->limit != 0 && args->trim_strategy == TRIM_STRATEGY_NONE) {
        addReplyError(c, "syntax error, LIMIT cannot be used without specifying a trimming strategy");
        return -1;
    }
    if (!xadd && args->trim_strategy == TRIM_STRATEGY_NONE) {
        addReplyError(c, "syntax error, XTRIM must be called with a trimming strategy");
        return -1;
    }
    // This case has to come before the LIMIT check. A propagated "MAXLEN ~ 1000 LIMIT 50" arrives
    // with "~" rewritten to "=" and LIMIT still in place, a mix that is refused from an ordinary
    // client.
    if ((c->flags & CLIENT_MASTER) || c->id == CLIENT_ID_AOF) {
        // What they replay was made exact where it ran.
        args->limit = 0;
    } else if (fLimitGiven) {
        if (!args->approx_trim) {
            addReplyError(c, "syntax error, LIMIT cannot be used without the special ~ option");
            return -1;
        }
    } else {
        // With "~" and no LIMIT the trim gets a default bound. An exact trim has to reach its
        // threshold and takes 0.
        args->limit = args->approx_trim ? streamApproxTrimLimit() : 0;
    }
    return i;
}

// Turns "~" into "=". idx is the operator's own index, one below the threshold's.
void streamRewriteApproxSpecifier(client *c, int idx) { rewriteClientCommandArgument(c, idx, shared.special_equals); }

// Replaces the threshold with what the trim really reached, so it must run after streamTrim. If
// "MAXLEN ~ 1000" stopped at 1090 entries, the command travels on with 1090; for MINID the new
// threshold is the ID of the first entry left. Together with the "=" operator this makes the
// replay exact.
void streamRewriteTrimArgument(client *c, stream *s, int trim_strategy, int idx) {
    qobj *arg;
    if (trim_strategy == TRIM_STRATEGY_MAXLEN) {
        arg = createStringObjectFromLongLong(static_cast<long long>(s->length));
    } else {
        streamID first_id;
        streamGetEdgeID(s, 1, &first_id);
        arg = createObjectFromStreamID(&first_id);
    }
    rewriteClientCommandArgument(c, idx, arg);
    decrRefCount(arg);
}

// XADD key [NOMKSTREAM] [MAXLEN|MINID [=|~] threshold [LIMIT count]] *|ID field value [...]
void xaddCommand(client *c) {
    // The order matters: first everything is parsed and checked, then the stream is fetched or
    // created, the entry appended and the stream trimmed. Last, argv is rewritten into the form
    // that replicas and the append-only file replay, with the final ID and an exact threshold.
    streamAddTrimArgs parsed;
    const int idpos = streamParseAddOrTrimArgsOrReply(c, &parsed, 1);
    if (idpos < 0) return;
    const int field_pos = idpos + 1;
    // One or more whole field-value pairs must follow the ID. If no ID was found, idpos equals
    // argc and the difference is -1, so this test catches that case too.
    if (c->argc - field_pos < 2 || (c->argc - field_pos) % 2 == 1) {
        addReplyError(c, "wrong number of arguments for XADD");
        return;
    }
    // 0-0 stands for the position before the first entry, so no entry can have it. It is refused
    // before the lookup, which might create the key.
    if (parsed.id_given && parsed.id.ms == 0 && parsed.id.seq == 0) {
        addReplyError(c, "The ID specified in XADD must be greater than 0-0");
        return;
    }
    // Checked before the stream may be created: a refused entry must leave no key behind.
    uint64_t totelelen = 0;
    for (int j = field_pos; j < c->argc; j++) totelelen += stringObjectLen(c->argv[j]);
    if (totelelen > STREAM_ENTRY_MAX_BYTES) {
        addReplyError(c, "Elements are too large to be stored");
        return;
    }

    qobj *o = streamTypeLookupWriteOrCreate(c, c->argv[1], parsed.no_mkstream);
    if (o == nullptr) return;
    stream *s = static_cast<stream *>(ptrFromObj(o));
    // Nothing is greater than kMaxID, so neither a generated nor a given ID could follow it.
    if (isMaxID(s->last_id)) {
        addReplyError(c, "The stream has exhausted the last possible ID, unable to add more items");
        return;
    }

    streamID id;
    // The last argument picks the mode: a pointer stores the entry under that ID, nullptr has one
    // generated. Either way id receives the ID used. On failure errno is read before another call
    // can overwrite it.
    if (streamAppendItem(s, c->argv + field_pos, (c->argc - field_pos) / 2, &id,
                         parsed.id_given ? &parsed.id : nullptr) == -1) {
        if (errno == EDOM)
            addReplyError(c, "The ID specified in XADD is equal or smaller than the target stream top item");
        else
            addReplyError(c, "Elements are too large to be stored");
        return;
    }
    addReplyStreamID(c, &id);
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyStream("xadd", c->argv[1], c);
    g_pserver->dirty++;

    if (parsed.trim_strategy != TRIM_STRATEGY_NONE) {
        // Trimming follows the append, so the new entry already counts towards MAXLEN.
        if (streamTrim(s, &parsed) != 0) notifyStream("xtrim", c->argv[1], c);
        // Done even if nothing was removed here, because under "~" another server might come to a
        // different result.
        if (parsed.approx_trim) {
            // Replicas and the file must trim to the very state trimming left here.
            streamRewriteApproxSpecifier(c, parsed.trim_strategy_arg_idx - 1);
            streamRewriteTrimArgument(c, s, parsed.trim_strategy, parsed.trim_strategy_arg_idx);
        }
    }
    // The ID that was made, not "*" or a missing sequence.
    qobj *idarg = createObjectFromStreamID(&id);
    rewriteClientCommandArgument(c, idpos, idarg);
    decrRefCount(idarg);

    // Has the readers that xreadCommand blocked on this key looked at again;
    // serveClientBlockedOnStream compares their positions with the new last_id.
    signalKeyAsReady(c->db, c->argv[1], OBJ_STREAM);
}

// XTRIM key MAXLEN|MINID [=|~] threshold [LIMIT count]
void xtrimCommand(client *c) {
    // Arguments are parsed before the key is looked up, so a syntax error is reported for a
    // missing key as well. With good arguments a missing key answers 0.
    streamAddTrimArgs parsed;
    if (streamParseAddOrTrimArgsOrReply(c, &parsed, 0) < 0) return;
    qobj *o = lookupKeyWriteOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, OBJ_STREAM)) return;
    stream *s = static_cast<stream *>(ptrFromObj(o));
    const int64_t deleted = streamTrim(s, &parsed);
    // If nothing was removed, dirty is not raised and there is no change to pass on, so the
    // rewrite is needed only in this branch.
    if (deleted != 0) {
        notifyStream("xtrim", c->argv[1], c);
        if (parsed.approx_trim) {
            streamRewriteApproxSpecifier(c, parsed.trim_strategy_arg_idx - 1);
            streamRewriteTrimArgument(c, s, parsed.trim_strategy, parsed.trim_strategy_arg_idx);
        }
        signalModifiedKey(c, c->db, c->argv[1]);
        g_pserver->dirty += deleted;
    }
    addReplyLongLong(c, deleted);
}

// XDEL key ID [ID ...]
void xdelCommand(client *c) {
    qobj *o = lookupKeyWriteOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, OBJ_STREAM)) return;
    stream *s = static_cast<stream *>(ptrFromObj(o));

    const int count = c->argc - 2;
    IDArray ids;
    ids.reserve(count);
    // Every ID is parsed before the first deletion: "XDEL k 1-1 bad" fails with 1-1 still in
    // place.
    for (int j = 0; j < count; j++)
        if (streamParseStrictIDOrReply(c, c->argv[j + 2], &ids[j], 0) != 0) return;

    long long deleted = 0;
    for (int j = 0; j < count; j++) deleted += streamDeleteItem(s, &ids[j]);
    if (deleted != 0) {
        signalModifiedKey(c, c->db, c->argv[1]);
        notifyStream("xdel", c->argv[1], c);
        g_pserver->dirty += deleted;
    }
    addReplyLongLong(c, deleted);
}

// Body of XRANGE and XREVRANGE. The reverse form names the end first, so the two arguments are
// swapped here and rev afterwards only sets the iterator's direction. A missing sequence becomes 0
// at the start and UINT64_MAX at the end, so the range "5 5" covers every entry of millisecond 5.
void xrangeGenericCommand(client *c, int rev) {
    qobj *startarg = rev ? c->argv[3] : c->argv[2];
    qobj *endarg = rev ? c->argv[2] : c->argv[3];
    streamID startid, endid;
    int startex = 0, endex = 0;
    if (streamParseIntervalIDOrReply(c, startarg, &startid, &startex, 0) != 0) return;
    // An exclusive start is turned into an inclusive one by a step to the next ID: "(5-3" becomes
    // 5-4. The step fails on the greatest ID, which has no successor.
    if (startex && streamIncrID(&startid) != 0) {
        addReplyError(c, "invalid start ID for the interval");
        return;
    }
    if (streamParseIntervalIDOrReply(c, endarg, &endid, &endex, UINT64_MAX) != 0) return;
    // The mirror case: "(5-3" as the end becomes 5-2, and 0-0 has no predecessor.
    if (endex && streamDecrID(&endid) != 0) {
        addReplyError(c, "invalid end ID for the interval");
        return;
    }

    long long count = -1;
    for (int j = 4; j < c->argc; j++) {
        const int additional = c->argc - j - 1;
        if (argIs(c->argv[j], "count") && additional >= 1) {
            if (getLongLongFromObjectOrReply(c, c->argv[j + 1], &count, nullptr) != C_OK) return;
            // A negative count becomes 0. This also keeps an explicit -1 apart from the initial
            // -1, which means that COUNT was not given.
            if (count < 0) count = 0;
            j++;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }

    qobj *o = lookupKeyReadOrReply(c, c->argv[1], shared.emptyarray);
    if (o == nullptr || checkType(c, o, OBJ_STREAM)) return;
    stream *s = static_cast<stream *>(ptrFromObj(o));
    // COUNT 0 asks for nothing, but streamReplyWithRange takes 0 as no limit, so it has to be
    // answered here. Below, a COUNT that was not given is passed on as that 0.
    if (count == 0) {
        addReplyNullArray(c);
        return;
    }
    streamReplyWithRange(c, s, &startid, &endid, count == -1 ? 0 : static_cast<size_t>(count), rev, nullptr,
                         nullptr, 0, nullptr);
}

// XRANGE key start end [COUNT count]
void xrangeCommand(client *c) { xrangeGenericCommand(c, 0); }

// XREVRANGE key end start [COUNT count]
void xrevrangeCommand(client *c) { xrangeGenericCommand(c, 1); }

// XLEN key
void xlenCommand(client *c) {
    // A missing key has length 0.
    qobj *o = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, OBJ_STREAM)) return;
    addReplyLongLong(c, static_cast<long long>(streamLength(o)));
}

// XSETID key last-id
void xsetidCommand(client *c) {
    qobj *o = lookupKeyWriteOrReply(c, c->argv[1], shared.nokeyerr);
    if (o == nullptr || checkType(c, o, OBJ_STREAM)) return;
    stream *s = static_cast<stream *>(ptrFromObj(o));
    streamID id;
    if (streamParseStrictIDOrReply(c, c->argv[2], &id, 0) != 0) return;
    // New IDs have to stay above the entries already stored, so the position may not fall below
    // the greatest one present: with a top entry 7-0, 6-0 is refused and 7-0 accepted. An empty
    // stream takes any ID, a lower one included.
    if (s->length > 0) {
        streamID maxid;
        streamLastValidID(s, &maxid);
        if (streamCompareID(&id, &maxid) < 0) {
            addReplyError(c, "The ID specified in XSETID is smaller than the target stream top item");
            return;
        }
    }
    s->last_id = id;
    addReply(c, shared.ok);
    signalModifiedKey(c, c->db, c->argv[1]);
    g_pserver->dirty++;
    notifyStream("xsetid", c->argv[1], c);
}

// XREAD [COUNT count] [BLOCK ms] STREAMS key [key ...] id [id ...]
// XREADGROUP GROUP group consumer [COUNT count] [BLOCK ms] [NOACK] STREAMS key [key ...] id [id ...]
void xreadCommand(client *c) {
    // The two commands are told apart by the length of the name: "xreadgroup" has 10 letters,
    // "xread" has 5. Both go through the same passes: options, then keys, groups and IDs, then
    // serving. Blocking is considered only if no stream could be served.
    const bool xreadgroup = sdslen(szFromObj(c->argv[0])) == 10;
    long long timeout = -1;  // -1: no BLOCK
    long long count = 0;
    int streams_count = 0, streams_arg = 0;
    qobj *groupname = nullptr, *consumername = nullptr;
    int noack = 0;

    for (int i = 1; i < c->argc; i++) {
        const int moreargs = c->argc - i - 1;
        qobj *opt = c->argv[i];
        if (argIs(opt, "block") && moreargs) {
            // A script runs to its end without a pause, so it cannot wait for a key.
            if (c->flags & CLIENT_IS_SCRIPT) {
                addReplyErrorFormat(c, "%s command is not allowed with BLOCK option from scripts",
                                    szFromObj(c->argv[0]));
                return;
            }
            i++;
            if (getTimeoutFromObjectOrReply(c, c->argv[i], &timeout, UNIT_MILLISECONDS) != C_OK) return;
        } else if (argIs(opt, "count") && moreargs) {
            i++;
            if (getLongLongFromObjectOrReply(c, c->argv[i], &count, nullptr) != C_OK) return;
            // Zero or less means no limit here, unlike in XRANGE, where COUNT 0 returns nothing.
            if (count < 0) count = 0;
        } else if (argIs(opt, "streams") && moreargs) {
            // STREAMS ends the options; the rest is the keys followed by as many IDs. In "XREAD
            // STREAMS a b 1-0 2-0" streams_arg is 2 and four arguments remain, so streams_count
            // ends up as 2.
            streams_arg = i + 1;
            streams_count = c->argc - streams_arg;
            if (streams_count % 2 != 0) {
                addReplyError(c, "Unbalanced XREAD list of streams: for each stream key an ID or '$' must be "
                                 "specified.");
                return;
            }
            streams_count /= 2;
            break;
        } else if (argIs(opt, "group") && moreargs >= 2) {
            if (!xreadgroup) {
                addReplyError(c, "The GROUP option is only supported by XREADGROUP. You called XREAD instead.");
                return;
            }
            groupname = c->argv[i + 1];
            consumername = c->argv[i + 2];
            i += 2;
        } else if (argIs(opt, "noack")) {
            if (!xreadgroup) {
                addReplyError(c, "The NOACK option is only supported by XREADGROUP. You called XREAD instead.");
                return;
            }
            noack = 1;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }
    // STREAMS was not found. Position 0 holds the command name, so 0 cannot be a real start of the
    // keys.
    if (streams_arg == 0) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    if (xreadgroup && groupname == nullptr) {
        addReplyError(c, "Missing GROUP option for XREADGROUP");
        return;
    }
    // Only what delivery generates travels on (XCLAIMs, XGROUP SETID / CREATECONSUMER).
    preventCommandPropagation(c);

    IDArray ids;
    ids.reserve(streams_count);
    std::unique_ptr<streamCG *[]> groups;
    // After the next loop each groups[i] is set, or the command has returned with an error.
    // Without a group the array is not allocated, and later "if (groups)" is the test for
    // XREADGROUP.
    if (groupname != nullptr) groups = std::make_unique<streamCG *[]>(streams_count);

    // i walks the IDs, and the key of each stands streams_count places before it: with two streams
    // from argv[2] on, i = 4 belongs to argv[2] and gets id_idx 0. All streams are checked in this
    // pass before any is read, so an error cannot follow a half-built reply or a delivery already
    // made.
    for (int i = streams_arg + streams_count; i < c->argc; i++) {
        const int id_idx = i - streams_arg - streams_count;
        qobj *key = c->argv[i - streams_count];
        // XREADGROUP changes the group: a write lookup.
        qobj *o = xreadgroup ? lookupKeyWrite(c->db, key) : lookupKeyRead(c->db, key);
        if (checkType(c, o, OBJ_STREAM)) return;
        streamCG *group = nullptr;
        if (groupname != nullptr) {
            if (o == nullptr || (group = streamLookupCG(static_cast<stream *>(ptrFromObj(o)), szFromObj(groupname))) ==
                                    nullptr) {
                addReplyErrorFormat(c, "-NOGROUP No such key '%s' or consumer group '%s' in XREADGROUP with GROUP "
                                       "option",
                                    szFromObj(key), szFromObj(groupname));
                return;
            }
            groups[id_idx] = group;
        }
        const sds idtext = szFromObj(c->argv[i]);
        if (strcmp(idtext, "$") == 0) {
            if (xreadgroup) {
                addReplyError(c, "The $ ID is meaningless in the context of XREADGROUP: you want to read the history "
                                 "of this consumer by specifying a proper ID, or use the > ID to get new messages. "
                                 "The $ ID would just return an empty result set.");
                return;
            }
            // "$" is fixed to the top as it is now, so a blocked client wakes only for what is
            // added later. A missing key counts as 0-0, which makes its first entry new.
            ids[id_idx] = o != nullptr ? static_cast<stream *>(ptrFromObj(o))->last_id : streamID{0, 0};
            continue;
        } else if (strcmp(idtext, ">") == 0) {
            if (!xreadgroup) {
                addReplyError(c, "The > ID can be specified only when calling XREADGROUP using the GROUP <group> "
                                 "<consumer> option.");
                return;
            }
            // kMaxID doubles as the mark for ">", which the serving loop recognises with isMaxID.
            // The actual position comes from the group at that point.
            ids[id_idx] = kMaxID;  // new entries only
            continue;
        }
        if (streamParseStrictIDOrReply(c, c->argv[i], &ids[id_idx], 0) != 0) return;
    }

    // Serve at once what can be served.
    replyDeferred arraylen_ptr;
    // arraylen_ptr is set by the first stream that has something to serve, so an arraylen of 0
    // also means that no reply has been started.
    long arraylen = 0;
    for (int i = 0; i < streams_count; i++) {
        qobj *key = c->argv[streams_arg + i];
        qobj *o = xreadgroup ? lookupKeyWrite(c->db, key) : lookupKeyRead(c->db, key);
        // Nothing to serve from a missing key, but XREAD can still block on it. For a group the
        // pass above has already refused such a key.
        if (o == nullptr) continue;
        stream *s = static_cast<stream *>(ptrFromObj(o));
        streamID *gt = &ids[i];
        bool fServe = false, fHistory = false;
        if (groups) {
            // kMaxID asks for entries beyond the group's position and is served only if the stream
            // holds one. Any other ID asks for the consumer's history, which is answered at once
            // even if it is empty, so a history read does not block.
            if (isMaxID(*gt)) {
                if (s->length != 0) {
                    streamID maxid;
                    // Compares with the greatest entry still present. s->last_id can lie above it
                    // after deletions or an XSETID.
                    streamLastValidID(s, &maxid);
                    if (streamCompareID(&maxid, &groups[i]->last_id) > 0) {
                        fServe = true;
                        *gt = groups[i]->last_id;
                    }
                }
            } else {
                fServe = fHistory = true;
            }
        } else if (s->length != 0) {
            streamID maxid;
            streamLastValidID(s, &maxid);
            fServe = streamCompareID(&maxid, gt) > 0;
        }
        if (!fServe) continue;

        if (arraylen == 0) arraylen_ptr = addReplyDeferredLen(c);
        arraylen++;
        // The given ID is exclusive, so reading starts one above it. The step cannot overflow: gt
        // is either below an existing entry or, for history, known not to be kMaxID.
        streamID start = *gt;
        streamIncrID(&start);
        // RESP2 has no maps, so each stream is a two-element array of key and entries. In RESP3
        // the two are a key and a value of one map, whose length is set after the loop.
        if (c->qsp == 2) addReplyArrayLen(c, 2);
        addReplyBulk(c, key);

        streamConsumer *consumer = nullptr;
        if (groups) {
            int created = 0;
            consumer = streamLookupConsumer(groups[i], szFromObj(consumername), SLC_DEFAULT, &created);
            // Without NACKs no XCLAIM creates the consumer on the other side.
            if (created && noack) streamPropagateConsumerCreation(c, key, groupname, consumer->name);
        }
        int flags = 0;
        if (noack) flags |= STREAM_RWR_NOACK;
        if (fHistory) flags |= STREAM_RWR_HISTORY;
        streamPropInfo spi = {key, groupname};
        // With no end, reading goes on to the end of the stream or until count entries are sent.
        // spi supplies the names for the commands that the delivery propagates, and without a
        // group it is not used.
        streamReplyWithRange(c, s, &start, nullptr, static_cast<size_t>(count), 0, groups ? groups[i] : nullptr,
                             consumer, flags, &spi);
        if (groups) {
            // A group read changes the value, a history read included: it refreshes delivery times
            // and counts.
            signalModifiedKey(c, c->db, key);
            g_pserver->dirty++;
        }
    }
    if (arraylen != 0) {
        if (c->qsp == 2)
            setDeferredArrayLen(c, arraylen_ptr, arraylen);
        else
            setDeferredMapLen(c, arraylen_ptr, arraylen);
        return;
    }

    // A timeout still at -1 means that BLOCK was not given. Without it, and for a client marked
    // CLIENT_NO_BLOCKING, the answer is the null array at the end.
    if (timeout != -1 && !(c->flags & CLIENT_NO_BLOCKING)) {
        // The IDs go along with the keys, one position for each; serveClientBlockedOnStream gets
        // them back as bki->stream_id.
        blockForKeys(c, BLOCKED_STREAM, c->argv + streams_arg, streams_count, timeout, nullptr, nullptr, &ids[0]);
        // Served later in batches; an unbounded read would stall the serving thread.
        c->bpop.xread_count = count != 0 ? static_cast<long>(count) : 1000;
        if (groupname != nullptr) {
            // The names come from this command's argv but are needed when the client is served
            // later, so the blocked state takes its own references.
            incrRefCount(groupname);
            incrRefCount(consumername);
            c->bpop.xread_group = groupname;
            c->bpop.xread_consumer = consumername;
            c->bpop.xread_group_noack = noack;
        } else {
            c->bpop.xread_group = nullptr;
            c->bpop.xread_consumer = nullptr;
            c->bpop.xread_group_noack = 0;
        }
        return;
    }
    addReplyNullArray(c);
}

// Answers a client that xreadCommand blocked, after key has changed. It either leaves the client
// waiting without a reply, or sends entries or an error and unblocks it. The reply covers this one
// stream, even if the client waits on several. key must be among those it is blocked on, which the
// assertion checks.
void serveClientBlockedOnStream(client *receiver, qobj *key, stream *s) {
    bkinfo *bki = static_cast<bkinfo *>(dictFetchValue(receiver->bpop.keys, key));
    serverAssert(bki != nullptr);
    streamID *gt = &bki->stream_id;
    streamCG *group = nullptr;
    if (receiver->bpop.xread_group != nullptr) {
        // Looked up again by name, because the group may have been destroyed during the wait, or
        // destroyed and created anew.
        group = streamLookupCG(s, szFromObj(receiver->bpop.xread_group));
        if (group == nullptr) {
            addReplyError(receiver, "-NOGROUP the consumer group this client was blocked on no longer exists");
            unblockClient(receiver);
            return;
        }
        *gt = group->last_id;
    }
    // For a group the position was just read afresh, since a consumer served earlier may already
    // have taken the new entries. In that case this client goes on waiting.
    if (streamCompareID(&s->last_id, gt) <= 0) return;

    const long long start_us = ustime();
    // gt is below s->last_id at this point, so the step cannot overflow.
    streamID start = *gt;
    streamIncrID(&start);
    streamConsumer *consumer = nullptr;
    const int noack = receiver->bpop.xread_group_noack;
    if (group != nullptr) {
        int created = 0;
        consumer = streamLookupConsumer(group, szFromObj(receiver->bpop.xread_consumer), SLC_DEFAULT, &created);
        if (created && noack) streamPropagateConsumerCreation(receiver, key, receiver->bpop.xread_group, consumer->name);
    }
    // The same shape as an immediate XREAD reply, except that the length is known beforehand: one
    // stream.
    if (receiver->qsp == 2) {
        addReplyArrayLen(receiver, 1);
        addReplyArrayLen(receiver, 2);
    } else {
        addReplyMapLen(receiver, 1);
    }
    addReplyBulk(receiver, key);
    streamPropInfo spi = {key, receiver->bpop.xread_group};
    streamReplyWithRange(receiver, s, &start, nullptr, static_cast<size_t>(receiver->bpop.xread_count), 0, group,
                         consumer, noack ? STREAM_RWR_NOACK : 0, &spi);
    if (group != nullptr) {
        signalModifiedKey(receiver, receiver->db, key);
        g_pserver->dirty++;
    }
    updateStatsOnUnblock(receiver, 0, ustime() - start_us);
    // Comes last, because the steps above still read the group, consumer and count from
    // receiver->bpop.
    unblockClient(receiver);
}

// XGROUP CREATE|SETID|DESTROY|CREATECONSUMER|DELCONSUMER|HELP ...
void xgroupCommand(client *c) {
    static const char *const help[] = {
        "CREATE <key> <groupname> <id|$> [option]",
        "    Create a new consumer group. Options are:",
        "    * MKSTREAM",
        "      Create the empty stream if it does not exist.",
        "CREATECONSUMER <key> <groupname> <consumer>",
        "    Create a new consumer in the specified group.",
        "DELCONSUMER <key> <groupname> <consumer>",
        "    Remove the specified consumer.",
        "DESTROY <key> <groupname>    Remove the specified group.",
        "SETID <key> <groupname> <id|$>",
        "    Set the current group ID.",
        nullptr,
    };
    // The checks shared by the subcommands come first, and the branches below rely on them: s is
    // set except in a CREATE with MKSTREAM, and cg is set for SETID, CREATECONSUMER and
    // DELCONSUMER. DESTROY has to test cg itself.
    qobj *o = nullptr;
    stream *s = nullptr;
    streamCG *cg = nullptr;
    sds grpname = nullptr;
    const char *opt = szFromObj(c->argv[1]);
    bool mkstream = false;

    // MKSTREAM must be known before the lookup, which otherwise refuses a missing key.
    if (c->argc == 6 && !strcasecmp(opt, "CREATE")) {
        if (!argIs(c->argv[5], "MKSTREAM")) {
            addReplySubcommandSyntaxError(c);
            return;
        }
        mkstream = true;
    }
    // The subcommands that name a key and a group have at least four arguments. HELP has two and
    // skips the lookup.
    if (c->argc >= 4) {
        o = lookupKeyWrite(c->db, c->argv[2]);
        if (checkType(c, o, OBJ_STREAM)) return;
        if (o != nullptr) {
            s = static_cast<stream *>(ptrFromObj(o));
            grpname = szFromObj(c->argv[3]);
            cg = streamLookupCG(s, grpname);
        }
        if (s == nullptr && !mkstream) {
            addReplyError(c, "The XGROUP subcommand requires the key to exist. Note that for CREATE you may want "
                             "to use the MKSTREAM option to create an empty stream automatically.");
            return;
        }
        if (cg == nullptr && (!strcasecmp(opt, "SETID") || !strcasecmp(opt, "CREATECONSUMER") ||
                              !strcasecmp(opt, "DELCONSUMER"))) {
            addReplyErrorFormat(c, "-NOGROUP No such consumer group '%s' for key name '%s'", szFromObj(c->argv[3]),
                                szFromObj(c->argv[2]));
            return;
        }
    }

    if (!strcasecmp(opt, "CREATE") && (c->argc == 5 || c->argc == 6)) {
        streamID id;
        if (!strcmp(szFromObj(c->argv[4]), "$")) {
            // A stream that is yet to be created has no last ID, so "$" means 0-0.
            id = s != nullptr ? s->last_id : streamID{0, 0};
        } else if (streamParseStrictIDOrReply(c, c->argv[4], &id, 0) != 0) {
            return;
        }
        // Created only after the ID has parsed, so a bad ID leaves no key behind. By the check
        // above, s can be nullptr here only with MKSTREAM.
        if (s == nullptr) {
            serverAssert(mkstream);
            o = createStreamObject();
            dbAdd(c->db, c->argv[2], o);
            s = static_cast<stream *>(ptrFromObj(o));
        }
        // The group starts at id, so entries above it are the ones to be delivered. A taken name
        // gives nullptr; a stream created just above has no groups yet and cannot run into this.
        streamCG *created = streamCreateCG(s, szFromObj(c->argv[3]), sdslen(szFromObj(c->argv[3])), &id);
        if (created == nullptr) {
            addReplyError(c, "-BUSYGROUP Consumer Group name already exists");
            return;
        }
        addReply(c, shared.ok);
        signalModifiedKey(c, c->db, c->argv[2]);
        g_pserver->dirty++;
        notifyStream("xgroup-create", c->argv[2], c);
    } else if (!strcasecmp(opt, "SETID") && c->argc == 5) {
        streamID id;
        if (!strcmp(szFromObj(c->argv[4]), "$")) {
            id = s->last_id;
        } else if (streamParseIDOrReply(c, c->argv[4], &id, 0) != 0) {
            return;
        }
        // The position may also move back. Entries still pending are then delivered again, and
        // streamReplyWithRange reuses their records for the new reader.
        cg->last_id = id;
        addReply(c, shared.ok);
        signalModifiedKey(c, c->db, c->argv[2]);
        g_pserver->dirty++;
        notifyStream("xgroup-setid", c->argv[2], c);
    } else if (!strcasecmp(opt, "DESTROY") && c->argc == 4) {
        if (cg == nullptr) {
            addReply(c, shared.czero);
            return;
        }
        // The group leaves the tree before it is freed, so the tree does not keep a dangling
        // pointer.
        raxRemove(s->cgroups, reinterpret_cast<unsigned char *>(grpname), sdslen(grpname), nullptr);
        streamFreeCG(cg);
        addReply(c, shared.cone);
        signalModifiedKey(c, c->db, c->argv[2]);
        g_pserver->dirty++;
        notifyStream("xgroup-destroy", c->argv[2], c);
        // Readers blocked on this group learn that it is gone.
        signalKeyAsReady(c->db, c->argv[2], OBJ_STREAM);
    } else if (!strcasecmp(opt, "CREATECONSUMER") && c->argc == 5) {
        int created = 0;
        streamLookupConsumer(cg, szFromObj(c->argv[4]), SLC_NO_REFRESH, &created);
        // A consumer that already existed is no change: the reply is 0, and there is neither an
        // event nor anything to propagate.
        if (created) {
            signalModifiedKey(c, c->db, c->argv[2]);
            g_pserver->dirty++;
            notifyStream("xgroup-createconsumer", c->argv[2], c);
        }
        addReplyLongLong(c, created);
    } else if (!strcasecmp(opt, "DELCONSUMER") && c->argc == 5) {
        const uint64_t pending = streamDelConsumer(cg, szFromObj(c->argv[4]));
        addReplyLongLong(c, static_cast<long long>(pending));
        signalModifiedKey(c, c->db, c->argv[2]);
        g_pserver->dirty++;
        notifyStream("xgroup-delconsumer", c->argv[2], c);
    } else if (c->argc == 2 && !strcasecmp(opt, "HELP")) {
        addReplyHelp(c, help);
    } else {
        addReplySubcommandSyntaxError(c);
    }
}

// XACK key group ID [ID ...]
void xackCommand(client *c) {
    // A write lookup: acknowledging changes the value (and must not touch a snapshot's copy).
    qobj *o = lookupKeyWrite(c->db, c->argv[1]);
    if (checkType(c, o, OBJ_STREAM)) return;
    streamCG *group = nullptr;
    if (o != nullptr) group = streamLookupCG(static_cast<stream *>(ptrFromObj(o)), szFromObj(c->argv[2]));
    // A missing key or group answers 0 and not an error, and the IDs are not looked at in that
    // case.
    if (group == nullptr) {
        addReply(c, shared.czero);
        return;
    }

    const int count = c->argc - 3;
    IDArray ids;
    ids.reserve(count);
    // Parsed in full first, so one bad ID means that nothing is acknowledged.
    for (int j = 0; j < count; j++)
        if (streamParseStrictIDOrReply(c, c->argv[j + 3], &ids[j], 0) != 0) return;

    long long acknowledged = 0;
    for (int j = 0; j < count; j++) {
        unsigned char buf[sizeof(streamID)];
        streamEncodeID(buf, &ids[j]);
        // raxFind signals a missing key with raxNotFound, not with nullptr. An ID given twice is
        // found only the first time, so it counts once.
        void *found = raxFind(group->pel, buf, sizeof(buf));
        if (found == raxNotFound) continue;
        auto *nack = static_cast<streamNACK *>(found);
        // Both trees hold the same pointer, so both have to drop it before the record is freed.
        raxRemove(group->pel, buf, sizeof(buf), nullptr);
        if (nack->consumer != nullptr) raxRemove(nack->consumer->pel, buf, sizeof(buf), nullptr);
        streamFreeNACK(nack);
        acknowledged++;
        g_pserver->dirty++;
    }
    if (acknowledged != 0) signalModifiedKey(c, c->db, c->argv[1]);
    addReplyLongLong(c, acknowledged);
}

// XPENDING key group [[IDLE min-idle-time] start end count [consumer]]
void xpendingCommand(client *c) {
    // Three arguments ask for the summary. The list form has 6 with start, end and count, 7 with a
    // consumer, and IDLE with its value adds two more, which gives at most 9.
    const bool justinfo = c->argc == 3;
    qobj *key = c->argv[1];
    qobj *groupname = c->argv[2];
    qobj *consumername = nullptr;
    streamID startid = {0, 0}, endid = kMaxID;
    long long count = 0, minidle = 0;

    if (c->argc != 3 && (c->argc < 6 || c->argc > 9)) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    // The range is parsed before the key is read, so shape errors come first.
    if (c->argc >= 6) {
        int startidx = 3;
        // argv[4] exists because argc is at least 6 here. IDLE moves the range two places on, so
        // argc must reach 8 before argv[startidx + 2], then argv[7], may be read.
        if (argIs(c->argv[3], "IDLE")) {
            if (getLongLongFromObjectOrReply(c, c->argv[4], &minidle, nullptr) != C_OK) return;
            if (c->argc < 8) {
                addReplyErrorObject(c, shared.syntaxerr);
                return;
            }
            startidx += 2;
        }
        if (getLongLongFromObjectOrReply(c, c->argv[startidx + 2], &count, nullptr) != C_OK) return;
        if (count < 0) count = 0;
        int startex = 0, endex = 0;
        if (streamParseIntervalIDOrReply(c, c->argv[startidx], &startid, &startex, 0) != 0) return;
        if (startex && streamIncrID(&startid) != 0) {
            addReplyError(c, "invalid start ID for the interval");
            return;
        }
        if (streamParseIntervalIDOrReply(c, c->argv[startidx + 1], &endid, &endex, UINT64_MAX) != 0) return;
        if (endex && streamDecrID(&endid) != 0) {
            addReplyError(c, "invalid end ID for the interval");
            return;
        }
        if (startidx + 3 < c->argc) consumername = c->argv[startidx + 3];
    }

    qobj *o = lookupKeyRead(c->db, key);
    if (checkType(c, o, OBJ_STREAM)) return;
    streamCG *group = o != nullptr ? streamLookupCG(static_cast<stream *>(ptrFromObj(o)), szFromObj(groupname)) : nullptr;
    if (group == nullptr) {
        replyNoGroup(c, key, groupname);
        return;
    }

    if (justinfo) {
        // The summary has four elements: the number pending, the smallest and the greatest pending
        // ID, and the consumers with their counts. With nothing pending the last three are nulls,
        // so the shape stays the same.
        addReplyArrayLen(c, 4);
        addReplyLongLong(c, static_cast<long long>(raxSize(group->pel)));
        if (raxSize(group->pel) == 0) {
            addReplyNull(c);
            addReplyNull(c);
            addReplyNullArray(c);
            return;
        }
        raxIterator ri;
        raxStart(&ri, group->pel);
        streamID edge;
        // The tree is ordered by ID, so its first and last keys are the two ends. It is not empty
        // here, so both raxNext calls find a key.
        raxSeek(&ri, "^", nullptr, 0);
        raxNext(&ri);
        streamDecodeID(ri.key, &edge);
        addReplyStreamID(c, &edge);
        raxSeek(&ri, "$", nullptr, 0);
        raxNext(&ri);
        streamDecodeID(ri.key, &edge);
        addReplyStreamID(c, &edge);
        raxStop(&ri);

        replyDeferred arraylen_ptr = addReplyDeferredLen(c);
        long arraylen = 0;
        raxStart(&ri, group->consumers);
        raxSeek(&ri, "^", nullptr, 0);
        while (raxNext(&ri)) {
            const auto *consumer = static_cast<const streamConsumer *>(ri.data);
            // Consumers with nothing pending are left out, which is why the array's length is
            // known only after the walk.
            if (raxSize(consumer->pel) == 0) continue;
            addReplyArrayLen(c, 2);
            addReplyBulkCBuffer(c, ri.key, ri.key_len);
            addReplyBulkLongLong(c, static_cast<long long>(raxSize(consumer->pel)));
            arraylen++;
        }
        raxStop(&ri);
        setDeferredArrayLen(c, arraylen_ptr, arraylen);
        return;
    }

    rax *pel = group->pel;
    if (consumername != nullptr) {
        // The key came from a read lookup, so this must not change the value: an unknown consumer
        // is not created but gives an empty list.
        streamConsumer *consumer =
            streamLookupConsumer(group, szFromObj(consumername), SLC_NO_CREATE | SLC_NO_REFRESH, nullptr);
        if (consumer == nullptr) {
            addReply(c, shared.emptyarray);
            return;
        }
        // The consumer's tree holds the same records as the group's, only fewer of them, so the
        // loop below can walk either.
        pel = consumer->pel;
    }
    unsigned char startkey[sizeof(streamID)], endkey[sizeof(streamID)];
    streamEncodeID(startkey, &startid);
    streamEncodeID(endkey, &endid);
    const long long now = mstime();
    raxIterator ri;
    raxStart(&ri, pel);
    raxSeek(&ri, ">=", startkey, sizeof(startkey));
    replyDeferred arraylen_ptr = addReplyDeferredLen(c);
    long arraylen = 0;
    // count is tested before the iterator moves, so COUNT 0 gives an empty list. It falls only for
    // entries that are sent; those skipped as not idle enough do not use it up.
    while (count != 0 && raxNext(&ri) && memcmp(ri.key, endkey, ri.key_len) <= 0) {
        const auto *nack = static_cast<const streamNACK *>(ri.data);
        const long long idle = elapsedSince(now, nack->delivery_time);
        if (minidle != 0 && idle < minidle) continue;
        serverAssert(nack->consumer != nullptr);
        arraylen++;
        count--;
        addReplyArrayLen(c, 4);
        streamID id;
        streamDecodeID(ri.key, &id);
        addReplyStreamID(c, &id);
        addReplyBulkCBuffer(c, nack->consumer->name, sdslen(nack->consumer->name));
        // A delivery time ahead of the clock gives a negative value, which is shown as 0.
        addReplyLongLong(c, idle < 0 ? 0 : idle);
        addReplyLongLong(c, static_cast<long long>(nack->delivery_count));
    }
    raxStop(&ri);
    setDeferredArrayLen(c, arraylen_ptr, arraylen);
}

// XCLAIM key group consumer min-idle-time ID [ID ...] [IDLE ms] [TIME ms] [RETRYCOUNT n] [FORCE] [JUSTID]
// [LASTID id]
void xclaimCommand(client *c) {
    // Hands pending entries to another consumer. Each claimed entry changes its record in the two
    // trees, is added to the reply and is propagated as an XCLAIM of its own with absolute values;
    // the command as received is not propagated.
    qobj *o = lookupKeyWrite(c->db, c->argv[1]);
    if (checkType(c, o, OBJ_STREAM)) return;
    stream *s = o != nullptr ? static_cast<stream *>(ptrFromObj(o)) : nullptr;
    streamCG *group = s != nullptr ? streamLookupCG(s, szFromObj(c->argv[2])) : nullptr;
    if (group == nullptr) {
        replyNoGroup(c, c->argv[1], c->argv[2]);
        return;
    }

    long long minidle;
    if (getLongLongFromObjectOrReply(c, c->argv[4], &minidle, "Invalid min-idle-time argument for XCLAIM") != C_OK)
        return;
    // 0 switches the idle test in the loop off, and negative values are treated the same way.
    if (minidle < 0) minidle = 0;

    // Every ID first, then the options: nothing changes before all of it parsed.
    IDArray ids;
    ids.reserve(c->argc - 5);
    int j = 5;
    // Nothing marks the end of the IDs: the first argument that does not parse as one ends the
    // list, and no error is sent because the client is passed as nullptr. In "XCLAIM k g c 0 1-1
    // 2-2 FORCE" j stops at 7 and last_id_arg is 6. A mistyped ID is therefore reported as an
    // unrecognized option.
    for (; j < c->argc; j++)
        if (streamParseStrictIDOrReply(nullptr, c->argv[j], &ids[j - 5], 0) != 0) break;
    const int last_id_arg = j - 1;

    const long long now = mstime();
    long long deliverytime = -1, retrycount = -1;
    bool force = false, justid = false;
    streamID last_id = {0, 0};
    for (; j < c->argc; j++) {
        const int moreargs = (c->argc - 1) - j;
        qobj *opt = c->argv[j];
        if (argIs(opt, "FORCE")) {
            force = true;
        } else if (argIs(opt, "JUSTID")) {
            justid = true;
        } else if (argIs(opt, "IDLE") && moreargs) {
            // IDLE is converted into a delivery time: with now at 10000, IDLE 3000 gives 7000.
            // TIME writes the same variable, so the later of the two options wins.
            j++;
            long long idle;
            if (getLongLongFromObjectOrReply(c, c->argv[j], &idle, "Invalid IDLE option argument for XCLAIM") != C_OK)
                return;
            // A time that does not fit is as useless as a future one: now.
            if (__builtin_sub_overflow(now, idle, &deliverytime)) deliverytime = now;
        } else if (argIs(opt, "TIME") && moreargs) {
            j++;
            if (getLongLongFromObjectOrReply(c, c->argv[j], &deliverytime, "Invalid TIME option argument for XCLAIM") !=
                C_OK)
                return;
        } else if (argIs(opt, "RETRYCOUNT") && moreargs) {
            j++;
            if (getLongLongFromObjectOrReply(c, c->argv[j], &retrycount,
                                             "Invalid RETRYCOUNT option argument for XCLAIM") != C_OK)
                return;
        } else if (argIs(opt, "LASTID") && moreargs) {
            j++;
            if (streamParseStrictIDOrReply(c, c->argv[j], &last_id, 0) != 0) return;
        } else {
            addReplyErrorFormat(c, "Unrecognized XCLAIM option '%s'", szFromObj(opt));
            return;
        }
    }
    // Covers the initial -1, when neither IDLE nor TIME was given, as well as negative times and
    // times ahead of the clock.
    if (deliverytime < 0 || deliverytime > now) deliverytime = now;

    bool propagate_last_id = false;
    // LASTID only moves the group forward. Without the option last_id is 0-0, which is not greater
    // than any position.
    if (streamCompareID(&last_id, &group->last_id) > 0) {
        group->last_id = last_id;
        propagate_last_id = true;
    }

    replyDeferred arraylen_ptr = addReplyDeferredLen(c);
    long arraylen = 0;
    streamConsumer *consumer = nullptr;
    for (int k = 5; k <= last_id_arg; k++) {
        streamID id = ids[k - 5];
        unsigned char buf[sizeof(streamID)];
        streamEncodeID(buf, &id);
        auto *nack = static_cast<streamNACK *>(raxFind(group->pel, buf, sizeof(buf)));
        bool fForced = false;
        if (nack == raxNotFound) {
            if (!force) continue;
            // Only an ID the stream still holds becomes pending.
            streamIterator it;
            streamIteratorStart(&it, s, &id, &id, 0);
            streamID found_id;
            int64_t numfields;
            const int found = streamIteratorGetID(&it, &found_id, &numfields);
            streamIteratorStop(&it);
            if (!found) continue;
            // The new record enters the group's tree without an owner. The steps below must give
            // it one in the same pass, because xpendingCommand asserts that each record has a
            // consumer. fForced exempts it from the idle test, as it was only just made.
            nack = streamCreateNACK(nullptr);
            raxInsert(group->pel, buf, sizeof(buf), nack, nullptr);
            fForced = true;
        }
        if (minidle != 0 && !fForced && nack->consumer != nullptr && elapsedSince(now, nack->delivery_time) < minidle)
            continue;

        // Looked up when the first entry is really claimed, so a claim that matches nothing does
        // not create the consumer.
        if (consumer == nullptr) consumer = streamLookupConsumer(group, szFromObj(c->argv[3]), SLC_DEFAULT, nullptr);
        // The old owner's tree comes first, while nack->consumer still names it. If the claimant
        // already owns the entry, neither tree is touched and only time and count change.
        if (nack->consumer != consumer && nack->consumer != nullptr)
            raxRemove(nack->consumer->pel, buf, sizeof(buf), nullptr);
        nack->delivery_time = deliverytime;
        // RETRYCOUNT sets the count outright. Otherwise a claim counts as one more delivery,
        // except with JUSTID, which sends no content.
        if (retrycount >= 0)
            nack->delivery_count = static_cast<uint64_t>(retrycount);
        else if (!justid)
            nack->delivery_count++;
        if (nack->consumer != consumer) {
            raxInsert(consumer->pel, buf, sizeof(buf), nack, nullptr);
            nack->consumer = consumer;
        }

        arraylen++;
        // An entry that has gone from the stream is claimed all the same; without JUSTID a null
        // takes its place in the reply.
        if (justid) {
            addReplyStreamID(c, &id);
        } else if (streamReplyWithRange(c, s, &id, &id, 1, 0, nullptr, nullptr, STREAM_RWR_RAWENTRIES, nullptr) ==
                   0) {
            addReplyNull(c);
        }
        streamPropagateXCLAIM(c, c->argv[1], group, c->argv[2], c->argv[k], nack);
        propagate_last_id = false;  // the XCLAIM carries LASTID
        g_pserver->dirty++;
    }
    // Still true only if no entry was claimed, so the group's new position needs a command of its
    // own.
    if (propagate_last_id) {
        streamPropagateGroupID(c, c->argv[1], group, c->argv[2]);
        g_pserver->dirty++;
    }
    setDeferredArrayLen(c, arraylen_ptr, arraylen);
    if (arraylen != 0 || propagate_last_id) signalModifiedKey(c, c->db, c->argv[1]);
    // The commands sent above already describe the result. The original depends on the clock and
    // on idle times, and a replay could decide differently.
    preventCommandPropagation(c);
}

// XAUTOCLAIM key group consumer min-idle-time start [COUNT count] [JUSTID]
void xautoclaimCommand(client *c) {
    // Claims by a walk over the group's pending list instead of by named IDs. The reply holds the
    // ID to continue from and the claimed entries, so a client can go through a long list in
    // several calls until that ID comes back as 0-0.
    qobj *o = lookupKeyWrite(c->db, c->argv[1]);
    long long minidle;
    if (getLongLongFromObjectOrReply(c, c->argv[4], &minidle, "Invalid min-idle-time argument for XAUTOCLAIM") !=
        C_OK)
        return;
    if (minidle < 0) minidle = 0;
    streamID startid;
    int startex = 0;
    if (streamParseIntervalIDOrReply(c, c->argv[5], &startid, &startex, 0) != 0) return;
    if (startex && streamIncrID(&startid) != 0) {
        addReplyError(c, "invalid start ID for the interval");
        return;
    }
    // Used when COUNT is not given; the walk then looks at no more than 1000 entries.
    long count = 100;
    bool justid = false;
    for (int j = 6; j < c->argc; j++) {
        const int moreargs = (c->argc - 1) - j;
        if (argIs(c->argv[j], "COUNT") && moreargs) {
            if (getRangeLongFromObjectOrReply(c, c->argv[j + 1], 1, LONG_MAX, &count, "COUNT must be > 0") != C_OK)
                return;
            j++;
        } else if (argIs(c->argv[j], "JUSTID")) {
            justid = true;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }
    // Tested after the options, so argument errors are reported ahead of a wrong type or a missing
    // group.
    if (checkType(c, o, OBJ_STREAM)) return;
    stream *s = o != nullptr ? static_cast<stream *>(ptrFromObj(o)) : nullptr;
    streamCG *group = s != nullptr ? streamLookupCG(s, szFromObj(c->argv[2])) : nullptr;
    if (group == nullptr) {
        replyNoGroup(c, c->argv[1], c->argv[2]);
        return;
    }

    // The walk's bound: ten entries looked at per one claimed, saturating.
    long long attempts = saturatingProduct(count, 10);
    unsigned char startkey[sizeof(streamID)];
    streamEncodeID(startkey, &startid);

    addReplyArrayLen(c, 2);
    // Two placeholders in the order of the reply. Both values are known only after the walk, and
    // they may be filled in any order.
    replyDeferred endid_ptr = addReplyDeferredLen(c);
    replyDeferred arraylen_ptr = addReplyDeferredLen(c);
    long arraylen = 0;
    const long long now = mstime();
    streamConsumer *consumer = nullptr;
    raxIterator ri;
    raxStart(&ri, group->pel);
    raxSeek(&ri, ">=", startkey, sizeof(startkey));
    // Both bounds are tested before raxNext, so if one of them ends the loop, the iterator still
    // stands on the last entry looked at. An entry that is not idle long enough uses up an attempt
    // but not count.
    while (attempts-- > 0 && count != 0 && raxNext(&ri)) {
        auto *nack = static_cast<streamNACK *>(ri.data);
        if (minidle != 0 && elapsedSince(now, nack->delivery_time) < minidle) continue;

        if (consumer == nullptr) consumer = streamLookupConsumer(group, szFromObj(c->argv[3]), SLC_DEFAULT, nullptr);
        // Only the consumers' trees change in this loop. The group's tree, over which ri walks,
        // keeps its keys, so the iterator stays valid.
        if (nack->consumer != consumer && nack->consumer != nullptr)
            raxRemove(nack->consumer->pel, ri.key, ri.key_len, nullptr);
        nack->delivery_time = now;
        if (!justid) nack->delivery_count++;
        if (nack->consumer != consumer) {
            raxInsert(consumer->pel, ri.key, ri.key_len, nack, nullptr);
            nack->consumer = consumer;
        }

        streamID id;
        streamDecodeID(ri.key, &id);
        if (justid) {
            addReplyStreamID(c, &id);
        } else if (streamReplyWithRange(c, s, &id, &id, 1, 0, nullptr, nullptr, STREAM_RWR_RAWENTRIES, nullptr) ==
                   0) {
            addReplyNull(c);
        }
        arraylen++;
        count--;
        qobj *idstr = createObjectFromStreamID(&id);
        streamPropagateXCLAIM(c, c->argv[1], group, c->argv[2], idstr, nack);
        decrRefCount(idstr);
        g_pserver->dirty++;
    }
    // One more step finds the first entry not yet looked at, where the next call can start. If the
    // walk already ran off the end, raxNext fails again and 0-0 tells the client that the list is
    // finished.
    streamID endid = {0, 0};
    if (raxNext(&ri)) streamDecodeID(ri.key, &endid);
    raxStop(&ri);

    setDeferredArrayLen(c, arraylen_ptr, arraylen);
    setDeferredReplyStreamID(c, endid_ptr, &endid);
    if (arraylen != 0) signalModifiedKey(c, c->db, c->argv[1]);
    preventCommandPropagation(c);
}

namespace {

// XINFO STREAM key [FULL [COUNT count]]
void xinfoReplyWithStreamInfo(client *c, stream *s) {
    // Without FULL this sends counters and the first and last entry. With FULL it sends the
    // entries, the groups and their consumers, where the entry and pending lists are each cut at
    // count.
    bool full = false;
    long long count = 10;
    if (c->argc > 3) {
        if ((c->argc != 4 && c->argc != 6) || !argIs(c->argv[3], "FULL")) {
            addReplySubcommandSyntaxError(c);
            return;
        }
        if (c->argc == 6) {
            if (!argIs(c->argv[4], "COUNT")) {
                addReplySubcommandSyntaxError(c);
                return;
            }
            if (getLongLongFromObjectOrReply(c, c->argv[5], &count, nullptr) != C_OK) return;
            // A negative count falls back to the default of 10, while 0 is kept and means no
            // limit.
            if (count < 0) count = 10;
        }
        full = true;
    }

    // The number of pairs has to match what is sent below: four common ones, then entries and
    // groups with FULL, or groups, first-entry and last-entry without it.
    addReplyMapLen(c, full ? 6 : 7);
    addReplyBulkCString(c, "length");
    addReplyLongLong(c, static_cast<long long>(s->length));
    addReplyBulkCString(c, "radix-tree-keys");
    addReplyLongLong(c, static_cast<long long>(raxSize(s->rax)));
    addReplyBulkCString(c, "radix-tree-nodes");
    addReplyLongLong(c, static_cast<long long>(s->rax->numnodes));
    addReplyBulkCString(c, "last-generated-id");
    addReplyStreamID(c, &s->last_id);

    if (!full) {
        addReplyBulkCString(c, "groups");
        addReplyLongLong(c, s->cgroups != nullptr ? static_cast<long long>(raxSize(s->cgroups)) : 0);
        for (const int rev : {0, 1}) {
            addReplyBulkCString(c, rev ? "last-entry" : "first-entry");
            // With both bounds open, one entry read forwards is the first and one read backwards
            // is the last. RAWENTRIES makes the entry itself the map's value. An empty stream
            // sends nothing, so a null has to fill the place.
            if (streamReplyWithRange(c, s, nullptr, nullptr, 1, rev, nullptr, nullptr, STREAM_RWR_RAWENTRIES,
                                     nullptr) == 0)
                addReplyNull(c);
        }
        return;
    }

    const size_t limit = static_cast<size_t>(count);  // 0: everything
    addReplyBulkCString(c, "entries");
    // Without RAWENTRIES the call sends the array around the entries itself. No group is passed,
    // so looking at the stream changes no delivery state.
    streamReplyWithRange(c, s, nullptr, nullptr, limit, 0, nullptr, nullptr, 0, nullptr);
    addReplyBulkCString(c, "groups");
    // A stream without groups may have no tree at all, so there would be nothing to walk.
    if (s->cgroups == nullptr) {
        addReplyArrayLen(c, 0);
        return;
    }
    addReplyArrayLen(c, static_cast<long>(raxSize(s->cgroups)));
    raxIterator ri_cgroups;
    raxStart(&ri_cgroups, s->cgroups);
    raxSeek(&ri_cgroups, "^", nullptr, 0);
    while (raxNext(&ri_cgroups)) {
        const auto *cg = static_cast<const streamCG *>(ri_cgroups.data);
        addReplyMapLen(c, 5);
        addReplyBulkCString(c, "name");
        addReplyBulkCBuffer(c, ri_cgroups.key, ri_cgroups.key_len);
        addReplyBulkCString(c, "last-delivered-id");
        addReplyStreamID(c, &cg->last_id);
        addReplyBulkCString(c, "pel-count");
        addReplyLongLong(c, static_cast<long long>(raxSize(cg->pel)));

        addReplyBulkCString(c, "pending");
        {
            replyDeferred len_ptr = addReplyDeferredLen(c);
            long len = 0;
            raxIterator ri;
            raxStart(&ri, cg->pel);
            raxSeek(&ri, "^", nullptr, 0);
            // The list may be cut at limit; pel-count, sent before it, gives the full number.
            while (raxNext(&ri) && (limit == 0 || static_cast<size_t>(len) < limit)) {
                const auto *nack = static_cast<const streamNACK *>(ri.data);
                serverAssert(nack->consumer);
                addReplyArrayLen(c, 4);
                streamID id;
                streamDecodeID(ri.key, &id);
                addReplyStreamID(c, &id);
                addReplyBulkCBuffer(c, nack->consumer->name, sdslen(nack->consumer->name));
                addReplyLongLong(c, nack->delivery_time);
                addReplyLongLong(c, static_cast<long long>(nack->delivery_count));
                len++;
            }
            raxStop(&ri);
            setDeferredArrayLen(c, len_ptr, len);
        }

        addReplyBulkCString(c, "consumers");
        addReplyArrayLen(c, static_cast<long>(raxSize(cg->consumers)));
        raxIterator ri_cons;
        raxStart(&ri_cons, cg->consumers);
        raxSeek(&ri_cons, "^", nullptr, 0);
        while (raxNext(&ri_cons)) {
            const auto *consumer = static_cast<const streamConsumer *>(ri_cons.data);
            addReplyMapLen(c, 4);
            addReplyBulkCString(c, "name");
            addReplyBulkCBuffer(c, consumer->name, sdslen(consumer->name));
            addReplyBulkCString(c, "seen-time");
            addReplyLongLong(c, consumer->seen_time);
            addReplyBulkCString(c, "pel-count");
            addReplyLongLong(c, static_cast<long long>(raxSize(consumer->pel)));
            addReplyBulkCString(c, "pending");
            replyDeferred len_ptr = addReplyDeferredLen(c);
            long len = 0;
            raxIterator ri;
            raxStart(&ri, consumer->pel);
            raxSeek(&ri, "^", nullptr, 0);
            while (raxNext(&ri) && (limit == 0 || static_cast<size_t>(len) < limit)) {
                const auto *nack = static_cast<const streamNACK *>(ri.data);
                // Three elements, against four in the group's list: the consumer's name is already
                // in the enclosing map.
                addReplyArrayLen(c, 3);
                streamID id;
                streamDecodeID(ri.key, &id);
                addReplyStreamID(c, &id);
                addReplyLongLong(c, nack->delivery_time);
                addReplyLongLong(c, static_cast<long long>(nack->delivery_count));
                len++;
            }
            raxStop(&ri);
            setDeferredArrayLen(c, len_ptr, len);
        }
        raxStop(&ri_cons);
    }
    raxStop(&ri_cgroups);
}

}  // namespace

// XINFO CONSUMERS key group | GROUPS key | STREAM key [FULL [COUNT count]] | HELP
void xinfoCommand(client *c) {
    static const char *const help[] = {
        "CONSUMERS <key> <groupname>",
        "    Show consumers of <groupname>.",
        "GROUPS <key>",
        "    Show the stream consumer groups.",
        "STREAM <key> [FULL [COUNT <count>]",
        "    Show information about the stream.",
        nullptr,
    };
    // Handled before the lookup, because HELP names no key.
    if (argIs(c->argv[1], "HELP")) {
        addReplyHelp(c, help);
        return;
    }
    // argv[2] is read as the key right after this.
    if (c->argc < 3) {
        addReplySubcommandSyntaxError(c);
        return;
    }
    qobj *key = c->argv[2];
    qobj *o = lookupKeyReadOrReply(c, key, shared.nokeyerr);
    if (o == nullptr || checkType(c, o, OBJ_STREAM)) return;
    stream *s = static_cast<stream *>(ptrFromObj(o));

    // The number of arguments is part of the match, so on an existing stream CONSUMERS without a
    // group name ends in the syntax error at the bottom.
    if (argIs(c->argv[1], "CONSUMERS") && c->argc == 4) {
        streamCG *cg = streamLookupCG(s, szFromObj(c->argv[3]));
        if (cg == nullptr) {
            addReplyErrorFormat(c, "-NOGROUP No such consumer group '%s' for key name '%s'", szFromObj(c->argv[3]),
                                szFromObj(key));
            return;
        }
        addReplyArrayLen(c, static_cast<long>(raxSize(cg->consumers)));
        const long long now = mstime();
        raxIterator ri;
        raxStart(&ri, cg->consumers);
        raxSeek(&ri, "^", nullptr, 0);
        while (raxNext(&ri)) {
            const auto *consumer = static_cast<const streamConsumer *>(ri.data);
            const long long idle = elapsedSince(now, consumer->seen_time);
            addReplyMapLen(c, 3);
            addReplyBulkCString(c, "name");
            addReplyBulkCBuffer(c, consumer->name, sdslen(consumer->name));
            addReplyBulkCString(c, "pending");
            addReplyLongLong(c, static_cast<long long>(raxSize(consumer->pel)));
            addReplyBulkCString(c, "idle");
            // A seen time ahead of the clock is shown as 0 here.
            addReplyLongLong(c, idle < 0 ? 0 : idle);
        }
        raxStop(&ri);
    } else if (argIs(c->argv[1], "GROUPS") && c->argc == 3) {
        // As in the FULL form, a missing tree is answered as an empty list.
        if (s->cgroups == nullptr) {
            addReplyArrayLen(c, 0);
            return;
        }
        addReplyArrayLen(c, static_cast<long>(raxSize(s->cgroups)));
        raxIterator ri;
        raxStart(&ri, s->cgroups);
        raxSeek(&ri, "^", nullptr, 0);
        while (raxNext(&ri)) {
            const auto *cg = static_cast<const streamCG *>(ri.data);
            addReplyMapLen(c, 4);
            addReplyBulkCString(c, "name");
            addReplyBulkCBuffer(c, ri.key, ri.key_len);
            addReplyBulkCString(c, "consumers");
            addReplyLongLong(c, static_cast<long long>(raxSize(cg->consumers)));
            addReplyBulkCString(c, "pending");
            addReplyLongLong(c, static_cast<long long>(raxSize(cg->pel)));
            addReplyBulkCString(c, "last-delivered-id");
            addReplyStreamID(c, &cg->last_id);
        }
        raxStop(&ri);
    } else if (argIs(c->argv[1], "STREAM")) {
        // No argument count is tested here, since the function checks the optional FULL and COUNT
        // itself.
        xinfoReplyWithStreamInfo(c, s);
    } else {
        addReplySubcommandSyntaxError(c);
    }
}
