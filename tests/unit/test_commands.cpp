/*
 * Checks the command table from population to lookup: parsing flag words into bits,
 * case-insensitive names, renaming, command ids, arity and movable keys. The CommandTable fixture
 * fills `commands` and `orig` one time for its suite, and its tests find rows through row(), which
 * reads `orig`. The rename test and the death tests build dictionaries of their own, so the shared
 * pair keeps its content. The built-in rows are a global array behind all those dictionaries, so a
 * counter written through one dictionary shows through the other and has to be put back by the
 * test.
 */
#include <gtest/gtest.h>

#include <strings.h>

#include <set>
#include <string>

#include "acluser.h"
#include "commands.h"
#include "commandtable.h"
#include "dict.h"
#include "sds.h"

namespace {

// Keys are sds strings, so the length comes from their header and not from a scan. The hash must
// ignore case just as caseCompare does; otherwise "GET" would land in another bucket than "get"
// and the comparison would never see the pair.
uint64_t caseHash(const void *key) {
    return dictGenCaseHashFunction(static_cast<const unsigned char *>(key), sdslen(static_cast<const char *>(key)));
}
// Returns non-zero for equal keys, the opposite of strcmp. Lengths are compared first, so "get"
// and "getset" (3 and 6 bytes) differ before strncasecmp would stop at the shorter length and call
// them equal.
int caseCompare(void *, const void *a, const void *b) {
    const char *x = static_cast<const char *>(a);
    const char *y = static_cast<const char *>(b);
    return sdslen(x) == sdslen(y) && strncasecmp(x, y, sdslen(x)) == 0;
}
// The dictionary owns its keys and frees them through this function on dictDelete and dictRelease.
// A key handed to dictAdd must therefore be one that the caller gives up, such as a fresh sdsdup.
void freeSdsKey(void *, void *key) { sdsfree(static_cast<sds>(key)); }

// The fields are positional: hash, key copy, value copy, compare, key destructor, value
// destructor. The null key copy means a key is stored as passed in, and the null value destructor
// leaves the rows alone, as they live in an array that the dictionary does not own.
dictType caseTableType = {caseHash, nullptr, nullptr, caseCompare, freeSdsKey, nullptr, nullptr, nullptr};

// Builds the built-in table once for the whole suite, as start-up does.
class CommandTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        commands = dictCreate(&caseTableType, nullptr);
        orig = dictCreate(&caseTableType, nullptr);
        populateCommandTable(commands, orig);
    }
    static void TearDownTestSuite() {
        dictRelease(commands);
        dictRelease(orig);
    }
    // Reads `orig`, where built-in names stay resolvable even after a rename. It gives null for an
    // unknown name, so a caller that dereferences the result directly must pass a name known to
    // exist.
    static quarvCommand *row(const char *name) { return lookupCommandByCStringIn(orig, name); }

    // Static, because the suite-level set-up runs without a fixture object and gtest builds a new
    // object for each test.
    static dict *commands;
    static dict *orig;
};
dict *CommandTable::commands = nullptr;
dict *CommandTable::orig = nullptr;

TEST_F(CommandTable, EveryRowParsesUnderItsOwnUniqueName) {
    // A literal count, so adding or removing a row requires a deliberate change here. It is an
    // ASSERT because the size checks and the loop below build on it.
    ASSERT_EQ(quarvCommandTableLen, 236u);
    // Both dictionaries being as large as the table shows that no two rows fell onto the same key.
    EXPECT_EQ(dictSize(commands), quarvCommandTableLen);
    EXPECT_EQ(dictSize(orig), quarvCommandTableLen);
    for (size_t j = 0; j < quarvCommandTableLen; j++) {
        quarvCommand *c = &quarvCommandTable[j];
        // Parsing goes into a scratch row, so the flags that the live row got at population are
        // not touched a second time.
        quarvCommand scratch{c->name, nullptr, c->arity, c->sflags};
        EXPECT_EQ(populateCommandTableParseFlags(&scratch, c->sflags), 0) << c->name;
        // Compares addresses: the dictionary has to point at the row in the table itself, not at a
        // copy, or counters and ids would diverge.
        EXPECT_EQ(row(c->name), c) << c->name;
        // Ids follow table order because the table asks first.
        EXPECT_EQ(c->id, static_cast<int>(j)) << c->name;
        EXPECT_NE(c->proc, nullptr) << c->name;  // a built command or notImplementedCommand
    }
}

