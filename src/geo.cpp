// Geo commands. The contract and thread rules are in geo.h.

#include "geo.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "db.h"
#include "dict.h"
#include "geohash.h"
#include "networking.h"
#include "notify.h"
#include "object.h"
#include "pqsort.h"
#include "replies.h"
#include "sds.h"
#include "t_zset.h"
#include "ziplist.h"
#include "zmalloc.h"

namespace {

// Search flags of georadiusGeneric.
constexpr int RADIUS_COORDS = 1 << 0;    // centre from longitude and latitude arguments
constexpr int RADIUS_MEMBER = 1 << 1;    // centre from a member's position
constexpr int RADIUS_NOSTORE = 1 << 2;   // the read-only forms: no STORE
constexpr int GEOSEARCH = 1 << 3;        // FROMMEMBER/FROMLONLAT and BYRADIUS/BYBOX options
// Set together with GEOSEARCH, never alone, so the shared option parsing applies to both forms and
// this bit only adds the destination.
constexpr int GEOSEARCHSTORE = 1 << 4;   // destination first; the distances option takes no argument

// With SORT_NONE the points stay in the order the cells were scanned.
enum { SORT_NONE = 0, SORT_ASC = 1, SORT_DESC = 2 };

// The option that stores distances instead of geohashes: the word "store" followed by "dist".
constexpr char kDistanceStoreWord[] = "store" "dist";

// One search result. dist is in metres while searching, in the request's unit once
// replying or storing.
struct geoPoint {
    double longitude;
    double latitude;
    double dist;
    double score;
    sds member;  // owned by the point until handed over
};

// used never exceeds buckets, and array stays null until the first append. Slots below used own
// their member strings.
struct geoArray {
    geoPoint *array;
    size_t buckets;
    size_t used;
};

// The zero fill matters: geoArrayAppend reads buckets == 0 as "nothing allocated yet", and
// zrealloc on a null array then acts as a plain allocation.
geoArray *geoArrayCreate() { return static_cast<geoArray *>(zcalloc(sizeof(geoArray))); }

// Capacity goes 8, 16, 32 and so on. The returned slot already counts in used but is not
// initialised, so the caller must fill it, member above all, before geoArrayFree can run. The
// pointer holds only until the next append, which may move the array.
geoPoint *geoArrayAppend(geoArray *ga) {
    if (ga->used == ga->buckets) {
        ga->buckets = ga->buckets == 0 ? 8 : ga->buckets * 2;
        ga->array = static_cast<geoPoint *>(zrealloc(ga->array, sizeof(geoPoint) * ga->buckets));
    }
    return &ga->array[ga->used++];
}

void geoArrayFree(geoArray *ga) {
    // Members handed to a reply or a sorted set were set to null, and sdsfree ignores null. What
    // is freed here are the points beyond COUNT and those never handed over.
    for (size_t i = 0; i < ga->used; i++) sdsfree(ga->array[i].member);
    zfree(ga->array);
    zfree(ga);
}

struct geoUnit {
    const char *name;
    double metres;
};
// Each factor is positive, which leaves -1 free as the error value of extractUnitOrReply.
constexpr geoUnit kUnits[] = {{"m", 1}, {"km", 1000}, {"ft", 0.3048}, {"mi", 1609.34}};

// Metres per unit, or -1 after replying the error. Units match exactly, in lower case.
double extractUnitOrReply(client *c, qobj *unit) {
    const sds u = szFromObj(unit);
    for (const geoUnit &row : kUnits) {
        // The length is compared first, so memcmp never reads past the shorter name: "m" does not
        // match "mi", and "KM" matches nothing.
        if (sdslen(u) == strlen(row.name) && memcmp(u, row.name, sdslen(u)) == 0) return row.metres;
    }
    addReplyError(c, "unsupported unit provided. please use m, km, ft, mi");
    return -1;
}

// Reads longitude, then latitude, into xy[0] and xy[1]. On C_ERR the error has already been
// replied and the caller must only clean up and return; xy may be partly written by then.
int extractLongLatOrReply(client *c, qobj **argv, double *xy) {
    for (int i = 0; i < 2; i++) {
        if (getDoubleFromObjectOrReply(c, argv[i], xy + i, nullptr) != C_OK) return C_ERR;
    }
    // The limits themselves are accepted. Latitude stops at the limits of the projection, short of
    // the poles.
    if (xy[0] < GEO_LONG_MIN || xy[0] > GEO_LONG_MAX || xy[1] < GEO_LAT_MIN || xy[1] > GEO_LAT_MAX) {
        addReplyErrorFormat(c, "invalid longitude,latitude pair %f,%f", xy[0], xy[1]);
        return C_ERR;
    }
    return C_OK;
}

// argv: radius, unit.
int extractDistanceOrReply(client *c, qobj **argv, double *conversion, double *radius) {
    // Parsed into a local so that the outputs are written only when both radius and unit are good.
    // A radius of 0 is allowed.
    double distance;
    if (getDoubleFromObjectOrReply(c, argv[0], &distance, "need numeric radius") != C_OK) return C_ERR;
    if (distance < 0) {
        addReplyError(c, "radius cannot be negative");
        return C_ERR;
    }
    // The radius is not converted here. For "5 km" the caller gets radius 5 and conversion 1000;
    // geoAppendIfWithinShape multiplies them, and the reply divides distances by the same
    // conversion.
    const double toMeters = extractUnitOrReply(c, argv[1]);
    if (toMeters < 0) return C_ERR;
    *radius = distance;
    *conversion = toMeters;
    return C_OK;
}

// argv: width, height, unit.
int extractBoxOrReply(client *c, qobj **argv, double *conversion, double *width, double *height) {
    double w, h;
    if (getDoubleFromObjectOrReply(c, argv[0], &w, "need numeric width") != C_OK) return C_ERR;
    if (getDoubleFromObjectOrReply(c, argv[1], &h, "need numeric height") != C_OK) return C_ERR;
    // A zero side passes; only negative sides are refused.
    if (h < 0 || w < 0) {
        addReplyError(c, "height or width cannot be negative");
        return C_ERR;
    }
    const double toMeters = extractUnitOrReply(c, argv[2]);
    if (toMeters < 0) return C_ERR;
    *width = w;
    *height = h;
    *conversion = toMeters;
    return C_OK;
}

// The centre of the cell a score names; 0 for a score no point can have. A negative, NaN or
// too large score is refused before the conversion to an integer, which would be undefined.
int decodeGeohash(double bits, double *xy) {
    // The test is written as a negated "in range" so that NaN, which fails every comparison, is
    // refused too. The upper bound is 2^64, the first value that does not fit a uint64_t. Such
    // scores can turn up because any sorted set may be named as the source.
    if (!(bits >= 0 && bits < 18446744073709551616.0)) return 0;
    const GeoHashBits hash = {static_cast<uint64_t>(bits), GEO_STEP_MAX};
    return geohashDecodeToLongLatWGS84(hash, xy);
}

// C_ERR covers both an absent member and a score that does not decode; callers cannot tell the two
// apart. No reply is sent here, so each caller chooses its own.
int longLatFromMember(qobj *zobj, qobj *member, double *xy) {
    double score = 0;
    if (zsetScore(zobj, szFromObj(member), &score) == C_ERR) return C_ERR;
    return decodeGeohash(score, xy) ? C_OK : C_ERR;
}

// Takes member when it returns C_OK; the caller frees a refused one.
int geoAppendIfWithinShape(geoArray *ga, GeoShape *shape, double score, sds member) {
    double distance = 0, xy[2];
    // An undecodable score is treated like a point outside the shape, so a search passes over it
    // without an error.
    if (!decodeGeohash(score, xy)) return C_ERR;
    if (shape->type == CIRCULAR_TYPE) {
        if (!geohashGetDistanceIfInRadiusWGS84(shape->xy[0], shape->xy[1], xy[0], xy[1],
                                               shape->t.radius * shape->conversion, &distance))
            return C_ERR;
    } else {
        if (!geohashGetDistanceIfInRectangle(shape->t.r.width * shape->conversion,
                                             shape->t.r.height * shape->conversion, shape->xy[0], shape->xy[1], xy[0],
                                             xy[1], &distance))
            return C_ERR;
    }
    // The slot is taken only after all tests have passed, because geoArrayAppend counts it at once
    // and a refused point would leave an unfilled entry.
    geoPoint *gp = geoArrayAppend(ga);
    gp->longitude = xy[0];
    gp->latitude = xy[1];
    // Metres from the centre, for a box as well as for a circle, so both shapes sort and reply
    // alike.
    gp->dist = distance;
    gp->member = member;
    gp->score = score;
    return C_OK;
}

// A limit of 0 means no limit.
bool limitReached(const geoArray *ga, unsigned long limit) { return limit != 0 && ga->used >= limit; }

// Offers every member with min <= score < max to the shape; stops once limit (when not 0)
// points are held. Returns the number added.
size_t geoGetPointsInRange(qobj *zobj, double min, double max, GeoShape *shape, geoArray *ga, unsigned long limit) {
    // The minimum is inclusive and the maximum exclusive. The maximum is the first score of the
    // next cell, so including it could collect a member twice when both cells are scanned.
    const zrangespec range = {min, max, 0, 1};
    // The array is shared by all cells of one search, so the result is the growth during this call
    // and not the total.
    const size_t origincount = ga->used;
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        auto *zl = static_cast<unsigned char *>(ptrFromObj(zobj));
        unsigned char *eptr = zzlFirstInRange(zl, &range);
        if (eptr == nullptr) return 0;
        // In a ziplist each member is followed by its score; eptr and sptr move together as such a
        // pair, and zzlNext sets eptr to null at the end.
        unsigned char *sptr = ziplistNext(zl, eptr);
        while (eptr != nullptr) {
            const double score = zzlGetScore(sptr);
            // Entries are ordered by score, so the first one past the range ends the scan.
            if (!zslValueLteMax(score, &range)) break;
            sds member = ziplistGetObject(eptr);
            if (geoAppendIfWithinShape(ga, shape, score, member) == C_ERR) sdsfree(member);
            // Checked after each entry, so a search with ANY can stop in the middle of a cell.
            if (limitReached(ga, limit)) break;
            zzlNext(zl, &eptr, &sptr);
        }
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        zskiplist *zsl = static_cast<zset *>(ptrFromObj(zobj))->zsl;
        for (zskiplistNode *ln = zslFirstInRange(zsl, &range); ln != nullptr; ln = ln->level[0].forward) {
            if (!zslValueLteMax(ln->score, &range)) break;
            // The node keeps its own string; the point needs a copy that it can free or hand over.
            sds member = sdsdup(ln->ele);
            if (geoAppendIfWithinShape(ga, shape, ln->score, member) == C_ERR) sdsfree(member);
            if (limitReached(ga, limit)) break;
        }
    } else {
        serverPanic("Unknown sorted set encoding");
    }
    return ga->used - origincount;
}

