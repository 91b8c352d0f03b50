// The message-of-the-day fetch against a small HTTP server on loopback: the cache's age limit,
// failures that leave the cache alone, redirects within the scheme, the time limit, and the
// cleaning of what is returned.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "motd.h"

namespace {

// Answers each request by its path: a full response text, or "hang" to read and never answer.
class HttpStub {
public:
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back for
    // url(). The socket is already listening when the constructor returns, so a fetch may connect
    // at once, even before the thread reaches accept.
    explicit HttpStub(std::map<std::string, std::string> routes) : m_routes(std::move(routes)) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
        socklen_t len = sizeof(sa);
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&sa), &len);
        m_port = ntohs(sa.sin_port);
        listen(m_fd, 16);
        m_thread = std::thread([this] { serve(); });
    }
    // The flag is set first, then shutdown wakes a thread waiting in accept, which returns on the
    // error. The join must come before the members go away, because the thread uses them and
    // destroying a joinable std::thread ends the process.
    ~HttpStub() {
        m_fStop = true;
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_thread.join();
    }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    int requests() const { return m_requests; }

private:
    // Serves one connection at a time and one request on each, taken from a single read. A
    // connection is counted even if it sends nothing.
    void serve() {
        while (!m_fStop) {
            const int cfd = accept(m_fd, nullptr, nullptr);
            if (cfd < 0) return;
            char buf[4096];
            const ssize_t n = read(cfd, buf, sizeof(buf));
            m_requests++;
            std::string path;
            // The first extraction reads the method and the second overwrites it with the path:
            // "GET /m HTTP/1.1" leaves "/m".
            if (n > 0) std::istringstream(std::string(buf, n)) >> path >> path;
            auto it = m_routes.find(path);
            const std::string response = it == m_routes.end() ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
                                                               : it->second;
            if (response == "hang") {
                // Keeps the connection open without a reply until the peer closes it, which makes
                // read return 0.
                while (!m_fStop && read(cfd, buf, sizeof(buf)) > 0) {
                }
            } else {
                (void)!write(cfd, response.data(), response.size());
            }
            close(cfd);
        }
    }

    std::map<std::string, std::string> m_routes;
    int m_fd = -1;
    int m_port = 0;
    // Atomic, like the counter below, because the test's thread and the serving thread both use
    // it.
    std::atomic<bool> m_fStop{false};
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

