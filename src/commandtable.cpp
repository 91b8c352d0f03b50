/*
 * Holds the static array of built-in command rows and the start-up step that makes them usable.
 * Each row ties a name to its handler, arity, flag words and key positions, and leaves the parsed
 * flags at 0 and the id and counters at their defaults. populateCommandTable then has the flags
 * and ids filled in, and both name tables end up pointing at these same rows. Key positions read
 * as first, last, step: `MSET a 1 b 2` has 5 arguments, so 1, -1, 2 means last = 5 - 1 = 4 and
 * keys at 1 and 3. Where a row names a key procedure, commandHasMovableKeys reports its keys as
 * movable, even if the three numbers are filled in.
 */
#include "commandtable.h"

#include "acl.h"
#include "activerepl.h"
#include "aof.h"
#include "bitops.h"
#include "clientcommands.h"
#include "cluster.h"
#include "clustermigrate.h"
#include "clustercommand.h"
#include "config.h"
#include "debug.h"
#include "latencycommands.h"
#include "dbcommands.h"
#include "dumprestore.h"
#include "dispatch.h"
#include "expirecommands.h"
#include "geo.h"
#include "hyperloglog.h"
#include "info.h"
#include "module.h"
#include "monitor.h"
#include "multi.h"
#include "objectcommands.h"
#include "process.h"
#include "pubsub.h"
#include "qdb.h"
#include "replication.h"
#include "scriptcron.h"
#include "scripting.h"
#include "replies.h"
#include "slowlog.h"
#include "sort.h"
#include "t_hash.h"
#include "t_list.h"
#include "t_nhash.h"
#include "t_set.h"
#include "t_stream.h"
#include "t_string.h"
#include "t_zset.h"
#include "object.h"
#include "server.h"
#include "dict.h"
#include "sds.h"

