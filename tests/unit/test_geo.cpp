// Geo commands in-process: the forms they travel in to replicas and the append-only file,
// and scores no point can have.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server.h"
#include "server_test_support.h"

namespace {

using GeoTest = KeyspaceTest;
using Ops = std::vector<std::vector<std::string>>;

TEST_F(GeoTest, GeoaddTravelsAsZaddWithIntegerScores) {
    client *c = fake();
    PropagationRecorder rec;
    EXPECT_EQ(run(c, {"GEOADD", "g", "13.361389", "38.115556", "Palermo", "15.087269", "37.502669", "Catania"}),
              ":2\r\n");
    EXPECT_EQ(run(c, {"GEOADD", "g", "ch", "NX", "13.361389", "38.115556", "Palermo", "0", "0", "Origin"}), ":1\r\n");
    // Nothing changes: nothing travels.
    EXPECT_EQ(run(c, {"GEOADD", "g", "XX", "0", "0", "Nowhere"}), ":0\r\n");
    // An invalid pair anywhere in the line refuses it whole.
    EXPECT_EQ(run(c, {"GEOADD", "g", "1", "1", "One", "200", "10", "Bad"}),
              "-ERR invalid longitude,latitude pair 200.000000,10.000000\r\n");
    const Ops want = {{"zadd", "g", "3479099956230698", "Palermo", "3479447370796909", "Catania"},
                      {"zadd", "g", "ch", "NX", "3479099956230698", "Palermo", "3377699720527872", "Origin"}};
    EXPECT_EQ(rec.ops(), want);
    EXPECT_EQ(run(c, {"ZCARD", "g"}), ":3\r\n");
    EXPECT_EQ(run(c, {"ZSCORE", "g", "Origin"}), "$16\r\n3377699720527872\r\n");
}

TEST_F(GeoTest, StoreFormsTravelAsReceived) {
    client *c = fake();
    run(c, {"GEOADD", "g", "13.361389", "38.115556", "Palermo", "15.087269", "37.502669", "Catania"});
    PropagationRecorder rec;
    const std::vector<std::string> search = {"GEOSEARCHSTORE", "dst", "g", "FROMLONLAT", "15", "37", "BYRADIUS", "200", "km"};
    EXPECT_EQ(run(c, search), ":2\r\n");
    const std::vector<std::string> radius = {"GEORADIUS", "g", "15", "37", "200", "km", "STORE", "dst2"};
    EXPECT_EQ(run(c, radius), ":2\r\n");
    EXPECT_EQ(rec.ops(), (Ops{search, radius}));
}

// A score outside what a geohash can be (negative, past 64 bits, infinite) is not a position:
// the integer conversion it would need is undefined.
TEST_F(GeoTest, ScoresNoPointCanHaveReadAsMissing) {
    client *c = fake();
    run(c, {"ZADD", "g", "-1", "neg", "1e30", "huge", "inf", "inf", "3377699720527872", "origin"});
    EXPECT_EQ(run(c, {"GEOPOS", "g", "neg", "huge", "inf", "origin"}),
              "*4\r\n*-1\r\n*-1\r\n*-1\r\n*2\r\n$19\r\n0.00000268220901489\r\n$19\r\n0.00000126736058093\r\n");
    EXPECT_EQ(run(c, {"GEOHASH", "g", "neg", "inf"}), "*2\r\n$-1\r\n$-1\r\n");
    EXPECT_EQ(run(c, {"GEODIST", "g", "neg", "origin"}), "$-1\r\n");
    EXPECT_EQ(run(c, {"GEORADIUSBYMEMBER", "g", "huge", "1", "km"}), "-ERR could not decode requested zset member\r\n");
    // A search never offers them: their scores lie in no cell.
    EXPECT_EQ(run(c, {"GEOSEARCH", "g", "FROMLONLAT", "0", "0", "BYRADIUS", "10", "km"}), "*1\r\n$6\r\norigin\r\n");
}

}  // namespace
