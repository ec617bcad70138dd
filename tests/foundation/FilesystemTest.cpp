#include "foundation/Filesystem.h"

#include "support/LogCapture.h"
#include "support/ScratchDataRoot.h"

#include <gtest/gtest.h>

#include <filesystem>

using TestSupport::LogCapture;
using TestSupport::ScratchDataRoot;

namespace {

class FilesystemFixture : public ::testing::Test {
protected:
    std::string path(const std::string& relative) const { return scratch.Root() + relative; }

    ScratchDataRoot scratch;
    LogCapture capture;
};

TEST_F(FilesystemFixture, QueriesTellFilesFromFoldersAndMissingPaths)
{
    scratch.Write("a.txt", "12345");
    EXPECT_TRUE(Filesystem::Exists(path("a.txt")));
    EXPECT_TRUE(Filesystem::IsFile(path("a.txt")));
    EXPECT_FALSE(Filesystem::IsDirectory(path("a.txt")));
    EXPECT_EQ(Filesystem::GetFileSize(path("a.txt")), 5);

    EXPECT_TRUE(Filesystem::Exists(path("Data")));
    EXPECT_FALSE(Filesystem::IsFile(path("Data")));
    EXPECT_TRUE(Filesystem::IsDirectory(path("Data")));

    EXPECT_FALSE(Filesystem::Exists(path("missing")));
    EXPECT_FALSE(Filesystem::IsFile(path("missing")));
    EXPECT_FALSE(Filesystem::IsDirectory(path("missing")));
    EXPECT_EQ(Filesystem::GetFileSize(path("missing")), -1);
    EXPECT_TRUE(capture.Texts().empty());
}

TEST_F(FilesystemFixture, SizeBeyondAnIntIsRefusedNotWrapped)
{
    scratch.Write("big.bin", "");
    std::error_code error;
    // Sparse: 4 GiB + 5 bytes would wrap to 5 in 32 bits.
    std::filesystem::resize_file(path("big.bin"), (1ull << 32) + 5, error);
    if (error) {
        GTEST_SKIP() << "no sparse files here: " << error.message();
    }
    EXPECT_EQ(Filesystem::GetFileSize(path("big.bin")), -1);
    std::filesystem::resize_file(path("big.bin"), 7, error);
    EXPECT_EQ(Filesystem::GetFileSize(path("big.bin")), 7);
}

TEST_F(FilesystemFixture, DeleteAndMoveReportFailuresInTheLog)
{
    scratch.Write("a.txt", "a");
    scratch.Write("b.txt", "b");
    EXPECT_TRUE(Filesystem::Move(path("a.txt"), path("b.txt")));  // replaces the target
    EXPECT_EQ(scratch.Read("b.txt"), "a");
    EXPECT_FALSE(scratch.Exists("a.txt"));
    EXPECT_TRUE(Filesystem::Delete(path("b.txt")));
    EXPECT_FALSE(scratch.Exists("b.txt"));
    EXPECT_TRUE(capture.Texts().empty());

    EXPECT_FALSE(Filesystem::Delete(path("b.txt")));
    EXPECT_FALSE(Filesystem::Move(path("a.txt"), path("c.txt")));
    const std::vector<std::string> expected = {
        "Could not delete file '" + path("b.txt") + "': No such file or directory",
        "Could not move file '" + path("a.txt") + "' to '" + path("c.txt") + "': No such file or directory",
    };
    EXPECT_EQ(capture.Texts(), expected);
}

TEST_F(FilesystemFixture, MoveFileNeverOverwritesAndNeedsASource)
{
    scratch.Write("from.txt", "from");
    scratch.Write("to.txt", "to");
    moveFile(path("from.txt"), path("to.txt"));
    EXPECT_EQ(scratch.Read("from.txt"), "from");
    EXPECT_EQ(scratch.Read("to.txt"), "to");

    moveFile(path("missing.txt"), path("new.txt"));
    EXPECT_FALSE(scratch.Exists("new.txt"));

    moveFile(path("from.txt"), path("new.txt"));
    EXPECT_EQ(scratch.Read("new.txt"), "from");
    EXPECT_FALSE(scratch.Exists("from.txt"));
    EXPECT_TRUE(capture.Texts().empty());
}

TEST_F(FilesystemFixture, MoveFileLogsAFailedRename)
{
    scratch.Write("from.txt", "from");
    moveFile(path("from.txt"), path("nowhere/to.txt"));
    EXPECT_EQ(capture.Texts(), std::vector<std::string>{"Moving file '" + path("from.txt") + "' to '" +
                                                         path("nowhere/to.txt") +
                                                         "' failed: No such file or directory"});
    EXPECT_TRUE(scratch.Exists("from.txt"));
}

TEST_F(FilesystemFixture, DeleteFileOnlyWhatExists)
{
    scratch.Write("a.txt", "a");
    EXPECT_TRUE(fileExists(path("a.txt")));
    EXPECT_EQ(deleteFile(path("a.txt")), 0);
    EXPECT_FALSE(fileExists(path("a.txt")));
    EXPECT_EQ(deleteFile(path("a.txt")), 0);
    std::filesystem::create_directories(scratch.Path() / "full" / "x");
    EXPECT_EQ(deleteFile(path("full")), -1);  // a folder with content cannot be removed
    EXPECT_TRUE(scratch.Exists("full/x"));
}

} // namespace

namespace {

struct NameCase {
    const char* name;
    bool confined;
};

TEST(ConfinedName, RefusesNamesThatLeaveTheirFolder)
{
    const NameCase cases[] = {
        {"Main.xml", true},          {"sub/Main.xml", true},   {"a..b.xml", true},
        {"..hidden", true},          {"./Main.xml", true},     {"", false},
        {"/etc/passwd", false},      {"..", false},            {"../Main.xml", false},
        {"sub/../../Main.xml", false}, {"sub/..", false},      {"sub/../Main.xml", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Filesystem::IsConfinedName(c.name), c.confined) << c.name;
    }
    std::string path = "unchanged";
    EXPECT_FALSE(Filesystem::ConfinedPath("/root/Data/Programs/", "../x.xml", &path));
    EXPECT_EQ(path, "unchanged");
    EXPECT_TRUE(Filesystem::ConfinedPath("/root/Data/Programs/", "sub/x.xml", &path));
    EXPECT_EQ(path, "/root/Data/Programs/sub/x.xml");
}

} // namespace
