// The qdb codec: primitive items byte for byte, every value type and encoding through a memory
// stream and back, the conversions and refusals of the loader, truncated or damaged bodies at
// every byte position refused without a crash, the progress a load reports, and a load into a
// storage provider letting the collector free garbage as it goes.

#include "qdb.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config.h"
#include "cronjob.h"
#include "crc64.h"
#include "db.h"
#include "debug.h"
#include "dumprestore.h"
#include "expire.h"
#include "listpack.h"
#include "object.h"
#include "quicklist.h"
#include "server_test_support.h"
#include "snapshot.h"
#include "storedform.h"
#include "stream.h"
#include "t_hash.h"
#include "t_set.h"
#include "t_zset.h"
#include "teststorage.h"
#include "ziplist.h"
#include "zmalloc.h"

namespace {

using Bytes = std::string;

// What one writer call leaves in a fresh buffer.
Bytes written(const std::function<ssize_t(rio *)> &write, ssize_t *ret = nullptr) {
    // Hands the writer an empty growable buffer and copies out what it holds afterwards. The
    // pointer is read back from the rio, not kept from before the call, because appending to an
    // sds string can move it. The copy goes by sdslen, so zero bytes in the output survive.
    rio r;
    rioInitWithBuffer(&r, sdsempty());
    ssize_t n = write(&r);
    if (ret) *ret = n;
    Bytes b(r.io.buffer.ptr, sdslen(r.io.buffer.ptr));
    sdsfree(r.io.buffer.ptr);
    return b;
}

// The type byte comes first and the body after it, the order in which loadBytes reads them. If the
// type writer refuses the object, the body writer is not called and the result holds just what the
// refused call left behind.
Bytes bytesOf(const qobj *o) {
    return written([o](rio *r) {
        if (qdbSaveObjectType(r, o) == -1) return (ssize_t)-1;
        return qdbSaveObject(r, o, nullptr);
    });
}

// Loads a type byte and body; error as qdbLoadObject sets it (3 for a refused type byte).
qobj *loadBytes(const Bytes &b, int *error) {
    rio r;
    rioInitWithConstBuffer(&r, b.data(), b.size());
    int type = qdbLoadObjectType(&r);
    if (type == -1) {
        *error = 3;
        // No body is read after a refused type byte, so 3 is this helper's own code, and tests can
        // tell it from the errors of the object loader, which are 1 and 2 in the cases below.
        return nullptr;
    }
    return qdbLoadObject(type, &r, nullptr, error, 0);
}

// Fixture with a keyspace and a fake client. Tests change the sanitize and compression settings,
// which are global to the server, so TearDown puts them back: sanitize to the value found in
// SetUp, compression to 1. A test that changes another global must restore it itself.
class QdbTest : public KeyspaceTest {
protected:
    void SetUp() override {
        KeyspaceTest::SetUp();
        m_sanitize = cserver.sanitize_dump_payload;
        c = fake();
    }
    void TearDown() override {
        cserver.sanitize_dump_payload = m_sanitize;
        g_pserver->qdb_compression = 1;
        KeyspaceTest::TearDown();
    }
    qobj *value(const std::string &key) { return lookupKeyRead(db, str(key)); }

    client *c = nullptr;
    int m_sanitize = 0;
};

TEST_F(QdbTest, LengthFieldsTakeTheShortestForm) {
    // The top two bits of the first byte pick the form. 63 fits the low six bits; 64 needs
    // fourteen bits and becomes 0x40 0x40; 16384 is past fourteen bits and becomes 0x80 with four
    // bytes, high byte first; 4294967296 needs 0x81 and eight bytes. Expectations that contain a
    // zero byte pass their size, because a plain literal would end at the first zero.
    const struct {
        uint64_t len;
        Bytes bytes;
    } cases[] = {
        {0, Bytes("\x00", 1)},
        {63, "\x3f"},
        {64, Bytes("\x40\x40", 2)},
        {16383, "\x7f\xff"},
        {16384, Bytes("\x80\x00\x00\x40\x00", 5)},
        {4294967295ULL, "\x80\xff\xff\xff\xff"},
        {4294967296ULL, Bytes("\x81\x00\x00\x00\x01\x00\x00\x00\x00", 9)},
    };
    for (const auto &tc : cases) {
        ssize_t n;
        EXPECT_EQ(written([&](rio *r) { return (ssize_t)qdbSaveLen(r, tc.len); }, &n), tc.bytes) << tc.len;
        // The writer's return value is a byte count, so it must match what landed in the buffer.
        EXPECT_EQ(n, (ssize_t)tc.bytes.size());
        rio r;
        rioInitWithConstBuffer(&r, tc.bytes.data(), tc.bytes.size());
        int enc;
        EXPECT_EQ(qdbLoadLen(&r, &enc), tc.len);
        // An encoding flag of 0 says the number is a real length and not the kind of a specially
        // encoded string.
        EXPECT_EQ(enc, 0);
    }
    // 0x82..0xBF are no length: corruption, and the reader's error value.
    rio r;
    rioInitWithConstBuffer(&r, "\x85\x00\x00\x00\x00", 5);
    // 0x85 starts with the same two bits as 0x80 and 0x81 but is neither of them. The encoding
    // flag may be null when the caller does not want it.
    EXPECT_EQ(qdbLoadLen(&r, nullptr), QDB_LENERR);
}

TEST_F(QdbTest, StringsTakeTheirIntegerLzfOrPlainForm) {
    const Bytes repeated21(21, 'a'), repeated20(20, 'a');
    const Bytes random21 = "q8#Zr!0pLk2@xV9w&Tj4m";
    // Integers are stored little-endian in the smallest of one, two or four signed bytes: 127 fits
    // one, 128 needs two and becomes 0x80 0x00. Text that would not print back the same from a
    // number, such as 007, +5 or -0, stays plain, and so does 12345678901, which is past 32 bits.
    // Twenty equal letters are too short for compression, and the 21 mixed characters do not
    // shrink. Literals are split after a hex escape where the next character is itself a hex digit
    // and would be swallowed.
    const struct {
        Bytes text;
        Bytes bytes;  // empty: only the form is checked below
    } cases[] = {
        {"127", "\xc0\x7f"},
        {"128", Bytes("\xc1\x80\x00", 3)},
        {"-2147483648", Bytes("\xc2\x00\x00\x00\x80", 5)},
        {"-1", "\xc0\xff"},
        {"007", "\x03" "007"},
        {"+5", "\x02+5"},
        {"-0", "\x02-0"},
        {"12345678901", "\x0b" "12345678901"},
        {"", Bytes("\x00", 1)},
        {repeated20, "\x14" + repeated20},
        {random21, "\x15" + random21},
    };
    for (const auto &tc : cases) {
        EXPECT_EQ(written([&](rio *r) { return qdbSaveRawString(r, (const unsigned char *)tc.text.data(), tc.text.size()); }),
                  tc.bytes)
            << tc.text;
    }
    Bytes lzf = written([&](rio *r) { return qdbSaveRawString(r, (const unsigned char *)repeated21.data(), 21); });
    // The bytes at index 0 and 2 are read next, so a shorter result has to stop the test here.
    ASSERT_GE(lzf.size(), 3u);
    // The layout is 0xc3, the compressed size, the uncompressed size, then the data. Both sizes
    // are below 64 and take one byte each, which puts the uncompressed size at index 2.
    EXPECT_EQ((unsigned char)lzf[0], 0xc3);
    EXPECT_EQ((unsigned char)lzf[2], 21);  // uncompressed size
    EXPECT_LT(lzf.size(), 21u);
    // The same text with compression off falls back to the plain form: the length byte 0x15, which
    // is 21, and the letters.
    g_pserver->qdb_compression = 0;
    EXPECT_EQ(written([&](rio *r) { return qdbSaveRawString(r, (const unsigned char *)repeated21.data(), 21); }),
              "\x15" + repeated21);

    // Every form reads back as the text.
    for (const Bytes &text : {Bytes("127"), Bytes("-2147483648"), Bytes("007"), repeated21, Bytes(5000, 'z')}) {
        // Compression was switched off above. It has to be on again here, or the two runs of equal
        // letters would be read back from their plain form and the LZF reader would go untested.
        g_pserver->qdb_compression = 1;
        Bytes b = written([&](rio *r) { return qdbSaveRawString(r, (const unsigned char *)text.data(), text.size()); });
        rio r;
        rioInitWithConstBuffer(&r, b.data(), b.size());
        size_t len;
        sds s = static_cast<sds>(qdbGenericLoadStringObject(&r, QDB_LOAD_SDS, &len));
        ASSERT_NE(s, nullptr) << text;
        EXPECT_EQ(Bytes(s, len), text);
        sdsfree(s);
    }
}

TEST_F(QdbTest, StringReadersHonourTheirFlags) {
    rio r;
    // 0xc0 announces a one-byte integer and 0x0c is 12. Asked for an sds string, the reader has to
    // turn the number back into the text "12".
    rioInitWithConstBuffer(&r, "\xc0\x0c", 2);
    size_t len;
    sds s = static_cast<sds>(qdbGenericLoadStringObject(&r, QDB_LOAD_SDS, &len));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Bytes(s, len), "12");
    sdsfree(s);

    // 52 bytes is the longest text the loader embeds in the object, and 53 the first that gets a
    // separate allocation. Compression is off for the bytes that are loaded, so the plain reader
    // makes this choice.
    for (size_t n : {52, 53}) {
        Bytes b = written([&](rio *w) { return qdbSaveRawString(w, (const unsigned char *)Bytes(n, 'x').data(), n); });
        g_pserver->qdb_compression = 0;
        b = written([&](rio *w) { return qdbSaveRawString(w, (const unsigned char *)Bytes(n, 'x').data(), n); });
        rioInitWithConstBuffer(&r, b.data(), b.size());
        qobj *o = qdbLoadEncodedStringObject(&r);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->encoding, n == 52 ? OBJ_ENCODING_EMBSTR : OBJ_ENCODING_RAW) << n;
        decrRefCount(o);
    }

    // 0xc1 announces a two-byte integer, low byte first: 0x39 0x30 is 0x3039, which is 12345. The
    // encoded reader keeps it as an integer object, whose pointer field holds the number itself
    // and not an address.
    rioInitWithConstBuffer(&r, "\xc1\x39\x30", 3);
    qobj *o = qdbLoadEncodedStringObject(&r);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->encoding, OBJ_ENCODING_INT);
    EXPECT_EQ((long)o->m_ptr, 12345);
    decrRefCount(o);

    // A string whose length claims more than the stream holds fails softly.
    rioInitWithConstBuffer(&r, "\x81\x00\x00\x10\x00\x00\x00\x00\x00xx", 11);
    // The eight length bytes after 0x81 give 2 to the power of 44, about 17.6 trillion bytes,
    // while two bytes follow. The loader has to answer null and must not end the process over an
    // allocation of that size.
    EXPECT_EQ(qdbLoadStringObject(&r), nullptr);
    // Unknown special encoding kind.
    rioInitWithConstBuffer(&r, "\xc4xx", 3);
    // The low six bits of 0xc4 are 4, one past the kinds 0 to 3 that stand for the three integer
    // widths and LZF.
    EXPECT_EQ(qdbLoadStringObject(&r), nullptr);
}

