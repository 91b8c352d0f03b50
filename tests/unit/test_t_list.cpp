// The list type and its commands, in-process: the forms the blocking commands propagate
// (served at once, or served later by another client's push), what is not propagated, the
// quicklist options a new list takes, conversion from the snapshot loader's ziplist form, and
// the private copies made by COPY and by a write under a snapshot.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "blocked.h"
#include "db.h"
#include "object.h"
#include "quicklist.h"
#include "server.h"
#include "server_test_support.h"
#include "t_list.h"
#include "ziplist.h"

namespace {

using Args = std::vector<std::string>;
using Ops = std::vector<Args>;

// Runs list commands through in-process clients and checks reply bytes, the commands recorded for
// propagation, and the stored lists themselves. The blocking tests pair a waiting client with a
// writing one and compare what both cause to be propagated, while the later tests look directly at
// list objects and their quicklist nodes. Lists are read back through the type's own iterator, so
// those checks do not depend on a read command. The tests share one server struct, so teardown
// restores the list settings and drains the unblocked clients before the base fixture cleans up.
class ListTest : public KeyspaceTest {
protected:
    void TearDown() override {
        // Restored to fixed values rather than to saved ones. Without this, a test that sets a
        // small node size would shape the lists built by the tests after it.
        g_pserver->list_max_ziplist_size = -2;
        g_pserver->list_compress_depth = 0;
        // A client still queued for reprocessing could not be freed.
        processUnblockedClients(0);
        KeyspaceTest::TearDown();
    }