TEST_F(CommandTable, EveryRowIsEitherFastOrSlow) {
    for (size_t j = 0; j < quarvCommandTableLen; j++) {
        const quarvCommand &c = quarvCommandTable[j];
        // Conversion to bool tests the whole 64-bit mask. Storing the masked value in an int would
        // lose category bits above bit 31.
        bool fast = c.flags & CMD_CATEGORY_FAST;
        bool slow = c.flags & CMD_CATEGORY_SLOW;
        // On two bools, not-equal is an exclusive or: a row with both categories fails just like a
        // row with neither.
        EXPECT_NE(fast, slow) << c.name;
        // The explicit comparison with 0 turns the masked value into a bool first; comparing
        // `fast` with the raw mask would fail for a mask other than 1.
        EXPECT_EQ(fast, (c.flags & CMD_FAST) != 0) << c.name;
    }
}

// A built-in row with exact arity whose fixed key positions run past the arguments would make
// key extraction fail for every well-formed call; a row without keys must not carry positions.
TEST_F(CommandTable, FixedKeyPositionsFitTheArity) {
    for (size_t j = 0; j < quarvCommandTableLen; j++) {
        const quarvCommand &c = quarvCommandTable[j];
        // Position 0 is the command name itself, so a first key of 0 can serve as the mark for a
        // row without keys.
        if (c.firstkey == 0) {
            EXPECT_EQ(c.lastkey, 0) << c.name;
            EXPECT_EQ(c.keystep, 0) << c.name;
            continue;
        }
        // With a step of 0, a walk from the first key to the last would not advance.
        EXPECT_GE(c.keystep, 1) << c.name;
        // A variable-arity row may place a key beyond its minimum count (such calls just
        // have no keys); an exact one may not.
        int minArgs = c.arity > 0 ? c.arity : -c.arity;
        // A negative last key counts back from the end of the arguments. For brpop, arity -3 and
        // last key -2 give 3 - 2 = 1, which equals its first key, so the shortest call has one key
        // and the trailing timeout is left out.
        int last = c.lastkey < 0 ? c.lastkey + minArgs : c.lastkey;
        EXPECT_GE(last, c.firstkey) << c.name;
        if (c.arity > 0) {
            // Positions start at 0 with the name, so the highest one is arity - 1: get has arity 2
            // and its key at 1.
            EXPECT_LT(last, c.arity) << c.name;
        }
    }
}

// Expected contents of one table row, with the key positions as the row stores them, negative last
// key included.
struct RowCase {
    const char *name;
    int arity;
    uint64_t flags;
    int first, last, step;
};

// W, R, F and A join the bits that one flag word yields after parsing: the command flag plus its
// implied categories. S holds a category alone, because slow is what a row gets when nothing marks
// it fast.
constexpr uint64_t W = CMD_WRITE | CMD_CATEGORY_WRITE;
constexpr uint64_t R = CMD_READONLY | CMD_CATEGORY_READ;
constexpr uint64_t F = CMD_FAST | CMD_CATEGORY_FAST;
constexpr uint64_t S = CMD_CATEGORY_SLOW;
constexpr uint64_t A = CMD_ADMIN | CMD_CATEGORY_ADMIN | CMD_CATEGORY_DANGEROUS;