std::string ok(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string redirect(const std::string &to) {
    return "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Takes ownership of s: the text is copied out by its sds length and the original freed, so the
// caller must not use s again.
std::string text(sds s) {
    if (s == nullptr) return "(null)";
    std::string out(s, sdslen(s));
    freeMOTD(s);
    return out;
}

class MotdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/tamzo-motd-XXXXXX";
        m_dir = mkdtemp(tmpl);
        m_cache = m_dir + "/motd-cache";
    }
    void TearDown() override {
        // The file goes first, since rmdir removes only an empty directory. If the test wrote no
        // cache, unlink just fails.
        unlink(m_cache.c_str());
        rmdir(m_dir.c_str());
    }
    // Makes the cache look age seconds old. The temporary stream is closed at the end of its
    // statement, so no later write can reset the modification time that utime sets.
    void writeCache(const std::string &content, time_t age) {
        std::ofstream(m_cache) << content;
        const time_t when = time(nullptr) - age;
        const utimbuf times{when, when};
        utime(m_cache.c_str(), &times);
    }
    std::string readCache() {
        std::ifstream f(m_cache);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    std::string m_dir;
    std::string m_cache;
};

TEST_F(MotdTest, SwitchedOffReadsNothingAndAsksNobody) {
    HttpStub http({{"/m", ok("hello")}});
    // The base URL points at a stub that would answer, so the null result and the zero count come
    // from the switch, the last argument, and not from an unreachable server.
    setenv("TAMZO_MOTD_BASE_URL", http.url("").c_str(), 1);
    EXPECT_EQ(motdFetch("/m", "/.never-read", 1, 0), nullptr);
    unsetenv("TAMZO_MOTD_BASE_URL");
    EXPECT_EQ(http.requests(), 0);
}

TEST_F(MotdTest, CacheIsUsedUpToItsAgeLimit) {
    HttpStub http({{"/m", ok("downloaded")}});
    struct Case {
        time_t age;
        std::string expected;
    };
    // The limit is 14400 seconds, four hours: a file one second younger is still used, and one
    // exactly that old is downloaded again.
    for (const Case &tc : {Case{14399, "cached"}, Case{14400, "downloaded"}}) {
        writeCache("cached", tc.age);
        EXPECT_EQ(text(motdFetchUrl(http.url("/m").c_str(), m_cache.c_str(), 1)), tc.expected) << tc.age;
    }
    EXPECT_EQ(readCache(), "downloaded");  // a download replaces the stale file
    // Only the second case may reach the server; the first is answered from the file.
    EXPECT_EQ(http.requests(), 1);
}

TEST_F(MotdTest, FailedDownloadsGiveNothingAndKeepTheOldCache) {
    // The huge body is 65 * 1024 = 66560 bytes. "/loop" redirects to itself, so following it has
    // to stop at some limit, and "/missing" has no route, so the stub answers 404.
    HttpStub http({{"/huge", ok(std::string(65 * 1024, 'x'))},
                   {"/other-scheme", redirect("ftp://127.0.0.1/m")},
                   {"/loop", redirect("/loop")}});
    for (const char *path : {"/missing", "/huge", "/other-scheme", "/loop"}) {
        // At 20000 seconds the file is past the 14400 limit, so each fetch has to try the network.
        // It is written anew for each path.
        writeCache("old", 20000);
        EXPECT_EQ(motdFetchUrl(http.url(path).c_str(), m_cache.c_str(), 1), nullptr) << path;
        EXPECT_EQ(readCache(), "old") << path;
    }
}

TEST_F(MotdTest, RedirectWithinTheSchemeIsFollowed) {
    HttpStub http({{"/a", redirect("/b")}, {"/b", ok("moved here")}});
    EXPECT_EQ(text(motdFetchUrl(http.url("/a").c_str(), "", 1)), "moved here");
}

TEST_F(MotdTest, ControlCharactersAreRemovedFromDownloadAndCache) {
    // Escape, carriage return and bell go, while newlines and printable characters stay, so
    // "\x1b[31m" leaves "[31m".
    HttpStub http({{"/m", ok("line\x1b[31m red\r\nnext\x07\n")}});
    EXPECT_EQ(text(motdFetchUrl(http.url("/m").c_str(), m_cache.c_str(), 1)), "line[31m red\nnext\n");
    // Ten seconds old is fresh, so this text comes from the file and shows that cached content is
    // cleaned as well as downloads.
    writeCache("cached\x1b]0;title\x07\n", 10);
    EXPECT_EQ(text(motdFetchUrl(http.url("/m").c_str(), m_cache.c_str(), 1)), "cached]0;title\n");
}

TEST_F(MotdTest, ServerThatNeverAnswersGivesNothingWithinTheTimeLimit) {
    HttpStub http(std::map<std::string, std::string>{{"/m", "hang"}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(motdFetchUrl(http.url("/m").c_str(), "", 0), nullptr);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the fetch really waited for an answer and did not fail at once
    // for another reason.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1500));
    EXPECT_LT(elapsed, std::chrono::seconds(30));  // loose: the machine may be loaded
}

TEST_F(MotdTest, EmptyBaseMakesNoRequestButAFreshCacheStillAnswers) {
    HttpStub http({{"/m", ok("downloaded")}});
    setenv("TAMZO_MOTD_BASE_URL", "", 1);
    EXPECT_EQ(motdFetch("/m", "/.tamzo-motd-test-absent", 1, 1), nullptr);
    unsetenv("TAMZO_MOTD_BASE_URL");
    EXPECT_EQ(http.requests(), 0);
    writeCache("cached", 10);
    // A fresh cache is enough by itself: the empty URL does not matter, because no download is
    // needed.
    EXPECT_EQ(text(motdFetchUrl("", m_cache.c_str(), 1)), "cached");
}

}  // namespace