    // The elements of the list stored at key, head first; empty when there is none.
    std::vector<std::string> elements(qobj *o) {
        std::vector<std::string> out;
        // Starts at index 0 and walks towards the tail, which is what makes the result head first.
        listTypeIterator *li = listTypeInitIterator(o, 0, LIST_TAIL);
        listTypeEntry entry;
        while (listTypeNext(li, &entry)) {
            qobj *v = listTypeGet(&entry);
            out.push_back(objectText(v));
            // The value from listTypeGet comes with a reference that belongs to the caller, so it
            // is dropped once its text has been copied out.
            decrRefCount(v);
        }
        listTypeReleaseIterator(li);
        return out;
    }
    std::vector<std::string> elementsAt(const std::string &key) {
        qobj *o = lookupKeyRead(db, str(key));
        // A missing key gives an empty vector, so the iterator is not handed a null object.
        return o == nullptr ? std::vector<std::string>{} : elements(o);
    }
};

TEST_F(ListTest, BlockingCommandsPropagateWhatTheyDid) {
    // One scenario with a waiter and a writer. With no writes the waiter must be served at once;
    // otherwise it blocks until a write supplies an element.
    struct Case {
        const char *name;
        std::vector<Args> setup;   // run first, not recorded
        Args blocking;             // run by the waiter
        std::vector<Args> writes;  // run by another client afterwards
        std::string reply;         // what the waiter got in the end
        Ops propagated;
    };
    // The expected commands are non-blocking forms: the timeout is gone, and so are keys that did
    // not serve the pop, so BLPOP a b 0 with only b present becomes LPOP b. BLMOVE's directions
    // come out in lower case however they were typed. For a waiter served later, the push comes
    // first and the pop after it, since a replica must have the element before it can remove it.
    // In the transaction case the pop follows the exec.
    const std::vector<Case> cases = {
        {"blpop at once", {{"rpush", "b", "x"}}, {"blpop", "a", "b", "0"}, {}, "*2\r\n$1\r\nb\r\n$1\r\nx\r\n",
         {{"LPOP", "b"}}},
        {"brpop at once", {{"rpush", "b", "x", "y"}}, {"brpop", "b", "0"}, {}, "*2\r\n$1\r\nb\r\n$1\r\ny\r\n",
         {{"RPOP", "b"}}},
        {"blmove at once", {{"rpush", "s", "x"}}, {"blmove", "s", "d", "LEFT", "right", "0"}, {}, "$1\r\nx\r\n",
         {{"LMOVE", "s", "d", "left", "right"}}},
        {"brpoplpush at once", {{"rpush", "s", "x"}}, {"brpoplpush", "s", "d", "0"}, {}, "$1\r\nx\r\n",
         {{"RPOPLPUSH", "s", "d"}}},
        {"blpop served later", {}, {"blpop", "k", "0"}, {{"rpush", "k", "a", "b"}}, "*2\r\n$1\r\nk\r\n$1\r\na\r\n",
         {{"rpush", "k", "a", "b"}, {"LPOP", "k"}}},
        {"brpop served later", {}, {"brpop", "k", "0"}, {{"lpush", "k", "a", "b"}}, "*2\r\n$1\r\nk\r\n$1\r\na\r\n",
         {{"lpush", "k", "a", "b"}, {"RPOP", "k"}}},
        {"blmove served later", {}, {"blmove", "s", "d", "RIGHT", "LEFT", "0"}, {{"rpush", "s", "x"}}, "$1\r\nx\r\n",
         {{"rpush", "s", "x"}, {"LMOVE", "s", "d", "right", "left"}}},
        {"brpoplpush served later", {}, {"brpoplpush", "s", "d", "0"}, {{"rpush", "s", "x"}}, "$1\r\nx\r\n",
         {{"rpush", "s", "x"}, {"RPOPLPUSH", "s", "d"}}},
        // The element goes back: nothing but the push happened.
        {"blmove onto a string", {{"set", "d", "v"}}, {"blmove", "s", "d", "LEFT", "LEFT", "0"},
         {{"rpush", "s", "x"}}, "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n",
         {{"rpush", "s", "x"}}},
        {"served from a transaction", {}, {"blpop", "k", "0"}, {{"multi"}, {"rpush", "k", "a"}, {"exec"}},
         "*2\r\n$1\r\nk\r\n$1\r\na\r\n", {{"MULTI"}, {"rpush", "k", "a"}, {"exec"}, {"LPOP", "k"}}},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        client *waiter = fake();
        client *writer = fake();
        for (const Args &a : t.setup) run(writer, a);
        // Created after the setup commands, so that their writes stay out of the comparison.
        PropagationRecorder recorder;
        const size_t before = clientOutput(waiter).size();
        run(waiter, t.blocking);
        for (const Args &a : t.writes) run(writer, a);
        // A waiter served later gets its reply while the writer's command runs, so the output is
        // compared only after the writes, from the offset taken before blocking.
        EXPECT_EQ(clientOutput(waiter).substr(before), t.reply);
        EXPECT_FALSE(waiter->flags & CLIENT_BLOCKED);
        EXPECT_EQ(recorder.ops(), t.propagated);
        recorder.clear();
        // A waiter that was blocked is queued for reprocessing when served; draining here keeps it
        // out of the next case.
        processUnblockedClients(0);
        // The cases reuse key names, so leftovers would change later results: the string at d from
        // the wrong-type case, for example, or the x that BRPOP leaves in b.
        for (int j = 0; j < cserver.dbnum; j++) g_pserver->db[j]->clear(false, nullptr);
    }
}

TEST_F(ListTest, BlockingCommandsInsideATransactionReplyNullAndPropagateNothing) {
    client *c = fake();
    PropagationRecorder recorder;
    run(c, {"multi"});
    for (const Args &a : std::vector<Args>{{"blpop", "k", "0"}, {"blmove", "s", "d", "LEFT", "LEFT", "0"},
                                           {"brpoplpush", "s", "d", "0"}})
        run(c, a);
    // Taken after the commands were queued, so only EXEC's reply is compared, not the replies to
    // MULTI and to the queueing.
    const size_t before = clientOutput(c).size();
    run(c, {"exec"});
    // BLPOP answers with a null array, the two moves with a null bulk string. A blocked client
    // could not finish its EXEC, so inside a transaction these commands act as if their timeout
    // had already passed.
    EXPECT_EQ(clientOutput(c).substr(before), "*3\r\n*-1\r\n$-1\r\n$-1\r\n");
    EXPECT_FALSE(c->flags & CLIENT_BLOCKED);
    EXPECT_TRUE(recorder.ops().empty());
}

TEST_F(ListTest, ServedPopIsPropagatedInTheWaitersDatabase) {
    client *waiter = fake();
    client *writer = fake();
    run(waiter, {"select", "2"});
    // Keys are waited for per database, so the writer has to select the same one to wake the
    // waiter.
    run(writer, {"select", "2"});
    PropagationRecorder recorder;
    run(waiter, {"brpoplpush", "s", "d", "0"});
    run(writer, {"rpush", "s", "x"});
    // The recorder marks both commands with db2. A pop replayed in another database would leave
    // the element in place on the replica.
    EXPECT_EQ(recorder.ops(), (Ops{{"db2", "rpush", "s", "x"}, {"db2", "RPOPLPUSH", "s", "d"}}));
}

TEST_F(ListTest, TimedOutWaiterPropagatesNothingAndLeavesNoTrace) {
    client *waiter = fake();
    PropagationRecorder recorder;
    // The timeout is in seconds, so this is one millisecond.
    run(waiter, {"blpop", "k", "0.001"});
    ASSERT_TRUE(waiter->flags & CLIENT_BLOCKED);
    // Two milliseconds from now is past the one-millisecond deadline, and the loop runs until the
    // clock has gone beyond that.
    const long long until = mstime() + 2;
    while (mstime() <= until) {
    }
    handleBlockedClientsTimeout();
    EXPECT_EQ(clientOutput(waiter), "*-1\r\n");
    // An entry left here would let a later push to k try to serve a client that has stopped
    // waiting.
    EXPECT_EQ(dictSize(db->blocking_keys), 0u);
    EXPECT_TRUE(recorder.ops().empty());
}

TEST_F(ListTest, WritesThatChangeNothingAreNotPropagated) {
    client *c = fake();
    run(c, {"rpush", "k", "a", "b", "a"});
    PropagationRecorder recorder;
    // Each command here is valid but has no effect: a trim that keeps the full range, a value or
    // pivot that is not in the list, a missing key, or a count of zero.
    for (const Args &a : std::vector<Args>{{"ltrim", "k", "0", "-1"},
                                           {"ltrim", "k", "-100", "100"},
                                           {"lrem", "k", "0", "zzz"},
                                           {"linsert", "k", "BEFORE", "zzz", "x"},
                                           {"lpushx", "nokey", "x"},
                                           {"lpop", "nokey"},
                                           {"rpoplpush", "nokey", "k"},
                                           {"lpop", "k", "0"}})
        run(c, a);
    EXPECT_TRUE(recorder.ops().empty());
    // A negative count searches from the tail, so a b a becomes a b. The trim then drops the head
    // and leaves b.
    run(c, {"lrem", "k", "-1", "a"});
    run(c, {"ltrim", "k", "1", "-1"});
    EXPECT_EQ(recorder.ops(), (Ops{{"lrem", "k", "-1", "a"}, {"ltrim", "k", "1", "-1"}}));
    EXPECT_EQ(elementsAt("k"), Args{"b"});
}

TEST_F(ListTest, NewListTakesTheConfiguredNodeOptions) {
    // Set before the push, because a quicklist takes its options when it is created.
    g_pserver->list_max_ziplist_size = 3;
    g_pserver->list_compress_depth = 1;
    client *c = fake();
    // Long enough to be worth compressing: a node under the LZF threshold stays raw.
    Args push = {"rpush", "k"};
    for (int j = 0; j < 10; j++) push.push_back(std::string(60, 'a') + std::to_string(j));
    run(c, push);
    qobj *o = lookupKeyRead(db, str("k"));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->encoding, OBJ_ENCODING_QUICKLIST);
    EXPECT_STREQ(strEncoding(o->encoding), "quicklist");
    auto *ql = static_cast<quicklist *>(ptrFromObj(o));
    EXPECT_EQ(ql->fill, 3);
    EXPECT_EQ(ql->compress, 1u);
    // Ten entries at three per node make nodes of 3, 3, 3 and 1.
    EXPECT_EQ(ql->len, 4u);  // nodes of at most three entries
    // A compress depth of 1 leaves one node raw at each end, so only the two inner nodes are
    // compressed.
    EXPECT_TRUE(quicklistNodeIsCompressed(ql->head->next));
    EXPECT_FALSE(quicklistNodeIsCompressed(ql->head));
    EXPECT_FALSE(quicklistNodeIsCompressed(ql->tail));

