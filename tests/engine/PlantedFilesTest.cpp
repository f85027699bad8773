// What others leave in a download folder: resume images naming files
// elsewhere, links and other odd files under the engine's own names. The
// engine never writes through them, and files outside the folder stay as
// they were. Also: downlist.dat keeps a task's line in its place while the
// task's files are made.

#include "FileManagerTestSupport.h"
#include "engine/DownList.h"
#include "engine/ResumeFile.h"
#include "engine/TaskManager.h"
#include "support/UrlTaskParam.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace ravix {
namespace {

namespace fs = std::filesystem;

// Plants links, hard links, fifos and folders under names the engine uses in a download folder,
// and resume images whose recorded target or temp file lies outside it, then checks that the
// engine passes them over. Each planted case gets its own subfolder of Down() and its own TVictim
// in outside_, and TVictim::Untouched is the final check that nothing was written through a plant.
// ResumeImageBelongsAt is checked as a table, then through TFileManager::LoadResume and through
// TTaskManager adding or importing a task. The last tests use TDownList::ReplaceLine, and a
// TListRecorder hooked on file steps, to show that downlist.dat keeps each line in order while a
// task's file is opened.
const std::vector<std::byte> kVictimBytes = test::PatternBytes(0, 3000, 77);

// A file outside the download folder that nothing may touch.
class TVictim {
public:
    explicit TVictim(const fs::path& path) : path_(path) { test::WriteFileBytes(path_, kVictimBytes); }
    // Uses symlink_status so a victim replaced by a link fails even if the link leads to identical
    // bytes; a hard link keeps it a regular file, so the byte compare is what catches a write
    // through one.
    [[nodiscard]] bool Untouched() const {
        return fs::is_regular_file(fs::symlink_status(path_)) && test::ReadFileBytes(path_) == kVictimBytes;
    }
    [[nodiscard]] const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// Builds a full resume image for param with an empty piece bitmap and no segment hashes; its
// length is ResumeFileSize(FileSize), so a FileSize of 0 gives a header-only image.
std::vector<std::byte> ImageOf(const TDownTaskParam& param) {
    std::vector<std::byte> image(static_cast<std::size_t>(ResumeFileSize(param.FileSize)));
    EXPECT_TRUE(WriteResumeImage(image, param, {}, {}));
    return image;
}

// What a planted thing at `path` is made of.
enum class TPlant : std::uint8_t { LinkToVictim, DanglingLink, HardLinkToVictim, Fifo, Folder };

// The dangling link points at a name beside the victim that is never created, and the hard link
// shares the victim's inode, so any write through it changes the victim's bytes.
void Plant(TPlant kind, const fs::path& path, const TVictim& victim) {
    switch (kind) {
    case TPlant::LinkToVictim:
        fs::create_symlink(victim.Path(), path);
        break;
    case TPlant::DanglingLink:
        fs::create_symlink(victim.Path().parent_path() / "nothing-here", path);
        break;
    case TPlant::HardLinkToVictim:
        fs::create_hard_link(victim.Path(), path);
        break;
    case TPlant::Fifo:
        // ASSERT in a void function returns only from Plant, so a failed mkfifo is reported but
        // the caller's loop goes on.
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
    case TPlant::Folder:
        fs::create_directory(path);
        break;
    }
}

struct TPlantCase {
    const char* Label;
    TPlant Kind;
};
// Every plant kind once; the loops use each Label both as trace text and as the name of that
// case's subfolder and victim file, so labels must stay distinct and valid as file names.
constexpr std::array kPlants{
    TPlantCase{"link to a file outside", TPlant::LinkToVictim},
    TPlantCase{"dangling link", TPlant::DanglingLink},
    TPlantCase{"hard link to a file outside", TPlant::HardLinkToVictim},
    TPlantCase{"fifo", TPlant::Fifo},
    TPlantCase{"folder", TPlant::Folder},
};

class TPlantedFilesTest : public test::TFileManagerFixture {
protected:
    // Derived members are destroyed before the base class's, so without this reset fm_ would
    // outlive outside_.
    ~TPlantedFilesTest() override { fm_.reset(); }

