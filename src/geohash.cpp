// Geohash arithmetic. The contract is in geohash.h.

#include "geohash.h"

#include <cmath>

namespace {

constexpr double kDegToRad = 0.017453292519943295;

double deg_rad(double ang) { return ang * kDegToRad; }
double rad_deg(double ang) { return ang / kDegToRad; }

// Spreads the 32 bits of x over the even bits of the result.
uint64_t spreadBits(uint32_t x32) {
    static constexpr uint64_t B[] = {0x5555555555555555ULL, 0x3333333333333333ULL, 0x0F0F0F0F0F0F0F0FULL,
                                     0x00FF00FF00FF00FFULL, 0x0000FFFF0000FFFFULL};
    static constexpr unsigned S[] = {1, 2, 4, 8, 16};
    uint64_t x = x32;
    x = (x | (x << S[4])) & B[4];
    x = (x | (x << S[3])) & B[3];
    x = (x | (x << S[2])) & B[2];
    x = (x | (x << S[1])) & B[1];
    x = (x | (x << S[0])) & B[0];
    return x;
}

// The even bits of x gathered into 32 bits.
uint32_t gatherBits(uint64_t x) {
    static constexpr uint64_t B[] = {0x5555555555555555ULL, 0x3333333333333333ULL, 0x0F0F0F0F0F0F0F0FULL,
                                     0x00FF00FF00FF00FFULL, 0x0000FFFF0000FFFFULL, 0x00000000FFFFFFFFULL};
    static constexpr unsigned S[] = {0, 1, 2, 4, 8, 16};
    x &= B[0];
    x = (x | (x >> S[1])) & B[1];
    x = (x | (x >> S[2])) & B[2];
    x = (x | (x >> S[3])) & B[3];
    x = (x | (x >> S[4])) & B[4];
    x = (x | (x >> S[5])) & B[5];
    return static_cast<uint32_t>(x);
}

// Latitude index on the even bits, longitude index on the odd ones.
uint64_t interleave64(uint32_t latOffset, uint32_t lonOffset) { return spreadBits(latOffset) | (spreadBits(lonOffset) << 1); }

// A coordinate's cell index at step: the offset in the range scaled by 2^step. The upper
// bound of the range belongs to the last cell: scaled, it would be 2^step, an index past the
// step's bits, whose score lies in no cell a search scans (a point at longitude 180 could
// never be found).
uint32_t cellIndex(double value, const GeoHashRange *range, uint8_t step) {
    const double offset = (value - range->min) / (range->max - range->min);
    const uint64_t cells = 1ULL << step;
    const uint64_t index = static_cast<uint64_t>(offset * static_cast<double>(cells));
    return static_cast<uint32_t>(index < cells ? index : cells - 1);
}

// Moves the longitude (odd bits) by d cells, wrapping within the step. The even bits are
// set to ones around the add, and the odd ones after a subtract, so a carry or borrow runs
// through them to the next odd bit.
void moveX(GeoHashBits *hash, int d) {
    if (d == 0 || hash->step == 0 || hash->step > 32) return;
    const unsigned shift = 64 - hash->step * 2;
    uint64_t x = hash->bits & 0xaaaaaaaaaaaaaaaaULL;
    const uint64_t y = hash->bits & 0x5555555555555555ULL;
    const uint64_t zz = 0x5555555555555555ULL >> shift;
    if (d > 0) {
        x = x + (zz + 1);
    } else {
        x = x | zz;
        x = x - (zz + 1);
    }
    x &= (0xaaaaaaaaaaaaaaaaULL >> shift);
    hash->bits = x | y;
}

// Moves the latitude (even bits) by d cells, wrapping within the step.
void moveY(GeoHashBits *hash, int d) {
    if (d == 0 || hash->step == 0 || hash->step > 32) return;
    const unsigned shift = 64 - hash->step * 2;
    const uint64_t x = hash->bits & 0xaaaaaaaaaaaaaaaaULL;
    uint64_t y = hash->bits & 0x5555555555555555ULL;
    const uint64_t zz = 0xaaaaaaaaaaaaaaaaULL >> shift;
    if (d > 0) {
        y = y + (zz + 1);
    } else {
        y = y | zz;
        y = y - (zz + 1);
    }
    y &= (0x5555555555555555ULL >> shift);
    hash->bits = x | y;
}

GeoHashBits moved(const GeoHashBits &hash, int dx, int dy) {
    GeoHashBits h = hash;
    moveX(&h, dx);
    moveY(&h, dy);
    return h;
}

}  // namespace