TEST_F(CommandTable, RepresentativeRowsHaveTheirArityFlagsAndKeys) {
    // Columns are name, arity, flags, first key, last key and step. A step of 2, as in mset, picks
    // positions 1, 3, 5 and skips the values between them; three zeros stand for a row without
    // fixed keys.
    const RowCase cases[] = {
        {"get", 2, R | F | CMD_ASYNC_OK | CMD_CATEGORY_STRING, 1, 1, 1},
        {"mget", -2, R | F | CMD_ASYNC_OK | CMD_CATEGORY_STRING, 1, -1, 1},
        {"set", -3, W | CMD_USE_MEMORY | CMD_CATEGORY_STRING | S, 1, 1, 1},
        {"mset", -3, W | CMD_USE_MEMORY | CMD_CATEGORY_STRING | S, 1, -1, 2},
        {"brpop", -3, W | CMD_NO_SCRIPT | CMD_CATEGORY_LIST | CMD_CATEGORY_BLOCKING | S, 1, -2, 1},
        {"sort", -2,
         W | CMD_USE_MEMORY | CMD_CATEGORY_LIST | CMD_CATEGORY_SET | CMD_CATEGORY_SORTEDSET |
             CMD_CATEGORY_DANGEROUS | S,
         1, 1, 1},
        {"eval", -3, CMD_NO_SCRIPT | CMD_NO_MONITOR | CMD_MAY_REPLICATE | CMD_CATEGORY_SCRIPTING | S, 0, 0, 0},
        {"migrate", -6, W | CMD_RANDOM | CMD_CATEGORY_KEYSPACE | CMD_CATEGORY_DANGEROUS | S, 3, 3, 1},
        {"object", -2, R | CMD_RANDOM | CMD_CATEGORY_KEYSPACE | S, 2, 2, 1},
        {"memory", -2, R | CMD_RANDOM | S, 0, 0, 0},
        {"auth", -2,
         CMD_NO_AUTH | CMD_NO_SCRIPT | CMD_OK_LOADING | CMD_OK_STALE | F | CMD_CATEGORY_CONNECTION, 0, 0, 0},
        {"ping", -1, CMD_OK_STALE | CMD_OK_LOADING | F | CMD_CATEGORY_CONNECTION | CMD_CATEGORY_REPLICATION, 0, 0,
         0},
        {"replping", -1, CMD_OK_STALE | F | CMD_CATEGORY_CONNECTION | CMD_CATEGORY_REPLICATION, 0, 0, 0},
        {"shutdown", -1, A | CMD_NO_SCRIPT | CMD_OK_LOADING | CMD_OK_STALE | CMD_NOPROP | S, 0, 0, 0},
        {"exec", 1, CMD_NO_SCRIPT | CMD_NO_SLOWLOG | CMD_OK_LOADING | CMD_OK_STALE | CMD_CATEGORY_TRANSACTION | S, 0,
         0, 0},
        {"rreplay", -3, R | F | CMD_NOPROP | CMD_OK_STALE, 0, 0, 0},
        {"tamzo.cron", -5, W | CMD_USE_MEMORY | S, 1, 1, 1},
        {"tamzo.hrename", 4, W | F | CMD_CATEGORY_HASH, 1, 1, 1},
        {"tamzo.nhset", -3, W | CMD_USE_MEMORY | F | CMD_CATEGORY_HASH, 1, 1, 1},
        {"TAMZO.MVCCRESTORE", 5, W | CMD_USE_MEMORY | CMD_CATEGORY_KEYSPACE | CMD_CATEGORY_DANGEROUS | S, 1, 1, 1},
        {"lfence", 1, R | CMD_RANDOM | CMD_OK_STALE | S, 0, 0, 0},
        {"debug", -2, A | CMD_NO_SCRIPT | CMD_OK_LOADING | CMD_OK_STALE | S, 0, 0, 0},
        {"acl", -2, A | CMD_NO_SCRIPT | CMD_OK_LOADING | CMD_OK_STALE | S, 0, 0, 0},
        {"monitor", 1, A | CMD_NO_SCRIPT | CMD_OK_LOADING | CMD_OK_STALE | S, 0, 0, 0},
        {"slowlog", -2, A | CMD_RANDOM | CMD_OK_LOADING | CMD_OK_STALE | S, 0, 0, 0},
        {"latency", -2, A | CMD_RANDOM | CMD_OK_LOADING | CMD_OK_STALE | S, 0, 0, 0},
        {"config", -2, A | CMD_NO_SCRIPT | CMD_OK_LOADING | CMD_OK_STALE | S, 0, 0, 0},
        {"lastsave", 1, CMD_RANDOM | F | CMD_OK_LOADING | CMD_OK_STALE | CMD_CATEGORY_ADMIN | CMD_CATEGORY_DANGEROUS,
         0, 0, 0},
        {"restore-asking", -4,
         W | CMD_USE_MEMORY | CMD_CLUSTER_ASKING | CMD_CATEGORY_KEYSPACE | CMD_CATEGORY_DANGEROUS | S, 1, 1, 1},
        {"smembers", 2, R | CMD_TO_SORT | CMD_CATEGORY_SET | S, 1, 1, 1},
        // The destination is a key too: ACL key patterns and slot routing must see it.
        {"copy", -3, W | CMD_USE_MEMORY | CMD_CATEGORY_KEYSPACE | S, 1, 2, 1},
        {"geosearchstore", -8, W | CMD_USE_MEMORY | CMD_CATEGORY_GEO | S, 1, 2, 1},
        {"bitop", -4, W | CMD_USE_MEMORY | CMD_CATEGORY_BITMAP | S, 2, -1, 1},
        {"blmove", 6, W | CMD_USE_MEMORY | CMD_NO_SCRIPT | CMD_CATEGORY_LIST | CMD_CATEGORY_BLOCKING | S, 1, 2, 1},
        {"bzpopmin", -3, W | CMD_NO_SCRIPT | F | CMD_CATEGORY_SORTEDSET | CMD_CATEGORY_BLOCKING, 1, -2, 1},
        {"xreadgroup", -7, W | CMD_CATEGORY_STREAM | CMD_CATEGORY_BLOCKING | S, 0, 0, 0},
        {"pfdebug", -3, A | W | CMD_USE_MEMORY | CMD_CATEGORY_HYPERLOGLOG | S, 2, 2, 1},
        {"publish", 3, CMD_PUB_SUB | CMD_CATEGORY_PUBSUB | CMD_OK_LOADING | CMD_OK_STALE | F | CMD_MAY_REPLICATE, 0, 0,
         0},
    };
    for (const RowCase &rc : cases) {
        const quarvCommand *c = row(rc.name);
        // Stops the test on a missing row, since the checks below dereference it.
        ASSERT_NE(c, nullptr) << rc.name;
        // The lookup ignores case, so this exact comparison is what pins the stored spelling, such
        // as the capitals of TAMZO.MVCCRESTORE.
        EXPECT_STREQ(c->name, rc.name);
        EXPECT_EQ(c->arity, rc.arity) << rc.name;
        // Compares the whole flag word, so a surplus bit fails the test as well as a missing one.
        EXPECT_EQ(c->flags, rc.flags) << rc.name;
        EXPECT_EQ(c->firstkey, rc.first) << rc.name;
        EXPECT_EQ(c->lastkey, rc.last) << rc.name;
        EXPECT_EQ(c->keystep, rc.step) << rc.name;
    }
}

