// Start-up wiring: the master status a storage provider's metadata store kept is taken back,
// and each configured master is cached from it so that it may resume the stream; what a
// running server writes there is what the next start takes back.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "init.h"
#include "networking.h"
#include "replica.h"
#include "replication.h"
#include "server.h"
#include "server_test_support.h"
#include "teststorage.h"

namespace {

// A metadata store holding what a previous run wrote.
class MetadataFactory : public TestStorageFactory {
public:
    // Builds a new store from the records as they are at the time of the call, so a test must fill
    // them before the start-up code runs. The server holds the result in metadataDb, and whoever
    // clears that pointer deletes the store.
    IStorage *createMetadataDb() override {
        auto *pstore = new TestStorageProvider(false);
        for (const auto &[key, value] : records)
            pstore->insert(key.data(), key.size(), const_cast<char *>(value.data()), value.size(), true);
        return pstore;
    }
    std::vector<std::pair<std::string, std::string>> records;
};

// Gives the raw memory of a value, the form in which the numeric records are stored. The size
// follows the type, so the argument must have exactly the type the server stores, and it must be a
// plain value without pointers.
template <typename T>
std::string bytes(const T &v) {
    return std::string(reinterpret_cast<const char *>(&v), sizeof(v));
}

struct StatusCase {
    const char *name;
    int streamdb;   // stored as "repl-stream-db"; INT_MIN: not stored
    int dbExpected; // the database the cached master clients select
};

// Lends the server a storage factory for one test and restores the replication id and offset
// afterwards, since g_pserver is shared with other tests.
class MasterStatusFixture : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        memcpy(m_replidSaved, g_pserver->replid, sizeof(m_replidSaved));
        m_offsetSaved = g_pserver->master_repl_offset;
        // The factory is a member of the fixture, so this pointer must be cleared again in
        // TearDown before the fixture is destroyed.
        g_pserver->m_pstorageFactory = &m_factory;
    }
    void TearDown() override {
        while (listLength(g_pserver->masters) != 0) {
            listNode *ln = listFirst(g_pserver->masters);
            auto *mi = static_cast<quarvMaster *>(listNodeValue(ln));
            // Unlinked before it is freed, so the list never holds a dead entry and the loop ends
            // when the list is empty.
            listDelNode(g_pserver->masters, ln);
            freeMasterInfo(mi);
        }
        // Clients that were queued for later freeing are released here, while the store and the
        // rest of the test's state still exist.
        freeClientsInAsyncFreeQueue(IDX_EVENT_LOOP_MAIN);
        // Deleting null does nothing, so this also suits a test that failed before a store was
        // opened.
        delete g_pserver->metadataDb;
        g_pserver->metadataDb = nullptr;
        g_pserver->m_pstorageFactory = nullptr;
        memcpy(g_pserver->replid, m_replidSaved, sizeof(m_replidSaved));
        g_pserver->master_repl_offset = m_offsetSaved;
        ServerTest::TearDown();
    }
    // Adds a master that is not connected; the list keeps it until TearDown. The host is fixed, so
    // masters differ only by port.
    static void addMaster(int port) {
        auto *mi = new quarvMaster();
        mi->masterhost = sdsnew("127.0.0.1");
        mi->masterport = port;
        listAddNodeTail(g_pserver->masters, mi);
    }

    MetadataFactory m_factory;

private:
    char m_replidSaved[sizeof(g_pserver->replid)];
    long long m_offsetSaved = 0;
};

class MasterStatusTest : public MasterStatusFixture, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(MasterStatusTest, EveryMasterIsCachedFromTheStoredStatus) {
    // The terminator is part of the record: the comparisons below cover the whole replid array,
    // not just its 40 visible characters.
    const std::string replid = std::string(40, 'f') + '\0';
    const long long offset = 12345;
    m_factory.records = {{"repl-id", replid}, {"repl-offset", bytes(offset)}};
    if (GetParam().streamdb != INT_MIN) m_factory.records.emplace_back("repl-stream-db", bytes(GetParam().streamdb));
    // Two masters, so that caching only the first one would fail.
    addMaster(7001);
    addMaster(7002);
    readMasterStatusFromStorage();
    ASSERT_NE(g_pserver->metadataDb, nullptr);
    EXPECT_EQ(std::string(g_pserver->replid, sizeof(g_pserver->replid)), replid);
    EXPECT_EQ(g_pserver->master_repl_offset, offset);
    listIter li;
    listRewind(g_pserver->masters, &li);
    for (listNode *ln = listNext(&li); ln != nullptr; ln = listNext(&li)) {
        const auto *mi = static_cast<quarvMaster *>(listNodeValue(ln));
        ASSERT_NE(mi->cached_master, nullptr) << mi->masterport;
        // The status goes into cached_master only; no link is up yet, so master stays null.
        EXPECT_EQ(mi->master, nullptr);
        EXPECT_EQ(std::string(mi->cached_master->repl.replid, sizeof(mi->cached_master->repl.replid)), replid);
        EXPECT_EQ(mi->cached_master->repl.reploff, offset);
        // A stored database of 3 is selected as it is, while a missing, too large or negative
        // number falls back to database 0.
        EXPECT_EQ(mi->cached_master->db->id, GetParam().dbExpected) << mi->masterport;
    }
}

