// The cluster manager's model: node addresses, CLUSTER NODES parsing with its refusals, the
// printed forms, the configuration signature, the log colours, the reshard table and the
// rebalance balances.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "cli_cluster.h"
#include "cli_cluster_tools.h"
#include "cli_options.h"
#include "quarv-cli-cpphelper.h"

namespace {

// Stand for node ids: 40 characters long, as in CLUSTER NODES, and easy to tell apart in a failure
// message.
const std::string A(40, 'a'), B(40, 'b'), C(40, 'c');

// The split has to start from the end, because an IPv6 address has colons of its own: "::1:7000"
// must give "::1" and 7000.
TEST(ClusterNodeAddress, SplitsAtTheLastColonAndAt) {
    struct Case {
        const char *addr;
        int ok;
        const char *ip;
        int port;
        int bus;
    } cases[] = {
        {"127.0.0.1:7000", 1, "127.0.0.1", 7000, -1},
        {"127.0.0.1:7000@17000", 1, "127.0.0.1", 7000, 17000},
        {"::1:7000", 1, "::1", 7000, -1},  // IPv6: the last colon
        {"localhost", 0, nullptr, 0, -1},
    };
    for (const Case &c : cases) {
        // The parser takes a writable char pointer, so each case works on its own copy, which is
        // still alive when ip is compared.
        std::string buf = c.addr;
        char *ip = nullptr;
        // An address without "@" is expected to give a bus port of -1, the value bus starts with.
        int port = 0, bus = -1;
        ASSERT_EQ(parseClusterNodeAddress(buf.data(), &ip, &port, &bus), c.ok) << c.addr;
        // A refused address has no parts to compare.
        if (!c.ok) continue;
        EXPECT_STREQ(ip, c.ip) << c.addr;
        EXPECT_EQ(port, c.port) << c.addr;
        EXPECT_EQ(bus, c.bus) << c.addr;
    }
}

// The host comes either as one "ip:port" argument or as two separate ones, and both must give the
// same result. A single argument without a port is refused, and so is port 0.
TEST(ClusterNodeAddress, HostFromOneOrTwoArguments) {
    std::string one = "10.0.0.1:6380", host = "10.0.0.1", port = "6380", noport = "10.0.0.1", zero = "h:0";
    char *ip = nullptr;
    int p = 0;
    char *a1[] = {one.data()};
    ASSERT_EQ(getClusterHostFromCmdArgs(1, a1, &ip, &p), 1);
    // Joined again so that one comparison covers both the host and the port.
    EXPECT_EQ(std::string(ip) + ":" + std::to_string(p), "10.0.0.1:6380");
    char *a2[] = {host.data(), port.data()};
    ASSERT_EQ(getClusterHostFromCmdArgs(2, a2, &ip, &p), 1);
    EXPECT_EQ(std::string(ip) + ":" + std::to_string(p), "10.0.0.1:6380");
    char *a3[] = {noport.data()};
    EXPECT_EQ(getClusterHostFromCmdArgs(1, a3, &ip, &p), 0);
    char *a4[] = {zero.data()};
    EXPECT_EQ(getClusterHostFromCmdArgs(1, a4, &ip, &p), 0);
}

// Builds one line of CLUSTER NODES with fixed values: ping sent 0, pong received 1700000000000,
// epoch 7 and a connected link. tail brings its own leading space, so an empty tail ends the line
// right after "connected", as for a node without slots.
std::string line(const std::string &id, const std::string &addr, const std::string &flags,
                 const std::string &master, const std::string &tail) {
    return id + " " + addr + " " + flags + " " + master + " 0 1700000000000 7 connected" + tail + "\n";
}

// The node's own line comes second here, so it has to be found by its "myself" flag and not by its
// position.
TEST(ClusterNodesParse, OwnLineSlotsAndOpenSlots) {
    clusterManagerNode node("127.0.0.1", 7000);
    std::string text = line(B, "127.0.0.1:7001@17001", "master", "-", " 5461-10922") +
                       line(A, "127.0.0.1:7000@17000", "myself,master", "-",
                            " 0-2 7 [7->-" + B + "] [8-<-" + C + "] [9]");
    ASSERT_EQ(clusterManagerParseNodes(&node, text.c_str(), 0), 1);
    EXPECT_EQ(node.name, A);
    EXPECT_TRUE(node.flags & CLUSTER_MANAGER_FLAG_MYSELF);
    // This and the next value are the fixed fields that line() writes.
    EXPECT_EQ(node.current_epoch, 7u);
    EXPECT_EQ(node.ping_recv, 1700000000000LL);
    // 0-2 gives 3 slots and 7 gives 1. The bracketed entries mark open slots and add nothing.
    EXPECT_EQ(node.slots_count, 4);
    EXPECT_EQ(clusterManagerNodeSlotsString(&node), "[0-2],[7]");
    // "[7->-id]" is a slot on its way out and "[8-<-id]" one on its way in. "[9]" has no arrow and
    // must end up in neither list, hence exactly one entry in each.
    ASSERT_EQ(node.migrating.size(), 1u);
    EXPECT_EQ(node.migrating[0].slot, 7);
    EXPECT_EQ(node.migrating[0].node_id, B);
    ASSERT_EQ(node.importing.size(), 1u);
    EXPECT_EQ(node.importing[0].slot, 8);
    EXPECT_EQ(node.importing[0].node_id, C);
    EXPECT_TRUE(node.friends.empty());  // without GETFRIENDS other lines are skipped
    // The line said "myself,master"; the printed form leaves "myself" out.
    EXPECT_EQ(clusterManagerNodeFlagString(&node), "master");
}

// The own line is not among the friends, so three lines give two of them, in the order of the
// text. A node without a known address, written ":0@0", is accepted with port 0.
TEST(ClusterNodesParse, FriendsCarryTheirAddressFlagsAndMaster) {
    clusterManagerNode node("127.0.0.1", 7000);
    std::string text = line(A, "127.0.0.1:7000@17000", "myself,master", "-", " 0-16383") +
                       line(B, "127.0.0.1:7001@17001", "slave,fail", A, "") +
                       line(C, ":0@0", "master,noaddr", "-", "");
    ASSERT_EQ(clusterManagerParseNodes(&node, text.c_str(), CLUSTER_MANAGER_OPT_GETFRIENDS), 1);
    ASSERT_EQ(node.friends.size(), 2u);
    const clusterManagerNode &b = *node.friends[0];
    EXPECT_EQ(b.ip, "127.0.0.1");
    EXPECT_EQ(b.port, 7001);
    EXPECT_EQ(b.name, B);
    EXPECT_EQ(b.replicate, A);
    // Compared as a whole, so a stray extra flag fails too. FRIEND does not come from the text;
    // the parser adds it to the two flags the line names.
    EXPECT_EQ(b.flags, CLUSTER_MANAGER_FLAG_FRIEND | CLUSTER_MANAGER_FLAG_SLAVE | CLUSTER_MANAGER_FLAG_FAIL);
    const clusterManagerNode &c = *node.friends[1];
    EXPECT_EQ(c.port, 0);
    EXPECT_TRUE(c.flags & CLUSTER_MANAGER_FLAG_NOADDR);
    // A master field of "-" means that there is no master, and must not be stored as a name.
    EXPECT_TRUE(c.replicate.empty());
}

// Slots run from 0 to 16383, so 16383 is the last number accepted, and one bad number refuses the
// whole text. The slot count matters only for the cases that are accepted.
TEST(ClusterNodesParse, EdgesOfTheText) {
    struct Case {
        const char *what;
        std::string text;
        int ok;
        int slots;
    } cases[] = {
        // A last line without its newline is not read: the earlier own line stands.
        {"unended last line", line(A, "h:1@2", "myself,master", "-", " 0-9") + B + " h:2@3 master - 0 0 1 connected 1",
         1, 10},
        {"unended own line", A + " h:1@2 myself,master - 0 0 1 connected 0-9", 1, 0},
        {"two fields", A + " h:1@2\n", 0, 0},
        // A node without slots ends with its link state, which no space follows.
        {"no slots", A + " h:1@2 myself,master - 0 0 1 connected\n", 1, 0},
        {"slot 16383", line(A, "h:1@2", "myself,master", "-", " 16383"), 1, 1},
        {"slot 16384", line(A, "h:1@2", "myself,master", "-", " 16384"), 0, 0},
        {"range past the end", line(A, "h:1@2", "myself,master", "-", " 16000-16384"), 0, 0},
        {"reversed range", line(A, "h:1@2", "myself,master", "-", " 10-5"), 0, 0},
        {"not a number", line(A, "h:1@2", "myself,master", "-", " x"), 0, 0},
        {"open slot out of range", line(A, "h:1@2", "myself,master", "-", " [20000->-" + B + "]"), 0, 0},
    };
    for (const Case &c : cases) {
        // A new node for each case, so slots of one text do not carry over into the next count.
        clusterManagerNode node("h", 1);
        EXPECT_EQ(clusterManagerParseNodes(&node, c.text.c_str(), CLUSTER_MANAGER_OPT_GETFRIENDS), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(node.slots_count, c.slots) << c.what;
        }
    }
}

// The second line's address has no colon. It fails the parse only when friends are asked for, as
// only then is that address split.
TEST(ClusterNodesParse, FriendWithoutPortFails) {
    clusterManagerNode node("h", 1);
    std::string text = line(A, "h:1@2", "myself,master", "-", "") + line(B, "nocolon", "master", "-", "");
    EXPECT_EQ(clusterManagerParseNodes(&node, text.c_str(), CLUSTER_MANAGER_OPT_GETFRIENDS), 0);
    // Without friends the line is never looked at.
    clusterManagerNode alone("h", 1);
    EXPECT_EQ(clusterManagerParseNodes(&alone, text.c_str(), 0), 1);
}

// The nodes are filled by hand instead of parsed, so the test depends on the printing alone.
// slots_count has to be set along with slots, since it is a field of its own.
TEST(ClusterNodePrint, MasterReplicaAndPlannedReplica) {
    clusterManagerNode m("127.0.0.1", 7000);
    m.name = A;
    m.flags_str = {"myself", "master"};
    // Covers a run, which prints as "[0-2]", a lone slot, and the last slot, where a run has to be
    // closed by the end of the table.
    for (int s : {0, 1, 2, 5, 16383}) m.slots[s] = 1;
    m.slots_count = 5;
    m.replicas_count = 2;
    EXPECT_EQ(clusterManagerNodeInfo(&m, 0),
              "M: " + A + " 127.0.0.1:7000\n   slots:[0-2],[5],[16383] (5 slots) master\n   2 additional replica(s)");

    clusterManagerNode r("127.0.0.1", 7001);
    r.name = B;
    r.flags = CLUSTER_MANAGER_FLAG_SLAVE;
    r.flags_str = {"slave"};
    r.replicate = A;
    // The indent of 2 is added in front of every line, not just the first.
    EXPECT_EQ(clusterManagerNodeInfo(&r, 2),
              "  S: " + B + " 127.0.0.1:7001\n     slots: (0 slots) slave\n     replicates " + A);
    // A replica marked dirty prints without its slots line.
    r.dirty = 1;
    EXPECT_EQ(clusterManagerNodeInfo(&r, 0), "S: " + B + " 127.0.0.1:7001\n   replicates " + A);
}

// Both texts describe the same layout as seen from two nodes: the lines, the slot ranges and the
// "myself" flag change places, and only one text has an open slot. The signature must be the same
// for both, and the replica, which has no slots, does not appear in it.
TEST(ClusterConfigSignature, IgnoresOrderAndOpenSlots) {
    std::string one = line(A, "h:1@2", "myself,master", "-", " 0-99 200 [5->-" + B + "]") +
                      line(B, "h:2@3", "master", "-", " 100-199") + line(C, "h:3@4", "slave", A, "");
    std::string two = line(B, "h:2@3", "myself,master", "-", " 100-199") +
                      line(A, "h:1@2", "master", "-", " 200 0-99") + line(C, "h:3@4", "slave", A, "");
    std::string sig = clusterManagerConfigSignature(one.c_str());
    EXPECT_EQ(sig, A + ":0-99,200|" + B + ":100-199");
    EXPECT_EQ(clusterManagerConfigSignature(two.c_str()), sig);
    // Slot 100 moves from B to A. The same slots are covered in total, but the owner has changed,
    // so the signature must differ.
    std::string moved = line(A, "h:1@2", "myself,master", "-", " 0-100 200") + line(B, "h:2@3", "master", "-", " 101-199");
    EXPECT_NE(clusterManagerConfigSignature(moved.c_str()), sig);
    // No slots anywhere, or only open ones: no signature.
    std::string none = line(A, "h:1@2", "myself,master", "-", " [5->-" + B + "]") + line(B, "h:2@3", "master", "-", "");
    EXPECT_EQ(clusterManagerConfigSignature(none.c_str()), "");
}

// Returns what clusterManagerLog prints for one message. The colour bit lives in the global
// config, so the flags are saved first and put back at the end; otherwise the setting would leak
// into later tests.
std::string logged(int level, bool color) {
    int saved = config.cluster_manager_command.flags;
    if (color)
        config.cluster_manager_command.flags |= CLUSTER_MANAGER_CMD_FLAG_COLOR;
    else
        config.cluster_manager_command.flags &= ~CLUSTER_MANAGER_CMD_FLAG_COLOR;
    testing::internal::CaptureStdout();
    clusterManagerLog(level, "x%d\n", 1);
    // The message may still sit in the stdio buffer, so it is flushed before the captured text is
    // fetched.
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    config.cluster_manager_command.flags = saved;
    return out;
}

TEST(ClusterManagerLog, ColourByLevelOnlyWithTheColourBit) {
    // Without the colour bit even an error comes out as plain text, with no reset code at its end.
    EXPECT_EQ(logged(CLUSTER_MANAGER_LOG_LVL_ERR, false), "x1\n");
    // Level 0 stands for a level without a colour of its own, which still gets the "0m" code in
    // front and the reset behind.
    struct Case {
        int level;
        const char *code;
    } cases[] = {{CLUSTER_MANAGER_LOG_LVL_INFO, "29;1m"},
                 {CLUSTER_MANAGER_LOG_LVL_WARN, "33;1m"},
                 {CLUSTER_MANAGER_LOG_LVL_ERR, "31;1m"},
                 {CLUSTER_MANAGER_LOG_LVL_SUCCESS, "32;1m"},
                 {0, "0m"}};
    for (const Case &c : cases)
        EXPECT_EQ(logged(c.level, true), std::string("\033[") + c.code + "x1\n\033[0m") << c.level;
}

}  // namespace

