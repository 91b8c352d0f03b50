// The built-in in-memory provider.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "teststorage.h"

namespace {

// The callback runs only when the key is found, so the preset text survives for a missing one. No
// test here stores that text as a value.
std::string get(const IStorage &s, const std::string &k) {
    std::string v = "<absent>";
    s.retrieve(k.data(), k.size(), [&](const char *, size_t, const void *p, size_t cb) {
        v.assign(static_cast<const char *>(p), cb);
    });
    return v;
}

// v is taken by value because insert is given a writable pointer to its bytes.
void put(IStorage &s, const std::string &k, std::string v, bool fOverwrite) {
    s.insert(k.data(), k.size(), v.data(), v.size(), fOverwrite);
}

TEST(TestStorageProvider, OverwriteReplacesTheValue) {
    TestStorageFactory factory;
    std::unique_ptr<IStorage> s(factory.create(0, nullptr, nullptr));
    // The key contains a zero byte, so its length must be passed. Cut off at that byte it would
    // match "k", which is looked up below as absent.
    put(*s, std::string("k\0ey", 4), "one", false);
    put(*s, std::string("k\0ey", 4), "two", true);
    EXPECT_EQ(get(*s, std::string("k\0ey", 4)), "two");
    EXPECT_EQ(get(*s, "k"), "<absent>");
    EXPECT_EQ(s->count(), 1u);
    EXPECT_TRUE(s->erase("k\0ey", 4));
    EXPECT_FALSE(s->erase("k\0ey", 4));
}

TEST(TestStorageProvider, EnumerateStopsAtTheFirstFalse) {
    TestStorageFactory factory;
    std::unique_ptr<IStorage> s(factory.create(0, nullptr, nullptr));
    for (const char *k : {"a", "b", "c"}) put(*s, k, "v", false);
    int cvisited = 0;
    // A false from the callback ends the walk and becomes the result of enumerate.
    EXPECT_FALSE(s->enumerate([&](const char *, size_t, const void *, size_t) {
        ++cvisited;
        return false;
    }));
    EXPECT_EQ(cvisited, 1);
    cvisited = 0;
    EXPECT_TRUE(s->enumerate([&](const char *, size_t, const void *, size_t) {
        ++cvisited;
        return true;
    }));
    EXPECT_EQ(cvisited, 3);
}

TEST(TestStorageProvider, CloneIsIndependent) {
    TestStorageFactory factory;
    std::unique_ptr<IStorage> s(factory.create(0, nullptr, nullptr));
    put(*s, "a", "1", false);
    std::unique_ptr<IStorage> c(s->clone());
    // Changes the original in both directions, one key removed and one added, and neither may show
    // in the clone.
    EXPECT_TRUE(s->erase("a", 1));
    put(*s, "b", "2", false);
    EXPECT_EQ(get(*c, "a"), "1");
    EXPECT_EQ(get(*c, "b"), "<absent>");
    EXPECT_EQ(c->count(), 1u);
}

TEST(TestStorageProvider, MetadataStoreHoldsItsIdRecord) {
    TestStorageFactory factory;
    std::unique_ptr<IStorage> m(factory.createMetadataDb());
    // A new metadata store already holds one record before anything is written.
    EXPECT_EQ(m->count(), 1u);
    EXPECT_EQ(get(*m, TestStorageProvider::c_metadataIdKey).size(), 36u);
    // The metadata writer passes "replaces" for every write, the first one included.
    put(*m, "repl-offset", "5", true);
    EXPECT_EQ(get(*m, "repl-offset"), "5");
}

TEST(TestStorageProvider, ClearAndDefaultBulkInsert) {
    TestStorageFactory factory;
    std::unique_ptr<IStorage> s(factory.create(0, nullptr, nullptr));
    char k1[] = "x", k2[] = "y", v[] = "v";
    char *rgkeys[] = {k1, k2};
    size_t rgcbkeys[] = {1, 1};
    char *rgvals[] = {v, v};
    size_t rgcbvals[] = {1, 1};
    // The four arrays run in parallel, with key, value and both lengths at the same index. The two
    // keys may share one value buffer.
    s->bulkInsert(rgkeys, rgcbkeys, rgvals, rgcbvals, 2);
    EXPECT_EQ(s->count(), 2u);
    s->clear();
    EXPECT_EQ(s->count(), 0u);
}

}  // namespace