// The score range of a cell: [bits, bits + 1) aligned to 52 bits.
void scoresOfGeoHashBox(GeoHashBits hash, double *min, double *max) {
    *min = static_cast<double>(geohashAlign52Bits(hash));
    // hash is a by-value copy, so the caller's cell is untouched. For example, a step-25 cell has
    // 50 bits, leaving two to fill: bits 5 gives the range 20 to 24, four step-26 cells.
    hash.bits++;
    *max = static_cast<double>(geohashAlign52Bits(hash));
}

size_t membersOfGeoHashBox(qobj *zobj, GeoHashBits hash, geoArray *ga, GeoShape *shape, unsigned long limit) {
    double min, max;
    scoresOfGeoHashBox(hash, &min, &max);
    return geoGetPointsInRange(zobj, min, max, shape, ga, limit);
}

// Collects the points of the centre cell and its neighbours. At coarse steps neighbours
// coincide (two columns make east and west one cell): a cell equal to the last one visited
// is skipped so that no member is collected twice.
size_t membersOfAllNeighbors(qobj *zobj, const GeoHashRadius *n, GeoShape *shape, geoArray *ga, unsigned long limit) {
    // The centre cell comes first, so a search that stops early takes its points from there before
    // any neighbour.
    const GeoHashBits cells[9] = {n->hash,
                                  n->neighbors.north,
                                  n->neighbors.south,
                                  n->neighbors.east,
                                  n->neighbors.west,
                                  n->neighbors.north_east,
                                  n->neighbors.north_west,
                                  n->neighbors.south_east,
                                  n->neighbors.south_west};
    size_t count = 0;
    // Comparing with only the previous cell relies on the order above: with two rows and two
    // columns, north equals south, east equals west, and the four diagonals are one cell, so equal
    // cells stand next to each other.
    const GeoHashBits *last = nullptr;
    for (const GeoHashBits &cell : cells) {
        // An all-zero entry marks a neighbour that is not to be searched.
        if (HASHISZERO(cell)) continue;
        if (limitReached(ga, limit)) break;
        if (last != nullptr && last->bits == cell.bits && last->step == cell.step) continue;
        count += membersOfGeoHashBox(zobj, cell, ga, shape, limit);
        last = &cell;
    }
    return count;
}