    // The move's destination is a new list too.
    run(c, {"lmove", "k", "d", "LEFT", "LEFT"});
    auto *dql = static_cast<quicklist *>(ptrFromObj(lookupKeyRead(db, str("d"))));
    EXPECT_EQ(dql->fill, 3);
    EXPECT_EQ(dql->compress, 1u);
}

TEST_F(ListTest, ConvertTurnsALoadedZiplistIntoAQuicklistWithTheSameElements) {
    g_pserver->list_max_ziplist_size = 2;
    qobj *o = createZiplistObject();
    unsigned char *zl = static_cast<unsigned char *>(ptrFromObj(o));
    // A push may reallocate the ziplist, so the returned pointer replaces the old one, and the
    // object is given the final pointer after the loop.
    for (const char *v : {"a", "12", "-7", "longer element"})
        zl = ziplistPush(zl, reinterpret_cast<const unsigned char *>(v), strlen(v), ZIPLIST_TAIL);
    o->setptr(zl);
    listTypeConvert(o, OBJ_ENCODING_QUICKLIST);
    EXPECT_EQ(o->encoding, OBJ_ENCODING_QUICKLIST);
    EXPECT_EQ(elements(o), (Args{"a", "12", "-7", "longer element"}));
    // Four entries at two per node: the conversion follows the configured node size too.
    EXPECT_EQ(static_cast<quicklist *>(ptrFromObj(o))->len, 2u);
    decrRefCount(o);
}

