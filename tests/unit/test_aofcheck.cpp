// The append-only file checker over small crafted files: where the sound part ends and the
// first problem's text, the whole tool's output and exit status, --fix and its confirmation,
// the open mode, and files that start with a snapshot preamble.

#include "aofcheck.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "crc64.h"
#include "server_test_support.h"

namespace {

using Bytes = std::string;

// Builds a command as the file holds it: a count line, then a length line and the bytes for each
// argument. The length counts bytes without the line end, so {"EXEC"} gives
// "*1\r\n$4\r\nEXEC\r\n", 4 + 4 + 6 = 14 bytes.
Bytes cmd(std::initializer_list<Bytes> args) {
    Bytes out = "*" + std::to_string(args.size()) + "\r\n";
    for (const Bytes &a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

// The problem text as printed: the item's offset in blank-padded hex, then what was wrong.
Bytes at(long long off, const Bytes &what) {
    // The width of 16 pads with blanks, not zeros: offset 47 is printed as "0x", 14 blanks and
    // "2f: ". That is 20 characters, well within the buffer.
    char head[32];
    snprintf(head, sizeof(head), "0x%16llx: ", off);
    return head + what;
}

// Lowest byte first, whatever the byte order of the host: 0x0102 gives 02, 01 and six zero bytes.
Bytes le64(uint64_t v) {
    Bytes out;
    for (int i = 0; i < 8; i++) out += (char)((v >> (8 * i)) & 0xff);
    return out;
}

// A snapshot with one string key "k" = "v" and its checksum, as a rewrite puts in front.
Bytes preamble() {
    // The length 5 is needed because the literal begins with a zero byte, at which a conversion
    // from a plain C string would stop.
    const Bytes b = Bytes("QUARV0009") + Bytes("\x00\x01k\x01v", 5) + "\xff";
    // The checksum covers everything before it, the 0xff included. The whole preamble is 9 + 5 + 1
    // + 8 = 23 bytes.
    return b + le64(crc64(0, (const unsigned char *)b.data(), b.size()));
}

// The offsets expected in the tables below are sums of these sizes: SELECT and SET end at 23 + 27
// = 50, and with MULTI in between at 65. Changing one of these commands means working the tables
// out again.
const Bytes kSelect = cmd({"SELECT", "0"});  // 23 bytes, 5 lines
const Bytes kSet = cmd({"SET", "k", "v"});   // 27 bytes, 7 lines
const Bytes kMulti = cmd({"MULTI"});         // 15 bytes, 3 lines
const Bytes kExec = cmd({"EXEC"});           // 14 bytes, 3 lines

const int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Runs the checker inside the test process, although as a tool it has a process to itself.
// Whatever it changes globally is therefore saved before and restored after each test.
class AofCheckTest : public ServerTest {
protected:
    static void SetUpTestSuite() {
        ServerTest::SetUpTestSuite();
        // The checksum tables must be ready before preamble() computes its checksum.
        crc64InitOnce();
    }
    void SetUp() override {
        ServerTest::SetUp();
        char tmpl[] = "/tmp/aofcheck-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_path = m_dir + "/appendonly.aof";
        // The snapshot checker tunes these, and installs its crash handlers, for its own process.
        m_sanitize = cserver.sanitize_dump_payload;
        m_eventsEveryBytes = g_pserver->loading_process_events_interval_bytes;
        m_eventsEveryKeys = g_pserver->loading_process_events_interval_keys;
        // With a null new action sigaction() only reads the current handler, here to be put back
        // in TearDown().
        for (size_t i = 0; i < std::size(kCrashSignals); i++) sigaction(kCrashSignals[i], nullptr, &m_handlers[i]);
    }
    void TearDown() override {
        cserver.sanitize_dump_payload = m_sanitize;
        g_pserver->loading_process_events_interval_bytes = m_eventsEveryBytes;
        g_pserver->loading_process_events_interval_keys = m_eventsEveryKeys;
        // Without this, a crash in a later test would end up in the checker's handlers.
        for (size_t i = 0; i < std::size(kCrashSignals); i++) sigaction(kCrashSignals[i], &m_handlers[i], nullptr);
        unlink(m_path.c_str());
        rmdir(m_dir.c_str());
        ServerTest::TearDown();
    }

    // Replaces the whole content. The stream closes at the end of the function, so the bytes are
    // in the file before anything opens it.
    void writeFile(const Bytes &content) {
        std::ofstream f(m_path, std::ios::binary | std::ios::trunc);
        f << content;
    }
    Bytes fileContent() {
        std::ifstream f(m_path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    struct Scan {
        long long end;
        long long line;
        Bytes error;
        Bytes printed;
    };
    // Runs the command scan alone, without the tool around it. Line and error text are kept by the
    // checker itself, so they are copied out here before another scan can change them.
    Scan scan(const Bytes &content) {
        writeFile(content);
        FILE *fp = fopen(m_path.c_str(), "r");
        EXPECT_NE(fp, nullptr);
        testing::internal::CaptureStdout();
        const long long end = aofCheckProcess(fp);
        // Text still in the stdio buffer has to be pushed out before the capture is read, or it
        // would be missing there and turn up in a later one.
        fflush(stdout);
        Scan s{end, aofCheckLine(), aofCheckError(), testing::internal::GetCapturedStdout()};
        fclose(fp);
        return s;
    }

    struct Run {
        int status;
        Bytes out;
    };
    // The tool as its program name runs it, with answer as everything on standard input.
    Run runTool(const std::vector<std::string> &args, const Bytes &answer = "") {
        FILE *confirm = tmpfile();
        EXPECT_NE(confirm, nullptr);
        fwrite(answer.data(), 1, answer.size(), confirm);
        // Back to the start, so the tool reads the answer and not the end of the file. An empty
        // answer gives end of file at once.
        rewind(confirm);
        std::vector<std::string> words = {"tamzo-check-aof"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        // The pointers lead into the strings of words, so words must not change from here on. The
        // closing null follows the convention of main() and is not counted in the argc passed
        // below.
        for (std::string &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        const int status = aofCheckRun(static_cast<int>(words.size()), argv.data(), confirm);
        fflush(stdout);
        Run r{status, testing::internal::GetCapturedStdout()};
        fclose(confirm);
        return r;
    }

    std::string m_dir;
    std::string m_path;

private:
    int m_sanitize = 0;
    unsigned long m_eventsEveryBytes = 0;
    unsigned int m_eventsEveryKeys = 0;
    struct sigaction m_handlers[std::size(kCrashSignals)] = {};
};

struct ScanCase {
    const char *name;
    Bytes content;
    // Falls back to the start of an unclosed MULTI, so it can lie well before the offset named in
    // error.
    long long end;   // where the sound part ends
    Bytes error;     // the problem text, "" for none
};

TEST_F(AofCheckTest, ScanEndsAtTheLastSoundCommandAndNamesTheFirstProblem) {
    // Placed after kSelect, the last argument begins at 23 + 24 = 47. It needs 3 bytes, its one
    // character and the line end, which explains "Expected to read 3 bytes, got 1 bytes" when only
    // "v" is there.
    const Bytes cutSet = "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\n";  // SET up to its last argument's bytes
    // Some results are easy to misread. A file that ends exactly between two arguments gives no
    // error text, so only the end shows that something is missing. The unexpected EXEC is reported
    // at 31, where its word starts, 8 bytes into the command at 23. The largest signed 64-bit
    // length plus 2 for the line end no longer fits a signed number, yet must be printed as the
    // positive 9223372036854775809.
    const std::vector<ScanCase> cases = {
        {"complete commands", kSelect + kSet, 50, ""},
        {"closed transaction", kSelect + kMulti + kSet + kExec, 79, ""},
        {"transaction words in any case", cmd({"multi"}) + kSet + cmd({"Exec"}), 56, ""},
        {"last argument cut short", kSelect + cutSet + "v", 23, at(47, "Expected to read 3 bytes, got 1 bytes")},
        {"argument without its line end", kSelect + cutSet + "vXY", 23, at(47, "Expected \\r\\n, got: 5859")},
        {"file ends between arguments", kSelect + "*3\r\n$3\r\nSET\r\n", 23, ""},
        {"reply where a command belongs", kSelect + "+OK\r\n", 23, at(23, "Expected prefix '*', got: '+'")},
        {"integer where a length belongs", "*1\r\n:5\r\n", 0, at(4, "Expected prefix '$', got: ':'")},
        {"count line without CR", "*1\n$4\r\nPING\r\n", 0, at(0, "Expected \\r\\n, got: 310a")},
        {"file cut after the star", kSelect + "*", 23, at(23, "Expected \\r\\n, got: 0000")},
        {"negative length", kSelect + "*1\r\n$-5\r\nab\r\n", 23, at(27, "Invalid bulk length: -5")},
        {"length past any file", kSelect + "*1\r\n$9223372036854775807\r\nab\r\n", 23,
         at(49, "Expected to read 9223372036854775809 bytes, got 4 bytes")},
        {"command without arguments", kSelect + "*0\r\n" + kSet, 23, at(23, "Invalid argument count: 0")},
        {"negative argument count", kSelect + "*-1\r\n", 23, at(23, "Invalid argument count: -1")},
        {"MULTI without EXEC at the end", kSelect + kMulti + kSet, 23,
         at(65, "Reached EOF before reading EXEC for MULTI")},
        {"EXEC without MULTI", kSelect + kExec + kSet, 23, at(31, "Unexpected EXEC")},
        {"MULTI inside MULTI", kSelect + kMulti + kSet + kMulti + kExec, 23, at(73, "Unexpected MULTI")},
    };
    for (const ScanCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        const Scan s = scan(tc.content);
        EXPECT_EQ(s.end, tc.end);
        EXPECT_EQ(s.error, tc.error);
        // The problem is also printed as it is found, with a line end that the stored text lacks;
        // a scan without a problem prints nothing.
        EXPECT_EQ(s.printed, tc.error.empty() ? "" : tc.error + "\n");
    }
}

TEST_F(AofCheckTest, LineCountFollowsEveryLineEndRead) {
    // The count starts at 1 and rises with each line end read: 5 + 7 = 12 lines give 13.
    EXPECT_EQ(scan(kSelect + kSet).line, 13);
    // Cut inside SET's last argument: the lines before it were all read.
    EXPECT_EQ(scan(kSelect + "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv").line, 12);
}

TEST_F(AofCheckTest, ProblemOffsetIsBlankPaddedHex) {
    const Bytes filler = cmd({"SET", "key", Bytes(4000, 'x')});
    const Scan s = scan(filler + "+OK\r\n");
    // 4 + 4 + 5 + 4 + 5 + 7 + 4002 = 4031 bytes, which is 0xfbf: an offset with letters, so the
    // lower-case digits are checked as well.
    ASSERT_EQ(filler.size(), 0xfbfu);
    EXPECT_EQ(s.error, "0x             fbf: Expected prefix '*', got: '+'");
}

struct RunCase {
    const char *name;
    Bytes content;
    std::vector<std::string> flags;  // before the file name
    // Given to the tool as its whole input, even in cases where it must not ask.
    Bytes answer;
    int status;
    Bytes out;
    Bytes after;  // the file's content afterwards
};

TEST_F(AofCheckTest, ReportsAndFixesOnlyAfterConfirmation) {
    const Bytes valid = kSelect + kSet;
    const Bytes open = kSelect + kMulti + kSet;
    // 65 - 23 = 42 bytes would be cut. The line number counts all lines read, 5 + 3 + 7 plus the
    // starting 1, and so goes past the place that ok_up_to names.
    const Bytes problem = at(65, "Reached EOF before reading EXEC for MULTI") + "\n" +
                          "AOF analyzed: size=65, ok_up_to=23, ok_up_to_line=16, diff=42\n";
    const Bytes ask = "This will shrink the AOF from 65 bytes, with 42 bytes, to 23 bytes\nContinue? [y/N]: ";
    // Only the first character of the answer counts, in either case, and anything else, no answer
    // included, leaves the file as it was. A valid file is not asked about even with --fix, and a
    // file that is not valid ends with status 1 unless it was really cut.
    const std::vector<RunCase> cases = {
        {"valid file", valid, {}, "", 0, "AOF analyzed: size=50, ok_up_to=50, ok_up_to_line=13, diff=0\nAOF is valid\n",
         valid},
        {"valid file with --fix", valid, {"--fix"}, "y", 0,
         "AOF analyzed: size=50, ok_up_to=50, ok_up_to_line=13, diff=0\nAOF is valid\n", valid},
        {"not valid, no --fix", open, {}, "y", 1,
         problem + "AOF is not valid. Use the --fix option to try fixing it.\n", open},
        {"--fix refused", open, {"--fix"}, "n\n", 1, problem + ask + "Aborting...\n", open},
        {"--fix without an answer", open, {"--fix"}, "", 1, problem + ask + "Aborting...\n", open},
        {"--fix with a word starting otherwise", open, {"--fix"}, "ny", 1, problem + ask + "Aborting...\n", open},
        {"--fix confirmed", open, {"--fix"}, "y\n", 0, problem + ask + "Successfully truncated AOF\n", kSelect},
        {"--fix confirmed in capitals", open, {"--fix"}, "Y", 0, problem + ask + "Successfully truncated AOF\n",
         kSelect},
    };
    for (const RunCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        writeFile(tc.content);
        std::vector<std::string> args = tc.flags;
        // The file name comes last, after the options.
        args.push_back(m_path);
        const Run r = runTool(args, tc.answer);
        EXPECT_EQ(r.status, tc.status);
        EXPECT_EQ(r.out, tc.out);
        EXPECT_EQ(fileContent(), tc.after);
    }
    // What --fix left is sound.
    EXPECT_EQ(runTool({m_path}).status, 0);
}

TEST_F(AofCheckTest, ArgumentsAndUnreadableFilesEndWithStatusOne) {
    // Serves the last case; the two cases with bad arguments are refused with their own message
    // although the file exists.
    writeFile("");
    const std::string missing = m_dir + "/missing.aof";
    const struct {
        std::vector<std::string> args;
        Bytes out;
    } cases[] = {
        {{}, "Usage: tamzo-check-aof [--fix] <file.aof>\n"},
        {{"--fox", m_path}, "Invalid argument: --fox\n"},
        {{"--fix", m_path, "more"}, "Invalid arguments\n"},
        {{missing}, "Cannot open file: " + missing + "\n"},
        {{m_path}, "Empty file: " + m_path + "\n"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.out);
        const Run r = runTool(tc.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, tc.out);
    }
}

TEST_F(AofCheckTest, FileIsOpenedForWritingOnlyWithFix) {
    writeFile(kSelect);
    for (const bool fFix : {false, true}) {
        FILE *fp = aofCheckOpen(m_path.c_str(), fFix);
        ASSERT_NE(fp, nullptr);
        // F_GETFL returns other flags too, and O_RDONLY is 0 and so cannot be tested as a bit; the
        // mask leaves just the access mode to compare.
        EXPECT_EQ(fcntl(fileno(fp), F_GETFL) & O_ACCMODE, fFix ? O_RDWR : O_RDONLY);
        fclose(fp);
    }
    // A file nobody may write is still checked (root ignores the mode; the open mode above is the proof).
    ASSERT_EQ(chmod(m_path.c_str(), 0444), 0);
    // The file can still be removed in TearDown(), since that depends on the mode of the directory
    // and not of the file.
    const Run r = runTool({m_path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "AOF analyzed: size=23, ok_up_to=23, ok_up_to_line=6, diff=0\nAOF is valid\n");
}

TEST_F(AofCheckTest, PreambleIsCheckedThenTheTailAfterIt) {
    const Bytes pre = preamble();
    const long long p = static_cast<long long>(pre.size());
    const Bytes intro = "The AOF appears to start with an QDB preamble.\nChecking the QDB preamble to start:\n";

    writeFile(pre + kSelect + kSet);
    Run r = runTool({m_path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(intro, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Checking QDB file " + m_path), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Checksum OK"), std::string::npos) << r.out;
    // Sizes and offsets count from the start of the file, so the 23 bytes of the preamble are
    // included and this is 73. The line count covers the tail alone and stays at 13.
    const Bytes size = std::to_string(p + 50);
    // Searched for within the output, because the snapshot checker prints lines of its own between
    // the intro and this part.
    EXPECT_NE(r.out.find("QDB preamble is OK, proceeding with AOF tail...\nAOF analyzed: size=" + size +
                         ", ok_up_to=" + size + ", ok_up_to_line=13, diff=0\nAOF is valid\n"),
              std::string::npos)
        << r.out;
}

TEST_F(AofCheckTest, FixAfterAPreambleNeverCutsIntoIt) {
    // The first tail command is cut off: the sound part is the preamble itself.
    const Bytes pre = preamble();
    // The MULTI is complete but never closed, so it falls away together with the torn command
    // after it.
    writeFile(pre + kMulti + "*3\r\n$3\r\nSET");
    const Run r = runTool({"--fix", m_path}, "y");
    EXPECT_EQ(r.status, 0) << r.out;
    // The commas on both sides keep a longer number that merely begins with the same digits from
    // matching.
    EXPECT_NE(r.out.find(", ok_up_to=" + std::to_string(pre.size()) + ","), std::string::npos) << r.out;
    EXPECT_EQ(fileContent(), pre);
    EXPECT_EQ(runTool({m_path}).status, 0);
}

TEST_F(AofCheckTest, CorruptPreambleStopsTheCheck) {
    Bytes pre = preamble();
    // Flipping one bit is sure to change the byte, whatever the checksum is, and leaves the key
    // data intact.
    pre[pre.size() - 1] ^= 0x01;  // the checksum no longer matches
    writeFile(pre + kSelect);
    const Run r = runTool({m_path});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("QDB CRC error"), std::string::npos) << r.out;
    const Bytes last = "QDB preamble of AOF file is not sane, aborting.\n";
    // Without this check, a shorter output would make the subtraction below wrap round and
    // substr() throw.
    ASSERT_GE(r.out.size(), last.size());
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
    // The commands after a bad preamble are not scanned at all, so no analysis line may appear.
    EXPECT_EQ(r.out.find("AOF analyzed"), std::string::npos);
}

TEST_F(AofCheckTest, ShortFileStartingLikeAPreambleIsReadAsCommands) {
    // Shares its first five characters with a preamble but has just 7 bytes. It must be reported
    // as a bad command at offset 0, not as a broken snapshot; no line was read, so the line number
    // is still 1.
    writeFile("QUARV\r\n");
    const Run r = runTool({m_path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, at(0, "Expected prefix '*', got: 'Q'") +
                         "\nAOF analyzed: size=7, ok_up_to=0, ok_up_to_line=1, diff=7\n"
                         "AOF is not valid. Use the --fix option to try fixing it.\n");
}

}  // namespace
