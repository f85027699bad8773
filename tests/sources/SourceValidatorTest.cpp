/*
 * Tests the helpers that compare what is known about a download source with what a server reports
 * now, and that choose the If-Range header value. Each TSourceValidator is built here from three
 * strings: an address, an entity tag and a date.
 */
#include "sources/SourceValidator.h"

#include <array>

#include <gtest/gtest.h>

namespace ravix {
namespace {

constexpr const char* kMonday = "Mon, 07 Oct 2024 10:00:00 GMT";
constexpr const char* kTuesday = "Tue, 08 Oct 2024 10:00:00 GMT";

TEST(SourceValidatorTest, VersionsDisagreeOnlyWhereBothSidesSaySomething) {
    struct TCase {
        const char* Name;
        TSourceValidator Known;
        TSourceValidator Seen;
        bool Disagree;
    };
    // When both sides have a tag, the tags decide; without a seen tag the dates are compared. A
    // side with nothing to compare never counts as disagreement.
    const std::array cases{
        TCase{"same tag", {"u", "\"a\"", kMonday}, {"u", "\"a\"", kMonday}, false},
        TCase{"other tag", {"u", "\"a\"", kMonday}, {"u", "\"b\"", kMonday}, true},
        // The tag decides over the date: a touched file with the same tag is the same.
        TCase{"tag same, date not", {"u", "\"a\"", kMonday}, {"u", "\"a\"", kTuesday}, false},
        TCase{"dates only", {"u", "", kMonday}, {"u", "", kTuesday}, true},
        TCase{"tag known, date seen", {"u", "\"a\"", kMonday}, {"u", "", kTuesday}, true},
        TCase{"nothing seen", {"u", "\"a\"", kMonday}, {"u", "", ""}, false},
        TCase{"nothing known", {"u", "", ""}, {"u", "\"b\"", kTuesday}, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ValidatorsDisagree(c.Known, c.Seen), c.Disagree);
    }
}

TEST(SourceValidatorTest, IfRangeTakesAStrongTagElseTheDate) {
    // A weak tag with the W/ prefix is not used for If-Range, so the date is. With neither a
    // strong tag nor a date the value is empty.
    EXPECT_EQ(IfRangeValue({"u", "\"a\"", kMonday}), "\"a\"");
    EXPECT_EQ(IfRangeValue({"u", "W/\"a\"", kMonday}), kMonday);
    EXPECT_EQ(IfRangeValue({"u", "W/\"a\"", ""}), "");
    EXPECT_EQ(IfRangeValue({"u", "", ""}), "");
}

} // namespace
} // namespace ravix
