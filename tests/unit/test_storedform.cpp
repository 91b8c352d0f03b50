// The stored form of keys: golden bytes of the persisted layout, round trips of every value
// type and expiry shape, and records that the checked readers refuse without reading past
// their end.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "debug.h"
#include "dumprestore.h"
#include "qdb.h"
#include "server_test_support.h"
#include "storedform.h"

namespace {

// Takes ownership of s and frees it, so a serializer's result can be passed straight in. The copy
// goes by sdslen, because records hold zero bytes that would end a C string early.
std::string bytes(sds s) {
    std::string r(s, sdslen(s));
    sdsfree(s);
    return r;
}

// Writes the low cb bytes of v, lowest first, so le(3, 4) gives 03 00 00 00 whatever the byte
// order of the machine.
std::string le(uint64_t v, int cb) {
    std::string s;
    for (int i = 0; i < cb; ++i) s += static_cast<char>(v >> (8 * i));
    return s;
}

// Strings have a record layout of their own, while a list is stored as its dump payload. The
// fixture therefore installs the payload codec and sets up the checksum before a test serializes
// anything.
class StoredFormTest : public KeyspaceTest {
protected:
    void SetUp() override {
        KeyspaceTest::SetUp();
        crc64InitOnce();
        setStoredPayloadCodec({appendDumpPayload, readDumpPayload});
        key = sdsnew("k");
    }
    void TearDown() override {
        sdsfree(key);
        KeyspaceTest::TearDown();
    }

    // The value of a key the commands made.
    qobj *valueOf(const char *szKey) {
        // The lookup string is needed only for find. The returned object still belongs to the
        // database, so callers must not release it, unlike an object from the deserializer.
        sds k = sdsnew(szKey);
        dict_iter itr = db->find(k);
        sdsfree(k);
        EXPECT_TRUE(itr) << szKey;
        return itr ? static_cast<qobj *>(itr.val()) : nullptr;
    }
    std::string digestOf(const char *szKey, qobj *o) {
        unsigned char digest[20] = {};
        qobj *k = str(szKey);
        EXPECT_TRUE(xorObjectDigest(db, k, digest, o));
        return std::string(reinterpret_cast<char *>(digest), sizeof(digest));
    }