TEST_F(QdbTest, LzfThatInflatesShortIsRefused) {
    const Bytes text(100, 'b');
    Bytes b = written([&](rio *r) { return qdbSaveRawString(r, (const unsigned char *)text.data(), text.size()); });
    // These two checks pin the layout before a byte is patched. The size 100 is above 63, so it
    // takes the two-byte form 0x40 0x64 at index 2, and its low byte is at index 3.
    ASSERT_EQ((unsigned char)b[0], 0xc3);
    ASSERT_EQ(b.substr(2, 2), "\x40\x64");  // the uncompressed size, 100
    // The compressed data stays intact and still yields 100 bytes. Only the comparison with the
    // announced size can notice the difference, and without it the last byte of the string would
    // be uninitialised.
    b[3] = 101;  // announce one byte more than the data gives
    rio r;
    rioInitWithConstBuffer(&r, b.data(), b.size());
    EXPECT_EQ(qdbLoadStringObject(&r), nullptr);
}

TEST_F(QdbTest, DoublesTimesAndTypeBytes) {
    // A text double is one length byte and the digits. The length values 0xfd, 0xfe and 0xff are
    // set aside for NaN, infinity and minus infinity and carry no text.
    EXPECT_EQ(written([](rio *r) { return (ssize_t)qdbSaveDoubleValue(r, 3.5); }), "\x03" "3.5");
    EXPECT_EQ(written([](rio *r) { return (ssize_t)qdbSaveDoubleValue(r, NAN); }), "\xfd");
    EXPECT_EQ(written([](rio *r) { return (ssize_t)qdbSaveDoubleValue(r, INFINITY); }), "\xfe");
    EXPECT_EQ(written([](rio *r) { return (ssize_t)qdbSaveDoubleValue(r, -INFINITY); }), "\xff");
    // The binary form is the eight bytes of the IEEE double, low byte first: 1.5 is
    // 0x3ff8000000000000, so the stream ends in 0xf8 0x3f.
    EXPECT_EQ(written([](rio *r) { return (ssize_t)qdbSaveBinaryDoubleValue(r, 1.5); }), Bytes("\x00\x00\x00\x00\x00\x00\xf8\x3f", 8));
    EXPECT_EQ(written([](rio *r) { return (ssize_t)qdbSaveMillisecondTime(r, 0x0102030405060708LL); }),
              "\x08\x07\x06\x05\x04\x03\x02\x01");

    // NaN is left out because it does not compare equal to itself, so the equality check below
    // could not hold for it.
    for (double d : {3.5, -0.1, 1e300, (double)INFINITY, -(double)INFINITY}) {
        Bytes b = written([&](rio *r) { return (ssize_t)qdbSaveDoubleValue(r, d); });
        rio r;
        rioInitWithConstBuffer(&r, b.data(), b.size());
        double back;
        ASSERT_EQ(qdbLoadDoubleValue(&r, &back), 0);
        EXPECT_EQ(back, d);
    }
    rio r;
    rioInitWithConstBuffer(&r, "\x03" "x.5", 4);
    double back;
    EXPECT_EQ(qdbLoadDoubleValue(&r, &back), -1);
    // Three bytes stand where eight are needed. LLONG_MAX alone could also be a stored time, so
    // the read error flag on the rio is what tells a caller that the read failed.
    rioInitWithConstBuffer(&r, "\x01\x02\x03", 3);
    EXPECT_EQ(qdbLoadMillisecondTime(&r, 0), LLONG_MAX);
    EXPECT_TRUE(rioGetReadError(&r));

    // Goes through every possible byte, so a newly added value type makes this loop fail until the
    // accepted ranges are extended. An accepted byte is returned as its own number, a refused one
    // as -1.
    for (int t = 0; t < 256; t++) {
        unsigned char byte = t;
        rioInitWithConstBuffer(&r, &byte, 1);
        bool accepted = (t <= 7) || (t >= 9 && t <= 15) || t == 64;
        EXPECT_EQ(qdbLoadObjectType(&r), accepted ? t : -1) << t;
    }
    // An auxiliary field is its opcode 0xfa, then key and value as ordinary strings. The number 5
    // is therefore stored in the one-byte integer form, 0xc0 0x05.
    EXPECT_EQ(written([](rio *r) { return qdbSaveAuxFieldStrInt(r, "ab", 5); }), "\xfa\x02" "ab\xc0\x05");
}

// Every value type and encoding the commands make.
struct ValueCase {
    const char *what;
    // The commands run in order. They may include settings such as the list compression depth,
    // which a case has to set back before it ends, because later cases run on the same server.
    std::vector<std::vector<std::string>> build;  // commands that build key k
    int type;
    // The encoding the value must have both after the commands and after a reload. The case name
    // does not decide it: the case called large intset expects a hash table.
    int encoding;
};

std::vector<ValueCase> valueCases() {
    std::vector<std::string> manyInts = {"SADD", "k"}, manyMembers = {"SADD", "k"}, bigZset = {"ZADD", "k"},
                             bigHash = {"HSET", "k"}, longList = {"RPUSH", "k"};
    // 600 elements are past the limits of the compact encodings, which
    // LoaderPicksEncodingsByTheThresholds pins at 512 integers for a set and 128 members for a
    // sorted set. The integers run from -1000 to 3193 without repeats. Scores step by 0.25, which
    // a double holds exactly, and hash values are zero to four letters long, so empty values are
    // covered too.
    for (int i = 0; i < 600; i++) {
        manyInts.push_back(std::to_string(i * 7 - 1000));
        manyMembers.push_back("m" + std::to_string(i));
        bigZset.push_back(std::to_string(i * 0.25));
        bigZset.push_back("z" + std::to_string(i));
        bigHash.push_back("f" + std::to_string(i));
        bigHash.push_back(std::string(i % 5, 'v'));
    }
    // Every third item is text and the others are integers, so both kinds of list entry are mixed.
    // The length spreads the list over several nodes, which the compressed case needs in order to
    // have inner nodes at all.
    for (int i = 0; i < 8000; i++) longList.push_back(i % 3 ? std::to_string(i) : "item-" + std::to_string(i));
    // The names are used by the tests: those that begin with "large", and a few others, are
    // skipped in the damage test, and "compressed list" turns on an extra check. In the stream
    // with groups, 2-1 is deleted before anyone reads, so alice gets 1-1 and bob gets 3-1, while
    // carol of the second group has nothing pending. That covers consumers with and without
    // pending entries.
    return {
        {"embedded string", {{"SET", "k", "hello"}}, OBJ_STRING, OBJ_ENCODING_EMBSTR},
        {"integer string", {{"SET", "k", "-98765"}}, OBJ_STRING, OBJ_ENCODING_INT},
        {"raw string", {{"SET", "k", std::string(300, 'r')}}, OBJ_STRING, OBJ_ENCODING_RAW},
        {"binary string", {{"SET", "k", std::string("a\0b\xff", 4)}}, OBJ_STRING, OBJ_ENCODING_EMBSTR},
        {"short list", {{"RPUSH", "k", "a", "12", "", "-7"}}, OBJ_LIST, OBJ_ENCODING_QUICKLIST},
        {"long list", {longList}, OBJ_LIST, OBJ_ENCODING_QUICKLIST},
        {"compressed list", {{"CONFIG", "SET", "list-compress-depth", "1"}, longList, {"CONFIG", "SET", "list-compress-depth", "0"}},
         OBJ_LIST, OBJ_ENCODING_QUICKLIST},
        {"intset", {{"SADD", "k", "1", "-5", "70000"}}, OBJ_SET, OBJ_ENCODING_INTSET},
        {"large intset", {manyInts, {"SREM", "k", "-1000"}}, OBJ_SET, OBJ_ENCODING_HT},
        {"set table", {{"SADD", "k", "a", "b", std::string("c\0d", 3)}}, OBJ_SET, OBJ_ENCODING_HT},
        {"large set table", {manyMembers}, OBJ_SET, OBJ_ENCODING_HT},
        {"zset ziplist", {{"ZADD", "k", "1.5", "a", "-inf", "b", "3", "c"}}, OBJ_ZSET, OBJ_ENCODING_ZIPLIST},
        {"zset skiplist", {bigZset, {"ZADD", "k", "inf", "top"}}, OBJ_ZSET, OBJ_ENCODING_SKIPLIST},
        {"zset long member", {{"ZADD", "k", "1", std::string(80, 'm'), "2", "b"}}, OBJ_ZSET, OBJ_ENCODING_SKIPLIST},
        {"hash ziplist", {{"HSET", "k", "f", "v", "n", "12"}}, OBJ_HASH, OBJ_ENCODING_ZIPLIST},
        {"hash table", {bigHash}, OBJ_HASH, OBJ_ENCODING_HT},
        {"hash long value", {{"HSET", "k", "f", std::string(100, 'v'), "g", "1"}}, OBJ_HASH, OBJ_ENCODING_HT},
        {"stream", {{"XADD", "k", "1-1", "a", "1"}, {"XADD", "k", "2-0", "a", "2", "b", "x"}}, OBJ_STREAM, OBJ_ENCODING_STREAM},
        {"stream with groups",
         {{"XADD", "k", "1-1", "a", "1"},
          {"XADD", "k", "2-1", "a", "2"},
          {"XADD", "k", "3-1", "b", "3"},
          {"XDEL", "k", "2-1"},
          {"XGROUP", "CREATE", "k", "g1", "0"},
          {"XGROUP", "CREATE", "k", "g2", "$"},
          {"XREADGROUP", "GROUP", "g1", "alice", "COUNT", "1", "STREAMS", "k", ">"},
          {"XREADGROUP", "GROUP", "g1", "bob", "STREAMS", "k", ">"},
          {"XGROUP", "CREATECONSUMER", "k", "g2", "carol"}},
         OBJ_STREAM, OBJ_ENCODING_STREAM},
    };
}

