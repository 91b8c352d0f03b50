/*
 * Produces a short text from a cache file or an HTTP(S) download and hands it back as an sds
 * string. motdFetch builds the address and cache path, then motdFetchUrl tries the cache,
 * downloads on a miss, strips control characters and rewrites the cache. Failures mostly come back
 * as null, and the caller releases a non-null result with freeMOTD.
 */
#include "motd.h"

#include <curl/curl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#ifndef TAMZO_MOTD_BASE_URL
#define TAMZO_MOTD_BASE_URL ""
#endif

namespace {

constexpr time_t kCacheSeconds = 14400;
constexpr long kTimeoutMs = 2000;
constexpr size_t kMaxBody = 64 * 1024;
constexpr long kMaxRedirects = 5;

struct download {
    sds text;
    bool fTooLarge = false;
};

// The limit is checked before appending, so a body of exactly 65536 bytes passes and one byte more
// does not. Returning less than len makes curl end the transfer with an error.
size_t motd_write_callback(char *ptr, size_t size, size_t nmemb, void *userdata) {
    auto *d = static_cast<download *>(userdata);
    const size_t len = size * nmemb;
    if (sdslen(d->text) + len > kMaxBody) {
        d->fTooLarge = true;
        return 0;  // stops the transfer
    }
    d->text = sdscatlen(d->text, ptr, len);
    return len;
}

// Control characters other than newline removed, in place.
sds cleanMessage(sds s) {
    // out never passes i, so the copy overwrites only bytes already read. Bytes from 0x80 up are
    // kept, which leaves UTF-8 text intact.
    size_t out = 0;
    for (size_t i = 0; i < sdslen(s); i++) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7f) continue;
        s[out++] = s[i];
    }
    sdssubstr(s, 0, out);
    return s;
}

sds readFreshCache(const char *path) {
    struct stat st;
    if (path[0] == '\0' || stat(path, &st) != 0) return nullptr;
    // An age of 14399 seconds is still fresh, 14400 is not.
    if (time(nullptr) - st.st_mtime >= kCacheSeconds) return nullptr;
    FILE *fp = fopen(path, "rb");
    if (fp == nullptr) return nullptr;
    sds text = sdsnewlen(nullptr, static_cast<size_t>(st.st_size));
    const size_t got = fread(text, 1, static_cast<size_t>(st.st_size), fp);
    fclose(fp);
    // A short read counts as a cache miss, so partial text is never returned.
    if (got != static_cast<size_t>(st.st_size)) {
        sdsfree(text);
        return nullptr;
    }
    return text;
}

void writeCache(const char *path, const char *text) {
    if (path[0] == '\0') return;
    FILE *fp = fopen(path, "wb");
    if (fp == nullptr) return;
    // strlen covers the whole text because motdFetchUrl has already removed any NUL bytes with
    // cleanMessage.
    fwrite(text, 1, strlen(text), fp);
    fclose(fp);
}

// "http" or "https" of an address; empty for any other.
std::string schemeOf(const char *url) {
    if (strncasecmp(url, "https://", 8) == 0) return "https";
    if (strncasecmp(url, "http://", 7) == 0) return "http";
    return "";
}

}  // namespace

sds motdFetchUrl(const char *url, const char *cachePath, int cache) {
    // The cache comes before the scheme check, so motdFetch can pass an empty address and still
    // get a cached text.
    if (cache) {
        if (sds cached = readFreshCache(cachePath); cached != nullptr) return cleanMessage(cached);
    }
    const std::string scheme = schemeOf(url);
    if (scheme.empty()) return nullptr;

    download d{sdsempty()};
    CURL *curl = curl_easy_init();
    if (curl == nullptr) return d.text;
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, scheme.c_str());
    // Redirects stay within the starting scheme: an https address cannot be led to plain http.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, scheme.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTimeoutMs);
    // Keeps curl from using signals for its timeouts.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, motd_write_callback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d);
    const CURLcode res = curl_easy_perform(curl);
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(curl);
    // Partial text may already be in d.text here, so it is freed on failure and the cache file
    // stays untouched.
    if (res != CURLE_OK || d.fTooLarge || code < 200 || code > 299) {
        sdsfree(d.text);
        return nullptr;
    }
    cleanMessage(d.text);
    if (cache) writeCache(cachePath, d.text);
    return d.text;
}

const char *szMotdCachePath(const char *cacheName) {
    // The first path found is kept for the process, so cacheName is ignored on later calls. The
    // string belongs to this function and callers must not free it.
    static sds s_path = nullptr;
    if (s_path != nullptr) return s_path;
    const struct passwd *pw = getpwuid(geteuid());
    if (pw == nullptr || pw->pw_dir == nullptr) return "";
    s_path = sdscat(sdsnew(pw->pw_dir), cacheName);
    return s_path;
}

sds motdFetch(const char *urlPath, const char *cacheName, int cache, int enable_motd) {
    if (!enable_motd) return nullptr;
    const char *base = getenv("TAMZO_MOTD_BASE_URL");
    if (base == nullptr) base = TAMZO_MOTD_BASE_URL;
    const char *cachePath = szMotdCachePath(cacheName);
    if (base[0] == '\0') {
        // No address: only a fresh cache file can answer.
        return cache ? motdFetchUrl("", cachePath, cache) : nullptr;
    }
    sds url = sdscat(sdsnew(base), urlPath);
    sds text = motdFetchUrl(url, cachePath, cache);
    sdsfree(url);
    return text;
}

void freeMOTD(const char *sz) { sdsfree(const_cast<char *>(sz)); }