    sds key = nullptr;
};

TEST_F(StoredFormTest, KeyWithoutExpiryStartsWithFourZeroBytes) {
    qobj *o = createStringObject("abc", 3);
    EXPECT_EQ(bytes(serializeStoredRecord(nullptr, o)).substr(0, 4), std::string(4, '\0'));
    decrRefCount(o);
}

TEST_F(StoredFormTest, EmbeddedStringGoldenBytes) {
    qobj *o = createEmbeddedStringObject("abc", 3);
    // A fixed clock makes the bytes predictable. The first header byte holds the encoding in its
    // high four bits and the type in its low four, here 8 and 0, and the clock follows lowest byte
    // first: 80 56 34 12.
    o->lru = 0x123456;
    const std::string rec = bytes(serializeStoredObject(o));
    // Marker, no MVCC stamp, header (type and encoding, clock, a zero count word, the
    // embedded sds header 03 03 01 and the text's first bytes with its terminator), text.
    const std::string want = std::string(1, '\0') + std::string(8, '\xff') + "\x80\x56\x34\x12" +
                             std::string(4, '\0') + "\x03\x03\x01" "abc" + std::string(2, '\0') + "abc";
    // The text literal above stands apart from \x01 because a hex escape takes in the hex digits
    // after it, and a, b and c are hex digits. The two zeros are the terminator and the last byte
    // of the eight-byte payload word: 3 + 3 + 2.
    EXPECT_EQ(rec, want);
    // One marker byte, 8 of stamp, 16 of header and 3 of text.
    EXPECT_EQ(rec.size(), 28u);
    qobj *back = deserializeStoredObjectCore(rec.data(), rec.size());
    EXPECT_EQ(back->encoding, OBJ_ENCODING_EMBSTR);
    EXPECT_EQ(objectText(back), "abc");
    decrRefCount(back);
    decrRefCount(o);
}

TEST_F(StoredFormTest, RawStringWritesNoAddressAndKeepsItsClock) {
    qobj *o = createRawStringObject("abc", 3);
    o->lru = 0x0a0b0c;
    const std::string rec = bytes(serializeStoredObject(o));
    ASSERT_EQ(rec.size(), 28u);
    // Offset 9 is past the marker and the stamp. Raw encoding and string type are both 0, so the
    // literal starts with a zero byte and needs its explicit length.
    EXPECT_EQ(rec.substr(9, 4), std::string("\x00\x0c\x0b\x0a", 4));
    // The count word and the payload word (an address in memory) are zeros.
    EXPECT_EQ(rec.substr(13, 12), std::string(12, '\0'));
    qobj *back = deserializeStoredObjectCore(rec.data(), rec.size());
    EXPECT_EQ(back->encoding, OBJ_ENCODING_RAW);
    EXPECT_EQ(back->lru, 0x0a0b0cu);
    EXPECT_EQ(objectText(back), "abc");
    decrRefCount(back);
    decrRefCount(o);
}

TEST_F(StoredFormTest, IntegerStringIsTwentyFiveBytes) {
    qobj *o = createStringObjectFromLongLongWithOptions(-1234567890123LL, 1);
    ASSERT_EQ(o->encoding, OBJ_ENCODING_INT);
    const std::string rec = bytes(serializeStoredObject(o));
    ASSERT_EQ(rec.size(), 25u);
    // The payload word starts at 1 + 8 + 8 = 17 and holds the number itself, so no text follows
    // the header.
    EXPECT_EQ(rec.substr(17, 8), le(static_cast<uint64_t>(-1234567890123LL), 8));
    qobj *back = deserializeStoredObjectCore(rec.data(), rec.size());
    EXPECT_EQ(back->encoding, OBJ_ENCODING_INT);
    EXPECT_EQ(objectText(back), "-1234567890123");
    decrRefCount(back);
    decrRefCount(o);
}

// With active replication a string's record carries its MVCC stamp after the marker, and the
// value read back has it again: a key the provider hands back merges as the write it was.
TEST_F(StoredFormTest, ActiveReplicationKeepsAStringsMvccStampThroughItsRecord) {
    const int fActiveSaved = g_pserver->fActiveReplica;
    g_pserver->fActiveReplica = 1;  // every object of the test is made and freed with it on
    // Eight different bytes make a swapped or shifted stamp show up: the record must hold 08 07 06
    // 05 04 03 02 01.
    const uint64_t stamp = 0x0102030405060708ULL;
    struct Case {
        const char *name;
        qobj *o;
    };
    const std::vector<Case> cases = {
        {"raw", createRawStringObject("raw text", 8)},
        {"embstr", createEmbeddedStringObject("abc", 3)},
        {"int", createStringObjectFromLongLongWithOptions(-1234567890123LL, 1)},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        setMvccTstamp(tc.o, stamp);
        const std::string rec = bytes(serializeStoredObject(tc.o));
        EXPECT_EQ(rec.substr(1, 8), le(stamp, 8));
        qobj *back = deserializeStoredObjectCore(rec.data(), rec.size());
        EXPECT_EQ(back->encoding, tc.o->encoding);
        EXPECT_EQ(objectText(back), objectText(tc.o));
        EXPECT_EQ(mvccFromObj(back), stamp);
        decrRefCount(back);
        decrRefCount(tc.o);
    }
    g_pserver->fActiveReplica = fActiveSaved;
}

TEST_F(StoredFormTest, FatExpiryGoldenBytesAndRoundTrip) {
    const long long t0 = 1700000000000LL, t1 = t0 + 1, t2 = t0 + 2;
    expireEntry e(key, nullptr, t0);
    sds a = sdsnew("a"), b = sdsnew("b");
    e.update(a, t1);
    e.update(b, t2);
    const std::string rec = bytes(serializeExpire(&e));
    // After the count comes one entry per time: member length, member, time. The key's own expiry
    // is the entry of length 0, so the record takes 4 + 12 + 13 + 13 = 42 bytes.
    const std::string want = le(3, 4) + le(0, 4) + le(t0, 8) + le(1, 4) + "a" + le(t1, 8) + le(1, 4) + "b" + le(t2, 8);
    EXPECT_EQ(rec, want);

    // The reader moves offset past the bytes it consumed. In a full record the value begins there,
    // so stopping early or late would misread it.
    size_t offset = 0;
    std::unique_ptr<expireEntry> back;
    const char *err = nullptr;
    ASSERT_TRUE(readStoredExpire(key, rec.data(), rec.size(), &offset, &back, &err)) << err;
    EXPECT_EQ(offset, rec.size());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(bytes(serializeExpire(back.get())), rec);
    long long when = 0;
    EXPECT_TRUE(back->FGetPrimaryExpire(&when));
    EXPECT_EQ(when, t0);
    sdsfree(a);
    sdsfree(b);
}

TEST_F(StoredFormTest, PlainExpiryAndMembersOnlyRoundTrip) {
    sds m = sdsnew("member");
    for (expireEntry *pe : {new expireEntry(key, nullptr, 42), new expireEntry(key, m, 77)}) {
        const std::string rec = bytes(serializeExpire(pe));
        size_t offset = 0;
        std::unique_ptr<expireEntry> back;
        const char *err = nullptr;
        ASSERT_TRUE(readStoredExpire(key, rec.data(), rec.size(), &offset, &back, &err));
        EXPECT_EQ(back->FFat(), pe->FFat());
        EXPECT_EQ(back->when(), pe->when());
        EXPECT_EQ(bytes(serializeExpire(back.get())), rec);
        delete pe;
    }
    sdsfree(m);
}

TEST_F(StoredFormTest, EveryTypeWithAFormRoundTrips) {
    client *cl = fake();
    run(cl, {"SET", "str", "hello world, a string long enough to be raw in memory for sure ok"});
    run(cl, {"RPUSH", "list", "a", "b", "1234"});
    // Members that are all integers get the intset encoding, while x and y below need a hash
    // table, so sets are covered in both forms.
    run(cl, {"SADD", "intset", "1", "2", "3"});
    run(cl, {"SADD", "set", "x", "y"});
    run(cl, {"ZADD", "zset", "1.5", "a", "2", "b"});
    run(cl, {"HSET", "hash", "f", "v", "g", "w"});
    run(cl, {"XADD", "stream", "1-1", "f", "v"});
    for (const char *k : {"str", "list", "intset", "set", "zset", "hash", "stream"}) {
        qobj *o = valueOf(k);
        ASSERT_NE(o, nullptr);
        const std::string rec = bytes(serializeStoredObject(o));
        ASSERT_FALSE(rec.empty()) << k;
        qobj *back = deserializeStoredObjectCore(rec.data(), rec.size());
        EXPECT_EQ(back->type, o->type) << k;
        EXPECT_EQ(digestOf(k, back), digestOf(k, o)) << k;
        decrRefCount(back);
    }
}

TEST_F(StoredFormTest, ListRecordIsItsDumpPayload) {
    run(fake(), {"RPUSH", "list", "a", "b"});
    const std::string rec = bytes(serializeStoredObject(valueOf("list")));
    ASSERT_GT(rec.size(), 11u);
    EXPECT_EQ(static_cast<unsigned char>(rec[0]), QDB_TYPE_LIST_QUICKLIST);
    // The payload ends with two version bytes and eight checksum bytes. 09 00 is version 9, lowest
    // byte first, so a new dump version changes this expectation.
    EXPECT_EQ(rec.substr(rec.size() - 10, 2), std::string("\x09\x00", 2));
    EXPECT_EQ(verifyDumpPayload(reinterpret_cast<const unsigned char *>(rec.data()), rec.size()), 0);
}

TEST_F(StoredFormTest, NestedHashHasNoForm) {
    run(fake(), {"TAMZO.NHSET", "nh.a", "1"});
    qobj *o = valueOf("nh");
    ASSERT_NE(o, nullptr);
    EXPECT_FALSE(FHasStoredForm(o));
    // The null result is checked directly, since bytes() would ask for the length of a null
    // string.
    EXPECT_EQ(serializeStoredObject(o), nullptr);
}

// A record in a heap block of exactly its size, so that a read past its end trips the
// address sanitizer.
struct ExactBlock {
    // An empty record still gets a one-byte block, so the reader receives a real pointer while cb
    // stays 0 and forbids reading even that byte.
    explicit ExactBlock(const std::string &s) : cb(s.size()), p(new char[s.size() ? s.size() : 1]) {
        memcpy(p.get(), s.data(), s.size());
    }
    size_t cb;
    std::unique_ptr<char[]> p;
};

TEST_F(StoredFormTest, CheckedReadersRefuseShortOrCorruptRecords) {
    run(fake(), {"RPUSH", "list", "a", "b", "c"});
    const std::string list = bytes(serializeStoredObject(valueOf("list")));
    std::string badCrc = list;
    // The last byte belongs to the checksum, so the body stays intact and only the checksum
    // comparison can refuse this record.
    badCrc.back() ^= 0x5a;
    const std::string noExpiry = le(0, 4);
    qobj *v = createStringObject("v", 1);
    const std::string value = bytes(serializeStoredObject(v));
    decrRefCount(v);
    // The marker and an absent stamp, 9 bytes. The string cases add one type and encoding byte and
    // 15 zeros to complete the 16-byte header, so that this one byte, or the text after it, is the
    // only reason to refuse.
    const std::string stringHead = std::string(1, '\0') + std::string(8, '\xff');
    struct Case {
        const char *name;
        std::string record;
    };
    // Damaged expiries are followed by a valid value where one fits, so the refusal must come from
    // the expiry. A member length of 0xfffffff0 catches a bounds check that adds in 32 bits:
    // adding 16 would wrap to 0 and seem to fit. A count of 0xffffffff is -1 when read as signed.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"three bytes", std::string(3, '\0')},
        {"count with no element", le(1, 4)},
        {"negative count", le(0xffffffffu, 4) + value},
        {"time with the top bit set", le(1, 4) + le(0, 4) + le(1ULL << 63, 8) + value},
        {"member longer than the record", le(1, 4) + le(5, 4) + "ab"},
        {"member length near 4 GiB", le(1, 4) + le(0xfffffff0u, 4) + "ab"},
        {"time cut short", le(1, 4) + le(0, 4) + le(5, 4)},
        {"no value", noExpiry},
        {"string record shorter than its header", noExpiry + stringHead + "\x80"},
        {"int string with text", noExpiry + stringHead + "\x10" + std::string(15, '\0') + "x"},
        {"embedded string over 255 bytes", noExpiry + stringHead + "\x80" + std::string(15, '\0') + std::string(300, 'x')},
        {"unknown string encoding", noExpiry + stringHead + "\x30" + std::string(15, '\0')},
        {"not a string type", noExpiry + stringHead + "\x01" + std::string(15, '\0')},
        {"bad type byte", noExpiry + "\xc8" + list.substr(1)},
        {"payload cut in half", noExpiry + list.substr(0, list.size() / 2)},
        {"payload checksum wrong", noExpiry + badCrc},
    };
    for (const Case &t : cases) {
        ExactBlock b(t.record);
        const char *err = nullptr;
        EXPECT_FALSE(checkStoredRecord(key, b.p.get(), b.cb, &err)) << t.name;
        EXPECT_NE(err, nullptr) << t.name;
    }
    // The undamaged list passes through the same call, which shows that the cases above fail
    // because of their damage and not their setup.
    ExactBlock good(noExpiry + list);
    const char *err = nullptr;
    EXPECT_TRUE(checkStoredRecord(key, good.p.get(), good.cb, &err)) << err;
}

}  // namespace