// What the read commands reply for key, enough to tell two values apart.
std::string contentOf(client *c, const std::string &key, int type) {
    // Two tables with the same members can list them in a different order. Sets are therefore
    // sorted by the command itself, and a hash gives just its length here, its pairs being
    // compared through hashPairs. A type without a case yields an empty string, which would
    // compare equal to anything else without a case.
    switch (type) {
    case OBJ_STRING: return run(c, {"GET", key});
    case OBJ_LIST: return run(c, {"LRANGE", key, "0", "-1"});
    case OBJ_SET: return run(c, {"SORT", key, "ALPHA"}) + run(c, {"SCARD", key});
    case OBJ_ZSET: return run(c, {"ZRANGE", key, "0", "-1", "WITHSCORES"});
    case OBJ_HASH: return run(c, {"HLEN", key});
    case OBJ_STREAM: return run(c, {"XINFO", "STREAM", key, "FULL"});
    }
    return "";
}

// Reads the object directly, so a loaded hash can be compared before it is in the keyspace.
// Sorting removes the table order from the comparison. The iterator hands out fresh sds copies of
// field and value, which have to be freed each round.
std::vector<std::string> hashPairs(qobj *o) {
    std::vector<std::string> pairs;
    hashTypeIterator *hi = hashTypeInitIterator(o);
    while (hashTypeNext(hi) != C_ERR) {
        sds f = hashTypeCurrentObjectNewSds(hi, OBJ_HASH_KEY);
        sds v = hashTypeCurrentObjectNewSds(hi, OBJ_HASH_VALUE);
        pairs.push_back(std::string(f, sdslen(f)) + '\0' + std::string(v, sdslen(v)));
        sdsfree(f);
        sdsfree(v);
    }
    hashTypeReleaseIterator(hi);
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

// Works on an intset and on a table alike, because the iterator turns an integer member into text.
// Each element is a new sds string owned by the caller, and null ends the walk. The result is
// sorted, since table order differs between equal sets.
std::vector<std::string> setMembers(qobj *o) {
    std::vector<std::string> members;
    setTypeIterator *si = setTypeInitIterator(o);
    sds ele;
    while ((ele = setTypeNextObject(si)) != nullptr) {
        members.emplace_back(ele, sdslen(ele));
        sdsfree(ele);
    }
    setTypeReleaseIterator(si);
    std::sort(members.begin(), members.end());
    return members;
}

TEST_F(QdbTest, EveryTypeAndEncodingRoundTrips) {
    for (const ValueCase &tc : valueCases()) {
        SCOPED_TRACE(tc.what);
        for (const auto &cmd : tc.build) run(c, cmd);
        qobj *o = value("k");
        ASSERT_NE(o, nullptr);
        ASSERT_EQ((int)o->type, tc.type);
        // Checked before saving, so that a changed default limit shows up here and does not
        // quietly leave an encoding without a test.
        ASSERT_EQ((int)o->encoding, tc.encoding);
        // With depth 1 the nodes at both ends stay plain and the inner ones are compressed, so the
        // node after the head is the first to look at. Without this check the case could pass
        // while saving a plain list, the same as the case before it.
        if (std::string(tc.what) == "compressed list") {
            auto *ql = static_cast<quicklist *>(o->m_ptr);
            ASSERT_TRUE(quicklistNodeIsCompressed(ql->head->next));
        }
        Bytes b = bytesOf(o);
        // The computed length covers the body without the type byte, hence the added one. It has
        // to be exact for every encoding, not an estimate.
        EXPECT_EQ(qdbSavedObjectLen(o, nullptr) + 1, b.size());

        // Starts at -1 so that the 0 expected below must have been set by the loader.
        int error = -1;
        qobj *back = loadBytes(b, &error);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(back->type, o->type);
        EXPECT_EQ(back->encoding, o->encoding);
        if (tc.type == OBJ_HASH) {
            EXPECT_EQ(hashPairs(back), hashPairs(o));
        }
        if (tc.type == OBJ_SET) {
            EXPECT_EQ(setMembers(back), setMembers(o));
        }
        // From here the loaded object belongs to the keyspace and is released by the DEL below, so
        // it must not be released by hand as well. Being in the keyspace also lets the read
        // commands reach it.
        dbAdd(db, str("copy"), back);
        EXPECT_EQ(contentOf(c, "copy", tc.type), contentOf(c, "k", tc.type));
        // Ordered encodings write the same bytes again.
        if (tc.encoding != OBJ_ENCODING_HT) {
            EXPECT_EQ(bytesOf(lookupKeyRead(db, str("copy"))), b);
        }
        // The next case builds the same key, usually with another type, and its commands would be
        // answered with a type error if the old value were still there.
        run(c, {"DEL", "k", "copy"});
    }
}

TEST_F(QdbTest, TruncatedOrDamagedBodiesAreRefusedWithoutACrash) {
    for (const ValueCase &tc : valueCases()) {
        SCOPED_TRACE(tc.what);
        std::string what = tc.what;
        if (what.rfind("large", 0) == 0 || what == "long list" || what == "compressed list" || what == "zset skiplist" ||
            what == "hash table")
            continue;  // the small cases cover every item kind; big ones only multiply the work
        for (const auto &cmd : tc.build) run(c, cmd);
        Bytes b = bytesOf(value("k"));
        // Every proper prefix is tried, from no bytes at all, where the type byte is already
        // missing, to all but the last byte. None may load, because each body says how many items
        // it holds and the final item is then short.
        for (size_t cut = 0; cut < b.size(); cut++) {
            int error;
            qobj *o = loadBytes(b.substr(0, cut), &error);
            EXPECT_EQ(o, nullptr) << "cut at " << cut;
            if (o) decrRefCount(o);
        }
        for (size_t pos = 0; pos < b.size(); pos++) {
            // Three kinds of damage at each position: all bits inverted, the lowest bit, which
            // turns a count or length into its neighbour, and the highest bit, which switches the
            // form of a length or the sign of a number.
            for (unsigned char mask : {0xffu, 0x01u, 0x80u}) {
                Bytes damaged = b;
                damaged[pos] = (char)(damaged[pos] ^ mask);
                int error;
                qobj *o = loadBytes(damaged, &error);
                // A change inside a payload may still be a sound value: it must then be usable.
                if (o != nullptr) {
                    // Saving walks the whole value, so a structure that was accepted with broken
                    // inner links or counts is likely to fail here and not later in a server.
                    Bytes again = bytesOf(o);
                    EXPECT_FALSE(again.empty());
                    decrRefCount(o);
                }
            }
        }
        run(c, {"DEL", "k"});
    }
}

// A body written item by item.
struct Body {
    Bytes b;
    // Each call appends one item and returns the body, so calls chain in stream order. Nothing
    // checks that counts and items agree, which lets a test write bodies that the real writer
    // would not produce. The byte may be a value type or an opcode.
    Body &type(int t) {
        b += (char)t;
        return *this;
    }
    Body &len(uint64_t n) {
        b += written([n](rio *r) { return (ssize_t)qdbSaveLen(r, n); });
        return *this;
    }
    // Compression is off while the text is written, so long runs keep their full size in the
    // stream. Integer text is still stored in integer form: "1" becomes 0xc0 0x01. Afterwards
    // compression is on, whatever it was before the call.
    Body &str(const Bytes &s) {
        g_pserver->qdb_compression = 0;
        b += written([&](rio *r) { return qdbSaveRawString(r, (const unsigned char *)s.data(), s.size()); });
        g_pserver->qdb_compression = 1;
        return *this;
    }
    Body &raw(const Bytes &s) {
        b += s;
        return *this;
    }
    // Eight bytes in binary form, which is how the newer sorted set type stores scores. The older
    // type uses length-prefixed text and is written with raw.
    Body &dbl(double d) {
        b += written([d](rio *r) { return (ssize_t)qdbSaveBinaryDoubleValue(r, d); });
        return *this;
    }
};

// A push can move the ziplist, so the pointer is replaced each time. With no items the result is a
// well-formed ziplist without entries, which the refusal tests use as an empty value.
Bytes ziplistOf(const std::vector<std::string> &items) {
    unsigned char *zl = ziplistNew();
    for (const auto &s : items) zl = ziplistPush(zl, (const unsigned char *)s.data(), s.size(), ZIPLIST_TAIL);
    Bytes b((const char *)zl, ziplistBlobLen(zl));
    zfree(zl);
    return b;
}

TEST_F(QdbTest, LoaderPicksEncodingsByTheThresholds) {
    // Writes n distinct integers from 0 up. When second is given it replaces the element at index
    // 1, so the text arrives after an integer has been read and the loader has to change the
    // encoding in the middle of the set.
    auto ints = [](int n, const char *second = nullptr) {
        Body body;
        body.type(QDB_TYPE_SET).len(n);
        for (int i = 0; i < n; i++) body.str(i == 1 && second ? second : std::to_string(i));
        return body.b;
    };
    // The first member has the chosen length and the others are short, so a single long member
    // decides the encoding. Names stay distinct even for length 1, where the members are "m",
    // "m1", "m2" and so on. Scores equal the index.
    auto zsetOf = [](int n, size_t longest) {
        Body body;
        body.type(QDB_TYPE_ZSET_2).len(n);
        for (int i = 0; i < n; i++) body.str(i == 0 ? Bytes(longest, 'm') : "m" + std::to_string(i)).dbl(i);
        return body.b;
    };
    // The cases sit on both sides of each limit: 512 and 513 integers, 128 and 129 members, 64 and
    // 65 bytes. The long hash value is in the second of three pairs, so the switch to a table
    // happens with one pair already stored and one still to come. The old list and sorted set
    // types must load into the current encodings.
    const struct {
        const char *what;
        Bytes body;
        int encoding;
    } cases[] = {
        {"512 integers", ints(512), OBJ_ENCODING_INTSET},
        {"513 integers", ints(513), OBJ_ENCODING_HT},
        {"a text member", ints(3, "abc"), OBJ_ENCODING_HT},
        {"128 short members", zsetOf(128, 64), OBJ_ENCODING_ZIPLIST},
        {"a 65-byte member", zsetOf(128, 65), OBJ_ENCODING_SKIPLIST},
        {"129 members", zsetOf(129, 1), OBJ_ENCODING_SKIPLIST},
        {"a 65-byte hash value",
         Body().type(QDB_TYPE_HASH).len(3).str("a").str("1").str("b").str(Bytes(65, 'v')).str("c").str("3").b,
         OBJ_ENCODING_HT},
        {"short hash", Body().type(QDB_TYPE_HASH).len(2).str("a").str("1").str("b").str("2").b, OBJ_ENCODING_ZIPLIST},
        {"old linked list", Body().type(QDB_TYPE_LIST).len(2).str("x").str("99").b, OBJ_ENCODING_QUICKLIST},
        {"old ziplist list", Body().type(QDB_TYPE_LIST_ZIPLIST).str(ziplistOf({"x", "1"})).b, OBJ_ENCODING_QUICKLIST},
        {"text-score zset", Body().type(QDB_TYPE_ZSET).len(1).str("m").raw("\x03" "2.5").b, OBJ_ENCODING_ZIPLIST},
    };
    for (const auto &tc : cases) {
        int error;
        qobj *o = loadBytes(tc.body, &error);
        ASSERT_NE(o, nullptr) << tc.what;
        EXPECT_EQ(o->encoding, tc.encoding) << tc.what;
        if (std::string(tc.what) == "a 65-byte hash value") {
            // Counts the pairs after the switch in the middle of the load: the one read before it
            // and the one read after it must both be there.
            EXPECT_EQ(hashTypeLength(o), 3u);
        }
        decrRefCount(o);
    }
}

TEST_F(QdbTest, LoaderRefusesDuplicatesAndBrokenStructures) {
    // Used twice: the loop expects a refusal with the checks as the fixture sets them, and the end
    // of the test expects the same bytes to load with deep checks off.
    Bytes dupZiplistHash = Body().type(QDB_TYPE_HASH_ZIPLIST).str(ziplistOf({"f", "1", "f", "2"})).b;
    // A node's key is an encoded stream ID of 16 bytes, so one byte less cannot be decoded.
    Bytes streamKey15 = Body().type(QDB_TYPE_STREAM_LISTPACKS).len(1).str(Bytes(15, '\0')).b;
    // Error 1 means a well-formed value with nothing in it, which a caller can skip, and error 2 a
    // damaged one. An intset that announces no members counts as damaged, while a plain set of
    // length 0 is merely empty. The last case claims 2 to the power of 40 members and holds one,
    // so the loader must not reserve memory on the word of the count.
    const struct {
        const char *what;
        Bytes body;
        int error;
    } cases[] = {
        {"repeated intset member", Body().type(QDB_TYPE_SET).len(3).str("1").str("2").str("1").b, 2},
        {"repeated set member", Body().type(QDB_TYPE_SET).len(2).str("a").str("a").b, 2},
        {"repeated zset member", Body().type(QDB_TYPE_ZSET_2).len(2).str("a").dbl(1).str("a").dbl(2).b, 2},
        {"NaN score", Body().type(QDB_TYPE_ZSET_2).len(1).str("a").dbl(NAN).b, 2},
        {"repeated hash field", Body().type(QDB_TYPE_HASH).len(2).str("a").str("1").str("a").str("2").b, 2},
        {"repeated ziplist field (deep)", dupZiplistHash, 2},
        {"all quicklist nodes empty", Body().type(QDB_TYPE_LIST_QUICKLIST).len(2).str(ziplistOf({})).str(ziplistOf({})).b, 1},
        {"empty set", Body().type(QDB_TYPE_SET).len(0).b, 1},
        {"empty hash ziplist", Body().type(QDB_TYPE_HASH_ZIPLIST).str(ziplistOf({})).b, 1},
        {"bad ziplist", Body().type(QDB_TYPE_LIST_QUICKLIST).len(1).str("0123456789ab").b, 2},
        {"empty intset", Body().type(QDB_TYPE_SET_INTSET).str(Bytes("\x02\x00\x00\x00\x00\x00\x00\x00", 8)).b, 2},
        {"stream node key of 15 bytes", streamKey15, 2},
        {"module value of no loaded type", Body().type(QDB_TYPE_MODULE_2).len(12345ULL << 10).b, 2},
        {"scheduled job cut after its script", Body().type(QDB_TYPE_CRON).str("return 1").b, 2},
        {"a count beyond the data", Body().type(QDB_TYPE_SET).len(1ULL << 40).str("a").b, 2},
    };
    for (const auto &tc : cases) {
        int error = -1;
        qobj *o = loadBytes(tc.body, &error);
        EXPECT_EQ(o, nullptr) << tc.what;
        EXPECT_EQ(error, tc.error) << tc.what;
        if (o) decrRefCount(o);
    }
    // Without deep checks the repeated ziplist field passes the shallow header check.
    cserver.sanitize_dump_payload = SANITIZE_DUMP_NO;
    int error;
    qobj *o = loadBytes(dupZiplistHash, &error);
    EXPECT_NE(o, nullptr);
    if (o) decrRefCount(o);
}

// A job's body: script, start and interval, keys, arguments, database and single-shot flag.
Bytes cronBody(uint64_t interval, uint64_t dbNum, uint64_t fSingleShot) {
    auto ms = [](uint64_t t) {
        // Times are written as eight raw bytes, unlike the database number and the flag, which are
        // lengths of variable size.
        return written([t](rio *r) { return (ssize_t)qdbSaveMillisecondTime(r, (long long)t); });
    };
    // The script and the start time are fixed and both counts are zero, meaning no keys and no
    // arguments. Only interval, database and flag vary, and they are taken as raw 64-bit numbers
    // so that a test can give values a real job could not hold.
    return Body().type(QDB_TYPE_CRON).str("return 1").raw(ms(1000)).raw(ms(interval)).len(0).len(0).len(dbNum)
        .len(fSingleShot).b;
}

TEST_F(QdbTest, ScheduledJobRoundTripsWithItsDatabaseAndSingleShot) {
    for (bool fSingleShot : {true, false}) {
        SCOPED_TRACE(fSingleShot ? "single" : "repeat");
        auto *job = new cronjob();
        job->script = sdsstring(sdsnew("return quarv.call('incr', KEYS[1])"));
        job->interval = 1500;
        job->startTime = 1765000000123ULL;
        job->veckeys.emplace_back(sdsnew("counter"));
        // An empty argument must stay an argument of its own and not vanish from the list.
        job->vecargs.emplace_back(sdsnew(""));
        job->vecargs.emplace_back(sdsnew("12345"));  // stored in integer form
        // 7 is stored in a one-byte length and 300 in a two-byte one, so both sizes are read back.
        job->dbNum = fSingleShot ? 7 : 300;
        job->fSingleShot = fSingleShot;
        // Set on purpose, so that the null creator after the reload shows that the name was not
        // written to the stream.
        job->creator = sdsstring(sdsnew("alice"));
        // The object takes over the job, which stays readable through the old pointer until the
        // object is released at the end of the loop. It must not be deleted separately.
        qobj *o = createCronObject(job);
        Bytes b = bytesOf(o);
        EXPECT_EQ(qdbSavedObjectLen(o, nullptr) + 1, b.size());

        int error = -1;
        qobj *back = loadBytes(b, &error);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(error, 0);
        const cronjob *loaded = cronjobFromObj(back);
        // Copies by size and not up to the first zero byte, so that an argument that came back
        // with a different length would show.
        auto strings = [](const std::vector<sdsstring> &vec) {
            std::vector<std::string> out;
            for (const sdsstring &s : vec) out.emplace_back(s.get(), s.size());
            return out;
        };
        EXPECT_EQ(std::string(loaded->script.get()), std::string(job->script.get()));
        EXPECT_EQ(loaded->interval, job->interval);
        EXPECT_EQ(loaded->startTime, job->startTime);
        EXPECT_EQ(strings(loaded->veckeys), strings(job->veckeys));
        EXPECT_EQ(strings(loaded->vecargs), strings(job->vecargs));
        EXPECT_EQ(loaded->dbNum, job->dbNum);
        EXPECT_EQ(loaded->fSingleShot, fSingleShot);
        // The creator stays in memory: a file's jobs run with no user.
        EXPECT_EQ(loaded->creator.get(), nullptr);
        // The same bytes from the loaded job prove that the fields kept are the complete set of
        // what is written.
        EXPECT_EQ(bytesOf(back), b);
        for (size_t cut = 0; cut < b.size(); cut++) {
            qobj *part = loadBytes(b.substr(0, cut), &error);
            EXPECT_EQ(part, nullptr) << "cut at " << cut;
            if (part) decrRefCount(part);
        }
        decrRefCount(back);
        decrRefCount(o);
    }
}

TEST_F(QdbTest, ScheduledJobWithImpossibleFieldsIsRefused) {
    int error = -1;
    // The same body with sound values has to load first. Each refusal below changes one field of
    // it, so the refusal can be put down to that field.
    qobj *o = loadBytes(cronBody(1, 3, 1), &error);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(cronjobFromObj(o)->dbNum, 3);
    decrRefCount(o);
    // 1 shifted by 31 is 2147483648, one more than the largest int, and would turn negative if it
    // were simply narrowed. The flag has to be 0 or 1, although the stream could carry any number
    // there.
    const struct {
        const char *what;
        Bytes body;
    } cases[] = {
        {"interval 0", cronBody(0, 3, 1)},
        {"database past an int", cronBody(1, 1ULL << 31, 1)},
        {"single-shot flag 2", cronBody(1, 3, 2)},
    };
    for (const auto &tc : cases) {
        o = loadBytes(tc.body, &error);
        EXPECT_EQ(o, nullptr) << tc.what;
        EXPECT_EQ(error, 2) << tc.what;
        if (o) decrRefCount(o);
    }
}

TEST_F(QdbTest, StreamConsumerPelMustNameGroupEntries) {
    run(c, {"XADD", "k", "1-1", "a", "1"});
    run(c, {"XGROUP", "CREATE", "k", "g", "0"});
    // Reading through the group makes 1-1 pending both in the group and for alice. The body
    // therefore names the ID twice: once in the group's list and once in the consumer's.
    run(c, {"XREADGROUP", "GROUP", "g", "alice", "STREAMS", "k", ">"});
    Bytes b = bytesOf(value("k"));
    // The consumer's PEL ends the body: its single raw ID is the last 16 bytes.
    ASSERT_GT(b.size(), 16u);
    Bytes id = b.substr(b.size() - 16);
    // An ID is stored as two eight-byte numbers, high byte first, so 1-1 ends each half in 0x01.
    // This check makes sure that the byte changed next belongs to the consumer's entry and not to
    // something else.
    ASSERT_EQ(id, Bytes("\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01", 16));
    // alice now claims 1-2 while the group still lists 1-1. A consumer's entry refers to the
    // group's record of the same ID, so with no such record the load has to fail.
    b[b.size() - 1] = 2;
    int error;
    EXPECT_EQ(loadBytes(b, &error), nullptr);
    EXPECT_EQ(error, 2);
}

// ---- Stream bodies written by hand ----

// A stream node of same-fields entries under the one master field "f", each at its (ms, seq)
// difference from the node's key, with the master counts as given: a case may make them lie.
struct NodeEntry {
    // Signed, because a case puts an entry before its node's key: key 5-0 with the differences -1
    // and 9 gives 4-9.
    int64_t ms_diff;
    int64_t seq_diff;
    bool fDeleted;
};
// The master entry comes first: live count, deleted count, the number of fields, the field name
// and a closing zero. Each entry then has flags, two ID differences, its value and its own element
// count. The field name is not repeated, since the same-fields flag refers to the master. Under
// key 5-0, the entries {0, 0} and {0, 1} stand for 5-0 and 5-1.
Bytes streamNode(int64_t count, int64_t deleted, const std::vector<NodeEntry> &entries) {
    unsigned char *lp = lpNew(0);
    // Appending can move the listpack, so the pointer is captured by reference and replaced on
    // each call.
    auto text = [&lp](const std::string &t) { lp = lpAppend(lp, (unsigned char *)t.data(), t.size()); };
    lp = lpAppendInteger(lp, count);
    lp = lpAppendInteger(lp, deleted);
    lp = lpAppendInteger(lp, 1);
    text("f");
    lp = lpAppendInteger(lp, 0);
    for (const NodeEntry &e : entries) {
        lp = lpAppendInteger(lp, STREAM_ITEM_FLAG_SAMEFIELDS | (e.fDeleted ? STREAM_ITEM_FLAG_DELETED : 0));
        lp = lpAppendInteger(lp, e.ms_diff);
        lp = lpAppendInteger(lp, e.seq_diff);
        text("v");
        lp = lpAppendInteger(lp, 4);  // lp-count: flags, two differences, one value
    }
    Bytes b((const char *)lp, lpBytes(lp));
    lpFree(lp);
    return b;
}

Bytes rawID(streamID id) {
    // The buffer must have its full 16 bytes before the call, because the encoder writes straight
    // into it.
    Bytes b(sizeof(streamID), '\0');
    streamEncodeID(b.data(), &id);
    return b;
}

struct ConsumerPel {
    std::string name;
    std::vector<streamID> ids;
};

// One consumer group as a body carries it: last-delivered ID, pending IDs, consumers.
Bytes groupOf(const std::string &name, streamID last, const std::vector<streamID> &pel,
              const std::vector<ConsumerPel> &consumers) {
    // The counts written here follow the vectors, so they are right by construction. The IDs may
    // disagree: a case can leave a pending entry without a consumer or give it to two.
    Body g;
    g.str(name).len(last.ms).len(last.seq).len(pel.size());
    // A pending entry is its raw ID, eight bytes of delivery time, zero here, and the number of
    // deliveries. A consumer's list further down has just the raw IDs, as the delivery data
    // belongs to the group's entry.
    for (const streamID &id : pel) g.raw(rawID(id)).raw(Bytes(8, '\0')).len(1);
    g.len(consumers.size());
    for (const ConsumerPel &cp : consumers) {
        g.str(cp.name).raw(Bytes(8, '\0')).len(cp.ids.size());
        for (const streamID &id : cp.ids) g.raw(rawID(id));
    }
    return g.b;
}

Bytes streamBody(const std::vector<std::pair<streamID, Bytes>> &nodes, uint64_t length, streamID last,
                 const std::vector<Bytes> &groups = {}) {
    // Node count, then for each node its key and its listpack as strings, then the stream's
    // length, its last ID and the groups. Length and last ID are parameters of their own, so that
    // they can contradict the nodes.
    Body body;
    body.type(QDB_TYPE_STREAM_LISTPACKS).len(nodes.size());
    for (const auto &[key, lp] : nodes) body.str(rawID(key)).str(lp);
    body.len(length).len(last.ms).len(last.seq).len(groups.size());
    for (const Bytes &g : groups) body.raw(g);
    return body.b;
}

TEST_F(QdbTest, StreamBodiesMustAgreeWithTheirNodes) {
    // Node keys. Entry IDs in the nodes below are differences from these, so the same listpack
    // means other IDs under another key.
    const streamID k5 = {5, 0}, k6 = {6, 0};
    // 5-0 and 5-1, both live.
    const Bytes two = streamNode(2, 0, {{0, 0, false}, {0, 1, false}});
    const std::vector<std::pair<streamID, Bytes>> good = {{k5, two}};
    // Most cases change one fact of a sound stream holding 5-0 and 5-1. In the case of the second
    // node that opens too low, the first node ends with the live 5-9 and the next has key 5-5. Its
    // opening entry is deleted and its live entry is 5-10, so the live entries alone are in order
    // and just the key betrays the damage. The final three cases are sound and guard against
    // checks that are too strict.
    const struct {
        const char *what;
        Bytes body;
        // The deep checks walk the entries inside the nodes. Facts that can be seen from the outer
        // fields alone, such as a length without nodes or an entry pending for no consumer, are
        // refused at either setting.
        bool fRefusedDeep;
        bool fRefusedShallow;  // the cheap checks, whatever sanitize-dump-payload says
    } cases[] = {
        {"length without nodes", streamBody({}, 16, {0, 0}), true, true},
        {"nodes but length 0", streamBody(good, 0, {5, 1}), true, true},
        {"length above the live entries", streamBody(good, 3, {5, 1}), true, false},
        {"length below the live entries", streamBody(good, 1, {5, 1}), true, false},
        {"master count above the live entries",
         streamBody({{k5, streamNode(2, 0, {{0, 0, false}, {0, 1, true}})}}, 2, {5, 1}), true, false},
        {"a node without a live entry", streamBody({{k5, two}, {k6, streamNode(0, 1, {{0, 0, true}})}}, 2, {6, 0}),
         true, false},
        {"last ID below the last live entry", streamBody(good, 2, {5, 0}), true, false},
        {"first entry away from the node's key",
         streamBody({{k5, streamNode(2, 0, {{0, 1, false}, {0, 2, false}})}}, 2, {5, 2}), true, false},
        {"live entries out of order",
         streamBody({{k5, streamNode(3, 0, {{0, 0, false}, {0, 2, false}, {0, 1, false}})}}, 3, {5, 2}), true, false},
        {"a live entry below its node's key",
         streamBody({{k5, streamNode(1, 1, {{0, 0, true}, {-1, 9, false}})}}, 1, {5, 0}), true, false},
        {"a node opening below an earlier live entry",
         streamBody({{k5, streamNode(2, 0, {{0, 0, false}, {0, 9, false}})},
                     {{5, 5}, streamNode(1, 1, {{0, 0, true}, {0, 5, false}})}},
                    3, {5, 10}),
         true, false},
        {"a pending entry of two consumers",
         streamBody(good, 2, {5, 1}, {groupOf("g", {5, 1}, {k5}, {{"alice", {k5}}, {"bob", {k5}}})}), true, true},
        {"a pending entry of no consumer", streamBody(good, 2, {5, 1}, {groupOf("g", {5, 1}, {k5}, {{"alice", {}}})}),
         true, true},
        // What the commands can leave: XSETID lowers the last ID past deleted entries, XGROUP
        // SETID takes any ID, and entries stay pending after XDEL.
        {"no nodes and a last ID", streamBody({}, 0, {7, 3}), false, false},
        {"last ID below a deleted entry",
         streamBody({{k5, streamNode(1, 1, {{0, 0, false}, {0, 9, true}})}}, 1, {5, 0}), false, false},
        {"a group past the last ID, pending a deleted entry",
         streamBody(good, 2, {5, 1}, {groupOf("g", {9, 0}, {{7, 0}}, {{"alice", {{7, 0}}}})}), false, false},
    };
    for (const auto &tc : cases) {
        // Each body is loaded at both settings. Every case the shallow checks refuse is refused by
        // the deep ones too.
        for (int sanitize : {SANITIZE_DUMP_YES, SANITIZE_DUMP_NO}) {
            const bool fDeep = sanitize == SANITIZE_DUMP_YES;
            SCOPED_TRACE(std::string(tc.what) + (fDeep ? " (deep)" : " (shallow)"));
            cserver.sanitize_dump_payload = sanitize;
            int error = -1;
            qobj *o = loadBytes(tc.body, &error);
            if (fDeep ? tc.fRefusedDeep : tc.fRefusedShallow) {
                EXPECT_EQ(o, nullptr);
                EXPECT_EQ(error, 2);
            } else {
                ASSERT_NE(o, nullptr);
                EXPECT_EQ(error, 0);
            }
            // What the deep checks let through must answer every read.
            if (o != nullptr && fDeep) {
                // The keyspace owns the object from here on, and the DEL at the end of this branch
                // releases it.
                dbAdd(db, str("k"), o);
                const std::string len = run(c, {"XLEN", "k"});
                EXPECT_EQ(len, ":" + std::to_string(streamLength(o)) + "\r\n");
                // These reads walk the entries forwards, backwards, with all group details and
                // through a group's pending list, so a wrong count or order that slipped through
                // would surface in one of them.
                for (const std::vector<std::string> &read : {std::vector<std::string>{"XREAD", "STREAMS", "k", "0"},
                                                             {"XREVRANGE", "k", "+", "-"},
                                                             {"XINFO", "STREAM", "k", "FULL"},
                                                             {"XPENDING", "k", "g"}}) {
                    const std::string reply = run(c, read);
                    // Only replies that begin with -ERR count as failures. Most cases have no
                    // group g, and XPENDING then answers with a NOGROUP error, which is expected.
                    EXPECT_TRUE(reply.rfind("-ERR", 0) != 0) << reply;
                }
                run(c, {"DEL", "k"});
            } else if (o != nullptr) {
                // A body that passed the shallow checks alone may still contradict itself, so it
                // is released without running any read command on it.
                decrRefCount(o);
            }
        }
    }
}

TEST_F(QdbTest, NestedHashHasNoEncoding) {
    run(c, {"tamzo.nhset", "k.a", "1"});
    // The dotted name addresses a member: the command creates k as a nested hash, and k is the key
    // that is looked up.
    qobj *o = value("k");
    ASSERT_NE(o, nullptr);
    ASSERT_EQ((int)o->type, OBJ_NESTEDHASH);
    // Refused, not a crash: callers turn the -1 into an error or a skipped key.
    EXPECT_EQ(written([o](rio *r) { return (ssize_t)qdbSaveObjectType(r, o); }), "");
}


// ---- Whole snapshot streams and files ----

Bytes savedStream() {
    rio r;
    rioInitWithBuffer(&r, sdsempty());
    int error = 0;
    // A non-fatal check, because the fatal kind returns without a value and can be used in void
    // functions only. After a failed save the caller gets whatever was written up to then.
    EXPECT_EQ(qdbSaveRio(&r, nullptr, &error, 0, nullptr), C_OK);
    Bytes b(r.io.buffer.ptr, sdslen(r.io.buffer.ptr));
    sdsfree(r.io.buffer.ptr);
    return b;
}

int loadStream(const Bytes &b, qdbSaveInfo *rsi = nullptr, int flags = 0) {
    // Loads into the keyspace as it stands and does not empty it first, so a caller that needs a
    // clean start calls emptyDatabases before.
    rio r;
    rioInitWithConstBuffer(&r, b.data(), b.size());
    return qdbLoadRio(&r, flags, rsi);
}

// Reads the items of a stream in order.
class StreamReader {
public:
    // Keeps a reference to the string, not a copy, so the string has to outlive the reader and
    // must not be a temporary.
    explicit StreamReader(const Bytes &b) : m_b(b) { rioInitWithConstBuffer(&m_r, m_b.data(), m_b.size()); }
    size_t pos() const { return m_r.processed_bytes; }
    Bytes raw(size_t n) {
        Bytes out(n, '\0');
        // rioRead answers 1 for success and 0 for failure, not the number of bytes.
        EXPECT_EQ(rioRead(&m_r, out.data(), n), 1u);
        return out;
    }
    int byte() { return qdbLoadType(&m_r); }
    // Looks into the string at the current position without moving the rio, so the opcode can
    // still be read afterwards. At the end of the data it gives -1, which equals no byte value and
    // ends a caller's loop.
    int peek() const { return pos() < m_b.size() ? (unsigned char)m_b[pos()] : -1; }
    uint64_t len() { return qdbLoadLen(&m_r, nullptr); }
    Bytes str() {
        // The size starts at 0 so that a failed read, which returns null, gives an empty string
        // below. The plain flag asks for a zmalloc buffer, which is why it is released with zfree
        // and not as an sds.
        size_t n = 0;
        char *p = static_cast<char *>(qdbGenericLoadStringObject(&m_r, QDB_LOAD_PLAIN, &n));
        EXPECT_NE(p, nullptr);
        Bytes out(p ? p : "", n);
        zfree(p);
        return out;
    }

private:
    const Bytes &m_b;
    rio m_r;
};

Bytes le64(uint64_t v) {
    // Low byte first, whatever the machine's own order: 1000 is 0x03e8 and becomes 0xe8 0x03 and
    // six zero bytes.
    Bytes out;
    for (int i = 0; i < 8; i++) out += (char)((v >> (8 * i)) & 0xff);
    return out;
}

// A stream written by hand: header, the given items, EOF and the CRC-64 of it all.
Bytes handStream(const Bytes &items) {
    // The checksum covers the nine header bytes, the items and the 0xff of the EOF opcode, so it
    // is computed once b is complete. Damage placed in items before the call is covered by a
    // matching checksum and has to be caught by the reader of the item itself.
    Bytes b = "QUARV0009" + items + "\xff";
    return b + le64(crc64(0, (const unsigned char *)b.data(), b.size()));
}

Bytes auxItem(const Bytes &key, const Bytes &val) { return Body().type(QDB_OPCODE_AUX).str(key).str(val).b; }

class QdbFileTest : public QdbTest {
protected:
    static void SetUpTestSuite() {
        QdbTest::SetUpTestSuite();
        // The CRC-64 tables have to be ready before a test calls crc64 itself, as handStream does.
        // The function hides the one of the base class, which is therefore called by name first.
        crc64InitOnce();
    }
    void TearDown() override {
        g_pserver->qdb_checksum = 1;
        QdbTest::TearDown();
    }
    static bool digest(unsigned char out[20]) { return computeDatasetDigest(out); }
    // Saves the databases, empties them and loads the stream back, which must leave the
    // digest as it was. Returns the stream.
    static Bytes roundTrip() {
        // The databases are emptied between saving and loading, so the second digest can come from
        // the stream alone. Comparing digests covers every database without listing keys.
        unsigned char before[20], after[20];
        EXPECT_TRUE(digest(before));
        const Bytes b = savedStream();
        emptyDatabases();
        EXPECT_EQ(loadStream(b), C_OK);
        EXPECT_TRUE(digest(after));
        EXPECT_EQ(Bytes((char *)before, 20), Bytes((char *)after, 20));
        return b;
    }
};

// Loads run with the load worker off (keys inserted by the reader) and on.
class QdbLoadTest : public QdbFileTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        QdbFileTest::SetUp();
        // false has the thread that reads the stream insert the keys, true hands them to the load
        // worker. Set after the base SetUp, and cleared in TearDown so that other tests start with
        // the worker off.
        g_pserver->multithread_load_enabled = GetParam();
    }
    void TearDown() override {
        g_pserver->multithread_load_enabled = 0;
        QdbFileTest::TearDown();
    }
};

