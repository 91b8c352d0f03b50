// The script debugger's readable forms of Lua values and of replies, and the parsing of the
// commands its client sends.

#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>
#include <vector>

#include "scriptdebug.h"

namespace {

// Checks three text conversions: Lua values to readable strings, protocol replies to readable
// strings, and client bytes to command arguments. Value tests evaluate an expression in a fresh
// Lua state and format what it leaves on the stack. Reply tests format one reply and look at where
// reading stopped. Command tests compare the parser's verdict together with the arguments it hands
// over. The results are sds strings, which are copied by length into std::string and then freed.
class LdbValueTest : public ::testing::Test {
protected:
    void SetUp() override {
        L = luaL_newstate();
        luaL_openlibs(L);
    }
    void TearDown() override { lua_close(L); }

    // The readable form of the value expr evaluates to.
    std::string form(const std::string &expr, size_t limit = 0) {
        const std::string code = "return " + expr;
        // A compile or run error becomes text starting with "ERR ", so a bad expression shows up
        // as a mismatch instead of stopping the test.
        if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
            std::string err = lua_tostring(L, -1);
            lua_pop(L, 1);
            return "ERR " + err;
        }
        // Taken while the value is still on the stack, so the check below proves that formatting
        // neither pops it nor leaves anything behind.
        const int top = lua_gettop(L);
        // The leading "<" shows that the form is appended to existing text. The returned pointer
        // must replace the one passed in, because an sds may move as it grows.
        sds s = ldbCatStackValue(sdsnew("<"), L, -1, limit);
        EXPECT_EQ(lua_gettop(L), top) << expr;  // the stack is as it was
        std::string out(s, sdslen(s));
        sdsfree(s);
        lua_pop(L, 1);
        return out;
    }

    lua_State *L = nullptr;
};

TEST_F(LdbValueTest, ReadableForms) {
    // Every keyed table here has a single key, because Lua does not fix the order in which it
    // walks keys. The string key '1' counts as keyed and stays quoted, which sets it apart from
    // the number 1.
    const struct {
        const char *expr, *form;
    } cases[] = {
        {"nil", "<nil"},
        {"true", "<true"},
        {"false", "<false"},
        {"42", "<42"},
        {"1.5", "<1.5"},
        {"1e20", "<1e+20"},
        {"'plain'", "<\"plain\""},
        {"'a\\r\\n\"\\0'", "<\"a\\r\\n\\\"\\x00\""},
        {"{}", "<{}"},
        {"{1, 'two', true}", "<{1; \"two\"; true}"},
        {"{1, {2, {3}}}", "<{1; {2; {3}}}"},
        // Keys that are not 1, 2, 3, ... give the keyed form.
        {"{[2] = 'b'}", "<{[2]=\"b\"}"},
        {"{x = 1}", "<{[\"x\"]=1}"},
        {"{['1'] = 1}", "<{[\"1\"]=1}"},
        {"{[{}] = {}}", "<{[{}]={}}"},
    };
    for (const auto &c : cases) EXPECT_EQ(form(c.expr), c.form) << c.expr;
}

TEST_F(LdbValueTest, OtherTypesShowTheirNameAndAddress) {
    const struct {
        const char *expr, *name;
    } cases[] = {
        {"print", "function"},
        {"function() end", "function"},
        {"coroutine.create(function() end)", "thread"},
        {"newproxy()", "userdata"},
    };
    for (const auto &c : cases) {
        const std::string out = form(c.expr);
        const std::string head = std::string("<\"") + c.name + "@";
        // Only the start can be compared, since the address differs from run to run; rfind with
        // position 0 is a test for a prefix.
        EXPECT_EQ(out.rfind(head, 0), 0u) << out;
        EXPECT_EQ(out.back(), '"') << out;
        // Beyond the head there must be more than the closing quote, so the address cannot be
        // empty.
        EXPECT_GT(out.size(), head.size() + 1) << out;
    }
}

TEST_F(LdbValueTest, NestingStopsAtTenLevels) {
    // Ten tables are shown; the eleventh is not.
    EXPECT_EQ(form("{{{{{{{{{{}}}}}}}}}}"), "<{{{{{{{{{{}}}}}}}}}}");
    EXPECT_EQ(form("{{{{{{{{{{{}}}}}}}}}}}"),
              "<{{{{{{{{{{<max recursion level reached! Nested table?>}}}}}}}}}}");
    // A table that holds itself ends the same way: the message starts after the "<" and ten
    // opening braces, at index 11.
    EXPECT_EQ(form("(function() local t = {} t[1] = t return t end)()").find("<max recursion level reached!"),
              std::string("<").size() + 10);
}

TEST_F(LdbValueTest, AFormStopsGrowingPastItsLimit) {
    // A table holding itself a hundred times over would take for ever in full.
    const std::string out = form("(function() local t = {} for i = 1, 100 do t[i] = t end return t end)()", 100);
    // The limit stops further growth but is not an exact cut: the text may run somewhat past 100,
    // though never near the size of the full form.
    EXPECT_GT(out.size(), 100u);
    EXPECT_LT(out.size(), 400u);
    // Values are walked depth first, so the output goes down ten levels before the first message
    // appears.
    EXPECT_EQ(out.rfind("<{{{{{{{{{{<max recursion", 0), 0u) << out;
    // A form shorter than the limit comes out whole.
    EXPECT_EQ(form("{1, 2, 3}", 100), "<{1; 2; 3}");
}

// The form of the one reply in proto, and the bytes left after it.
std::pair<std::string, std::string> human(const std::string &proto) {
    sds o = sdsempty();
    const char *end = proto.data() + proto.size();
    // The string is passed by address because appending may move it. The result points just past
    // the reply that was read.
    const char *next = ldbQuarvProtocolToHuman(&o, proto.data(), end);
    std::pair<std::string, std::string> out(std::string(o, sdslen(o)), std::string(next, end));
    sdsfree(o);
    return out;
}

