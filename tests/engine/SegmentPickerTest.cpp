/*
 * Checks how TFileManager picks the next segment for a server connection and for a peer.
 * ApplyPicture sets every segment from a one-character picture and optional endgame digits.
 * Picture and Counts read the map back in the same alphabet, so each case gives the map before,
 * the expected pick and the map after. MapOf replaces the fixture's manager with a fresh map of
 * the wanted size for every case, so cases never share state.
 */
#include "FileManagerTestSupport.h"

#include <array>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace ravix {
namespace {

// One character per segment:
//   '.' free   's' free, server-marked   'R' free after a reset (server-marked)
//   'T' taken  'S' taken by a server     'P' taken by a server, peers joined
//   'F' finished   'f' finished, server-marked
void ApplyPicture(TFileManager& fm, std::string_view picture, std::string_view endgameCounts = {}) {
    // The picture must have exactly one character per segment. The assertion returns from this
    // void helper before any segment is touched.
    ASSERT_EQ(static_cast<std::size_t>(fm.SegmentCount()), picture.size());
    for (std::size_t i = 0; i < picture.size(); ++i) {
        TSegment& s = fm.Segment(static_cast<std::int32_t>(i));
        const char c = picture[i];
        s.State = c == 'T' || c == 'S' || c == 'P' ? TSegmentState::Taken
                  : c == 'F' || c == 'f'           ? TSegmentState::Finished
                                                   : TSegmentState::Free;
        s.ServerMark = c == 's' || c == 'R' || c == 'S' || c == 'P' || c == 'f';
        s.ResetMark = c == 'R';
        s.PeerJoinMark = c == 'P';
        // Each endgame digit becomes a count ('5' gives 5). An empty string sets every count to
        // zero.
        s.EndgameCount = endgameCounts.empty() ? 0 : static_cast<std::uint8_t>(endgameCounts[i] - '0');
    }
    fm.AllFinished(); // brings the leading run up to date
}

std::string Picture(TFileManager& fm) {
    std::string out;
    for (std::int32_t i = 0; i < fm.SegmentCount(); ++i) {
        const TSegment& s = fm.Segment(i);
        switch (s.State) {
        case TSegmentState::Free:
            // The reset mark is tested before the server mark, so a free segment with both prints
            // 'R', matching how ApplyPicture sets 'R'.
            out += s.ResetMark ? 'R' : s.ServerMark ? 's' : '.';
            break;
        case TSegmentState::Taken:
            // 'P' wins over 'S' here because ApplyPicture gives 'P' segments the server mark as
            // well.
            out += s.PeerJoinMark ? 'P' : s.ServerMark ? 'S' : 'T';
            break;
        case TSegmentState::Finished:
            out += s.ServerMark ? 'f' : 'F';
            break;
        }
    }
    return out;
}

std::string Counts(TFileManager& fm) {
    std::string out;
    for (std::int32_t i = 0; i < fm.SegmentCount(); ++i) {
        // One character per segment, in the same digit form as the CountsBefore strings.
        out += static_cast<char>('0' + fm.Segment(i).EndgameCount);
    }
    return out;
}

class TSegmentPickerTest : public test::TFileManagerFixture {
protected:
    // FileSize is segments times kSegment, so BuildBlockMap yields a map of the requested count,
    // which ApplyPicture then asserts.
    TFileManager& MapOf(std::size_t segments) {
        Make();
        fm_->Param().FileSize = static_cast<std::int64_t>(segments) * kSegment;
        EXPECT_TRUE(fm_->BuildBlockMap());
        return *fm_;
    }
};

TEST_F(TSegmentPickerTest, ServerSelection) {
    // Last is the segment the connection just left (-1 for none). Mode 2 selects the cases named
    // sequential. An Expected of -1 means no segment is picked and the map stays as it was.
    struct TCase {
        const char* Name;
        const char* Before;
        const char* CountsBefore;
        std::int32_t Last;
        bool Endgame;
        int Mode;
        std::int32_t Expected;
        const char* After;
        const char* CountsAfter;
    };
    // A middle pick is (first + last) / 2 of the free run. In "FFS....." the run is 3..7, giving
    // 5. In "S.....S." with Last 5, segment 6 is taken, the longest run is 1..5, giving 3. Endgame
    // picks change only counts: in "FFSSS." with counts 000100, segments 2..5 are unfinished, 2 is
    // the first with the fewest visits, and its count rises to give 001100.
    const std::array cases{
        TCase{"empty map: the front", "........", "", -1, false, 0, 0, "S.......", ""},
        TCase{"next after the segment just left", "FFS.....", "", 2, false, 0, 3, "FFSS....", ""},
        TCase{"run right after the leading run: its start", "FF......", "", -1, false, 0, 2, "FFS.....", ""},
        TCase{"no server below the run: its start", "FFT.....", "", -1, false, 0, 3, "FFTS....", ""},
        TCase{"a server below the run: its middle", "FFS.....", "", -1, false, 0, 5, "FFS..S..", ""},
        TCase{"next one taken: middle of the longest run", "SS......", "", 0, false, 0, 4, "SS..S...", ""},
        TCase{"longest run between two workers", "S.....S.", "", 5, false, 0, 3, "S..S..S.", ""},
        TCase{"only single free segments: the first", "S.S.S.S.", "", -1, false, 0, 1, "SSS.S.S.", ""},
        TCase{"released and reset segments are free", "sR..", "", -1, false, 0, 0, "SR..", ""},
        TCase{"nothing free", "SSTF", "", -1, false, 0, -1, "SSTF", ""},
        TCase{"sequential: first free after last", "F.S..", "", 2, false, 2, 3, "F.SS.", ""},
        TCase{"sequential: first range", "....", "", -1, false, 2, 0, "S...", ""},
        TCase{"sequential: nothing after last", "..SS", "", 3, false, 2, -1, "..SS", ""},
        TCase{"endgame: fewest visits, first of equals", "FFSSS.", "000100", 2, true, 0, 2, "FFSSS.",
              "001100"},
        TCase{"endgame: skips the more visited", "FFSST.", "001100", -1, true, 0, 4, "FFSST.", "001110"},
        TCase{"endgame: from the first unfinished", "SFS", "500", -1, true, 0, 2, "SFS", "501"},
        TCase{"endgame: all finished", "FFF", "", -1, true, 0, -1, "FFF", "000"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TFileManager& fm = MapOf(std::string_view(c.Before).size());
        ApplyPicture(fm, c.Before, c.CountsBefore);
        EXPECT_EQ(fm.PickServerSegment(c.Last, c.Endgame, c.Mode), c.Expected);
        EXPECT_EQ(Picture(fm), c.After);
        // An empty CountsAfter skips the count check for cases outside endgame.
        if (std::string_view(c.CountsAfter).size() > 0) {
            EXPECT_EQ(Counts(fm), c.CountsAfter);
        }
    }
}

// Peers pick from the top of a run that has a server below it. In "S......." that is 7. A peer
// taking a server-marked free segment adds the join mark ('s' becomes 'P'). In endgame, peers join
// the last server-taken segment they have not joined yet: in "FSPSRT" that is 3, not 1.
TEST_F(TSegmentPickerTest, PeerSelection) {
    struct TCase {
        const char* Name;
        const char* Before;
        bool Endgame;
        int Mode;
        std::int32_t Expected;
        const char* After;
    };
    const std::array cases{
        TCase{"empty map: the front, no server mark", "........", false, 0, 0, "T......."},
        TCase{"server below the longest run: its top", "S.......", false, 0, 7, "S......T"},
        TCase{"no server below: its start", "T.......", false, 0, 1, "TT......"},
        TCase{"longest of several runs", "S.SS....", false, 0, 7, "S.SS...T"},
        TCase{"sequential: the first run's start", "S..S....", false, 2, 1, "ST.S...."},
        TCase{"a server-marked free segment gets the join mark", "s...", false, 0, 0, "P..."},
        TCase{"after the leading run", "FF..", false, 0, 2, "FFT."},
        TCase{"endgame: last server segment peers have not joined", "FSPSRT", true, 0, 3, "FSPPRT"},
        TCase{"endgame: never a finished segment", "SfF", true, 0, 0, "PfF"},
        TCase{"endgame: nothing to join", "FPRT", true, 0, -1, "FPRT"},
        TCase{"nothing free", "TTSF", false, 0, -1, "TTSF"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TFileManager& fm = MapOf(std::string_view(c.Before).size());
        ApplyPicture(fm, c.Before);
        EXPECT_EQ(fm.PickPeerSegment(c.Mode, c.Endgame), c.Expected);
        EXPECT_EQ(Picture(fm), c.After);
    }
}

// With TakeReset false, reset segments are passed over. "FRRT" then has nothing to give, while
// with true segment 1 is taken and marked joined.
TEST_F(TSegmentPickerTest, PeersLeaveResetSegmentsToServersWhenAsked) {
    struct TCase {
        const char* Name;
        const char* Before;
        bool TakeReset;
        std::int32_t Expected;
        const char* After;
    };
    const std::array cases{
        TCase{"a reset segment first: the next plain free one", "R.R.", false, 1, "RTR."},
        TCase{"a reset segment at the top of the run: below it", "S..R", false, 1, "ST.R"},
        TCase{"only reset segments: none", "FRRT", false, -1, "FRRT"},
        TCase{"taking reset segments allowed", "FRRT", true, 1, "FPRT"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TFileManager& fm = MapOf(std::string_view(c.Before).size());
        ApplyPicture(fm, c.Before);
        EXPECT_EQ(fm.PickPeerSegment(0, false, c.TakeReset), c.Expected);
        EXPECT_EQ(Picture(fm), c.After);
    }
}

// ScanStart stays at 0 while segment 0 is taken but not finished. The peer pick at 3 moves it past
// the taken front to 3, so the server scan starts there and takes 4. Resetting segment 0 frees it,
// pulls ScanStart back to 0 and reports the segment to the fixture owner.
TEST_F(TSegmentPickerTest, ScanStartMovesPastTheTakenFront) {
    TFileManager& fm = MapOf(6);
    ApplyPicture(fm, "STF...");
    EXPECT_EQ(fm.ScanStart(), 0);
    EXPECT_EQ(fm.PickPeerSegment(0, false), 3);
    EXPECT_EQ(fm.ScanStart(), 3);
    EXPECT_EQ(fm.PickServerSegment(-1, false, 0), 4);
    EXPECT_EQ(Picture(fm), "STFTS.");
    fm.ResetSegment(0);
    EXPECT_EQ(fm.ScanStart(), 0);
    EXPECT_EQ(owner_.Resets(), std::vector<std::int32_t>{0});
}

} // namespace
} // namespace ravix