TEST_F(ListTest, CopyAndCopyUpAreIndependentOfTheOriginal) {
    client *c = fake();
    run(c, {"rpush", "k", "a", "b", "c"});
    qobj *orig = lookupKeyRead(db, str("k"));
    qobj *dup = listTypeDup(orig);
    EXPECT_NE(ptrFromObj(dup), ptrFromObj(orig));
    // Pushing to the duplicate shows that the nodes are separate, which differing top-level
    // pointers alone would not prove.
    listTypePush(dup, str("d"), LIST_TAIL);
    EXPECT_EQ(elements(orig), (Args{"a", "b", "c"}));
    EXPECT_EQ(elements(dup), (Args{"a", "b", "c", "d"}));
    decrRefCount(dup);

    // A write under a snapshot changes a private copy: the snapshot keeps its list.
    const quarvDbPersistentDataSnapshot *s = db->createSnapshot(getMvccTstamp(), false);
    ASSERT_NE(s, nullptr);
    run(c, {"rpush", "k", "x"});
    run(c, {"lpop", "k"});
    sds key = sdsnew("k");
    // Borrowed from the snapshot: it is not released here and is read only before endSnapshot.
    auto *frozen = static_cast<qobj *>(s->find_cached_threadsafe(key).val());
    sdsfree(key);
    ASSERT_NE(frozen, nullptr);
    EXPECT_EQ(elements(frozen), (Args{"a", "b", "c"}));
    EXPECT_EQ(elementsAt("k"), (Args{"b", "c", "x"}));
    db->endSnapshot(s);
    // Checked again because ending the snapshot must not bring the old list back over the changed
    // one.
    EXPECT_EQ(elementsAt("k"), (Args{"b", "c", "x"}));
}

}  // namespace