// Compares instead of subtracting: a difference of 0.4 metres cut to an int would be 0 and make
// two different distances look equal.
int sort_gp_asc(const void *a, const void *b) {
    const auto *gpa = static_cast<const geoPoint *>(a);
    const auto *gpb = static_cast<const geoPoint *>(b);
    if (gpa->dist > gpb->dist) return 1;
    if (gpa->dist == gpb->dist) return 0;
    return -1;
}

int sort_gp_desc(const void *a, const void *b) { return -sort_gp_asc(a, b); }

// Sent as a bulk string with four decimals, so 1.5 is replied as 1.5000.
void addReplyDoubleDistance(client *c, double d) {
    char dbuf[128];
    const int dlen = snprintf(dbuf, sizeof(dbuf), "%.4f", d);
    addReplyBulkCBuffer(c, dbuf, dlen);
}

// Deletes the destination of a store that found nothing.
void deleteStoreTarget(client *c, qobj *storekey) {
    // When the key did not exist nothing changed, so there is no event and dirty stays as it was.
    if (dbDelete(c->db, storekey)) {
        signalModifiedKey(c, c->db, storekey);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", storekey, c->db->id);
        g_pserver->dirty++;
    }
}

// Option words match in any case, unlike units.
bool argIs(qobj *arg, const char *word) { return strcasecmp(szFromObj(arg), word) == 0; }

