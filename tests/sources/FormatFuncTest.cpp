#include "sources/FormatFunc.h"

#include <array>
#include <clocale>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace ravix {
namespace {

constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

struct TCase {
    std::int64_t Value;
    const char* Expected;
};

TEST(FormatSizeTest, Table) {
    const std::array<TCase, 16> cases = {{
        {0, "0.00 Byte"},
        {1, "1.00 Byte"},
        {1023, "1023.00 Byte"},
        {1024, "1.00 KB"},
        {1152, "1.13 KB"}, // halves round away from zero
        {1536, "1.50 KB"},
        {1048575, "1024.00 KB"},
        {1048576, "1.00 MB"},
        {1073741823, "1024.00 MB"},
        {1073741824, "1.00 GB"},
        {5000000000LL, "4.66 GB"},
        {1099511627776LL, "1024.00 GB"},
        {kMax64, "8589934592.00 GB"},
        {-1, "-1.00 Byte"},
        {-5000000000LL, "-5000000000.00 Byte"},
        {kMin64, "-9223372036854775808.00 Byte"},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Value);
        EXPECT_EQ(FormatSize(c.Value), c.Expected);
    }
}

TEST(FormatSpeedTest, Table) {
    const std::array<TCase, 10> cases = {{
        {0, "0 B/s"},
        {1023, "1023 B/s"},
        {-5, "-5 B/s"},
        {kMin64, "-9223372036854775808 B/s"},
        {1024, "1.0 KB/s"},
        {1280, "1.3 KB/s"},
        {1536, "1.5 KB/s"},
        {1048576, "1024.0 KB/s"},
        {10485760, "10240.0 KB/s"},
        {kMax64, "9007199254740992.0 KB/s"},
    }};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Value);
        EXPECT_EQ(FormatSpeed(c.Value), c.Expected);
    }
}

TEST(FormatDurationTest, Table) {
    struct TDurationCase {
        std::int32_t Seconds;
        const char* Expected;
    };
    const std::array<TDurationCase, 11> cases = {{
        {0, "00:00:00"},
        {59, "00:00:59"},
        {60, "00:01:00"},
        {3599, "00:59:59"},
        {3600, "01:00:00"},
        {3725, "01:02:05"},
        {86399, "23:59:59"},
        {360000, "100:00:00"},
        {std::numeric_limits<std::int32_t>::max(), "596523:14:07"},
        // Negative spans keep the signs of hours and minutes; the seconds become 00.
        {-1, "00:00:00"},
        {-3725, "-01:-02:00"},
    }};
    for (const TDurationCase& c : cases) {
        SCOPED_TRACE(c.Seconds);
        EXPECT_EQ(FormatDuration(c.Seconds), c.Expected);
    }
}

TEST(FormatSizeTest, DecimalPointDoesNotFollowTheLocale) {
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = previous != nullptr ? previous : "C";
    bool switched = false;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            switched = true;
            break;
        }
    }
    if (!switched) {
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    }
    const std::string size = FormatSize(1536);
    const std::string speed = FormatSpeed(1536);
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(size, "1.50 KB");
    EXPECT_EQ(speed, "1.5 KB/s");
}

} // namespace
} // namespace ravix