// The comment beside a row names its handler (and key procedure). Row order fixes the ACL ids:
// append, never reorder.
quarvCommand quarvCommandTable[] = {
    {"module", moduleCommand, -2, "admin no-script", 0, nullptr, 0, 0, 0},
    {"get", getCommand, 2, "read-only fast async @string", 0, nullptr, 1, 1, 1},  // getCommand
    {"getex", getexCommand, -2, "write fast @string", 0, nullptr, 1, 1, 1},  // getexCommand
    {"getdel", getdelCommand, 2, "write fast @string", 0, nullptr, 1, 1, 1},  // getdelCommand
    {"set", setCommand, -3, "write use-memory @string", 0, nullptr, 1, 1, 1},  // setCommand
    {"setnx", setnxCommand, 3, "write use-memory fast @string", 0, nullptr, 1, 1, 1},  // setnxCommand
    {"setex", setexCommand, 4, "write use-memory @string", 0, nullptr, 1, 1, 1},  // setexCommand
    {"psetex", psetexCommand, 4, "write use-memory @string", 0, nullptr, 1, 1, 1},  // psetexCommand
    {"append", appendCommand, 3, "write use-memory fast @string", 0, nullptr, 1, 1, 1},  // appendCommand
    {"strlen", strlenCommand, 2, "read-only fast @string", 0, nullptr, 1, 1, 1},  // strlenCommand
    {"del", delCommand, -2, "write @keyspace", 0, nullptr, 1, -1, 1},  // delCommand
    {"expdel", delCommand, -2, "write @keyspace", 0, nullptr, 1, -1, 1},  // delCommand
    {"unlink", unlinkCommand, -2, "write fast @keyspace", 0, nullptr, 1, -1, 1},  // unlinkCommand
    {"exists", existsCommand, -2, "read-only fast @keyspace", 0, nullptr, 1, -1, 1},  // existsCommand
    {"tamzo.mexists", mexistsCommand, -2, "read-only fast @keyspace", 0, nullptr, 1, -1, 1},  // mexistsCommand
    {"setbit", setbitCommand, 4, "write use-memory @bitmap", 0, nullptr, 1, 1, 1},  // setbitCommand
    {"getbit", getbitCommand, 3, "read-only fast @bitmap", 0, nullptr, 1, 1, 1},  // getbitCommand
    {"bitfield", bitfieldCommand, -2, "write use-memory @bitmap", 0, nullptr, 1, 1, 1},  // bitfieldCommand
    {"bitfield_ro", bitfieldroCommand, -2, "read-only fast @bitmap", 0, nullptr, 1, 1, 1},  // bitfieldroCommand
    {"setrange", setrangeCommand, 4, "write use-memory @string", 0, nullptr, 1, 1, 1},  // setrangeCommand
    {"getrange", getrangeCommand, 4, "read-only @string", 0, nullptr, 1, 1, 1},  // getrangeCommand
    {"substr", getrangeCommand, 4, "read-only @string", 0, nullptr, 1, 1, 1},  // getrangeCommand
    {"incr", incrCommand, 2, "write use-memory fast @string", 0, nullptr, 1, 1, 1},  // incrCommand
    {"decr", decrCommand, 2, "write use-memory fast @string", 0, nullptr, 1, 1, 1},  // decrCommand
    {"mget", mgetCommand, -2, "read-only fast async @string", 0, nullptr, 1, -1, 1},  // mgetCommand
    {"rpush", rpushCommand, -3, "write use-memory fast @list", 0, nullptr, 1, 1, 1},  // rpushCommand
    {"lpush", lpushCommand, -3, "write use-memory fast @list", 0, nullptr, 1, 1, 1},  // lpushCommand
    {"rpushx", rpushxCommand, -3, "write use-memory fast @list", 0, nullptr, 1, 1, 1},  // rpushxCommand
    {"lpushx", lpushxCommand, -3, "write use-memory fast @list", 0, nullptr, 1, 1, 1},  // lpushxCommand
    {"linsert", linsertCommand, 5, "write use-memory @list", 0, nullptr, 1, 1, 1},  // linsertCommand
    {"rpop", rpopCommand, -2, "write fast @list", 0, nullptr, 1, 1, 1},  // rpopCommand
    {"lpop", lpopCommand, -2, "write fast @list", 0, nullptr, 1, 1, 1},  // lpopCommand
    {"brpop", brpopCommand, -3, "write no-script @list @blocking", 0, nullptr, 1, -2, 1},  // brpopCommand
    {"brpoplpush", brpoplpushCommand, 4, "write use-memory no-script @list @blocking", 0, nullptr, 1, 2, 1},  // brpoplpushCommand
    {"blmove", blmoveCommand, 6, "write use-memory no-script @list @blocking", 0, nullptr, 1, 2, 1},  // blmoveCommand
    {"blpop", blpopCommand, -3, "write no-script @list @blocking", 0, nullptr, 1, -2, 1},  // blpopCommand
    {"llen", llenCommand, 2, "read-only fast @list", 0, nullptr, 1, 1, 1},  // llenCommand
    {"lindex", lindexCommand, 3, "read-only @list", 0, nullptr, 1, 1, 1},  // lindexCommand
    {"lset", lsetCommand, 4, "write use-memory @list", 0, nullptr, 1, 1, 1},  // lsetCommand
    {"lrange", lrangeCommand, 4, "read-only @list", 0, nullptr, 1, 1, 1},  // lrangeCommand
    {"ltrim", ltrimCommand, 4, "write @list", 0, nullptr, 1, 1, 1},  // ltrimCommand
    {"lpos", lposCommand, -3, "read-only @list", 0, nullptr, 1, 1, 1},  // lposCommand
    {"lrem", lremCommand, 4, "write @list", 0, nullptr, 1, 1, 1},  // lremCommand
    {"rpoplpush", rpoplpushCommand, 3, "write use-memory @list", 0, nullptr, 1, 2, 1},  // rpoplpushCommand
    {"lmove", lmoveCommand, 5, "write use-memory @list", 0, nullptr, 1, 2, 1},  // lmoveCommand
    {"sadd", saddCommand, -3, "write use-memory fast @set", 0, nullptr, 1, 1, 1},  // saddCommand
    {"srem", sremCommand, -3, "write fast @set", 0, nullptr, 1, 1, 1},  // sremCommand
    {"smove", smoveCommand, 4, "write fast @set", 0, nullptr, 1, 2, 1},  // smoveCommand
    {"sismember", sismemberCommand, 3, "read-only fast @set", 0, nullptr, 1, 1, 1},  // sismemberCommand
    {"smismember", smismemberCommand, -3, "read-only fast @set", 0, nullptr, 1, 1, 1},  // smismemberCommand
    {"scard", scardCommand, 2, "read-only fast @set", 0, nullptr, 1, 1, 1},  // scardCommand
    {"spop", spopCommand, -2, "write random fast @set", 0, nullptr, 1, 1, 1},  // spopCommand
    {"srandmember", srandmemberCommand, -2, "read-only random @set", 0, nullptr, 1, 1, 1},  // srandmemberCommand
    {"sinter", sinterCommand, -2, "read-only to-sort @set", 0, nullptr, 1, -1, 1},  // sinterCommand
    {"sinterstore", sinterstoreCommand, -3, "write use-memory @set", 0, nullptr, 1, -1, 1},  // sinterstoreCommand
    {"sunion", sunionCommand, -2, "read-only to-sort @set", 0, nullptr, 1, -1, 1},  // sunionCommand
    {"sunionstore", sunionstoreCommand, -3, "write use-memory @set", 0, nullptr, 1, -1, 1},  // sunionstoreCommand
    {"sdiff", sdiffCommand, -2, "read-only to-sort @set", 0, nullptr, 1, -1, 1},  // sdiffCommand
    {"sdiffstore", sdiffstoreCommand, -3, "write use-memory @set", 0, nullptr, 1, -1, 1},  // sdiffstoreCommand
    {"smembers", sinterCommand, 2, "read-only to-sort @set", 0, nullptr, 1, 1, 1},  // sinterCommand
    {"sscan", sscanCommand, -3, "read-only random @set", 0, nullptr, 1, 1, 1},  // sscanCommand
    {"zadd", zaddCommand, -4, "write use-memory fast @sortedset", 0, nullptr, 1, 1, 1},  // zaddCommand
    {"zincrby", zincrbyCommand, 4, "write use-memory fast @sortedset", 0, nullptr, 1, 1, 1},  // zincrbyCommand
    {"zrem", zremCommand, -3, "write fast @sortedset", 0, nullptr, 1, 1, 1},  // zremCommand
    {"zremrangebyscore", zremrangebyscoreCommand, 4, "write @sortedset", 0, nullptr, 1, 1, 1},  // zremrangebyscoreCommand
    {"zremrangebyrank", zremrangebyrankCommand, 4, "write @sortedset", 0, nullptr, 1, 1, 1},  // zremrangebyrankCommand
    {"zremrangebylex", zremrangebylexCommand, 4, "write @sortedset", 0, nullptr, 1, 1, 1},  // zremrangebylexCommand
    {"zunionstore", zunionstoreCommand, -4, "write use-memory @sortedset", 0, zunionInterDiffStoreGetKeys, 1, 1, 1},  // zunionstoreCommand, keys by zunionInterDiffStoreGetKeys
    {"zinterstore", zinterstoreCommand, -4, "write use-memory @sortedset", 0, zunionInterDiffStoreGetKeys, 1, 1, 1},  // zinterstoreCommand, keys by zunionInterDiffStoreGetKeys
    {"zdiffstore", zdiffstoreCommand, -4, "write use-memory @sortedset", 0, zunionInterDiffStoreGetKeys, 1, 1, 1},  // zdiffstoreCommand, keys by zunionInterDiffStoreGetKeys
    {"zunion", zunionCommand, -3, "read-only @sortedset", 0, zunionInterDiffGetKeys, 0, 0, 0},  // zunionCommand, keys by zunionInterDiffGetKeys
    {"zinter", zinterCommand, -3, "read-only @sortedset", 0, zunionInterDiffGetKeys, 0, 0, 0},  // zinterCommand, keys by zunionInterDiffGetKeys
    {"zdiff", zdiffCommand, -3, "read-only @sortedset", 0, zunionInterDiffGetKeys, 0, 0, 0},  // zdiffCommand, keys by zunionInterDiffGetKeys
    {"zrange", zrangeCommand, -4, "read-only @sortedset", 0, nullptr, 1, 1, 1},  // zrangeCommand
    {"zrangestore", zrangestoreCommand, -5, "write use-memory @sortedset", 0, nullptr, 1, 2, 1},  // zrangestoreCommand
    {"zrangebyscore", zrangebyscoreCommand, -4, "read-only @sortedset", 0, nullptr, 1, 1, 1},  // zrangebyscoreCommand
    {"zrevrangebyscore", zrevrangebyscoreCommand, -4, "read-only @sortedset", 0, nullptr, 1, 1, 1},  // zrevrangebyscoreCommand
    {"zrangebylex", zrangebylexCommand, -4, "read-only @sortedset", 0, nullptr, 1, 1, 1},  // zrangebylexCommand
    {"zrevrangebylex", zrevrangebylexCommand, -4, "read-only @sortedset", 0, nullptr, 1, 1, 1},  // zrevrangebylexCommand
    {"zcount", zcountCommand, 4, "read-only fast @sortedset", 0, nullptr, 1, 1, 1},  // zcountCommand
    {"zlexcount", zlexcountCommand, 4, "read-only fast @sortedset", 0, nullptr, 1, 1, 1},  // zlexcountCommand
    {"zrevrange", zrevrangeCommand, -4, "read-only @sortedset", 0, nullptr, 1, 1, 1},  // zrevrangeCommand
    {"zcard", zcardCommand, 2, "read-only fast @sortedset", 0, nullptr, 1, 1, 1},  // zcardCommand
    {"zscore", zscoreCommand, 3, "read-only fast @sortedset", 0, nullptr, 1, 1, 1},  // zscoreCommand
    {"zmscore", zmscoreCommand, -3, "read-only fast @sortedset", 0, nullptr, 1, 1, 1},  // zmscoreCommand
    {"zrank", zrankCommand, 3, "read-only fast @sortedset", 0, nullptr, 1, 1, 1},  // zrankCommand
    {"zrevrank", zrevrankCommand, 3, "read-only fast @sortedset", 0, nullptr, 1, 1, 1},  // zrevrankCommand
    {"zscan", zscanCommand, -3, "read-only random @sortedset", 0, nullptr, 1, 1, 1},  // zscanCommand
    {"zpopmin", zpopminCommand, -2, "write fast @sortedset", 0, nullptr, 1, 1, 1},  // zpopminCommand
    {"zpopmax", zpopmaxCommand, -2, "write fast @sortedset", 0, nullptr, 1, 1, 1},  // zpopmaxCommand
    {"bzpopmin", bzpopminCommand, -3, "write no-script fast @sortedset @blocking", 0, nullptr, 1, -2, 1},  // bzpopminCommand
    {"bzpopmax", bzpopmaxCommand, -3, "write no-script fast @sortedset @blocking", 0, nullptr, 1, -2, 1},  // bzpopmaxCommand
    {"zrandmember", zrandmemberCommand, -2, "read-only random @sortedset", 0, nullptr, 1, 1, 1},  // zrandmemberCommand
    {"hset", hsetCommand, -4, "write use-memory fast @hash", 0, nullptr, 1, 1, 1},  // hsetCommand
    {"hsetnx", hsetnxCommand, 4, "write use-memory fast @hash", 0, nullptr, 1, 1, 1},  // hsetnxCommand
    {"hget", hgetCommand, 3, "read-only fast @hash", 0, nullptr, 1, 1, 1},  // hgetCommand
    {"hmset", hsetCommand, -4, "write use-memory fast @hash", 0, nullptr, 1, 1, 1},  // hsetCommand
    {"hmget", hmgetCommand, -3, "read-only fast @hash", 0, nullptr, 1, 1, 1},  // hmgetCommand
    {"hincrby", hincrbyCommand, 4, "write use-memory fast @hash", 0, nullptr, 1, 1, 1},  // hincrbyCommand
    {"hincrbyfloat", hincrbyfloatCommand, 4, "write use-memory fast @hash", 0, nullptr, 1, 1, 1},  // hincrbyfloatCommand
    {"hdel", hdelCommand, -3, "write fast @hash", 0, nullptr, 1, 1, 1},  // hdelCommand
    {"hlen", hlenCommand, 2, "read-only fast @hash", 0, nullptr, 1, 1, 1},  // hlenCommand
    {"hstrlen", hstrlenCommand, 3, "read-only fast @hash", 0, nullptr, 1, 1, 1},  // hstrlenCommand
    {"hkeys", hkeysCommand, 2, "read-only to-sort @hash", 0, nullptr, 1, 1, 1},  // hkeysCommand
    {"hvals", hvalsCommand, 2, "read-only to-sort @hash", 0, nullptr, 1, 1, 1},  // hvalsCommand
    {"hgetall", hgetallCommand, 2, "read-only random @hash", 0, nullptr, 1, 1, 1},  // hgetallCommand
    {"hexists", hexistsCommand, 3, "read-only fast @hash", 0, nullptr, 1, 1, 1},  // hexistsCommand
    {"hrandfield", hrandfieldCommand, -2, "read-only random @hash", 0, nullptr, 1, 1, 1},  // hrandfieldCommand
    {"hscan", hscanCommand, -3, "read-only random @hash", 0, nullptr, 1, 1, 1},  // hscanCommand
    {"incrby", incrbyCommand, 3, "write use-memory fast @string", 0, nullptr, 1, 1, 1},  // incrbyCommand
    {"decrby", decrbyCommand, 3, "write use-memory fast @string", 0, nullptr, 1, 1, 1},  // decrbyCommand
    {"incrbyfloat", incrbyfloatCommand, 3, "write use-memory fast @string", 0, nullptr, 1, 1, 1},  // incrbyfloatCommand
    {"getset", getsetCommand, 3, "write use-memory fast @string", 0, nullptr, 1, 1, 1},  // getsetCommand
    {"mset", msetCommand, -3, "write use-memory @string", 0, nullptr, 1, -1, 2},  // msetCommand
    {"msetnx", msetnxCommand, -3, "write use-memory @string", 0, nullptr, 1, -1, 2},  // msetnxCommand
    {"randomkey", randomkeyCommand, 1, "read-only random @keyspace", 0, nullptr, 0, 0, 0},  // randomkeyCommand
    {"select", selectCommand, 2, "ok-loading fast ok-stale @keyspace", 0, nullptr, 0, 0, 0},  // selectCommand
    {"swapdb", swapdbCommand, 3, "write fast @keyspace @dangerous", 0, nullptr, 0, 0, 0},
    {"move", moveCommand, 3, "write fast @keyspace", 0, nullptr, 1, 1, 1},  // moveCommand
    {"copy", copyCommand, -3, "write use-memory @keyspace", 0, nullptr, 1, 2, 1},  // copyCommand
    {"rename", renameCommand, 3, "write @keyspace", 0, nullptr, 1, 2, 1},  // renameCommand
    {"renamenx", renamenxCommand, 3, "write fast @keyspace", 0, nullptr, 1, 2, 1},  // renamenxCommand
    {"expire", expireCommand, 3, "write fast @keyspace", 0, nullptr, 1, 1, 1},  // expireCommand
    {"expireat", expireatCommand, 3, "write fast @keyspace", 0, nullptr, 1, 1, 1},  // expireatCommand
    {"expiremember", expireMemberCommand, -4, "write fast @keyspace", 0, nullptr, 1, 1, 1},  // expireMemberCommand
    {"expirememberat", expireMemberAtCommand, 4, "write fast @keyspace", 0, nullptr, 1, 1, 1},  // expireMemberAtCommand
    {"pexpirememberat", pexpireMemberAtCommand, 4, "write fast @keyspace", 0, nullptr, 1, 1, 1},  // pexpireMemberAtCommand
    {"pexpire", pexpireCommand, 3, "write fast @keyspace", 0, nullptr, 1, 1, 1},  // pexpireCommand
    {"pexpireat", pexpireatCommand, 3, "write fast @keyspace", 0, nullptr, 1, 1, 1},  // pexpireatCommand
    {"keys", keysCommand, 2, "read-only to-sort @keyspace @dangerous", 0, nullptr, 0, 0, 0},  // keysCommand
    {"scan", scanCommand, -2, "read-only random @keyspace", 0, nullptr, 0, 0, 0},  // scanCommand
    {"dbsize", dbsizeCommand, 1, "read-only fast @keyspace", 0, nullptr, 0, 0, 0},  // dbsizeCommand
    {"auth", authCommand, -2, "no-auth no-script ok-loading ok-stale fast @connection", 0, nullptr, 0, 0, 0},  // authCommand
    {"ping", pingCommand, -1, "ok-stale ok-loading fast @connection @replication", 0, nullptr, 0, 0, 0},  // pingCommand
    {"replping", pingCommand, -1, "ok-stale fast @connection @replication", 0, nullptr, 0, 0, 0},  // pingCommand
    {"echo", echoCommand, 2, "fast @connection", 0, nullptr, 0, 0, 0},  // echoCommand
    {"save", saveCommand, 1, "admin no-script", 0, nullptr, 0, 0, 0},  // saveCommand
    {"bgsave", bgsaveCommand, -1, "admin no-script", 0, nullptr, 0, 0, 0},  // bgsaveCommand
    {"bgrewriteaof", bgrewriteaofCommand, 1, "admin no-script", 0, nullptr, 0, 0, 0},  // bgrewriteaofCommand
    {"shutdown", shutdownCommand, -1, "admin no-script ok-loading ok-stale noprop", 0, nullptr, 0, 0, 0},  // shutdownCommand
    {"lastsave", lastsaveCommand, 1, "random fast ok-loading ok-stale @admin @dangerous", 0, nullptr, 0, 0, 0},  // lastsaveCommand
    {"type", typeCommand, 2, "read-only fast @keyspace", 0, nullptr, 1, 1, 1},  // typeCommand
    {"multi", multiCommand, 1, "no-script fast ok-loading ok-stale @transaction", 0, nullptr, 0, 0, 0},  // multiCommand
    {"exec", execCommand, 1, "no-script no-slowlog ok-loading ok-stale @transaction", 0, nullptr, 0, 0, 0},  // execCommand
    {"discard", discardCommand, 1, "no-script fast ok-loading ok-stale @transaction", 0, nullptr, 0, 0, 0},  // discardCommand
    {"sync", syncCommand, 1, "admin no-script @replication", 0, nullptr, 0, 0, 0},
    {"psync", syncCommand, -3, "admin no-script @replication", 0, nullptr, 0, 0, 0},
    {"replconf", replconfCommand, -1, "admin no-script ok-loading ok-stale @replication", 0, nullptr, 0, 0, 0},
    {"flushdb", flushdbCommand, -1, "write @keyspace @dangerous", 0, nullptr, 0, 0, 0},
    {"flushall", flushallCommand, -1, "write @keyspace @dangerous", 0, nullptr, 0, 0, 0},
    {"sort", sortCommand, -2, "write use-memory @list @set @sortedset @dangerous", 0, sortGetKeys, 1, 1, 1},  // sortCommand, keys by sortGetKeys
    {"info", infoCommand, -1, "random ok-loading ok-stale @dangerous", 0, nullptr, 0, 0, 0},  // infoCommand
    {"monitor", monitorCommand, 1, "admin no-script ok-loading ok-stale", 0, nullptr, 0, 0, 0},  // monitorCommand
    {"ttl", ttlCommand, -2, "read-only fast random @keyspace", 0, nullptr, 1, 1, 1},  // ttlCommand
    {"touch", touchCommand, -2, "read-only fast @keyspace", 0, nullptr, 1, -1, 1},  // touchCommand
    {"pttl", pttlCommand, -2, "read-only fast random @keyspace", 0, nullptr, 1, 1, 1},  // pttlCommand
    {"persist", persistCommand, -2, "write fast @keyspace", 0, nullptr, 1, 1, 1},  // persistCommand
    {"slaveof", replicaofCommand, 3, "admin no-script ok-stale", 0, nullptr, 0, 0, 0},
    {"replicaof", replicaofCommand, -3, "admin no-script ok-stale", 0, nullptr, 0, 0, 0},
    {"role", roleCommand, 1, "ok-loading ok-stale fast @dangerous", 0, nullptr, 0, 0, 0},
    {"debug", debugCommand, -2, "admin no-script ok-loading ok-stale", 0, nullptr, 0, 0, 0},  // debugCommand
    {"config", configCommand, -2, "admin ok-loading ok-stale no-script", 0, nullptr, 0, 0, 0},  // configCommand
    {"subscribe", subscribeCommand, -2, "pub-sub no-script ok-loading ok-stale", 0, nullptr, 0, 0, 0},  // subscribeCommand
    {"unsubscribe", unsubscribeCommand, -1, "pub-sub no-script ok-loading ok-stale", 0, nullptr, 0, 0, 0},  // unsubscribeCommand
    {"psubscribe", psubscribeCommand, -2, "pub-sub no-script ok-loading ok-stale", 0, nullptr, 0, 0, 0},  // psubscribeCommand
    {"punsubscribe", punsubscribeCommand, -1, "pub-sub no-script ok-loading ok-stale", 0, nullptr, 0, 0, 0},  // punsubscribeCommand
    {"publish", publishCommand, 3, "pub-sub ok-loading ok-stale fast may-replicate", 0, nullptr, 0, 0, 0},  // publishCommand
    {"pubsub", pubsubCommand, -2, "pub-sub ok-loading ok-stale random", 0, nullptr, 0, 0, 0},  // pubsubCommand
    {"watch", watchCommand, -2, "no-script fast ok-loading ok-stale @transaction", 0, nullptr, 1, -1, 1},  // watchCommand
    {"unwatch", unwatchCommand, 1, "no-script fast ok-loading ok-stale @transaction", 0, nullptr, 0, 0, 0},  // unwatchCommand
    {"cluster", clusterCommand, -2, "admin ok-stale random", 0, nullptr, 0, 0, 0},  // clusterCommand
    {"restore", restoreCommand, -4, "write use-memory @keyspace @dangerous", 0, nullptr, 1, 1, 1},  // restoreCommand
    {"restore-asking", restoreCommand, -4, "write use-memory cluster-asking @keyspace @dangerous", 0, nullptr, 1, 1, 1},  // restoreCommand
    {"migrate", migrateCommand, -6, "write random @keyspace @dangerous", 0, migrateGetKeys, 3, 3, 1},  // migrateCommand
    {"asking", askingCommand, 1, "fast @connection", 0, nullptr, 0, 0, 0},  // askingCommand
    {"readonly", readonlyCommand, 1, "fast @connection", 0, nullptr, 0, 0, 0},  // readonlyCommand
    {"readwrite", readwriteCommand, 1, "fast @connection", 0, nullptr, 0, 0, 0},  // readwriteCommand
    {"dump", dumpCommand, 2, "read-only random @keyspace", 0, nullptr, 1, 1, 1},  // dumpCommand
    {"object", objectCommand, -2, "read-only random @keyspace", 0, nullptr, 2, 2, 1},  // objectCommand
    {"memory", memoryCommand, -2, "random read-only", 0, memoryGetKeys, 0, 0, 0},  // memoryCommand, keys by memoryGetKeys
    {"client", clientCommand, -2, "admin no-script random ok-loading ok-stale @connection", 0, nullptr, 0, 0, 0},  // clientCommand
    {"hello", helloCommand, -1, "no-auth no-script fast ok-loading ok-stale @connection", 0, nullptr, 0, 0, 0},  // helloCommand
    {"eval", evalCommand, -3, "no-script no-monitor may-replicate @scripting", 0, evalGetKeys, 0, 0, 0},  // evalCommand, keys by evalGetKeys
    {"evalsha", evalShaCommand, -3, "no-script no-monitor may-replicate @scripting", 0, evalGetKeys, 0, 0, 0},  // evalShaCommand, keys by evalGetKeys
    {"slowlog", slowlogCommand, -2, "admin random ok-loading ok-stale", 0, nullptr, 0, 0, 0},  // slowlogCommand
    {"script", scriptCommand, -2, "no-script may-replicate @scripting", 0, nullptr, 0, 0, 0},  // scriptCommand
    {"time", timeCommand, 1, "random fast ok-loading ok-stale", 0, nullptr, 0, 0, 0},  // timeCommand
    {"bitop", bitopCommand, -4, "write use-memory @bitmap", 0, bitopGetKeys, 2, -1, 1},  // bitopCommand, keys by bitopGetKeys
    {"bitcount", bitcountCommand, -2, "read-only @bitmap", 0, nullptr, 1, 1, 1},  // bitcountCommand
    {"bitpos", bitposCommand, -3, "read-only @bitmap", 0, nullptr, 1, 1, 1},  // bitposCommand
    {"wait", waitCommand, 3, "no-script @keyspace", 0, nullptr, 0, 0, 0},
    {"command", commandCommand, -1, "random ok-loading ok-stale @connection", 0, nullptr, 0, 0, 0},  // commandCommand
    {"geoadd", geoaddCommand, -5, "write use-memory @geo", 0, nullptr, 1, 1, 1},  // geoaddCommand
    {"georadius", georadiusCommand, -6, "write use-memory @geo", 0, georadiusGetKeys, 1, 1, 1},  // georadiusCommand, keys by georadiusGetKeys
    {"georadius_ro", georadiusroCommand, -6, "read-only @geo", 0, nullptr, 1, 1, 1},  // georadiusroCommand
    {"georadiusbymember", georadiusbymemberCommand, -5, "write use-memory @geo", 0, georadiusGetKeys, 1, 1, 1},  // georadiusbymemberCommand, keys by georadiusGetKeys
    {"georadiusbymember_ro", georadiusbymemberroCommand, -5, "read-only @geo", 0, nullptr, 1, 1, 1},  // georadiusbymemberroCommand
    {"geohash", geohashCommand, -2, "read-only @geo", 0, nullptr, 1, 1, 1},  // geohashCommand
    {"geopos", geoposCommand, -2, "read-only @geo", 0, nullptr, 1, 1, 1},  // geoposCommand
    {"geodist", geodistCommand, -4, "read-only @geo", 0, nullptr, 1, 1, 1},  // geodistCommand
    {"geosearch", geosearchCommand, -7, "read-only @geo", 0, nullptr, 1, 1, 1},  // geosearchCommand
    {"geosearchstore", geosearchstoreCommand, -8, "write use-memory @geo", 0, nullptr, 1, 2, 1},  // geosearchstoreCommand
    {"pfselftest", pfselftestCommand, 1, "admin @hyperloglog", 0, nullptr, 0, 0, 0},  // pfselftestCommand
    {"pfadd", pfaddCommand, -2, "write use-memory fast @hyperloglog", 0, nullptr, 1, 1, 1},  // pfaddCommand
    {"pfcount", pfcountCommand, -2, "read-only may-replicate @hyperloglog", 0, nullptr, 1, -1, 1},  // pfcountCommand
    {"pfmerge", pfmergeCommand, -2, "write use-memory @hyperloglog", 0, nullptr, 1, -1, 1},  // pfmergeCommand
    {"pfdebug", pfdebugCommand, -3, "admin write use-memory @hyperloglog", 0, nullptr, 2, 2, 1},  // pfdebugCommand
    {"xadd", xaddCommand, -5, "write use-memory fast random @stream", 0, nullptr, 1, 1, 1},  // xaddCommand
    {"xrange", xrangeCommand, -4, "read-only @stream", 0, nullptr, 1, 1, 1},  // xrangeCommand
    {"xrevrange", xrevrangeCommand, -4, "read-only @stream", 0, nullptr, 1, 1, 1},  // xrevrangeCommand
    {"xlen", xlenCommand, 2, "read-only fast @stream", 0, nullptr, 1, 1, 1},  // xlenCommand
    {"xread", xreadCommand, -4, "read-only @stream @blocking", 0, xreadGetKeys, 0, 0, 0},  // xreadCommand, keys by xreadGetKeys
    {"xreadgroup", xreadCommand, -7, "write @stream @blocking", 0, xreadGetKeys, 0, 0, 0},  // xreadCommand, keys by xreadGetKeys
    {"xgroup", xgroupCommand, -2, "write use-memory @stream", 0, nullptr, 2, 2, 1},  // xgroupCommand
    {"xsetid", xsetidCommand, 3, "write use-memory fast @stream", 0, nullptr, 1, 1, 1},  // xsetidCommand
    {"xack", xackCommand, -4, "write fast random @stream", 0, nullptr, 1, 1, 1},  // xackCommand
    {"xpending", xpendingCommand, -3, "read-only random @stream", 0, nullptr, 1, 1, 1},  // xpendingCommand
    {"xclaim", xclaimCommand, -6, "write random fast @stream", 0, nullptr, 1, 1, 1},  // xclaimCommand
    {"xautoclaim", xautoclaimCommand, -6, "write random fast @stream", 0, nullptr, 1, 1, 1},  // xautoclaimCommand
    {"xinfo", xinfoCommand, -2, "read-only random @stream", 0, nullptr, 2, 2, 1},  // xinfoCommand
    {"xdel", xdelCommand, -3, "write fast @stream", 0, nullptr, 1, 1, 1},  // xdelCommand
    {"xtrim", xtrimCommand, -4, "write random @stream", 0, nullptr, 1, 1, 1},  // xtrimCommand
    {"post", securityWarningCommand, -1, "no-auth ok-loading ok-stale", 0, nullptr, 0, 0, 0},  // securityWarningCommand
    {"host:", securityWarningCommand, -1, "no-auth ok-loading ok-stale", 0, nullptr, 0, 0, 0},  // securityWarningCommand
    {"latency", latencyCommand, -2, "admin random ok-loading ok-stale", 0, nullptr, 0, 0, 0},  // latencyCommand
    {"acl", aclCommand, -2, "admin no-script ok-loading ok-stale", 0, nullptr, 0, 0, 0},  // aclCommand
    {"rreplay", replicaReplayCommand, -3, "read-only fast noprop ok-stale", 0, nullptr, 0, 0, 0},
    {"tamzo.cron", cronCommand, -5, "write use-memory", 0, nullptr, 1, 1, 1},  // cronCommand
    {"tamzo.hrename", hrenameCommand, 4, "write fast @hash", 0, nullptr, 1, 1, 1},  // hrenameCommand
    {"stralgo", stralgoCommand, -2, "read-only @string", 0, lcsGetKeys, 0, 0, 0},  // stralgoCommand, keys by lcsGetKeys
    {"tamzo.nhget", nhgetCommand, -2, "read-only fast @hash", 0, nhgetGetKeys, 1, 1, 1},  // nhgetCommand, keys by nhgetGetKeys
    {"tamzo.nhset", nhsetCommand, -3, "write use-memory fast @hash", 0, nhsetGetKeys, 1, 1, 1},  // nhsetCommand, keys by nhsetGetKeys
    {"TAMZO.MVCCRESTORE", mvccrestoreCommand, 5, "write use-memory @keyspace @dangerous", 0, nullptr, 1, 1, 1},  // mvccrestoreCommand
    {"reset", resetCommand, 1, "no-script ok-loading ok-stale fast no-auth @connection", 0, nullptr, 0, 0, 0},  // resetCommand
    {"failover", failoverCommand, -1, "admin no-script ok-stale", 0, nullptr, 0, 0, 0},
    {"lfence", lfenceCommand, 1, "read-only random ok-stale", 0, nullptr, 0, 0, 0},  // lfenceCommand
};

