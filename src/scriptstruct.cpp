// Binary records for scripts.

#include "scriptstruct.h"

#include <lua.hpp>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// The width of the uint64_t through which putInteger and getInteger shift their bytes.
constexpr int kMaxIntSize = 8;
// The largest size a format may state: keeps every sum of sizes far from overflowing.
constexpr size_t kMaxSize = INT_MAX;

// The native maximum alignment: that of a double after a char.
struct NativeAlign {
    // The compiler puts d at the first offset its alignment allows, so offsetof yields that
    // alignment, for example 8.
    char c;
    double d;
};
constexpr size_t kNativeAlign = offsetof(NativeAlign, d);

constexpr bool kNativeLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Byte order and alignment in force while a format is read. A control option changes them for the
// items after it, so "<h>h" handles one short in each order. The default alignment of 1 means no
// padding.
struct Header {
    bool little = kNativeLittle;
    size_t align = 1;
};

// Reads a decimal count after the option, or returns df when none follows.
size_t getNum(lua_State *L, const char **fmt, size_t df) {
    if (!isdigit(static_cast<unsigned char>(**fmt))) return df;
    size_t a = 0;
    do {
        // Tested before the multiplication: the largest a that passes is 214748363, which becomes
        // at most 2147483639 and stays below INT_MAX.
        if (a > (kMaxSize - 9) / 10) luaL_error(L, "size in format is too large");
        a = a * 10 + static_cast<size_t>(*((*fmt)++) - '0');
    } while (isdigit(static_cast<unsigned char>(**fmt)));
    return a;
}

// The size of one option (0 for those without one); moves fmt past its count.
size_t optSize(lua_State *L, char opt, const char **fmt) {
    switch (opt) {
    case 'B':
    case 'b': return sizeof(char);
    case 'H':
    case 'h': return sizeof(short);
    case 'L':
    case 'l': return sizeof(long);
    case 'T': return sizeof(size_t);
    case 'f': return sizeof(float);
    case 'd': return sizeof(double);
    case 'x': return 1;
    case 'c': return getNum(L, fmt, 1);
    case 'i':
    case 'I': {
        const size_t sz = getNum(L, fmt, sizeof(int));
        if (sz < 1 || sz > kMaxIntSize) luaL_error(L, "integral size %d out of limits [1,%d]", static_cast<int>(sz), kMaxIntSize);
        return sz;
    }
    default: return 0;
    }
}

// Padding before an item of size at len.
size_t toAlign(size_t len, const Header &h, char opt, size_t size) {
    // An item is aligned to its size or to the header's limit, whichever is smaller. In "!4bi4"
    // the i4 item sees len 1 and align 4, and (4 - 1) & 3 gives 3 bytes of padding. With the
    // default limit of 1 the mask is 0, and so is the padding.
    if (size == 0 || opt == 'c') return 0;
    size_t align = size > h.align ? h.align : size;
    // align is a power of two: the option sizes are, and "!" takes no other.
    return (align - (len & (align - 1))) & (align - 1);
}

// Handles the options that change the header; false for the others.
bool controlOption(lua_State *L, char opt, const char **fmt, Header &h) {
    switch (opt) {
    case ' ': return true;
    case '>': h.little = false; return true;
    case '<': h.little = true; return true;
    case '=': h.little = kNativeLittle; return true;
    case '!': {
        const size_t a = getNum(L, fmt, kNativeAlign);
        // a & (a - 1) clears the lowest set bit, which leaves 0 for a power of two: 8 & 7 is 0, 6
        // & 5 is 4. Zero would pass that test, so it is refused separately.
        if (a == 0 || (a & (a - 1)) != 0) luaL_error(L, "alignment %d is not a power of 2", static_cast<int>(a));
        h.align = a;
        return true;
    }
    default: return false;
    }
}

// strchr also matches the terminator of its list, hence the separate test for it.
bool isDataOption(char opt) { return opt != '\0' && strchr("bBhHlLTiIfdxsc", opt) != nullptr; }

// Writes the low size bytes of v and drops the higher ones without an error: 300 becomes 0x2c 0x01
// as a little-endian two-byte item, but just 0x2c as a one-byte item.
void putInteger(std::string &out, uint64_t v, bool little, size_t size) {
    for (size_t i = 0; i < size; i++) {
        const size_t shift = 8 * (little ? i : size - 1 - i);
        out.push_back(static_cast<char>((v >> shift) & 0xff));
    }
}

