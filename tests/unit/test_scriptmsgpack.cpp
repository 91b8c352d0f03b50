// The scripts' cmsgpack library: the byte forms pack chooses, round trips, the offsets of
// unpack_one and unpack_limit, and the errors of bad input.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lua_test_support.h"
#include "scriptmsgpack.h"

namespace {

// Exercises the cmsgpack library from inside Lua: each test hands a script to run and compares the
// string that comes back. Packed output is compared as hexadecimal text, and round trips through a
// sorted dump of the value. Globals set by one run call stay visible to later calls in the same
// test, which the round-trip and offset tests depend on. Failures arrive as text starting with
// "ERR ", so errors are checked like ordinary results.
class MsgpackTest : public LuaLibraryTest {
protected:
    MsgpackTest() : LuaLibraryTest(luaopen_cmsgpack) {}

    // The hexadecimal bytes of pack(expr).
    std::string packed(const std::string &expr) {
        // The parentheses around gsub keep only its first result; otherwise the replacement count
        // would be returned as well.
        return run("local s = cmsgpack.pack(" + expr + ") return (s:gsub('.', function(c) return string.format('%02x', "
                   "c:byte()) end))");
    }
};

TEST_F(MsgpackTest, PackChoosesTheSmallestForm) {
    // Whole numbers take the shortest integer form that holds them: 127 is a single byte, 128
    // needs the cc prefix. 2^64 - 2048 is the largest double below 2^64 and still fits an unsigned
    // integer; 2^64 does not and becomes a float. Fractions use four bytes when that loses
    // nothing, as 0.5 does, and eight otherwise, as 0.1 does. A function has no packed form and
    // becomes nil.
    const struct {
        const char *expr, *hex;
    } cases[] = {
        {"nil", "c0"},
        {"true, false", "c3c2"},
        {"0", "00"},
        {"127", "7f"},
        {"128", "cc80"},
        {"255", "ccff"},
        {"256", "cd0100"},
        {"65536", "ce00010000"},
        {"4294967296", "cf0000000100000000"},
        {"2^64 - 2048", "cffffffffffffff800"},
        {"-1", "ff"},
        {"-32", "e0"},
        {"-33", "d0df"},
        {"-129", "d1ff7f"},
        {"-32769", "d2ffff7fff"},
        {"-2147483649", "d3ffffffff7fffffff"},
        {"-2^63", "d38000000000000000"},
        {"0.5", "ca3f000000"},
        {"1/0", "ca7f800000"},
        {"0.1", "cb3fb999999999999a"},
        {"2^64", "ca5f800000"},
        {"''", "a0"},
        {"'abc'", "a3616263"},
        {"{}", "90"},
        {"{1, 2}", "920102"},
        {"{a = 1}", "81a16101"},
        {"print", "c0"},
    };
    for (const auto &c : cases) EXPECT_EQ(packed(c.expr), c.hex) << c.expr;
    // The header is a0 plus the length, so 31 gives bf, the last length that fits in that single
    // byte; 78 is the letter x.
    std::string fixstr31 = "bf";
    for (int i = 0; i < 31; i++) fixstr31 += "78";
    EXPECT_EQ(packed("string.rep('x', 31)"), fixstr31);
    // A table with a hole is a map (of two pairs), not an array.
    EXPECT_EQ(packed("{[1] = 1, [3] = 3}").substr(0, 2), "82");
}

TEST_F(MsgpackTest, LengthsPickTheirHeaders) {
    // Each length is the first that needs the next larger header. A string of 32 bytes gets one
    // length byte (20), 256 gets two (0100) and 65536 gets four (00010000). Arrays and maps leave
    // their one-byte header at 16 entries.
    const struct {
        const char *expr, *prefix;
    } cases[] = {
        {"string.rep('x', 32)", "d920"},
        {"string.rep('x', 256)", "da0100"},
        {"string.rep('x', 65536)", "db00010000"},
        {"(function() local t = {} for i = 1, 16 do t[i] = 0 end return t end)()", "dc0010"},
        {"(function() local t = {} for i = 1, 65536 do t[i] = 0 end return t end)()", "dd00010000"},
        {"(function() local t = {} for i = 1, 16 do t['k' .. i] = 0 end return t end)()", "de0010"},
        {"(function() local t = {} for i = 1, 65536 do t['k' .. i] = 0 end return t end)()", "df00010000"},
    };
    // Compares just the prefix: the contents are long, and map entries come in no fixed order.
    for (const auto &c : cases) EXPECT_EQ(packed(c.expr).substr(0, strlen(c.prefix)), c.prefix) << c.expr;
}

TEST_F(MsgpackTest, ValuesRoundTrip) {
    // Each expression is packed, unpacked and compared through a canonical dump.
    run("function dump(v) if type(v) ~= 'table' then return type(v) .. ':' .. tostring(v) end "
        "local keys = {} for k in pairs(v) do keys[#keys + 1] = k end "
        "table.sort(keys, function(a, b) return tostring(a) < tostring(b) end) "
        "local out = '{' for _, k in ipairs(keys) do out = out .. dump(k) .. '=' .. dump(v[k]) .. ',' end return out .. '}' end");
    // The values sit on both sides of the integer size limits and include floats, zero bytes and
    // mixed tables. The dump writes the type before each plain value, so a number that came back
    // as a string would not match.
    const char *values[] = {
        "0", "1", "-1", "127", "-32", "-33", "200", "-200", "70000", "-70000", "2^40", "-2^40", "2^63", "-2^63",
        "0.5", "-0.25", "0.1", "1e300", "-1/0", "'x'", "string.rep('\\0', 300)", "true", "false", "{}",
        "{1, 'two', {3, {4}}}", "{a = {b = {c = 'd'}}, [5] = true}",
    };
    for (const char *v : values) {
        // The comparison happens inside Lua, and tostring turns its boolean into the text that run
        // hands back.
        const std::string code = std::string("local v = ") + v + " return tostring(dump(cmsgpack.unpack(cmsgpack.pack(v))) == dump(v))";
        EXPECT_EQ(run(code), "true") << v;
    }
    // Several arguments are packed one after another, and unpack returns each of them as a
    // separate result.
    EXPECT_EQ(run("local a, b, c = cmsgpack.unpack(cmsgpack.pack(1, 'b', {3})) return a .. b .. c[1]"), "1b3");
    // bin is read as a string.
    EXPECT_EQ(run("return cmsgpack.unpack('\\196\\2hi')"), "hi");
}

TEST_F(MsgpackTest, TablesDeeperThanSixteenAreNil) {
    // The first table plus 15 from the loop make 16 levels, and the last assignment adds a
    // seventeenth. That one is packed as nil, so the walk counts 16.
    EXPECT_EQ(run("local t = {} local c = t for i = 1, 15 do c[1] = {} c = c[1] end c[1] = {} "
                  "local u = cmsgpack.unpack(cmsgpack.pack(t)) "
                  "local d = 0 while type(u) == 'table' do d = d + 1 u = u[1] end return d"),
              "16");
    // One table plus 14 from the loop stay within the bound, and all 15 come back.
    EXPECT_EQ(run("local t = {} local c = t for i = 1, 14 do c[1] = {} c = c[1] end "
                  "local u = cmsgpack.unpack(cmsgpack.pack(t)) "
                  "local d = 0 while type(u) == 'table' do d = d + 1 u = u[1] end return d"),
              "15");
}

TEST_F(MsgpackTest, UnpackOneAndLimitReturnTheNextOffset) {
    // Offsets count from 0: the number 1 is at 0, 'ab' takes 1 to 3 and the number 3 is at 4, five
    // bytes in all.
    run("s = cmsgpack.pack(1, 'ab', 3)");  // 01 a2 61 62 03
    EXPECT_EQ(run("local o, v = cmsgpack.unpack_one(s) return o .. ':' .. v"), "1:1");
    EXPECT_EQ(run("local o, v = cmsgpack.unpack_one(s, 1) return o .. ':' .. v"), "4:ab");
    // An offset of -1 says that the input is used up, so a caller can loop until it sees one.
    EXPECT_EQ(run("local o, v = cmsgpack.unpack_one(s, 4) return o .. ':' .. v"), "-1:3");
    // Starting exactly at the end is allowed and gives the offset alone, with no value.
    EXPECT_EQ(run("return select('#', cmsgpack.unpack_one(s, 5))"), "1");
    EXPECT_EQ(run("return table.concat({cmsgpack.unpack_limit(s, 2)}, ',')"), "4,1,ab");
    // A limit of 0 means no limit: everything from offset 1 onwards is unpacked.
    EXPECT_EQ(run("return table.concat({cmsgpack.unpack_limit(s, 0, 1)}, ',')"), "-1,ab,3");
    // Asking for more values than there are is not an error; the three present are returned with
    // -1.
    EXPECT_EQ(run("return table.concat({cmsgpack.unpack_limit(s, 9)}, ',')"), "-1,1,ab,3");
}

TEST_F(MsgpackTest, BadInputIsALuaError) {
    // Lua escapes are decimal: \205 is cd, which needs two more bytes but gets one, and \163 is
    // a3, a string of three with only two present. \146 is 92, an array of two holding one
    // element. \193 is a byte the format leaves unused, and \212 and \199 open extension types,
    // which this library rejects. Offset 2 is past an input of length 1, whereas an offset equal
    // to the length was accepted above.
    const struct {
        const char *code, *error;
    } cases[] = {
        {"return cmsgpack.pack()", "MessagePack pack needs input."},
        {"return cmsgpack.unpack('\\205\\1')", "Missing bytes in input."},
        {"return cmsgpack.unpack('\\163ab')", "Missing bytes in input."},
        {"return cmsgpack.unpack('\\146\\1')", "Missing bytes in input."},
        // A count far past the input is refused before any room is made for it.
        {"return cmsgpack.unpack('\\221\\255\\255\\255\\255')", "Missing bytes in input."},
        {"return cmsgpack.unpack('\\223\\127\\255\\255\\255\\1')", "Missing bytes in input."},
        {"return cmsgpack.unpack('\\219\\255\\255\\255\\255x')", "Missing bytes in input."},
        {"return cmsgpack.unpack('\\193')", "Bad data format in input."},
        {"return cmsgpack.unpack('\\212\\1\\1')", "Bad data format in input."},
        {"return cmsgpack.unpack('\\199\\1\\1\\1')", "Bad data format in input."},
        {"return cmsgpack.unpack_one('\\1', 2)", "Start offset 2 greater than input length 1."},
        {"return cmsgpack.unpack_one('\\1', -1)", "Invalid request to unpack with offset of -1 and limit of 1."},
        {"return cmsgpack.unpack_limit('\\1', -1)", "Invalid request to unpack with offset of 0 and limit of -1."},
        // Arrays nested past the stack's room.
        {"return cmsgpack.unpack(string.rep('\\145', 100000) .. '\\1')", "input nested too deep"},
    };
    for (const auto &c : cases) {
        const std::string out = run(c.code);
        // The prefix proves that the call failed, so a script that merely returned similar text
        // would not pass.
        EXPECT_EQ(out.rfind("ERR ", 0), 0u) << c.code << " gave " << out;
        // The message is looked for anywhere in the text, which leaves room for whatever Lua puts
        // around it.
        EXPECT_NE(out.find(c.error), std::string::npos) << c.code << " gave " << out;
    }
}

}  // namespace
