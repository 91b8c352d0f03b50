// Users and rules, their description, the key checks other components call, password
// comparison and the ACL log's merging. What a client sees of the ACL command is in
// tests/integration/test_acl.py.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "acl.h"
#include "adlist.h"
#include "aelocker.h"
#include "commands.h"
#include "server_test_support.h"

namespace {

// Gives each test a fake-client environment plus its own user u, so rules applied to u vanish with
// the test. DefaultUser and the Users table are shared by the whole process instead, so a test
// that changes them has to put them back itself.
class AclTest : public ClientTest {
protected:
    // gtest calls this once per suite, and AclRuleErrors inherits it, so the server setup and
    // ACLInit run again for that suite when both run in one process. ACLInit is run with the
    // global lock held.
    static void SetUpTestSuite() {
        initServerForTests();
        aeAcquireLock();
        ACLInit();
        aeReleaseLock();
    }
    void SetUp() override {
        ClientTest::SetUp();
        u = ACLCreateUnlinkedUser();
    }
    void TearDown() override {
        // Teardown mirrors SetUp in reverse: u goes while the base fixture is still up. A test
        // must therefore not free u itself.
        ACLFreeUser(u);
        ClientTest::TearDown();
    }

    // Applies the rules in order; the first failure fails the test.
    void apply(user *target, const std::vector<std::string> &rules) {
        // An ASSERT inside a helper returns from the helper only: the remaining rules are skipped,
        // but the calling test carries on with a half-configured user. Passing data and size
        // rather than a C string keeps zero bytes inside a rule.
        for (const std::string &r : rules)
            ASSERT_EQ(ACLSetUser(target, r.data(), static_cast<ssize_t>(r.size())), C_OK) << r;
    }
    // Copies the text by its sds length and frees the sds, so callers own nothing and can compare
    // plain strings.
    static std::string describe(user *target) {
        sds d = ACLDescribeUser(target);
        std::string s(d, sdslen(d));
        sdsfree(d);
        return s;
    }
    static std::string commandRules(user *target) {
        sds d = ACLDescribeUserCommandRules(target);
        std::string s(d, sdslen(d));
        sdsfree(d);
        return s;
    }
    // The lookup result is dereferenced directly, so the name must be a command the table knows.
    static int commandId(const char *name) { return lookupCommandByCStringIn(g_pserver->orig_commands, name)->id; }
    // The permissions are a bitmap of 64-bit words indexed by command id: id 70, for example, is
    // bit 6 of word 1. Only the bit is read, so a command allowed just through subcommands shows
    // as not allowed here.
    static bool allowed(const user *target, const char *name) {
        const int id = commandId(name);
        return (target->allowed_commands[id / 64] >> (id % 64)) & 1;
    }
    // A client running argv as `as`: what the dispatcher's check says.
    int check(user *as, const std::vector<std::string> &args, int *idx = nullptr) {
        client *c = fake();
        c->user = as;
        int r = ACL_OK;
        // The permission check is handed only the client, so both the arguments and c->cmd must be
        // in place before it runs. The result gets out of the lambda through r, captured by
        // reference.
        withArgs(c, args, [&] {
            c->cmd = lookupCommandByCStringIn(g_pserver->commands, args[0].c_str());
            r = ACLCheckAllPerm(c, idx);
        });
        return r;
    }

    // Every allowed subcommand as "id|sub", in stored order.
    static std::vector<std::string> subcommands(const user *target) {
        std::vector<std::string> out;
        // The table has two levels, and either may be absent: a null table means no user-specific
        // subcommands at all, a null slot means none for that command id. Each present slot is an
        // array of sds ended by a null pointer.
        if (target->allowed_subcommands == nullptr) return out;
        for (int id = 0; id < USER_COMMAND_BITS_COUNT; id++) {
            if (target->allowed_subcommands[id] == nullptr) continue;
            for (sds *sub = target->allowed_subcommands[id]; *sub != nullptr; sub++)
                out.push_back(std::to_string(id) + "|" + *sub);
        }
        return out;
    }