// GEORADIUS, GEORADIUSBYMEMBER, their read-only forms, GEOSEARCH and GEOSEARCHSTORE.
void georadiusGeneric(client *c, int srcKeyIndex, int flags) {
    qobj *storekey = nullptr;
    int fDistancesStored = 0;

    // A missing key does not end the command here. The options are still parsed, so a syntax error
    // is reported before the empty answer is given.
    qobj *zobj = lookupKeyRead(c->db, c->argv[srcKeyIndex]);
    if (checkType(c, zobj, OBJ_ZSET)) return;

    GeoShape shape = {};
    int base_args = 0;
    if (flags & RADIUS_COORDS) {
        // Index of the first option: command, key, longitude, latitude, radius and unit fill 0 to
        // 5.
        base_args = 6;
        shape.type = CIRCULAR_TYPE;
        if (extractLongLatOrReply(c, c->argv + 2, shape.xy) == C_ERR) return;
        if (extractDistanceOrReply(c, c->argv + 4, &shape.conversion, &shape.t.radius) != C_OK) return;
    } else if (flags & RADIUS_MEMBER) {
        base_args = 5;
        shape.type = CIRCULAR_TYPE;
        // A missing key answers empty whatever the member, radius and unit.
        if (zobj != nullptr) {
            if (longLatFromMember(zobj, c->argv[2], shape.xy) == C_ERR) {
                addReplyError(c, "could not decode requested zset member");
                return;
            }
            if (extractDistanceOrReply(c, c->argv + 3, &shape.conversion, &shape.t.radius) != C_OK) return;
        }
    } else if (flags & GEOSEARCHSTORE) {
        // Tested before GEOSEARCH because geosearchstoreCommand sets both flags; the other order
        // would never set storekey. With the source at index 2 the options start at 3.
        base_args = srcKeyIndex + 1;
        storekey = c->argv[1];
    } else if (flags & GEOSEARCH) {
        base_args = srcKeyIndex + 1;
    } else {
        serverPanic("Unknown georadius search type");
    }

    int withdist = 0, withhash = 0, withcoords = 0;
    int frommember = 0, fromloc = 0, byradius = 0, bybox = 0;
    int sort = SORT_NONE;
    int any = 0;
    long long count = 0;
    for (int i = base_args; i < c->argc; i++) {
        qobj *arg = c->argv[i];
        // Arguments left after this word. An option that lacks its values fails its condition and
        // ends in the syntax error: COUNT as the last word has remaining 0.
        const int remaining = c->argc - i - 1;
        const bool fSearch = (flags & GEOSEARCH) != 0;
        if (argIs(arg, "withdist")) {
            withdist = 1;
        } else if (argIs(arg, "withhash")) {
            withhash = 1;
        } else if (argIs(arg, "withcoord")) {
            withcoords = 1;
        } else if (argIs(arg, "any")) {
            any = 1;
        } else if (argIs(arg, "asc")) {
            sort = SORT_ASC;
        } else if (argIs(arg, "desc")) {
            sort = SORT_DESC;
        } else if (argIs(arg, "count") && remaining >= 1) {
            if (getLongLongFromObjectOrReply(c, c->argv[i + 1], &count, nullptr) != C_OK) return;
            // Refusing 0 lets count == 0 mean "COUNT not given" in the rest of the function.
            if (count <= 0) {
                addReplyError(c, "COUNT must be > 0");
                return;
            }
            i++;
        } else if ((argIs(arg, "store") || argIs(arg, kDistanceStoreWord)) && remaining >= 1 && !(flags & RADIUS_NOSTORE) &&
                   !fSearch) {
            // If the option is repeated, the last key and the last choice between geohash and
            // distance win.
            storekey = c->argv[i + 1];
            fDistancesStored = argIs(arg, kDistanceStoreWord);
            i++;
        } else if (argIs(arg, kDistanceStoreWord) && (flags & GEOSEARCHSTORE)) {
            // The destination is already known from the first argument, so the word stands alone
            // and i is not advanced.
            fDistancesStored = 1;
        } else if (argIs(arg, "frommember") && remaining >= 1 && fSearch && !fromloc) {
            // With a missing key there is no position to read, but the option still counts as
            // given, so the search goes on to its empty answer.
            if (zobj != nullptr && longLatFromMember(zobj, c->argv[i + 1], shape.xy) == C_ERR) {
                addReplyError(c, "could not decode requested zset member");
                return;
            }
            frommember = 1;
            i++;
        } else if (argIs(arg, "fromlonlat") && remaining >= 2 && fSearch && !frommember) {
            if (extractLongLatOrReply(c, c->argv + i + 1, shape.xy) == C_ERR) return;
            fromloc = 1;
            i += 2;
        } else if (argIs(arg, "byradius") && remaining >= 2 && fSearch && !bybox) {
            if (extractDistanceOrReply(c, c->argv + i + 1, &shape.conversion, &shape.t.radius) != C_OK) return;
            shape.type = CIRCULAR_TYPE;
            byradius = 1;
            i += 2;
        } else if (argIs(arg, "bybox") && remaining >= 3 && fSearch && !byradius) {
            if (extractBoxOrReply(c, c->argv + i + 1, &shape.conversion, &shape.t.r.width, &shape.t.r.height) != C_OK)
                return;
            shape.type = RECTANGLE_TYPE;
            bybox = 1;
            i += 3;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }

    // Checked after the loop because the options may come in any order.
    if (storekey != nullptr && (withdist || withhash || withcoords)) {
        addReplyError(c, "STORE option in GEORADIUS is not compatible with WITHDIST, WITHHASH and WITHCOORDS options");
        return;
    }
    // Only the case of neither option reaches this point; both together were refused in the loop.
    if ((flags & GEOSEARCH) && !(frommember || fromloc)) {
        addReplyErrorFormat(c, "exactly one of FROMMEMBER or FROMLONLAT can be specified for %s",
                            szFromObj(c->argv[0]));
        return;
    }
    if ((flags & GEOSEARCH) && !(byradius || bybox)) {
        addReplyErrorFormat(c, "exactly one of BYRADIUS and BYBOX can be specified for %s", szFromObj(c->argv[0]));
        return;
    }
    if (any && count == 0) {
        addReplyError(c, "the ANY argument requires COUNT argument");
        return;
    }

    if (zobj == nullptr) {
        // A missing source counts as an empty result, so an old destination must not survive it.
        if (storekey != nullptr) {
            deleteStoreTarget(c, storekey);
            addReply(c, shared.czero);
        } else {
            addReply(c, shared.emptyarray);
        }
        return;
    }

    // COUNT alone means the nearest ones.
    if (count != 0 && sort == SORT_NONE && !any) sort = SORT_ASC;

    // From here on the source exists and centre, shape and conversion are all set, whichever
    // command form was used.
    const GeoHashRadius georadius = geohashCalculateAreasByShapeWGS84(&shape);
    geoArray *ga = geoArrayCreate();
    // Only ANY may stop early. With plain COUNT 3 every match must be collected, since the nearest
    // three may lie in the last cell scanned; with COUNT 3 ANY the scan ends at the third match.
    membersOfAllNeighbors(zobj, &georadius, &shape, ga, any ? static_cast<unsigned long>(count) : 0);

    // A store with no matches goes on instead, to delete its destination and reply 0.
    if (ga->used == 0 && storekey == nullptr) {
        addReply(c, shared.emptyarray);
        geoArrayFree(ga);
        return;
    }

    const size_t result_length = ga->used;
    // The smaller of matches and COUNT: 10 matches with COUNT 3 give 3, and without COUNT all 10.
    const size_t returned_items =
        (count == 0 || result_length < static_cast<unsigned long long>(count)) ? result_length : static_cast<size_t>(count);

    if (sort != SORT_NONE && returned_items > 0) {
        int (*cmp)(const void *, const void *) = sort == SORT_ASC ? sort_gp_asc : sort_gp_desc;
        // Only the part that is returned needs its order.
        if (returned_items == result_length)
            qsort(ga->array, result_length, sizeof(geoPoint), cmp);
        else
            pqsort(ga->array, result_length, sizeof(geoPoint), cmp, 0, returned_items - 1);
    }

    if (storekey == nullptr) {
        // Without options the reply is a flat list of names. Otherwise each item is an array, the
        // name plus one entry per option: WITHDIST and WITHCOORD give 3, the coordinates being one
        // nested pair.
        const int option_length = withdist + withhash + withcoords;
        addReplyArrayLen(c, static_cast<long>(returned_items));
        for (size_t i = 0; i < returned_items; i++) {
            geoPoint *gp = ga->array + i;
            // Converted only now, since the order is the same in any unit: 1500 metres with
            // conversion 1000 becomes 1.5.
            gp->dist /= shape.conversion;
            if (option_length != 0) addReplyArrayLen(c, option_length + 1);
            // The reply takes over the string, so the pointer is cleared next to keep geoArrayFree
            // from freeing it again.
            addReplyBulkSds(c, gp->member);
            gp->member = nullptr;
            // Distance, hash and coordinates follow in this fixed order, however the options were
            // ordered in the request.
            if (withdist) addReplyDoubleDistance(c, gp->dist);
            if (withhash) addReplyLongLong(c, static_cast<long long>(gp->score));
            if (withcoords) {
                addReplyArrayLen(c, 2);
                addReplyHumanLongDouble(c, gp->longitude);
                addReplyHumanLongDouble(c, gp->latitude);
            }
        }
    } else {
        if (returned_items != 0) {
            qobj *dstobj = createZsetObject();
            auto *zs = static_cast<zset *>(ptrFromObj(dstobj));
            // The longest and the total member length let the finished set be judged for the
            // compact encoding.
            size_t maxelelen = 0, totelelen = 0;
            for (size_t i = 0; i < returned_items; i++) {
                geoPoint *gp = ga->array + i;
                gp->dist /= shape.conversion;
                const double score = fDistancesStored ? gp->dist : gp->score;
                const size_t elelen = sdslen(gp->member);
                if (maxelelen < elelen) maxelelen = elelen;
                totelelen += elelen;
                // The skiplist node takes the member string, and the dict entry shares it and
                // points at the score inside the node. The node must therefore exist before
                // dictAdd.
                zskiplistNode *znode = zslInsert(zs->zsl, score, gp->member);
                // A member collected twice would fail this assertion, which is why
                // membersOfAllNeighbors must skip coinciding cells.
                serverAssert(dictAdd(zs->dict, gp->member, &znode->score) == DICT_OK);
                gp->member = nullptr;
            }
            zsetConvertToZiplistIfNeeded(dstobj, maxelelen, totelelen);
            // The points hold copies of the members, so the destination may be the source key
            // itself. setKey keeps its own reference, and the one from creation is dropped after
            // it.
            setKey(c, c->db, storekey, dstobj);
            decrRefCount(dstobj);
            notifyKeyspaceEvent(NOTIFY_ZSET, (flags & GEOSEARCH) ? "geosearchstore" : "georadiusstore", storekey,
                                c->db->id);
            g_pserver->dirty += static_cast<long long>(returned_items);
        } else {
            deleteStoreTarget(c, storekey);
        }
        addReplyLongLong(c, static_cast<long long>(returned_items));
    }
    geoArrayFree(ga);
}

}  // namespace