    // A download folder of its own, beside the victims.
    fs::path Down() const { return dir_ / "down"; }

    // A separate temporary folder for victims, so nothing in it is under Down() and any change
    // there came through a plant.
    test::TTempDir outside_;
};

TEST_F(TPlantedFilesTest, TheTempNameHeldByAnythingButOurPlainFileIsInUse) {
    for (const TPlantCase& c : kPlants) {
        SCOPED_TRACE(c.Label);
        // Each kind gets a fresh subfolder, so the numbered names chosen below start from the same
        // state on every pass.
        const fs::path down = Down() / c.Label;
        fs::create_directories(down);
        const TVictim victim(outside_ / (std::string(c.Label) + ".txt"));
        Plant(c.Kind, down / "_tmp_file.bin", victim);

        TTempFile file;
        // Both calls report InUse for every plant kind, including the hard link, which is a
        // regular file but shares the victim's inode, and neither leaves the file open.
        EXPECT_EQ(file.Create(down / "_tmp_file.bin"), TTempFile::TOpenStatus::InUse);
        EXPECT_EQ(file.Open(down / "_tmp_file.bin"), TTempFile::TOpenStatus::InUse);
        EXPECT_FALSE(file.IsOpen());

        // A new download there takes the next name, and writes only there.
        TFileManager& fm = OpenAt(5000, (down / "file.bin").string());
        // With _tmp_file.bin taken, the temp name and the target both step to the (1) suffix, so
        // the pair still follows the _tmp_ prefix rule that ResumeImageBelongsAt checks.
        EXPECT_EQ(fm.Param().TempFileName, (down / "_tmp_file(1).bin").string());
        EXPECT_EQ(fm.Param().DestFileName, (down / "file(1).bin").string());
        ASSERT_TRUE(fm.WriteData(test::PatternBytes(0, 5000), 0));
        fm.CloseFile();
        // All 5000 bytes landed in the new temp file, while the victim kept its own bytes.
        EXPECT_EQ(fs::file_size(fm.Param().TempFileName), 5000U);
        EXPECT_TRUE(victim.Untouched());
        // Closes this pass's manager before the next pass opens another through OpenAt.
        fm_.reset();
    }
}

TEST_F(TPlantedFilesTest, ANewTempFileIsCreatedExclusivelyAndAStaleOwnOneIsTakenOver) {
    fs::create_directories(Down());
    TTempFile first;
    // WriteAt returning 0 is taken as success here.
    ASSERT_EQ(first.Create(Down() / "_tmp_a.bin"), TTempFile::TOpenStatus::Ok);
    ASSERT_EQ(first.WriteAt(test::PatternBytes(0, 100), 0), 0);
    first.Close();
    // Ours, plain and nobody holds it: taken over (and emptied by Create).
    TTempFile again;
    ASSERT_EQ(again.Open(Down() / "_tmp_a.bin"), TTempFile::TOpenStatus::Ok);
    EXPECT_EQ(again.Size(), 100);
    again.Close();
    ASSERT_EQ(again.Create(Down() / "_tmp_a.bin"), TTempFile::TOpenStatus::Ok);
    EXPECT_EQ(again.Size(), 0);
}

TEST_F(TPlantedFilesTest, AReplacementNameHeldByAPlantIsPassedOver) {
    for (const TPlantCase& c : kPlants) {
        SCOPED_TRACE(c.Label);
        const fs::path down = Down() / c.Label;
        fs::create_directories(down);
        const TVictim victim(outside_ / (std::string(c.Label) + ".txt"));
        // The plant sits on the side name beside cfg that a whole-file replace would first write
        // to.
        const fs::path cfg = down / "file.bin.cf.cfg";
        Plant(c.Kind, down / "file.bin.cf.cfg.tmp", victim);

        const std::vector<std::byte> bytes = test::PatternBytes(0, 2200, 5);
        // The replace still succeeds, and cfg ends up a regular file with exactly the new bytes,
        // not a link.
        ASSERT_TRUE(ReplaceFileWhole(cfg, bytes));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cfg)));
        EXPECT_EQ(test::ReadFileBytes(cfg), bytes);
        EXPECT_TRUE(victim.Untouched());
        // The plant is left as it was: only what is ours is replaced.
        EXPECT_TRUE(fs::exists(fs::symlink_status(down / "file.bin.cf.cfg.tmp")));
        // No numbered side file is left behind after the replace.
        EXPECT_FALSE(fs::exists(down / "file.bin.cf.cfg.1.tmp"));
    }
}