    user *u = nullptr;
};

TEST_F(AclTest, DefaultUserDescribesAsEverythingWithoutPassword) {
    EXPECT_EQ(describe(DefaultUser), "on nopass ~* &* +@all");
    EXPECT_EQ(ACLGetUserByName("default", 7), DefaultUser);
}

TEST_F(AclTest, CreatingAnExistingNameFailsAndChangesNothing) {
    EXPECT_EQ(ACLCreateUser("default", 7), nullptr);
    EXPECT_EQ(ACLGetUserByName("default", 7), DefaultUser);
    EXPECT_EQ(describe(DefaultUser), "on nopass ~* &* +@all");
}

struct RuleErrorCase {
    // Becomes the suffix of the generated test name, so it must be unique and made only of
    // characters gtest accepts there.
    const char *name;
    std::vector<std::string> before;  // applied first, must succeed
    // A std::string rather than a C string, because one case carries a zero byte in the middle of
    // the rule.
    std::string rule;
    int expected_errno;
};

// gtest finds this by argument-dependent lookup and prints the case's name instead of a dump of
// its bytes.
void PrintTo(const RuleErrorCase &tc, std::ostream *os) { *os << tc.name; }

class AclRuleErrors : public AclTest, public ::testing::WithParamInterface<RuleErrorCase> {};

TEST_P(AclRuleErrors, RefusesWithItsReasonAndLeavesTheUserAlone) {
    const RuleErrorCase &tc = GetParam();
    apply(u, tc.before);
    // The description is taken before and after, so a rule that is refused halfway through its
    // work would show up as a difference.
    const std::string was = describe(u);
    // A successful call need not reset errno, so it is cleared to keep a value left by the earlier
    // rules from passing as this rule's reason.
    errno = 0;
    EXPECT_EQ(ACLSetUser(u, tc.rule.data(), static_cast<ssize_t>(tc.rule.size())), C_ERR);
    EXPECT_EQ(errno, tc.expected_errno);
    EXPECT_EQ(describe(u), was);
}

// Well-formed as a hash, since 'a' is a lowercase hex digit and the length is exactly 64. That
// lets the absent-hash case fail with ENODEV rather than EBADMSG.
const std::string kHash64(64, 'a');

// The earlier rules steer each case to the intended error. A new user already has &*, so without
// resetchannels the channel with a zero byte could be refused with EISDIR before its content
// mattered. Lengths 63 and 65 bracket the required 64. The explicit length 4 keeps the part of
// "&a\0b" after the zero, which construction from the bare literal would drop.
INSTANTIATE_TEST_SUITE_P(
    Table, AclRuleErrors,
    ::testing::Values(RuleErrorCase{"PatternAfterAllkeys", {"allkeys"}, "~foo*", EEXIST},
                      RuleErrorCase{"PatternAfterStarPattern", {"~*"}, "~foo*", EEXIST},
                      RuleErrorCase{"ChannelAfterAllchannels", {"allchannels"}, "&news", EISDIR},
                      RuleErrorCase{"PatternWithSpace", {"resetkeys"}, "~a b", EINVAL},
                      RuleErrorCase{"ChannelWithZeroByte", {"resetchannels"}, std::string("&a\0b", 4), EINVAL},
                      RuleErrorCase{"UpperCaseHash", {}, "#" + std::string(64, 'A'), EBADMSG},
                      RuleErrorCase{"ShortHash", {}, "#" + std::string(63, 'a'), EBADMSG},
                      RuleErrorCase{"LongHash", {}, "#" + std::string(65, 'a'), EBADMSG},
                      RuleErrorCase{"RemoveMalformedHash", {}, "!xyz", EBADMSG},
                      RuleErrorCase{"RemoveAbsentHash", {"#" + kHash64}, "!" + std::string(64, 'b'), ENODEV},
                      RuleErrorCase{"RemoveAbsentPassword", {">one"}, "<two", ENODEV},
                      RuleErrorCase{"UnknownCategory", {}, "+@nosuchcategory", ENOENT},
                      RuleErrorCase{"UnknownCommand", {}, "+nosuchcommand", ENOENT},
                      RuleErrorCase{"UnknownCommandWithSub", {}, "+nosuchcommand|x", ENOENT},
                      RuleErrorCase{"NothingAfterBar", {}, "+client|", EINVAL},
                      RuleErrorCase{"UnknownWord", {}, "enable", EINVAL}),
    [](const ::testing::TestParamInfo<RuleErrorCase> &info) { return std::string(info.param.name); });

TEST_F(AclTest, ErrorTextsFollowErrno) {
    // E2BIG is not a reason the refusal table expects from any rule, so it exercises the general
    // text.
    const std::vector<std::pair<int, std::string>> cases = {
        {ENOENT, "Unknown command or category name in ACL"},
        {EINVAL, "Syntax error"},
        {ENODEV, "The password you are trying to remove from the user does not exist"},
        {EBADMSG, "The password hash must be exactly 64 characters and contain only lowercase hexadecimal characters"},
        {E2BIG, "Wrong format"},
    };
    for (const auto &[err, text] : cases) {
        // The text is chosen from errno alone, so it has to be set right before the call, with
        // nothing in between that could overwrite it.
        errno = err;
        EXPECT_EQ(ACLSetUserStringError(), text);
    }
}

TEST_F(AclTest, ResetkeysAllowsPatternsAgainAfterAllkeys) {
    // Without resetkeys the first pattern would fail with EEXIST. The repeated ~foo* is accepted
    // but stored once, and the patterns keep the order they were given in. The rest of the
    // expected text is a new user's state: off, all channels, no commands.
    apply(u, {"allkeys", "resetkeys", "~foo*", "~foo*", "~bar"});
    EXPECT_EQ(describe(u), "off ~foo* ~bar &* -@all");
}

TEST_F(AclTest, PasswordsAreStoredAsLowercaseSha256HexOnce) {
    // The second >foo succeeds without adding an entry, and setting a password also takes away the
    // nopass granted just before.
    apply(u, {"nopass", ">foo", ">foo"});
    ASSERT_EQ(listLength(u->passwords), 1u);
    EXPECT_STREQ(static_cast<sds>(listNodeValue(listFirst(u->passwords))),
                 "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae");
    EXPECT_FALSE(u->flags & USER_FLAG_NOPASS);
    // Removal is given the clear text, so it has to hash it the same way to find the stored entry.
    apply(u, {"<foo"});
    EXPECT_EQ(listLength(u->passwords), 0u);
    // The described user carries the hash, never the password.
    apply(u, {">foo"});
    EXPECT_EQ(describe(u).find("foo "), std::string::npos);
}

TEST_F(AclTest, RemovingOneCommandFromAllKeepsFutureCommandsAndEndsWithIt) {
    apply(u, {"+@all", "-get"});
    // Taking away one command already clears the all-commands flag, although the bits of the
    // others, such as set, stay on.
    EXPECT_FALSE(u->flags & USER_FLAG_ALLCOMMANDS);
    EXPECT_FALSE(allowed(u, "get"));
    EXPECT_TRUE(allowed(u, "set"));
    const std::string rules = commandRules(u);
    // rfind with position 0 can match only at the start, which makes this a prefix test. Starting
    // from +@all and subtracting is what lets commands unknown today stay allowed when the rules
    // are applied again.
    EXPECT_EQ(rules.rfind("+@all", 0), 0u) << rules;
    EXPECT_EQ(rules.substr(rules.size() - 5), " -get") << rules;
}

TEST_F(AclTest, SubcommandOfAnAllowedCommandChangesNothingAndClearingDropsEntries) {
    apply(u, {"+client", "+client|list"});
    EXPECT_TRUE(allowed(u, "client"));
    // The whole command is already allowed, so the subcommand rule must store nothing. A missing
    // table and an empty slot both mean that.
    EXPECT_TRUE(u->allowed_subcommands == nullptr || u->allowed_subcommands[commandId("client")] == nullptr);

    // The command has to be taken away first, or the subcommand rules would again store nothing.
    // Of the three that follow, only two leave entries: "list" in its first spelling, then "info".
    apply(u, {"-client", "+client|list", "+client|LIST", "+client|info"});
    sds *subs = u->allowed_subcommands[commandId("client")];
    ASSERT_NE(subs, nullptr);
    EXPECT_STREQ(subs[0], "list");
    EXPECT_STREQ(subs[1], "info");
    EXPECT_EQ(subs[2], nullptr);  // a case-variant of an entry is the same entry
    apply(u, {"-client"});
    // Clearing empties the command's slot but is expected to leave the table itself in place, as
    // it is dereferenced here without a null check.
    EXPECT_EQ(u->allowed_subcommands[commandId("client")], nullptr);
}

// Re-applying a description to a reset user must rebuild the same user exactly: the ACL
// file and the configuration rewrite depend on it.
TEST_F(AclTest, DescriptionRebuildsTheSameUser) {
    // The sets mix additions and removals whose order matters: +info after -@dangerous, +set after
    // -@string, and -lpop between two grants. Subcommands, key patterns, channels and a sanitize
    // flag are included so that each has to survive being written out and read back.
    const std::vector<std::vector<std::string>> users = {
        {"on", ">p1", "~a*", "~b", "resetchannels", "&c*", "+@all", "-@dangerous", "+info"},
        {"on", "nopass", "allkeys", "+@read", "-@string", "+client|list", "+config|get", "+set"},
        {"off", "skip-sanitize-payload", "-@all", "+@list", "+@set", "-lpop", "+get"},
        {"on", "+@all", "-@all", "+ping", "+acl|whoami"},
    };
    for (const auto &rules : users) {
        user *orig = ACLCreateUnlinkedUser();
        // Both users start from reset, so whatever a new user is given by default cannot hide
        // something the description left out.
        apply(orig, {"reset"});
        apply(orig, rules);
        const std::string text = describe(orig);
        user *copy = ACLCreateUnlinkedUser();
        apply(copy, {"reset"});
        int n = 0;
        // Each space-separated word is applied as one rule, in the order of the text. This works
        // because patterns cannot contain spaces, which ACLSetUser refuses with EINVAL.
        sds *words = sdssplitlen(text.data(), static_cast<ssize_t>(text.size()), " ", 1, &n);
        for (int j = 0; j < n; j++) EXPECT_EQ(ACLSetUser(copy, words[j], sdslen(words[j])), C_OK) << words[j];
        sdsfreesplitres(words, n);
        EXPECT_EQ(describe(copy), text);
        // Equal descriptions would not be enough, because a detail the description omits would be
        // missing from both texts. The bitmap, the flags and the stored subcommands, including
        // their order, are therefore compared directly.
        EXPECT_EQ(memcmp(copy->allowed_commands, orig->allowed_commands, sizeof(orig->allowed_commands)), 0) << text;
        EXPECT_EQ(copy->flags, orig->flags) << text;
        EXPECT_EQ(subcommands(copy), subcommands(orig)) << text;
        ACLFreeUser(copy);
        ACLFreeUser(orig);
    }
}

TEST_F(AclTest, CopyUserCopiesEverythingButTheName) {
    apply(u, {"on", ">x", "~k*", "resetchannels", "&ch", "-@all", "+client|list"});
    user *dst = ACLCreateUnlinkedUser();
    // A duplicate is needed: if the copy did replace the name, comparing dst->name with a saved
    // pointer to the old one could read freed memory.
    sds name = sdsdup(dst->name);
    ACLCopyUser(dst, u);
    EXPECT_EQ(describe(dst), describe(u));
    EXPECT_STREQ(dst->name, name);
    sdsfree(name);
    ACLFreeUser(dst);
}

TEST_F(AclTest, KeyChecksFollowPatternsCaseSensitively) {
    apply(u, {"on", "+@all", "~user:*", "~cfg"});
    client *c = fake();
    c->user = u;
    // "cfg2" shows that a pattern must match the whole key and not just its beginning, and the
    // empty key matches neither pattern.
    const std::vector<std::pair<std::string, int>> cases = {
        {"user:1", ACL_OK}, {"cfg", ACL_OK}, {"USER:1", ACL_DENIED_KEY}, {"cfg2", ACL_DENIED_KEY}, {"", ACL_DENIED_KEY}};
    for (const auto &[key, expected] : cases) EXPECT_EQ(ACLCheckKeyPerm(c, key.data(), key.size()), expected) << key;
    EXPECT_FALSE(ACLClientHasAllKeys(c));
    // The client holds a pointer to u, so a rule change takes effect for it at once, without
    // reassigning the user.
    apply(u, {"allkeys"});
    EXPECT_TRUE(ACLClientHasAllKeys(c));
    EXPECT_EQ(ACLCheckKeyPerm(c, "anything", 8), ACL_OK);
    c->user = nullptr;  // internal clients may touch everything
    EXPECT_TRUE(ACLClientHasAllKeys(c));
    apply(u, {"resetkeys"});
    c->user = u;
    // No pattern is left: user:1 was allowed at the start, and neither allkeys nor resetkeys
    // brings the old patterns back.
    EXPECT_EQ(ACLCheckKeyPerm(c, "user:1", 6), ACL_DENIED_KEY);
}

TEST_F(AclTest, CommandCheckReportsTheFirstRefusedKey) {
    apply(u, {"on", "+@all", "~a*"});
    // Starts at a value no argument can have, so an index that was never written is noticed.
    int idx = -1;
    EXPECT_EQ(check(u, {"ping"}), ACL_OK);
    // The keys of MSET sit at arguments 1, 3 and 5. a1 matches ~a*, b1 at 3 is the first that does
    // not, and c1 at 5 would also be refused but must not be the one reported.
    EXPECT_EQ(check(u, {"mset", "a1", "v", "b1", "v", "c1", "v"}, &idx), ACL_DENIED_KEY);
    EXPECT_EQ(idx, 3);
    EXPECT_EQ(check(u, {"mget", "a1", "a2"}), ACL_OK);
    // From here the client command has no bit of its own and passes only through its stored
    // subcommand. The match ignores case, and a bare "client" has no subcommand to match, so it is
    // refused.
    apply(u, {"-@all", "+client|list"});
    EXPECT_EQ(check(u, {"client", "LiSt"}), ACL_OK);
    EXPECT_EQ(check(u, {"client", "kill", "x"}), ACL_DENIED_CMD);
    EXPECT_EQ(check(u, {"client"}), ACL_DENIED_CMD);
    // A command anyone may run before logging in passes without its bit.
    EXPECT_EQ(check(u, {"auth", "x"}), ACL_OK);
}

TEST_F(AclTest, ChannelChecksGlobForChannelsButNotForPatterns) {
    apply(u, {"on", "+@all", "resetchannels", "&news.*"});
    int idx = -1;
    EXPECT_EQ(check(u, {"publish", "news.sport", "x"}), ACL_OK);
    // news.a matches the glob, weather at argument 2 does not. One refused channel is enough to
    // refuse the whole command.
    EXPECT_EQ(check(u, {"subscribe", "news.a", "weather"}, &idx), ACL_DENIED_CHANNEL);
    EXPECT_EQ(idx, 2);
    // A subscription pattern has to equal an allowed pattern literally. news.s* would match news.*
    // if it were treated as a channel name, yet it is refused.
    EXPECT_EQ(check(u, {"psubscribe", "news.*"}), ACL_OK);
    EXPECT_EQ(check(u, {"psubscribe", "news.s*"}), ACL_DENIED_CHANNEL);
}

TEST_F(AclTest, ExecChecksEachQueuedCommandAgainstTheRulesOfNow) {
    struct Case {
        std::vector<std::string> queued;
        // Where a pattern is added, resetkeys comes first, because adding one while ~* is in force
        // fails with EEXIST.
        std::vector<std::string> change;  // applied between MULTI and EXEC
        const char *reason;
        const char *object;  // what the log entry names
    } cases[] = {
        {{"set", "k", "v"}, {"-set"}, "no permission to execute the command or subcommand", "set"},
        {{"get", "k"}, {"resetkeys", "~other"}, "no permission to touch the specified keys", "k"},
        {{"publish", "ch", "m"},
         {"resetchannels"},
         "no permission to access one of the channels used as arguments",
         "ch"},
    };
    client *admin = fake();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.queued[0]);
        // u is shared by the cases, so the restriction left by the previous one is undone here.
        // Emptying the log as well is what makes the single entry expected below meaningful.
        apply(u, {"reset", "on", "nopass", "+@all", "~*", "&*"});
        ASSERT_EQ(run(admin, {"acl", "log", "reset"}), "+OK\r\n");
        client *c = fake();
        c->user = u;
        ASSERT_EQ(run(c, {"multi"}), "+OK\r\n");
        ASSERT_EQ(run(c, k.queued), "+QUEUED\r\n");
        // A second command that stays permitted shows that a refusal fills only its own slot of
        // the EXEC reply and does not stop the rest.
        ASSERT_EQ(run(c, {"ping"}), "+QUEUED\r\n");
        // The command was permitted when it was queued, so only a fresh check at EXEC time can
        // refuse it.
        apply(u, k.change);
        EXPECT_EQ(run(c, {"exec"}), std::string("*2\r\n-NOPERM ACLs rules changed between the moment the transaction "
                                                "was accumulated and the EXEC call. This command is no longer allowed "
                                                "for the following reason: ") +
                                        k.reason + "\r\n+PONG\r\n");
        // One entry, in the transaction's context, naming what was refused.
        const std::string log = run(admin, {"acl", "log"});
        EXPECT_EQ(log.substr(0, 4), "*1\r\n") << log;
        EXPECT_NE(log.find("$7\r\ncontext\r\n$5\r\nmulti\r\n"), std::string::npos) << log;
        // Builds the field as the protocol sends it, each string preceded by its length: for "set"
        // that is $6 object followed by $3 set.
        EXPECT_NE(log.find("$6\r\nobject\r\n$" + std::to_string(strlen(k.object)) + "\r\n" + k.object + "\r\n"),
                  std::string::npos)
            << log;
    }
}