void geoaddCommand(client *c) {
    bool xx = false, nx = false;
    int longidx = 2;
    // Stops at the first word that is not an option, which is taken as the first longitude.
    for (; longidx < c->argc; longidx++) {
        qobj *opt = c->argv[longidx];
        if (argIs(opt, "nx"))
            nx = true;
        else if (argIs(opt, "xx"))
            xx = true;
        else if (!argIs(opt, "ch"))
            break;
    }
    if ((c->argc - longidx) % 3 != 0 || (xx && nx)) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }

    // The command becomes ZADD key [options] score member ...: its reply, event and
    // propagation are ZADD's, with the geohashes as integer scores.
    const int elements = (c->argc - longidx) / 3;
    // Three arguments per place become two. With NX and two places, argc 9 and longidx 3 give 2
    // elements and a new argc of 7.
    const int argc = longidx + elements * 2;
    // Zero-filled so that the error path below can tell filled slots from empty ones.
    auto **argv = static_cast<qobj **>(zcalloc(sizeof(qobj *) * argc));
    argv[0] = createStringObject("zadd", 4);
    for (int i = 1; i < longidx; i++) {
        argv[i] = c->argv[i];
        // These objects now sit in both vectors, and each vector releases its own reference.
        incrRefCount(argv[i]);
    }
    for (int i = 0; i < elements; i++) {
        double xy[2];
        // All places are checked before zaddCommand runs, so one bad pair means that none is
        // added. The cleanup drops both the new score objects and the shared references.
        if (extractLongLatOrReply(c, c->argv + longidx + i * 3, xy) == C_ERR) {
            for (int j = 0; j < argc; j++) {
                if (argv[j] != nullptr) decrRefCount(argv[j]);
            }
            zfree(argv);
            return;
        }
        GeoHashBits hash;
        geohashEncodeWGS84(xy[0], xy[1], GEO_STEP_MAX, &hash);
        // A text score: ZADD reads its option words from the same positions.
        argv[longidx + i * 2] = createObject(OBJ_STRING, sdsfromlonglong(static_cast<long long>(geohashAlign52Bits(hash))));
        // The third argument of each group; the score takes the place of the two before it.
        qobj *member = c->argv[longidx + i * 3 + 2];
        incrRefCount(member);
        argv[longidx + i * 2 + 1] = member;
    }
    // The client takes over argv, so it is not freed here, and c->argv holds the ZADD form from
    // now on.
    replaceClientCommandVector(c, argc, argv);
    zaddCommand(c);
}

