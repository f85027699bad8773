// ravix-get as scripts drive it, against nginx on loopback: the file's name
// chosen with --out, the digest its bytes must have (--checksum), links from
// a list (--input-file) and the events as JSON lines (--json).

#include "integration/RavixGetSandbox.h"
#include "support/ChildProcess.h"
#include "support/NginxServer.h"
#include "support/PatternFile.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

namespace fs = std::filesystem;

using RavixGetScriptingTest = TRavixGetSandbox;

// The names of the files in `folder`, sorted.
std::vector<std::string> FilesIn(const fs::path& folder) {
    // The error_code form means a missing folder gives an empty list instead of throwing, which
    // the refusal tests rely on before anything has been downloaded.
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(RavixGetScriptingTest, OutNamesTheFileWhateverTheServerCallsIt) {
    // 700,000 bytes served as "served.bin". Every case expects the same bytes under a different
    // name.
    const auto content = MakePatternFile(web_ / "served.bin", 700000, 41);
    TNginxServer nginx(web_.Path());
    ASSERT_TRUE(nginx.Start());
    // Each spelling of the option; the names are those the server's name would
    // otherwise replace or extend (none, another extension, a page's).
    struct TCase {
        std::vector<std::string> Option;
        std::string Name;
    };
    const std::vector<TCase> cases{
        {{"-o", "renamed.dat"}, "renamed.dat"},
        {{"--out=no-extension"}, "no-extension"},
        {{"-qoreport.html"}, "report.html"},
        {{"--out", "名前 with space.bin"}, "名前 with space.bin"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> args = c.Option;
        args.push_back(nginx.Url("/served.bin"));
        std::string output;
        ASSERT_EQ(Run(args, "out.log", &output), "exited with status 0") << output;
        // Exactly one file may be left, under the chosen name, with no other file beside it.
        ASSERT_EQ(FilesIn(Down()), std::vector<std::string>{c.Name}) << output;
        EXPECT_TRUE(ReadFileBytes(Down() / c.Name) == content);
        // Folders and log are cleared so each case starts from an empty download folder and is not
        // reported as already downloaded.
        fs::remove_all(Down());
        fs::remove_all(Data());
        fs::remove(root_ / "out.log");
    }
}

TEST_F(RavixGetScriptingTest, OutRefusesNamesThatAreNoPlainFileAndMoreThanOneLink) {
    struct TCase {
        std::vector<std::string> Args;
        std::string Text;
    };
    // Path parts, dot names, hidden names, control characters and names of the program's own
    // temporary or .cf.cfg files are all refused. A newline is echoed escaped as \x0a, not raw.
    const std::vector<TCase> cases{
        {{"-o", "sub/name.bin", "http://x/y"}, "bad name for --out"},
        {{"-o", "../name.bin", "http://x/y"}, "bad name for --out"},
        {{"-o", "..", "http://x/y"}, "bad name for --out"},
        {{"-o", ".", "http://x/y"}, "bad name for --out"},
        {{"-o", "", "http://x/y"}, "bad name for --out"},
        {{"-o", ".hidden", "http://x/y"}, "bad name for --out"},
        {{"-o", "line\nbreak", "http://x/y"}, "bad name for --out: line\\x0abreak"},
        {{"-o", "bell\a", "http://x/y"}, "bad name for --out"},
        {{"-o", "_tmp_name.bin", "http://x/y"}, "bad name for --out"},
        {{"-o", "name.bin.cf.cfg", "http://x/y"}, "bad name for --out"},
        {{"-o", "a.bin", "http://x/a", "http://x/b"}, "--out names the file of one link; 2 were given"},
        {{"--upload", "-o", "a.bin", "file"}, "does not go with --upload"},
        {{"--out"}, "option --out needs a value"},
        {{"--checksum", "md5=0123456789abcdef0123456789abcdef", "http://x/y"}, "bad checksum"},
        {{"--checksum", "sha-256=0123", "http://x/y"}, "bad checksum"},
        {{"--checksum", "sha-1=" + std::string(40, 'g'), "http://x/y"}, "bad checksum"},
        {{"--checksum", "sha-1:" + std::string(40, 'a'), "http://x/y"}, "bad checksum"},
        {{"--checksum", "sha-1=" + std::string(40, 'a'), "http://x/a", "http://x/b"},
         "--checksum is the digest of one link's file; 2 links were given"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        std::string output;
        EXPECT_EQ(Run(c.Args, "refused.log", &output), "exited with status 2");
        EXPECT_NE(output.find(c.Text), std::string::npos) << output;
        // A refused command must not create even the download folder's contents. An absent folder
        // counts as empty here.
        EXPECT_EQ(FilesIn(Down()), std::vector<std::string>{}) << output;
        fs::remove(root_ / "refused.log");
    }
}

// The digests of one million 'a' (the FIPS 180 test vectors).
constexpr std::string_view kMillionSha1 = "34aa973cd4c4daa4f61eeb2bdbad27316534016f";
constexpr std::string_view kMillionSha256 =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

TEST_F(RavixGetScriptingTest, ChecksumChecksTheFileBeforeItTakesItsName) {
    { std::ofstream(web_ / "million.txt", std::ios::binary) << std::string(1000000, 'a'); }
    TNginxServer nginx(web_.Path());
    ASSERT_TRUE(nginx.Start());
    const std::string url = nginx.Url("/million.txt");
    const fs::path target = Down() / "million.txt";

    // The real digest ends in '0', so a final '1' makes a digest with the right form but the wrong
    // value.
    std::string wrong(kMillionSha256);
    wrong.back() = '1';
    std::string output;
    ASSERT_EQ(Run({"--checksum", "sha-256=" + wrong, url}, "wrong.log", &output), "exited with status 1")
        << output;
    // The message gives the expected digest first, then the one the bytes actually have.
    EXPECT_NE(
        output.find("checksum mismatch: expected sha-256 " + wrong + ", got " + std::string(kMillionSha256)),
        std::string::npos)
        << output;
    // The check runs before the file takes its name, so a mismatch leaves no file at the target.
    EXPECT_FALSE(fs::exists(target)) << "a file that failed its check took the name";

    // The right digest, in capitals: the bytes kept are checked again and take the name.
    std::string upper(kMillionSha256);
    // The digest is upper-cased, and the algorithm is written "SHA-256", so both are matched
    // without regard to case.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    ASSERT_EQ(Run({"--checksum", "SHA-256=" + upper, url}, "right.log", &output), "exited with status 0")
        << output;
    EXPECT_EQ(ReadFileBytes(target).size(), 1000000U);
    EXPECT_NE(output.find("done: " + target.string()), std::string::npos) << output;

    // A file already downloaded is checked too, and stays as it is either way.
    std::string wrongSha1(kMillionSha1);
    // The real SHA-1 starts with '3', so a leading 'f' makes a wrong digest of the right length.
    wrongSha1.front() = 'f';
    ASSERT_EQ(Run({"--checksum", "sha-1=" + wrongSha1, url}, "old-wrong.log", &output),
              "exited with status 1")
        << output;
    EXPECT_NE(
        output.find("checksum mismatch: expected sha-1 " + wrongSha1 + ", got " + std::string(kMillionSha1)),
        std::string::npos)
        << output;
    // A file already downloaded stays where it is even when its check fails.
    EXPECT_TRUE(fs::exists(target));
    // "sha1" without the hyphen is accepted too. The second check passes and reports the existing
    // file instead of downloading again.
    ASSERT_EQ(Run({"--checksum", "sha1=" + std::string(kMillionSha1), url}, "old-right.log", &output),
              "exited with status 0")
        << output;
    EXPECT_NE(output.find("already downloaded: " + target.string()), std::string::npos) << output;
}

// ravix-get from a shell: `redirect` (e.g. "<LIST" or "2>FILE") applies to it.
class RavixGetShellTest : public TRavixGetSandbox {
protected:
    std::string RunRedirected(const std::string& redirect, const std::vector<std::string>& args,
                              const std::string& log, std::string* output) {
        // Builds sh -c 'exec "$@" REDIRECT' sh ARGV…. Here "sh" becomes $0, the ravix-get command
        // becomes "$@", and exec replaces the shell, so the redirect applies to ravix-get itself.
        // For example, "<LIST" feeds the list on standard input.
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" " + redirect, "sh"};
        const std::vector<std::string> command = Command(args);
        argv.insert(argv.end(), command.begin(), command.end());
        TChildProcess child(argv, root_ / log);
        // Uses the default 120-second limit, after which the child is stopped.
        const std::string exit = WaitExit(child);
        *output = child.LogText();
        return exit;
    }
};

TEST_F(RavixGetShellTest, AListGivesOneLinkALineEachWithItsOwnChecksum) {
    { std::ofstream(web_ / "million.txt", std::ios::binary) << std::string(1000000, 'a'); }
    const auto plain = MakePatternFile(web_ / "plain.bin", 300000, 42);
    const auto other = MakePatternFile(web_ / "other.bin", 200000, 43);
    TNginxServer nginx(web_.Path());
    ASSERT_TRUE(nginx.Start());
    std::string wrong(kMillionSha1);
    // The real SHA-1 ends in 'f', so a final '0' makes a wrong digest for other.bin.
    wrong.back() = '0';
    // Comments, blank and blank-only lines, surrounding blanks, CRLF ends, both separators.
    const std::string list = "# downloads for tonight\r\n"
                             "\n"
                             "   \t\n"
                             "  " +
                             nginx.Url("/million.txt") + "\tchecksum=sha-256=" + std::string(kMillionSha256) +
                             "  \r\n"
                             "\t" +
                             nginx.Url("/plain.bin") +
                             "\n"
                             "  # " +
                             nginx.Url("/commented.bin") + "\n" + nginx.Url("/other.bin") +
                             " checksum=SHA-1=" + wrong + "\n";
    { std::ofstream(root_ / "links.txt", std::ios::binary) << list; }
    // From a file and from standard input: the same links, the same outcome.
    for (const std::string& redirect : {std::string(), "<" + (root_ / "links.txt").string()}) {
        SCOPED_TRACE(redirect.empty() ? "file" : "standard input");
        const std::string source = redirect.empty() ? (root_ / "links.txt").string() : "-";
        std::string output;
        // Status 1 because other.bin fails its check while the other two links succeed.
        ASSERT_EQ(RunRedirected(redirect, {"-i", source}, "list.log", &output), "exited with status 1")
            << output;
        EXPECT_EQ(ReadFileBytes(Down() / "million.txt").size(), 1000000U);
        EXPECT_TRUE(ReadFileBytes(Down() / "plain.bin") == plain);
        // The file that failed its check must not take its name.
        EXPECT_FALSE(fs::exists(Down() / "other.bin"));
        EXPECT_NE(output.find("checksum mismatch: expected sha-1 " + wrong), std::string::npos) << output;
        // A link behind "#" is never fetched or mentioned.
        EXPECT_EQ(output.find("commented"), std::string::npos) << output;
        fs::remove_all(Down());
        fs::remove_all(Data());
        fs::remove(root_ / "list.log");
    }
}

TEST_F(RavixGetShellTest, ABadListIsRefusedWithTheLineThatIsWrong) {
    struct TCase {
        std::string List;
        std::vector<std::string> Extra;
        std::string Text;
    };
    const std::vector<TCase> cases{
        {"# mirrors\nhttp://x/a\nhttp://x/b http://y/b\n", {}, "line 3: more than one link"},
        {"http://x/a\tsize=12\n", {}, "line 1: unknown field size"},
        {"http://x/a checksum=md5=00\n", {}, "line 1: bad checksum"},
        {"http://x/a checksum=sha-1=" + std::string(kMillionSha1) +
             " checksum=sha-1=" + std::string(kMillionSha1) + "\n",
         {},
         "line 1: a second checksum"},
        {"http://x/a checksum=sha-1=" + std::string(kMillionSha1) +
             "\nhttp://x/a checksum=sha-256=" + std::string(kMillionSha256) + "\n",
         {},
         "line 2: another checksum than an earlier line's for http://x/a"},
        {"# nothing\n\n", {}, "no link given"},
        {"http://x/a\nhttp://x/b\n", {"-o", "name.bin"}, "--out names the file of one link; 2 were given"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        { std::ofstream(root_ / "bad.txt", std::ios::binary) << c.List; }
        std::vector<std::string> args{"--input-file", (root_ / "bad.txt").string()};
        args.insert(args.end(), c.Extra.begin(), c.Extra.end());
        std::string output;
        // A bad list is refused with status 2 before any download starts, so the download folder
        // stays empty.
        EXPECT_EQ(RunRedirected("", args, "bad.log", &output), "exited with status 2");
        EXPECT_NE(output.find(c.Text), std::string::npos) << output;
        EXPECT_EQ(FilesIn(Down()), std::vector<std::string>{}) << output;
        fs::remove(root_ / "bad.log");
    }
    std::string output;
    // A list that does not exist is also status 2, and the system's error text follows the path.
    EXPECT_EQ(RunRedirected("", {"-i", (root_ / "missing.txt").string()}, "missing.log", &output),
              "exited with status 2");
    EXPECT_NE(output.find((root_ / "missing.txt").string() + ": No such file or directory"),
              std::string::npos)
        << output;
}

TEST_F(RavixGetShellTest, JsonPrintsOneEventALineAndNothingElseOnStandardOutput) {
    { std::ofstream(web_ / "million.txt", std::ios::binary) << std::string(1000000, 'a'); }
    TNginxServer nginx(web_.Path());
    ASSERT_TRUE(nginx.Start());
    const std::string good = nginx.Url("/million.txt");
    const std::string missing = nginx.Url("/missing.bin");
    const fs::path errors = root_ / "stderr.log";
    std::string output;
    // Slow enough for progress events while the file comes; the good link twice.
    ASSERT_EQ(RunRedirected("2>" + errors.string(),
                            {"--json", "--max-download-speed", "200K", good, missing, good}, "stdout.log",
                            &output),
              "exited with status 1")
        << output;
    std::map<std::string, std::vector<nlohmann::json>> events; // by link
    std::vector<std::string> order;
    std::istringstream lines(output);
    // Every line of standard output must be a JSON object with "event" and "link", and events are
    // grouped by their link.
    for (std::string line; std::getline(lines, line);) {
        nlohmann::json event;
        ASSERT_NO_THROW(event = nlohmann::json::parse(line)) << "not a JSON line: " << line;
        ASSERT_TRUE(event.is_object()) << line;
        ASSERT_TRUE(event.contains("event") && event.contains("link")) << line;
        events[event["link"].get<std::string>()].push_back(event);
    }
    // Three links were given but only two distinct ones, so there are exactly two groups.
    ASSERT_EQ(events.size(), 2U) << output;

    // Each link: added, progress events with figures that make sense, then its end.
    const auto checkProgress = [](const std::vector<nlohmann::json>& linkEvents, std::int64_t size) {
        std::int64_t lastBytes = 0;
        for (std::size_t i = 1; i + 1 < linkEvents.size(); ++i) {
            const nlohmann::json& progress = linkEvents[i];
            ASSERT_EQ(progress["event"], "progress") << progress;
            EXPECT_GE(progress["bytes"].get<std::int64_t>(), lastBytes) << progress;
            lastBytes = progress["bytes"].get<std::int64_t>();
            EXPECT_LE(lastBytes, size) << progress;
            EXPECT_TRUE(progress["size"].is_null() || progress["size"] == size) << progress;
            EXPECT_GE(progress["speed"].get<std::int64_t>(), 0) << progress;
            EXPECT_TRUE(progress["sources"].is_number_integer()) << progress;
        }
    };
    const std::vector<nlohmann::json>& done = events[good];
    // At least "added", one progress event and "done".
    ASSERT_GE(done.size(), 3U) << output; // added, progress…, done
    EXPECT_EQ(done.front()["event"], "added");
    // Given twice, it is one download with one set of events.
    EXPECT_EQ(std::count_if(done.begin(), done.end(),
                            [](const nlohmann::json& event) { return event["event"] != "progress"; }),
              2)
        << output;
    EXPECT_EQ(done.back()["event"], "done");
    EXPECT_EQ(done.back()["path"], (Down() / "million.txt").string());
    EXPECT_EQ(done.back()["size"], 1000000);
    // The reported SHA-1 is the known digest of one million 'a', so the event describes the bytes
    // actually kept.
    EXPECT_EQ(done.back()["sha1"], kMillionSha1);
    checkProgress(done, 1000000);
    // At 200K a second the million bytes take several seconds, so at least one progress event must
    // show bytes arriving.
    EXPECT_TRUE(std::any_of(done.begin(), done.end(), [](const nlohmann::json& event) {
        return event["event"] == "progress" && event["bytes"] > 0;
    })) << output;

    const std::vector<nlohmann::json>& failed = events[missing];
    ASSERT_GE(failed.size(), 2U) << output;
    EXPECT_EQ(failed.front()["event"], "added");
    EXPECT_EQ(failed.back()["event"], "failed");
    EXPECT_EQ(failed.back()["exit_code"], 1);
    EXPECT_EQ(failed.back()["reason"], "not found on the server");
    // Passing 0 means the missing file's progress events, if any, report no bytes.
    checkProgress(failed, 0);

    // The words for people went to standard error.
    std::string text;
    {
        // Reads all of standard error into `text` so the messages for people can be checked there
        // and not on standard output.
        std::ifstream in(errors);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(text.find("done: " + (Down() / "million.txt").string()), std::string::npos) << text;
    EXPECT_NE(text.find("failed: "), std::string::npos) << text;
}

} // namespace
} // namespace ravix::test
