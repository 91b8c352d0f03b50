// The choice of the thread that owns a new client.

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "listen.h"
#include "server.h"

namespace {

// cclients already includes the replicas; cclientsReplica says how many of them to weigh extra.
struct ThreadLoad {
    int cclients, cclientsReplica, inFlight;
};

// One row of the table: the loads of the threads from index 0 up, the two settings, and the index
// that must be chosen.
struct ChoiceCase {
    const char *name;
    std::vector<ThreadLoad> threads;
    int minClients, weighting;
    int expected;
};

// Printed by its name: the default dump holds pointers, which would change the test's
// listed name from build to build.
void PrintTo(const ChoiceCase &tc, std::ostream *os) { *os << tc.name; }

class ChooseBestThread : public ::testing::TestWithParam<ChoiceCase> {
protected:
    void SetUp() override { createServerState(); }
    void TearDown() override {
        // Every slot is cleared, not just those the last case used, because rows differ in thread
        // count and the arrays are global.
        for (int iel = 0; iel < CONFIG_MAX_THREADS; iel++) {
            g_pserver->rgthreadvar[iel].cclients = 0;
            g_pserver->rgthreadvar[iel].cclientsReplica = 0;
            rgacceptsInFlight[iel] = 0;
        }
        cserver.cthreads = 1;
        cserver.replicaWeightingFactor = 2;
        cserver.thread_min_client_threshold = 0;
    }
};

// Two rules in order: the first thread below the minimum wins, even over an idle one, as with
// loads 25, 19, 0 and a minimum of 20, which gives thread 1. If none is below it, the lightest
// wins, lowest index on a tie. An accept in flight counts at once, so 19 + 1 is no longer below
// 20.
TEST_P(ChooseBestThread, PicksTheThreadTheRulesName) {
    const ChoiceCase &tc = GetParam();
    // Limits the choice to the threads this row describes; a larger count would bring unset slots
    // into it as idle candidates.
    cserver.cthreads = static_cast<int>(tc.threads.size());
    cserver.thread_min_client_threshold = tc.minClients;
    cserver.replicaWeightingFactor = tc.weighting;
    for (size_t iel = 0; iel < tc.threads.size(); iel++) {
        g_pserver->rgthreadvar[iel].cclients = tc.threads[iel].cclients;
        g_pserver->rgthreadvar[iel].cclientsReplica = tc.threads[iel].cclientsReplica;
        rgacceptsInFlight[iel] = tc.threads[iel].inFlight;
    }
    EXPECT_EQ(chooseBestThreadForAccept(), tc.expected);
}

// Loads are clients + in-flight accepts + (weighting - 1) x replicas.
INSTANTIATE_TEST_SUITE_P(
    Rules, ChooseBestThread,
    ::testing::Values(
        ChoiceCase{"FirstUnderMinimumEvenIfOthersAreLighter", {{25, 0, 0}, {19, 0, 0}, {0, 0, 0}}, 20, 2, 1},
        ChoiceCase{"InFlightAcceptsCountTowardsTheMinimum", {{19, 0, 1}, {0, 0, 0}}, 20, 2, 1},
        ChoiceCase{"LeastLoadedWhenAllAreAtTheMinimum", {{22, 0, 0}, {21, 0, 0}, {20, 0, 0}, {21, 0, 0}}, 20, 2, 2},
        ChoiceCase{"LowestIndexOnEqualLoads", {{30, 0, 0}, {25, 0, 0}, {25, 0, 0}}, 20, 2, 1},
        // A replica is also in cclients: 24 + 2 x 2 = 28 against 25.
        ChoiceCase{"ReplicasWeighMore", {{24, 2, 0}, {25, 0, 0}}, 20, 3, 1},
        ChoiceCase{"WeightingOneCountsReplicasOnce", {{24, 2, 0}, {25, 0, 0}}, 20, 1, 0},
        ChoiceCase{"MinimumZeroIsPureBalancing", {{3, 0, 0}, {0, 0, 0}}, 0, 2, 1},
        ChoiceCase{"OneThread", {{500, 0, 0}}, 20, 2, 0}),
    [](const ::testing::TestParamInfo<ChoiceCase> &info) { return std::string(info.param.name); });

}  // namespace
