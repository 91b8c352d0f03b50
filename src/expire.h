#pragma once
// Expiry entries: the element of a database's expire set. A plain entry holds one key's
// expiry time; a fat entry (top bit of m_when set) holds every expiry of a key whose members
// (set members, hash fields, sorted-set members, cron entries) expire one by one, in time
// order, with the key's own ("primary") expiry among them under an empty member name.
//
// Thread safety: none of its own. Every entry lives in an expire set, and every expire set
// is read and written only under g_expireLock (see semiorderedset.h).
//
// Invariants:
// - The key of an entry is the very sds that keys the database's main table (shared with
//   sdsdupshared): removeSubkeyExpire and defragmentation compare pointers.
// - A fat entry's member vector is sorted by time; its index, when built, holds exactly the
//   non-empty members of the vector.
// - Entries are moved in memory as raw bytes by the set's bucket vectors: they hold only
//   plain pointers.

#include <climits>
#include <cstddef>
#include <vector>

#include "corehooks.h"
#include "dict.h"
#include "sds.h"

class quarvDb;
struct client;
struct quarvObject;
typedef quarvObject qobj;

// Members defined in db.cpp.
class expireEntryFat {
    friend class expireEntry;

public:
    struct subexpireEntry {
        long long when;
        sdsimmutablestring spsubkey;  // empty: the key's own expiry

        subexpireEntry(long long when, const char *subkey)
            : when(when), spsubkey(subkey != nullptr ? sdsdupshared(subkey) : nullptr) {}
        const char *subkey() const { return spsubkey.get(); }
    };

    // Takes a shared reference to keyPrimary.
    explicit expireEntryFat(const char *keyPrimary) : m_keyPrimary(sdsdupshared(keyPrimary)) {}
    expireEntryFat(const expireEntryFat &other);  // the copy has no index
    expireEntryFat &operator=(const expireEntryFat &) = delete;
    ~expireEntryFat();

    // Inserts or replaces the time of one member; a null or empty subkey is the primary.
    void expireSubKey(const char *subkey, long long when);
    // Drops the member's entry; false when it had none. The primary is never matched.
    bool removeSubkey(const char *subkey);
    void popfrontExpireEntry();
    void createIndex();

    bool FEmpty() const { return m_vecexpireEntries.empty(); }
    size_t size() const { return m_vecexpireEntries.size(); }
    long long when() const { return m_vecexpireEntries.front().when; }
    const subexpireEntry &nextExpireEntry() const { return m_vecexpireEntries.front(); }
    const subexpireEntry &operator[](size_t idx) const { return m_vecexpireEntries[idx]; }
    const char *key() const { return m_keyPrimary.get(); }
    bool FIndexed() const { return m_dictIndex != nullptr; }

    // Vector sizes above this get a member index.
    static constexpr size_t INDEX_THRESHOLD = 15;

private:
    void eraseAt(size_t idx);
    size_t lowerBound(long long when) const;

    sdsimmutablestring m_keyPrimary;
    std::vector<subexpireEntry> m_vecexpireEntries;
    dict *m_dictIndex = nullptr;  // member -> when; keys borrow the vector's strings
};

// Members defined in db.cpp.
class expireEntry {
public:
    static constexpr long long FFatMask = LLONG_MIN;   // the top bit
    static constexpr long long NoPrimary = LLONG_MAX;  // low 63 bits all set

    // key is the database's stored key (sds); a non-null subkey makes a fat entry.
    expireEntry(const char *key, const char *subkey, long long when);
    expireEntry(const expireEntry &other);
    expireEntry(expireEntry &&other) noexcept;
    expireEntry &operator=(const expireEntry &) = delete;
    expireEntry &operator=(expireEntry &&other) noexcept;
    ~expireEntry();

    bool FFat() const { return (m_when & FFatMask) != 0; }
    expireEntryFat *pfatentry() const {
        serverAssert(FFat());
        return u.m_pfatentry;
    }
    const char *key() const { return FFat() ? u.m_pfatentry->key() : u.m_key.get(); }
    // Re-points the entry at another stored key (the expiry handed from one key to another).
    void setKeyUnsafe(const char *key);
    // The set's order: the earliest time of the entry.
    long long when() const { return FFat() ? u.m_pfatentry->when() : m_when; }
    // The key's own expiry; false when only members expire.
    bool FGetPrimaryExpire(long long *pwhen) const;
    void update(const char *subkey, long long when);

    bool operator<(const expireEntry &other) const { return when() < other.when(); }
    bool operator==(const char *keyOther) const;
    explicit operator long long() const { return when(); }
    operator sdsview() const { return sdsview(const_cast<char *>(key())); }

    // Walks the (member, time) pairs: one pair (null member, time) for a plain entry.
    class iter {
        friend class expireEntry;
        expireEntry *m_pentry;
        size_t m_idx;

    public:
        iter(expireEntry *pentry, size_t idx) : m_pentry(pentry), m_idx(idx) {}
        const char *subkey() const;
        long long when() const;
        iter &operator++() {
            ++m_idx;
            return *this;
        }
        bool operator==(const iter &other) const { return m_pentry == other.m_pentry && m_idx == other.m_idx; }
        bool operator!=(const iter &other) const { return !(*this == other); }
    };
    size_t size() const { return FFat() ? u.m_pfatentry->size() : 1; }
    iter begin() { return iter(this, 0); }
    iter end() { return iter(this, size()); }
    // Requires: a fat entry. Keeps the member index in step.
    void erase(iter &it);

private:
    void release();

    struct {
        sdsimmutablestring m_key;  // empty in an entry created fat
        expireEntryFat *m_pfatentry = nullptr;
    } u;
    long long m_when;
};
static_assert(sizeof(expireEntry) == 3 * sizeof(void *), "an expiry entry is three words");

// The active expire cycle: the slow one of the cron, the fast one before each wait.
#define ACTIVE_EXPIRE_CYCLE_SLOW 0
#define ACTIVE_EXPIRE_CYCLE_FAST 1

void activeExpireCycleCore(int type);

// Runs a due scheduled job (scriptcron.h): the scripting room stands above the keyspace, so
// initServer sets it before any client connects. The cycle posts it to thread 0, where it
// runs under the global lock with the key's database, a copy of its name and a reference to
// the value that was due; it decides itself whether that value is still the key's and due.
using cronJobExpireHook = void (*)(quarvDb *db, const char *key, qobj *val);
void setCronJobExpireHook(cronJobExpireHook hook);

// The cycle inside one replication batch, as the cron and beforeSleep run it.
void activeExpireCycle(int type);
void activeExpireCycleExpireFullKey(quarvDb *db, const char *key);

// Deletes what is due of one expire entry (the key, or its due members); 1 when the key went.
int activeExpireCycleExpire(quarvDb *db, expireEntry &e, long long now, unsigned long &tried);

// Keys a writable replica's own clients gave a time to live, deleted by expireSlaveKeys.
void rememberSlaveKeyWithExpire(quarvDb *db, qobj *key);
size_t getSlaveKeyWithExpireCount();
void flushSlaveKeysWithExpireList();

// 1 when an expiry at `when` deletes the key at once rather than setting a time.
int checkAlreadyExpired(long long when);
#define UNIT_SECONDS 0
#define UNIT_MILLISECONDS 1

// basetime + n (seconds or milliseconds); false when the time does not fit in 64 bits.
bool expireTimeFromArg(long long basetime, long long n, int unit, long long *pwhen);

// The keyspace's per-database services of the cron and of start-up.
void expireSlaveKeys();