INSTANTIATE_TEST_SUITE_P(StreamDb, MasterStatusTest,
                         ::testing::Values(StatusCase{"Stored", 3, 3}, StatusCase{"Absent", INT_MIN, 0},
                                           StatusCase{"OutOfRange", 1000, 0}, StatusCase{"Negative", -5, 0}),
                         [](const ::testing::TestParamInfo<StatusCase> &info) { return info.param.name; });

class MasterStatusRoundTrip : public MasterStatusFixture {
protected:
    // The stored record, or "(none)".
    static std::string stored(const char *key) {
        std::string value = "(none)";
        // The callback overwrites the default only when a record is found, so a missing key
        // remains distinct from an empty value.
        g_pserver->metadataDb->retrieve(key, strlen(key), [&](const char *, size_t, const void *data, size_t cb) {
            value.assign(static_cast<const char *>(data), cb);
        });
        return value;
    }
};

TEST_F(MasterStatusRoundTrip, ANewIdDropsTheOffsetAndACleanStopIsTakenBackByTheNextStart) {
    // The store is set directly, without the start-up code, and is empty because no records were
    // added.
    g_pserver->metadataDb = m_factory.createMetadataDb();
    addMaster(7001);
    auto *mi = static_cast<quarvMaster *>(listNodeValue(listFirst(g_pserver->masters)));
    // Fills just the id characters and leaves the byte after them as the constructor set it.
    memset(mi->master_replid, 'a', CONFIG_RUN_ID_SIZE);
    mi->master_initial_offset = 777;
    g_pserver->master_repl_offset = 4242;
    saveMasterStatusToStorage(true);
    // The LL suffix matters: bytes() of a plain int would be shorter than the stored offset and
    // would not match.
    ASSERT_EQ(stored("repl-offset"), bytes(4242LL));

    // The stored offset belonged to the old id.
    changeReplicationId();
    // Read after the change, so this is the new id, which the restart below must bring back.
    const std::string replid(g_pserver->replid, sizeof(g_pserver->replid));
    EXPECT_EQ(stored("repl-id"), replid);
    EXPECT_EQ(stored("repl-offset"), "(none)");
    // One entry for each master: id, initial offset, host and port, separated by colons and closed
    // by a semicolon.
    EXPECT_EQ(stored("repl-masters"), std::string(CONFIG_RUN_ID_SIZE, 'a') + ":777:127.0.0.1:7001;");

    g_pserver->master_repl_offset = 5000;
    // Saves an offset again, this time one that belongs to the new id, as a clean stop would.
    saveMasterStatusToStorage(true);
    m_factory.records.clear();
    // Copies the records into the factory before the store is deleted, so the next store starts
    // with what this one held. Returning true keeps the enumeration going.
    g_pserver->metadataDb->enumerate([&](const char *key, size_t cchKey, const void *data, size_t cb) {
        m_factory.records.emplace_back(std::string(key, cchKey), std::string(static_cast<const char *>(data), cb));
        return true;
    });
    delete g_pserver->metadataDb;
    g_pserver->metadataDb = nullptr;
    // The id and offset in memory are wiped, so the values checked below can only come from the
    // store.
    memset(g_pserver->replid, '0', CONFIG_RUN_ID_SIZE);
    g_pserver->master_repl_offset = 0;

    readMasterStatusFromStorage();
    EXPECT_EQ(std::string(g_pserver->replid, sizeof(g_pserver->replid)), replid);
    EXPECT_EQ(g_pserver->master_repl_offset, 5000);
    ASSERT_NE(mi->cached_master, nullptr);
    EXPECT_EQ(std::string(mi->cached_master->repl.replid, sizeof(mi->cached_master->repl.replid)), replid);
}

}  // namespace
