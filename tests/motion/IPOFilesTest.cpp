// Program files from the interpreter's side: writing program 0 back, deleting files, the directory browser.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "foundation/DisplayMessages.h"
#include "foundation/LogSingleton.h"
#include "motion/IPO.h"
#include "programs/ProgramMemory.h"
#include "support/LogCapture.h"
#include "support/ProgramTestKit.h"
#include "support/ScratchDataRoot.h"

namespace {

// Drives one IPO object against a scratch data root and checks return codes, log lines, display
// messages and the files left on disk. A test writes program text below Data/Programs, loads it
// synchronously, then calls the write, delete or browse method it examines; derived fixtures add
// symbolic links or a folder tree to the same root. The log and the display are process-wide
// singletons, so the constructor points both at this fixture and the destructor unhooks the
// display callback. Browser tests share the current folder, the selected index and the entry count
// held in the IPO, so the order of their calls matters.
class IPOFilesTest : public ::testing::Test {
protected:
    // The callback captures this and takes the mutex because a message may arrive from another
    // thread, as when the browser starts a load and returns before it ends.
    IPOFilesTest()
    {
        LogSingleton::instance().SetWorkingDirectory(root.Root());
        DisplayMessages::instance().SetServerMessageCallback([this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            shown.push_back(text);
        });
        ipo.SetMemory(&memory);
        // Test statements such as T are known only through this lookup; a test that needs real
        // statements replaces it before loading.
        ipo.statementLookup = &TestSupport::TestStatementLookup;
        // Writing the placeholder brings Data/Programs into being. The browser leaves the file out
        // of its listings, so entry counts below do not include it.
        root.Write("Data/Programs/.keep", "");
    }
    // Runs before the members are destroyed, so no later message can reach a mutex or vector that
    // is gone.
    ~IPOFilesTest() override { DisplayMessages::instance().SetServerMessageCallback(nullptr); }

    // Each call overwrites src.xml, so a test may load several times. A failed ASSERT leaves only
    // this helper, and the calling test carries on.
    void LoadBody(const std::string& body)
    {
        root.Write("Data/Programs/src.xml", "<Program>" + body + "</Program>");
        ipo.LoadProgramSynchronous("src.xml", true);
        ASSERT_TRUE(ipo.IsProgramLoaded());
    }
    // Compares whole messages, so "1 Cmds written" is not found in "11 Cmds written".
    bool Shown(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& s : shown) {
            if (s == text) return true;
        }
        return false;
    }
    // Shares its name with the Programs namespace. That works because the lookup of a name before
    // :: skips functions, so Programs::ProgramMemory below still names the namespace.
    std::string Programs(const std::string& name) { return root.Read("Data/Programs/" + name); }

    TestSupport::ScratchDataRoot root;
    TestSupport::LogCapture log;
    // Declared before ipo, which is given its address, so that it is destroyed after ipo.
    Programs::ProgramMemory memory;
    IPO ipo{IPO::IpoTypeMotion};
    std::mutex mutex;
    std::vector<std::string> shown;
};

// ---- writing ----

TEST_F(IPOFilesTest, WritesTheStatementsThatHaveAWrittenForm)
{
    LoadBody("<T Id=\"a\" Write=\"true\"/><T Id=\"quiet\"/><T Id=\"b\" Write=\"true\"/>");
    char name[] = "out.xml";
    // The result counts the statements of the program, not the lines written: three are loaded and
    // 3 comes back, though "quiet" leaves no line. Nr keeps the original position, hence 0 and 2
    // in the file.
    EXPECT_EQ(ipo.WriteXMLFile(0, name), 3);
    EXPECT_EQ(Programs("out.xml"),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><Program><T Nr=\"0\" Id=\"a\"/>\n<T Nr=\"2\" Id=\"b\"/>\n"
              "</Program>");
    EXPECT_TRUE(log.Contains("IPO: Starting to write XML program file " + root.Root() + "Data/Programs/out.xml"));
    EXPECT_TRUE(log.Contains("IPO: XML program file written with 3 commands"));
    EXPECT_TRUE(Shown("3 Cmds written"));
    // The written file loads again, without a header check.
    ipo.DeleteAll();
    ipo.LoadProgramSynchronous("out.xml", true);
    ASSERT_TRUE(ipo.IsProgramLoaded());
    // Only the two written statements come back; "quiet" was lost with the write.
    EXPECT_EQ(ipo.programs[0].commands.size(), 2u);
}