INSTANTIATE_TEST_SUITE_P(Worker, QdbLoadTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "worker" : "reader"; });

TEST_F(QdbFileTest, StreamHasHeaderAuxFieldsOnlyNonEmptyDatabasesAndTrailer) {
    run(c, {"SELECT", "3"});
    // The expiry is an absolute time far in the future, so the key cannot expire while the test
    // runs and the stored value can be compared exactly.
    run(c, {"SET", "k", "v", "PXAT", "4102444800000"});
    const Bytes b = savedStream();
    StreamReader rd(b);
    EXPECT_EQ(rd.raw(9), "QUARV0009");
    std::vector<std::pair<Bytes, Bytes>> aux;
    while (rd.peek() == QDB_OPCODE_AUX) {
        rd.byte();
        // The key is read in a statement of its own. Both reads inside one call's arguments could
        // run in either order and swap key and value.
        Bytes k = rd.str();
        aux.emplace_back(k, rd.str());
    }
    std::vector<Bytes> keys;
    for (const auto &kv : aux) keys.push_back(kv.first);
    // The order matters as well as the names, since the whole list is compared.
    EXPECT_EQ(keys, (std::vector<Bytes>{"quarv-ver", "quarv-bits", "ctime", "used-mem", "aof-preamble"}));
    EXPECT_EQ(aux[0].second, "255.255.255");
    EXPECT_EQ(aux[1].second, "64");
    EXPECT_EQ(aux[4].second, "0");
    // Databases 0 to 2 are empty and not written at all.
    EXPECT_EQ(rd.byte(), QDB_OPCODE_SELECTDB);
    EXPECT_EQ(rd.len(), 3u);
    EXPECT_EQ(rd.byte(), QDB_OPCODE_RESIZEDB);
    // The two numbers after the resize opcode are the count of keys and the count of keys with an
    // expiry, both 1 here.
    EXPECT_EQ(rd.len(), 1u);
    EXPECT_EQ(rd.len(), 1u);
    EXPECT_EQ(rd.byte(), QDB_OPCODE_EXPIRETIME_MS);
    EXPECT_EQ(rd.raw(8), le64(4102444800000ULL));
    EXPECT_EQ(rd.byte(), QDB_TYPE_STRING);
    EXPECT_EQ(rd.str(), "k");
    EXPECT_EQ(rd.str(), "v");
    EXPECT_EQ(rd.byte(), QDB_OPCODE_EOF);
    // Taken right after the EOF byte, which the checksum still covers. The eight bytes that follow
    // are the checksum and end the stream.
    const size_t end = rd.pos();
    EXPECT_EQ(rd.raw(8), le64(crc64(0, (const unsigned char *)b.data(), end)));
    EXPECT_EQ(end + 8, b.size());

    // Without the checksum the trailer is eight zero bytes, and a reader checking still loads.
    g_pserver->qdb_checksum = 0;
    const Bytes plain = savedStream();
    EXPECT_EQ(plain.substr(plain.size() - 8), Bytes(8, '\0'));
    g_pserver->qdb_checksum = 1;
    emptyDatabases();
    EXPECT_EQ(loadStream(plain), C_OK);
    EXPECT_NE(lookupKeyRead(g_pserver->db[3], str("k")), nullptr);
}

