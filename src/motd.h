#pragma once
// The message of the day: a short text fetched over HTTP(S) and cached in a file of the
// user's home directory for four hours, shown at the end of a program's banner. Shared by the
// server and the command-line client; each passes its own path and cache file name.
//
// Where it comes from: TAMZO_MOTD_BASE_URL (the environment variable when set, else the build
// setting of that name) followed by the program's path. An empty base fails at once, with no
// request. Redirects are followed within the base's own scheme, at most 5; a body over 64 KiB
// gives nothing. Control characters other than newline are removed from what is returned, so
// that nothing reaches a terminal or a log as an escape sequence.
//
// Thread safety: blocking (at most about 2 seconds); one caller at a time, at start-up.

#include "sds.h"

// The message, or null: switched off, or no download. With cache set a fresh cache file (less
// than 14400 seconds old) answers instead of the download, and a download replaces it.
sds motdFetch(const char *urlPath, const char *cacheName, int cache, int enable_motd);
// The same for an explicit address and cache file ("" for none): what motdFetch runs.
sds motdFetchUrl(const char *url, const char *cachePath, int cache);
// The home directory of the process's user followed by cacheName; kept once found. The empty
// text, not kept, when the user is unknown.
const char *szMotdCachePath(const char *cacheName);
void freeMOTD(const char *sz);