// Aliases share a handler but are separate rows: ACL ids, statistics and COMMAND INFO tell
// them apart, and each keeps its own arity.
TEST_F(CommandTable, AliasRowsAreSeparateRows) {
    EXPECT_NE(row("expdel"), row("del"));
    EXPECT_NE(row("substr"), row("getrange"));
    EXPECT_NE(row("smembers")->arity, row("sinter")->arity);
    // 3 asks for exactly three words, while -3 accepts three or more, so the two aliases differ in
    // which calls they let through.
    EXPECT_EQ(row("slaveof")->arity, 3);
    EXPECT_EQ(row("replicaof")->arity, -3);
}

TEST_F(CommandTable, LookupIgnoresCase) {
    quarvCommand *get = lookupCommandByCStringIn(commands, "get");
    ASSERT_NE(get, nullptr);
    // Pointer equality shows that the other spelling finds the same row and not merely one with
    // the same name.
    EXPECT_EQ(lookupCommandByCStringIn(commands, "GET"), get);
    EXPECT_EQ(lookupCommandByCStringIn(commands, "Get"), get);
    // The table spells this name in capitals, so both the stored key and the requested name have
    // to be folded.
    EXPECT_EQ(lookupCommandByCStringIn(commands, "tamzo.mvccrestore"), row("TAMZO.MVCCRESTORE"));
    EXPECT_EQ(lookupCommandByCStringIn(commands, "nosuchcommand"), nullptr);
    EXPECT_EQ(lookupCommandByCStringIn(commands, ""), nullptr);
}