TEST(TimeIndependentStrcmp, ComparesWholeStringsUpTo512Bytes) {
    // The function refuses anything longer than 512 bytes, so two identical strings of 513 compare
    // as different. At exactly 512 the comparison works, and the pair differing only in its final
    // byte shows that the last position is looked at too.
    const std::string s512(512, 'x'), s513(513, 'x');
    struct Case {
        std::string a, b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false}, {"", "", true},
        {s512, s512, true},   {s513, s513, false},   {s512, s512.substr(0, 511) + "y", false},
    };
    for (const Case &tc : cases)
        EXPECT_EQ(time_independent_strcmp(tc.a.c_str(), tc.b.c_str()) == 0, tc.equal) << tc.a.size() << " " << tc.b.size();
}

TEST_F(AclTest, LongPasswordsMatchTheirHash) {
    // Hashes are what is compared, so the 512-byte bound of the comparison never applies.
    const std::string longpass(513, 'p');
    // The credential check finds users by name, so this one must be in the Users table, unlike the
    // fixture's u.
    user *named = ACLCreateUser("longpass", 8);
    ASSERT_NE(named, nullptr);
    apply(named, {"on", ">" + longpass});
    qobj *name = createStringObject("longpass", 8);
    qobj *good = createStringObject(longpass.data(), longpass.size());
    // One byte shorter, so 512 bytes against 513. If passwords were cut at 512 before hashing,
    // this one would wrongly match.
    qobj *bad = createStringObject(longpass.data(), longpass.size() - 1);
    EXPECT_EQ(ACLCheckUserCredentials(name, good), C_OK);
    errno = 0;
    EXPECT_EQ(ACLCheckUserCredentials(name, bad), C_ERR);
    EXPECT_EQ(errno, EINVAL);
    // A disabled user is refused with the same errno as a wrong password, even when the password
    // is right.
    apply(named, {"off"});
    EXPECT_EQ(ACLCheckUserCredentials(name, good), C_ERR);
    EXPECT_EQ(errno, EINVAL);
    apply(named, {"nopass"});  // still off
    EXPECT_EQ(ACLCheckUserCredentials(name, good), C_ERR);
    decrRefCount(name);
    decrRefCount(good);
    decrRefCount(bad);
    // The entry leaves the table before the user is freed, otherwise Users would keep a pointer to
    // freed memory for later tests.
    raxRemove(Users, (unsigned char *)"longpass", 8, nullptr);
    ACLFreeUser(named);
}