void geoposCommand(client *c) {
    qobj *zobj = lookupKeyRead(c->db, c->argv[1]);
    if (checkType(c, zobj, OBJ_ZSET)) return;
    // One entry per requested member, in request order; a null fills the place of an unknown one,
    // so the client can match answers by position.
    addReplyArrayLen(c, c->argc - 2);
    for (int j = 2; j < c->argc; j++) {
        double xy[2];
        if (zobj == nullptr || longLatFromMember(zobj, c->argv[j], xy) == C_ERR) {
            addReplyNullArray(c);
            continue;
        }
        addReplyArrayLen(c, 2);
        // This is the centre of the stored cell, so it can differ slightly from the coordinates
        // given to GEOADD.
        addReplyHumanLongDouble(c, xy[0]);
        addReplyHumanLongDouble(c, xy[1]);
    }
}

void geohashCommand(client *c) {
    // Base 32: each character carries five bits, and the index is the value of those bits.
    static constexpr char kAlphabet[] = "0123456789bcdefghjkmnpqrstuvwxyz";
    qobj *zobj = lookupKeyRead(c->db, c->argv[1]);
    if (checkType(c, zobj, OBJ_ZSET)) return;
    addReplyArrayLen(c, c->argc - 2);
    for (int j = 2; j < c->argc; j++) {
        double xy[2];
        if (zobj == nullptr || longLatFromMember(zobj, c->argv[j], xy) == C_ERR) {
            addReplyNull(c);
            continue;
        }
        // The common text form uses latitudes -90..90, not the projection's limits: the cell
        // centre is encoded again in those ranges.
        const GeoHashRange longRange = {-180, 180}, latRange = {-90, 90};
        GeoHashBits hash;
        if (!geohashEncode(&longRange, &latRange, xy[0], xy[1], GEO_STEP_MAX, &hash)) {
            addReplyNull(c);
            continue;
        }
        char buf[11];
        // Takes the 52 bits from the top, five at a time: the shift is 47 for the first character
        // and 2 for the tenth, so the lowest two bits are not shown.
        for (int i = 0; i < 10; i++) buf[i] = kAlphabet[(hash.bits >> (52 - (i + 1) * 5)) & 0x1f];
        // Eleven characters would need 55 bits; the last one stands for bits never stored.
        buf[10] = '0';
        addReplyBulkCBuffer(c, buf, sizeof(buf));
    }
}