namespace {

TEST(ClusterSlotRanges, EvenSharesCoveringEverySlot) {
    using R = std::vector<std::pair<long, long>>;
    // 16384 / 3 is 5461.33, so one range has to take the extra slot. It is the middle one: the
    // sizes are 5461, 5462 and 5461.
    EXPECT_EQ(clusterManagerSlotRanges(3), (R{{0, 5460}, {5461, 10922}, {10923, 16383}}));
    EXPECT_EQ(clusterManagerSlotRanges(4), (R{{0, 4095}, {4096, 8191}, {8192, 12287}, {12288, 16383}}));
    // For counts that do not divide 16384, the rules are checked instead of a fixed list: each
    // range begins right after the one before it, and its size is the rounded-down share or one
    // more. With 1000 masters that is 16 or 17 slots.
    for (int n : {5, 7, 10, 100, 1000}) {
        R r = clusterManagerSlotRanges(n);
        ASSERT_EQ((int)r.size(), n);
        long next = 0;
        for (auto [first, last] : r) {
            EXPECT_EQ(first, next) << n;
            EXPECT_GE(last - first + 1, 16384 / n) << n;
            EXPECT_LE(last - first + 1, 16384 / n + 1) << n;
            next = last + 1;
        }
        // Together with the check on each start, this proves that there is no gap, no overlap and
        // no slot left over.
        EXPECT_EQ(next, 16384) << n;
    }
}

// Nodes loaded into the manager: "ip/name" for a master, "ip/name>master" for a replica.
std::vector<std::vector<clusterManagerNode *>> load(std::initializer_list<const char *> lines) {
    // The manager owns the nodes and the returned groups only point at them, so they stay valid
    // until the next load or clear.
    cluster_manager.nodes.clear();
    std::vector<std::vector<clusterManagerNode *>> groups;
    for (std::string line : lines) {
        // In "h1/b>B" the slash is at 2 and the ">" at 4, so the name has 4 - 2 - 1 = 1 character,
        // "b", and the master is "B". Without ">" the name runs to the end and replicate stays
        // empty.
        size_t slash = line.find('/'), gt = line.find('>');
        auto n = std::make_unique<clusterManagerNode>(line.substr(0, slash), 1);
        n->name = line.substr(slash + 1, gt == std::string::npos ? std::string::npos : gt - slash - 1);
        if (gt != std::string::npos) n->replicate = line.substr(gt + 1);
        // Nodes are grouped by host. Comparing with the first member is enough, since a group is
        // created with one node and takes only nodes of the same ip.
        auto g = std::find_if(groups.begin(), groups.end(), [&](auto &grp) { return grp.front()->ip == n->ip; });
        if (g == groups.end())
            groups.push_back({n.get()});
        else
            g->push_back(n.get());
        // Moving the unique_ptr hands over ownership but leaves the node where it is, so the
        // pointer already stored in its group still holds.
        cluster_manager.nodes.push_back(std::move(n));
    }
    return groups;
}

// Each replica on its master's host costs 10000, while two replicas of one master sharing another
// host cost 2, so the first kind outweighs the second. Of two replicas beside the same master only
// the first one loaded is reported as an offender.
TEST(ClusterAntiAffinity, ScoresReplicasBesideTheirMasterOrEachOther) {
    struct Case {
        const char *what;
        std::initializer_list<const char *> nodes;
        int score;
        std::vector<std::string> offenders;
    } cases[] = {
        {"apart", {"h1/A", "h2/B", "h1/b>B", "h2/a>A"}, 0, {}},
        {"beside the master", {"h1/A", "h1/a>A", "h2/B", "h3/b>B"}, 10000, {"a"}},
        {"two beside the master", {"h1/A", "h1/a1>A", "h1/a2>A"}, 20000, {"a1"}},
        {"two of one master together", {"h1/A", "h2/a1>A", "h2/a2>A"}, 2, {"a1"}},
        // The offender is the replica on the offending host, not the first of its master's.
        {"offender on its host", {"h2/a0>A", "h1/A", "h1/a>A"}, 10000, {"a"}},
    };
    for (const Case &c : cases) {
        auto groups = load(c.nodes);
        std::vector<clusterManagerNode *> offenders;
        EXPECT_EQ(clusterManagerGetAntiAffinityScore(groups, &offenders), c.score) << c.what;
        // The names are copied out while the nodes exist; the next load frees them.
        std::vector<std::string> names;
        for (auto *o : offenders) names.push_back(o->name);
        EXPECT_EQ(names, c.offenders) << c.what;
    }
    // The manager is global, so it is left empty for the tests that follow.
    cluster_manager.nodes.clear();
}

}  // namespace

