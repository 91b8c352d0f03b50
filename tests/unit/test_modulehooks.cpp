// Where the rooms below the module system reach it: every keyspace notification, the command
// filters before a command is looked up, HELLO's list of modules and each accepted client.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "module.h"
#include "modulehooks.h"
#include "notify.h"
#include "replies.h"
#include "server.h"
#include "server_test_support.h"

namespace {

// What the recording hooks heard, one line each.
std::vector<std::string> &heard() {
    // Built on first use and kept for the life of the process, so lines from an earlier test would
    // remain if the fixtures did not clear it in SetUp.
    static std::vector<std::string> log;
    return log;
}

client *g_connected = nullptr;
// Recorded while the hook runs. A lookup made after the accept had finished could not tell whether
// the client was linked before or after its announcement.
bool g_fLinkedWhenConnected = false;

void recordConnected(client *c) {
    g_connected = c;
    g_fLinkedWhenConnected = lookupClientByID(c->id) == c;
    heard().push_back("connected");
}

void recordKeyspaceEvent(int type, const char *event, qobj *key, int dbid) {
    heard().push_back("keyspace " + std::to_string(type) + " " + event + " " + objectText(key) + " " +
                      std::to_string(dbid));
}

// Turns the made-up command RENAMED into PING; notes every command it sees.
void renamingFilter(client *c) {
    // The name is copied and logged before argv[0] is released, so the log shows what the client
    // sent, RENAMED, and not the PING put in its place.
    const std::string name = objectText(c->argv[0]);
    heard().push_back("filter " + name);
    if (name == "RENAMED") {
        // The slot holds one reference: the old name's is dropped here, and the new object's first
        // reference takes its place.
        decrRefCount(c->argv[0]);
        c->argv[0] = createStringObject("PING", 4);
    }
}

void replyOneModule(client *c) {
    // The length must match the elements that follow. One element, "m", makes the reply *1, $1, m,
    // which the HELLO test looks for.
    addReplyArrayLen(c, 1);
    addReplyBulkCString(c, "m");
}

// The renaming filter is always there.
bool filterRegistered() { return true; }

void ignoreServerEvent(uint64_t, int, void *) {}
void ignoreLoadingProgress(int) {}

const moduleHooks recordingHooks = {
    .clientConnected = recordConnected,
    .keyspaceEvent = recordKeyspaceEvent,
    .filterCommand = renamingFilter,
    .addReplyLoadedModules = replyOneModule,
    .hasCommandFilters = filterRegistered,
    .blockedClientMayTimeout = [](client *) { return 1; },
    .blockedClientTimedOut = [](client *) {},
    .blockedClientEnded = [](client *) {},
    .tryServeBlockedOnKey = [](client *, qobj *) { return 0; },
    .hasKeyMissSubscribers = filterRegistered,
    .serverEvent = ignoreServerEvent,
    .loadingProgress = ignoreLoadingProgress,
    .allDatatypesHandleErrors = moduleAllDatatypesHandleErrors,
    .copyValueOrReply = [](client *, qobj *, qobj *, const moduleValue *) -> qobj * { return nullptr; },
};

class ModuleHooksTest : public KeyspaceTest {
protected:
    // The hooks go in after the base fixture is up, and the log is emptied last, so a test sees
    // only what its own body causes.
    void SetUp() override {
        KeyspaceTest::SetUp();
        setModuleHooks(recordingHooks);
        heard().clear();
    }
    // The service hooks return before the base fixture is taken down, so events raised by that
    // cleanup no longer reach the recorder.
    void TearDown() override {
        setModuleHooks(moduleServiceHooks);
        KeyspaceTest::TearDown();
    }
};

TEST_F(ModuleHooksTest, EveryKeyspaceNotificationReachesModulesWhateverTheConfiguration) {
    const int saved = g_pserver->notify_keyspace_events;
    // Flags of 0 turn off notifications to subscribers, yet the hook must hear the event in both
    // passes. The log is emptied in each pass, so the comparison also shows that the event came
    // exactly once.
    for (int flags : {0, NOTIFY_KEYSPACE | NOTIFY_KEYEVENT | NOTIFY_ALL}) {
        SCOPED_TRACE(flags);
        g_pserver->notify_keyspace_events = flags;
        heard().clear();
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", str("gone"), 3);
        EXPECT_EQ(heard(), (std::vector<std::string>{"keyspace " + std::to_string(NOTIFY_GENERIC) + " del gone 3"}));
    }
    g_pserver->notify_keyspace_events = saved;
}

TEST_F(ModuleHooksTest, FiltersSeeEachCommandBeforeItIsLookedUp) {
    client *c = fake();
    // No command is called RENAMED, so +PONG can only come back if the filter changed argv[0]
    // before the lookup.
    EXPECT_EQ(run(c, {"RENAMED"}), "+PONG\r\n");
    EXPECT_EQ(run(c, {"SET", "k", "v"}), "+OK\r\n");
    // The order matters too: the filter hears SET before the command runs and raises its own "set"
    // event.
    EXPECT_EQ(heard(), (std::vector<std::string>{"filter RENAMED", "filter SET",
                                                 "keyspace " + std::to_string(NOTIFY_STRING) + " set k 0"}));
}

TEST_F(ModuleHooksTest, HelloEndsWithTheModulesTheHookLists) {
    const std::string out = run(fake(), {"HELLO"});
    const std::string tail = "$7\r\nmodules\r\n*1\r\n$1\r\nm\r\n";
    // A reply shorter than the tail would make the subtraction below wrap around and substr throw,
    // so the test stops here first.
    ASSERT_GE(out.size(), tail.size()) << out;
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
}

class ModuleHooksAcceptTest : public ServerTest {
protected:
    ModuleHooksAcceptTest() : ServerTest(false) {}
    void SetUp() override {
        ServerTest::SetUp();
        setModuleHooks(recordingHooks);
        heard().clear();
        // The pointer outlives a test, and a stale one would satisfy the null check in the test
        // body.
        g_connected = nullptr;
    }
    void TearDown() override {
        setModuleHooks(moduleServiceHooks);
        ServerTest::TearDown();
    }
};

TEST_F(ModuleHooksAcceptTest, AnAcceptedClientIsAnnouncedOnceLinked) {
    const long long before = g_pserver->stat_numconnections;
    const int peer = acceptUnixClient();
    ASSERT_NE(peer, -1);
    EXPECT_EQ(heard(), std::vector<std::string>{"connected"});
    ASSERT_NE(g_connected, nullptr);
    EXPECT_TRUE(g_fLinkedWhenConnected);
    EXPECT_EQ(g_pserver->stat_numconnections, before + 1);
    // The test frees the client itself and holds the global lock while it does. Its own end of the
    // socket is closed separately.
    aeAcquireLock();
    freeClient(g_connected);
    aeReleaseLock();
    close(peer);
}

}  // namespace
