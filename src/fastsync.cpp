#include "fastsync.h"

#include <sched.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "AsyncWorkQueue.h"
#include "aelocker.h"
#include "client.h"
#include "db.h"
#include "networking.h"
#include "replication.h"
#include "replies.h"
#include "server.h"
#include "serverlog.h"
#include "storagecache.h"
#include "util.h"

namespace {

// The first block is small so that the header and the first keys leave early.
constexpr size_t kFirstBlockRoom = 32768;
constexpr size_t kBlockRoom = 1048576;
// The clock is read once per this many keys of a database; progress is logged at most once
// per interval.
constexpr size_t kKeysPerClockRead = 8092;
constexpr long long kProgressIntervalMs = 60000;

clientReplyBlock *newBlock(size_t room) {
    size_t usable = 0;
    auto *b = static_cast<clientReplyBlock *>(zmalloc_usable(room + sizeof(clientReplyBlock), &usable));
    b->size = usable - sizeof(clientReplyBlock);
    b->used = 0;
    return b;
}

bool markedToClose(const client *c) { return (c->flags & CLIENT_CLOSE_ASAP) != 0; }

// The stream being produced and the replicas it goes to. Shared by the start and the producer;
// the producer alone touches it once started.
class replicationBuffer {
public:
    replicationBuffer() : m_reply(newBlock(kFirstBlockRoom)) {}
    ~replicationBuffer() { zfree(m_reply); }
    replicationBuffer(const replicationBuffer &) = delete;
    replicationBuffer &operator=(const replicationBuffer &) = delete;

    void addReplica(client *c) { m_replicas.push_back(c); }
    bool hasReplicas() const { return !m_replicas.empty(); }
    const std::vector<client *> &replicas() const { return m_replicas; }
    size_t writtenBytes() const { return m_writtenBytesTracker; }

    // A prefix character, a decimal number and CRLF, as one item.
    void addLongWithPrefix(char prefix, long long value) {
        char buf[32];
        buf[0] = prefix;
        const int cch = ll2string(buf + 1, sizeof(buf) - 3, value);
        memcpy(buf + 1 + cch, "\r\n", 2);
        addItem(buf, static_cast<size_t>(cch) + 3, nullptr, 0);
    }
    // A bulk string, as one item.
    void addBulk(const char *p, size_t cb) {
        char hdr[32];
        hdr[0] = '$';
        const int cch = ll2string(hdr + 1, sizeof(hdr) - 3, static_cast<long long>(cb));
        memcpy(hdr + 1 + cch, "\r\n", 2);
        addItem(hdr, static_cast<size_t>(cch) + 3, p, cb);
    }
    void addBulk(const char *sz) { addBulk(sz, strlen(sz)); }

    // Hands the current block to the replicas, waiting first for each to drain below its
    // output limits. Requires: not the global lock (it is taken here).
    void flushData();

    // Schedules every replica of this transfer to be closed and lets them go.
    // Requires: the global lock.
    void abandonReplicas() {
        for (client *c : m_replicas) {
            std::unique_lock<fastlock> ul(c->lock);
            c->repl.replstate = REPL_STATE_NONE;
            ul.unlock();
            freeClientAsync(c);
        }
        m_replicas.clear();
    }

private:
    // head (and, when given, body followed by CRLF) in one block: an item never straddles two.
    void addItem(const char *head, size_t cbHead, const char *body, size_t cbBody) {
        const size_t cb = cbHead + (body != nullptr ? cbBody + 2 : 0);
        if (m_reply == nullptr || m_reply->size - m_reply->used < cb) {
            if (m_reply != nullptr && m_reply->used > 0) flushData();
            if (m_reply == nullptr || m_reply->size < cb) {
                zfree(m_reply);
                m_reply = newBlock(cb > kBlockRoom ? cb : kBlockRoom);
            }
        }
        char *p = m_reply->buf + m_reply->used;
        memcpy(p, head, cbHead);
        if (body != nullptr) {
            memcpy(p + cbHead, body, cbBody);
            memcpy(p + cbHead + cbBody, "\r\n", 2);
        }
        m_reply->used += cb;
    }

