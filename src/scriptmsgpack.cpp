// MessagePack for scripts.

#include "scriptmsgpack.h"

#include <lua.hpp>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Tables nested deeper than this encode as nil.
constexpr int kMaxNesting = 16;

// ---- Encoding ----

void putBigEndian(std::string &out, uint64_t v, int bytes) {
    // Most significant byte first, as MessagePack requires; bits above the given width are
    // dropped. encodeSigned relies on that: -33 arrives as 64 bits and the one byte kept is 0xdf.
    for (int i = bytes - 1; i >= 0; i--) out.push_back(static_cast<char>((v >> (i * 8)) & 0xff));
}

// The callers choose code and width as a pair, because decodeValue derives the width from the code
// alone.
void encodeHeader(std::string &out, unsigned char code, uint64_t v, int bytes) {
    out.push_back(static_cast<char>(code));
    putBigEndian(out, v, bytes);
}

// Tests the widths upwards to get the shortest form: 100 is the single byte 0x64, 200 becomes 0xcc
// 0xc8 and 300 becomes 0xcd 0x01 0x2c.
void encodeUnsigned(std::string &out, uint64_t u) {
    if (u < 128)
        out.push_back(static_cast<char>(u));
    else if (u <= UINT8_MAX)
        encodeHeader(out, 0xcc, u, 1);
    else if (u <= UINT16_MAX)
        encodeHeader(out, 0xcd, u, 2);
    else if (u <= UINT32_MAX)
        encodeHeader(out, 0xce, u, 4);
    else
        encodeHeader(out, 0xcf, u, 8);
}

// Expects i below zero; encodeNumber sends the rest to encodeUnsigned. From -32 up the low five
// bits go into the code byte itself, so -1 gives 0xff and -32 gives 0xe0, while -33 needs 0xd0 and
// one more byte.
void encodeSigned(std::string &out, int64_t i) {
    if (i >= -32)
        out.push_back(static_cast<char>(0xe0 | (i & 0x1f)));
    else if (i >= INT8_MIN)
        encodeHeader(out, 0xd0, static_cast<uint64_t>(i), 1);
    else if (i >= INT16_MIN)
        encodeHeader(out, 0xd1, static_cast<uint64_t>(i), 2);
    else if (i >= INT32_MIN)
        encodeHeader(out, 0xd2, static_cast<uint64_t>(i), 4);
    else
        encodeHeader(out, 0xd3, static_cast<uint64_t>(i), 8);
}

// The form follows from the value, so 3.0 is written as the integer 3. The range test must come
// before the casts, since converting a double that the integer type cannot hold is undefined.
// Positive infinity passes the floor test but fails the upper bound and so reaches the float
// branch.
void encodeNumber(std::string &out, lua_Number n) {
    // 2^64 and -2^63 bound the integers that have a form.
    if (std::floor(n) == n && n >= -9223372036854775808.0 && n < 18446744073709551616.0) {
        if (n >= 0)
            encodeUnsigned(out, static_cast<uint64_t>(n));
        else
            encodeSigned(out, static_cast<int64_t>(n));
        return;
    }
    // Only a value within float's range may be narrowed (NaN never survives the round trip).
    if (std::isinf(n) || (std::fabs(n) <= FLT_MAX && static_cast<double>(static_cast<float>(n)) == n)) {
        const float f = static_cast<float>(n);
        // The bits are copied into an integer so that encodeHeader can write them big-endian
        // whatever the host's order. 0.5 gets here; 0.1 changes when narrowed and takes the double
        // branch.
        uint32_t bits;
        memcpy(&bits, &f, sizeof(bits));
        encodeHeader(out, 0xca, bits, 4);
    } else {
        const double d = n;
        uint64_t bits;
        memcpy(&bits, &d, sizeof(bits));
        encodeHeader(out, 0xcb, bits, 8);
    }
}

// Below 32 the length sits in the code byte ("abc" starts with 0xa3), above that in a field of its
// own. Zero bytes are copied like the others.
void encodeString(std::string &out, const char *s, size_t len) {
    if (len < 32)
        out.push_back(static_cast<char>(0xa0 | len));
    else if (len <= UINT8_MAX)
        encodeHeader(out, 0xd9, len, 1);
    else if (len <= UINT16_MAX)
        encodeHeader(out, 0xda, len, 2);
    else
        encodeHeader(out, 0xdb, len, 4);
    out.append(s, len);
}