void geohashGetCoordRange(GeoHashRange *long_range, GeoHashRange *lat_range) {
    long_range->max = GEO_LONG_MAX;
    long_range->min = GEO_LONG_MIN;
    lat_range->max = GEO_LAT_MAX;
    lat_range->min = GEO_LAT_MIN;
}

int geohashEncode(const GeoHashRange *long_range, const GeoHashRange *lat_range, double longitude, double latitude,
                  uint8_t step, GeoHashBits *hash) {
    if (hash == nullptr || step > 32 || step == 0 || RANGEISZERO(*lat_range) || RANGEISZERO(*long_range)) return 0;
    // The standard limits hold whatever ranges were given: beyond them the projection the
    // cells rest on has no meaning.
    if (longitude > GEO_LONG_MAX || longitude < GEO_LONG_MIN || latitude > GEO_LAT_MAX || latitude < GEO_LAT_MIN)
        return 0;
    hash->bits = 0;
    hash->step = step;
    if (latitude < lat_range->min || latitude > lat_range->max || longitude < long_range->min ||
        longitude > long_range->max)
        return 0;
    hash->bits = interleave64(cellIndex(latitude, lat_range, step), cellIndex(longitude, long_range, step));
    return 1;
}

int geohashEncodeType(double longitude, double latitude, uint8_t step, GeoHashBits *hash) {
    GeoHashRange r[2];
    geohashGetCoordRange(&r[0], &r[1]);
    return geohashEncode(&r[0], &r[1], longitude, latitude, step, hash);
}

int geohashEncodeWGS84(double longitude, double latitude, uint8_t step, GeoHashBits *hash) {
    return geohashEncodeType(longitude, latitude, step, hash);
}

int geohashDecode(const GeoHashRange long_range, const GeoHashRange lat_range, const GeoHashBits hash,
                  GeoHashArea *area) {
    if (HASHISZERO(hash) || area == nullptr || RANGEISZERO(lat_range) || RANGEISZERO(long_range)) return 0;
    area->hash = hash;
    const double n = static_cast<double>(1ULL << hash.step);
    const double ilato = gatherBits(hash.bits);
    const double ilono = gatherBits(hash.bits >> 1);
    const double lat_scale = lat_range.max - lat_range.min;
    const double long_scale = long_range.max - long_range.min;
    area->latitude.min = (ilato / n) * lat_scale + lat_range.min;
    area->latitude.max = lat_scale * ((ilato + 1) / n) + lat_range.min;
    area->longitude.min = (ilono / n) * long_scale + long_range.min;
    area->longitude.max = long_scale * ((ilono + 1) / n) + long_range.min;
    return 1;
}

int geohashDecodeType(const GeoHashBits hash, GeoHashArea *area) {
    GeoHashRange r[2];
    geohashGetCoordRange(&r[0], &r[1]);
    return geohashDecode(r[0], r[1], hash, area);
}

int geohashDecodeWGS84(const GeoHashBits hash, GeoHashArea *area) { return geohashDecodeType(hash, area); }

int geohashDecodeAreaToLongLat(const GeoHashArea *area, double *xy) {
    if (xy == nullptr) return 0;
    xy[0] = (area->longitude.min + area->longitude.max) * 0.5;
    if (xy[0] > GEO_LONG_MAX) xy[0] = GEO_LONG_MAX;
    if (xy[0] < GEO_LONG_MIN) xy[0] = GEO_LONG_MIN;
    xy[1] = (area->latitude.min + area->latitude.max) * 0.5;
    if (xy[1] > GEO_LAT_MAX) xy[1] = GEO_LAT_MAX;
    if (xy[1] < GEO_LAT_MIN) xy[1] = GEO_LAT_MIN;
    return 1;
}