TEST(ResumeImageBelongsAtTest, Table) {
    struct TCase {
        const char* Label;
        std::string Cfg;
        std::string Dest;
        std::string Temp;
        bool Belongs;
    };
    // The rule the rows pin down: the target must sit directly in the resume image's folder, with
    // "." and doubled slashes not counting as a difference, and the temp name, when set, must be
    // _tmp_ plus the target's file name in that same folder; the image's own file name is free.
    const std::array cases{
        TCase{"what the engine writes", "/d/f.bin.cf.cfg", "/d/f.bin", "/d/_tmp_f.bin", true},
        TCase{"a numbered temp name follows its target", "/d/f(1).bin.cf.cfg", "/d/f(1).bin",
              "/d/_tmp_f(1).bin", true},
        TCase{"temp not named yet", "/d/f.bin.cf.cfg", "/d/f.bin", "", true},
        TCase{"the same folder written another way", "/d/./f.bin.cf.cfg", "/d//f.bin", "/d//_tmp_f.bin",
              true},
        TCase{"a renamed image in its folder", "/d/other.cf.cfg", "/d/f.bin", "/d/_tmp_f.bin", true},
        TCase{"temp outside the folder", "/d/f.bin.cf.cfg", "/d/f.bin", "/home/u/.bashrc", false},
        TCase{"temp of another name", "/d/f.bin.cf.cfg", "/d/f.bin", "/d/_tmp_g.bin", false},
        TCase{"temp without the prefix", "/d/f.bin.cf.cfg", "/d/f.bin", "/d/f.bin", false},
        TCase{"target outside the folder", "/d/f.bin.cf.cfg", "/etc/f.bin", "/etc/_tmp_f.bin", false},
        TCase{"target climbing out", "/d/f.bin.cf.cfg", "/d/../f.bin", "/d/../_tmp_f.bin", false},
        TCase{"target is the folder's parent", "/d/x.cf.cfg", "/d/..", "", false},
        TCase{"target in a subfolder", "/d/f.bin.cf.cfg", "/d/s/f.bin", "/d/s/_tmp_f.bin", false},
        TCase{"no target", "/d/f.bin.cf.cfg", "", "", false},
    };
    // Only DestFileName and TempFileName are filled, so each verdict rests on those names and Cfg
    // alone.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        TDownTaskParam param;
        param.DestFileName = c.Dest;
        param.TempFileName = c.Temp;
        EXPECT_EQ(ResumeImageBelongsAt(c.Cfg, param), c.Belongs);
    }
}