// The array length of the table at idx when its keys are exactly 1..n, else -1.
long long tableArrayLength(lua_State *L, int idx) {
    // Table keys are distinct, so once all are whole numbers from 1 up, the largest equals their
    // count exactly when there is no gap. Keys 1, 2 and 4 give max 4 and count 3, hence a map. An
    // empty table gives 0 and 0 and is encoded as an array.
    long long count = 0, max = 0;
    lua_pushnil(L);
    while (lua_next(L, idx) != 0) {
        lua_pop(L, 1);
        // The value is popped, so the key is on top, where lua_next expects it for the next step.
        // An early return must pop that key as well to leave the stack as it was.
        if (lua_type(L, -1) != LUA_TNUMBER) {
            lua_pop(L, 1);
            return -1;
        }
        const lua_Number k = lua_tonumber(L, -1);
        if (k < 1 || std::floor(k) != k || k > 4294967295.0) {
            lua_pop(L, 1);
            return -1;
        }
        if (k > max) max = static_cast<long long>(k);
        count++;
    }
    return max == count ? count : -1;
}

void encodeValue(lua_State *L, std::string &out, int level);

// Leaves the table on the stack; encodeValue, which called this, pops it.
void encodeTable(lua_State *L, std::string &out, int level) {
    const int idx = lua_gettop(L);
    // Three slots cover the map loop: key, value and the key's copy.
    luaL_checkstack(L, 3, "cmsgpack: table too deep to encode");
    const long long n = tableArrayLength(L, idx);
    if (n >= 0) {
        if (n < 16)
            out.push_back(static_cast<char>(0x90 | n));
        else if (n <= UINT16_MAX)
            encodeHeader(out, 0xdc, static_cast<uint64_t>(n), 2);
        else
            encodeHeader(out, 0xdd, static_cast<uint64_t>(n), 4);
        for (long long j = 1; j <= n; j++) {
            lua_rawgeti(L, idx, static_cast<int>(j));
            encodeValue(L, out, level + 1);
        }
        return;
    }
    // The count goes in front of the pairs, so the table is walked once to count and once to
    // encode. No Lua code runs in between, so both walks see the same pairs.
    uint64_t pairs = 0;
    lua_pushnil(L);
    while (lua_next(L, idx) != 0) {
        lua_pop(L, 1);
        pairs++;
    }
    if (pairs < 16)
        out.push_back(static_cast<char>(0x80 | pairs));
    else if (pairs <= UINT16_MAX)
        encodeHeader(out, 0xde, pairs, 2);
    else
        encodeHeader(out, 0xdf, pairs, 4);
    lua_pushnil(L);
    while (lua_next(L, idx) != 0) {
        // encodeValue pops what it encodes, but lua_next still needs the key. Encoding a copy
        // first and then the value leaves the original key on top.
        lua_pushvalue(L, -2);
        encodeValue(L, out, level + 1);  // the key's copy
        encodeValue(L, out, level + 1);  // the value
    }
}

// Encodes the value on top of the stack and pops it.
void encodeValue(lua_State *L, std::string &out, int level) {
    // The actual type decides, without conversion: the string "12" stays a string. Writing nil for
    // a type without a form, rather than skipping it, keeps the count already written in the
    // table's header right.
    switch (lua_type(L, -1)) {
    case LUA_TBOOLEAN: out.push_back(static_cast<char>(lua_toboolean(L, -1) ? 0xc3 : 0xc2)); break;
    case LUA_TNUMBER: encodeNumber(out, lua_tonumber(L, -1)); break;
    case LUA_TSTRING: {
        size_t len;
        const char *s = lua_tolstring(L, -1, &len);
        encodeString(out, s, len);
        break;
    }
    case LUA_TTABLE:
        // level is 0 for an argument of pack, so 16 nested tables are written and the seventeenth
        // becomes nil. This also ends the recursion for a table that contains itself.
        if (level < kMaxNesting) {
            encodeTable(L, out, level);
            break;
        }
        out.push_back(static_cast<char>(0xc0));
        break;
    default: out.push_back(static_cast<char>(0xc0)); break;
    }
    lua_pop(L, 1);
}

int mpPack(lua_State *L) {
    const int nargs = lua_gettop(L);
    if (nargs == 0) return luaL_error(L, "MessagePack pack needs input.");
    std::string out;
    luaL_checkstack(L, 1, "cmsgpack: no room to encode");
    for (int i = 1; i <= nargs; i++) {
        // encodeValue pops its operand, so it gets a copy and the arguments keep their indexes.
        lua_pushvalue(L, i);
        encodeValue(L, out, 0);
    }
    lua_pushlstring(L, out.data(), out.size());
    return 1;
}

// ---- Decoding ----

