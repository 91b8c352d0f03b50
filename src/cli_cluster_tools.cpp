/*
 * Carries out four cluster subcommands: resharding, rebalancing, importing keys from a standalone
 * server, and backing up. Each loads the shared model `cluster_manager` from its address argument
 * and runs the cluster check before it acts, with options read from
 * `config.cluster_manager_command`. Reshard and rebalance both let
 * `clusterManagerComputeReshardTable` pick concrete slots and then hand these one by one to
 * `clusterManagerMoveSlot`. Import instead maps each scanned key to the master that serves its
 * slot, and backup turns the model into JSON and calls a snapshot hook per master. The subcommands
 * return 1 on success and 0 on failure, and work done before a failure is not rolled back.
 */
#include "cli_cluster_tools.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cli_common.h"
#include "cli_info.h"
#include "cli_options.h"
#include "crc16.h"
#include "quarv-cli-cpphelper.h"

// The hook gets only the node, so anything else it needs must come from shared state such as
// `config`. Backup treats a null pointer like a failed download and stops, so it has to be set
// before that subcommand runs.
int (*clusterManagerSnapshotDownload)(clusterManagerNode *node) = nullptr;

namespace {

using replyPtr = std::unique_ptr<quarvReply, void (*)(void *)>;

// The returned pointer owns the reply and frees it on scope exit. It is null when the library
// delivers no reply at all, which callers must test before reading `type`; an error reply is a
// non-null object.
replyPtr command(quarvContext *c, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    void *r = quarvvCommand(c, fmt, ap);
    va_end(ap);
    return replyPtr(static_cast<quarvReply *>(r), freeReplyObject);
}

// Sends each string as one argument with an explicit length, so a key holding spaces, percent
// signs or zero bytes arrives unchanged, which a format string could not promise. The pointer
// array borrows from `argv`, which outlives the call.
replyPtr commandArgv(quarvContext *c, const std::vector<std::string> &argv) {
    std::vector<const char *> args;
    std::vector<size_t> lens;
    for (const std::string &a : argv) {
        args.push_back(a.data());
        lens.push_back(a.size());
    }
    void *r = quarvCommandArgv(c, (int)args.size(), args.data(), lens.data());
    return replyPtr(static_cast<quarvReply *>(r), freeReplyObject);
}

// Both signs must agree: the replica bit is clear and no master ID is recorded. A node showing
// either one is left out as a source of slots and from the balance.
bool isMaster(const clusterManagerNode *n) { return !(n->flags & CLUSTER_MANAGER_FLAG_SLAVE) && n->replicate.empty(); }

// ---- Prompts -----------------------------------------------------------------------------

// One line of standard input without its newline; a last line may end at the end of input.
// 0 at the end of input or on a read error.
int readLine(std::string *out) {
    out->clear();
    while (true) {
        char c;
        // Reading one byte at a time straight from the descriptor takes nothing past the newline,
        // so the next prompt, or another reader of the same input, finds the following line
        // intact.
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return !out->empty();
        if (c == '\n') return 1;
        out->push_back(c);
    }
}

// Asks until the answer fits in `maxlen` bytes: a longer one would otherwise be cut into a
// different answer than the one typed. 0 when the input ends first.
int ask(const char *question, size_t maxlen, std::string *answer) {
    while (true) {
        printf("%s", question);
        fflush(stdout);
        if (!readLine(answer)) {
            fprintf(stderr, "*** Error: end of input while reading the answer.\n");
            return 0;
        }
        // An empty line passes, since only the length is tested here; callers that need content
        // loop themselves. A question with a limit of 5 accepts "16384" and asks again for
        // "163840" instead of taking its first five digits.
        if (answer->size() <= maxlen) return 1;
    }
}

constexpr size_t kMaxIdAnswer = 254;

// The master a node ID names as a source; null with *abort for an unknown node or a replica,
// null alone for the target (which is skipped).
clusterManagerNode *clusterNodeForResharding(const char *id, const clusterManagerNode *target, int *abort) {
    *abort = 0;
    clusterManagerNode *node = clusterManagerNodeByName(id);
    if (node == nullptr || (node->flags & CLUSTER_MANAGER_FLAG_SLAVE)) {
        clusterManagerLogErr("*** The specified node (%s) is not known or not a master, please retry.\n", id);
        *abort = 1;
        return nullptr;
    }
    // Naming the target is reported but does not set `*abort`, so the caller carries on with its
    // remaining sources. That is why callers have to test `abort` first and the pointer second.
    if (node == target) {
        clusterManagerLogErr("*** It is not possible to use the target node as source node.\n");
        return nullptr;
    }
    return node;
}

std::vector<clusterManagerNode *> mastersBut(const clusterManagerNode *target) {
    std::vector<clusterManagerNode *> out;
    for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes)
        if (n.get() != target && isMaster(n.get())) out.push_back(n.get());
    return out;
}

