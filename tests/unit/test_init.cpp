// Start-up wiring: the master status a storage provider's metadata store kept is taken back,
// and each configured master is cached from it so that it may resume the stream.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "init.h"
#include "networking.h"
#include "replica.h"
#include "server.h"
#include "server_test_support.h"
#include "teststorage.h"

namespace {

// A metadata store holding what a previous run wrote.
class MetadataFactory : public TestStorageFactory {
public:
    IStorage *createMetadataDb() override {
        auto *pstore = new TestStorageProvider(false);
        for (const auto &[key, value] : records)
            pstore->insert(key.data(), key.size(), const_cast<char *>(value.data()), value.size(), true);
        return pstore;
    }
    std::vector<std::pair<std::string, std::string>> records;
};

template <typename T>
std::string bytes(const T &v) {
    return std::string(reinterpret_cast<const char *>(&v), sizeof(v));
}

struct StatusCase {
    const char *name;
    int streamdb;   // stored as "repl-stream-db"; INT_MIN: not stored
    int dbExpected; // the database the cached master clients select
};

class MasterStatusTest : public ServerTest, public ::testing::WithParamInterface<StatusCase> {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        memcpy(m_replidSaved, g_pserver->replid, sizeof(m_replidSaved));
        m_offsetSaved = g_pserver->master_repl_offset;
        g_pserver->m_pstorageFactory = &m_factory;
    }
    void TearDown() override {
        while (listLength(g_pserver->masters) != 0) {
            listNode *ln = listFirst(g_pserver->masters);
            auto *mi = static_cast<quarvMaster *>(listNodeValue(ln));
            listDelNode(g_pserver->masters, ln);
            freeMasterInfo(mi);
        }
        freeClientsInAsyncFreeQueue(IDX_EVENT_LOOP_MAIN);
        delete g_pserver->metadataDb;
        g_pserver->metadataDb = nullptr;
        g_pserver->m_pstorageFactory = nullptr;
        memcpy(g_pserver->replid, m_replidSaved, sizeof(m_replidSaved));
        g_pserver->master_repl_offset = m_offsetSaved;
        ServerTest::TearDown();
    }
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

TEST_P(MasterStatusTest, EveryMasterIsCachedFromTheStoredStatus) {
    const std::string replid = std::string(40, 'f') + '\0';
    const long long offset = 12345;
    m_factory.records = {{"repl-id", replid}, {"repl-offset", bytes(offset)}};
    if (GetParam().streamdb != INT_MIN) m_factory.records.emplace_back("repl-stream-db", bytes(GetParam().streamdb));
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
        EXPECT_EQ(mi->master, nullptr);
        EXPECT_EQ(std::string(mi->cached_master->repl.replid, sizeof(mi->cached_master->repl.replid)), replid);
        EXPECT_EQ(mi->cached_master->repl.reploff, offset);
        EXPECT_EQ(mi->cached_master->db->id, GetParam().dbExpected) << mi->masterport;
    }
}

INSTANTIATE_TEST_SUITE_P(StreamDb, MasterStatusTest,
                         ::testing::Values(StatusCase{"Stored", 3, 3}, StatusCase{"Absent", INT_MIN, 0},
                                           StatusCase{"OutOfRange", 1000, 0}, StatusCase{"Negative", -5, 0}),
                         [](const ::testing::TestParamInfo<StatusCase> &info) { return info.param.name; });

}  // namespace