TEST_P(QdbLoadTest, EveryTypeKeyExpiryAndBinaryMemberExpiryRoundTrips) {
    const Bytes member("f\0x", 3);
    const Bytes other("f", 1);  // the name a truncating writer would produce
    // The expiry belongs to the whole key. The hash below gets one on a single field, so both
    // kinds go through the same stream.
    run(c, {"SET", "s", "1", "PXAT", "4102444800000"});
    run(c, {"RPUSH", "l", "a", "b", "c"});
    run(c, {"SADD", "set", "x", "y"});
    run(c, {"ZADD", "z", "1", "m", "2.5", "n"});
    run(c, {"HSET", "h", member, "v1", other, "v2"});
    run(c, {"PEXPIREMEMBERAT", "h", member, "4102444800000"});
    run(c, {"XADD", "st", "1-1", "a", "1"});
    run(c, {"SELECT", "5"});
    run(c, {"SET", "five", "5"});
    roundTrip();
    // A database of its own for one key, see the SELECT above, makes the load switch databases
    // before this lookup in the first one.
    EXPECT_EQ(getExpireTime(db, str("s")), 4102444800000LL);
    // The member expiry is attached to the member with its whole name.
    std::unique_lock<fastlock> ul(g_expireLock);
    // The lock is taken after the round trip and held while the entry is read, because the pointer
    // leads into the shared expiry data.
    expireEntry *e = getExpire(db, str("h"));
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->FFat());
    std::vector<Bytes> members;
    // An entry can also hold an expiry for the key itself, which has no subkey and is passed over.
    // What is left must be the one binary field and not the field "f", whose name is what remains
    // if the binary name is cut at its zero byte.
    for (auto it = e->begin(); it != e->end(); ++it)
        if (it.subkey() != nullptr) members.emplace_back(it.subkey(), sdslen(it.subkey()));
    EXPECT_EQ(members, std::vector<Bytes>{member});
}

