/*
 * Runs the file helpers against a real scratch folder on disk: queries, deleting, moving,
 * replacing content, opening for reading, and keeping names inside a base folder. The fixture also
 * captures the log, so a test can check both what happened on disk and what was reported. Failures
 * show up as return values, errno numbers or log lines, depending on the helper. Names are first
 * judged as text alone, then together with the symbolic links they pass through.
 */
#include "foundation/Filesystem.h"

#include "support/LogCapture.h"
#include "support/ScratchDataRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

using TestSupport::LogCapture;
using TestSupport::ScratchDataRoot;

namespace {

// The test framework builds a new fixture for each test, so neither files nor captured log lines
// carry over.
class FilesystemFixture : public ::testing::Test {
protected:
    // Joined without adding a separator, so the root text has to end with one.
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

    // The test does not create this folder; it comes with the scratch root.
    EXPECT_TRUE(Filesystem::Exists(path("Data")));
    EXPECT_FALSE(Filesystem::IsFile(path("Data")));
    EXPECT_TRUE(Filesystem::IsDirectory(path("Data")));

    EXPECT_FALSE(Filesystem::Exists(path("missing")));
    EXPECT_FALSE(Filesystem::IsFile(path("missing")));
    EXPECT_FALSE(Filesystem::IsDirectory(path("missing")));
    // -1 keeps a missing file apart from an empty one, whose size is 0. Asking about a missing
    // path is no error, so the log stays empty.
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
    // Cut down to 7 bytes, the same file has a size again, so the refusal depended on the size
    // alone.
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

    // Both sources are gone by now, a.txt by the move and b.txt by the delete, so each call fails
    // and logs one line, in this order.
    EXPECT_FALSE(Filesystem::Delete(path("b.txt")));
    EXPECT_FALSE(Filesystem::Move(path("a.txt"), path("c.txt")));
    const std::vector<std::string> expected = {
        "Could not delete file '" + path("b.txt") + "': No such file or directory",
        "Could not move file '" + path("a.txt") + "' to '" + path("c.txt") + "': No such file or directory",
    };
    EXPECT_EQ(capture.Texts(), expected);
}

// Unlike Filesystem::Move above, moveFile keeps an existing target. Neither that refusal nor a
// missing source is logged.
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
    // The source exists and the target is free, so only the rename itself can fail, for want of
    // the folder "nowhere"; that failure is logged.
    moveFile(path("from.txt"), path("nowhere/to.txt"));
    EXPECT_EQ(capture.Texts(), std::vector<std::string>{"Moving file '" + path("from.txt") + "' to '" +
                                                         path("nowhere/to.txt") +
                                                         "' failed: No such file or directory"});
    EXPECT_TRUE(scratch.Exists("from.txt"));
}

