// HyperLogLog sketches: the dense and sparse register layouts byte for byte against plain
// models, promotion to dense, corrupt sparse data, the estimator against values worked out
// by hand, and sketches surviving COPY, snapshot copy-up and propagation.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "db.h"
#include "hyperloglog.h"
#include "object.h"
#include "server.h"
#include "snapshot.h"
#include "server_test_support.h"

namespace {

using Ops = std::vector<std::vector<std::string>>;

// Register i of a dense area as a plain bit stream: bit 6i + k of the area, bits numbered
// from the least significant bit of each byte.
int modelDenseGet(const uint8_t *registers, long i) {
    int v = 0;
    for (int k = 0; k < HLL_BITS; k++) {
        const long bit = i * HLL_BITS + k;
        v |= ((registers[bit / 8] >> (bit % 8)) & 1) << k;
    }
    return v;
}

// A dense register area with the trailing zero byte the last register reads.
std::vector<uint8_t> denseArea() { return std::vector<uint8_t>(HLL_DENSE_SIZE - HLL_HDR_SIZE + 1, 0); }

TEST(HllDense, RegistersPackSixBitsLeastSignificantFirst) {
    auto area = denseArea();
    hllDenseSetRegister(area.data(), 0, 63);
    EXPECT_EQ(area[0], 0x3f);
    hllDenseSetRegister(area.data(), 1, 63);  // bits 6..11: the top of byte 0, the bottom of byte 1
    EXPECT_EQ(area[0], 0xff);
    EXPECT_EQ(area[1], 0x0f);
    hllDenseSetRegister(area.data(), 0, 0);
    EXPECT_EQ(area[0], 0xc0);
    hllDenseSetRegister(area.data(), 3, 0x21);  // bits 18..23: the top six bits of byte 2
    EXPECT_EQ(area[2], 0x84);
    // The last register ends exactly at the last byte; the zero byte after it stays zero.
    hllDenseSetRegister(area.data(), HLL_REGISTERS - 1, 63);
    EXPECT_EQ(area[12287], 0xfc);
    EXPECT_EQ(area[12288], 0);
    EXPECT_EQ(hllDenseGetRegister(area.data(), HLL_REGISTERS - 1), 63);
}

TEST(HllDense, EveryRegisterReadsBackAndMatchesTheBitStreamModel) {
    std::mt19937 rng(1);
    auto area = denseArea();
    std::vector<int> expected(HLL_REGISTERS);
    for (int round = 0; round < 3; round++) {
        for (long i = 0; i < HLL_REGISTERS; i++) {
            expected[i] = static_cast<int>(rng() & 63);
            hllDenseSetRegister(area.data(), i, static_cast<uint8_t>(expected[i]));
        }
        for (long i = 0; i < HLL_REGISTERS; i++) {
            ASSERT_EQ(hllDenseGetRegister(area.data(), i), expected[i]) << i;
            ASSERT_EQ(modelDenseGet(area.data(), i), expected[i]) << i;
        }
    }
}

// ---- Sparse form ----

// The registers a sparse sketch describes, or an empty vector when its opcodes do not
// cover exactly 16384 registers.
std::vector<int> decodeSparse(const qobj *o) {
    const auto *p = reinterpret_cast<const uint8_t *>(szFromObj(o)) + HLL_HDR_SIZE;
    const auto *end = reinterpret_cast<const uint8_t *>(szFromObj(o)) + sdslen(szFromObj(o));
    std::vector<int> regs;
    while (p < end) {
        if ((*p & 0xc0) == 0) {
            regs.insert(regs.end(), (*p & 0x3f) + 1, 0);
            p++;
        } else if ((*p & 0xc0) == 0x40) {
            regs.insert(regs.end(), (((*p & 0x3f) << 8) | p[1]) + 1, 0);
            p += 2;
        } else {
            regs.insert(regs.end(), (*p & 3) + 1, ((*p >> 2) & 0x1f) + 1);
            p++;
        }
    }
    if (regs.size() != HLL_REGISTERS) regs.clear();
    return regs;
}

std::string opcodes(const qobj *o) {
    return std::string(szFromObj(o) + HLL_HDR_SIZE, sdslen(szFromObj(o)) - HLL_HDR_SIZE);
}

class HllSparse : public ::testing::Test {
protected:
    void SetUp() override {
        initServerForTests();
        m_maxSaved = g_pserver->hll_sparse_max_bytes;
        g_pserver->hll_sparse_max_bytes = 3000;
        o = createHLLObject();
    }
    void TearDown() override {
        decrRefCount(o);
        g_pserver->hll_sparse_max_bytes = m_maxSaved;
    }
    const hllhdr *hdr() const { return reinterpret_cast<const hllhdr *>(szFromObj(o)); }

