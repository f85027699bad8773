// ravix-get as scripts drive it, against nginx on loopback: the file's name
// chosen with --out.

#include "integration/RavixGetSandbox.h"
#include "support/NginxServer.h"
#include "support/PatternFile.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

namespace fs = std::filesystem;

using RavixGetScriptingTest = TRavixGetSandbox;

// The names of the files in `folder`, sorted.
std::vector<std::string> FilesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(RavixGetScriptingTest, OutNamesTheFileWhateverTheServerCallsIt) {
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
        EXPECT_TRUE(ReadFileBytes(Down() / c.Name) == content);
        EXPECT_EQ(FilesIn(Down()), std::vector<std::string>{c.Name}) << output;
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
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        std::string output;
        EXPECT_EQ(Run(c.Args, "refused.log", &output), "exited with status 2");
        EXPECT_NE(output.find(c.Text), std::string::npos) << output;
        EXPECT_EQ(FilesIn(Down()), std::vector<std::string>{}) << output;
        fs::remove(root_ / "refused.log");
    }
}

} // namespace
} // namespace ravix::test