// The bytes of a float or double in the header's order.
void putFloat(std::string &out, const void *p, size_t size, bool little) {
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < size; i++) out.push_back(static_cast<char>(b[little == kNativeLittle ? i : size - 1 - i]));
}

// The two's-complement bits of n, which must lie in [-2^63, 2^64).
uint64_t integerBits(lua_State *L, lua_Number n, int arg) {
    // Written as a negation so that NaN, which fails both comparisons, is refused too. The test
    // must precede the casts, which are undefined outside these bounds. A fraction is cut off
    // toward zero.
    if (!(n >= -9223372036854775808.0 && n < 18446744073709551616.0)) luaL_argerror(L, arg, "integer out of range");
    // A negative double cannot be cast straight to uint64_t, so it goes through int64_t. -1
    // becomes all ones, of which putInteger keeps as many bytes as the item has.
    return n >= 0 ? static_cast<uint64_t>(n) : static_cast<uint64_t>(static_cast<int64_t>(n));
}

// Format and arguments advance side by side: arg moves for items that take a value, while x and
// the control options leave it alone. "!4bi4" with 1 and 2 writes one byte, three zeros of padding
// and four bytes.
int bPack(lua_State *L) {
    Header h;
    const char *fmt = luaL_checkstring(L, 1);
    int arg = 2;
    std::string out;
    while (*fmt != '\0') {
        const char opt = *fmt++;
        if (controlOption(L, opt, &fmt, h)) continue;
        if (!isDataOption(opt)) luaL_error(L, "invalid format option '%c'", opt);
        size_t size = optSize(L, opt, &fmt);
        out.append(toAlign(out.size(), h, opt, size), '\0');
        switch (opt) {
        case 'x': out.push_back('\0'); break;
        case 'b':
        case 'B':
        case 'h':
        case 'H':
        case 'l':
        case 'L':
        case 'T':
        case 'i':
        case 'I':
            putInteger(out, integerBits(L, luaL_checknumber(L, arg), arg), h.little, size);
            arg++;
            break;
        case 'f': {
            const float f = static_cast<float>(luaL_checknumber(L, arg++));
            putFloat(out, &f, sizeof(f), h.little);
            break;
        }
        case 'd': {
            const double d = luaL_checknumber(L, arg++);
            putFloat(out, &d, sizeof(d), h.little);
            break;
        }
        case 'c':
        case 's': {
            size_t len;
            const char *s = luaL_checklstring(L, arg, &len);
            if (opt == 's') {
                out.append(s, len);
                out.push_back('\0');
            } else {
                // c0 takes the whole string. Otherwise a longer string is cut, so c2 of "abc"
                // writes "ab", and a shorter one is an error rather than being padded.
                if (size == 0) size = len;
                luaL_argcheck(L, len >= size, arg, "string too short");
                out.append(s, size);
            }
            arg++;
            break;
        }
        }
    }
    lua_pushlstring(L, out.data(), out.size());
    return 1;
}

// Starts at the most significant byte, the last one in little-endian data: 0x2c 0x01 is read as
// 0x01, then 0x2c, giving 300. The result is unsigned; bUnpack adds the sign for the lower-case
// options.
uint64_t getInteger(const unsigned char *p, bool little, size_t size) {
    uint64_t v = 0;
    for (size_t i = 0; i < size; i++) v = (v << 8) | p[little ? size - 1 - i : i];
    return v;
}

// Copied byte by byte, so the item may lie at an address that is not aligned for its type.
void getFloat(void *dst, const unsigned char *p, size_t size, bool little) {
    auto *b = static_cast<unsigned char *>(dst);
    for (size_t i = 0; i < size; i++) b[i] = p[little == kNativeLittle ? i : size - 1 - i];
}

