// The client's three reply formats, push printing and the debugger's colours, on replies
// built by hand; expected outputs are the exact bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "cli_format.h"
#include "cli_options.h"

namespace {

// Zeroed, so pointers and lengths a test doesn't set stay null or 0. It uses the library's
// allocator because freeReplyObject later releases it.
quarvReply *node(int type) {
    quarvReply *r = static_cast<quarvReply *>(hi_calloc(1, sizeof(quarvReply)));
    r->type = type;
    return r;
}

// Copies s by length, so zero bytes inside survive; len leaves out the terminator that is added
// after the text.
quarvReply *text(int type, const std::string &s) {
    quarvReply *r = node(type);
    r->str = static_cast<char *>(hi_malloc(s.size() + 1));
    memcpy(r->str, s.data(), s.size());
    r->str[s.size()] = '\0';
    r->len = s.size();
    return r;
}

quarvReply *str(const std::string &s) { return text(QUARV_REPLY_STRING, s); }

// A reply as the library's reader builds it from the bytes on the wire.
quarvReply *received(const std::string &wire) {
    // Used for doubles, whose formatted text must match what was sent: ",1.50" has to come out as
    // 1.50, so the reply needs the original text as well as the value.
    quarvReader *reader = quarvReaderCreate();
    EXPECT_EQ(quarvReaderFeed(reader, wire.data(), wire.size()), QUARV_OK);
    void *reply = nullptr;
    EXPECT_EQ(quarvReaderGetReply(reader, &reply), QUARV_OK);
    // The finished reply was handed over by quarvReaderGetReply, so it outlives the reader and the
    // caller must free it.
    quarvReaderFree(reader);
    EXPECT_NE(reply, nullptr) << wire;
    return static_cast<quarvReply *>(reply);
}
quarvReply *integer(long long v) {
    quarvReply *r = node(QUARV_REPLY_INTEGER);
    r->integer = v;
    return r;
}
// A boolean travels in the integer field, as 0 or 1.
quarvReply *boolean(bool v) {
    quarvReply *r = node(QUARV_REPLY_BOOL);
    r->integer = v;
    return r;
}

// Takes ownership of the children, which are freed along with the parent. A map is given as a flat
// list of alternating keys and values, so two pairs make elements 4.
quarvReply *agg(int type, std::initializer_list<quarvReply *> children) {
    quarvReply *r = node(type);
    r->elements = children.size();
    // Asks for at least one slot, so an empty aggregate still has a non-null element array.
    r->element = static_cast<quarvReply **>(hi_calloc(children.size() ? children.size() : 1, sizeof(quarvReply *)));
    size_t i = 0;
    for (quarvReply *c : children) r->element[i++] = c;
    return r;
}

struct Formatted {
    std::string tty, raw, csv;
};

// The three formats through the dispatcher, as the client writes them.
Formatted formatAll(quarvReply *r) {
    // Each formatter call returns a new string that is copied by length and then freed. The reply
    // itself is freed at the end, so a caller can pass it only once.
    Formatted f;
    hisds s = cliFormatReply(r, OUTPUT_STANDARD, 0);
    f.tty.assign(s, hi_sdslen(s));
    hi_sdsfree(s);
    s = cliFormatReply(r, OUTPUT_RAW, 0);
    f.raw.assign(s, hi_sdslen(s));
    hi_sdsfree(s);
    s = cliFormatReply(r, OUTPUT_CSV, 0);
    f.csv.assign(s, hi_sdslen(s));
    hi_sdsfree(s);
    // The reader never makes a big number, so the library's free leaves its text alone.
    if (r->type == QUARV_REPLY_BIGNUM) hi_free(r->str);
    freeReplyObject(r);
    return f;
}

class CliFormat : public ::testing::Test {
protected:
    // Tests here change TERM, the separators, the output mode and the debugger flags without
    // putting them back, so each one starts by setting up its own environment.
    void SetUp() override {
        unsetenv("TERM");
        cliConfigDefaults();
    }
};

TEST_F(CliFormat, EveryTypeInEveryFormat) {
    struct Case {
        const char *name;
        // Built when the table is initialised and freed by formatAll in the loop, so each row can
        // be formatted only once.
        quarvReply *reply;
        const char *tty, *raw, *csv;
    } cases[] = {
        {"string", str("a\"b\n"), "\"a\\\"b\\n\"\n", "a\"b\n\n", "\"a\\\"b\\n\"\n"},
        {"status", text(QUARV_REPLY_STATUS, "OK"), "OK\n", "OK\n", "\"OK\"\n"},
        {"error", text(QUARV_REPLY_ERROR, "ERR bad"), "(error) ERR bad\n", "ERR bad\n\n", "ERROR,\"ERR bad\"\n"},
        {"integer", integer(-42), "(integer) -42\n", "-42\n", "-42\n"},
        {"nil", node(QUARV_REPLY_NIL), "(nil)\n", "\n", "NULL\n"},
        {"double", received(",3.5\r\n"), "(double) 3.5\n", "3.5\n", "3.5\n"},
        // The text as the server sent it, not as the value would print.
        {"double as sent", received(",1.50\r\n"), "(double) 1.50\n", "1.50\n", "1.50\n"},
        {"doubles in an array", received("*2\r\n,1.5\r\n,-inf\r\n"), "1) (double) 1.5\n2) (double) -inf\n",
         "1.5\n-inf\n", "1.5,-inf\n"},
        {"true", boolean(true), "(true)\n", "(true)\n", "true\n"},
        {"false", boolean(false), "(false)\n", "(false)\n", "false\n"},
        {"verbatim", text(QUARV_REPLY_VERB, "line\tx"), "line\tx\n", "line\tx\n", "\"line\\tx\"\n"},
        {"big number", text(QUARV_REPLY_BIGNUM, "123456789012345678901234567890"),
         "(big number) 123456789012345678901234567890\n", "123456789012345678901234567890\n",
         "123456789012345678901234567890\n"},
        {"empty array", agg(QUARV_REPLY_ARRAY, {}), "(empty array)\n", "\n", "\n"},
        {"empty map", agg(QUARV_REPLY_MAP, {}), "(empty hash)\n", "\n", "\n"},
        {"empty set", agg(QUARV_REPLY_SET, {}), "(empty set)\n", "\n", "\n"},
        {"empty push", agg(QUARV_REPLY_PUSH, {}), "(empty push)\n", "\n", "\n"},
        {"array", agg(QUARV_REPLY_ARRAY, {str("a"), integer(1)}), "1) \"a\"\n2) (integer) 1\n", "a\n1\n",
         "\"a\",1\n"},
        {"set", agg(QUARV_REPLY_SET, {str("x"), str("y")}), "1~ \"x\"\n2~ \"y\"\n", "x\ny\n", "\"x\",\"y\"\n"},
        {"push", agg(QUARV_REPLY_PUSH, {str("m"), integer(2)}), "1) \"m\"\n2) (integer) 2\n", "m\n2\n", "\"m\",2\n"},
        {"map", agg(QUARV_REPLY_MAP, {str("k1"), str("v1"), str("k2"), integer(7)}),
         "1# \"k1\" => \"v1\"\n2# \"k2\" => (integer) 7\n", "k1 v1\nk2 7\n", "\"k1\",\"v1\",\"k2\",7\n"},
    };
    // In raw output an error ends in two newlines, one of its own and one closing the reply, while
    // nil and empty aggregates give just the closing one.
    for (const Case &c : cases) {
        Formatted f = formatAll(c.reply);
        EXPECT_EQ(f.tty, c.tty) << c.name;
        EXPECT_EQ(f.raw, c.raw) << c.name;
        EXPECT_EQ(f.csv, c.csv) << c.name;
    }
}

// Continuation lines of a nested reply are indented by the width of the parent's marker: "2) "
// takes three columns, "10) " takes four. Numbers are padded to the widest index, hence the space
// before 1 to 9 in the ten-element case.
TEST_F(CliFormat, NestingIndentsByTheMarkerWidth) {
    // The example of an array holding a string and an array of two integers.
    Formatted f = formatAll(agg(QUARV_REPLY_ARRAY, {str("a"), agg(QUARV_REPLY_ARRAY, {integer(1), integer(2)})}));
    EXPECT_EQ(f.tty, "1) \"a\"\n2) 1) (integer) 1\n   2) (integer) 2\n");
    // CSV flattens nesting: the inner array's values simply join the outer row.
    EXPECT_EQ(f.csv, "\"a\",1,2\n");

    // Ten elements: two columns of numbers, and nested lines indented by four spaces.
    quarvReply *ten = agg(QUARV_REPLY_ARRAY, {integer(1), integer(2), integer(3), integer(4), integer(5),
                                              integer(6), integer(7), integer(8), integer(9),
                                              agg(QUARV_REPLY_ARRAY, {str("p"), str("q")})});
    f = formatAll(ten);
    EXPECT_EQ(f.tty,
              " 1) (integer) 1\n 2) (integer) 2\n 3) (integer) 3\n 4) (integer) 4\n 5) (integer) 5\n"
              " 6) (integer) 6\n 7) (integer) 7\n 8) (integer) 8\n 9) (integer) 9\n"
              "10) 1) \"p\"\n    2) \"q\"\n");

    // A map value that is itself an aggregate continues after " => ".
    f = formatAll(agg(QUARV_REPLY_MAP, {str("k"), agg(QUARV_REPLY_SET, {str("a"), str("b")})}));
    // The second line is indented by three columns, the width of "1# ", not by the length of the
    // key and arrow.
    EXPECT_EQ(f.tty, "1# \"k\" => 1~ \"a\"\n   2~ \"b\"\n");
}

// mb_delim goes between elements and cmd_delim once after the whole reply. The space between a
// map's key and value is fixed and follows neither setting.
TEST_F(CliFormat, RawSeparators) {
    // The config owns its separator strings, so the old one is freed before it is replaced.
    hi_sdsfree(config.mb_delim);
    config.mb_delim = hi_sdsnew(",");
    hi_sdsfree(config.cmd_delim);
    config.cmd_delim = hi_sdsnew("|");
    Formatted f = formatAll(agg(QUARV_REPLY_ARRAY, {str("a"), str("b"), str("c")}));
    EXPECT_EQ(f.raw, "a,b,c|");
    f = formatAll(node(QUARV_REPLY_NIL));
    EXPECT_EQ(f.raw, "|");
    f = formatAll(text(QUARV_REPLY_ERROR, "ERR x"));
    // The newline belongs to the error text itself and stays even though both separators were
    // changed.
    EXPECT_EQ(f.raw, "ERR x\n|");
    f = formatAll(agg(QUARV_REPLY_MAP, {str("k1"), str("v1"), str("k2"), str("v2")}));
    EXPECT_EQ(f.raw, "k1 v1,k2 v2|");

    // Verbatim: raw without any separator, whatever the mode.
    quarvReply *r = agg(QUARV_REPLY_ARRAY, {str("x"), str("y")});
    // The last argument overrides the standard mode with raw and drops the closing "|"; the comma
    // between elements remains.
    hisds s = cliFormatReply(r, OUTPUT_STANDARD, 1);
    EXPECT_EQ(std::string(s, hi_sdslen(s)), "x,y");
    hi_sdsfree(s);
    freeReplyObject(r);
}

TEST_F(CliFormat, BinaryStringsKeepTheirBytes) {
    // The explicit length of 4 is needed because the constructor would otherwise stop at the zero
    // byte and keep only "a".
    std::string bytes("a\0b\xff", 4);
    Formatted f = formatAll(str(bytes));
    EXPECT_EQ(f.raw, bytes + "\n");
    EXPECT_EQ(f.tty, "\"a\\x00b\\xff\"\n");
}

// Each EXPECT_EXIT runs its call in a child process, so the exit doesn't end the test run and attr
// is still there to be freed by the parent.
TEST_F(CliFormat, UnknownTypesAndModesAreFatal) {
    quarvReply *attr = node(QUARV_REPLY_ATTR);
    EXPECT_EXIT(cliFormatReplyTTY(attr, ""), ::testing::ExitedWithCode(1), "Unknown reply type: 11");
    EXPECT_EXIT(cliFormatReplyRaw(attr), ::testing::ExitedWithCode(1), "Unknown reply type: 11");
    EXPECT_EXIT(cliFormatReplyCSV(attr), ::testing::ExitedWithCode(1), "Unknown reply type: 11");
    EXPECT_EXIT(cliFormatReply(attr, 7, 0), ::testing::ExitedWithCode(1), "Error:  Unknown output encoding 7");
    freeReplyObject(attr);
}

// Frees the reply as well as the formatted text, so calls can build their reply in place.
std::string pushText(quarvReply *r) {
    hisds s = cliFormatPush(r);
    std::string out(s, hi_sdslen(s));
    hi_sdsfree(s);
    freeReplyObject(r);
    return out;
}

// The arrow form needs standard output mode, "invalidate" as the first element and an array as the
// second. A nil in second place, another kind of push, or raw or CSV mode falls back to the
// ordinary format.
TEST_F(CliFormat, Pushes) {
    config.output = OUTPUT_STANDARD;
    EXPECT_EQ(pushText(agg(QUARV_REPLY_PUSH, {str("invalidate"), agg(QUARV_REPLY_ARRAY, {str("k1"), str("k2")})})),
              "-> invalidate: 'k1', 'k2'\n");
    EXPECT_EQ(pushText(agg(QUARV_REPLY_PUSH, {str("invalidate"), agg(QUARV_REPLY_ARRAY, {})})), "-> invalidate: \n");
    // Not the invalidation shape: the human format.
    EXPECT_EQ(pushText(agg(QUARV_REPLY_PUSH, {str("invalidate"), node(QUARV_REPLY_NIL)})),
              "1) \"invalidate\"\n2) (nil)\n");
    EXPECT_EQ(pushText(agg(QUARV_REPLY_PUSH, {str("message"), str("ch"), str("hi")})),
              "1) \"message\"\n2) \"ch\"\n3) \"hi\"\n");
    config.output = OUTPUT_RAW;
    EXPECT_EQ(pushText(agg(QUARV_REPLY_PUSH, {str("invalidate"), agg(QUARV_REPLY_ARRAY, {str("k1")})})),
              "invalidate\nk1\n");
    config.output = OUTPUT_CSV;
    EXPECT_EQ(pushText(agg(QUARV_REPLY_PUSH, {str("message"), str("ch")})), "\"message\",\"ch\"\n");

    config.output = OUTPUT_STANDARD;
    // An integer where a key name is expected trips an assertion rather than being printed. The
    // abort happens in the death test's child, so the parent still frees the reply.
    quarvReply *bad = agg(QUARV_REPLY_PUSH, {str("invalidate"), agg(QUARV_REPLY_ARRAY, {integer(1)})});
    EXPECT_DEATH(cliFormatPush(bad), "ASSERTION FAILED");
    freeReplyObject(bad);
}

// The function appends to the string it is given and may move it, so only the returned pointer is
// used and freed.
std::string ldb(const std::string &line) {
    hisds s = sdsCatColorizedLdbReply(hi_sdsempty(), line.data(), line.size());
    std::string out(s, hi_sdslen(s));
    hi_sdsfree(s);
    return out;
}

// Colour depends on tags in the line or on its listing layout, and the text itself is kept
// unchanged between the start sequence and the reset. "<error> <value> both" would be red for the
// first tag but gets the colour of the second.
TEST_F(CliFormat, DebuggerColours) {
    // Without an xterm TERM, no escape sequences at all.
    EXPECT_EQ(ldb("<error> oops"), "<error> oops");
    setenv("TERM", "xterm-256color", 1);
    struct Case {
        const char *line;
        const char *start;
    } cases[] = {
        {"plain text", "\033[0;37;49m"},
        {"<debug> line", "\033[1;37;49m"},
        {"<quarv> cmd", "\033[0;32;49m"},
        {"<reply> r", "\033[0;36;49m"},
        {"<error> e", "\033[0;31;49m"},
        {"<hint> h", "\033[1;37;49m"},
        {"<value> v", "\033[0;35;49m"},
        {"<retval> v", "\033[0;35;49m"},
        {"<error> <value> both", "\033[0;35;49m"},  // a later test wins
        {"-> 12   x = 1", "\033[0;33;49m"},          // the current line
        {"  #3   x = 1", "\033[1;37;49m"},           // a break point
        {"   3   x = 1", "\033[0;37;49m"},
        {"-> 1", "\033[0;37;49m"},                   // only four bytes: no listing
    };
    for (const Case &c : cases) EXPECT_EQ(ldb(c.line), std::string(c.start) + c.line + "\033[0m") << c.line;
    setenv("TERM", "vt100", 1);
    EXPECT_EQ(ldb("<error> e"), "<error> e");
}

// During a debugging run a status reply can also change the client's state: "<endsession>" prints
// nothing, clears eval_ldb, sets eval_ldb_end and switches output back to standard.
TEST_F(CliFormat, StatusDuringADebuggingRun) {
    config.eval_ldb = 1;
    // Set to something other than standard, so that the switch back checked at the end is visible.
    config.output = OUTPUT_RAW;
    quarvReply *r = text(QUARV_REPLY_STATUS, "<quarv> ping");
    hisds s = cliFormatReplyRaw(r);
    EXPECT_EQ(std::string(s), "<quarv> ping");  // TERM unset: uncoloured
    hi_sdsfree(s);
    freeReplyObject(r);

    r = text(QUARV_REPLY_STATUS, "<endsession>");
    s = cliFormatReplyRaw(r);
    EXPECT_EQ(hi_sdslen(s), 0u);
    hi_sdsfree(s);
    freeReplyObject(r);
    EXPECT_EQ(config.eval_ldb, 0);
    EXPECT_EQ(config.eval_ldb_end, 1);
    EXPECT_EQ(config.output, OUTPUT_STANDARD);
}

}  // namespace