void geodistCommand(client *c) {
    double to_meter = 1;
    if (c->argc == 5) {
        // The unit is read before the key, so a bad unit is an error even when the key is missing.
        to_meter = extractUnitOrReply(c, c->argv[4]);
        if (to_meter < 0) return;
    } else if (c->argc > 5) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    qobj *zobj = lookupKeyReadOrReply(c, c->argv[1], shared.null[c->qsp >= 3 ? 3 : 2]);
    // Both cases have already been answered, the missing key by the lookup and the wrong type by
    // checkType.
    if (zobj == nullptr || checkType(c, zobj, OBJ_ZSET)) return;
    double xyxy[4];
    // The first position fills xyxy[0] and [1], the second [2] and [3], each as longitude,
    // latitude.
    if (longLatFromMember(zobj, c->argv[2], xyxy) == C_ERR || longLatFromMember(zobj, c->argv[3], xyxy + 2) == C_ERR) {
        addReplyNull(c);
        return;
    }
    addReplyDoubleDistance(c, geohashGetDistance(xyxy[0], xyxy[1], xyxy[2], xyxy[3]) / to_meter);
}

void georadiusCommand(client *c) { georadiusGeneric(c, 1, RADIUS_COORDS); }

// With RADIUS_NOSTORE the store options match no branch and end as a syntax error.
void georadiusroCommand(client *c) { georadiusGeneric(c, 1, RADIUS_COORDS | RADIUS_NOSTORE); }

void georadiusbymemberCommand(client *c) { georadiusGeneric(c, 1, RADIUS_MEMBER); }

void georadiusbymemberroCommand(client *c) { georadiusGeneric(c, 1, RADIUS_MEMBER | RADIUS_NOSTORE); }

void geosearchCommand(client *c) { georadiusGeneric(c, 1, GEOSEARCH); }

// The source key is at index 2, after the destination. GEOSEARCH is needed as well, since it
// enables the FROM and BY options.
void geosearchstoreCommand(client *c) { georadiusGeneric(c, 2, GEOSEARCH | GEOSEARCHSTORE); }