// Renaming works on `commands` only: the original name stays resolvable for argument
// rewriting, and statistics resets reach the row through its new name only.
TEST_F(CommandTable, CommandIdsSkipTheFutureCommandsBit) {
    // Ask for fresh names until 1022 is handed out; the next one must be 1024.
    unsigned long id = 0;
    // The counter j just makes the names distinct. A known name gets its old id back, so the loop
    // does not depend on which ids are taken at the start: if 236 were the next free id,
    // idtest-786 would receive 1022.
    for (int j = 0; id < USER_COMMAND_FUTURE_BIT - 1; j++)
        id = ACLGetCommandID(("idtest-" + std::to_string(j)).c_str());
    // The loop also ends when an id jumps past the wanted value, so the exact value is checked
    // before the next name is tried.
    ASSERT_EQ(id, static_cast<unsigned long>(USER_COMMAND_FUTURE_BIT - 1));
    EXPECT_EQ(ACLGetCommandID("idtest-next"), static_cast<unsigned long>(USER_COMMAND_BITS_COUNT));
    // The same name in capitals must return the id just given out and not use up another one.
    EXPECT_EQ(ACLGetCommandID("IDTEST-NEXT"), static_cast<unsigned long>(USER_COMMAND_BITS_COUNT));
    EXPECT_EQ(ACLGetCommandID("GET"), static_cast<unsigned long>(row("get")->id));
}

TEST(CommandTableRename, RenamedAndRemovedNames) {
    dict *commands = dictCreate(&caseTableType, nullptr);
    dict *orig = dictCreate(&caseTableType, nullptr);
    populateCommandTable(commands, orig);

    // Both rows are fetched from `orig` before the deletions, to have pointers to compare with
    // afterwards.
    quarvCommand *get = lookupCommandByCStringIn(orig, "get");
    quarvCommand *set = lookupCommandByCStringIn(orig, "set");
    sds getName = sdsnew("get");
    sds setName = sdsnew("set");
    sds newName = sdsnew("myget");
    ASSERT_EQ(dictDelete(commands, getName), DICT_OK);
    // A rename is a delete followed by an add of the same row under a new key. The dictionary
    // takes over the key, so it gets a copy and newName stays usable for the lookups below.
    ASSERT_EQ(dictAdd(commands, sdsdup(newName), get), DICT_OK);
    ASSERT_EQ(dictDelete(commands, setName), DICT_OK);  // renamed to the empty name

    // lookupCommandIn consults one dictionary, so the old name is gone there.
    // lookupCommandOrOriginalIn falls back to `orig` and still finds the row under either name,
    // and even finds `set`, which has no name left in `commands`.
    EXPECT_EQ(lookupCommandIn(commands, getName), nullptr);
    EXPECT_EQ(lookupCommandIn(commands, newName), get);
    EXPECT_EQ(lookupCommandOrOriginalIn(commands, orig, getName), get);
    EXPECT_EQ(lookupCommandOrOriginalIn(commands, orig, newName), get);
    EXPECT_EQ(lookupCommandOrOriginalIn(commands, orig, setName), set);

    get->calls = 5;
    get->microseconds = 7;
    get->rejected_calls = 1;
    get->failed_calls = 2;
    set->calls = 3;
    // The reset reaches rows through `commands`: `get` is still there as "myget" and is cleared,
    // while `set` is not there and keeps its 3 calls.
    resetCommandTableStats(commands);
    EXPECT_EQ(get->calls, 0);
    EXPECT_EQ(get->microseconds, 0);
    EXPECT_EQ(get->rejected_calls, 0);
    EXPECT_EQ(get->failed_calls, 0);
    EXPECT_EQ(set->calls, 3);
    // The row is global and outlives these dictionaries, so the counter is cleared by hand.
    set->calls = 0;

    // These names served as lookup arguments and still belong to the test; dictDelete freed the
    // dictionary's own keys, not these.
    sdsfree(getName);
    sdsfree(setName);
    sdsfree(newName);
    dictRelease(commands);
    dictRelease(orig);
}