// ---- Keys and JSON -------------------------------------------------------------------------

int keyHashSlot(const char *key, int keylen) {
    // Applies the cluster's hash tag rule, which has to agree with the servers or import would
    // send keys to a node that does not serve them. Only the first "{" and the first "}" after it
    // count: "{user1}.a" and "{user1}.b" both hash "user1" and share a slot, while "foo{{bar}}"
    // hashes "{bar". The mask works as a modulo because 16384 is a power of two.
    int s, e;
    for (s = 0; s < keylen; s++)
        if (key[s] == '{') break;
    if (s == keylen) return crc16(key, keylen) & (CLUSTER_MANAGER_SLOTS - 1);
    for (e = s + 1; e < keylen; e++)
        if (key[e] == '}') break;
    // No "}" or nothing between the braces: the whole key counts.
    if (e == keylen || e == s + 1) return crc16(key, keylen) & (CLUSTER_MANAGER_SLOTS - 1);
    return crc16(key + s + 1, e - s - 1) & (CLUSTER_MANAGER_SLOTS - 1);
}

// Yields the inside of a JSON object without its braces, for example "93": "<node id>", with pairs
// joined by commas. The slot is written as a string because JSON object keys must be strings.
std::string openSlotsJson(const std::vector<clusterManagerSlotPeer> &pairs) {
    std::string out;
    for (const clusterManagerSlotPeer &p : pairs) {
        if (!out.empty()) out += ",";
        out += clusterManagerJsonString(std::to_string(p.slot)) + ": " + clusterManagerJsonString(p.node_id);
    }
    return out;
}

std::string nodeJson(const clusterManagerNode *n, bool check_failed, size_t errors) {
    std::string slots = clusterManagerNodeSlotsString(n);
    // A dash between two numbers is not valid JSON, so the two ends of a range become two array
    // elements.
    std::replace(slots.begin(), slots.end(), '-', ',');
    const auto json = clusterManagerJsonString;
    std::string out = "  {\n    \"name\": " + json(n->name) + ",\n    \"host\": " + json(n->ip) +
                      ",\n    \"port\": " + std::to_string(n->port) + ",\n    \"replicate\": " +
                      (n->replicate.empty() ? std::string("null") : json(n->replicate)) +
                      ",\n    \"slots\": [" + slots + "],\n    \"slots_count\": " + std::to_string(n->slots_count) +
                      ",\n    \"flags\": " + json(clusterManagerNodeFlagString(n)) +
                      ",\n    \"current_epoch\": " + std::to_string(n->current_epoch);
    // The count belongs to the whole cluster check, not to this node, so every node object carries
    // the same number. The field is absent when the check passed.
    if (check_failed) out += ",\n    \"cluster_errors\": " + std::to_string(errors);
    if (!n->migrating.empty()) out += ",\n    \"migrating\": {" + openSlotsJson(n->migrating) + "}";
    if (!n->importing.empty()) out += ",\n    \"importing\": {" + openSlotsJson(n->importing) + "}";
    return out + "\n  }";
}

std::string inDir(const char *dir, const char *file) {
    std::string path = dir;
    // `back()` needs a non-empty string, so `dir` must not be empty; backup turns an empty
    // argument into "." before it gets here.
    if (path.back() != '/') path += '/';
    return path + file;
}

}  // namespace