TEST(LdbReplyTest, ReadableForms) {
    const struct {
        // A std::string with an explicit length keeps the zero byte in one payload; a plain
        // literal would be cut there.
        std::string proto, form;
    } cases[] = {
        {"+OK\r\n", "\"+OK\""},
        {"-ERR bad\r\n", "\"-ERR bad\""},
        {":-42\r\n", "-42"},
        {"$3\r\nabc\r\n", "\"abc\""},
        {std::string("$4\r\na\r\n\0\r\n", 10), "\"a\\r\\n\\x00\""},
        {"$0\r\n\r\n", "\"\""},
        {"$-1\r\n", "NULL"},
        {"*-1\r\n", "NULL"},
        {"*0\r\n", "[]"},
        {"*3\r\n:1\r\n$1\r\na\r\n*1\r\n+x\r\n", "[1,\"a\",[\"+x\"]]"},
        {"%2\r\n$1\r\nk\r\n:1\r\n$1\r\nj\r\n_\r\n", "{\"k\" => 1,\"j\" => (null)}"},
        {"~2\r\n:1\r\n:2\r\n", "~(1,2)"},
        {"_\r\n", "(null)"},
        {"#t\r\n", "#true"},
        {"#f\r\n", "#false"},
        {",3.25\r\n", "(double) 3.25"},
        {",inf\r\n", "(double) inf"},
        // Protocol 3 forms a script's commands may also reply in.
        {"=8\r\ntxt:some\r\n", "\"some\""},
        {"(12345678901234567890\r\n", "12345678901234567890"},
        {">2\r\n$1\r\na\r\n:1\r\n", "[\"a\",1]"},
        {"|1\r\n+key\r\n+val\r\n:7\r\n", "7"},
    };
    // The last case leads with an attribute: its key and value are read and dropped, and only the
    // 7 behind them is shown.
    for (const auto &c : cases) {
        // A reply after it stays where it is.
        const auto out = human(c.proto + ":9\r\n");
        EXPECT_EQ(out.first, c.form) << c.proto;
        // Nested replies must consume exactly their own bytes. One byte too many or too few would
        // change this remainder.
        EXPECT_EQ(out.second, ":9\r\n") << c.proto;
    }
}

// One input with its expected verdict; argv stays empty unless the verdict is Complete.
struct ParseCase {
    std::string buf;
    LdbParse result;
    std::vector<std::string> argv;
};

TEST(LdbParseTest, Commands) {
    // The longest argument accepted: 1024 bytes pass, while a header announcing 1025 is refused
    // before any payload arrives.
    const std::string big(1024, 'x');
    // Incomplete means that more bytes could still finish the command, Error that none could.
    // After the one-byte payload "s", a lone "\r" is Incomplete, but an "x" in its place is an
    // Error. An empty buffer is Incomplete, while bytes without a "*" are an Error.
    const ParseCase cases[] = {
        {"", LdbParse::Incomplete, {}},
        {"*1\r\n$1\r\ns\r\n", LdbParse::Complete, {"s"}},
        {"*2\r\n$1\r\nb\r\n$2\r\n10\r\n", LdbParse::Complete, {"b", "10"}},
        // Bytes before the first "*" are skipped, and what follows the command is not read.
        {"junk*1\r\n$1\r\nc\r\n*1\r\n", LdbParse::Complete, {"c"}},
        {std::string("*1\r\n$3\r\na\0b\r\n", 13), LdbParse::Complete, {std::string("a\0b", 3)}},
        {"*1\r\n$1024\r\n" + big + "\r\n", LdbParse::Complete, {big}},
        // Not whole yet.
        {"*", LdbParse::Incomplete, {}},
        {"*1\r", LdbParse::Incomplete, {}},
        {"*1\r\n", LdbParse::Incomplete, {}},
        {"*1\r\n$1", LdbParse::Incomplete, {}},
        {"*1\r\n$1\r\ns", LdbParse::Incomplete, {}},
        {"*1\r\n$1\r\ns\r", LdbParse::Incomplete, {}},
        {"*2\r\n$1\r\nb\r\n", LdbParse::Incomplete, {}},
        // Malformed.
        {"s\r\n", LdbParse::Error, {}},
        {"*0\r\n", LdbParse::Error, {}},
        {"*-1\r\n", LdbParse::Error, {}},
        {"*1025\r\n", LdbParse::Error, {}},
        {"*x\r\n", LdbParse::Error, {}},
        {"*1\r\n+s\r\n", LdbParse::Error, {}},
        {"*1\r\n$0\r\n\r\n", LdbParse::Error, {}},
        {"*1\r\n$1025\r\n", LdbParse::Error, {}},
        {"*1\r\n$1\r\nsx\r\n", LdbParse::Error, {}},
    };
    for (const auto &c : cases) {
        sds *argv = nullptr;
        // Starting from null and -1, the loop below does nothing if the parser sets neither, and
        // the argument list compares as empty.
        int argc = -1;
        EXPECT_EQ(ldbParseCommand(c.buf.data(), c.buf.size(), &argv, &argc), c.result) << c.buf;
        std::vector<std::string> got;
        // Built with sdslen so that an argument such as "a\0b" keeps all three bytes.
        for (int j = 0; j < argc; j++) got.emplace_back(argv[j], sdslen(argv[j]));
        EXPECT_EQ(got, c.argv) << c.buf;
        // Frees the array together with its strings, so the arguments had to be copied out first.
        sdsfreesplitres(argv, argc);
    }
}

}  // namespace
