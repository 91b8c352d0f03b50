#pragma once
// Geohash arithmetic under the geo commands: a longitude/latitude pair becomes a cell index
// whose bits interleave the two coordinates (latitude on the even bits, longitude on the
// odd ones), so that nearby points get nearby numbers. It encodes and decodes cells, finds
// the eight neighbours of a cell, picks a precision for a search radius, bounds a search
// shape, chooses the cells a search scans, and measures great-circle distances. It knows
// nothing of sorted sets.
//
// Thread safety: pure functions over the caller's values; any thread may call them.
//
// Invariants:
// - A hash of step s uses only its low 2s bits; bits 0 with step 0 (the zero hash) stands
//   for no cell at all and is refused by every decoder.
// - Step 26 (52 bits) is the precision of stored points: their scores are below 2^53, so a
//   double holds them exactly.

#include <cstdint>

// Largest step the geo commands use (52 bits).
#define GEO_STEP_MAX 26

#define GEO_LAT_MIN -85.05112878
#define GEO_LAT_MAX 85.05112878
#define GEO_LONG_MIN -180
#define GEO_LONG_MAX 180

// The mean Earth radius the distances use, in metres.
#define EARTH_RADIUS_IN_METERS 6372797.560856
// Half the Earth's circumference on the Mercator projection, in metres.
#define MERCATOR_MAX 20037726.37

// Shapes of a search.
#define CIRCULAR_TYPE 1
#define RECTANGLE_TYPE 2

struct GeoHashBits {
    uint64_t bits;
    uint8_t step;  // bits per coordinate
};

struct GeoHashRange {
    double min;
    double max;
};

// The cell of a hash.
struct GeoHashArea {
    GeoHashBits hash;
    GeoHashRange longitude;
    GeoHashRange latitude;
};

struct GeoHashNeighbors {
    GeoHashBits north;
    GeoHashBits east;
    GeoHashBits west;
    GeoHashBits south;
    GeoHashBits north_east;
    GeoHashBits south_east;
    GeoHashBits north_west;
    GeoHashBits south_west;
};

// What a search scans: a centre cell and its neighbours (unreachable ones are zero hashes).
struct GeoHashRadius {
    GeoHashBits hash;
    GeoHashArea area;
    GeoHashNeighbors neighbors;
};

// A search shape. Sizes are in the request's unit; conversion turns them into metres.
struct GeoShape {
    int type;       // CIRCULAR_TYPE or RECTANGLE_TYPE
    double xy[2];   // centre: longitude, latitude
    double conversion;
    double bounds[4];  // min longitude, min latitude, max longitude, max latitude
    union {
        double radius;
        struct {
            double height;
            double width;
        } r;
    } t;
};

inline bool HASHISZERO(const GeoHashBits &h) { return h.bits == 0 && h.step == 0; }
inline bool RANGEISZERO(const GeoHashRange &r) { return r.max == 0 && r.min == 0; }

void geohashGetCoordRange(GeoHashRange *long_range, GeoHashRange *lat_range);

// 1, or 0 when refused: no hash, a step outside 1..32, an all-zero range, a point outside
// the standard limits (whatever the ranges) or outside the given ranges.
int geohashEncode(const GeoHashRange *long_range, const GeoHashRange *lat_range, double longitude, double latitude,
                  uint8_t step, GeoHashBits *hash);
int geohashEncodeType(double longitude, double latitude, uint8_t step, GeoHashBits *hash);
int geohashEncodeWGS84(double longitude, double latitude, uint8_t step, GeoHashBits *hash);

// 1, or 0 for the zero hash, a missing area or an all-zero range.
int geohashDecode(const GeoHashRange long_range, const GeoHashRange lat_range, const GeoHashBits hash,
                  GeoHashArea *area);
int geohashDecodeType(const GeoHashBits hash, GeoHashArea *area);
int geohashDecodeWGS84(const GeoHashBits hash, GeoHashArea *area);
// The centre of the area, clamped to the standard limits; 0 when xy is missing.
int geohashDecodeAreaToLongLat(const GeoHashArea *area, double *xy);
int geohashDecodeToLongLatType(const GeoHashBits hash, double *xy);
int geohashDecodeToLongLatWGS84(const GeoHashBits hash, double *xy);

// The eight cells around hash at its step. They wrap around within the step's range: east
// of the last column is the first column, north of the top row the bottom row.
// A hash whose step is outside 1..32 has no neighbours: they are copies of it.
void geohashNeighbors(const GeoHashBits *hash, GeoHashNeighbors *neighbors);

// A step (1..26) whose cells are about as large as a search of this radius, smaller near
// the poles where cells narrow.
uint8_t geohashEstimateStepsByRadius(double range_meters, double lat);
// The shape's bounding box in degrees; 0 when bounds is missing.
int geohashBoundingBox(GeoShape *shape, double *bounds);
uint64_t geohashAlign52Bits(const GeoHashBits &hash);

// Haversine distance in metres between two points given in degrees.
double geohashGetDistance(double lon1d, double lat1d, double lon2d, double lat2d);
// 1 unless the distance exceeds radius; *distance is always written.
int geohashGetDistanceIfInRadius(double x1, double y1, double x2, double y2, double radius, double *distance);
int geohashGetDistanceIfInRadiusWGS84(double x1, double y1, double x2, double y2, double radius, double *distance);
// 1 with the centre-to-point distance when (x2, y2) lies in the box of width by height
// metres around (x1, y1); 0 otherwise.
int geohashGetDistanceIfInRectangle(double width_m, double height_m, double x1, double y1, double x2, double y2,
                                    double *distance);

// The cells a search of shape scans; fills shape->bounds too.
GeoHashRadius geohashCalculateAreasByShapeWGS84(GeoShape *shape);