TEST_F(TPlantedFilesTest, APlantedImageNamingFilesElsewhereIsNotLoaded) {
    fs::create_directories(Down());
    const TVictim victim(outside_ / "victim.txt");
    struct TCase {
        const char* Label;
        std::string Dest;
        std::string Temp;
    };
    // Each image names the victim or a path in outside_ as its temp file or target.
    const std::array cases{
        TCase{"temp is a file outside", (Down() / "file.bin").string(), victim.Path().string()},
        TCase{"target and temp outside", (outside_ / "file.bin").string(),
              (outside_ / "_tmp_file.bin").string()},
        TCase{"header only, target outside", (outside_ / "file.bin").string(), ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        TDownTaskParam param;
        // A row without a temp name gets size 0, so ImageOf writes a header-only image, the shape
        // ParseResumeImage accepts as HeaderOnly.
        param.FileSize = c.Temp.empty() ? 0 : 5000;
        param.SourceUrl = "http://127.0.0.1:1/file.bin";
        param.FileName = "file.bin";
        param.DestFileName = c.Dest;
        param.TempFileName = c.Temp;
        const fs::path cfg = Down() / "file.bin.cf.cfg";
        // The planted image sits where a task for file.bin in Down() would keep its own resume
        // file.
        test::WriteFileBytes(cfg, ImageOf(param));

        // Only the resume file name is given, as for a task rebuilt from downlist.dat.
        Make().Param().CfgFileName = cfg.string();
        std::int64_t pieces = 0;
        std::int64_t tempSize = 0;
        EXPECT_FALSE(fm_->LoadResume(pieces, tempSize));
        // -2 is the rejected outcome, unlike the 0 a sound header-only image gives in
        // HeaderOnlyFileGivesATaskWithoutABlockMap.
        EXPECT_EQ(tempSize, -2) << "taken for a task whose size is unknown";
        EXPECT_FALSE(fm_->IsFileOpen());
        // The image's target is not taken into the manager's param.
        EXPECT_NE(fm_->Param().DestFileName, c.Dest);
        fm_.reset();
        EXPECT_TRUE(victim.Untouched());
        // Nor was a temp file created beside the outside target.
        EXPECT_FALSE(fs::exists(outside_ / "_tmp_file.bin"));
    }
}

// As a new task added for the same address: the task manager adopts an
// unlisted resume image beside the target only when the image is sound.
TEST_F(TPlantedFilesTest, TheTaskManagerAdoptsNoPlantedImage) {
    fs::create_directories(Down());
    const TVictim victim(outside_ / "victim.txt");
    TTaskManager manager;
    manager.SetDownListFileName((dir_ / "data" / "downlist.dat").string());
    const std::string url = "http://127.0.0.1:1/file.bin";

    TDownTaskParam planted;
    planted.FileSize = 3000;
    planted.SourceUrl = url;
    planted.FileName = "file.bin";
    planted.DestFileName = (Down() / "file.bin").string();
    planted.TempFileName = victim.Path().string();
    // The planted image is at file.bin.cf.cfg, the resume name a new task for file.bin in Down()
    // would take.
    test::WriteFileBytes(Down() / "file.bin.cf.cfg", ImageOf(planted));

    TDownTaskParam param = test::UrlTaskParam(url, "file.bin", Down());
    TDownTask* task = manager.AddDownTask(param);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(param.AddResult, kAddResultNew);
    // The planted image is not adopted, so the task is reported new and gets a fresh target,
    // numbered by the task manager with a space before the suffix.
    EXPECT_EQ(task->Param().DestFileName, (Down() / "file (1).bin").string());
    // Deleting the task with its files deletes only its own.
    manager.DeleteDownTask(task, true);
    EXPECT_TRUE(victim.Untouched());
    // The deleted task's line is gone, and the list holds nothing else because the plant was never
    // listed.
    EXPECT_TRUE(ReadDownList(dir_ / "data" / "downlist.dat").empty());

    // Nor does an import of that image.
    EXPECT_LT(manager.AddTaskFromResumeFile((Down() / "file.bin.cf.cfg").string()), 0);
    EXPECT_EQ(manager.TaskCount(), 0);
    EXPECT_TRUE(victim.Untouched());
}

TEST(DownListReplaceTest, ALineIsReplacedInItsPlace) {
    test::TTempDir dir;
    const fs::path file = dir / "downlist.dat";
    TDownList list;
    list.SetFileName(file);
    ASSERT_TRUE(list.Save({"a", "b", "c"}));
    struct TCase {
        const char* Label;
        std::string Old;
        std::string Line;
        std::vector<std::string> Expected;
    };
    // In order, on one file.
    const std::array cases{
        TCase{"in the middle", "b", "B", {"a", "B", "c"}},
        TCase{"the same line", "B", "B", {"a", "B", "c"}},
        TCase{"old line gone: kept where it is", "x", "a", {"a", "B", "c"}},
        TCase{"a copy elsewhere goes", "a", "c", {"c", "B"}},
        TCase{"neither there: added at the end", "x", "d", {"c", "B", "d"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        // ReplaceLine returns true in every row, including those that leave the file as it was.
        EXPECT_TRUE(list.ReplaceLine(c.Old, c.Line));
        EXPECT_EQ(ReadDownList(file), c.Expected);
    }
}

// Every state downlist.dat is renamed into, and every resume file removed.
class TListRecorder {
public:
    // Hooks the global file-step observer; mutex_ guards both lists so reads from the test and
    // calls from the callback cannot overlap.
    explicit TListRecorder(fs::path list) : list_(std::move(list)) {
        SetFileStepObserver([this](const TFileStepEvent& event) {
            const std::lock_guard lock(mutex_);
            // A rename onto downlist.dat is the moment a new list version lands, so reading the
            // file here captures each state in turn.
            if (event.Step == TFileStep::Rename && event.Target == list_.string()) {
                states_.push_back(ReadDownList(list_));
            } else if (event.Step == TFileStep::Remove) {
                removed_.push_back(event.Path);
            }
        });
    }
    // Clears the global observer so nothing calls back into a destroyed recorder; copying is
    // barred because the callback captures this.
    ~TListRecorder() { SetFileStepObserver({}); }
    TListRecorder(const TListRecorder&) = delete;
    TListRecorder& operator=(const TListRecorder&) = delete;

    // Returns a copy taken under the lock, so the test can inspect it while the observer may still
    // run.
    std::vector<std::vector<std::string>> States() {
        const std::lock_guard lock(mutex_);
        return states_;
    }
    std::vector<std::string> Removed() {
        const std::lock_guard lock(mutex_);
        return removed_;
    }

private:
    fs::path list_;
    std::mutex mutex_;
    std::vector<std::vector<std::string>> states_;
    std::vector<std::string> removed_;
};

TEST_F(TPlantedFilesTest, OpeningATasksFileKeepsItsLineAndResumeFileInPlace) {
    fs::create_directories(Down());
    const fs::path listFile = dir_ / "data" / "downlist.dat";
    TTaskManager manager;
    manager.SetDownListFileName(listFile.string());
    TDownTaskParam a = test::UrlTaskParam("http://127.0.0.1:1/a.bin", "a.bin", Down());
    TDownTaskParam b = test::UrlTaskParam("http://127.0.0.1:1/b.bin", "b.bin", Down());
    TDownTask* first = manager.AddDownTask(a);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(manager.AddDownTask(b), nullptr);
    const std::vector<std::string> listed{a.CfgFileName, b.CfgFileName};
    ASSERT_EQ(ReadDownList(listFile), listed);

    // Installed after both tasks are listed, so only the list writes made during OpenFile are
    // recorded.
    TListRecorder recorder(listFile);
    // What the task does once its server named the size.
    {
        const std::lock_guard lock(first->TaskLock());
        first->FileManager().Param().FileSize = 300000;
    }
    // Every list state recorded during this call must still hold a's line first and b's second.
    ASSERT_TRUE(first->OpenFile());

    for (const std::vector<std::string>& state : recorder.States()) {
        EXPECT_EQ(state, listed) << "the list lost or moved a line";
    }
    const std::vector<std::string> removed = recorder.Removed();
    EXPECT_EQ(std::count(removed.begin(), removed.end(), a.CfgFileName), 0)
        << "the resume file was deleted before it was written again";
    EXPECT_EQ(ReadDownList(listFile), listed);
    // 300000 bytes are 293 pieces, a 37-byte bitmap and two segment hashes, so the resume file
    // grows to 2116 + 37 + 40 = 2193 bytes.
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(a.CfgFileName)), ResumeFileSize(300000));
}

} // namespace
} // namespace ravix
