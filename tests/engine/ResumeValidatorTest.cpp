/*
 * Checks the sidecar that keeps source validators beside a resume file. Each entry is an address
 * plus two text fields. A list is encoded to bytes and decoded back, and damaged bytes are refused
 * without changing the caller's list. Saving, loading and deleting are checked against the real
 * file next to a resume file.
 */
#include "engine/ResumeValidator.h"

#include "FileManagerTestSupport.h"

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravix {
namespace {

namespace fs = std::filesystem;

// The second address holds a comma and colons, and the other entries leave one text field empty.
// Decoding gets them back only if the encoding carries lengths instead of splitting on separators.
std::vector<TSourceValidator> Sample() {
    return {
        {"http://h/a.bin", "\"5f3-1a2b\"", "Tue, 01 Oct 2024 10:00:00 GMT"},
        {"http://mirror/a.bin?x=1,2:3", "", "Wed, 02 Oct 2024 10:00:00 GMT"},
        {"ftp://h/a.bin", "W/\"weak\"", ""},
    };
}

TEST(ResumeValidatorTest, SidecarBytesComeBackAsWritten) {
    std::vector<TSourceValidator> back;
    ASSERT_TRUE(DecodeValidatorSidecar(EncodeValidatorSidecar(Sample()), back));
    EXPECT_EQ(back, Sample());
    // The sidecar name swaps the trailing ".cfg" of the resume file name for ".val", so
    // "/d/a.bin.cf.cfg" becomes "/d/a.bin.cf.val".
    EXPECT_EQ(ValidatorSidecarNameOf("/d/a.bin.cf.cfg"), "/d/a.bin.cf.val");
}

TEST(ResumeValidatorTest, DamagedSidecarIsRefusedWhole) {
    const std::string good = EncodeValidatorSidecar(Sample());
    // Encoding one entry more than kMaxKeptValidators still produces bytes, but decoding them must
    // be refused.
    std::vector<TSourceValidator> tooMany(kMaxKeptValidators + 1, Sample().front());
    const std::array<std::string, 6> damaged{
        "",
        "12:validators-2,",              // a layout this program does not know
        good.substr(0, good.size() - 1), // cut short
        good + "1:x,",                   // an entry cut short
        "12:validators-1,0:,1:e,1:d,",   // an entry for no address
        EncodeValidatorSidecar(tooMany),
    };
    for (const std::string& bytes : damaged) {
        SCOPED_TRACE(bytes.substr(0, 60));
        // The list starts full, so a refusal that cleared it or half filled it would fail the
        // comparison below.
        std::vector<TSourceValidator> kept = Sample();
        EXPECT_FALSE(DecodeValidatorSidecar(bytes, kept));
        EXPECT_EQ(kept, Sample());
    }
}

using TResumeValidatorFileTest = test::TFileManagerFixture;

TEST_F(TResumeValidatorFileTest, SidecarLivesAndGoesWithTheResumeFile) {
    const std::string cfg = (dir_ / "a.bin.cf.cfg").string();
    ASSERT_TRUE(SaveValidatorSidecar(cfg, Sample()));
    EXPECT_EQ(LoadValidatorSidecar(cfg), Sample());
    // Saving goes through a ".new" file that must not be left behind.
    EXPECT_FALSE(fs::exists(ValidatorSidecarNameOf(cfg) + ".new"));

    // Garbage in its place reads as nothing known, never as a wrong version.
    test::WriteFileBytes(ValidatorSidecarNameOf(cfg), std::vector<std::byte>(40, std::byte{'9'}));
    EXPECT_TRUE(LoadValidatorSidecar(cfg).empty());

    ASSERT_TRUE(SaveValidatorSidecar(cfg, Sample()));
    TFileManager::DeleteResumeFiles(cfg);
    EXPECT_FALSE(fs::exists(ValidatorSidecarNameOf(cfg)));

    ASSERT_TRUE(SaveValidatorSidecar(cfg, Sample()));
    // Saving an empty list removes the sidecar instead of writing one with nothing in it.
    ASSERT_TRUE(SaveValidatorSidecar(cfg, {}));
    EXPECT_FALSE(fs::exists(ValidatorSidecarNameOf(cfg)));
}

} // namespace
} // namespace ravix
