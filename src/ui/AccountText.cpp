#include "ui/AccountText.h"

#include <charconv>
#include <regex>
#include <vector>

namespace ravix::ui {

namespace {

std::int64_t ScoreValue(std::string_view text) {
    std::int64_t score = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), score);
    return error == std::errc() && end == text.data() + text.size() && score > 0 ? score : 0;
}

} // namespace

TAccountLevel AccountLevel(std::int64_t score) {
    TAccountLevel level;
    std::int64_t n = 0;
    // Scores are bounded by what the service sends; the level grows as the root of the score.
    while (score - 6 * n * (n + 4) >= 0 && n < 1'000'000) {
        ++n;
    }
    level.Level = n - 1;
    level.Next = n;
    level.Missing = 6 * n * (n + 4) - score;
    return level;
}

std::string ScoreLabelText(std::string_view score) {
    return "积分：" + std::to_string(ScoreValue(score)) + " 分";
}

std::string LevelLabelText(std::string_view score) {
    return "等级：" + std::to_string(AccountLevel(ScoreValue(score)).Level) + " 级";
}

std::string LevelHintText(std::string_view score) {
    const TAccountLevel level = AccountLevel(ScoreValue(score));
    return "到 " + std::to_string(level.Next) + " 级还差 " + std::to_string(level.Missing) + " 分";
}

std::string AddressPaneText(std::string_view answer) {
    static const std::regex kToken("\"\\S*?\"");
    std::vector<std::string> tokens;
    const std::string text(answer);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kToken); it != std::sregex_iterator();
         ++it) {
        const std::string quoted = it->str();
        tokens.push_back(quoted.substr(1, quoted.size() - 2));
    }
    if (tokens.size() < 2) {
        return {};
    }
    std::string pane = "IP: " + tokens[0] + "  ISP: " + tokens[1];
    if (tokens.size() > 4) {
        pane += tokens[4];
    }
    return pane;
}

bool PaneHasAddress(std::string_view pane) {
    static const std::regex kAddress("\\d+\\.\\d+\\.\\d+\\.\\d+");
    return std::regex_search(pane.begin(), pane.end(), kAddress);
}

} // namespace ravix::ui
