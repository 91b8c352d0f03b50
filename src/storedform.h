#pragma once
// The stored form of a key: the record a storage provider keeps under each key, its expiry
// entry followed by its value. The same value form makes private copies of values. Records
// written by one run are read by later runs and travel to replicas, so every byte is fixed;
// integers are little-endian.
//
//   record     = expiry, value
//   expiry     = N (int32, 0: no expiry), N x element
//   element    = L (uint32, 0: the key's own expiry), L member bytes, when (int64, Unix ms)
//   value      = a string: 0x00, MVCC stamp (uint64, all ones without active replication),
//                the 16 header bytes (type and encoding, LRU/LFU clock, a zero count word,
//                the payload word: the integer of an int string, the start of an embedded
//                string's area, zeros for a raw one), then the text (none for an int string);
//              | any other type: its DUMP payload (type byte, body, mvcc-tstamp aux field,
//                version, CRC-64).
// A plain expiry is one element with L = 0; a fat one is its member vector in vector order.
//
// Reads check every bound. A record from the provider that fails a check is corruption of
// the provider and ends the process; a record from the network is checked by
// checkStoredRecord, which reports instead.
//
// Thread safety: none of these touch shared state but the value they are given, which the
// caller keeps unchanged while it is serialised; any thread may call them once the payload
// codec is set.

#include <cstddef>
#include <memory>

#include "expire.h"
#include "object.h"
#include "sds.h"

// How values other than strings are written and read: their DUMP payload, whose codec lives
// with the snapshot files above this floor. Filled once at start-up (initServer), before any
// server thread runs; read without a lock after that.
struct storedPayloadCodec {
    // Appends o's DUMP payload to *ps; false for a value that has none (a nested hash).
    bool (*append)(sds *ps, const qobj *o);
    // A new value (count 1) from a DUMP payload of cb bytes; null when it cannot be read, or,
    // with fVerify, when its version or checksum is wrong.
    qobj *(*read)(const unsigned char *p, size_t cb, bool fVerify);
};
void setStoredPayloadCodec(const storedPayloadCodec &codec);

// The expiry record of pexpire; the 4-byte "no expiry" record for null.
sds serializeExpire(const expireEntry *pexpire);
// Appends the value record of o to prefix (consumed), or returns it alone for a null prefix.
// Null, with prefix freed, for a value that has no stored form.
sds serializeStoredObject(const qobj *o, sds prefix = nullptr);
// The whole record of a key whose expiry entry is pexpire (null for none). Null for a value
// that has no stored form.
sds serializeStoredRecord(const expireEntry *pexpire, const qobj *o);
// Whether o has a stored form.
bool FHasStoredForm(const qobj *o);

// Reads the expiry record at the start of [str, str + cch) for key (an sds the entry shares):
// *ppexpire gets the entry (null for none) and *poffset the offset past the record. False,
// with *perr set, when the record runs past cch.
bool readStoredExpire(const char *key, const char *str, size_t cch, size_t *poffset,
                      std::unique_ptr<expireEntry> *ppexpire, const char **perr);
// A new value (count 1) from a value record; null, with *perr set, when the record is short,
// malformed or (fVerify) fails its payload's checks.
qobj *readStoredObject(const void *data, size_t cb, bool fVerify, const char **perr);

// The provider's record of key: its expiry entry and value. Ends the process when the record
// is corrupt: the provider is trusted to return what it was given.
qobj *deserializeStoredRecord(const char *key, const void *data, size_t cb, std::unique_ptr<expireEntry> *ppexpire);
// A value record as the provider returned it; ends the process when it is corrupt.
qobj *deserializeStoredObjectCore(const void *data, size_t cb);

// Whether a record that came from the network is whole and sound, checksums included; false
// with *perr set otherwise. Never ends the process.
bool checkStoredRecord(const char *key, const void *data, size_t cb, const char **perr);
