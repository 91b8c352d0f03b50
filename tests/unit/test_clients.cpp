/*
 * Tests the life of a client and the path of its output. Replies are appended under the client's
 * lock, written to a socket by writeToClient or handleClientsWithPendingWrites, and read back from
 * the peer end with drainPeer. Clients that cannot be freed on the spot go on the clients_to_close
 * list, guarded by g_lockasyncfree, and freeClientsInAsyncFreeQueue frees them. A test whose
 * connected client is gone sets m_c to null, so that TearDown does not free it again.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "aof.h"
#include "networking.h"
#include "replies.h"
#include "server.h"
#include "server_test_support.h"

namespace {

class ClientsTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        // The output limits are global, and some tests lower them for the pubsub class.
        m_savedLimits = cserver.client_obuf_limits[CLIENT_CLASS_PUBSUB];
    }
    void TearDown() override {
        if (m_c != nullptr) {
            // A failed ASSERT can leave a test with the client still locked.
            if (m_c->lock.fOwnLock()) m_c->lock.unlock();
            freeClient(m_c);
        }
        // Freeing may only have scheduled the client, so the queue is emptied before the peer
        // socket is closed.
        freeClientsInAsyncFreeQueue(0);
        if (m_peer != -1) close(m_peer);
        cserver.client_obuf_limits[CLIENT_CLASS_PUBSUB] = m_savedLimits;
        ServerTest::TearDown();
    }

    // A connected client on thread 0 whose peer end the test holds and reads (or not).
    client *connectedClient() {
        // One connected client per test: a second call would overwrite m_c and m_peer and lose the
        // first pair.
        m_c = createConnectedClient(0, &m_peer, 4 * 1024 * 1024);
        return m_c;
    }

    std::string drainPeer() { return readAvailable(m_peer); }

    bool onCloseList(client *c) {
        std::lock_guard<fastlock> lock(g_lockasyncfree);
        return listSearchKey(g_pserver->clients_to_close, c) != nullptr;
    }

    client *m_c = nullptr;
    int m_peer = -1;
    clientBufferLimitsConfig m_savedLimits{};
};

TEST_F(ClientsTest, FakeClientsTakeIncreasingIdsAndNamedLocks) {
    client *a = createClient(nullptr, 0);
    client *b = createClient(nullptr, 0);
    EXPECT_EQ(b->id, a->id + 1);
    EXPECT_EQ(std::string(a->lock.szName), "client " + std::to_string(a->id));
    EXPECT_EQ(a->qsp, 2);
    EXPECT_EQ(a->bulklen, -1);
    EXPECT_EQ(a->repl.repl_curr_off, -1);
    EXPECT_EQ(lookupClientByID(a->id), nullptr) << "fake clients are not linked";
    EXPECT_TRUE(freeClient(a));
    EXPECT_TRUE(freeClient(b));
}

// Follows one client through linking and freeing: it can be found by id, is counted for its
// thread, and its list node points back to it. Freeing undoes all of this and closes the socket.
TEST_F(ClientsTest, ConnectedClientIsLinkedAndFreeingClosesTheSocket) {
    const int before = serverTL->cclients;
    client *c = connectedClient();
    EXPECT_EQ(lookupClientByID(c->id), c);
    EXPECT_EQ(serverTL->cclients, before + 1);
    EXPECT_EQ(listNodeValue(c->client_list_node), c);
    // Saved because c is no longer valid after it has been freed.
    const uint64_t id = c->id;
    EXPECT_TRUE(freeClient(c));
    m_c = nullptr;
    EXPECT_EQ(lookupClientByID(id), nullptr);
    EXPECT_EQ(serverTL->cclients, before);
    char byte;
    // A return of 0 is the end of the stream; an open connection without data would not give it.
    EXPECT_EQ(recv(m_peer, &byte, 1, 0), 0) << "the peer sees the connection closed";
}

// The flag set by the first request makes the second one add nothing, so the list holds one entry
// and one client is freed. A double entry would free it twice.
TEST_F(ClientsTest, AsyncFreeQueuesOnceAndFreesOnTheOwnerThread) {
    client *c = connectedClient();
    freeClientAsync(c);
    freeClientAsync(c);
    EXPECT_TRUE(c->flags & CLIENT_CLOSE_ASAP);
    {
        std::lock_guard<fastlock> lock(g_lockasyncfree);
        EXPECT_EQ(listLength(g_pserver->clients_to_close), 1u);
    }
    EXPECT_EQ(freeClientsInAsyncFreeQueue(0), 1);
    m_c = nullptr;
    {
        std::lock_guard<fastlock> lock(g_lockasyncfree);
        EXPECT_EQ(listLength(g_pserver->clients_to_close), 0u);
    }
}

// Protection removes the read handler and turns freeClient into a request that returns false. The
// entry stays on the list through the skipped pass, so the first pass after unprotectClient frees
// the client.
TEST_F(ClientsTest, ProtectedClientIsOnlyScheduledUntilUnprotected) {
    client *c = connectedClient();
    protectClient(c);
    EXPECT_FALSE(connHasReadHandler(c->conn));
    EXPECT_FALSE(freeClient(c));
    EXPECT_TRUE(onCloseList(c));
    EXPECT_EQ(freeClientsInAsyncFreeQueue(0), 0) << "a protected client is skipped";
    unprotectClient(c);
    EXPECT_TRUE(connHasReadHandler(c->conn));
    EXPECT_EQ(freeClientsInAsyncFreeQueue(0), 1);
    m_c = nullptr;
}

TEST_F(ClientsTest, FreeingReplicasAndMonitorsUpdatesTheirLists) {
    client *monitor = createClient(nullptr, 0);
    // A monitor carries the replica flag as well, so freeing has to look at the monitor flag to
    // choose the right list.
    monitor->flags |= CLIENT_SLAVE | CLIENT_IS_MONITOR;
    listAddNodeTail(g_pserver->monitors, monitor);
    client *replica = createClient(nullptr, 0);
    replica->flags |= CLIENT_SLAVE;
    listAddNodeTail(g_pserver->slaves, replica);
    // The replica was linked by hand, so its thread's count is raised by hand too; freeing lowers
    // it back to 0.
    serverTL->cclientsReplica++;

    // Two distinct values show which removal sets the time: it stays 0 after the monitor and
    // becomes 12345 once the last replica is gone.
    g_pserver->repl_no_slaves_since = 0;
    g_pserver->unixtime = 12345;
    EXPECT_TRUE(freeClient(monitor));
    EXPECT_EQ(listLength(g_pserver->monitors), 0u);
    EXPECT_EQ(listLength(g_pserver->slaves), 1u) << "a MONITOR client is not a replica";
    EXPECT_EQ(g_pserver->repl_no_slaves_since, 0);
    EXPECT_TRUE(freeClient(replica));
    EXPECT_EQ(listLength(g_pserver->slaves), 0u);
    EXPECT_EQ(g_pserver->repl_no_slaves_since, 12345);
    EXPECT_EQ(serverTL->cclientsReplica, 0);
    g_pserver->unixtime = time(nullptr);
}

TEST_F(ClientsTest, ClientTypesByName) {
    // Names match in any case, and both words for a replica give the same class, which is printed
    // as "slave".
    const std::vector<std::pair<const char *, int>> names = {
        {"normal", CLIENT_CLASS_NORMAL}, {"slave", CLIENT_CLASS_REPLICA}, {"REPLICA", CLIENT_CLASS_REPLICA},
        {"PubSub", CLIENT_CLASS_PUBSUB}, {"master", CLIENT_CLASS_MASTER}, {"other", -1},
    };
    for (const auto &[name, cls] : names) EXPECT_EQ(getClientTypeByName(name), cls) << name;
    EXPECT_STREQ(getClientTypeName(CLIENT_CLASS_REPLICA), "slave");
    EXPECT_EQ(getClientTypeName(7), nullptr);

    client *c = createClient(nullptr, 0);
    c->flags |= CLIENT_SLAVE | CLIENT_IS_MONITOR;
    EXPECT_EQ(getClientType(c), CLIENT_CLASS_NORMAL) << "a MONITOR client counts as normal";
    c->flags &= ~CLIENT_IS_MONITOR;
    EXPECT_EQ(getClientType(c), CLIENT_CLASS_REPLICA);
    c->flags = CLIENT_PUBSUB_MODE;
    EXPECT_EQ(getClientType(c), CLIENT_CLASS_PUBSUB);
    // The flags were set without any list membership, so they are cleared before freeing.
    c->flags = 0;
    freeClient(c);
}

TEST_F(ClientsTest, WritesCrossingTheBufferAndBlocksArriveInOrder) {
    client *c = connectedClient();
    c->lock.lock();
    std::string expected;
    // Leaves ten bytes free in the fixed buffer. The bulk header "$34\r\n" takes five of them, and
    // the text after it has to continue in a block.
    const std::string nearlyFull(PROTO_REPLY_CHUNK_BYTES - 10, 'a');
    addReplyProto(c, nearlyFull.data(), nearlyFull.size());
    expected += nearlyFull;
    addReplyBulkCString(c, "does not fit in the last ten bytes");  // three appends, split buf/block
    expected += "$34\r\ndoes not fit in the last ten bytes\r\n";
    const std::string block(PROTO_REPLY_CHUNK_BYTES * 2, 'b');
    addReplyProto(c, block.data(), block.size());
    expected += block;
    addReplyLongLong(c, 99);
    expected += ":99\r\n";
    EXPECT_TRUE(c->flags & CLIENT_PENDING_WRITE);
    c->lock.unlock();

    // The return value counts the clients handled, here the one that was marked as having output.
    EXPECT_EQ(handleClientsWithPendingWrites(0, AOF_OFF), 1);
    EXPECT_EQ(drainPeer(), expected);
    EXPECT_FALSE(clientHasPendingReplies(c));
    EXPECT_EQ(c->reply_bytes, 0u);
}

TEST_F(ClientsTest, OneWriteCallStopsShortlyAfterSixtyFourKilobytes) {
    client *c = connectedClient();
    c->lock.lock();
    std::string payload;
    // 25 parts of 4096 bytes are 102400 bytes, well above the 65536 of one call. A different
    // letter per part would reveal lost or reordered data.
    for (int i = 0; i < 25; i++) {  // replies of 4 KiB, as commands produce them
        const std::string part(4096, static_cast<char>('a' + i));
        addReplyProto(c, part.data(), part.size());
        payload += part;
    }
    c->lock.unlock();

    ASSERT_EQ(writeToClient(c, 0), C_OK);
    const std::string first = drainPeer();
    // The first call ends a little past the cap, not exactly at it, and the second sends the rest.
    EXPECT_GT(first.size(), static_cast<size_t>(NET_MAX_WRITES_PER_EVENT));
    EXPECT_LT(first.size(), payload.size());
    EXPECT_TRUE(clientHasPendingReplies(c));
    ASSERT_EQ(writeToClient(c, 0), C_OK);
    EXPECT_EQ(first + drainPeer(), payload);
}

TEST_F(ClientsTest, ReplicaIsWrittenWithoutTheSixtyFourKilobyteCap) {
    client *c = connectedClient();
    c->lock.lock();
    const std::string payload(100 * 1024, 'r');
    addReplyProto(c, payload.data(), payload.size());
    c->lock.unlock();
    // The flag is set only after the reply has been appended and is removed before the client is
    // freed, as the client was never put on the replica list.
    c->flags |= CLIENT_SLAVE;  // not online: its own buffers are written
    ASSERT_EQ(writeToClient(c, 0), C_OK);
    c->flags &= ~CLIENT_SLAVE;
    EXPECT_EQ(drainPeer(), payload);
}

TEST_F(ClientsTest, ClientThatDoesNotReadIsClosedAtTheHardLimit) {
    // The values are the hard limit, the soft limit and the seconds allowed above the soft one.
    // The loop is far quicker than 60 seconds, so only the hard limit can close the client.
    cserver.client_obuf_limits[CLIENT_CLASS_PUBSUB] = {256 * 1024, 64 * 1024, 60};
    client *c = connectedClient();
    c->flags |= CLIENT_PUBSUB_MODE;
    c->lock.lock();
    const std::string chunk(PROTO_REPLY_CHUNK_BYTES, 'm');
    int appended = 0;
    // The bound of 64 ends the loop if the limit never takes effect.
    while (!(c->flags & CLIENT_CLOSE_ASAP) && appended < 64) {
        addReplyProto(c, chunk.data(), chunk.size());
        ++appended;
    }
    EXPECT_TRUE(c->flags & CLIENT_CLOSE_ASAP);
    EXPECT_GE(getClientOutputBufferMemoryUsage(c), 256u * 1024) << "not closed before the hard limit";
    // Sixteen chunks of 16 KiB make 256 KiB. The first chunk goes into the fixed buffer, and 18
    // leaves a small margin for that.
    EXPECT_LE(appended, 18);
    EXPECT_TRUE(onCloseList(c));
    const size_t before = c->reply_bytes;
    addReplyProto(c, chunk.data(), chunk.size());
    EXPECT_EQ(c->reply_bytes, before) << "a client being closed takes no more output";
    c->lock.unlock();
    EXPECT_EQ(freeClientsInAsyncFreeQueue(0), 1);
    m_c = nullptr;
}

TEST_F(ClientsTest, ClientAboveTheSoftLimitIsClosedOnlyAfterItsTime) {
    // The hard limit of 1 MiB is out of reach for the few chunks used here, so only the soft limit
    // and its time count.
    cserver.client_obuf_limits[CLIENT_CLASS_PUBSUB] = {1024 * 1024, 64 * 1024, 60};
    client *c = connectedClient();
    c->flags |= CLIENT_PUBSUB_MODE;
    const std::string chunk(PROTO_REPLY_CHUNK_BYTES, 's');
    // The lock is held for each append only, since writeToClient is called without it below.
    auto addChunk = [&] {
        c->lock.lock();
        addReplyProto(c, chunk.data(), chunk.size());
        c->lock.unlock();
    };

    const long t0 = 1'000'000;
    // The clock is set by hand, so the 60 seconds pass without waiting.
    g_pserver->unixtime = t0;
    for (int i = 0; i < 6; i++) addChunk();  // about 96 KiB: past the soft limit
    EXPECT_EQ(c->obuf_soft_limit_reached_time, t0);
    g_pserver->unixtime = t0 + 60;
    addChunk();
    EXPECT_FALSE(c->flags & CLIENT_CLOSE_ASAP) << "exactly the allowed time is still allowed";

    // Dropping below the soft limit restarts the count.
    ASSERT_EQ(writeToClient(c, 0), C_OK);
    drainPeer();
    // The seven chunks are 112 KiB, more than one call writes, so a second call is needed to empty
    // the output.
    ASSERT_EQ(writeToClient(c, 0), C_OK);
    drainPeer();
    ASSERT_FALSE(clientHasPendingReplies(c));
    g_pserver->unixtime = t0 + 100;
    addChunk();  // fits the fixed buffer: no check yet
    addChunk();  // the first block: checked, and below the soft limit
    EXPECT_EQ(c->obuf_soft_limit_reached_time, 0);
    for (int i = 0; i < 5; i++) addChunk();
    EXPECT_EQ(c->obuf_soft_limit_reached_time, t0 + 100);
    // This is 61 seconds after the new start at t0 + 100, one more than allowed. Counted from t0,
    // the client would have been closed earlier.
    g_pserver->unixtime = t0 + 161;
    addChunk();
    EXPECT_TRUE(c->flags & CLIENT_CLOSE_ASAP);
    EXPECT_EQ(freeClientsInAsyncFreeQueue(0), 1);
    m_c = nullptr;
    g_pserver->unixtime = time(nullptr);
}

TEST_F(ClientsTest, CloseWhenSentFreesOnceTheOutputIsWritten) {
    client *c = connectedClient();
    c->lock.lock();
    addReplyStatus(c, "bye");
    c->flags |= CLIENT_CLOSE_WHEN_SENT;
    // Appended after the flag was set, so it must not reach the peer.
    addReplyStatus(c, "dropped");
    c->lock.unlock();
    // The error tells the caller that the client is closing. It is only scheduled at this point,
    // so c can still be looked up on the list.
    EXPECT_EQ(writeToClient(c, 0), C_ERR);
    EXPECT_EQ(drainPeer(), "+bye\r\n");
    EXPECT_TRUE(onCloseList(c));
    EXPECT_EQ(freeClientsInAsyncFreeQueue(0), 1);
    m_c = nullptr;
}

// A long operation serves its thread's clients without the global lock, and gives the lock
// back; a loop told to stop meanwhile ends the operation.
TEST_F(ClientsTest, EventsWhileBlockedServeClientsAndAStoppedLoopEndsTheOperation) {
    client *c = connectedClient();
    // Sent as a plain inline command before the loop runs, so that there is an event to serve
    // during the operation.
    ASSERT_EQ(send(m_peer, "PING\r\n", 6, 0), 6);
    updateCachedClock();
    blockingOperationStarts();
    const long long before = g_pserver->events_processed_while_blocked;
    processEventsWhileBlocked(0);
    EXPECT_TRUE(GlobalLocksAcquired());
    EXPECT_GT(g_pserver->events_processed_while_blocked, before);
    processClients();  // a request read for the sleep hook, which these tests do not install
    // The reply may already have been written to the socket or still be in the client's output, so
    // both are joined.
    EXPECT_EQ(drainPeer() + clientOutput(c), "+PONG\r\n");

    aeStop(serverTL->el);
    // The stop request surfaces as an exception, and the global lock has to be held again when it
    // arrives, as checked below.
    EXPECT_THROW(processEventsWhileBlocked(0), ShutdownException);
    // The stop request is taken back, so that the loop can run again.
    serverTL->el->stop = 0;
    EXPECT_TRUE(GlobalLocksAcquired());
    blockingOperationEnds();
}

}  // namespace