    std::vector<client *> m_replicas;
    clientReplyBlock *m_reply;
    size_t m_writtenBytesTracker = 0;
};

void replicationBuffer::flushData() {
    if (m_reply == nullptr) return;
    // Back-pressure: never more than the output limits ahead of a replica. A replica in
    // FASTSYNC_TX is never freed, so it may be looked at without the global lock.
    for (client *c : m_replicas) {
        std::unique_lock<fastlock> ul(c->lock);
        while (checkClientOutputBufferLimits(c) && !markedToClose(c)) {
            ul.unlock();
            sched_yield();
            ul.lock();
        }
    }

    const size_t cbBlock = m_reply->used;
    aeAcquireLock();
    std::vector<client *> vecclosing;
    for (size_t i = 0; i < m_replicas.size(); ++i) {
        client *c = m_replicas[i];
        std::unique_lock<fastlock> ul(c->lock);
        if (markedToClose(c)) {
            c->repl.replstate = REPL_STATE_NONE;
            vecclosing.push_back(c);
            continue;
        }
        if (i + 1 == m_replicas.size() && c->replyAsync == nullptr) {
            // The block becomes the replica's own: no copy for the last one.
            c->replyAsync = m_reply;
            m_reply = nullptr;
            if (!c->fPendingAsyncWrite) clientInstallAsyncWriteHandler(c);
        } else {
            addReplyProto(c, m_reply->buf, m_reply->used);
        }
    }
    ProcessPendingAsyncWrites();
    for (client *c : vecclosing) std::erase(m_replicas, c);
    aeReleaseLock();
    if (m_reply != nullptr) m_reply->used = 0;
    m_writtenBytesTracker += cbBlock;
}

// The work item: every database's pairs from its clone, then the end of the transfer.
void produce(const std::shared_ptr<replicationBuffer> &spbuffer,
             const std::vector<std::unique_ptr<StorageCache>> &vecclones) {
    const long long mstimeStart = mstime();
    long long mstimeReported = mstimeStart;
    size_t cbReported = 0;
    size_t cbData = 0;
    bool fFailed = false;

    spbuffer->addLongWithPrefix('*', static_cast<long long>(vecclones.size()));
    for (const auto &spclone : vecclones) {
        const size_t ckeys = spclone->count();
        spbuffer->addLongWithPrefix('*', static_cast<long long>(ckeys));
        size_t csent = 0;
        const bool fComplete = spclone->enumerate([&](const char *key, size_t cchKey, const void *data, size_t cb) {
            spbuffer->addLongWithPrefix('*', 2);
            spbuffer->addBulk(key, cchKey);
            spbuffer->addBulk(static_cast<const char *>(data), cb);
            ++csent;
            cbData += cchKey + cb;
            if (csent % kKeysPerClockRead == 0) {
                const long long now = mstime();
                if (now - mstimeReported > kProgressIntervalMs) {
                    const size_t cbNow = spbuffer->writtenBytes();
                    const double gbits = static_cast<double>(cbNow - cbReported) * 8 / 1e9 /
                                         (static_cast<double>(now - mstimeReported) / 1000.0);
                    serverLog(LL_NOTICE, "Replication status: Transferred %zuMB (%.2fGbit/s)", cbNow / (1024 * 1024),
                              gbits);
                    mstimeReported = now;
                    cbReported = cbNow;
                }
            }
            return spbuffer->hasReplicas();
        });
        if (!fComplete) {
            fFailed = true;
            break;
        }
        if (csent != ckeys) {
            serverLog(LL_WARNING,
                      "Replication BUG: Count of keys sent does not match actual count.  Aborting full sync.");
            AeLocker locker;
            locker.arm(nullptr);
            spbuffer->abandonReplicas();
            fFailed = true;
            break;
        }
    }

    spbuffer->flushData();
    for (client *c : spbuffer->replicas()) {
        std::unique_lock<fastlock> ul(c->lock);
        if (!g_pserver->repl_disable_tcp_nodelay && c->conn != nullptr) connEnableTcpNoDelay(c->conn);
    }
    fFailed = fFailed || !spbuffer->hasReplicas();
    const double seconds = static_cast<double>(mstime() - mstimeStart) / 1000.0;
    const size_t cbTotal = spbuffer->writtenBytes();
    serverLog(LL_NOTICE, "Snapshot replication done: %s", fFailed ? "failed" : "success");
    serverLog(LL_NOTICE, "Transferred %zuMB total (%zuMB data) in %.2f seconds.  (%.2fGbit/s)", cbTotal / (1024 * 1024),
              cbData / (1024 * 1024), seconds, seconds > 0 ? static_cast<double>(cbTotal) * 8 / 1e9 / seconds : 0.0);
    if (fFailed) return;
    AeLocker locker;
    locker.arm(nullptr);
    for (client *c : spbuffer->replicas()) {
        std::unique_lock<fastlock> ul(c->lock);
        c->repl.replstate = REPLICA_STATE_FASTSYNC_DONE;
        c->repl.repl_put_online_on_ack = 1;
    }
}

}  // namespace

