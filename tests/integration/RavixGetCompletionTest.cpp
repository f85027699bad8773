// The shell completions the build makes from ravix-get's option table: bash,
// with the generated script sourced, offers what a user at the prompt expects,
// and knows every option --help lists.

#include "integration/RavixGetSandbox.h"
#include "support/ChildProcess.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace ravix::test {
namespace {

namespace fs = std::filesystem;

class RavixGetCompletionTest : public TRavixGetSandbox {
protected:
    // What bash offers for the command line `words` (the last one is being typed).
    std::vector<std::string> Offered(const std::vector<std::string>& words) {
        const std::string code = "source \"$1\"; shift\n"
                                 "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1))\n"
                                 "COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE}\n"
                                 "_ravix_get && printf '%s\\n' \"${COMPREPLY[@]}\"\n";
        std::vector<std::string> argv{"/bin/bash", "--norc", "--noprofile",    "-c",
                                      code,        "bash",   Script().string()};
        argv.insert(argv.end(), words.begin(), words.end());
        const std::string text = RunText(argv);
        std::vector<std::string> offered;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) {
                offered.push_back(line);
            }
        }
        std::sort(offered.begin(), offered.end());
        return offered;
    }

    // The output of a program that must end with status 0.
    std::string RunText(const std::vector<std::string>& argv) {
        TChildProcess child(argv, root_ / "run.log");
        const std::string exit = WaitExit(child);
        std::string text = child.LogText();
        fs::remove(root_ / "run.log");
        EXPECT_EQ(exit, "exited with status 0") << text;
        return text;
    }

    static fs::path Script() { return fs::path(RAVIX_COMPLETIONS_DIR) / "ravix-get.bash"; }
};

TEST_F(RavixGetCompletionTest, BashOffersOptionsAndTheValuesEachOneTakes) {
    fs::create_directories(root_ / "pick/folder");
    { std::ofstream(root_ / "pick/file.txt") << "x"; }
    const std::string pick = (root_ / "pick/").string();
    struct TCase {
        std::vector<std::string> Words;
        std::vector<std::string> Offered;
    };
    const std::vector<TCase> cases{
        {{"ravix-get", "--o"}, {"--out"}},
        {{"ravix-get", "--ma"},
         {"--max-connection-per-server", "--max-download-speed", "--max-tasks", "--max-upload-speed"}},
        {{"ravix-get", "http://x/y", "--js"}, {"--json"}},
        {{"ravix-get", "--completion", ""}, {"bash", "zsh"}},
        {{"ravix-get", "--completion", "z"}, {"zsh"}},
        {{"ravix-get", "--completion", "=", ""}, {"bash", "zsh"}},
        // Folders only where a folder is asked for; files where a file is.
        {{"ravix-get", "-d", pick}, {pick + "folder"}},
        {{"ravix-get", "--data-dir", "=", pick}, {pick + "folder"}},
        {{"ravix-get", "--input-file", pick}, {pick + "file.txt", pick + "folder"}},
        // A value no list holds: nothing is made up.
        {{"ravix-get", "--out", ""}, {}},
        {{"ravix-get", "--checksum", "sha"}, {}},
    };
    for (const TCase& c : cases) {
        std::string line;
        for (const std::string& word : c.Words) {
            line += "[" + word + "]";
        }
        SCOPED_TRACE(line);
        EXPECT_EQ(Offered(c.Words), c.Offered);
    }
    const std::string registered =
        RunText({"/bin/bash", "--norc", "--noprofile", "-c", "source \"$1\" && complete -p ravix-get", "bash",
                 Script().string()});
    EXPECT_EQ(registered, "complete -o filenames -F _ravix_get ravix-get\n");
}

TEST_F(RavixGetCompletionTest, EveryOptionOfTheHelpIsCompleted) {
    const std::string help = RunText({RAVIX_GET_BINARY, "--help"});
    const std::string options = help.substr(help.find("\noptions:\n"));
    // Each option line starts with its names: "  -d, --dir DIR" or "      --json".
    const std::regex names(R"(\n  (?:(-[A-Za-z]), |    )(--[a-z][a-z-]*))");
    std::set<std::string> listed;
    for (auto it = std::sregex_iterator(options.begin(), options.end(), names); it != std::sregex_iterator();
         ++it) {
        if ((*it)[1].matched) {
            listed.insert((*it)[1].str());
        }
        listed.insert((*it)[2].str());
    }
    ASSERT_GE(listed.size(), 20U) << options;
    for (const std::string_view name :
         {"--out", "-o", "--input-file", "-i", "--checksum", "--json", "--completion"}) {
        EXPECT_TRUE(listed.contains(std::string(name))) << name << " is not in the help";
    }
    std::vector<std::string> completed = Offered({"ravix-get", "-"});
    const std::set<std::string> offered(completed.begin(), completed.end());
    EXPECT_EQ(offered, listed);
    // The zsh script is made from the same rows.
    const std::string zsh = RunText({RAVIX_GET_BINARY, "--completion", "zsh"});
    EXPECT_TRUE(zsh.starts_with("#compdef ravix-get\n")) << zsh;
    for (const std::string& name : listed) {
        if (name.starts_with("--")) {
            EXPECT_TRUE(zsh.find(name + "=") != std::string::npos ||
                        zsh.find(name + "[") != std::string::npos ||
                        zsh.find(name + "}") != std::string::npos)
                << name << "\n"
                << zsh;
        }
    }
}

} // namespace
} // namespace ravix::test