struct Cursor {
    // The next unread byte; left counts the bytes from here to the end, so the two must move
    // together.
    const unsigned char *p;
    size_t left;
};

// Raises unless n more bytes are there.
void need(lua_State *L, const Cursor &c, uint64_t n) {
    if (c.left < n) luaL_error(L, "Missing bytes in input.");
}

// Moves the cursor past the number, so when decodeValue takes a length this way, decodeBytes
// starts right behind it.
uint64_t takeBigEndian(lua_State *L, Cursor &c, int bytes) {
    need(L, c, static_cast<uint64_t>(bytes));
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) v = (v << 8) | c.p[i];
    c.p += bytes;
    c.left -= static_cast<size_t>(bytes);
    return v;
}

// Flipping the sign bit and subtracting it spreads it upwards: for the byte 0xdf, 0xdf ^ 0x80 is
// 0x5f, and 0x5f - 0x80 is -33.
int64_t signExtend(uint64_t v, int bytes) {
    if (bytes == 8) return static_cast<int64_t>(v);
    const uint64_t sign = 1ULL << (bytes * 8 - 1);
    return static_cast<int64_t>((v ^ sign) - sign);
}

void decodeValue(lua_State *L, Cursor &c);

void decodeBytes(lua_State *L, Cursor &c, uint64_t len) {
    need(L, c, len);
    lua_pushlstring(L, reinterpret_cast<const char *>(c.p), static_cast<size_t>(len));
    c.p += len;
    c.left -= static_cast<size_t>(len);
}

void decodeArray(lua_State *L, Cursor &c, uint64_t n) {
    // Every element takes at least one byte: a count past the input is truncated input, found
    // before any room is made for it.
    need(L, c, n);
    luaL_checkstack(L, 2, "cmsgpack: input nested too deep");
    lua_createtable(L, static_cast<int>(n), 0);
    // A nil element leaves a hole at its index, so the Lua length of the result may differ from n.
    for (uint64_t j = 1; j <= n; j++) {
        decodeValue(L, c);
        lua_rawseti(L, -2, static_cast<int>(j));
    }
}

void decodeMap(lua_State *L, Cursor &c, uint64_t n) {
    // A pair takes at least two bytes. n comes from a field of at most 32 bits, so doubling it
    // cannot overflow.
    need(L, c, n * 2);
    luaL_checkstack(L, 3, "cmsgpack: input nested too deep");
    lua_createtable(L, 0, static_cast<int>(n));
    for (uint64_t j = 0; j < n; j++) {
        decodeValue(L, c);
        decodeValue(L, c);
        // Takes key and value off the stack. A nil or NaN key is a Lua error here, and of two
        // equal keys the later value stays.
        lua_settable(L, -3);
    }
}