TEST_P(QdbLoadTest, TruncatedOrFlippedStreamIsRefusedAtEveryPosition) {
    const Bytes member("m\0n", 3);
    run(c, {"SET", "s", "v", "PXAT", "4102444800000"});
    run(c, {"SADD", "set", member, "o"});
    run(c, {"PEXPIREMEMBERAT", "set", member, "4102444800000"});
    const Bytes b = savedStream();
    for (size_t cut = 0; cut < b.size(); cut++) {
        // A load that fails may have inserted keys before it reached the damage, so each attempt
        // starts from empty databases.
        emptyDatabases();
        EXPECT_EQ(loadStream(b.substr(0, cut)), C_ERR) << "cut at " << cut;
    }
    // Every single-bit error is one the CRC-64 catches, wherever the reader finds it.
    for (size_t pos = 0; pos < b.size(); pos++) {
        for (unsigned char mask : {0x01u, 0x10u, 0x80u}) {
            Bytes damaged = b;
            damaged[pos] = (char)(damaged[pos] ^ mask);
            emptyDatabases();
            EXPECT_EQ(loadStream(damaged), C_ERR) << "flip " << (int)mask << " at " << pos;
        }
    }
    emptyDatabases();
    // The undamaged stream must still load after all the failures, which shows that none of them
    // left loading state or locks behind.
    EXPECT_EQ(loadStream(b), C_OK);
}

