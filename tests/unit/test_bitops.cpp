// Bit counting, searching, bit fields and BITOP at byte and word boundaries, checked
// against plain bit-by-bit models; and the key positions and propagated forms of the bit
// commands.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bitops.h"
#include "db.h"
#include "object.h"
#include "server.h"
#include "server_test_support.h"

namespace {

// Bit 0 is the highest bit of the first byte. For n = 9 this takes byte 1 and shifts it right by
// 6.
int bitAt(const unsigned char *p, uint64_t n) { return (p[n >> 3] >> (7 - (n & 7))) & 1; }

// The count is in bytes, the result in bits.
long long modelPopcount(const unsigned char *p, long count) {
    long long n = 0;
    for (long i = 0; i < count * 8; i++) n += bitAt(p, i);
    return n;
}

// Returns a bit position for a length in bytes. When nothing matches, a search for 1 gives -1 and
// a search for 0 gives the bit just past the end, so an empty buffer gives -1 or 0.
long long modelBitpos(const unsigned char *p, long count, int bit) {
    for (long i = 0; i < count * 8; i++) {
        if (bitAt(p, i) == bit) return i;
    }
    return bit ? -1 : count * 8;
}

// A buffer with room to start at every alignment, so the head loops and the word loops
// both run.
struct AlignedBytes {
    // The base is 64-byte aligned, so at(3) is exactly 3 bytes past a word boundary.
    alignas(64) unsigned char buf[256 + 64];
    unsigned char *at(int misalign) { return buf + misalign; }
};

TEST(BitCounting, PopcountMatchesTheModelAtEveryAlignmentAndLength) {
    // The fixed seed repeats the same bytes in every run, so a failure can be reproduced.
    std::mt19937 rng(7);
    AlignedBytes a;
    for (int misalign = 0; misalign < 8; misalign++) {
        // Lengths around the 28-byte blocks and the 4-byte head.
        for (long len = 0; len <= 90; len++) {
            unsigned char *p = a.at(misalign);
            for (long i = 0; i < len; i++) p[i] = static_cast<unsigned char>(rng());
            EXPECT_EQ(quarvPopcount(p, len), modelPopcount(p, len)) << "misalign " << misalign << " len " << len;
        }
    }
    unsigned char ones[100];
    memset(ones, 0xff, sizeof(ones));
    // 100 bytes are three 28-byte blocks and 16 bytes over, so both blocks and remainder are
    // counted: 100 * 8 = 800.
    EXPECT_EQ(quarvPopcount(ones, 100), 800);
}

TEST(BitCounting, BitposFindsTheOnlyDifferingBitAcrossByteAndWordBoundaries) {
    AlignedBytes a;
    for (int bit = 0; bit <= 1; bit++) {
        // Filled with the opposite of the wanted bit, so the search has to pass over everything
        // except the flipped one.
        const unsigned char fill = bit ? 0x00 : 0xff;
        for (int misalign = 0; misalign < 8; misalign++) {
            for (long len : {1L, 7L, 8L, 9L, 15L, 16L, 17L, 31L, 40L}) {
                unsigned char *p = a.at(misalign);
                memset(p, fill, len);
                SCOPED_TRACE("bit " + std::to_string(bit) + " misalign " + std::to_string(misalign) + " len " +
                             std::to_string(len));
                // Nothing to find: -1 for a 1, the bit after the buffer for a 0.
                EXPECT_EQ(quarvBitpos(p, len, bit), bit ? -1 : len * 8);
                for (long pos = 0; pos < len * 8; pos++) {
                    // Flips a single bit: pos 10 is byte 1 with mask 0x20. The same XOR after the
                    // check restores the fill, so there is never more than one match.
                    p[pos >> 3] ^= static_cast<unsigned char>(0x80 >> (pos & 7));
                    ASSERT_EQ(quarvBitpos(p, len, bit), pos);
                    p[pos >> 3] ^= static_cast<unsigned char>(0x80 >> (pos & 7));
                }
            }
        }
    }
}

TEST(BitCounting, BitposMatchesTheModelOnRandomSparseBytes) {
    std::mt19937 rng(11);
    AlignedBytes a;
    for (int round = 0; round < 2000; round++) {
        const int misalign = rng() % 8;
        // Includes length 0, where the result must be -1 for a 1 and 0 for a 0.
        const long len = rng() % 48;
        const int bit = rng() % 2;
        unsigned char *p = a.at(misalign);
        // Mostly the skipped byte, so the word loop runs, with a few others.
        for (long i = 0; i < len; i++) p[i] = bit ? 0x00 : 0xff;
        // Overwrites up to two bytes at random places. The len > 0 test also guards the modulo,
        // which would otherwise divide by zero.
        for (int k = rng() % 3; k > 0 && len > 0; k--) p[rng() % len] = static_cast<unsigned char>(rng());
        ASSERT_EQ(quarvBitpos(p, len, bit), modelBitpos(p, len, bit)) << "round " << round;
    }
}

// ---- Bit fields ----

uint64_t modelGet(const unsigned char *p, uint64_t offset, int bits) {
    // Each step shifts the earlier bits up, so the first bit read ends as the highest: 1, 0, 1
    // gives 5.
    uint64_t v = 0;
    for (int i = 0; i < bits; i++) v = (v << 1) | bitAt(p, offset + i);
    return v;
}

TEST(Bitfields, GetAndSetRoundTripAtEveryWidthAndOffsetLeavingNeighboursAlone) {
    std::mt19937_64 rng(3);
    // 192 bits, while the furthest field ends at bit 23 + 64 = 87, which leaves plenty of
    // neighbours to compare.
    unsigned char buf[24], before[24];
    for (int bits = 1; bits <= 64; bits++) {
        for (uint64_t offset = 0; offset < 24; offset++) {
            for (unsigned char &b : buf) b = static_cast<unsigned char>(rng());
            memcpy(before, buf, sizeof(buf));
            // Shifting a 64-bit value by 64 is undefined in C++, so the full width takes the
            // random number unmasked.
            const uint64_t value = bits == 64 ? rng() : rng() & ((1ULL << bits) - 1);
            setUnsignedBitfield(buf, offset, bits, value);
            ASSERT_EQ(getUnsignedBitfield(buf, offset, bits), value) << bits << "@" << offset;
            // Reads the field back through the model as well, since a set and a get that share the
            // same mistake would still agree with each other.
            ASSERT_EQ(modelGet(buf, offset, bits), value);
            for (uint64_t n = 0; n < sizeof(buf) * 8; n++) {
                // Bits outside the half-open range from offset to offset + bits must be as they
                // were before the write.
                if (n < offset || n >= offset + bits) {
                    ASSERT_EQ(bitAt(buf, n), bitAt(before, n)) << "bit " << n;
                }
            }
            // Signed reading extends the field's top bit.
            const int64_t sv = getSignedBitfield(buf, offset, bits);
            // The field is negative exactly when its top bit is set: with 3 bits, 5 is 101 and
            // reads as -3.
            const bool fNeg = bits < 64 ? (value >> (bits - 1)) & 1 : static_cast<int64_t>(value) < 0;
            EXPECT_EQ(sv < 0, fNeg);
            // Masking removes the extended sign and must give the stored value again: -3 & 7 is 5.
            // At 64 bits the mask would need the undefined shift.
            if (bits < 64) {
                EXPECT_EQ(static_cast<uint64_t>(sv) & ((1ULL << bits) - 1), value);
            }
        }
    }
}

// One call of an overflow check. A SET is written as the new value with an increment of 0.
struct OverflowCase {
    const char *name;
    bool fSigned;
    int64_t value;  // unsigned cases: reinterpret
    // Signed for the unsigned fields too, so that they can be decremented.
    int64_t incr;
    int bits;
    int owtype;
    // 0 when the result fits and 1 when it is too high. Too low is -1 under SAT and FAIL, but 1
    // under WRAP, which reports 1 in both directions.
    int expected;
    int64_t limit;  // what the policy writes (unchecked for FAIL)
};

TEST(Bitfields, OverflowChecksReportAndLimitByPolicy) {
    // WRAP keeps the low bits: for u2, 3 + 1 = 4 becomes 0 and 1 - 2 = -1 becomes 3; for i4, 8
    // becomes -8 and -9 becomes 7. SAT stops at the nearer end of the range. An unsigned SET of -1
    // arrives as the largest 64-bit number, so it saturates high, at 255 for u8. INT64_MIN and
    // INT64_MAX add up to -1, which fits.
    const std::vector<OverflowCase> cases = {
        {"u2 fits", false, 2, 1, 2, BFOVERFLOW_WRAP, 0, 0},
        {"u2 wraps", false, 3, 1, 2, BFOVERFLOW_WRAP, 1, 0},
        {"u2 saturates high", false, 3, 1, 2, BFOVERFLOW_SAT, 1, 3},
        {"u2 saturates low", false, 1, -2, 2, BFOVERFLOW_SAT, -1, 0},
        {"u2 underflow wraps and reports 1", false, 1, -2, 2, BFOVERFLOW_WRAP, 1, 3},
        {"u2 underflow fails", false, 1, -2, 2, BFOVERFLOW_FAIL, -1, 0},
        {"u8 SET 256 wraps", false, 256, 0, 8, BFOVERFLOW_WRAP, 1, 0},
        {"u8 SET -1 saturates high", false, -1, 0, 8, BFOVERFLOW_SAT, 1, 255},
        {"u63 max + 1", false, INT64_MAX, 1, 63, BFOVERFLOW_SAT, 1, INT64_MAX},
        {"u8 decrement by INT64_MIN", false, 5, INT64_MIN, 8, BFOVERFLOW_SAT, -1, 0},
        {"i4 SET 8 wraps to -8", true, 8, 0, 4, BFOVERFLOW_WRAP, 1, -8},
        {"i4 SET 8 saturates to 7", true, 8, 0, 4, BFOVERFLOW_SAT, 1, 7},
        {"i4 SET -9 saturates to -8", true, -9, 0, 4, BFOVERFLOW_SAT, -1, -8},
        {"i4 -8 - 1 wraps to 7", true, -8, -1, 4, BFOVERFLOW_WRAP, 1, 7},
        {"i8 fits", true, -100, 50, 8, BFOVERFLOW_FAIL, 0, 0},
        {"i8 SET of the 64-bit minimum", true, INT64_MIN, 0, 8, BFOVERFLOW_SAT, -1, -128},
        {"i64 max + 1 wraps", true, INT64_MAX, 1, 64, BFOVERFLOW_WRAP, 1, INT64_MIN},
        {"i64 max + 1 saturates", true, INT64_MAX, 1, 64, BFOVERFLOW_SAT, 1, INT64_MAX},
        {"i64 min - 1 saturates", true, INT64_MIN, -1, 64, BFOVERFLOW_SAT, -1, INT64_MIN},
        {"i64 opposite signs never overflow", true, INT64_MIN, INT64_MAX, 64, BFOVERFLOW_FAIL, 0, 0},
        {"i64 max + min", true, INT64_MAX, INT64_MIN, 64, BFOVERFLOW_FAIL, 0, 0},
    };
    for (const OverflowCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        if (tc.fSigned) {
            // A value that no case expects, so a limit that was never written fails the
            // comparison.
            int64_t limit = 12345;
            EXPECT_EQ(checkSignedBitfieldOverflow(tc.value, tc.incr, tc.bits, tc.owtype, &limit), tc.expected);
            // The limit is compared only where the policy has to supply one: not when the result
            // fits, and not for FAIL, which writes nothing to the field.
            if (tc.expected != 0 && tc.owtype != BFOVERFLOW_FAIL) {
                EXPECT_EQ(limit, tc.limit);
            }
        } else {
            uint64_t limit = 12345;
            EXPECT_EQ(checkUnsignedBitfieldOverflow(static_cast<uint64_t>(tc.value), tc.incr, tc.bits, tc.owtype,
                                                    &limit),
                      tc.expected);
            if (tc.expected != 0 && tc.owtype != BFOVERFLOW_FAIL) {
                EXPECT_EQ(limit, static_cast<uint64_t>(tc.limit));
            }
        }
    }
}

// ---- Commands in-process ----

class BitCommandsTest : public KeyspaceTest {
protected:
    void SetUp() override {
        // The base fixture goes first here and last in TearDown, so the keyspace is there for as
        // long as this class uses it.
        KeyspaceTest::SetUp();
        c = fake();
    }
    // Stores the bytes directly, without a command, so a test can begin from any content,
    // including zero bytes.
    void setRaw(const std::string &k, const std::string &bytes) {
        setKey(nullptr, db, str(k), createRawStringObjectOwned(bytes));
    }
    std::string bytesOf(const std::string &k) {
        // A missing key gets a marker text, so that tests can compare presence and content in one
        // check.
        qobj *o = lookupKeyRead(db, str(k));
        return o == nullptr ? std::string("<missing>") : objectText(o);
    }
    qobj *createRawStringObjectOwned(const std::string &bytes) {
        // Passes the length explicitly, which keeps embedded zero bytes.
        qobj *o = createRawStringObject(bytes.data(), bytes.size());
        // The fixture holds this reference and drops it once in TearDown; a caller must not
        // release it as well.
        m_owned.push_back(o);
        return o;
    }
    void TearDown() override {
        for (qobj *o : m_owned) decrRefCount(o);
        m_owned.clear();
        KeyspaceTest::TearDown();
    }
    client *c = nullptr;

private:
    std::vector<qobj *> m_owned;
};

struct ShiftCase {
    std::string src;  // "" with fMissing: no source key
    bool fMissing;
    const char *op;
    // Kept as text, exactly as the command receives it, so that negative and very large counts go
    // through its own parsing.
    const char *count;
    std::string result;  // "<missing>": the destination is deleted
};

TEST_F(BitCommandsTest, ShiftsCarryAcrossBytesAsALittleEndianNumber) {
    using namespace std::string_literals;
    // The first byte is the lowest. 81 shifted left by 9 is 0x10200, stored as 00 02 01. A left
    // shift adds the bits rounded up to whole bytes, while a right shift drops only whole bytes:
    // 02 01 by 1 gives 81 00. A negative count shifts the other way. When no bytes remain, the
    // destination goes. The s suffix keeps zero bytes, at which a plain literal would be cut off.
    const std::vector<ShiftCase> cases = {
        {"\x81", false, "LSHIFT", "1", "\x02\x01"s},
        {"\x01\x02", false, "RSHIFT", "8", "\x02"},
        {"\x02\x01", false, "RSHIFT", "1", "\x81\x00"s},
        {"\x81", false, "LSHIFT", "8", "\x00\x81"s},
        {"\x81", false, "LSHIFT", "9", "\x00\x02\x01"s},
        {"\xff\xff", false, "LSHIFT", "4", "\xf0\xff\x0f"s},
        {"\xf0\xff\x0f", false, "RSHIFT", "4", "\xff\xff\x00"s},
        {"\x12\x34", false, "LSHIFT", "0", "\x12\x34"},
        {"\x12\x34", false, "RSHIFT", "0", "\x12\x34"},
        {"\x00\x00\x00\x08"s, false, "LSHIFT", "-3", "\x00\x00\x00\x01"s},
        {"\x01", false, "RSHIFT", "-1", "\x02\x00"s},
        {"\x12\x34", false, "RSHIFT", "16", "<missing>"},
        {"\x12\x34", false, "RSHIFT", "9223372036854775807", "<missing>"},
        {"", true, "LSHIFT", "12", "\x00\x00"s},
        {"", true, "LSHIFT", "0", "<missing>"},
    };
    for (const ShiftCase &tc : cases) {
        SCOPED_TRACE(std::string(tc.op) + " " + tc.count);
        // Removes the previous case's source, which the cases with fMissing must not find.
        run(c, {"DEL", "src"});
        // Puts an old value in place, so that "<missing>" proves a deletion and not just that
        // nothing was written.
        setRaw("dest", "old");
        if (!tc.fMissing) setRaw("src", tc.src);
        const std::string reply = run(c, {"BITOP", tc.op, "dest", "src", tc.count});
        // A deleted destination is answered with length 0.
        const size_t expectedLen = tc.result == "<missing>" ? 0 : tc.result.size();
        EXPECT_EQ(reply, ":" + std::to_string(expectedLen) + "\r\n");
        EXPECT_EQ(bytesOf("dest"), tc.result);
    }
}

TEST_F(BitCommandsTest, ShiftCountsOutsideTheRangeAreRefusedBeforeAnyWrite) {
    setRaw("src", "\x01");
    // A negative RSHIFT is a left shift, so -1073741825 is refused just like LSHIFT by 1073741825,
    // which is 2^30 + 1. The 64-bit minimum is refused in both directions: its magnitude, 2^63,
    // does not fit a signed 64-bit number, so it cannot be negated.
    const std::vector<std::vector<std::string>> refused = {
        {"BITOP", "LSHIFT", "dest", "src", "1073741825"},
        {"BITOP", "RSHIFT", "dest", "src", "-1073741825"},
        {"BITOP", "RSHIFT", "dest", "src", "-9223372036854775808"},
        {"BITOP", "LSHIFT", "dest", "src", "-9223372036854775808"},
    };
    for (const auto &args : refused) {
        EXPECT_EQ(run(c, args), "-ERR BITOP SHIFT value is too large.\r\n") << args[4];
        // No case here creates dest, so finding it would mean that a refused command had written
        // something.
        EXPECT_EQ(bytesOf("dest"), "<missing>");
    }
}

// The word-at-a-time path and the byte tail must agree with a byte model whatever the
// lengths around the 32-byte blocks.
TEST_F(BitCommandsTest, AndOrXorNotMatchTheByteModelAroundBlockBoundaries) {
    std::mt19937 rng(5);
    // Lengths just under, at and over multiples of 32, equal and unequal, with one empty source.
    // The single source of 96 bytes is the one set that NOT can use.
    const std::vector<std::vector<size_t>> lengthSets = {
        {31, 31}, {32, 32}, {33, 40}, {64, 71}, {95, 32, 200}, {0, 64}, {96},
    };
    for (const auto &lens : lengthSets) {
        std::vector<std::string> srcs;
        size_t maxlen = 0;
        for (size_t n : lens) {
            std::string s(n, '\0');
            // Many 0x00 and 0xff bytes, where AND and OR stop early.
            for (char &ch : s) ch = static_cast<char>(rng() % 3 == 0 ? 0 : rng() % 2 == 0 ? 0xff : rng());
            srcs.push_back(s);
            // The result is as long as the longest source.
            maxlen = std::max(maxlen, n);
        }
        for (const char *op : {"AND", "OR", "XOR", "NOT"}) {
            // NOT takes exactly one source.
            if (std::string(op) == "NOT" && srcs.size() != 1) continue;
            std::vector<std::string> args = {"BITOP", op, "dest"};
            for (size_t i = 0; i < srcs.size(); i++) {
                setRaw("s" + std::to_string(i), srcs[i]);
                args.push_back("s" + std::to_string(i));
            }
            std::string expected(maxlen, '\0');
            for (size_t j = 0; j < maxlen; j++) {
                // A source that has ended counts as zeros. For lengths 33 and 40, AND therefore
                // gives 0 in bytes 33 to 39, while OR and XOR keep the longer source's bytes.
                auto at = [&](size_t i) { return static_cast<unsigned char>(j < srcs[i].size() ? srcs[i][j] : 0); };
                unsigned char v = at(0);
                // The first letter is enough to tell the four operations apart. With a single
                // source the loop does not run, so AND, OR and XOR expect a plain copy.
                for (size_t i = 1; i < srcs.size(); i++) {
                    if (op[0] == 'A') v &= at(i);
                    if (op[0] == 'O') v |= at(i);
                    if (op[0] == 'X') v ^= at(i);
                }
                // ~ works on an int, so the cast brings the result back to one byte.
                if (op[0] == 'N') v = static_cast<unsigned char>(~v);
                expected[j] = static_cast<char>(v);
            }
            SCOPED_TRACE(std::string(op) + " over " + std::to_string(srcs.size()) + " sources up to " +
                         std::to_string(maxlen));
            EXPECT_EQ(run(c, args), ":" + std::to_string(maxlen) + "\r\n");
            EXPECT_EQ(bytesOf("dest"), maxlen == 0 ? "<missing>" : expected);
        }
    }
}

TEST_F(BitCommandsTest, BitCommandsPropagateUnchangedAndOnlyWhenTheyWrite) {
    struct Case {
        std::vector<std::string> command;
        bool fPropagated;
    };
    // The cases share one keyspace and depend on their order: NOT creates d, the first OR over
    // missing keys deletes it, and the second finds nothing to delete. Adding 256 to a u8 can
    // never fit, so FAIL leaves the field alone, yet the command is still expected to propagate.
    const std::vector<Case> cases = {
        {{"SETBIT", "k", "7", "1"}, true},
        {{"SETBIT", "k", "7", "1"}, true},  // unchanged bit: still a write
        {{"GETBIT", "k", "7"}, false},
        {{"BITFIELD", "k", "GET", "u8", "0"}, false},
        {{"BITFIELD", "k", "OVERFLOW", "FAIL", "INCRBY", "u8", "0", "256"}, true},
        {{"BITOP", "NOT", "d", "k"}, true},
        {{"BITOP", "OR", "d", "nokey1", "nokey2"}, true},  // deletes d
        {{"BITOP", "OR", "d", "nokey1", "nokey2"}, false},  // nothing left to delete
        {{"BITCOUNT", "k"}, false},
    };
    for (const Case &tc : cases) {
        // Made anew for each case, so that it holds only what this command propagated.
        PropagationRecorder recorder;
        run(c, tc.command);
        if (tc.fPropagated) {
            // Exactly one entry, with the same arguments as the command that was run.
            EXPECT_EQ(recorder.ops(), std::vector<std::vector<std::string>>{tc.command}) << tc.command[0];
        } else {
            EXPECT_TRUE(recorder.ops().empty()) << tc.command[0];
        }
    }
}

}  // namespace