// Node IDs, addresses and flags come from the servers (an announced host name, say): escaped,
// none of them can break the file or add fields to it.
std::string clusterManagerJsonString(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

// ---- Reshard ------------------------------------------------------------------------------

std::vector<clusterManagerReshardTableItem> clusterManagerComputeReshardTable(
    std::vector<clusterManagerNode *> *sources, int numslots) {
    // Each source gives slots in proportion to what it owns, lowest slot numbers first. The sort
    // reorders the caller's vector so that the largest source comes first and takes the rounding
    // up. For 100 slots from masters owning 5462 and 5461, the shares are 50.005 and 49.995,
    // giving quotas of 51 and 49. Rounding the others down can leave the table short: 11 slots
    // from three equal masters gives 4, 3 and 3, so a caller that needs an exact count must
    // compare the size.
    std::vector<clusterManagerReshardTableItem> table;
    int total = 0;
    for (const clusterManagerNode *n : *sources) total += n->slots_count;
    // Sources without slots would make the factor below a division by zero.
    if (total == 0) return table;
    std::stable_sort(sources->begin(), sources->end(),
                     [](const clusterManagerNode *a, const clusterManagerNode *b) {
                         return a->slots_count > b->slots_count;
                     });
    // Single precision on purpose: the shares come out as every earlier release cut them.
    float factor = (float)numslots / (float)total;
    for (size_t i = 0; i < sources->size(); i++) {
        clusterManagerNode *n = (*sources)[i];
        float share = (float)n->slots_count * factor;
        int quota = (int)(i == 0 ? ceilf(share) : floorf(share));
        int taken = 0;
        // Three limits end the scan: the slot space, this source's quota, and the overall request.
        // The last one holds the table to `numslots` even when float error pushes the rounded-up
        // share one too high.
        for (int s = 0; s < CLUSTER_MANAGER_SLOTS && taken < quota && (int)table.size() < numslots; s++) {
            if (!n->slots[s]) continue;
            table.push_back({n, s});
            taken++;
        }
    }
    return table;
}

// Gathers slot count, target and sources from the options, prompting for whichever is missing,
// then prints the plan and asks for consent unless the yes flag is set. Nothing is changed on the
// cluster before that point.
int clusterManagerCommandReshard(int argc, char **argv) {
    const clusterManagerCommand &cm = config.cluster_manager_command;
    if (!clusterManagerLoadFromArgs(argc, argv)) return 0;
    clusterManagerCheckCluster(0);
    if (!cluster_manager.errors.empty()) {
        // Standard output is buffered apart from standard error, so it is flushed first to keep
        // the check's report ahead of this message.
        fflush(stdout);
        fprintf(stderr, "*** Please fix your cluster problems before resharding\n");
        return 0;
    }
    int slots = cm.slots;
    std::string answer;
    // A valid option skips the prompt. An answer without leading digits converts to 0 and so leads
    // to the question again.
    while (slots <= 0 || slots > CLUSTER_MANAGER_SLOTS) {
        char question[64];
        snprintf(question, sizeof(question), "How many slots do you want to move (from 1 to %d)? ",
                 CLUSTER_MANAGER_SLOTS);
        if (!ask(question, 5, &answer)) return 0;
        slots = (int)strtol(answer.c_str(), nullptr, 10);
    }
    std::string to = cm.to != nullptr ? cm.to : "";
    while (to.empty())
        if (!ask("What is the receiving node ID? ", kMaxIdAnswer, &to)) return 0;
    clusterManagerNode *target = clusterManagerNodeByName(to.c_str());
    if (target == nullptr || (target->flags & CLUSTER_MANAGER_FLAG_SLAVE)) {
        clusterManagerLogErr("*** The specified node (%s) is not known or not a master, please retry.\n", to.c_str());
        return 0;
    }
    std::vector<clusterManagerNode *> sources;
    int abort = 0;
    if (cm.from != nullptr) {
        std::string from = cm.from;
        size_t start = 0;
        // Starting one past the end is the stop mark after the last ID. For "a,b", `start` goes 0,
        // 2, 4 and the loop ends because 4 exceeds the size 3; `start` equal to the size still
        // yields one empty ID, for a trailing comma.
        while (start <= from.size()) {
            size_t comma = from.find(',', start);
            std::string id = from.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            start = comma == std::string::npos ? from.size() + 1 : comma + 1;
            if (id == "all") {
                // "all" replaces the sources collected so far and ends the list, so whatever
                // follows it is not looked at.
                sources = mastersBut(target);
                break;
            }
            clusterManagerNode *src = clusterNodeForResharding(id.c_str(), target, &abort);
            if (abort) return 0;
            if (src != nullptr) sources.push_back(src);
        }
    } else {
        printf("Please enter all the source node IDs.\n");
        printf("  Type 'all' to use all the nodes as source nodes for the hash slots.\n");
        printf("  Type 'done' once you entered all the source nodes IDs.\n");
        while (true) {
            char question[64];
            // The number follows the accepted sources, so naming the target, which is skipped,
            // repeats the same number.
            snprintf(question, sizeof(question), "Source node #%lu: ", (unsigned long)sources.size() + 1);
            if (!ask(question, kMaxIdAnswer, &answer)) return 0;
            if (answer == "done") break;
            if (answer == "all") {
                sources = mastersBut(target);
                break;
            }
            clusterManagerNode *src = clusterNodeForResharding(answer.c_str(), target, &abort);
            if (abort) return 0;
            if (src != nullptr) sources.push_back(src);
        }
    }
    if (sources.empty()) {
        fprintf(stderr, "*** No source nodes given, operation aborted.\n");
        return 0;
    }
    printf("\nReady to move %d slots.\n", slots);
    printf("  Source nodes:\n");
    for (const clusterManagerNode *src : sources) printf("%s\n", clusterManagerNodeInfo(src, 4).c_str());
    printf("  Destination node:\n");
    printf("%s\n", clusterManagerNodeInfo(target, 4).c_str());
    std::vector<clusterManagerReshardTableItem> table = clusterManagerComputeReshardTable(&sources, slots);
    printf("  Resharding plan:\n");
    for (const clusterManagerReshardTableItem &item : table)
        printf("    Moving slot %d from %s\n", item.slot, item.source->name.c_str());
    if (!(cm.flags & CLUSTER_MANAGER_CMD_FLAG_YES)) {
        // Only the whole word: "y" or "yesterday" are not a yes to moving data.
        if (!ask("Do you want to proceed with the proposed reshard plan (yes/no)? ", kMaxIdAnswer, &answer)) return 0;
        if (answer != "yes") return 0;
    }
    // The table was fixed before the first move and holds every slot to be moved, so the model's
    // slot bytes need no update in between. A failed move ends the run, with the earlier slots
    // already on the target.
    for (const clusterManagerReshardTableItem &item : table) {
        std::string err;
        if (!clusterManagerMoveSlot(item.source, target, item.slot, CLUSTER_MANAGER_OPT_VERBOSE, &err)) return 0;
    }
    return 1;
}

// ---- Rebalance ----------------------------------------------------------------------------

int clusterManagerComputeBalances(const std::vector<clusterManagerNode *> &masters, float threshold) {
    // Sets each master's `balance` to owned minus expected slots, so positive means it gives and
    // negative means it receives, and returns 1 when some master is off by more than the
    // threshold. The weights must sum to more than 0, which the caller checks first. With equal
    // weights and slots 16384, 0 and 0, each expects 5461 and the balances start as 10923, -5461
    // and -5461.
    float total_weight = 0;
    for (const clusterManagerNode *n : masters) total_weight += n->weight;
    int reached = 0;
    int total_balance = 0;
    for (clusterManagerNode *n : masters) {
        int expected = (int)(((float)CLUSTER_MANAGER_SLOTS / total_weight) * n->weight);
        n->balance = n->slots_count - expected;
        total_balance += n->balance;
        if (threshold > 0) {
            if (n->slots_count > 0) {
                // The deviation is relative to the slots the master owns now, not to the expected
                // number. Owning 5600 with 5461 expected gives 100 - 97.52 = 2.48, which passes a
                // threshold of 2. The division is why masters without slots take the other branch.
                double off = fabs(100 - (100.0 * expected / n->slots_count));
                if ((float)off > threshold) reached = 1;
            } else if (expected > 1) {
                reached = 1;
            }
        }
    }
    // The shares were cut down: hand what is left over to the masters that take slots.
    while (total_balance > 0) {
        // The balances must end up summing to 0, or the pairing in the rebalance would have slots
        // with no receiver. In the example of 10923, -5461 and -5461 the sum is 1, so the first
        // receiver goes to -5462.
        for (clusterManagerNode *n : masters) {
            if (n->balance <= 0 && total_balance > 0) {
                n->balance--;
                total_balance--;
            }
        }
    }
    return reached;
}

// Applies the weights, computes how far each master is from its share, then pairs the neediest
// receiver with the largest giver until the balances are used up.
int clusterManagerCommandRebalance(int argc, char **argv) {
    const clusterManagerCommand &cm = config.cluster_manager_command;
    if (!clusterManagerLoadFromArgs(argc, argv)) return 0;
    for (int i = 0; i < cm.weight_argc; i++) {
        std::string word = cm.weight[i];
        size_t eq = word.find('=');
        if (eq == std::string::npos) return 0;
        std::string prefix = word.substr(0, eq);
        for (char &c : prefix) c = (char)tolower((unsigned char)c);
        clusterManagerNode *node = nullptr;
        for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes) {
            // A weight names its node by any leading part of the ID, in either case, since the
            // prefix was lowercased above. If several IDs start with it, the first in load order
            // gets the weight.
            if (n->name.compare(0, prefix.size(), prefix) == 0) {
                node = n.get();
                break;
            }
        }
        if (node == nullptr) {
            clusterManagerLogErr("*** No such master node %s\n", prefix.c_str());
            return 0;
        }
        node->weight = (float)strtod(word.c_str() + eq + 1, nullptr);
    }
    const bool use_empty = cm.flags & CLUSTER_MANAGER_CMD_FLAG_EMPTYMASTER;
    std::vector<clusterManagerNode *> involved;
    float total_weight = 0;
    for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes) {
        if (!isMaster(n.get())) continue;
        // Unless empty masters were asked for, a master without slots stays out of the total
        // weight, so the others' shares are computed as if it were not there. A master that has
        // slots but weight 0 stays in, expects 0 and gives all of them away.
        if (!use_empty && n->slots_count == 0) {
            n->weight = 0;
            continue;
        }
        involved.push_back(n.get());
        total_weight += n->weight;
    }
    clusterManagerCheckCluster(1);
    if (!cluster_manager.errors.empty()) {
        clusterManagerLogErr("*** Please fix your cluster problems before rebalancing\n");
        return 0;
    }
    // Protects the division in the balance computation. It also guarantees at least one involved
    // master, without which `involved.size() - 1` further down would wrap around.
    if (total_weight <= 0) {
        clusterManagerLogErr("*** No master has a weight above 0: nothing to rebalance.\n");
        return 0;
    }
    if (!clusterManagerComputeBalances(involved, cm.threshold)) {
        clusterManagerLogWarn("*** No rebalancing needed! All nodes are within the %.2f%% threshold.\n",
                              (double)cm.threshold);
        return 1;
    }
    std::stable_sort(involved.begin(), involved.end(),
                     [](const clusterManagerNode *a, const clusterManagerNode *b) { return a->balance < b->balance; });
    clusterManagerLogInfo(">>> Rebalancing across %d nodes. Total weight = %.2f\n", (int)involved.size(),
                          (double)total_weight);
    if (config.verbose) {
        for (const clusterManagerNode *n : involved)
            printf("%s:%d balance is %d slots\n", n->ip.c_str(), n->port, n->balance);
    }
    // After the ascending sort, receivers are at the front and givers at the back. Each round
    // moves the smaller of the two amounts, which brings at least one balance to 0 and advances
    // that index. With -5462, -5461 and 10923, the giver sends 5462 to the first, then 5461 to the
    // second, and the indexes cross.
    size_t dst = 0, src = involved.size() - 1;
    while (dst < src) {
        clusterManagerNode *receiver = involved[dst], *giver = involved[src];
        int count = std::min(abs(receiver->balance), abs(giver->balance));
        if (count > 0) {
            printf("Moving %d slots from %s:%d to %s:%d\n", count, giver->ip.c_str(), giver->port,
                   receiver->ip.c_str(), receiver->port);
            // With a single source the share equals `count` apart from float error, and rounding
            // up together with the table's cap brings it back to exactly `count`. A different size
            // would mean the model's slot count and slot bytes disagree.
            std::vector<clusterManagerNode *> one = {giver};
            std::vector<clusterManagerReshardTableItem> table = clusterManagerComputeReshardTable(&one, count);
            if ((int)table.size() != count) {
                clusterManagerLogErr("*** Assertion failed: Reshard table != number of slots");
                return 0;
            }
            const bool simulate = cm.flags & CLUSTER_MANAGER_CMD_FLAG_SIMULATE;
            for (const clusterManagerReshardTableItem &item : table) {
                if (!simulate) {
                    std::string err;
                    // The update option is essential here: the same giver may be planned again in
                    // a later round, and without it the next table would pick slots that have
                    // already left.
                    if (!clusterManagerMoveSlot(giver, receiver, item.slot,
                                                CLUSTER_MANAGER_OPT_QUIET | CLUSTER_MANAGER_OPT_UPDATE, &err))
                        return 0;
                }
                printf("#");
                fflush(stdout);
            }
            printf("\n");
        }
        // The balances are bookkeeping for this loop and change in a simulated run too, since
        // otherwise neither index would advance.
        receiver->balance += count;
        giver->balance -= count;
        if (receiver->balance == 0) dst++;
        if (giver->balance == 0) src--;
    }
    return 1;
}