    qobj *o = nullptr;

private:
    size_t m_maxSaved = 0;
};

TEST_F(HllSparse, ANewSketchIsEighteenBytesOfHeaderAndOneXzero) {
    using namespace std::string_literals;
    EXPECT_EQ(std::string(szFromObj(o), sdslen(szFromObj(o))),
              "HYLL\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x7f\xff"s);
    EXPECT_EQ(o->encoding, unsigned{OBJ_ENCODING_RAW});
    EXPECT_EQ(hllCount(hdr(), nullptr), 0u);
}

TEST_F(HllSparse, SetsSplitRunsIntoTheShortestOpcodes) {
    using namespace std::string_literals;
    struct Step {
        long index;
        uint8_t count;
        int retval;
        std::string bytes;  // the opcodes afterwards
    };
    const std::vector<Step> steps = {
        // VAL(3,1) then XZERO(16383).
        {0, 3, 1, "\x88\x7f\xfe"s},
        {0, 2, 0, "\x88\x7f\xfe"s},  // a lower count changes nothing
        // Register 1 of the same value: the two VALs join into VAL(3,2).
        {1, 3, 1, "\x89\x7f\xfd"s},
        // Register 10: ZERO(8), VAL(1,1), XZERO(16373).
        {10, 1, 1, "\x89\x07\x80\x7f\xf4"s},
        // The last register: XZERO(16372), VAL(32,1).
        {16383, 32, 1, "\x89\x07\x80\x7f\xf3\xfc"s},
        // Inside a VAL run of 2: VAL(3,1) VAL(5,1).
        {1, 5, 1, "\x88\x90\x07\x80\x7f\xf3\xfc"s},
        // The end of ZERO(8): ZERO(7), and the new VAL(1,1) joins the next into VAL(1,2).
        {9, 1, 1, "\x88\x90\x06\x81\x7f\xf3\xfc"s},
        // Inside ZERO(7): ZERO(5), VAL(2,1), ZERO(1).
        {7, 2, 1, "\x88\x90\x04\x84\x00\x81\x7f\xf3\xfc"s},
        // ZERO(1) becomes VAL(1,1) in place and joins VAL(1,2) after it.
        {8, 1, 1, "\x88\x90\x04\x84\x82\x7f\xf3\xfc"s},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE("index " + std::to_string(s.index));
        EXPECT_EQ(hllSparseSet(o, s.index, s.count), s.retval);
        EXPECT_EQ(opcodes(o), s.bytes);
        EXPECT_EQ(hdr()->encoding, HLL_SPARSE);
    }
}

TEST_F(HllSparse, RandomSetsKeepTheRegistersOfAPlainModel) {
    std::mt19937 rng(9);
    std::vector<int> model(HLL_REGISTERS, 0);
    g_pserver->hll_sparse_max_bytes = 1u << 20;  // stay sparse throughout
    for (int n = 0; n < 3000; n++) {
        // Clustered indexes make runs of VALs that split and join.
        const long index = rng() % 2 == 0 ? static_cast<long>(rng() % 64) : static_cast<long>(rng() % HLL_REGISTERS);
        const uint8_t count = static_cast<uint8_t>(1 + rng() % 32);
        const int expected = count > model[index] ? 1 : 0;
        ASSERT_EQ(hllSparseSet(o, index, count), expected) << n;
        if (expected) model[index] = count;
        ASSERT_EQ(hdr()->encoding, HLL_SPARSE);
        ASSERT_EQ(decodeSparse(o), model) << "after set " << n;
    }
    // The same registers through the dense form.
    ASSERT_EQ(hllSparseToDense(o), C_OK);
    ASSERT_EQ(sdslen(szFromObj(o)), size_t(HLL_DENSE_SIZE));
    for (long i = 0; i < HLL_REGISTERS; i++) ASSERT_EQ(hllDenseGetRegister(hdr()->registers, i), model[i]) << i;
}

TEST_F(HllSparse, CountsAboveThirtyTwoOrGrowthPastTheLimitPromoteToDense) {
    // A count no VAL can hold.
    ASSERT_EQ(hllSparseSet(o, 5, 7), 1);
    ASSERT_EQ(hllSparseSet(o, 100, 33), 1);
    EXPECT_EQ(hdr()->encoding, HLL_DENSE);
    EXPECT_EQ(sdslen(szFromObj(o)), size_t(HLL_DENSE_SIZE));
    EXPECT_EQ(hllDenseGetRegister(hdr()->registers, 5), 7);
    EXPECT_EQ(hllDenseGetRegister(hdr()->registers, 100), 33);

    // Growth past hll-sparse-max-bytes: the set that would pass it converts instead.
    qobj *small = createHLLObject();
    g_pserver->hll_sparse_max_bytes = 20;
    ASSERT_EQ(hllSparseSet(small, 0, 1), 1);  // 18 -> 19 bytes
    ASSERT_EQ(sdslen(szFromObj(small)), 19u);
    ASSERT_EQ(hllSparseSet(small, 1000, 1), 1);  // would need 22
    const auto *h = reinterpret_cast<const hllhdr *>(szFromObj(small));
    EXPECT_EQ(h->encoding, HLL_DENSE);
    EXPECT_EQ(hllDenseGetRegister(h->registers, 0), 1);
    EXPECT_EQ(hllDenseGetRegister(h->registers, 1000), 1);
    decrRefCount(small);
}

TEST_F(HllSparse, CorruptOpcodesAreRefusedByEveryWalk) {
    using namespace std::string_literals;
    const std::vector<std::pair<const char *, std::string>> corrupt = {
        {"too few registers", "\x7f\xfe"s},            // XZERO(16383)
        {"too many registers", "\x7f\xff\x80"s},      // XZERO(16384) VAL(1,1)
        {"a VAL run past the end", "\x7f\xfd\x83"s},  // XZERO(16382) VAL(1,4)
        {"no opcodes", ""s},
    };
    for (const auto &[name, ops] : corrupt) {
        SCOPED_TRACE(name);
        std::string bytes(szFromObj(o), HLL_HDR_SIZE);
        bytes += ops;
        qobj *bad = createRawStringObject(bytes.data(), bytes.size());
        uint8_t max[HLL_REGISTERS] = {0};
        EXPECT_EQ(hllMerge(max, bad), C_ERR);
        int invalid = 0;
        hllCount(reinterpret_cast<const hllhdr *>(szFromObj(bad)), &invalid);
        EXPECT_EQ(invalid, 1);
        EXPECT_EQ(hllSparseToDense(bad), C_ERR);
        EXPECT_TRUE(std::string(szFromObj(bad), sdslen(szFromObj(bad))) == bytes) << "left as it was";
        decrRefCount(bad);
    }
    // An index past the opcodes' end cannot be found.
    std::string bytes(szFromObj(o), HLL_HDR_SIZE);
    bytes += "\x40\x00"s;  // XZERO(1)
    qobj *bad = createRawStringObject(bytes.data(), bytes.size());
    EXPECT_EQ(hllSparseSet(bad, 5, 1), -1);
    decrRefCount(bad);
}

// ---- Estimator ----

// A raw sketch (one byte per register) with every register at value.
std::vector<uint8_t> rawSketch(uint8_t value) {
    std::vector<uint8_t> buf(HLL_HDR_SIZE + HLL_REGISTERS, value);
    auto *hdr = reinterpret_cast<hllhdr *>(buf.data());
    memset(hdr, 0, HLL_HDR_SIZE);
    hdr->encoding = HLL_RAW;
    return buf;
}

TEST(HllEstimator, KnownHistogramsGiveTheirWorkedOutEstimates) {
    // All registers at v: the harmonic sum is m / 2^v, so the estimate is
    // alpha m^2 / (m / 2^v) = 193635250.58498377 x 2^v / 16384, rounded.
    struct Case {
        uint8_t value;
        uint64_t expected;
    };
    for (const Case &tc : std::vector<Case>{{1, 23637}, {2, 47274}, {3, 94548}, {10, 12102203}, {50, 13306513097844322304ULL}}) {
        auto raw = rawSketch(tc.value);
        EXPECT_EQ(hllCount(reinterpret_cast<const hllhdr *>(raw.data()), nullptr), tc.expected) << int(tc.value);
        // The same registers dense.
        std::vector<uint8_t> dense(HLL_DENSE_SIZE + 1, 0);
        auto *hdr = reinterpret_cast<hllhdr *>(dense.data());
        for (long i = 0; i < HLL_REGISTERS; i++) hllDenseSetRegister(hdr->registers, i, tc.value);
        EXPECT_EQ(hllCount(hdr, nullptr), tc.expected) << int(tc.value);
    }
    // Every register at 51 or above leaves nothing to divide by: the largest count.
    auto top = rawSketch(51);
    EXPECT_EQ(hllCount(reinterpret_cast<const hllhdr *>(top.data()), nullptr), UINT64_MAX);
    // Empty: 0. One register at 1: linear counting gives m ln(m / (m - 1)), about 1.
    auto raw = rawSketch(0);
    EXPECT_EQ(hllCount(reinterpret_cast<const hllhdr *>(raw.data()), nullptr), 0u);
    raw[HLL_HDR_SIZE + 77] = 1;
    EXPECT_EQ(hllCount(reinterpret_cast<const hllhdr *>(raw.data()), nullptr), 1u);
}

TEST(HllEstimator, SparseAndDenseAgreeAndStayWithinTheErrorBound) {
    initServerForTests();
    const size_t maxSaved = g_pserver->hll_sparse_max_bytes;
    g_pserver->hll_sparse_max_bytes = 1u << 20;
    qobj *sparse = createHLLObject();
    auto area = denseArea();
    std::vector<uint8_t> dense(HLL_DENSE_SIZE + 1, 0);
    auto *dhdr = reinterpret_cast<hllhdr *>(dense.data());
    uint64_t checkpoint = 1;
    for (uint64_t j = 1; j <= 200000; j++) {
        unsigned char ele[8];
        for (int k = 0; k < 8; k++) ele[k] = static_cast<unsigned char>((j * 0x9e3779b97f4a7c15ULL) >> (8 * k));
        hllDenseAdd(dhdr->registers, ele, sizeof(ele));
        ASSERT_NE(hllAdd(sparse, ele, sizeof(ele)), -1);
        if (j != checkpoint) continue;
        const uint64_t d = hllCount(dhdr, nullptr);
        EXPECT_EQ(d, hllCount(reinterpret_cast<const hllhdr *>(szFromObj(sparse)), nullptr)) << j;
        const double bound = std::max(1.0, std::ceil(0.04875 * static_cast<double>(j)));
        EXPECT_LE(std::fabs(static_cast<double>(d) - static_cast<double>(j)), bound) << j;
        checkpoint *= 10;
    }
    decrRefCount(sparse);
    g_pserver->hll_sparse_max_bytes = maxSaved;
}

// ---- Commands in-process: copies, snapshots, propagation ----

class HllCommandsTest : public KeyspaceTest {
protected:
    void SetUp() override {
        KeyspaceTest::SetUp();
        c = fake();
    }
    std::string bytesOf(const std::string &k) {
        qobj *o = lookupKeyRead(db, str(k));
        return o == nullptr ? std::string("<missing>") : objectText(o);
    }
    // A sparse and a dense sketch of the same 50 elements.
    void makeSketches() {
        std::vector<std::string> add = {"PFADD", "sparse"};
        for (int i = 0; i < 50; i++) add.push_back("e" + std::to_string(i));
        ASSERT_EQ(run(c, add), ":1\r\n");
        add[1] = "dense";
        ASSERT_EQ(run(c, add), ":1\r\n");
        ASSERT_EQ(run(c, {"PFDEBUG", "TODENSE", "dense"}), ":1\r\n");
        ASSERT_EQ(run(c, {"PFDEBUG", "ENCODING", "sparse"}), "+sparse\r\n");
        ASSERT_EQ(run(c, {"PFDEBUG", "ENCODING", "dense"}), "+dense\r\n");
        ASSERT_EQ(bytesOf("dense").size(), size_t(HLL_DENSE_SIZE));
    }
    client *c = nullptr;
};

TEST_F(HllCommandsTest, CopiesOfDenseAndSparseSketchesAreIndependentAndValid) {
    makeSketches();
    for (const char *k : {"sparse", "dense"}) {
        SCOPED_TRACE(k);
        const std::string copy = std::string(k) + "-copy";
        ASSERT_EQ(run(c, {"COPY", k, copy}), ":1\r\n");
        EXPECT_TRUE(bytesOf(copy) == bytesOf(k));
        EXPECT_EQ(run(c, {"PFCOUNT", copy}), run(c, {"PFCOUNT", k}));
        const std::string before = bytesOf(k);
        EXPECT_EQ(run(c, {"PFADD", copy, "another", "and-more", "x1", "x2"}), ":1\r\n");
        EXPECT_TRUE(bytesOf(k) == before);
        EXPECT_FALSE(bytesOf(copy) == before);
        EXPECT_EQ(run(c, {"PFDEBUG", "ENCODING", copy}), run(c, {"PFDEBUG", "ENCODING", k}));
    }
}

TEST_F(HllCommandsTest, WritesAfterASnapshotChangeOnlyTheLiveCopy) {
    makeSketches();
    const std::string sparseBefore = bytesOf("sparse"), denseBefore = bytesOf("dense");
    const quarvDbPersistentDataSnapshot *s = db->createSnapshot(getMvccTstamp(), false);
    ASSERT_NE(s, nullptr);
    auto inSnapshot = [&](const char *k) {
        sds key = sdsnew(k);
        dict_iter itr = s->find_cached_threadsafe(key);
        sdsfree(key);
        return itr ? objectText(static_cast<const qobj *>(itr.val())) : std::string("<missing>");
    };

    EXPECT_EQ(run(c, {"PFADD", "sparse", "new1", "new2", "new3"}), ":1\r\n");
    EXPECT_EQ(run(c, {"PFADD", "dense", "new1", "new2", "new3"}), ":1\r\n");
    // Refreshing the cache writes too.
    const std::string count = run(c, {"PFCOUNT", "dense"});
    EXPECT_EQ(run(c, {"PFDEBUG", "TODENSE", "sparse"}), ":1\r\n");

    EXPECT_TRUE(inSnapshot("sparse") == sparseBefore);
    EXPECT_TRUE(inSnapshot("dense") == denseBefore);
    EXPECT_FALSE(bytesOf("sparse") == sparseBefore);
    EXPECT_FALSE(bytesOf("dense") == denseBefore);
    db->endSnapshot(s);
    EXPECT_EQ(run(c, {"PFCOUNT", "sparse"}), count);
    EXPECT_EQ(run(c, {"PFCOUNT", "dense"}), count);
}

TEST_F(HllCommandsTest, OnlyCommandsThatChangeTheValuePropagate) {
    struct Case {
        std::vector<std::string> command;
        bool fPropagated;
    };
    const std::vector<Case> cases = {
        {{"PFADD", "h"}, true},  // creates the sketch
        {{"PFADD", "h", "a", "b"}, true},
        {{"PFADD", "h", "a"}, false},
        {{"PFCOUNT", "h"}, true},   // the stale cache is refreshed
        {{"PFCOUNT", "h"}, false},  // the cache is valid
        {{"PFCOUNT", "h", "missing"}, false},
        {{"PFMERGE", "m", "h"}, true},
        {{"PFDEBUG", "ENCODING", "h"}, false},
        {{"PFDEBUG", "TODENSE", "h"}, true},
        {{"PFDEBUG", "TODENSE", "h"}, false},
    };
    for (const Case &tc : cases) {
        PropagationRecorder recorder;
        run(c, tc.command);
        if (tc.fPropagated) {
            EXPECT_EQ(recorder.ops(), Ops{tc.command}) << tc.command[0] << " " << tc.command[1];
        } else {
            EXPECT_TRUE(recorder.ops().empty()) << tc.command[0] << " " << tc.command[1];
        }
    }
}

}  // namespace
