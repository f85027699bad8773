#pragma once

// Texts of the account area and the network pane.

#include <cstdint>
#include <string>
#include <string_view>

namespace ravix::ui {

struct TAccountLevel {
    std::int64_t Level = 0;
    std::int64_t Next = 1;    // the level the hint speaks of
    std::int64_t Missing = 0; // points still missing to it
};
// With n the smallest whole number for which score - 6n(n+4) is negative: level n-1.
TAccountLevel AccountLevel(std::int64_t score);
// "积分：S 分", "等级：L 级", "到 N 级还差 M 分" for a score text (not a number: 0).
std::string ScoreLabelText(std::string_view score);
std::string LevelLabelText(std::string_view score);
std::string LevelHintText(std::string_view score);
// The network pane from the address check's answer: "IP: a  ISP: b" (plus the
// fifth token when there is one); empty with fewer than two tokens.
std::string AddressPaneText(std::string_view answer);
// Whether the pane shows an IPv4 address (the look-ups then stop).
bool PaneHasAddress(std::string_view pane);

} // namespace ravix::ui