// One flag text with the expected return value, 0 or -1. The flags field is compared for a return
// of 0 and ignored otherwise.
struct ParseCase {
    const char *text;
    int ret;
    uint64_t flags;
};

TEST(CommandFlagParsing, WordsAddTheirBitsAndImplicitCategories) {
    // Words are matched whole and without regard to case. A text that sets no fast category gains
    // the slow one, even an empty text, while "@fast" alone is enough to prevent that. "write
    // readonly" fails because the known word is "read-only", and the open quote fails because the
    // text cannot be split into words.
    const ParseCase cases[] = {
        {"admin", 0, CMD_ADMIN | CMD_CATEGORY_ADMIN | CMD_CATEGORY_DANGEROUS | CMD_CATEGORY_SLOW},
        {"write", 0, CMD_WRITE | CMD_CATEGORY_WRITE | CMD_CATEGORY_SLOW},
        {"read-only fast", 0, CMD_READONLY | CMD_CATEGORY_READ | CMD_FAST | CMD_CATEGORY_FAST},
        {"pub-sub", 0, CMD_PUB_SUB | CMD_CATEGORY_PUBSUB | CMD_CATEGORY_SLOW},
        {"noprop async", 0, CMD_NOPROP | CMD_ASYNC_OK | CMD_CATEGORY_SLOW},
        {"WRITE Use-Memory @String", 0, CMD_WRITE | CMD_CATEGORY_WRITE | CMD_USE_MEMORY | CMD_CATEGORY_STRING |
                                            CMD_CATEGORY_SLOW},
        // A category word names only the category, not the command flag of the same name.
        {"@write @fast", 0, CMD_CATEGORY_WRITE | CMD_CATEGORY_FAST},
        {"  fast   ", 0, CMD_FAST | CMD_CATEGORY_FAST},
        {"", 0, CMD_CATEGORY_SLOW},
        {"write readonly", -1, 0},
        {"@nosuch", -1, 0},
        {"@", -1, 0},
        {"fast \"unterminated", -1, 0},
    };
    for (const ParseCase &pc : cases) {
        // A fresh row for each case, so bits from one text cannot leak into the next.
        quarvCommand c{"x", nullptr, 1, pc.text};
        EXPECT_EQ(populateCommandTableParseFlags(&c, pc.text), pc.ret) << pc.text;
        if (pc.ret == 0) {
            EXPECT_EQ(c.flags, pc.flags) << pc.text;
        }
    }
}