namespace {

// A master holding `count` slots from `first` on, with a weight.
std::unique_ptr<clusterManagerNode> master(const char *name, int first, int count, float weight = 1.0f) {
    auto n = std::make_unique<clusterManagerNode>("h", 1);
    n->name = name;
    // slots and slots_count must agree, because the code under test may read either one.
    for (int s = first; s < first + count; s++) n->slots[s] = 1;
    n->slots_count = count;
    n->weight = weight;
    return n;
}

// Each source gives a part in proportion to its slots: of 16384 in total, 5384 slots make 1000 *
// 5384 / 16384 = 328.6. Rounding only the largest one up gives 367 + 328 + 305, which is exactly
// 1000.
TEST(ClusterReshardTable, SharesByCountLargestFirstFromTheLowestSlots) {
    auto a = master("a", 0, 6000), b = master("b", 6000, 5000), c = master("c", 11000, 5384);
    std::vector<clusterManagerNode *> sources = {a.get(), b.get(), c.get()};
    auto table = clusterManagerComputeReshardTable(&sources, 1000);
    ASSERT_EQ(table.size(), 1000u);
    // 6000 first, rounded up (366.2 -> 367); 5384 and 5000 rounded down (328, 305).
    std::vector<clusterManagerNode *> order = {a.get(), c.get(), b.get()};
    // The caller's own vector is reordered, from the most slots to the fewest, so c comes before
    // b.
    EXPECT_EQ(sources, order);
    std::map<std::string, std::vector<int>> taken;
    for (const auto &item : table) taken[item.source->name].push_back(item.slot);
    EXPECT_EQ(taken["a"].size(), 367u);
    EXPECT_EQ(taken["c"].size(), 328u);
    EXPECT_EQ(taken["b"].size(), 305u);
    EXPECT_EQ(taken["a"].front(), 0);
    EXPECT_EQ(taken["a"].back(), 366);
    EXPECT_EQ(taken["c"].front(), 11000);
    // b starts at slot 6000 and gives 305 slots from its lowest on, so the last one is 6304.
    EXPECT_EQ(taken["b"].back(), 6304);
    // The 367 slots of a fill the places 0 to 366, so c begins at 367.
    EXPECT_EQ(table[367].source, c.get());  // in source order

    // Never more than asked, even when the first source's rounding up would give one more.
    auto d = master("d", 0, 3), e = master("e", 3, 3);
    std::vector<clusterManagerNode *> two = {d.get(), e.get()};
    // Each holds half of the slots, so the share is 1.5: rounded up for the first and down for the
    // second, 2 + 1 = 3.
    EXPECT_EQ(clusterManagerComputeReshardTable(&two, 3).size(), 3u);
    std::vector<clusterManagerNode *> one = {d.get()};
    EXPECT_EQ(clusterManagerComputeReshardTable(&one, 3).size(), 3u);
    EXPECT_EQ(clusterManagerComputeReshardTable(&one, 2).size(), 2u);
}

// A balance is the slots held less the share by weight, so a positive one is surplus. With an
// empty fourth master the share is 4096, and 5461 - 4096 = 1365. With one weight at 0 the other
// two share 16384 and should hold 8192 each, so 5461 - 8192 = -2731.
TEST(ClusterRebalance, BalancesAddUpToZeroAndTheThresholdDecides) {
    struct Case {
        const char *what;
        // The slots of each case add up to 16384, which the expected balances rely on.
        std::vector<std::pair<int, float>> masters;  // slots held, weight
        float threshold;
        std::vector<int> balances;
        int reached;
    } cases[] = {
        {"three even masters", {{5461, 1}, {5461, 1}, {5462, 1}}, 2.0f, {-1, 0, 1}, 0},
        {"an empty master", {{5461, 1}, {5461, 1}, {5462, 1}, {0, 1}}, 2.0f, {1365, 1365, 1366, -4096}, 1},
        {"weight 0 makes everything surplus", {{5461, 0}, {5461, 1}, {5462, 1}}, 2.0f, {5461, -2731, -2730}, 1},
        {"threshold 0 never reached", {{5461, 0}, {5461, 1}, {5462, 1}}, 0.0f, {5461, -2731, -2730}, 0},
        {"a small skew within a large threshold", {{5461, 1.05f}, {5461, 1}, {5462, 1}}, 5.0f, {-181, 90, 91}, 0},
        {"the same skew beyond the default", {{5461, 1.05f}, {5461, 1}, {5462, 1}}, 2.0f, {-181, 90, 91}, 1},
    };
    for (const Case &c : cases) {
        std::vector<std::unique_ptr<clusterManagerNode>> owned;
        std::vector<clusterManagerNode *> masters;
        // Each master starts where the one before it ends, so no slot has two owners.
        int first = 0;
        for (auto [slots, weight] : c.masters) {
            owned.push_back(master("m", first, slots, weight));
            // masters only borrows the nodes. owned keeps them alive, and they stay in place when
            // that vector grows.
            masters.push_back(owned.back().get());
            first += slots;
        }
        EXPECT_EQ(clusterManagerComputeBalances(masters, c.threshold), c.reached) << c.what;
        std::vector<int> balances;
        int sum = 0;
        for (const clusterManagerNode *n : masters) {
            balances.push_back(n->balance);
            sum += n->balance;
        }
        EXPECT_EQ(balances, c.balances) << c.what;
        // Every surplus slot needs a master that lacks one, so a sum other than zero would leave
        // slots that cannot be placed.
        EXPECT_EQ(sum, 0) << c.what;
    }
}

// Every string nodes.json holds comes from a server: none may end the string early or add a field.
TEST(ClusterBackupJson, StringsAreEscaped) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"127.0.0.1", "\"127.0.0.1\""},
        {"", "\"\""},
        {"a\", \"x\": \"b", "\"a\\\", \\\"x\\\": \\\"b\""},
        {"back\\slash", "\"back\\\\slash\""},
        {std::string("nl\n\x01", 4), "\"nl\\u000a\\u0001\""},
    };
    for (const Case &c : cases) EXPECT_EQ(clusterManagerJsonString(c.in), c.out) << c.in;
}

}  // namespace