int geohashDecodeToLongLatType(const GeoHashBits hash, double *xy) {
    GeoHashArea area = {};
    if (xy == nullptr || !geohashDecodeType(hash, &area)) return 0;
    return geohashDecodeAreaToLongLat(&area, xy);
}

int geohashDecodeToLongLatWGS84(const GeoHashBits hash, double *xy) { return geohashDecodeToLongLatType(hash, xy); }

void geohashNeighbors(const GeoHashBits *hash, GeoHashNeighbors *neighbors) {
    neighbors->east = moved(*hash, 1, 0);
    neighbors->west = moved(*hash, -1, 0);
    neighbors->south = moved(*hash, 0, -1);
    neighbors->north = moved(*hash, 0, 1);
    neighbors->north_west = moved(*hash, -1, 1);
    neighbors->south_west = moved(*hash, -1, -1);
    neighbors->north_east = moved(*hash, 1, 1);
    neighbors->south_east = moved(*hash, 1, -1);
}

uint8_t geohashEstimateStepsByRadius(double range_meters, double lat) {
    if (range_meters == 0) return GEO_STEP_MAX;
    int step = 1;
    while (range_meters < MERCATOR_MAX) {
        range_meters *= 2;
        step++;
    }
    step -= 2;  // two steps coarser keeps the search inside the nine cells
    // Cells narrow towards the poles: go coarser there.
    if (lat > 66 || lat < -66) {
        step--;
        if (lat > 80 || lat < -80) step--;
    }
    if (step < 1) step = 1;
    if (step > GEO_STEP_MAX) step = GEO_STEP_MAX;
    return static_cast<uint8_t>(step);
}

int geohashBoundingBox(GeoShape *shape, double *bounds) {
    if (bounds == nullptr) return 0;
    const double longitude = shape->xy[0];
    const double latitude = shape->xy[1];
    const bool fCircle = shape->type == CIRCULAR_TYPE;
    const double height = shape->conversion * (fCircle ? shape->t.radius : shape->t.r.height / 2);
    const double width = shape->conversion * (fCircle ? shape->t.radius : shape->t.r.width / 2);
    const double lat_delta = rad_deg(height / EARTH_RADIUS_IN_METERS);
    // The box is widest on its side farther from the equator, where a degree of longitude
    // is shortest.
    const double far_lat = latitude < 0 ? latitude - lat_delta : latitude + lat_delta;
    const double long_delta = rad_deg(width / EARTH_RADIUS_IN_METERS / std::cos(deg_rad(far_lat)));
    bounds[0] = longitude - long_delta;
    bounds[1] = latitude - lat_delta;
    bounds[2] = longitude + long_delta;
    bounds[3] = latitude + lat_delta;
    return 1;
}

uint64_t geohashAlign52Bits(const GeoHashBits &hash) { return hash.bits << (52 - hash.step * 2); }

double geohashGetDistance(double lon1d, double lat1d, double lon2d, double lat2d) {
    const double lat1r = deg_rad(lat1d);
    const double lat2r = deg_rad(lat2d);
    const double u = std::sin((lat2r - lat1r) * 0.5);
    const double v = std::sin((lon2d * kDegToRad - lon1d * kDegToRad) * 0.5);
    const double a = std::cos(lat2r) * std::cos(lat1r) * v * v + u * u;
    return std::asin(std::sqrt(a)) * (2 * EARTH_RADIUS_IN_METERS);
}

int geohashGetDistanceIfInRadius(double x1, double y1, double x2, double y2, double radius, double *distance) {
    *distance = geohashGetDistance(x1, y1, x2, y2);
    return *distance > radius ? 0 : 1;
}

