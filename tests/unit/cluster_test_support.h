#pragma once
// A cluster node table built in-process (no bus, no listener) for the cluster's unit tests.
//
//   ClusterStateTest  ServerTest, plus g_pserver->cluster with this node ("m" x 40, a master)
//                     in it, the cluster clock replaced by clusterTestNow (which tests move)
//                     and a node timeout of kClusterTestTimeout ms. TearDown frees the state
//                     and puts both back. addNode() adds a node of the given flags.
//   ClusterNodesFile  while it lives, g_pserver->cluster_configfile names `path`, a nodes
//                     file in a directory of its own; both go with it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "cluster.h"
#include "server_test_support.h"
#include "zmalloc.h"

inline long long clusterTestNow = 1000000;
inline long long clusterTestClock() { return clusterTestNow; }
inline constexpr long long kClusterTestTimeout = 1000;

// A node name of 40 times c.
inline std::string clusterTestName(char c) { return std::string(CLUSTER_NAMELEN, c); }

class ClusterStateTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        m_clock = clusterClock;
        clusterClock = clusterTestClock;
        m_timeout = g_pserver->cluster_node_timeout;
        g_pserver->cluster_node_timeout = kClusterTestTimeout;
        g_pserver->cluster = createClusterState();
        myself = g_pserver->cluster->myself =
            createClusterNode(clusterTestName('m').c_str(), CLUSTER_NODE_MYSELF | CLUSTER_NODE_MASTER);
        clusterAddNode(myself);
    }
    void TearDown() override {
        freeClusterState(g_pserver->cluster);
        g_pserver->cluster = nullptr;
        myself = nullptr;
        g_pserver->cluster_node_timeout = m_timeout;
        clusterClock = m_clock;
        ServerTest::TearDown();
    }

    static clusterNode *addNode(char c, int flags) {
        clusterNode *n = createClusterNode(clusterTestName(c).c_str(), flags);
        clusterAddNode(n);
        return n;
    }

private:
    long long (*m_clock)() = nullptr;
    long long m_timeout = 0;
};

class ClusterNodesFile {
public:
    ClusterNodesFile() {
        char tmpl[] = "/tmp/tamzo-cluster-test-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        m_dir = tmpl;
        path = m_dir + "/nodes.conf";
        g_pserver->cluster_configfile = zstrdup(path.c_str());
    }
    ~ClusterNodesFile() {
        zfree(g_pserver->cluster_configfile);
        g_pserver->cluster_configfile = nullptr;
        unlink(path.c_str());
        rmdir(m_dir.c_str());
    }
    ClusterNodesFile(const ClusterNodesFile &) = delete;
    ClusterNodesFile &operator=(const ClusterNodesFile &) = delete;

    std::string path;

private:
    std::string m_dir;
};
