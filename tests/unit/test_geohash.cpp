/*
 * Checks the geohash functions from single cells up to whole searches. A point is encoded into
 * interleaved longitude and latitude cell indexes, decoded back into a cell area, and the area is
 * turned into indexes again so that neighbours can be compared by plain arithmetic. Later tests
 * cover the step estimate, distances, shape tests and bounding boxes, mostly against precomputed
 * values. The last one joins these parts: it samples points inside search shapes and requires each
 * point's score to fall in one of the nine cells a search scans.
 */
#include "geohash.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

namespace {

constexpr double kLatSpan = GEO_LAT_MAX - GEO_LAT_MIN;
constexpr double kLonSpan = GEO_LONG_MAX - GEO_LONG_MIN;

// Encodes at the finest step, the precision of stored scores. EXPECT is used because ASSERT can
// only appear in functions returning void; the hash starts zeroed, so a refusal does not hand back
// uninitialized bits.
GeoHashBits encode26(double lon, double lat) {
    GeoHashBits h = {};
    EXPECT_EQ(geohashEncodeWGS84(lon, lat, GEO_STEP_MAX, &h), 1) << lon << "," << lat;
    return h;
}

GeoHashArea decode(const GeoHashBits &h) {
    GeoHashArea a = {};
    EXPECT_EQ(geohashDecodeWGS84(h, &a), 1);
    return a;
}

// The cell's index along one axis at its step.
uint64_t lonIndex(const GeoHashArea &a, uint8_t step) {
    // Inverts the scaling done by encoding: at step 10 a cell starting at longitude 0 gives 180 /
    // 360 * 1024 = 512. Rounding matters because the division may land just under a whole number,
    // and truncating would then name the cell before it. The step must be the one the area was
    // decoded from.
    return static_cast<uint64_t>(std::llround((a.longitude.min - GEO_LONG_MIN) / kLonSpan * std::ldexp(1.0, step)));
}
// The latitude limits are symmetric, so a cell starting at the equator has index 2^(step - 1),
// just as longitude 0 does on its axis.
uint64_t latIndex(const GeoHashArea &a, uint8_t step) {
    return static_cast<uint64_t>(std::llround((a.latitude.min - GEO_LAT_MIN) / kLatSpan * std::ldexp(1.0, step)));
}

TEST(Geohash, OriginSetsTheTopBitOfEachAxis) {
    // The middle of both ranges: index 2^25 on each axis, so bit 50 (latitude) and bit 51
    // (longitude) of the interleaved 52 bits.
    const GeoHashBits h = encode26(0, 0);
    EXPECT_EQ(h.bits, (1ULL << 51) + (1ULL << 50));
    EXPECT_EQ(h.step, GEO_STEP_MAX);
    // Step 26 already fills all 52 bits, so aligning must leave the hash unchanged.
    EXPECT_EQ(geohashAlign52Bits(h), h.bits);
}

TEST(Geohash, UpperLimitsBelongToTheLastCell) {
    // Scaled, the upper bound of a range would be the index 2^step, past the step's bits.
    EXPECT_EQ(encode26(GEO_LONG_MAX, GEO_LAT_MAX).bits, (1ULL << 52) - 1);
    EXPECT_EQ(encode26(GEO_LONG_MIN, GEO_LAT_MIN).bits, 0u);
    // Bit i of the longitude index lands at bit 2i + 1, so an index of 2^26 would set bit 53.
    // Nothing at or above bit 52 may be set.
    EXPECT_EQ(encode26(GEO_LONG_MAX, 0).bits >> 52, 0u);
    GeoHashBits h = {};
    // At step 32 the two indexes fill all 64 bits, leaving no spare bit to absorb an index that is
    // one too large.
    ASSERT_EQ(geohashEncodeWGS84(GEO_LONG_MAX, GEO_LAT_MAX, 32, &h), 1);
    EXPECT_EQ(h.bits, ~0ULL);
    // One bit per axis: the upper half of both ranges gives binary 11.
    ASSERT_EQ(geohashEncodeWGS84(GEO_LONG_MAX, GEO_LAT_MAX, 1, &h), 1);
    EXPECT_EQ(h.bits, 3u);
}

TEST(Geohash, KnownPointsGiveKnownScores) {
    // Scores computed independently from the interleaving of the two cell indexes.
    struct Case {
        double lon, lat;
        uint64_t bits;
    };
    const Case cases[] = {{13.361389, 38.115556, 3479099956230698ULL}, {15.087269, 37.502669, 3479447370796909ULL}};
    for (const Case &k : cases) {
        EXPECT_EQ(encode26(k.lon, k.lat).bits, k.bits) << k.lon << "," << k.lat;
        // Scores are kept as doubles in a sorted set, and a double holds integers below 2^52
        // exactly.
        EXPECT_LT(k.bits, 1ULL << 52);
    }
}

TEST(Geohash, DecodeGivesTheCellCentreWithinHalfACell) {
    // Cell sizes in degrees at the finest step; for longitude 360 / 2^26, about 5.4e-6.
    const double lonCell = kLonSpan / std::ldexp(1.0, GEO_STEP_MAX);
    const double latCell = kLatSpan / std::ldexp(1.0, GEO_STEP_MAX);
    // Includes a point just short of the antimeridian, the exact lower corner and a point whose
    // coordinates sit on either side of zero, where an index that is off by one would show.
    const double points[][2] = {{13.361389, 38.115556}, {-122.27652, 37.805186}, {179.999999, 85.05},
                                {-180, GEO_LAT_MIN},    {0.0000001, -0.0000001}, {-73.9857, 40.7484}};
    for (const auto &p : points) {
        const GeoHashArea a = decode(encode26(p[0], p[1]));
        // The bounds are inclusive because a point may lie exactly on a cell edge, as the lower
        // corner does.
        EXPECT_LE(a.longitude.min, p[0]);
        EXPECT_GE(a.longitude.max, p[0]);
        EXPECT_LE(a.latitude.min, p[1]);
        EXPECT_GE(a.latitude.max, p[1]);
        EXPECT_NEAR(a.longitude.max - a.longitude.min, lonCell, 1e-9);
        EXPECT_NEAR(a.latitude.max - a.latitude.min, latCell, 1e-9);
        double xy[2];
        ASSERT_EQ(geohashDecodeAreaToLongLat(&a, xy), 1);
        EXPECT_LE(std::fabs(xy[0] - p[0]), lonCell / 2);
        EXPECT_LE(std::fabs(xy[1] - p[1]), latCell / 2);
    }
    // The centre is not the input: a stored point moves to its cell's centre.
    double xy[2];
    ASSERT_EQ(geohashDecodeToLongLatWGS84(encode26(13.361389, 38.115556), xy), 1);
    EXPECT_NE(xy[0], 13.361389);
    // The shift from the input is about 3.4e-7 degrees, well inside half a cell, about 2.7e-6.
    EXPECT_NEAR(xy[0], 13.361389338970184, 1e-12);
    EXPECT_NEAR(xy[1], 38.1155563954963, 1e-12);
}

TEST(Geohash, RefusalsOfEncodeAndDecode) {
    GeoHashBits h = {};
    const GeoHashRange lon = {-180, 180}, wideLat = {-90, 90}, zero = {0, 0};
    // Latitude 86 lies inside the given -90..90, but outside the projection's limits.
    EXPECT_EQ(geohashEncode(&lon, &wideLat, 10, 86, GEO_STEP_MAX, &h), 0);
    EXPECT_EQ(geohashEncode(&lon, &wideLat, 10, 85, GEO_STEP_MAX, &h), 1);
    EXPECT_EQ(geohashEncode(&lon, &wideLat, 180.5, 0, GEO_STEP_MAX, &h), 0);
    // Valid steps run from 1 to 32: at 32 the two indexes use the whole 64-bit word, so 0 and 33
    // are refused and 32 is accepted.
    EXPECT_EQ(geohashEncode(&lon, &wideLat, 10, 10, 0, &h), 0);
    EXPECT_EQ(geohashEncode(&lon, &wideLat, 10, 10, 33, &h), 0);
    EXPECT_EQ(geohashEncode(&lon, &wideLat, 10, 10, 32, &h), 1);
    EXPECT_EQ(geohashEncode(&lon, &zero, 10, 10, 10, &h), 0);
    EXPECT_EQ(geohashEncode(&lon, &wideLat, 10, 10, 10, nullptr), 0);
    // A point outside narrower ranges than the standard ones.
    const GeoHashRange east = {0, 180};
    EXPECT_EQ(geohashEncode(&east, &wideLat, -10, 10, 10, &h), 0);

    GeoHashArea a;
    // Zero bits with step 0 is the empty hash and names no cell, so decoding refuses it.
    EXPECT_EQ(geohashDecode(lon, wideLat, GeoHashBits{0, 0}, &a), 0);
    EXPECT_EQ(geohashDecode(lon, zero, GeoHashBits{5, 3}, &a), 0);
    EXPECT_EQ(geohashDecode(lon, wideLat, GeoHashBits{5, 3}, nullptr), 0);
    double xy[2];
    EXPECT_EQ(geohashDecodeToLongLatWGS84(GeoHashBits{0, 0}, xy), 0);
    // Bits 0 at a real step is a cell (the south-west corner), not the zero hash.
    ASSERT_EQ(geohashDecodeToLongLatWGS84(GeoHashBits{0, 1}, xy), 1);
    // At step 1 each axis is cut in two, so this cell spans longitude -180 to 0 and latitude
    // GEO_LAT_MIN to 0; its centre is half of each lower limit.
    EXPECT_DOUBLE_EQ(xy[0], -90);
    EXPECT_DOUBLE_EQ(xy[1], GEO_LAT_MIN / 2);
}

TEST(Geohash, NeighboursAreTheAdjacentCells) {
    struct Case {
        const char *name;
        // A pointer to member lets one table drive all eight directions; it is applied with
        // n.*k.field.
        GeoHashBits GeoHashNeighbors::*field;
        int dlon, dlat;
    };
    const Case cases[] = {
        {"north", &GeoHashNeighbors::north, 0, 1},          {"south", &GeoHashNeighbors::south, 0, -1},
        {"east", &GeoHashNeighbors::east, 1, 0},            {"west", &GeoHashNeighbors::west, -1, 0},
        {"north_east", &GeoHashNeighbors::north_east, 1, 1}, {"north_west", &GeoHashNeighbors::north_west, -1, 1},
        {"south_east", &GeoHashNeighbors::south_east, 1, -1}, {"south_west", &GeoHashNeighbors::south_west, -1, -1},
    };
    // The point must stay clear of the borders even at the coarsest step, since this test expects
    // no wrapping. At step 3 cells are 45 degrees wide, so longitude 12.5 has index 4 of 0 to 7.
    for (const uint8_t step : {uint8_t(3), uint8_t(12), uint8_t(GEO_STEP_MAX)}) {
        GeoHashBits h = {};
        ASSERT_EQ(geohashEncodeWGS84(12.5, 41.9, step, &h), 1);
        const GeoHashArea centre = decode(h);
        GeoHashNeighbors n;
        geohashNeighbors(&h, &n);
        for (const Case &k : cases) {
            const GeoHashBits &nb = n.*k.field;
            EXPECT_EQ(nb.step, step) << k.name;
            // A carry out of the top of an axis would leave bits above 2 * step and break the
            // alignment to 52 bits.
            EXPECT_EQ(nb.bits >> (2 * step), 0u) << k.name << ": bits beyond the step";
            const GeoHashArea a = decode(nb);
            // Compared as signed numbers so that an offset of -1 is a plain subtraction.
            EXPECT_EQ(static_cast<int64_t>(lonIndex(a, step)), static_cast<int64_t>(lonIndex(centre, step)) + k.dlon)
                << k.name << " at step " << int(step);
            EXPECT_EQ(static_cast<int64_t>(latIndex(a, step)), static_cast<int64_t>(latIndex(centre, step)) + k.dlat)
                << k.name << " at step " << int(step);
        }
    }
}

TEST(Geohash, NeighboursWrapAtTheAntimeridianAndThePoles) {
    const uint8_t step = 10;
    const uint64_t last = (1ULL << step) - 1;
    GeoHashBits east = {}, west = {}, top = {}, bottom = {};
    ASSERT_EQ(geohashEncodeWGS84(179.99, 0.01, step, &east), 1);
    ASSERT_EQ(geohashEncodeWGS84(-180, 0.01, step, &west), 1);
    ASSERT_EQ(geohashEncodeWGS84(0.01, 85.05, step, &top), 1);
    ASSERT_EQ(geohashEncodeWGS84(0.01, -85.05, step, &bottom), 1);
    // The 0.01 coordinates lie just above the middle of their axes, so both indexes are 512 of
    // 1024. One step either way on that axis cannot wrap, which leaves the other axis as the only
    // one that does.
    const uint64_t midLat = latIndex(decode(east), step), midLon = lonIndex(decode(top), step);
    EXPECT_EQ(lonIndex(decode(east), step), last);
    EXPECT_EQ(lonIndex(decode(west), step), 0u);
    EXPECT_EQ(latIndex(decode(top), step), last);
    EXPECT_EQ(latIndex(decode(bottom), step), 0u);

    struct Wrap {
        const char *name;
        GeoHashBits from;
        GeoHashBits GeoHashNeighbors::*field;
        uint64_t wantLon, wantLat;
    };
    // Wrapping is arithmetic on each index separately. North-east of column 1023, row 512 is
    // column 0, row 513; north of the top row is row 0 of the same column, not a cell across the
    // pole.
    const Wrap wraps[] = {
        {"east of the easternmost column", east, &GeoHashNeighbors::east, 0, midLat},
        {"north-east of the easternmost column", east, &GeoHashNeighbors::north_east, 0, midLat + 1},
        {"west of the westernmost column", west, &GeoHashNeighbors::west, last, midLat},
        {"south-west of the westernmost column", west, &GeoHashNeighbors::south_west, last, midLat - 1},
        {"north of the top row", top, &GeoHashNeighbors::north, midLon, 0},
        {"north-west of the top row", top, &GeoHashNeighbors::north_west, midLon - 1, 0},
        {"south of the bottom row", bottom, &GeoHashNeighbors::south, midLon, last},
        {"south-east of the bottom row", bottom, &GeoHashNeighbors::south_east, midLon + 1, last},
    };
    for (const Wrap &w : wraps) {
        GeoHashNeighbors n;
        geohashNeighbors(&w.from, &n);
        const GeoHashArea a = decode(n.*w.field);
        EXPECT_EQ(lonIndex(a, step), w.wantLon) << w.name;
        EXPECT_EQ(latIndex(a, step), w.wantLat) << w.name;
    }
}

TEST(Geohash, StepEstimateFollowsRadiusAndLatitude) {
    struct Case {
        double radius, lat;
        int step;
    };
    // The 1000 m rows follow from doubling: 1000 * 2^14 is 16,384,000 m, still under the half of
    // about 20 million m, and 2^15 passes it. Cells narrow in metres towards the poles, so higher
    // latitudes need a coarser step for the neighbouring cells to reach far enough.
    const Case cases[] = {
        {0, 10, 26},       {0, 89, 26},        // no radius: full precision everywhere
        {1000, 10, 14},    {1000, -10, 14},    // 1000 m doubles 15 times past the Mercator half
        {1000, 70, 13},    {1000, -70, 13},    // one coarser beyond 66 degrees
        {1000, 85, 12},    {1000, -85, 12},    // two beyond 80
        {1000, 66, 14},    {1000, 80, 13},     // the limits themselves are not beyond
        {0.001, 10, 26},   {5e7, 10, 1},       // clamped at both ends
        {5e7, 85, 1},
    };
    for (const Case &k : cases)
        EXPECT_EQ(geohashEstimateStepsByRadius(k.radius, k.lat), k.step) << k.radius << " m at " << k.lat;
}

TEST(Geohash, DistancesMatchPrecomputedValues) {
    // Computed independently (haversine through atan2) with the same Earth radius.
    struct Case {
        double lon1, lat1, lon2, lat2, metres;
    };
    // The first row is half the circumference, so one degree of arc is 20020734 / 180, about
    // 111226 m. The row over the pole is two degrees, 222452.6 m.
    const Case cases[] = {
        {0, 0, 180, 0, 20020734.000000},
        {-179.5, 10, 179.5, 10, 109536.480656},  // across the antimeridian, not around the globe
        {0, 89, 180, 89, 222452.600000},          // over the pole
        {13.361389, 38.115556, 15.087269, 37.502669, 166274.257791},
        {-0.1278, 51.5074, 2.3522, 48.8566, 343652.993778},
        {151.2093, -33.8688, -70.6693, -33.4489, 11349916.567097},
        {7, 7, 7, 7, 0},
    };
    for (const Case &k : cases) {
        EXPECT_NEAR(geohashGetDistance(k.lon1, k.lat1, k.lon2, k.lat2), k.metres, 1e-3);
        // Swapping the end points must not change the distance.
        EXPECT_NEAR(geohashGetDistance(k.lon2, k.lat2, k.lon1, k.lat1), k.metres, 1e-3);
    }
}

TEST(Geohash, RadiusAndRectangleTests) {
    double d = -1;
    // Palermo to Catania, about 166 km.
    EXPECT_EQ(geohashGetDistanceIfInRadiusWGS84(13.361389, 38.115556, 15.087269, 37.502669, 170000, &d), 1);
    EXPECT_NEAR(d, 166274.257791, 1e-3);
    // Reset to a value no distance can have, so the check below fails if the call leaves the
    // output untouched.
    d = -1;
    EXPECT_EQ(geohashGetDistanceIfInRadiusWGS84(13.361389, 38.115556, 15.087269, 37.502669, 160000, &d), 0);
    EXPECT_NEAR(d, 166274.257791, 1e-3) << "the distance is written even when outside";

    // A box 200 km wide and 100 km high around (0, 0). One degree of latitude is about 111 km.
    struct Case {
        double x2, y2;
        int inside;
    };
    // The limits are half the box: 100 km east or west, 50 km north or south. 0.8 degrees is about
    // 89 km and 0.95 about 106 km; 0.4 is about 44 km and 0.5 about 56 km. The last row passes on
    // longitude but fails on latitude, so both axes must hold.
    const Case cases[] = {{0.8, 0, 1}, {0.95, 0, 0}, {0, 0.4, 1}, {0, 0.5, 0}, {0.8, 0.4, 1}, {-0.8, -0.4, 1}, {-0.8, -0.5, 0}};
    for (const Case &k : cases) {
        d = -1;
        EXPECT_EQ(geohashGetDistanceIfInRectangle(200000, 100000, 0, 0, k.x2, k.y2, &d), k.inside) << k.x2 << "," << k.y2;
        if (k.inside) {
            EXPECT_NEAR(d, geohashGetDistance(0, 0, k.x2, k.y2), 1e-9);
        }
    }
}

TEST(Geohash, BoundingBoxWidensOnTheSideFartherFromTheEquator) {
    GeoShape north = {};
    north.type = CIRCULAR_TYPE;
    north.xy[0] = 10;
    north.xy[1] = 60;
    // Shape sizes are multiplied by this to get metres, so the radius of 100 below means 100000 m.
    north.conversion = 1000;
    north.t.radius = 100;  // km
    GeoShape south = north;
    south.xy[1] = -60;
    double nb[4], sb[4];
    ASSERT_EQ(geohashBoundingBox(&north, nb), 1);
    ASSERT_EQ(geohashBoundingBox(&south, sb), 1);
    EXPECT_EQ(geohashBoundingBox(&north, nullptr), 0);
    const double latDelta = 100000 / EARTH_RADIUS_IN_METERS * 180 / M_PI;
    // The bounds are ordered west, south, east, north. The height is an arc along a meridian,
    // about 0.9 degrees for 100 km at any latitude.
    EXPECT_NEAR(nb[3] - 60, latDelta, 1e-9);
    EXPECT_NEAR(60 - nb[1], latDelta, 1e-9);
    // Measured at the poleward edge, so the two hemispheres mirror each other.
    const double lonDelta = 100000 / EARTH_RADIUS_IN_METERS / std::cos((60 + latDelta) * M_PI / 180) * 180 / M_PI;
    // At the poleward edge, latitude 60.9, the half width is about 1.85 degrees; measured at the
    // centre it would be about 1.80 and cut off points of the circle.
    EXPECT_NEAR(nb[2] - 10, lonDelta, 1e-9);
    EXPECT_NEAR(10 - nb[0], lonDelta, 1e-9);
    EXPECT_NEAR(sb[2] - 10, lonDelta, 1e-9);
    EXPECT_NEAR(sb[1], -nb[3], 1e-9);

    // A rectangle uses half its height and width.
    GeoShape box = north;
    box.type = RECTANGLE_TYPE;
    // Half of 200 is the circle's radius of 100, so the box must come out identical.
    box.t.r.height = 200;
    box.t.r.width = 200;
    double bb[4];
    ASSERT_EQ(geohashBoundingBox(&box, bb), 1);
    for (int i = 0; i < 4; i++) EXPECT_NEAR(bb[i], nb[i], 1e-9);
}

// Every point inside a search shape has its stored score in one of the cells the search
// scans: the search is complete whatever the place, including near the poles and across
// the antimeridian, where the cells wrap.
TEST(Geohash, SearchCellsCoverEveryPointOfTheShape) {
    // A fixed seed makes a failing point reproducible.
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> unit(0, 1);
    struct Centre {
        double lon, lat, radiusKm;
    };
    // Picks places where covering is hardest: both sides of the antimeridian, close to either
    // latitude limit, and radii from 50 m to 5000 km, which lead to very different steps.
    const Centre centres[] = {{15, 37, 200},  {179.9, 0, 50},   {-179.95, 20, 30}, {0, 84.9, 100},
                              {0, -84.9, 100}, {100, 45, 0.05}, {-70, -33, 5000},  {0, 0, 1}};
    for (const Centre &ce : centres) {
        for (const int type : {CIRCULAR_TYPE, RECTANGLE_TYPE}) {
            GeoShape shape = {};
            shape.type = type;
            shape.xy[0] = ce.lon;
            shape.xy[1] = ce.lat;
            shape.conversion = 1000;
            if (type == CIRCULAR_TYPE) {
                shape.t.radius = ce.radiusKm;
            } else {
                // Twice as wide as high, so swapping the two dimensions anywhere would change
                // which points count as inside.
                shape.t.r.width = ce.radiusKm * 2;
                shape.t.r.height = ce.radiusKm;
            }
            // Also fills shape.bounds, which the sampling below reads, so it has to run first.
            const GeoHashRadius r = geohashCalculateAreasByShapeWGS84(&shape);
            const GeoHashBits cells[9] = {r.hash,
                                          r.neighbors.north,
                                          r.neighbors.south,
                                          r.neighbors.east,
                                          r.neighbors.west,
                                          r.neighbors.north_east,
                                          r.neighbors.north_west,
                                          r.neighbors.south_east,
                                          r.neighbors.south_west};
            int inside = 0;
            for (int i = 0; i < 4000; i++) {
                // Candidates over the bounding box, clipped to the coordinate limits.
                double lon = shape.bounds[0] + unit(rng) * (shape.bounds[2] - shape.bounds[0]);
                double lat = shape.bounds[1] + unit(rng) * (shape.bounds[3] - shape.bounds[1]);
                // The box may extend past the antimeridian; 180.3 becomes -179.7, the form that
                // encoding accepts.
                if (lon > 180) lon -= 360;
                if (lon < -180) lon += 360;
                // Such a point cannot be encoded, so it could never have been stored.
                if (lat > GEO_LAT_MAX || lat < GEO_LAT_MIN) continue;
                double d;
                const bool in = type == CIRCULAR_TYPE
                                    ? geohashGetDistanceIfInRadiusWGS84(ce.lon, ce.lat, lon, lat, ce.radiusKm * 1000, &d)
                                    : geohashGetDistanceIfInRectangle(ce.radiusKm * 2000, ce.radiusKm * 1000, ce.lon,
                                                                      ce.lat, lon, lat, &d);
                if (!in) continue;
                inside++;
                const uint64_t score = encode26(lon, lat).bits;
                bool covered = false;
                for (const GeoHashBits &cell : cells) {
                    // An entry with zero bits and step 0 is not a cell, so it has no score range
                    // to test.
                    if (HASHISZERO(cell)) continue;
                    GeoHashBits next = cell;
                    // The scores of a cell run from its aligned bits up to, but not including,
                    // those of the next cell. At step 25, bits b cover 4b to 4b + 3. For the last
                    // cell the increment aligns to 2^52, still above any score.
                    next.bits++;
                    covered = covered || (score >= geohashAlign52Bits(cell) && score < geohashAlign52Bits(next));
                }
                ASSERT_TRUE(covered) << "point " << lon << "," << lat << " of the shape around " << ce.lon << ","
                                     << ce.lat << " (type " << type << ") lies in no scanned cell";
            }
            // Without this, a shape that rejected nearly all candidates would pass with almost
            // nothing checked.
            EXPECT_GT(inside, 100) << "the sample must reach inside the shape";
        }
    }
}

}  // namespace
