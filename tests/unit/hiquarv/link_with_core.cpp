// A program that links both the client library and the server's core library: each hash
// table and string family keeps its own symbols and types.
#include <gtest/gtest.h>

#include <cstring>

#include "dict.h"
#include "hidict.h"
#include "hiquarv.h"
#include "sds.h"

namespace {

// Fills one table through the client's dict API and one through the server's in the same process,
// each with a different key, and checks that a lookup finds only what its own table holds. One
// string of each family is then made, measured and freed. The client callbacks return unsigned int
// and the server hash uint64_t, so mixed-up types or symbols would show as a build failure or a
// wrong lookup.
unsigned int clientHash(const void *key) {
    return hiquarv::dictGenHashFunction((const unsigned char *)key, (int)strlen((const char *)key));
}
int clientCompare(void *, const void *a, const void *b) { return strcmp((const char *)a, (const char *)b) == 0; }
hiquarv::dictType clientType = {clientHash, nullptr, nullptr, clientCompare, nullptr, nullptr};

uint64_t serverHash(const void *key) { return dictGenHashFunction(key, (int)strlen((const char *)key)); }
int serverCompare(void *, const void *a, const void *b) { return strcmp((const char *)a, (const char *)b) == 0; }

TEST(hiquarvWithCore, BothHashTablesAndStringFamiliesWorkInOneProgram) {
    hiquarv::dict *cd = hiquarv::dictCreate(&clientType, nullptr);
    ASSERT_EQ(hiquarv::dictAdd(cd, (void *)"client", (void *)"c"), HIQUARV_DICT_OK);

    // Zeroed first, so the callbacks not set below are null. The keys and values are literals,
    // which need no copying or freeing.
    dictType st = {};
    st.hashFunction = serverHash;
    st.keyCompare = serverCompare;
    dict *sd = dictCreate(&st, nullptr);
    ASSERT_EQ(dictAdd(sd, (void *)"server", (void *)"s"), DICT_OK);

    EXPECT_NE(hiquarv::dictFind(cd, "client"), nullptr);
    EXPECT_EQ(hiquarv::dictFind(cd, "server"), nullptr);
    EXPECT_NE(dictFind(sd, "server"), nullptr);
    EXPECT_EQ(dictFind(sd, "client"), nullptr);
    hiquarv::dictRelease(cd);
    dictRelease(sd);

    hisds h = hi_sdsnew("hi");
    sds s = sdsnew("core");
    EXPECT_EQ(hi_sdslen(h), 2u);
    EXPECT_EQ(sdslen(s), 4u);
    hi_sdsfree(h);
    sdsfree(s);
}

} // namespace