// ---- Import -------------------------------------------------------------------------------

int clusterManagerCommandImport(int argc, char **argv) {
    // Everything that could make the import pointless is checked before the first key moves:
    // address, source option, cluster health, source login, and that the source is not in cluster
    // mode. Keys then go over one at a time.
    const clusterManagerCommand &cm = config.cluster_manager_command;
    char *ip = nullptr;
    int port = 0;
    if (!getClusterHostFromCmdArgs(argc, argv, &ip, &port)) {
        clusterManagerPrintInvalidAddress();
        return 0;
    }
    if (cm.from == nullptr) {
        fprintf(stderr, "[ERR] Option '--cluster-from' is required for subcommand 'import'.\n");
        return 0;
    }
    // The address is split in place, so a writable copy is needed. `src_ip` points into this
    // string, which therefore has to live until the function ends.
    std::string from = cm.from;
    char *src_ip = nullptr;
    int src_port = 0;
    if (!parseClusterNodeAddress(from.data(), &src_ip, &src_port, nullptr) || *src_ip == '\0' || src_port == 0) {
        fprintf(stderr,
                "[ERR] Invalid --cluster-from host. You need to pass a valid address (ie. 120.0.0.1:7000).\n");
        return 0;
    }
    clusterManagerLogInfo(">>> Importing data from %s:%d to cluster %s:%d\n", src_ip, src_port, ip, port);
    if (!clusterManagerLoadInfoFromNode(std::make_unique<clusterManagerNode>(ip, port))) return 0;
    if (!clusterManagerCheckCluster(0)) return 0;

    // The source is a node of the model only for the replies' error texts; its connection is
    // its own and never reconnected elsewhere.
    clusterManagerNode source(src_ip, src_port);
    // The node owns the connection and closes it in its destructor, so the early returns below
    // need no cleanup.
    source.context = quarvConnect(src_ip, src_port);
    if (!source.context->err && config.tls) {
        const char *err = nullptr;
        if (cliSecureConnection(source.context, config.sslconfig, &err) == -1 && err != nullptr) {
            fprintf(stderr, "TLS Error: %s\n", err);
            return 0;
        }
    }
    if (source.context->err) {
        fprintf(stderr, "Could not connect to Tamzo at %s:%d: %s.\n", src_ip, src_port, source.context->errstr);
        return 0;
    }
    // These credentials log in to the source only. The cluster's own, `config.auth` and
    // `config.user`, are passed inside MIGRATE further down, because there the source server
    // itself logs in to the owner.
    if (cm.from_pass != nullptr) {
        replyPtr r = cm.from_user != nullptr ? command(source.context, "AUTH %s %s", cm.from_user, cm.from_pass)
                                             : command(source.context, "AUTH %s", cm.from_pass);
        if (r == nullptr) {
            fprintf(stderr, "\nI/O error\n");
            return 0;
        }
        if (r->type == QUARV_REPLY_ERROR) {
            fprintf(stderr, "AUTH failed: %s\n", r->str);
            return 0;
        }
    }
    // Returns 0 so that a caller can report and fail in one statement. It prints nothing for a
    // null reply.
    auto sourceError = [&](const quarvReply *r) {
        if (r != nullptr && r->type == QUARV_REPLY_ERROR)
            clusterManagerLogErr("Source %s:%d replied with error:\n%s\n", src_ip, src_port, r->str);
        return 0;
    };
    replyPtr info = command(source.context, "INFO");
    if (info == nullptr || info->type == QUARV_REPLY_ERROR) return sourceError(info.get());
    long long enabled = info->str != nullptr ? getLongInfoField(info->str, "cluster_enabled") : LLONG_MIN;
    if (enabled == LLONG_MIN) {
        // Without the field nothing says the source is not a cluster node.
        clusterManagerLogErr("[ERR] The source node does not report cluster_enabled in its INFO.\n");
        return 0;
    }
    if (enabled != 0) {
        clusterManagerLogErr("[ERR] The source node should not be a cluster node.\n");
        return 0;
    }
    replyPtr size = command(source.context, "DBSIZE");
    if (size == nullptr || size->type == QUARV_REPLY_ERROR) return sourceError(size.get());
    clusterManagerLogWarn("*** Importing %lld keys from DB 0\n", size->integer);

    // One lookup table for all keys spares a search through the nodes per key. The hash is masked
    // to 0..16383, so it always fits the index, and a null entry means no loaded master serves
    // that slot.
    std::vector<clusterManagerNode *> owners(CLUSTER_MANAGER_SLOTS, nullptr);
    for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes) {
        if ((n->flags & CLUSTER_MANAGER_FLAG_SLAVE) || n->slots_count == 0) continue;
        for (int s = 0; s < CLUSTER_MANAGER_SLOTS; s++)
            if (n->slots[s] && owners[s] == nullptr) owners[s] = n.get();
    }
    // SCAN starts at cursor 0 and is finished when the server returns 0 again, hence the test at
    // the end. A page may be empty while the cursor is not 0, so the number of keys must not
    // decide when to stop.
    unsigned long long cursor = 0;
    do {
        replyPtr r = command(source.context, "SCAN %llu COUNT %d", cursor, 1000);
        if (r == nullptr) return 0;
        if (r->type == QUARV_REPLY_ERROR) return sourceError(r.get());
        if (r->type != QUARV_REPLY_ARRAY || r->elements < 2 || r->element[1]->type != QUARV_REPLY_ARRAY) {
            fprintf(stderr, "Error: unexpected SCAN reply\n");
            return 0;
        }
        const quarvReply *c = r->element[0];
        cursor = c->type == QUARV_REPLY_INTEGER ? (unsigned long long)c->integer : strtoull(c->str, nullptr, 10);
        const quarvReply *keys = r->element[1];
        for (size_t i = 0; i < keys->elements; i++) {
            const quarvReply *k = keys->element[i];
            // Built with the explicit length, because a key may contain zero bytes; the hash and
            // the MIGRATE argument both need all of them.
            std::string key(k->str, k->len);
            const clusterManagerNode *owner = owners[keyHashSlot(key.data(), (int)key.size())];
            if (owner == nullptr) {
                clusterManagerLogErr("[ERR] No node serves the slot of %s\n", key.c_str());
                return 0;
            }
            printf("Migrating %s to %s:%d: ", key.c_str(), owner->ip.c_str(), owner->port);
            fflush(stdout);
            // MIGRATE runs on the source, which sends the key to the owner and deletes its own
            // copy unless COPY is given. After a failure part way, the earlier keys are therefore
            // already in the cluster. The "0" is the destination database, the same number the
            // keys are read from.
            std::vector<std::string> args = {"MIGRATE", owner->ip, std::to_string(owner->port), key, "0",
                                             std::to_string(cm.timeout)};
            if (config.auth != nullptr) {
                if (config.user != nullptr) {
                    args.insert(args.end(), {"AUTH2", config.user, config.auth});
                } else {
                    args.insert(args.end(), {"AUTH", config.auth});
                }
            }
            if (cm.flags & CLUSTER_MANAGER_CMD_FLAG_COPY) args.emplace_back("COPY");
            if (cm.flags & CLUSTER_MANAGER_CMD_FLAG_REPLACE) args.emplace_back("REPLACE");
            replyPtr m = commandArgv(source.context, args);
            if (m == nullptr) return 0;
            if (m->type == QUARV_REPLY_ERROR) return sourceError(m.get());
            clusterManagerLogOk("OK\n");
        }
    } while (cursor != 0);
    return 1;
}

