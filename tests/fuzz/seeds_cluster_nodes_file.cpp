// Writes the starting inputs of fuzz_cluster_nodes_file into the directory named by its
// argument (emptied first): a sound file of six nodes and the corrupt forms the reader refuses.

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_cluster.h"

using namespace fuzzcluster;

int main(int argc, char **argv) {
    const std::filesystem::path dir = seedDirectory(argc, argv);

    const std::string a = nodeName('a'), b = nodeName('b'), c = nodeName('c');
    const std::string d = nodeName('d'), e = nodeName('e'), f = nodeName('f');
    const std::string vars = "vars currentEpoch 6 lastVoteEpoch 4\n";
    // The lines differ on purpose: `a` has a slot leaving for `b` and one arriving from it, `c` is
    // only suspected of failing, `e` has an IPv6 address whose own colons precede the port, and
    // `f` has no bus port.
    const std::string sound =
        a + " 127.0.0.1:30001@40001 myself,master - 0 0 1 connected 0-5460 [1->-" + b + "] [5461-<-" + b + "]\n" +
        b + " 127.0.0.1:30002@40002 master - 0 1700000000000 2 connected 5461-10922\n" +
        c + " 127.0.0.1:30003@40003 master,fail? - 1700000000000 0 3 disconnected 10923-16383\n" +
        d + " 127.0.0.1:30004@40004 slave " + a + " 0 0 1 connected\n" +
        e + " ::1:30005@40005 slave,nofailover " + b + " 0 0 2 connected\n" +
        f + " 127.0.0.1:30006 slave,fail " + c + " 0 0 3 disconnected\n" + vars;
    // A sound line for `a` without slots or line end, so that a case can append a single defect to
    // it.
    const std::string me = a + " 127.0.0.1:30001@40001 myself,master - 0 0 1 connected";
    // Cases sit close to the limits. Slots run from 0 to 16383, so 16384 is the first one too big;
    // 46 characters is one more than the longest textual IPv6 address; `vars-even` names a
    // variable without a value; and `torn` keeps the first half of the sound file, which loses the
    // closing `vars` line.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"six-nodes", sound},
        {"empty-range", me + " 5-3\n" + vars},
        {"only-vars", vars},
        {"vars-even", me + "\nvars currentEpoch 6 lastVoteEpoch\n"},
        {"slot-too-big", me + " 16384\n" + vars},
        {"slot-negative", me + " -1\n" + vars},
        {"migration-negative", me + " [-1->-" + b + "]\n" + vars},
        {"migration-short-name", me + " [5->-" + b.substr(1) + "]\n" + vars},
        {"migration-no-dash", me + " [5>" + b + "]\n" + vars},
        {"name-short", a.substr(1) + " 127.0.0.1:30001@40001 myself,master - 0 0 1 connected\n" + vars},
        {"address-long", a + " " + std::string(46, '1') + ":30001@40001 myself,master - 0 0 1 connected\n" + vars},
        {"two-myself", me + "\n" + b + " 127.0.0.1:30002@40002 myself,master - 0 0 2 connected\n" + vars},
        {"unknown-flag", me + "\n" + b + " 127.0.0.1:30002@40002 master,bogus - 0 0 2 connected\n" + vars},
        {"torn", sound.substr(0, sound.size() / 2)},
    };
    for (const auto &[name, text] : files) writeSeed(dir, name, text);
    return 0;
}
