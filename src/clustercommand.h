#pragma once
// CLUSTER: the operator's interface to this node's cluster view (reading it, assigning and
// moving slots, making replicas, resetting). Its reply texts and the formats of NODES, SLOTS
// and INFO are what tamzo-cli's cluster manager reads.
//
// Thread safety: runs on the client's server thread under the global lock; the deferred work
// it asks for is done by thread 0.

#include "cluster.h"

void clusterCommand(client *c);