TEST_F(IPOFilesTest, WritesOnlyTheMainProgramAndRealGripperLines)
{
    ipo.statementLookup = &Command::FindStatementClass;
    // Has to exist before LoadBody, because the Sub statement pulls its file in during the load
    // and makes it the second program.
    root.Write("Data/Programs/s.xml", "<Program><Gripper Position=\"10\"/></Program>");
    LoadBody("<Comment Descr=\"x\"/><Gripper Position=\"40\"/><Sub File=\"s.xml\"/>");
    ASSERT_EQ(ipo.programs.size(), 2u);
    // Comment, Gripper and Sub make the count 3, but only the Gripper gives a line. It has Nr 1
    // because the Comment holds position 0, and 40 is written as 40.0 with an empty Descr added.
    EXPECT_EQ(ipo.WriteXMLFile(0, "g.xml"), 3);
    EXPECT_EQ(Programs("g.xml"),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><Program><Gripper Nr=\"1\" Position=\"40.0\" Descr=\"\" />\n"
              "</Program>");
}

TEST_F(IPOFilesTest, NothingToWriteCreatesNoFile)
{
    // A write that fails also returns 0, so only the message tells an empty memory from a failure.
    EXPECT_EQ(ipo.WriteXMLFile(0, "none.xml"), 0);
    EXPECT_FALSE(root.Exists("Data/Programs/none.xml"));
    EXPECT_TRUE(log.Contains("IPO:    Cannot write, no Program loaded"));
    EXPECT_TRUE(Shown("No Program to write"));
}

TEST_F(IPOFilesTest, AFailedWriteIsReportedAsAFailure)
{
    LoadBody("<T Id=\"a\" Write=\"true\"/>");
    // In turn: a folder that does not exist and is not created, a path that climbs out, an
    // absolute path and an empty name.
    for (const char* name : {"missing/dir/x.xml", "../escape.xml", "/tmp/abs.xml", ""}) {
        shown.clear();
        EXPECT_EQ(ipo.WriteXMLFile(0, name), 0) << name;
        EXPECT_TRUE(Shown(std::string("Error: Could not write file ") + name)) << name;
        EXPECT_FALSE(Shown("1 Cmds written")) << name;
    }
    // Seen from Data/Programs, "../escape.xml" would land here.
    EXPECT_FALSE(root.Exists("Data/escape.xml"));
    EXPECT_FALSE(log.Contains("IPO: XML program file written with 1 commands"));
}