// ---- Backup -------------------------------------------------------------------------------

int clusterManagerCommandBackup(int, char **argv) {
    // Takes the address from `argv[0]` and the directory from `argv[1]`, relying on the arity
    // check made before a subcommand runs. Passing a count of 1 to the loader keeps the directory
    // from being read as a port.
    clusterManagerCommand &cm = config.cluster_manager_command;
    if (!clusterManagerLoadFromArgs(1, argv)) return 0;
    // A failed check does not stop the backup; it adds the error count to each node's JSON and a
    // warning at the end.
    const bool passed = clusterManagerCheckCluster(0);
    const size_t errors = cluster_manager.errors.size();
    cm.backup_dir = argv[1][0] != '\0' ? argv[1] : ".";
    std::string json = "[\n";
    for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes) {
        if (n.get() != cluster_manager.nodes.front().get()) json += ",\n";
        json += nodeJson(n.get(), !passed, errors);
    }
    json += "\n]";
    for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes) {
        if (!n->replicate.empty()) continue;
        clusterManagerLogInfo(">>> Node %s:%d -> Saving QDB...\n", n->ip.c_str(), n->port);
        fflush(stdout);
        // The first snapshot that fails ends the backup before `nodes.json` is opened, so this run
        // writes that file only once every master's snapshot has succeeded.
        if (clusterManagerSnapshotDownload == nullptr || !clusterManagerSnapshotDownload(n.get())) return 0;
    }
    std::string path = inDir(cm.backup_dir, "nodes.json");
    fflush(stdout);
    clusterManagerLogInfo("Saving cluster configuration to: %s\n", path.c_str());
    FILE *f = fopen(path.c_str(), "w");
    bool saved = f != nullptr && fwrite(json.data(), 1, json.size(), f) == json.size();
    // Buffered data may reach the disk only at close, so a full disk can show up here after
    // `fwrite` reported success.
    if (f != nullptr && fclose(f) != 0) saved = false;
    if (!saved) {
        clusterManagerLogErr("Could not save nodes to: %s\n", path.c_str());
        clusterManagerLogErr("[ERR] Failed to back cluster!\n");
        return 0;
    }
    if (!passed)
        clusterManagerLogWarn(
            "*** Cluster seems to have some problems, please be aware of it if you're going to restore this "
            "backup.\n");
    clusterManagerLogOk("[OK] Backup created into: %s\n", cm.backup_dir);
    return 1;
}
