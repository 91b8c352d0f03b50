/*
 * Checks the text line that describes a client and the rules for a client's name, on clients
 * without a connection. The tests set state directly on the client, build the line with infoLine
 * and pick single values out of it with field. The name tests go through clientSetNameOrReply and
 * then look at the stored name, the error reply or the line. State set by hand is taken back
 * before a test ends when nothing real stands behind it.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "clientcommands.h"
#include "commands.h"
#include "networking.h"
#include "object.h"
#include "server.h"
#include "server_test_support.h"

namespace {

class ClientInfoTest : public ClientTest {};

// catClientInfoString appends to the string it is given and returns the result, which is copied by
// length and then freed here.
std::string infoLine(client *c) {
    sds s = catClientInfoString(sdsempty(), c);
    std::string line(s, sdslen(s));
    sdsfree(s);
    return line;
}

// The name has to follow a space or the line start and be followed by "=", so "sub" does not match
// "psub=" and "qbuf" does not match "qbuf-free=". The value runs to the next space and may be
// empty.
std::string field(const std::string &line, const std::string &name) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, std::regex("(^| )" + name + "=([^ ]*)"))) << name << " in " << line;
    return m[2];
}

TEST_F(ClientInfoTest, LineOfAClientWithoutConnectionHasEveryFieldInOrder) {
    client *c = fake();
    const std::string line = infoLine(c);
    // The whole line has to match, so an added, missing or moved field fails the test. Only values
    // that vary between runs are left open.
    const std::regex shape(
        "id=[0-9]+ addr= laddr= fd=-1 name= age=[0-9]+ idle=[0-9]+ flags=N db=0 sub=0 psub=0 multi=-1 "
        "qbuf=0 qbuf-free=[0-9]+ argv-mem=0 obl=0 oll=0 omem=0 tot-mem=[0-9]+ events= cmd=NULL "
        "user=[^ ]+ redir=-1");
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    EXPECT_EQ(field(line, "id"), std::to_string(c->id));
}

TEST_F(ClientInfoTest, FlagLettersKeepTheirOrderWhateverTheBitOrder) {
    struct Case {
        uint64_t flags;
        const char *letters;
    };
    // A monitor shows O in place of S, and flags without a letter of their own give N.
    const Case cases[] = {
        {CLIENT_SLAVE, "S"},
        {CLIENT_SLAVE | CLIENT_IS_MONITOR, "O"},
        {CLIENT_MASTER | CLIENT_PUBSUB_MODE, "MP"},
        {CLIENT_IN_MULTI | CLIENT_WATCH_TOUCHED, "xd"},
        {CLIENT_BLOCKED | CLIENT_UNBLOCKED, "bu"},
        {CLIENT_TRACKING_ON | CLIENT_TRACKING_REDIR_LOST | CLIENT_TRACKING_BROADCAST, "tRB"},
        {CLIENT_READS_FROM_REPLICA | CLIENT_VIA_UNIX_SOCKET | CLIENT_CLOSE_WHEN_SENT, "cUr"},
        {CLIENT_PUBSUB_MODE | CLIENT_CLOSE_ASAP | CLIENT_SLAVE, "SPA"},
        {CLIENT_EXECUTING_COMMAND | CLIENT_PROTECTED, "N"},
    };
    client *c = fake();
    // The client's own flags are kept under each combination and restored at the end.
    const uint64_t base = c->flags;
    for (const Case &k : cases) {
        c->flags = base | k.flags;
        EXPECT_EQ(field(infoLine(c), "flags"), k.letters) << std::hex << k.flags;
    }
    c->flags = base;
}

TEST_F(ClientInfoTest, StateFieldsFollowTheClient) {
    client *c = fake();
    c->flags |= CLIENT_IN_MULTI | CLIENT_TRACKING_ON;
    c->mstate.count = 3;
    c->client_tracking_redirection = 77;
    c->db = g_pserver->db[5];
    sds get = sdsnew("get");
    c->lastcmd = lookupCommandIn(g_pserver->commands, get);
    sdsfree(get);
    // Six bytes with the line end, which is the qbuf value expected below.
    c->querybuf = sdscat(c->querybuf, "PING\r\n");
    const std::string line = infoLine(c);
    EXPECT_EQ(field(line, "multi"), "3");
    EXPECT_EQ(field(line, "redir"), "77");
    EXPECT_EQ(field(line, "db"), "5");
    EXPECT_EQ(field(line, "cmd"), "get");
    EXPECT_EQ(field(line, "qbuf"), "6");
    // The count of 3 has no queued commands behind it, so it is reset before the client is freed.
    c->flags &= ~(CLIENT_IN_MULTI | CLIENT_TRACKING_ON);
    c->mstate.count = 0;
}

class ClientNameTest : public ClientTest {};

TEST_F(ClientNameTest, NamesOfPrintableBytesOnlyAreTaken) {
    struct Case {
        std::string name;
        bool fTaken;
    };
    // Accepted bytes run from "!" (33) to "~" (126); space (32) and 0x7f (127) lie just outside.
    // The accepted names come first, so the five refusals all have to leave "!~" in place.
    const Case cases[] = {
        {"worker-1", true},
        {"!~", true},
        {"has space", false},
        {"line\nbreak", false},
        {std::string("nul\0byte", 8), false},
        {"\x7f", false},
        {"caf\xc3\xa9", false},  // a byte above 127 is refused too, whatever the sign of char
    };
    client *c = fake();
    for (const Case &k : cases) {
        qobj *name = createStringObject(k.name.data(), k.name.size());
        const int ret = clientSetNameOrReply(c, name);
        // The test gives up its reference at once, so the name read below has to be held by the
        // client itself.
        decrRefCount(name);
        EXPECT_EQ(ret, k.fTaken ? C_OK : C_ERR) << k.name;
        if (k.fTaken) {
            ASSERT_NE(c->name, nullptr);
            EXPECT_EQ(objectText(c->name), k.name);
        }
    }
    EXPECT_EQ(objectText(c->name), "!~") << "a refused name leaves the last one in place";
    EXPECT_NE(clientOutput(c).find("-ERR Client names cannot contain spaces, newlines or special characters.\r\n"),
              std::string::npos);
}

TEST_F(ClientNameTest, EmptyNameRemovesTheName) {
    client *c = fake();
    qobj *name = createStringObject("a", 1);
    ASSERT_EQ(clientSetNameOrReply(c, name), C_OK);
    decrRefCount(name);
    qobj *empty = createStringObject("", 0);
    EXPECT_EQ(clientSetNameOrReply(c, empty), C_OK);
    decrRefCount(empty);
    // Removal leaves a null pointer, not an empty string object.
    EXPECT_EQ(c->name, nullptr);
    EXPECT_EQ(field(infoLine(c), "name"), "");
}

// Such an object can hold a number instead of characters, so the name has to be turned into text
// before its bytes are checked and stored.
TEST_F(ClientNameTest, IntegerEncodedNameIsStoredAsText) {
    client *c = fake();
    qobj *name = createStringObjectFromLongLong(12345);
    ASSERT_EQ(clientSetNameOrReply(c, name), C_OK);
    decrRefCount(name);
    EXPECT_EQ(field(infoLine(c), "name"), "12345");
}

}  // namespace