TEST_F(IPOFilesTest, RewritingReplacesTheFileWhole)
{
    // Far longer than the new content, so a write that did not shorten the file would leave a tail
    // of x behind the closing tag.
    root.Write("Data/Programs/w.xml", std::string(5000, 'x'));
    LoadBody("<T Id=\"a\" Write=\"true\"/>");
    EXPECT_EQ(ipo.WriteXMLFile(0, "w.xml"), 1);
    EXPECT_EQ(Programs("w.xml"),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><Program><T Nr=\"0\" Id=\"a\"/>\n</Program>");
    // No temporary file is left beside it.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root.Path() / "Data/Programs")) {
        // Counts names that begin with w.xml, so a leftover such as w.xml.tmp would raise the sum
        // to 2.
        files += entry.path().filename().string().rfind("w.xml", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(files, 1);
}

// Whatever the writer writes loads back: it refuses exactly the names the loader refuses.
TEST_F(IPOFilesTest, WritesOnlyNamesTheLoaderTakes)
{
    // Creates the folder for sub/ok.xml, since the writer does not make missing folders.
    root.Write("Data/Programs/sub/.keep", "");
    const struct {
        const char* name;
        bool taken;
    } cases[] = {
        {"ok.xml", true},          {"sub/ok.xml", true},     {"abcd", true},          {"my prog.xml", false},
        {"a.x", false},            {"x\ny.xml", false},      {"tab\t.xml", false},    {"../up.xml", false},
        {"sub/../../up.xml", false}, {"/tmp/abs.xml", false},
    };
    for (const auto& c : cases) {
        LoadBody("<T Id=\"a\" Write=\"true\"/>");
        const int written = ipo.WriteXMLFile(0, c.name);
        // Clears the program from LoadBody, so that the loaded state checked next comes from
        // reading the file back.
        ipo.DeleteAll();
        ipo.LoadProgramSynchronous(c.name, true);
        EXPECT_EQ(ipo.IsProgramLoaded(), c.taken) << c.name;
        EXPECT_EQ(written, c.taken ? 1 : 0) << c.name;
    }
    EXPECT_FALSE(root.Exists("Data/Programs/my prog.xml"));
    EXPECT_TRUE(log.Contains("IPO: Could not write XML program file my prog.xml: name not allowed"));
}

// Data/Programs/out is a link to a folder outside the data root.
class IPOLinkOutTest : public IPOFilesTest {
protected:
    // The base constructor has already run, so Data/Programs exists when the links are placed in
    // it. "out" leads to the second scratch root, "in" to the Cell folder beside it.
    IPOLinkOutTest()
    {
        elsewhere.Write("p.xml", "<Program><T Id=\"outside\" Write=\"true\"/></Program>");
        elsewhere.Write("d/q.xml", "<Program><T/></Program>");
        std::filesystem::create_symlink(elsewhere.Path(), root.Path() / "Data/Programs/out");
        root.Write("Data/Programs/Cell/pick.xml", "<Program><T Id=\"inside\"/></Program>");
        std::filesystem::create_symlink(root.Path() / "Data/Programs/Cell", root.Path() / "Data/Programs/in");
    }
    TestSupport::ScratchDataRoot elsewhere;
};

TEST_F(IPOLinkOutTest, NoProgramIsReadWrittenOrDeletedThroughALinkOut)
{
    ipo.LoadProgramSynchronous("out/p.xml", true);
    EXPECT_FALSE(ipo.IsProgramLoaded());
    EXPECT_TRUE(log.Contains("IPO - Program name not allowed: out/p.xml"));

    // Something must be loaded here, or the writes would return 0 merely because there is nothing
    // to write.
    LoadBody("<T Id=\"a\" Write=\"true\"/>");
    EXPECT_EQ(ipo.WriteXMLFile(0, "out/w.xml"), 0);
    // w.xml would be a new file and p.xml a replaced one; both are refused.
    EXPECT_EQ(ipo.WriteXMLFile(0, "out/p.xml"), 0);
    EXPECT_FALSE(elsewhere.Exists("w.xml"));
    EXPECT_EQ(ipo.DeleteProgramFile("out/p.xml"), -1);
    EXPECT_EQ(elsewhere.Read("p.xml"), "<Program><T Id=\"outside\" Write=\"true\"/></Program>");

    // A link that stays inside works like the folder it leads to.
    ipo.LoadProgramSynchronous("in/pick.xml", true);
    EXPECT_TRUE(ipo.IsProgramLoaded());
    // The count is 1 although the T in pick.xml has no Write attribute and so gives no line.
    EXPECT_EQ(ipo.WriteXMLFile(0, "in/copy.xml"), 1);
    EXPECT_TRUE(root.Exists("Data/Programs/Cell/copy.xml"));
    EXPECT_EQ(ipo.DeleteProgramFile("in/copy.xml"), 0);
}

TEST_F(IPOLinkOutTest, ALinkAtTheFileItselfIsNeitherReadNorReplacedNorDeleted)
{
    // One link leads out of the data root, one to a program inside: both are links at the name.
    std::filesystem::create_symlink(elsewhere.Path() / "p.xml", root.Path() / "Data/Programs/linked.xml");
    std::filesystem::create_symlink(root.Path() / "Data/Programs/Cell/pick.xml", root.Path() / "Data/Programs/alias.xml");
    for (const char* name : {"linked.xml", "alias.xml"}) {
        ipo.LoadProgramSynchronous(name, true);
        // On the second pass the program from LoadBody is still in memory when the load is
        // refused, so this also shows that a refused load leaves nothing loaded.
        EXPECT_FALSE(ipo.IsProgramLoaded()) << name;
        EXPECT_TRUE(log.Contains(std::string("IPO - Program name not allowed: ") + name)) << name;

        LoadBody("<T Id=\"a\" Write=\"true\"/>");
        EXPECT_EQ(ipo.WriteXMLFile(0, name), 0) << name;
        EXPECT_TRUE(log.Contains(std::string("IPO: Could not write XML program file ") + name + ": the file is a link"));
        EXPECT_EQ(ipo.DeleteProgramFile(name), -1) << name;
        // is_symlink examines the entry itself without following it, so a link replaced by a
        // regular file would fail here as well as a deleted one.
        EXPECT_TRUE(std::filesystem::is_symlink(root.Path() / "Data/Programs" / name)) << name;
    }
    EXPECT_EQ(elsewhere.Read("p.xml"), "<Program><T Id=\"outside\" Write=\"true\"/></Program>");
    EXPECT_EQ(root.Read("Data/Programs/Cell/pick.xml"), "<Program><T Id=\"inside\"/></Program>");

    // A sub-program is read the same way.
    root.Write("Data/Programs/main.xml", "<Program><T/><Sub File=\"alias.xml\"/></Program>");
    ipo.LoadProgramSynchronous("main.xml", true);
    // One refused sub-program fails the whole load; the valid T before it does not remain as a
    // partial program.
    EXPECT_FALSE(ipo.IsProgramLoaded());
    EXPECT_TRUE(log.Contains("Could not parse program alias.xml: Program alias.xml not allowed!"));
}

TEST_F(IPOLinkOutTest, TheBrowserDoesNotEnterALinkOut)
{
    for (const char* folder : {"out/", "out", "out/d/"}) {
        // Result codes of the browser: 2 is a refusal, -1 a change of folder and 0 a program load
        // that was started.
        EXPECT_EQ(ipo.LoadDirectoryOrProgram(folder), 2) << folder;
        EXPECT_EQ(ipo.progPath, "") << folder;
    }
    ipo.SetProgPath("out/");
    EXPECT_EQ(ipo.progPath, "");
    EXPECT_TRUE(log.Contains("IPO: Program directory not allowed: out/"));
    // Set behind the checks' back, the listing still refuses it.
    ipo.progPath = "out/";
    std::string name = "untouched";
    // When no listing can be made, the count is 0 and the caller's string is left alone.
    EXPECT_EQ(ipo.GetFilename(0, &name), 0);
    EXPECT_EQ(name, "untouched");
    ipo.progPath = "";
    ipo.progShowCnt = 0;
    // The second condition ends the loop at the last entry. ProgShowCntIncrease stops there, so
    // without it a missing "out/" would loop forever.
    while (ipo.GetCurrentProgShowName() != "out/" && ipo.progShowCnt + 1 < ipo.progShowEntries) {
        ipo.ProgShowCntIncrease();
    }
    ASSERT_EQ(ipo.GetCurrentProgShowName(), "out/") << "listed, as a folder";
    EXPECT_EQ(ipo.LoadCurrentDirectoryOrProgram(), 2);
    EXPECT_EQ(ipo.LoadDirectoryOrProgram("in/"), -1);
    EXPECT_EQ(ipo.progPath, "in/");
}

// ---- deletion ----

TEST_F(IPOFilesTest, DeletesOnlyFilesBelowThePrograms)
{
    root.Write("Data/Programs/old.xml", "<Program/>");
    root.Write("Data/keep.xml", "keep");
    root.Write("Data/Programs/sub/inner.xml", "x");
    EXPECT_EQ(ipo.DeleteProgramFile("old.xml"), 0);
    EXPECT_FALSE(root.Exists("Data/Programs/old.xml"));
    EXPECT_TRUE(Shown("Deleted file old.xml"));
    EXPECT_TRUE(log.Contains("Deleted file old.xml"));
    // old.xml is refused now because it is already gone, "sub" because it is a folder.
    // "sub/../../keep.xml" steps into sub and then up twice, which ends at Data/keep.xml.
    for (const char* refused : {"old.xml", "../keep.xml", "sub/../../keep.xml", "/etc/hostname", "sub", ""}) {
        EXPECT_EQ(ipo.DeleteProgramFile(refused), -1) << refused;
        EXPECT_TRUE(Shown(std::string("Error: Could not delete file ") + refused)) << refused;
    }
    EXPECT_TRUE(root.Exists("Data/keep.xml"));
    // Still there, so the refused delete of "sub" did not empty the folder either.
    EXPECT_TRUE(root.Exists("Data/Programs/sub/inner.xml"));
}

// ---- browser ----

class IPOBrowserTest : public IPOFilesTest {
protected:
    IPOBrowserTest()
    {
        root.Write("Data/Programs/b.xml", "<Program/>");
        root.Write("Data/Programs/A.xml", "<Program/>");
        root.Write("Data/Programs/z/x.xml", "<Program/>");
        root.Write("Data/Programs/Cell/pick.xml", "<Program><T/></Program>");
        root.Write("Data/Programs/Cell/sub/deep.xml", "<Program/>");
    }
    // The first call is made for its return value, the number of entries, which does not depend on
    // the index; the loop then fetches the names one by one.
    std::vector<std::string> Listing()
    {
        std::vector<std::string> names;
        std::string name;
        const int count = ipo.GetFilename(0, &name);
        for (int i = 0; i < count; ++i) {
            ipo.GetFilename(i, &name);
            names.push_back(name);
        }
        return names;
    }
};

TEST_F(IPOBrowserTest, ListsFoldersFirstWithoutRegardToCase)
{
    // z/ comes before A.xml because folders are sorted ahead of files.
    EXPECT_EQ(Listing(), (std::vector<std::string>{"Cell/", "z/", "A.xml", "b.xml"}));
    std::string name = "untouched";
    // With four entries the valid indexes are 0 to 3. An index outside gives "n/a", while the
    // count is still returned.
    EXPECT_EQ(ipo.GetFilename(4, &name), 4);
    EXPECT_EQ(name, "n/a");
    ipo.GetFilename(-1, &name);
    EXPECT_EQ(name, "n/a");
}

TEST_F(IPOBrowserTest, EntersAndLeavesFoldersKeepingTheSelection)
{
    // A null pointer is accepted here: the call is made for the listing, not for a name.
    ipo.GetFilename(0, nullptr);
    EXPECT_EQ(ipo.GetCurrentProgShowName(), "Cell/");
    EXPECT_FALSE(ipo.IsSelectedEntryAFile());
    EXPECT_EQ(ipo.LoadCurrentDirectoryOrProgram(), -1);
    EXPECT_TRUE(log.Contains("IPO: Changing program directory Cell/"));
    // Entries carry their path from Data/Programs, not from the open folder; "../" alone has no
    // prefix.
    EXPECT_EQ(Listing(), (std::vector<std::string>{"../", "Cell/sub/", "Cell/pick.xml"}));
    EXPECT_EQ(ipo.GetCurrentProgShowName(), "../");
    ipo.ProgShowCntIncrease();
    ipo.ProgShowCntIncrease();
    ipo.ProgShowCntIncrease();
    // Three steps from index 0 in a list of three stop at the last index, 2, and do not wrap
    // round.
    EXPECT_EQ(ipo.progShowCnt, 2);
    EXPECT_TRUE(ipo.IsSelectedEntryAFile());
    ipo.SendCurrentProgShowName();
    std::string shownName;
    ASSERT_TRUE(DisplayMessages::instance().DisplayGetFilename(&shownName));
    // The display gets the name without its folder: Cell/pick.xml is sent as pick.xml. A folder
    // keeps its closing slash, so Cell/sub/ is sent as sub/ below.
    EXPECT_EQ(shownName, "pick.xml");
    EXPECT_TRUE(log.Contains("IPO:     Sending selected filename 2: pick.xml"));
    ipo.ProgShowCntDecrease();
    ipo.SendCurrentProgShowName();
    ASSERT_TRUE(DisplayMessages::instance().DisplayGetFilename(&shownName));
    EXPECT_EQ(shownName, "sub/");

    // The argument is a path from Data/Programs even while Cell/ is open. Index 1 is selected at
    // this moment and is remembered for the way back.
    EXPECT_EQ(ipo.LoadDirectoryOrProgram("Cell/sub/"), -1);
    EXPECT_EQ(ipo.progPath, "Cell/sub/");
    EXPECT_EQ(ipo.LoadDirectoryOrProgram("../"), -1);
    EXPECT_EQ(ipo.progPath, "Cell/");
    // Leaving restores the index held when the folder was entered: 1 on return to Cell/, then 0 at
    // the top.
    EXPECT_EQ(ipo.progShowCnt, 1);
    EXPECT_EQ(ipo.LoadDirectoryOrProgram("../"), -1);
    EXPECT_EQ(ipo.progPath, "");
    EXPECT_EQ(ipo.progShowCnt, 0);
    EXPECT_EQ(ipo.LoadDirectoryOrProgram("../"), -1);  // at the top: nothing to leave
    EXPECT_EQ(ipo.progPath, "");
}

TEST_F(IPOBrowserTest, RefusesFoldersFromOutsideThatLeaveThePrograms)
{
    // "Cell/../../" begins in a folder that exists, yet its second step up goes above
    // Data/Programs.
    for (const char* folder : {"../../", "Cell/../../", "/etc/", "../Data/"}) {
        EXPECT_EQ(ipo.LoadDirectoryOrProgram(folder), 2) << folder;
        EXPECT_EQ(ipo.progPath, "") << folder;
    }
    EXPECT_TRUE(log.Contains("IPO: Program directory not allowed: /etc/"));
}

TEST_F(IPOBrowserTest, AFolderWithoutItsSlashIsThatFolder)
{
    LoadBody("<T Id=\"a\"/>");
    EXPECT_EQ(ipo.LoadDirectoryOrProgram("Cell"), -1);
    EXPECT_EQ(ipo.progPath, "Cell/");
    EXPECT_TRUE(ipo.IsProgramLoaded()) << "entering a folder loads nothing and clears nothing";
    EXPECT_EQ(Listing(), (std::vector<std::string>{"../", "Cell/sub/", "Cell/pick.xml"}));
    ipo.SetProgPath("Cell/sub");
    EXPECT_EQ(ipo.progPath, "Cell/sub/");
    EXPECT_EQ(Listing(), (std::vector<std::string>{"../", "Cell/sub/deep.xml"}));
    // The parent, too, is understood without its slash.
    EXPECT_EQ(ipo.LoadDirectoryOrProgram(".."), -1);
    EXPECT_EQ(ipo.progPath, "Cell/");
    EXPECT_TRUE(ipo.IsProgramLoaded());
    for (const char* refused : {"", "/etc", "Cell/../.."}) {
        ipo.SetProgPath(refused);
        // A refused path keeps the current folder. An empty path does not mean the top either;
        // GotoBasedir goes there.
        EXPECT_EQ(ipo.progPath, "Cell/") << refused;
    }
}

TEST_F(IPOBrowserTest, GotoBasedirReturnsToTheTop)
{
    ipo.LoadDirectoryOrProgram("Cell/");
    // Gives the next folder change an index other than 0 to remember, so the reset to 0 below is a
    // real change.
    ipo.progShowCnt = 1;
    ipo.LoadDirectoryOrProgram("Cell/sub/");
    ipo.GotoBasedir();
    EXPECT_EQ(ipo.progShowCnt, 0);
    EXPECT_EQ(ipo.progPath, "");
    // Both remembered indexes must go with the jump, or a later step up could restore one that
    // belongs to another folder.
    EXPECT_TRUE(ipo.progShowCntStack.empty());
    // Cell/, z/, A.xml and b.xml: the entry count already matches the top folder, with no listing
    // call made by the test.
    EXPECT_EQ(ipo.progShowEntries, 4);
}

TEST_F(IPOBrowserTest, LoadsTheSelectedProgramAfterStoppingAndClearing)
{
    // Nonzero offsets make the clearing visible in the jointOffset check at the end.
    ipo.OffsetSet(std::vector<float>(15, 2.0f).data());
    ipo.LoadDirectoryOrProgram("Cell/");
    // Index 2 is Cell/pick.xml, after "../" and "Cell/sub/".
    ipo.progShowCnt = 2;
    ASSERT_EQ(ipo.LoadCurrentDirectoryOrProgram(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The result 0 says only that loading has begun, so the test polls the flag. The deadline of
    // 20 seconds keeps a load that never ends from hanging the run.
    while (ipo.flagLoading.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(ipo.IsProgramLoaded());
    EXPECT_EQ(ipo.GetLoadedProgramName(), "Cell/pick.xml");
    EXPECT_FLOAT_EQ(ipo.jointOffset[0], 0.0f);
    EXPECT_TRUE(log.Contains("IPO: Loading program Cell/pick.xml"));
}

TEST_F(IPOBrowserTest, AFolderThatCannotBeOpenedKeepsTheDefaultName)
{
    // Set directly to a folder that does not exist, so the listing itself has to cope with the
    // failed open.
    ipo.progPath = "gone/";
    std::string name = "untouched";
    EXPECT_EQ(ipo.GetFilename(0, &name), 0);
    EXPECT_EQ(name, "untouched");
    EXPECT_EQ(ipo.progShowEntries, 0);
    // With no entries there is nothing selected, and the name falls back to this default.
    EXPECT_EQ(ipo.GetCurrentProgShowName(), "storage01.xml");
}

} // namespace