int qdbSaveSnapshotForReplication(qdbSaveInfo *rsi) {
    serverAssert(GlobalLocksAcquired());
    serverLog(LL_NOTICE, "Starting storage provider fast full sync with target: %s", "disk");
    auto spbuffer = std::make_shared<replicationBuffer>();

    client *replica = nullptr;
    listIter li;
    listRewind(g_pserver->slaves, &li);
    for (listNode *ln = listNext(&li); ln != nullptr; ln = listNext(&li)) {
        client *c = static_cast<client *>(listNodeValue(ln));
        if ((c->repl.slave_capa & SLAVE_CAPA_ROCKSDB_SNAPSHOT) && c->repl.replstate == REPLICA_STATE_WAIT_SNAPSHOT_START) {
            replica = c;
            break;
        }
    }
    serverAssert(replica != nullptr);
    {
        std::unique_lock<fastlock> ul(replica->lock);
        spbuffer->addReplica(replica);
        replicationSetupSlaveForFullResync(replica, g_pserver->master_repl_offset);
        replica->repl.replstate = REPLICA_STATE_FASTSYNC_TX;
    }

    // The header: the three replication facts, then every cached script by body.
    const long long cscripts = g_pserver->lua_scripts != nullptr ? static_cast<long long>(dictSize(g_pserver->lua_scripts)) : 0;
    spbuffer->addLongWithPrefix('*', 2);
    spbuffer->addLongWithPrefix('*', cscripts + 3);
    spbuffer->addLongWithPrefix('*', 2);
    spbuffer->addBulk("repl-stream-db");
    spbuffer->addLongWithPrefix(':', rsi->repl_stream_db);
    spbuffer->addLongWithPrefix('*', 2);
    spbuffer->addBulk("repl-id");
    spbuffer->addBulk(rsi->repl_id, CONFIG_RUN_ID_SIZE);
    spbuffer->addLongWithPrefix('*', 2);
    spbuffer->addBulk("repl-offset");
    spbuffer->addLongWithPrefix(':', rsi->master_repl_offset);
    if (cscripts > 0) {
        dictIterator *di = dictGetIterator(g_pserver->lua_scripts);
        for (dictEntry *de = dictNext(di); de != nullptr; de = dictNext(di)) {
            const qobj *body = static_cast<const qobj *>(dictGetVal(de));
            spbuffer->addLongWithPrefix('*', 2);
            spbuffer->addBulk("lua");
            spbuffer->addBulk(szFromObj(body), sdslen(szFromObj(body)));
        }
        dictReleaseIterator(di);
    }

    // Writes already in the stream but not yet in the provider would be missing from the
    // clones, and from the replica, which continues past them: write them first.
    auto vecclones = std::make_shared<std::vector<std::unique_ptr<StorageCache>>>();
    for (int idb = 0; idb < cserver.dbnum; ++idb) {
        quarvDb *db = g_pserver->db[idb];
        db->flushStorage(false);
        vecclones->push_back(db->cloneStorageCache());
    }
    g_pserver->asyncworkqueue->AddWorkFunction([spbuffer, vecclones] { produce(spbuffer, *vecclones); }, false);
    return C_OK;
}