TEST_P(QdbLoadTest, HeaderVersionsAndUnknownItems) {
    // Two auxiliary fields the reader does not know come before an ordinary key. They must be
    // skipped without losing the position in the stream.
    const Bytes body = auxItem("%note", "hi") + auxItem("unknown-field", "x") +
                       Body().type(QDB_TYPE_STRING).str("k").str("v").b;
    EXPECT_EQ(loadStream(handStream(body)), C_OK);
    EXPECT_NE(lookupKeyRead(db, str("k")), nullptr);

    Bytes v10 = handStream(body);
    v10.replace(5, 4, "0010");
    // Cleared first, so that EINVAL must come from this load and not from an earlier call. The
    // header is patched after the checksum was computed, but the version is refused before any
    // trailer is looked at.
    errno = 0;
    EXPECT_EQ(loadStream(v10), C_ERR);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(loadStream("QUARX0009" + body + "\xff"), C_ERR);

    // Version 4 has no trailer after EOF.
    emptyDatabases();
    EXPECT_EQ(loadStream("QUARV0004" + body + "\xff"), C_OK);
    EXPECT_NE(lookupKeyRead(db, str("k")), nullptr);

    // A database number past the configured count is refused.
    emptyDatabases();
    // Databases are numbered from 0, so the configured count itself is the first number that is
    // out of range.
    EXPECT_EQ(loadStream(handStream(Body().type(QDB_OPCODE_SELECTDB).len(cserver.dbnum).b + body)), C_ERR);
    // A member expiry with no member before it is skipped; the key still loads.
    emptyDatabases();
    EXPECT_EQ(loadStream(handStream(body + auxItem("tamzo-subexpire-when", "4102444800000"))), C_OK);
    EXPECT_NE(lookupKeyRead(db, str("k")), nullptr);
}

size_t threadsOfThisProcess() {
    size_t n = 0;
    // On Linux this directory has one entry per thread of the process, so counting entries counts
    // threads, including any that were not joined.
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        n++;
    }
    return n;
}

TEST_P(QdbLoadTest, ManyKeysAcrossBatchesAndDatabasesRoundTrip) {
    // Enough keys for many full batches and a partial last one, in two databases.
    for (int i = 0; i < 3000; i++) {
        const std::string k = "k" + std::to_string(i);
        // A third each of strings with an expiry, lists and hashes. 2997 is divisible by 3, which
        // is why k2997 is the key whose expiry is checked after the load.
        if (i % 3 == 0)
            run(c, {"SET", k, std::to_string(i), "PXAT", "4102444800000"});
        else if (i % 3 == 1)
            run(c, {"RPUSH", k, "a", std::to_string(i)});
        else
            run(c, {"HSET", k, "f", std::to_string(i)});
    }
    run(c, {"SELECT", "2"});
    for (int i = 0; i < 701; i++) run(c, {"SET", "two" + std::to_string(i), "v"});
    const Bytes b = roundTrip();
    EXPECT_EQ(g_pserver->db[0]->size(), 3000u);
    EXPECT_EQ(g_pserver->db[2]->size(), 701u);
    EXPECT_EQ(getExpireTime(db, str("k2997")), 4102444800000LL);

    // The worker is joined before the load returns, a failed one too. Counted after a first
    // load: the thread sanitizer starts a thread of its own with the first thread made.
    const size_t cthreads = threadsOfThisProcess();
    emptyDatabases();
    EXPECT_EQ(loadStream(b), C_OK);
    EXPECT_EQ(threadsOfThisProcess(), cthreads);
    emptyDatabases();
    // Half a stream breaks off in the middle of the keys, when the worker may still have batches
    // waiting. The load has to fail and still join the thread.
    EXPECT_EQ(loadStream(b.substr(0, b.size() / 2)), C_ERR);
    EXPECT_EQ(threadsOfThisProcess(), cthreads);
}