// Comparing all names in a folder reveals a leftover temporary file whatever it is called. The set
// makes the comparison independent of the directory order, which is unspecified.
std::set<std::string> FolderEntries(const std::filesystem::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST_F(FilesystemFixture, ReplaceFileNeverWritesThroughALink)
{
    ScratchDataRoot elsewhere;
    const std::string victim = elsewhere.Write("victim.txt", "victim");
    scratch.Write("w/file.txt", "old");
    // A link where the temporary file used to be named, and the file itself a link out.
    std::filesystem::create_symlink(victim, scratch.Path() / "w/file.txt.tmp");
    std::filesystem::create_symlink(victim, scratch.Path() / "w/out.txt");
    int error = -1;
    ASSERT_TRUE(Filesystem::ReplaceFile(path("w/file.txt"), "new", &error));
    ASSERT_TRUE(Filesystem::ReplaceFile(path("w/out.txt"), "over", &error));
    // A write that followed either link would have changed this file, which lies outside the
    // folder.
    EXPECT_EQ(elsewhere.Read("victim.txt"), "victim");
    EXPECT_EQ(scratch.Read("w/file.txt"), "new");
    EXPECT_EQ(scratch.Read("w/out.txt"), "over");
    EXPECT_FALSE(std::filesystem::is_symlink(scratch.Path() / "w/out.txt")) << "the link itself is replaced";
    // The .tmp entry is the link created above, still in place; a temporary left behind would add
    // a fourth name.
    EXPECT_EQ(FolderEntries(scratch.Path() / "w"), (std::set<std::string>{"file.txt", "file.txt.tmp", "out.txt"}));
}

TEST_F(FilesystemFixture, ReplaceFileFailureLeavesNoTemporary)
{
    // The target is a folder with content, which a file cannot replace, so the call fails and has
    // to clean up after itself.
    std::filesystem::create_directories(scratch.Path() / "w/file.txt/inner");
    int error = 0;
    EXPECT_FALSE(Filesystem::ReplaceFile(path("w/file.txt"), "new", &error));
    EXPECT_EQ(error, EISDIR);
    EXPECT_EQ(FolderEntries(scratch.Path() / "w"), std::set<std::string>{"file.txt"});
    EXPECT_FALSE(Filesystem::ReplaceFile(path("missing/file.txt"), "new", &error));
    EXPECT_EQ(error, ENOENT);
}

TEST_F(FilesystemFixture, OpenRegularFileRefusesWhatWouldBlockOrIsNoFile)
{
    scratch.Write("a.txt", "abc");
    std::FILE* file = Filesystem::OpenRegularFile(path("a.txt"), nullptr);
    ASSERT_NE(file, nullptr);
    // Zero-filled and longer than the file, so the three bytes read stay terminated for the text
    // comparison.
    char text[8] = {};
    EXPECT_EQ(std::fread(text, 1, sizeof text, file), 3u);
    EXPECT_STREQ(text, "abc");
    std::fclose(file);

    // Opening a FIFO for reading normally waits for a writer. There is none here, so a blocking
    // open would hang the test.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(path("fifo"), scratch.Path() / "fifo-link");
    // A link is judged by what it leads to: fifo-link gives the same error as the FIFO itself.
    const struct {
        const char* name;
        int error;
    } refused[] = {{"fifo", EINVAL}, {"fifo-link", EINVAL}, {"Data", EISDIR}, {"missing", ENOENT}, {"huge", EFBIG}};
    // Larger than any file the controller reads: sparse, so the test writes almost nothing.
    {
        std::FILE* huge = std::fopen(path("huge").c_str(), "wb");
        ASSERT_NE(huge, nullptr);
        // One byte over the limit is already refused.
        ASSERT_EQ(::ftruncate(::fileno(huge), Filesystem::maxReadBytes + 1), 0);
        std::fclose(huge);
    }
    std::fclose(Filesystem::OpenRegularFile(path("a.txt"), nullptr)); // a small one still opens
    EXPECT_FALSE(fileExists(path("fifo"))) << "a FIFO is no file to read, and checking it never waits";
    for (const auto& r : refused) {
        int error = 0;
        EXPECT_EQ(Filesystem::OpenRegularFile(path(r.name), &error), nullptr) << r.name;
        EXPECT_EQ(error, r.error) << r.name;
    }
}

TEST_F(FilesystemFixture, DeleteFileOnlyWhatExists)
{
    scratch.Write("a.txt", "a");
    EXPECT_TRUE(fileExists(path("a.txt")));
    EXPECT_EQ(deleteFile(path("a.txt")), 0);
    EXPECT_FALSE(fileExists(path("a.txt")));
    // A file that is already gone counts as success here, whereas Filesystem::Delete returns false
    // and logs it.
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
    // A ".." component is refused even where the path would stay inside, as in "sub/../Main.xml".
    // Dots within a longer name, as in "a..b.xml" or "..hidden", are allowed, and so is a leading
    // "./". Control characters are refused, valid non-ASCII text is not.
    const NameCase cases[] = {
        {"Main.xml", true},          {"sub/Main.xml", true},   {"a..b.xml", true},
        {"..hidden", true},          {"./Main.xml", true},     {"", false},
        {"/etc/passwd", false},      {"..", false},            {"../Main.xml", false},
        {"sub/../../Main.xml", false}, {"sub/..", false},      {"sub/../Main.xml", false},
        {"a\nforged line.xml", false}, {"a\r.xml", false},      {"tab\t.xml", false},
        {"del\x7f.xml", false},        {"\x1b[2J.xml", false},   {"caf\xc3\xa9.xml", true},
        // Not UTF-8 text: the name would make the project file that stores it unreadable XML.
        {"\xff\xfe\xc3\x28.xml", false}, {"latin\xe9.xml", false},  {"cut\xe2\x82", false},
        {"overlong\xc0\xaf.xml", false},  {"surrogate\xed\xa0\x80.xml", false},
        {"beyond\xf4\x90\x80\x80.xml", false}, {"nonchar\xef\xbf\xbe.xml", false},
        {"\xe2\x82\xac\xf0\x9f\x94\xa7.xml", true}, {"\xef\xbf\xbd.xml", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Filesystem::IsConfinedName(c.name), c.confined) << c.name;
    }
    // The output is written only on success, so a refused name leaves the caller's value as it
    // was.
    std::string path = "unchanged";
    EXPECT_FALSE(Filesystem::ConfinedPath("/root/Data/Programs/", "../x.xml", &path));
    EXPECT_EQ(path, "unchanged");
    EXPECT_TRUE(Filesystem::ConfinedPath("/root/Data/Programs/", "sub/x.xml", &path));
    EXPECT_EQ(path, "/root/Data/Programs/sub/x.xml");
}

// Links below the base: Programs/out leads elsewhere, Programs/in to a folder inside, the base
// itself may be a link.
class ConfinedPathLinks : public ::testing::Test {
protected:
    ConfinedPathLinks()
    {
        root.Write("Data/Programs/sub/p.xml", "p");
        elsewhere.Write("e/x.xml", "x");
        namespace fs = std::filesystem;
        fs::create_symlink(elsewhere.Path() / "e", root.Path() / "Data/Programs/out");
        fs::create_symlink(root.Path() / "Data/Programs/sub", root.Path() / "Data/Programs/in");
        // A relative target resolves from Programs: "sub/.." is Programs again, the next ".." is
        // Data and the last is the root, which lies above the base.
        fs::create_symlink("sub/../../..", root.Path() / "Data/Programs/up");
        // The target is never created, so this link leads nowhere and names below it are refused.
        fs::create_symlink(elsewhere.Path() / "gone", root.Path() / "Data/Programs/dangling");
        fs::create_symlink(root.Path() / "Data/Programs", root.Path() / "Data/Linked");
    }
    TestSupport::ScratchDataRoot root;
    TestSupport::ScratchDataRoot elsewhere;
};

TEST_F(ConfinedPathLinks, TheResolvedFolderMustStayBelowTheBase)
{
    // Folders that do not exist yet are fine as long as the existing part resolves inside:
    // "sub/new/deeper/n.xml" passes, "out/new/n.xml" does not. A trailing slash names the folder
    // itself and follows the same rule.
    const NameCase cases[] = {
        {"x.xml", true},          {"sub/p.xml", true},       {"in/p.xml", true},        {"sub/new/deeper/n.xml", true},
        {"in/", true},            {"out/x.xml", false},      {"out/", false},           {"out/new/n.xml", false},
        {"up/x.xml", false},      {"in/../../x.xml", false}, {"dangling/x.xml", false}, {"dangling/", false},
    };
    // Linked is a link to Programs, so both bases must give the same answers; this works only if
    // the base is resolved as well.
    for (const std::string& base : {root.Root() + "Data/Programs/", root.Root() + "Data/Linked/"}) {
        for (const auto& c : cases) {
            std::string path = "unchanged";
            EXPECT_EQ(Filesystem::ConfinedPath(base, c.name, &path), c.confined) << base << c.name;
            // The result is base plus name as given, not the resolved target: "in/p.xml" keeps its
            // "in".
            EXPECT_EQ(path, c.confined ? base + c.name : "unchanged") << base << c.name;
        }
    }
}

} // namespace