TEST(CommandFlagParsing, CategoriesCoverBits18To39InOrder) {
    std::set<std::string> names;
    for (size_t j = 0; j < ACL_CATEGORY_COUNT; j++) {
        // Ties the table index to the bit number: entry 0 is bit 18 and entry 21 is bit 39. The
        // constant must be 64 bits wide, because the shift goes past bit 31.
        EXPECT_EQ(ACLCommandCategories[j].flag, 1ULL << (18 + j)) << ACLCommandCategories[j].name;
        names.insert(ACLCommandCategories[j].name);
    }
    // The set drops repeated names, so an equal size means that the names are distinct.
    EXPECT_EQ(names.size(), ACL_CATEGORY_COUNT);
    EXPECT_EQ(ACLGetCommandCategoryFlagByName("SortedSet"), CMD_CATEGORY_SORTEDSET);
    EXPECT_EQ(ACLGetCommandCategoryFlagByName("replication"), CMD_CATEGORY_REPLICATION);
    // 0 is the answer for a name that is no single category, as "all" is.
    EXPECT_EQ(ACLGetCommandCategoryFlagByName("all"), 0u);
}

// The counts include the command name. A positive arity must match exactly and a negative one
// gives the minimum, so -3 takes 3 or 40 words but not 2, and -1 takes the bare name.
TEST(CommandArity, ExactAndMinimumCounts) {
    quarvCommand exact{"e", nullptr, 2, ""};
    quarvCommand atLeast{"m", nullptr, -3, ""};
    quarvCommand any{"a", nullptr, -1, ""};
    EXPECT_FALSE(commandArityFits(&exact, 1));
    EXPECT_TRUE(commandArityFits(&exact, 2));
    EXPECT_FALSE(commandArityFits(&exact, 3));
    EXPECT_FALSE(commandArityFits(&atLeast, 2));
    EXPECT_TRUE(commandArityFits(&atLeast, 3));
    EXPECT_TRUE(commandArityFits(&atLeast, 40));
    EXPECT_TRUE(commandArityFits(&any, 1));
}

TEST(CommandMovableKeys, ModuleRowsAnswerByTheirFlag) {
    // Has no captures, so that it converts to the plain function pointer getkeys_proc holds. It
    // reports no keys; the checks depend on its presence.
    auto proxy = [](quarvCommand *, quarvObject **, int, getKeysResult *) { return 0; };
    quarvCommand builtin{"b", nullptr, -2, ""};
    EXPECT_FALSE(commandHasMovableKeys(&builtin));
    // For a command that is not from a module, having a key-extraction function is enough to count
    // as movable.
    builtin.getkeys_proc = proxy;
    EXPECT_TRUE(commandHasMovableKeys(&builtin));
    // A module row always carries the proxy; only the keys-callback flag makes it movable.
    quarvCommand module{"m", nullptr, -1, ""};
    module.flags = CMD_MODULE_COMMAND;
    module.getkeys_proc = proxy;
    EXPECT_FALSE(commandHasMovableKeys(&module));
    module.flags |= CMD_MODULE_KEYS_CALLBACK;
    EXPECT_TRUE(commandHasMovableKeys(&module));
}

// Runs inside EXPECT_DEATH, where population is expected to end the process, so nothing follows
// that call.
void populateScratchTable(quarvCommand *rows, size_t count) {
    dict *a = dictCreate(&caseTableType, nullptr);
    dict *b = dictCreate(&caseTableType, nullptr);
    populateCommandTableRows(rows, count, a, b);
}

TEST(CommandTableDeath, UnknownFlagWordPanics) {
    // This style starts the test binary anew for the child instead of continuing from a bare fork,
    // which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // "fastest" begins with the known word "fast", so the case also shows that a prefix match is
    // not accepted.
    static quarvCommand rows[] = {{"bad", nullptr, 1, "write fastest"}};
    EXPECT_DEATH(populateScratchTable(rows, 1), "Unsupported command flag");
}

TEST(CommandTableDeath, DuplicateNameIgnoringCaseFailsAssertion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The two names are the same key to caseCompare, so adding the second row fails.
    static quarvCommand rows[] = {{"dup", nullptr, 1, "fast"}, {"DUP", nullptr, 1, "fast"}};
    // Matches the source text of the assertion, so renaming those variables in the populating code
    // requires a change here too.
    EXPECT_DEATH(populateScratchTable(rows, 2), "retval1 == DICT_OK && retval2 == DICT_OK");
}

}  // namespace