int bUnpack(lua_State *L) {
    Header h;
    const char *fmt = luaL_checkstring(L, 1);
    size_t ld;
    const auto *data = reinterpret_cast<const unsigned char *>(luaL_checklstring(L, 2, &ld));
    const lua_Integer init = luaL_optinteger(L, 3, 1);
    // init counts from 1 and may be one past the last byte, which leaves an empty rest to read.
    luaL_argcheck(L, init >= 1 && static_cast<uint64_t>(init) - 1 <= ld, 3, "offset out of string");
    size_t pos = static_cast<size_t>(init) - 1;
    int n = 0;  // values pushed
    while (*fmt != '\0') {
        const char opt = *fmt++;
        if (controlOption(L, opt, &fmt, h)) continue;
        if (!isDataOption(opt)) luaL_error(L, "invalid format option '%c'", opt);
        size_t size = optSize(L, opt, &fmt);
        const size_t pad = toAlign(pos, h, opt, size);
        // The order keeps the subtractions from wrapping: pos never exceeds ld, and the second
        // test runs once pad is known to fit. For s and c0 size is still 0 here, so their own
        // cases check the real length.
        luaL_argcheck(L, pad <= ld - pos && size <= ld - pos - pad, 2, "data string too short");
        pos += pad;
        // One slot for the value and one for the final position.
        luaL_checkstack(L, 2, "too many results");
        switch (opt) {
        case 'x': break;
        case 'b':
        case 'h':
        case 'l':
        case 'i': {
            uint64_t v = getInteger(data + pos, h.little, size);
            if (size < 8) {
                // Sign extension of a narrow item: for the byte 0xff, 0xff ^ 0x80 is 0x7f, and
                // subtracting 0x80 gives -1.
                const uint64_t sign = 1ULL << (size * 8 - 1);
                v = (v ^ sign) - sign;
            }
            lua_pushnumber(L, static_cast<lua_Number>(static_cast<int64_t>(v)));
            n++;
            break;
        }
        case 'B':
        case 'H':
        case 'L':
        case 'T':
        case 'I':
            lua_pushnumber(L, static_cast<lua_Number>(getInteger(data + pos, h.little, size)));
            n++;
            break;
        case 'f': {
            float f;
            getFloat(&f, data + pos, sizeof(f), h.little);
            lua_pushnumber(L, f);
            n++;
            break;
        }
        case 'd': {
            double d;
            getFloat(&d, data + pos, sizeof(d), h.little);
            lua_pushnumber(L, d);
            n++;
            break;
        }
        case 'c':
            if (size == 0) {
                // Without the test of n, the top of the stack would be an argument of the call,
                // such as init. The length is popped, so the string replaces it among the results:
                // "Bc0" on the byte 3 followed by "abc" returns "abc" and 5.
                if (n == 0 || !lua_isnumber(L, -1)) luaL_error(L, "format 'c0' needs a previous size");
                const lua_Number len = lua_tonumber(L, -1);
                lua_pop(L, 1);
                n--;
                luaL_argcheck(L, len >= 0 && len <= static_cast<lua_Number>(ld - pos), 2, "data string too short");
                size = static_cast<size_t>(len);
            }
            lua_pushlstring(L, reinterpret_cast<const char *>(data + pos), size);
            n++;
            break;
        case 's': {
            // The search stops at the end of the data, so a missing terminator is an error. size
            // includes the terminator because pos has to skip it; the result leaves it out.
            const void *end = memchr(data + pos, '\0', ld - pos);
            if (end == nullptr) luaL_error(L, "unfinished string in data");
            size = static_cast<size_t>(static_cast<const unsigned char *>(end) - (data + pos)) + 1;
            lua_pushlstring(L, reinterpret_cast<const char *>(data + pos), size - 1);
            n++;
            break;
        }
        }
        pos += size;
    }
    // Passing this back as init continues with the next record.
    lua_pushinteger(L, static_cast<lua_Integer>(pos + 1));
    return n + 1;
}

// Adds up padding and sizes in the layout bPack uses, so "!4bi4" gives 1 + 3 + 4 = 8 and "bi4"
// gives 5.
int bSize(lua_State *L) {
    Header h;
    const char *fmt = luaL_checkstring(L, 1);
    size_t pos = 0;
    while (*fmt != '\0') {
        const char opt = *fmt++;
        if (controlOption(L, opt, &fmt, h)) continue;
        if (!isDataOption(opt)) luaL_error(L, "invalid format option '%c'", opt);
        const size_t size = optSize(L, opt, &fmt);
        if (opt == 's' || (opt == 'c' && size == 0)) luaL_argerror(L, 1, "options 'c0' and 's' have no fixed size");
        const size_t pad = toAlign(pos, h, opt, size);
        // Compared by subtraction, because the sum itself could wrap.
        if (pos > SIZE_MAX - pad - size) luaL_argerror(L, 1, "format size too large");
        pos += pad + size;
    }
    lua_pushnumber(L, static_cast<lua_Number>(pos));
    return 1;
}

const luaL_Reg kFunctions[] = {
    {"pack", bPack},
    {"unpack", bUnpack},
    {"size", bSize},
    {nullptr, nullptr},
};

}  // namespace

int luaopen_struct(lua_State *L) {
    luaL_register(L, "struct", kFunctions);
    return 1;
}
