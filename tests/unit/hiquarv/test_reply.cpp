// Reply objects and command formatting.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hiquarv.h"

namespace {

// Checks how commands are formatted into protocol text, from a printf-like format or from an
// argument vector, and how reply trees are freed. The format tests go through fmt, which passes
// its variable arguments on, copies the result by its returned length and frees the original. A
// negative return becomes text, so -2 reads "ERR-2" and can be compared like a normal result. The
// reply tests build objects by hand with the library's allocator, because freeReplyObject takes
// them apart.
std::string fmt(const char *format, ...) {
    char *cmd = nullptr;
    va_list ap;
    va_start(ap, format);
    int len = quarvvFormatCommand(&cmd, format, ap);
    va_end(ap);
    if (len < 0) return "ERR" + std::to_string(len);
    std::string out(cmd, len);
    // The returned length leaves out the terminator, which must still be there.
    EXPECT_EQ(cmd[len], '\0');
    quarvFreeCommand(cmd);
    return out;
}

TEST(hiquarvFormat, TextArgumentsNeverSplit) {
    // Arguments are split at spaces in the format, not at those in a substituted text. Text
    // touching a conversion joins it, so "key:" and "42" form one argument of 6 bytes.
    EXPECT_EQ(fmt("SET %s %s", "key", "hello world"),
              "*3\r\n$3\r\nSET\r\n$3\r\nkey\r\n$11\r\nhello world\r\n");
    EXPECT_EQ(fmt("GET key:%s", "42"), "*2\r\n$3\r\nGET\r\n$6\r\nkey:42\r\n");
}

TEST(hiquarvFormat, BinaryArgumentKeepsNulBytes) {
    // %b reads a pointer and then a size_t. The cast matters, since a plain 3 would go through the
    // variable arguments as an int.
    EXPECT_EQ(fmt("%b", "a\0b", (size_t)3), std::string("*1\r\n$3\r\na\0b\r\n", 13));
    EXPECT_EQ(fmt("SET k %b", "", (size_t)0), "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$0\r\n\r\n");
}

TEST(hiquarvFormat, SpacesAndEmptyArguments) {
    EXPECT_EQ(fmt("PING   "), "*1\r\n$4\r\nPING\r\n");
    // Spaces alone make no argument, whereas an empty %s makes one of length 0.
    EXPECT_EQ(fmt("   "), "*0\r\n");
    EXPECT_EQ(fmt("A %s B", ""), "*3\r\n$1\r\nA\r\n$0\r\n\r\n$1\r\nB\r\n");
}

TEST(hiquarvFormat, PercentHandling) {
    EXPECT_EQ(fmt("100%%"), "*1\r\n$4\r\n100%\r\n");
    EXPECT_EQ(fmt("ends%"), "*1\r\n$5\r\nends%\r\n");
}

TEST(hiquarvFormat, PrintfConversionsConsumeTheirArguments) {
    // 300 does not fit an unsigned char and prints as 300 - 256 = 44. The closing %s is the check
    // on consumption: had an earlier conversion taken the wrong amount, it would not find "tail".
    EXPECT_EQ(fmt("%d %05.2f %lld %hhu %s", 42, 3.14159, -1LL, 300, "tail"),
              "*5\r\n$2\r\n42\r\n$5\r\n03.14\r\n$2\r\n-1\r\n$2\r\n44\r\n$4\r\ntail\r\n");
    EXPECT_EQ(fmt("%lu %x %hd %s", 7UL, 255, 3, "t"), "*4\r\n$1\r\n7\r\n$2\r\nff\r\n$1\r\n3\r\n$1\r\nt\r\n");
}

TEST(hiquarvFormat, InvalidConversionsFailWithoutResult) {
    for (const char *bad : {"%c", "%lf", "%p", "%z", "%*d", "%hhf"}) {
        char *cmd = nullptr;
        // The same bad format gives -1 from this call and -2 from the va_list form behind fmt. The
        // command pointer stays null, so there is nothing to free.
        EXPECT_EQ(quarvFormatCommand(&cmd, bad, 1), -1) << bad;
        EXPECT_EQ(cmd, nullptr);
        EXPECT_EQ(fmt(bad, 1), "ERR-2") << bad;
    }
    EXPECT_EQ(quarvFormatCommand(nullptr, "PING"), -1);
}

TEST(hiquarvFormat, ArgvFormsAreBinarySafeAndAgree) {
    const char *argv[] = {"SET", "k\0ey", "v"};
    // The second length counts the NUL inside "k\0ey", giving 4; the last form below has no
    // lengths and stops at that NUL, leaving "k".
    size_t lens[] = {3, 4, 1};
    std::string want = std::string("*3\r\n$3\r\nSET\r\n$4\r\nk\0ey\r\n$1\r\nv\r\n", 30);

    char *cmd;
    long long len = quarvFormatCommandArgv(&cmd, 3, argv, lens);
    ASSERT_EQ(len, (long long)want.size());
    EXPECT_EQ(std::string(cmd, len), want);
    quarvFreeCommand(cmd);

    // This form returns an hisds, which points past its own header, so it has its own free
    // function.
    hisds scmd;
    len = quarvFormatSdsCommandArgv(&scmd, 3, argv, lens);
    ASSERT_EQ(len, (long long)want.size());
    EXPECT_EQ(std::string(scmd, hi_sdslen(scmd)), want);
    quarvFreeSdsCommand(scmd);

    len = quarvFormatCommandArgv(&cmd, 2, argv, nullptr); /* NUL-terminated texts */
    EXPECT_EQ(std::string(cmd, len), "*2\r\n$3\r\nSET\r\n$1\r\nk\r\n");
    quarvFreeCommand(cmd);

    len = quarvFormatCommandArgv(&cmd, 0, nullptr, nullptr);
    EXPECT_EQ(std::string(cmd, len), "*0\r\n");
    quarvFreeCommand(cmd);
    EXPECT_EQ(quarvFormatCommandArgv(nullptr, 0, nullptr, nullptr), -1);
}

TEST(hiquarvReplyObject, FreeingNullAndChildlessArraysIsHarmless) {
    freeReplyObject(nullptr);
    // Zeroed memory leaves the element pointer null while the count says 3, so freeing has to
    // check the pointer before it walks the count.
    quarvReply *r = (quarvReply *)hi_calloc(1, sizeof(quarvReply));
    r->type = QUARV_REPLY_ARRAY;
    r->elements = 3; /* element array never allocated */
    freeReplyObject(r);
}

TEST(hiquarvReplyObject, MillionDeepTreeFreesIteratively) {
    // Builds a chain: each node holds a string in slot 0 and the next node in slot 1, with leaf as
    // the tail to extend. Maps and pushes alternate so both types occur at depth, and the last
    // node's slot 1 stays null from hi_calloc.
    quarvReply *root = nullptr, *leaf = nullptr;
    for (int i = 0; i < 1000000; i++) {
        quarvReply *r = (quarvReply *)hi_calloc(1, sizeof(quarvReply));
        r->type = (i % 2) ? QUARV_REPLY_MAP : QUARV_REPLY_PUSH;
        r->elements = 2;
        r->element = (quarvReply **)hi_calloc(2, sizeof(quarvReply *));
        quarvReply *s = (quarvReply *)hi_calloc(1, sizeof(quarvReply));
        s->type = QUARV_REPLY_STRING;
        s->str = (char *)hi_malloc(2);
        memcpy(s->str, "x", 2);
        s->len = 1;
        r->element[0] = s;
        if (leaf)
            leaf->element[1] = r;
        else
            root = r;
        leaf = r;
    }
    freeReplyObject(root); /* ASan reports any leak or double free */
}

} // namespace
