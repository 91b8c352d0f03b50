// The scripts' struct library: the bytes of each format, round trips, alignment, sizes, and
// the errors of bad formats and short data.

#include <gtest/gtest.h>

#include <string>

#include "lua_test_support.h"
#include "scriptstruct.h"

namespace {

// Gives the shared Lua fixture the struct library's loader, so scripts passed to run() can call
// struct.pack and its relatives. Results come back as text, which is why a size is compared with
// "23" and not with a number.
class StructTest : public LuaLibraryTest {
protected:
    StructTest() : LuaLibraryTest(luaopen_struct) {}

    void SetUp() override {
        LuaLibraryTest::SetUp();
        // gsub returns the new string and the number of replacements; the extra parentheses keep
        // only the string, so the caller gets nothing but hex digits.
        run("function hex(s) return (s:gsub('.', function(c) return string.format('%02x', c:byte()) end)) end");
    }
};

// Expected bytes are in hex, two digits each. In '!2>bi' the 4-byte integer would align to 4, but
// the maximum of 2 leaves one zero byte after the char: 01, 00, 00000002. With '!8>bd' the double
// starts at offset 8, after seven zero bytes. A c field is never aligned, and c0 writes the whole
// string.
TEST_F(StructTest, PackWritesEachFormat) {
    const struct {
        const char *args, *hex;
    } cases[] = {
        {"'>b', -2", "fe"},
        {"'B', 200", "c8"},
        {"'>h', 258", "0102"},
        {"'<h', 258", "0201"},
        {"'<H', 65535", "ffff"},
        {"'>i', -1", "ffffffff"},
        {"'>i3', 65536 + 2", "010002"},
        {"'<i8', -2", "feffffffffffffff"},
        {"'>I1', 255", "ff"},
        {"'>l', 1", "0000000000000001"},
        {"'>T', 2", "0000000000000002"},
        {"'>f', 1.5", "3fc00000"},
        {"'<d', -2", "00000000000000c0"},
        {"'s', 'ab'", "616200"},
        {"'c3', 'abcdef'", "616263"},
        {"'c0', 'abcdef'", "616263646566"},
        {"'>bxb', 1, 2", "010002"},
        {"'> b h', 1, 2", "010002"},
        // Alignment: the short after a char moves to its own size, up to the maximum.
        {"'!>bh', 1, 2", "01000002"},
        {"'!2>bi', 1, 2", "010000000002"},
        {"'!4>bd', 1, 0", "01000000" "0000000000000000"},
        {"'!8>bd', 1, 0", "01000000000000000000000000000000"},
        {"'!>bc2', 1, 'ab'", "016162"},
    };
    for (const auto &c : cases) EXPECT_EQ(run(std::string("return hex(struct.pack(") + c.args + "))"), c.hex) << c.args;
}

TEST_F(StructTest, UnpackReadsWhatPackWrote) {
    const struct {
        const char *fmt, *values;
    } cases[] = {
        {">bBhHlLT", "-5, 250, -300, 60000, -7000000000, 7000000000, 12"},
        {"<i1i2i3i4i5i6i7i8", "-1, -2, -3, -4, -5, -6, -7, -8"},
        {">I1I2I3I4I5I6I7", "1, 2, 3, 4, 5, 6, 7"},
        {"=fd", "0.5, 1e300"},
        {"!>bdbh", "1, 2.5, 3, 4"},
        {"sc2s", "'', 'xy', 'end'"},
    };
    for (const auto &c : cases) {
        // struct.unpack returns the values and then the position after the last byte read, so u
        // has one entry more than v and ends with #s + 1. Values are compared exactly, so a float
        // field needs a value such as 0.5 that survives the narrowing.
        const std::string code = std::string("local v = {") + c.values + "} local fmt = '" + c.fmt +
                                 "' local s = struct.pack(fmt, unpack(v)) local u = {struct.unpack(fmt, s)} "
                                 "if u[#u] ~= #s + 1 then return 'position ' .. u[#u] end "
                                 "for i = 1, #v do if u[i] ~= v[i] then return i .. ': ' .. tostring(u[i]) end end "
                                 "return #u == #v + 1 and 'same' or 'count ' .. #u";
        EXPECT_EQ(run(code), "same") << c.fmt;
    }
    // c0 takes its length from the number before it; init starts further in.
    EXPECT_EQ(run("return table.concat({struct.unpack('bc0b', '\\3abc\\9')}, ',')"), "abc,9,6");
    // Reading starts at byte 3: 1 * 256 + 2 = 258, and the next position is 5.
    EXPECT_EQ(run("return table.concat({struct.unpack('>h', 'xx\\1\\2', 3)}, ',')"), "258,5");
    // The x skips a byte without giving a result.
    EXPECT_EQ(run("return table.concat({struct.unpack('xb', '\\0\\7')}, ',')"), "7,3");
}

TEST_F(StructTest, SizeCountsAlignmentAndRefusesVariableSizes) {
    // Without '!' nothing is padded: 1 + 2 + 4 + 8 + 8 = 23.
    EXPECT_EQ(run("return struct.size('bhilT')"), "23");
    // One padding byte puts the short at offset 2; the rest then falls on its own boundaries.
    EXPECT_EQ(run("return struct.size('!bhilT')"), "24");
    // The i8 aligns to 2 only, so it covers offsets 2 to 9 and the x makes 11.
    EXPECT_EQ(run("return struct.size('!2bi8x')"), "11");
    EXPECT_EQ(run("return struct.size('c10 i3')"), "13");
    EXPECT_NE(run("return struct.size('bs')").find("no fixed size"), std::string::npos);
    EXPECT_NE(run("return struct.size('c0')").find("no fixed size"), std::string::npos);
}

// Some cases depend on detail. The nine bytes for '!>bd' would be enough unpadded, but the aligned
// double ends at 16. In 'bc0' the byte 255 is read as a signed -1, which must not pass as a
// length.
TEST_F(StructTest, BadFormatsAndShortDataAreLuaErrors) {
    const struct {
        const char *code, *error;
    } cases[] = {
        {"return struct.pack('!3b', 1)", "alignment 3 is not a power of 2"},
        {"return struct.pack('!0b', 1)", "alignment 0 is not a power of 2"},
        {"return struct.pack('i9', 1)", "integral size 9 out of limits [1,8]"},
        {"return struct.pack('i0', 1)", "integral size 0 out of limits [1,8]"},
        {"return struct.pack('y', 1)", "invalid format option 'y'"},
        {"return struct.pack('c99999999999', 'a')", "size in format is too large"},
        {"return struct.pack('c3', 'ab')", "string too short"},
        {"return struct.pack('i', 'x')", "number expected"},
        {"return struct.pack('i', 2^64)", "integer out of range"},
        {"return struct.pack('i', 0/0)", "integer out of range"},
        {"return struct.unpack('>i', 'abc')", "data string too short"},
        {"return struct.unpack('!>bd', '\\1\\0\\0\\0\\0\\0\\0\\0\\0')", "data string too short"},
        {"return struct.unpack('c5', 'abc')", "data string too short"},
        {"return struct.unpack('bc0', '\\9ab')", "data string too short"},
        {"return struct.unpack('bc0', '\\255ab')", "data string too short"},
        {"return struct.unpack('c0', 'ab')", "format 'c0' needs a previous size"},
        {"return struct.unpack('s', 'abc')", "unfinished string in data"},
        {"return struct.unpack('b', 'a', 3)", "offset out of string"},
        {"return struct.unpack('b', 'a', 0)", "offset out of string"},
        {"return struct.unpack(string.rep('b', 10000), string.rep('a', 10000))", "too many results"},
    };
    for (const auto &c : cases) {
        const std::string out = run(c.code);
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the output begins with "ERR ".
        EXPECT_EQ(out.rfind("ERR ", 0), 0u) << c.code << " gave " << out;
        EXPECT_NE(out.find(c.error), std::string::npos) << c.code << " gave " << out;
    }
}

}  // namespace