void decodeValue(lua_State *L, Cursor &c) {
    // Open tables stay on the Lua stack while their elements are decoded, so this check also
    // limits how deep the recursion goes.
    luaL_checkstack(L, 1, "cmsgpack: input nested too deep");
    need(L, c, 1);
    const unsigned char code = *c.p;
    c.p++;
    c.left--;
    // These forms keep their value or length in the code byte: 0x93 is an array of 3, 0xa3 a
    // string of 3 bytes and 0xff is -1. What remains, 0xc0 to 0xdf, goes to the switch.
    if (code <= 0x7f) {
        lua_pushnumber(L, code);
    } else if (code >= 0xe0) {
        lua_pushnumber(L, static_cast<int8_t>(code));
    } else if ((code & 0xf0) == 0x80) {
        decodeMap(L, c, code & 0x0f);
    } else if ((code & 0xf0) == 0x90) {
        decodeArray(L, c, code & 0x0f);
    } else if ((code & 0xe0) == 0xa0) {
        decodeBytes(L, c, code & 0x1f);
    } else {
        switch (code) {
        case 0xc0: lua_pushnil(L); break;
        case 0xc2: lua_pushboolean(L, 0); break;
        case 0xc3: lua_pushboolean(L, 1); break;
        case 0xc4:
        case 0xd9: decodeBytes(L, c, takeBigEndian(L, c, 1)); break;
        case 0xc5:
        case 0xda: decodeBytes(L, c, takeBigEndian(L, c, 2)); break;
        case 0xc6:
        case 0xdb: decodeBytes(L, c, takeBigEndian(L, c, 4)); break;
        case 0xca: {
            const uint32_t bits = static_cast<uint32_t>(takeBigEndian(L, c, 4));
            float f;
            memcpy(&f, &bits, sizeof(f));
            lua_pushnumber(L, f);
            break;
        }
        case 0xcb: {
            const uint64_t bits = takeBigEndian(L, c, 8);
            double d;
            memcpy(&d, &bits, sizeof(d));
            lua_pushnumber(L, d);
            break;
        }
        case 0xcc: lua_pushnumber(L, static_cast<lua_Number>(takeBigEndian(L, c, 1))); break;
        case 0xcd: lua_pushnumber(L, static_cast<lua_Number>(takeBigEndian(L, c, 2))); break;
        case 0xce: lua_pushnumber(L, static_cast<lua_Number>(takeBigEndian(L, c, 4))); break;
        // Stored as a double, an integer beyond 2^53 may come back rounded.
        case 0xcf: lua_pushnumber(L, static_cast<lua_Number>(takeBigEndian(L, c, 8))); break;
        case 0xd0: lua_pushnumber(L, static_cast<lua_Number>(signExtend(takeBigEndian(L, c, 1), 1))); break;
        case 0xd1: lua_pushnumber(L, static_cast<lua_Number>(signExtend(takeBigEndian(L, c, 2), 2))); break;
        case 0xd2: lua_pushnumber(L, static_cast<lua_Number>(signExtend(takeBigEndian(L, c, 4), 4))); break;
        case 0xd3: lua_pushnumber(L, static_cast<lua_Number>(signExtend(takeBigEndian(L, c, 8), 8))); break;
        case 0xdc: decodeArray(L, c, takeBigEndian(L, c, 2)); break;
        case 0xdd: decodeArray(L, c, takeBigEndian(L, c, 4)); break;
        case 0xde: decodeMap(L, c, takeBigEndian(L, c, 2)); break;
        case 0xdf: decodeMap(L, c, takeBigEndian(L, c, 4)); break;
        default:
            // 0xc1 is never used; 0xc7 to 0xc9 and 0xd4 to 0xd8 are ext types, which have no
            // Lua form.
            luaL_error(L, "Bad data format in input.");
        }
    }
}

// Decodes at most limit values (0: all) of s from offset; with fOffset the next offset (-1 at
// the end) goes before them. Returns the number of results.
int mpUnpackFull(lua_State *L, lua_Integer limit, lua_Integer offset, bool fOffset) {
    size_t len;
    const char *s = luaL_checklstring(L, 1, &len);
    if (offset < 0 || limit < 0)
        return luaL_error(L, "Invalid request to unpack with offset of %d and limit of %d.", static_cast<int>(offset),
                          static_cast<int>(limit));
    // An offset equal to len is accepted and yields no values; unpack_one then returns just -1.
    if (static_cast<uint64_t>(offset) > len)
        return luaL_error(L, "Start offset %d greater than input length %d.", static_cast<int>(offset),
                          static_cast<int>(len));
    // Dropping the other arguments puts the first value at index 2, where the offset is inserted
    // afterwards. The string has to stay at index 1, since s points into it and Lua could
    // otherwise collect it.
    lua_settop(L, 1);
    Cursor c{reinterpret_cast<const unsigned char *>(s) + offset, len - static_cast<size_t>(offset)};
    int count = 0;
    while (c.left > 0 && (limit == 0 || count < limit)) {
        decodeValue(L, c);
        count++;
    }
    if (!fOffset) return count;
    const size_t consumed = len - c.left;
    luaL_checkstack(L, 1, "cmsgpack: too many values");
    // For the bytes 0x01 0x02, unpack_one(s) returns 1 and 1, and unpack_one(s, 1) returns -1 and
    // 2, so passing the offset back walks the string to its end.
    lua_pushinteger(L, consumed == len ? -1 : static_cast<lua_Integer>(consumed));
    lua_insert(L, 2);
    return count + 1;
}

int mpUnpack(lua_State *L) { return mpUnpackFull(L, 0, 0, false); }

int mpUnpackOne(lua_State *L) { return mpUnpackFull(L, 1, luaL_optinteger(L, 2, 0), true); }

int mpUnpackLimit(lua_State *L) {
    return mpUnpackFull(L, luaL_checkinteger(L, 2), luaL_optinteger(L, 3, 0), true);
}

const luaL_Reg kFunctions[] = {
    {"pack", mpPack},
    {"unpack", mpUnpack},
    {"unpack_one", mpUnpackOne},
    {"unpack_limit", mpUnpackLimit},
    {nullptr, nullptr},
};

}  // namespace

int luaopen_cmsgpack(lua_State *L) {
    // luaL_register leaves the library table on the stack, and that is the one result returned.
    luaL_register(L, "cmsgpack", kFunctions);
    return 1;
}
