// A snapshot stream (the input after a fixed header) is refused or loads into databases that
// save again and load back to the same digest. Files come from disk, peers and storage: nothing
// in them may crash the server.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ae.h"
#include "aelocker.h"
#include "crc64.h"
#include "db.h"
#include "debug.h"
#include "fuzz_server.h"
#include "qdb.h"
#include "server.h"

namespace {

void startServerState() {
    startFuzzServerState();
    // The stream's own checksum would refuse almost every input before its values are read.
    cserver.skip_checksum_validation = 1;
    g_pserver->loading_process_events_interval_bytes = 0;
    g_pserver->loading_process_events_interval_keys = 0;
}

void emptyAll() {
    for (int j = 0; j < cserver.dbnum; j++) g_pserver->db[j]->clear(false, nullptr);
}

int load(const std::string &stream) {
    rio r;
    rioInitWithConstBuffer(&r, stream.data(), stream.size());
    return qdbLoadRio(&r, 0, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    startServerState();
    aeAcquireLock();
    emptyAll();
    const std::string stream = "QUARV0009" + std::string(reinterpret_cast<const char *>(data), size);
    if (load(stream) == C_OK) {
        unsigned char before[20], after[20];
        const bool fDigest = computeDatasetDigest(before);
        rio w;
        rioInitWithBuffer(&w, sdsempty());
        check(qdbSaveRio(&w, nullptr, nullptr, 0, nullptr) == C_OK);
        const std::string again(w.io.buffer.ptr, sdslen(w.io.buffer.ptr));
        sdsfree(w.io.buffer.ptr);
        emptyAll();
        check(load(again) == C_OK);
        if (fDigest) {
            check(computeDatasetDigest(after));
            check(std::string((char *)before, 20) == std::string((char *)after, 20));
        }
    }
    emptyAll();
    aeReleaseLock();
    return 0;
}