TEST_F(AclTest, ALongPasswordIsHashedAwayFromTheGlobalLock) {
    // Another thread tries the lock while the check runs: it gets it only if the hashing
    // let it go. Inside a transaction the lock is kept.
    user *named = ACLCreateUser("biguser", 7);
    ASSERT_NE(named, nullptr);
    // 64 MiB, so that hashing lasts long enough for the other thread to get a turn at the lock.
    const std::string longpass(64 << 20, 'p');
    apply(named, {"on", ">" + longpass});
    qobj *name = createStringObject("biguser", 7);
    qobj *good = createStringObject(longpass.data(), longpass.size());
    for (bool fInExec : {false, true}) {
        std::atomic<bool> fChecking{true}, fTakenWhileChecking{false};
        std::thread other([&] {
            while (fChecking.load()) {
                if (aeTryAcquireLock(0)) {
                    // Reads the flag again after getting the lock, so a lock obtained once the
                    // check is over does not count as taken during it.
                    fTakenWhileChecking = fChecking.load();
                    aeReleaseLock();
                    if (fTakenWhileChecking) return;
                }
                std::this_thread::yield();
            }
        });
        // Set only around the call. The first round expects the lock to be let go, the second
        // expects it to be kept for the whole check.
        serverTL->in_exec = fInExec;
        EXPECT_EQ(ACLCheckUserCredentials(name, good), C_OK);
        serverTL->in_exec = false;
        // Has to come before join: in the transaction round the other thread never gets the lock,
        // and this flag is the only thing that ends its loop.
        fChecking = false;
        other.join();
        // Whether or not it was released on the way, the lock must be held again when the check
        // returns.
        EXPECT_TRUE(GlobalLocksAcquired());
        EXPECT_EQ(fTakenWhileChecking.load(), !fInExec) << fInExec;
    }
    decrRefCount(name);
    decrRefCount(good);
    raxRemove(Users, (unsigned char *)"biguser", 7, nullptr);
    ACLFreeUser(named);
}

TEST_F(AclTest, UpdatingTheDefaultPasswordSwitchesNopass) {
    sds pw = sdsnew("s3cret");
    ACLUpdateDefaultUserPassword(pw);
    EXPECT_FALSE(ACLUserIsNoPassAndEnabled(DefaultUser));
    EXPECT_EQ(listLength(DefaultUser->passwords), 1u);
    // A null password brings nopass back and drops the stored hash. The description below matches
    // the initial one, so the shared default user is left as later tests expect it. The sds is
    // still the test's own to free.
    ACLUpdateDefaultUserPassword(nullptr);
    sdsfree(pw);
    EXPECT_TRUE(ACLUserIsNoPassAndEnabled(DefaultUser));
    EXPECT_EQ(describe(DefaultUser), "on nopass ~* &* +@all");
}

}  // namespace