int geohashGetDistanceIfInRadiusWGS84(double x1, double y1, double x2, double y2, double radius, double *distance) {
    return geohashGetDistanceIfInRadius(x1, y1, x2, y2, radius, distance);
}

int geohashGetDistanceIfInRectangle(double width_m, double height_m, double x1, double y1, double x2, double y2,
                                    double *distance) {
    // Each axis is measured from the point, along its own latitude and longitude.
    const double lon_distance = geohashGetDistance(x2, y2, x1, y2);
    const double lat_distance = geohashGetDistance(x2, y2, x2, y1);
    if (lon_distance > width_m / 2 || lat_distance > height_m / 2) return 0;
    *distance = geohashGetDistance(x1, y1, x2, y2);
    return 1;
}

GeoHashRadius geohashCalculateAreasByShapeWGS84(GeoShape *shape) {
    GeoHashRange long_range, lat_range;
    geohashGetCoordRange(&long_range, &lat_range);
    double *bounds = shape->bounds;
    geohashBoundingBox(shape, bounds);
    const double min_lon = bounds[0], min_lat = bounds[1], max_lon = bounds[2], max_lat = bounds[3];
    const double longitude = shape->xy[0];
    const double latitude = shape->xy[1];
    double radius_meters = shape->type == CIRCULAR_TYPE
                               ? shape->t.radius
                               : std::sqrt((shape->t.r.width / 2) * (shape->t.r.width / 2) +
                                           (shape->t.r.height / 2) * (shape->t.r.height / 2));
    radius_meters *= shape->conversion;

    uint8_t steps = geohashEstimateStepsByRadius(radius_meters, latitude);
    GeoHashBits hash = {};
    GeoHashNeighbors neighbors = {};
    GeoHashArea area = {};
    auto cellsAt = [&](uint8_t step) {
        geohashEncode(&long_range, &lat_range, longitude, latitude, step, &hash);
        geohashNeighbors(&hash, &neighbors);
        geohashDecode(long_range, lat_range, hash, &area);
    };
    cellsAt(steps);

    // The estimate can leave the shape reaching past the neighbours (near the poles, or at a
    // cell's edge): then one step coarser doubles the cells.
    GeoHashArea north = {}, south = {}, east = {}, west = {};
    geohashDecode(long_range, lat_range, neighbors.north, &north);
    geohashDecode(long_range, lat_range, neighbors.south, &south);
    geohashDecode(long_range, lat_range, neighbors.east, &east);
    geohashDecode(long_range, lat_range, neighbors.west, &west);
    const bool fTooSmall = geohashGetDistance(longitude, latitude, longitude, north.latitude.max) < radius_meters ||
                           geohashGetDistance(longitude, latitude, longitude, south.latitude.min) < radius_meters ||
                           geohashGetDistance(longitude, latitude, east.longitude.max, latitude) < radius_meters ||
                           geohashGetDistance(longitude, latitude, west.longitude.min, latitude) < radius_meters;
    if (steps > 1 && fTooSmall) {
        steps--;
        cellsAt(steps);
    }

    // Neighbours on a side the box does not reach past the centre cell are not scanned.
    if (steps >= 2) {
        const GeoHashBits zero = {0, 0};
        if (area.latitude.min < min_lat) {
            neighbors.south = zero;
            neighbors.south_west = zero;
            neighbors.south_east = zero;
        }
        if (area.latitude.max > max_lat) {
            neighbors.north = zero;
            neighbors.north_east = zero;
            neighbors.north_west = zero;
        }
        if (area.longitude.min < min_lon) {
            neighbors.west = zero;
            neighbors.south_west = zero;
            neighbors.north_west = zero;
        }
        if (area.longitude.max > max_lon) {
            neighbors.east = zero;
            neighbors.south_east = zero;
            neighbors.north_east = zero;
        }
    }
    GeoHashRadius result;
    result.hash = hash;
    result.area = area;
    result.neighbors = neighbors;
    return result;
}