TEST_P(QdbLoadTest, DuplicatesMergesAndExpiredKeys) {
    // One second after the epoch, long past. An expiry item applies to the key that follows it, so
    // it is joined directly in front of that key's item.
    const Bytes past = Body().type(QDB_OPCODE_EXPIRETIME_MS).raw(le64(1000)).b;
    const Bytes future = Body().type(QDB_OPCODE_EXPIRETIME_MS).raw(le64(4102444800000ULL)).b;
    auto key = [](const Bytes &k, const Bytes &v) { return Body().type(QDB_TYPE_STRING).str(k).str(v).b; };
    // Cases differ in flags as well as items. The same two items for k give "first" or "second"
    // depending on the merge flag, and the same expired key is dropped or kept depending on the
    // preamble flag.
    const struct {
        const char *name;
        int flags;
        Bytes items;
        std::vector<std::pair<std::string, const char *>> expect;  // key, value or null for absent
    } cases[] = {
        {"a duplicate keeps the first", 0, key("k", "first") + key("k", "second"), {{"k", "first"}}},
        {"merging takes the later", QDB_LOAD_MERGE, key("k", "first") + key("k", "second"), {{"k", "second"}}},
        {"a passed expiry drops the key on a master", 0, past + key("old", "x") + future + key("new", "y"),
         {{"old", nullptr}, {"new", "y"}}},
        {"an append-only preamble keeps it", QDB_LOAD_AOF_PREAMBLE, past + key("old", "x"), {{"old", "x"}}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Earlier cases use the same key names, and a leftover k would count as the first of the
        // duplicates.
        emptyDatabases();
        ASSERT_EQ(loadStream(handStream(tc.items), nullptr, tc.flags), C_OK);
        for (const auto &[k, v] : tc.expect) {
            // Looked up raw: a read would drop a key whose expiry has passed.
            dict_iter itr = db->find(szFromObj(str(k)));
            if (v == nullptr) {
                EXPECT_FALSE(itr) << k;
            } else {
                ASSERT_TRUE(itr) << k;
                EXPECT_EQ(objectText(static_cast<qobj *>(itr.val())), v);
            }
        }
    }
}

TEST_P(QdbLoadTest, ResizeDbPresizesTheTableItNames) {
    // The stream must be able to hold that many keys for the hint to be taken.
    const Bytes items = Body().type(QDB_OPCODE_SELECTDB).len(1).type(QDB_OPCODE_RESIZEDB).len(500).len(0).b +
                        Body().type(QDB_TYPE_STRING).str("k").str(Bytes(600, 'x')).b;
    ASSERT_EQ(loadStream(handStream(items)), C_OK);
    EXPECT_EQ(g_pserver->db[1]->size(), 1u);
    // One key alone would leave the table small, so the size can come from the hint of 500 only.
    // The value's 600 letters are written uncompressed, which keeps the stream longer than 500
    // bytes. The check is for at least 500, since a table may round its size up.
    EXPECT_GE(dictSlots(g_pserver->db[1]->dictUnsafeKeyOnly()), 500u);
}

TEST_F(QdbFileTest, ReplicationFactsReadIntoTheSaveInfo) {
    const Bytes id40(40, 'a'), id39(39, 'b'), id40c(40, 'c');
    // Each record is id, offset, host, port and database, joined by colons and closed by a
    // semicolon. The first one reads as offset 100, host ::1, port 6379 and database 3, so the
    // host cannot be found by splitting at every colon: port and database have to be taken from
    // the end.
    const Bytes masters = id40 + ":100:::1:6379:3;" + id39 + ":5:h:1:0;" + id40c + ":7:host:7000:1;";
    const Bytes items = auxItem("repl-id", id40) + auxItem("repl-offset", "1234") + auxItem("repl-stream-db", "2") +
                        auxItem("repl-masters", masters);
    qdbSaveInfo rsi;
    ASSERT_EQ(loadStream(handStream(items), &rsi), C_OK);
    EXPECT_EQ(rsi.repl_id_is_set, 1);
    EXPECT_EQ(Bytes(rsi.repl_id), id40);
    EXPECT_EQ(rsi.repl_offset, 1234);
    EXPECT_EQ(rsi.repl_stream_db, 2);
    // The 39-character id is skipped; an IPv6 host keeps its colons.
    ASSERT_EQ(rsi.vecmastersaveinfo.size(), 2u);
    EXPECT_EQ(Bytes(rsi.vecmastersaveinfo[0].masterhost.get()), "::1");
    EXPECT_EQ(rsi.vecmastersaveinfo[0].masterport, 6379);
    EXPECT_EQ(rsi.vecmastersaveinfo[0].selected_db, 3);
    EXPECT_EQ(rsi.vecmastersaveinfo[0].master_initial_offset, 100);
    EXPECT_EQ(Bytes(rsi.vecmastersaveinfo[1].masterhost.get()), "host");
    EXPECT_EQ(rsi.vecmastersaveinfo[1].masterport, 7000);
    EXPECT_EQ(Bytes(rsi.vecmastersaveinfo[1].master_replid), id40c);
}

// Runs a test body in a directory of its own: temporary files are named relative to it.
class QdbDirTest : public QdbFileTest {
protected:
    void SetUp() override {
        QdbFileTest::SetUp();
        char tmpl[] = "/tmp/tamzo-qdbfile-XXXXXX";
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and holds the real path afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        ASSERT_NE(getcwd(m_cwd, sizeof(m_cwd)), nullptr);
        ASSERT_EQ(chdir(m_dir.c_str()), 0);
    }
    void TearDown() override {
        // Leaves the directory before it is removed, and puts the process back where the next test
        // expects to run.
        EXPECT_EQ(chdir(m_cwd), 0);
        std::string cmd = "rm -rf " + m_dir;
        EXPECT_EQ(system(cmd.c_str()), 0);
        QdbFileTest::TearDown();
    }
    static std::string tempName() {
        char name[256];
        // Builds the name from the current temporary file number, as a save does, so the tests can
        // ask whether that file is still there.
        getTempFileName(name, sizeof(name), g_pserver->qdbThreadVars.tmpfileNum);
        return name;
    }

    std::string m_dir;
    char m_cwd[4096] = {0};
};

TEST_F(QdbDirTest, SaveFileRenamesASyncedTemporaryFileAndResetsDirty) {
    run(c, {"RPUSH", "l", "a", "b"});
    unsigned char before[20], after[20];
    ASSERT_TRUE(digest(before));
    // The three fields get values that a successful save must change, so the checks below cannot
    // pass on leftovers.
    g_pserver->dirty = 7;
    g_pserver->lastsave = 0;
    g_pserver->lastbgsave_status = C_ERR;
    ASSERT_EQ(qdbSaveFile("dump.qdb", nullptr, nullptr), C_OK);
    EXPECT_EQ(g_pserver->dirty, 0);
    EXPECT_GE(g_pserver->lastsave, time(nullptr) - 5);
    EXPECT_EQ(g_pserver->lastbgsave_status, C_OK);
    EXPECT_EQ(access("dump.qdb", F_OK), 0);
    EXPECT_NE(access(tempName().c_str(), F_OK), 0);

    emptyDatabases();
    ASSERT_EQ(qdbLoadFile("dump.qdb", nullptr, 0), C_OK);
    // The loading flag must be down once the call returns, as a server that still thinks it is
    // loading refuses ordinary commands.
    EXPECT_EQ(g_pserver->loading.load(), 0);
    ASSERT_TRUE(digest(after));
    EXPECT_EQ(Bytes((char *)before, 20), Bytes((char *)after, 20));

    // A failed rename leaves no temporary file and the counters alone.
    g_pserver->dirty = 3;
    EXPECT_EQ(qdbSaveFile("missing-dir/dump.qdb", nullptr, nullptr), C_ERR);
    EXPECT_EQ(g_pserver->dirty, 3);
    EXPECT_NE(access(tempName().c_str(), F_OK), 0);

    // Callers tell a missing file from a damaged one by errno, so it is cleared first and must
    // still be ENOENT after the return.
    errno = 0;
    EXPECT_EQ(qdbLoadFile("absent.qdb", nullptr, 0), C_ERR);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(QdbFileTest, ChildInfoRecordsArriveWholeEvenWhenSplit) {
    // The pipe has to be closed at the start, or the test would share it with a child that is
    // still running.
    ASSERT_EQ(g_pserver->child_info_pipe[0], -1);
    openChildInfoPipe();
    ASSERT_NE(g_pserver->child_info_pipe[1], -1);
    sendChildInfoGeneric(CHILD_INFO_TYPE_CURRENT_INFO, 42, -1, "QDB");
    receiveChildInfo();
    EXPECT_EQ(g_pserver->stat_current_save_keys_processed, 42u);

    // keys, cow, cow time, progress, type, padding: a final record split in two writes.
    Bytes rec = le64(0) + le64(1234) + le64(1);
    const double progress = -1;
    // The five eight-byte fields make 40 bytes: three numbers, a double, and the type with four
    // bytes of padding. The test builds the record by hand to be able to cut it, so a change of
    // the record's layout has to be made here too.
    rec += Bytes((const char *)&progress, 8);
    const int type[2] = {CHILD_INFO_TYPE_QDB_COW_SIZE, 0};
    rec += Bytes((const char *)type, 8);
    ASSERT_EQ(rec.size(), 40u);
    g_pserver->stat_qdb_cow_bytes = 0;
    ASSERT_EQ(write(g_pserver->child_info_pipe[1], rec.data(), 20), 20);
    // Half a record has arrived. The receiver must keep the 20 bytes and leave the figure at 0,
    // and the next call has to join them with the rest. Treating each read as a record of its own
    // would lose its place in the pipe.
    receiveChildInfo();
    EXPECT_EQ(g_pserver->stat_qdb_cow_bytes, 0u);
    ASSERT_EQ(write(g_pserver->child_info_pipe[1], rec.data() + 20, 20), 20);
    receiveChildInfo();
    EXPECT_EQ(g_pserver->stat_qdb_cow_bytes, 1234u);
    closeChildInfoPipe();
    EXPECT_EQ(g_pserver->child_info_pipe[0], -1);
    g_pserver->stat_qdb_cow_bytes = 0;
    g_pserver->stat_current_save_keys_processed = 0;
}

TEST_F(QdbFileTest, SaveAndBgsaveRefusals) {
    EXPECT_EQ(run(c, {"BGSAVE", "now"}), "-ERR syntax error\r\n");
    EXPECT_EQ(run(c, {"BGSAVE", "schedule", "x"}), "-ERR syntax error\r\n");
    // Just the flag is raised and no save thread runs, so the refusal can be tested without a
    // race. It has to be lowered again before the fixture is torn down.
    g_pserver->qdbThreadVars.fQdbThreadActive = 1;
    EXPECT_EQ(run(c, {"SAVE"}), "-ERR Background save already in progress\r\n");
    EXPECT_EQ(run(c, {"BGSAVE"}), "-ERR Background save already in progress\r\n");
    g_pserver->qdbThreadVars.fQdbThreadActive = 0;
}

// ---- Loading progress ----

TEST(QdbLoadingEstimate, FollowsTheRateSoFarAndSaysOneOnlyInTheFirstSecond) {
    // The expected seconds are the bytes left times the elapsed time, divided by the loaded bytes
    // plus one, rounded down. In the first case that is 750 * 10 / 251, which is 29.88 and gives
    // 29, not 30. The added one also keeps the division defined when nothing has been loaded: 1000
    // * 7 / 1 is 7000.
    struct Case {
        long long total, reported, loaded, elapsed;
        double perc;
        long long eta;
    } cases[] = {
        {1000, 0, 250, 10, 25, 29},  // 750 left at 250 bytes per 10 s
        {1000, 0, 1000, 10, 100, 0},  // done
        {1000, 0, 400, 0, 40, 1},  // within the first second
        {1000, 0, 400, -2, 40, 1},  // a clock behind the start is no rate either
        {1000, 0, 0, 7, 0, 7000},  // nothing read yet: counted as one byte
        {0, 1000, 400, 8, 40, 11},  // the file's own memory figure stands in
        {0, 1000, 1000, 10, 99.99, 0},  // ... and is never reached
        {0, 0, 400, 5, 0, 0},  // nothing to go by
        {200LL << 30, 0, 2LL << 30, 3600, 1, 356399},  // large files do not overflow
    };
    for (const Case &c : cases) {
        const LoadingEstimate e = loadingEstimate(c.total, c.reported, c.loaded, c.elapsed);
        EXPECT_DOUBLE_EQ(e.perc, c.perc) << c.total << "/" << c.reported << "/" << c.loaded << "/" << c.elapsed;
        EXPECT_EQ(e.eta_seconds, c.eta) << c.total << "/" << c.reported << "/" << c.loaded << "/" << c.elapsed;
    }
}

TEST_F(QdbTest, LoadingProgressKeepsTheCachedClockMoving) {
    // At start-up no time thread refreshes the clock while the load runs.
    g_pserver->unixtime.store(1000);
    // Taken before the call, so the refreshed clock cannot be earlier than this. The cached clock
    // was set to the year 1970 above and would fail the comparison if it were left alone.
    const time_t before = time(nullptr);
    loadingProgress(123);
    EXPECT_EQ(g_pserver->loading_loaded_bytes, 123);
    EXPECT_GE(g_pserver->unixtime.load(), before);
    // The cached clock reads the precise clock; time() may still be on the previous second.
    struct timeval now;
    gettimeofday(&now, nullptr);
    EXPECT_LE(g_pserver->unixtime.load(), now.tv_sec);
}

// Notes how many keys database 0 held when the collector destroyed it.
class LoadProbe : public ICollectable {
public:
    explicit LoadProbe(long long *pckeys) : m_pckeys(pckeys) {}
    // The destructor is the signal: it runs when the collector frees the object, and the number of
    // keys at that moment tells how far the load had come.
    ~LoadProbe() override { *m_pckeys = static_cast<long long>(g_pserver->db[0]->size()); }

private:
    // Points to a variable of the test, which therefore has to outlive the probe.
    long long *const m_pckeys;
};

// A snapshot load into a provider: 300 keys saved from database 0, read back with the provider
// attached, the load's events kept away so that nothing else ends an epoch.
class QdbProviderLoadTest : public QdbFileTest {
protected:
    static constexpr int c_ckeys = 300;
    void SetUp() override {
        QdbFileTest::SetUp();
        for (int i = 0; i < c_ckeys; i++) run(c, {"SET", "k" + std::to_string(i), "v"});
        // The stream is made while the keys are still in plain memory. The provider is attached to
        // the emptied database afterwards, so what it holds later has come through the load.
        m_stream = savedStream();
        emptyDatabases();
        // The provider stores values as bytes, so the functions that turn a value into a payload
        // and back have to be set before the provider is attached.
        setStoredPayloadCodec({appendDumpPayload, readDumpPayload});
        g_pserver->m_pstorageFactory = &m_factory;
        db->storageProviderInitialize();
        m_eventsInterval = g_pserver->loading_process_events_interval_keys;
        // An interval of 0 turns off the event handling during the load. It could end an epoch by
        // itself, and the tests would then pass without the load doing so.
        g_pserver->loading_process_events_interval_keys = 0;
    }
    void TearDown() override {
        g_pserver->loading_process_events_interval_keys = m_eventsInterval;
        // The order matters: the keys go while the provider is still there, then the provider, and
        // last the server's pointer to the factory, which is a member of this fixture and dies
        // with it.
        db->clear(false, nullptr);
        db->storageProviderDelete();
        g_pserver->m_pstorageFactory = nullptr;
        QdbFileTest::TearDown();
    }
    void load() {
        // Marks the server as loading with the stream's size as the total, as loading a file
        // would, because loadStream alone only reads the items.
        startLoading(m_stream.size(), 0);
        EXPECT_EQ(loadStream(m_stream), C_OK);
        stopLoading(true);
        EXPECT_EQ(db->size(), static_cast<size_t>(c_ckeys));
    }

private:
    TestStorageFactory m_factory;
    Bytes m_stream;
    unsigned int m_eventsInterval = 0;
};

TEST_F(QdbProviderLoadTest, GarbageGoesBeforeTheEndOfTheLoad) {
    // Garbage of the epoch the loading thread holds, as a long load's start-up epoch would.
    serverTL->gcEpoch = gcStartEpoch();
    // -1 stands for a probe that was not freed at all, which the first check below tells apart
    // from one freed at 0 keys.
    long long ckeysAtFree = -1;
    g_pserver->garbageCollector->enqueue(serverTL->gcEpoch, std::unique_ptr<ICollectable>(new LoadProbe(&ckeysAtFree)));
    load();
    // Ends the epoch that the thread holds now, which need not be the one it started with. If the
    // load had held the first epoch throughout, the probe would be freed here at the earliest and
    // would see all 300 keys.
    gcEndEpoch(serverTL->gcEpoch, false);
    EXPECT_GE(ckeysAtFree, 0);
    EXPECT_LT(ckeysAtFree, c_ckeys) << "the garbage was held to the end of the load";
}

TEST_F(QdbProviderLoadTest, AThreadWithoutAnEpochIsLeftWithout) {
    // The starting condition of the test: without it, an epoch left by an earlier test would make
    // the final check meaningless.
    ASSERT_TRUE(serverTL->gcEpoch.isReset());
    load();
    // An epoch opened here would never end, and would hold every later garbage.
    EXPECT_TRUE(serverTL->gcEpoch.isReset());
}

}  // namespace