// The row count is worked out from the array itself, so appending a row needs no second edit and
// the array needs no terminating null row. The division holds only here, where the array's full
// type is visible; applied to a pointer to the rows, the same expression would divide the size of
// a pointer by the size of a row. Both operands are compile-time constants, so the value is in
// place before any code runs. It counts rows, not handlers: `del` and `expdel` share delCommand
// yet count as two, each with its own ACL id and call counters.
const size_t quarvCommandTableLen = sizeof(quarvCommandTable) / sizeof(quarvCommandTable[0]);

// Fills the two caller-owned name tables from the built-in rows and leaves the rows ready for
// lock-free reading. It belongs in start-up, before other threads exist, because it writes `flags`
// and `id` without a lock. Both dicts should arrive without any built-in name in them: a name
// already present fails the duplicate assertion, so a second call on the same tables stops the
// process. The dicts receive pointers into the static array rather than copies of rows, so the
// counters updated through one table are the ones seen through the other. There is no error to
// return, since a bad row ends in a panic or an assertion.
void populateCommandTable(dict *commands, dict *orig_commands) {
    // Turns each row's text into bits and gives the row its ACL id. `set` has no "fast" word, for
    // example, so it gains @slow besides what its own words give, while `get` does not. Ids follow
    // the array: if none were handed out before, `module` takes 0 and `get` takes 1, which is why
    // a row inserted in the middle would shift the ids after it. A misspelt flag word in any row
    // panics here, at start-up, instead of leaving a command with missing permissions.
    // `TAMZO.MVCCRESTORE` is spelt in capitals and is still found in any case, because the tables
    // must ignore case and ids go by the lower-cased name.
    populateCommandTableRows(quarvCommandTable, quarvCommandTableLen, commands, orig_commands);
    // Registers the same array and length a second time, for builtinCommandName, which answers
    // from the static rows and not from the dicts. The dicts follow the server state's locking and
    // their names can change, as when a command is renamed away; the rows stay put and keep their
    // names, so that lookup needs no lock. Keeping the rows by reference is sound because the
    // array has static storage and lives until the process ends. It has to happen during start-up,
    // before another thread can ask for a built-in name. Pass the array and its count together, as
    // here, so that the lookup stays within the rows.
    rememberBuiltinCommandRows(quarvCommandTable, quarvCommandTableLen);
}
