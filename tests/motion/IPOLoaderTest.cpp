// Program file loading: block linking, failure texts and events, name rules, header check, sub-programs.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ControllerSettings.h"
#include "foundation/DisplayMessages.h"
#include "foundation/LogSingleton.h"
#include "motion/IPO.h"
#include "programs/CommandLinear.h"
#include "programs/ProgramMemory.h"
#include "support/EventRecorder.h"
#include "support/LogCapture.h"
#include "support/ProgramTestKit.h"
#include "support/ScratchDataRoot.h"

namespace {

using Event = TestSupport::IpoEvent;
using TestSupport::EventRecorder;
// Guards the shown messages, which loading threads deliver.
std::mutex shownMutex;

// Program text from a short form: "A If B Else C EndIf" (single capitals are plain statements).
std::string ProgramOf(const std::string& shortForm)
{
    // Words are split on whitespace, so "A If B EndIf" yields four elements in that order: T with
    // Id "A", If, T with Id "B", EndIf. Nesting is not built here; blocks are marked by flat
    // opening and closing elements, and the loader has to pair them.
    std::istringstream words(shortForm);
    std::string word, xml = "<?xml version=\"1.0\"?>\n<Program>\n";
    while (words >> word) {
        // Length alone decides. A one-character word becomes a T carrying that character as Id,
        // and a longer word becomes an element name as it stands, so a misspelled block word
        // reaches the loader as an unknown element.
        if (word.size() == 1) {
            xml += "  <T Id=\"" + word + "\"/>\n";
        } else {
            xml += "  <" + word + "/>\n";
        }
    }
    // The root is closed even when no word was read, so an empty short form gives a well-formed
    // file without entries.
    return xml + "</Program>\n";
}

// Each test gets a scratch data folder and an interpreter of its own. A test writes program files,
// loads one by name and then reads the interpreter's program list, the captured log, the shown
// messages and the recorded events.
class IPOLoaderTest : public ::testing::Test {
protected:
    IPOLoaderTest()
    {
        // The loader's file names are resolved below this working directory, so it has to be set
        // before the first load. WriteProgram puts its files under the same root.
        LogSingleton::instance().SetWorkingDirectory(root.Root());
        // The callback captures this and may run on a loading thread, hence the lock around the
        // push and the removal of the callback in the destructor.
        DisplayMessages::instance().SetServerMessageCallback([this](const std::string& text) {
            std::lock_guard<std::mutex> lock(shownMutex);
            shown.push_back(text);
        });
        // The recorder is shared by all tests of the process, and events left by an earlier one
        // would spoil the counts.
        EventRecorder::Clear();
        // For a motion interpreter this also installs a run state hook that writes to the memory.
        // Tests that set their own hook replace that one.
        ipo.SetMemory(&memory);
        ipo.eventCallback = &EventRecorder::Record;
        // The lookup turns an element name into a statement class. This one knows the T elements
        // that ProgramOf writes; RealStatementsGetTheInterpreterSettings swaps it for the real
        // lookup.
        ipo.statementLookup = &TestSupport::TestStatementLookup;
    }
    // DisplayMessages is a singleton that outlives the test. Its callback must go before the
    // member shown does, and a destructor body runs before the members are destroyed.
    ~IPOLoaderTest() override { DisplayMessages::instance().SetServerMessageCallback(nullptr); }

    // The name may hold a folder, as in "cell/pick.xml", and is later handed to the loader in the
    // same form, relative to Data/Programs/.
    void WriteProgram(const std::string& name, const std::string& text) { root.Write("Data/Programs/" + name, text); }

    // Loads synchronously; the number of programs held afterwards.
    int Load(const std::string& name)
    {
        // Zero means that the load was taken on, not that the program was good: the failing files
        // of the tests below also give 0. Whether a load worked shows in the returned count.
        EXPECT_EQ(ipo.LoadProgramSynchronous(name, true), 0);
        // Sub-programs are counted too, so a main program that calls two different files gives 3,
        // and a failed load gives 0.
        return static_cast<int>(ipo.programs.size());
    }

    // Neither index is checked, so callers first assert the number of programs and statements. The
    // reference holds until the program list is changed by the next load or deletion.
    Command& At(int program, int index) { return *ipo.programs[program].commands[index]; }
    std::vector<Event> Events() { return EventRecorder::Events(); }
    bool Shown(const std::string& text)
    {
        // Tests may ask while a loading thread is still delivering, so the search takes the same
        // lock as the callback. The whole text has to match, not a part of it.
        std::lock_guard<std::mutex> lock(shownMutex);
        for (const std::string& s : shown) {
            if (s == text) {
                return true;
            }
        }
        return false;
    }

    TestSupport::ScratchDataRoot root;
    TestSupport::LogCapture log;
    // Members are destroyed in reverse order. The memory is declared before the interpreter
    // because the interpreter keeps a pointer to it and must be gone first.
    Programs::ProgramMemory memory;
    IPO ipo{IPO::IpoTypeMotion};
    std::vector<std::string> shown;
};

// ---- linking ----

struct Links {
    // Indices into the program's statement list. In a block statement successor is the way out,
    // successor2 the body or the If branch, and successor3 the Else branch. The value -2 stands
    // for no link, and -42 is the predecessor of a block that opens the program.
    int successor, successor2, successor3, predecessor;
};
// The expected list has one entry per stored statement. Else, EndIf, EndLoop and MatrixEnd shape
// the links but are not stored, so they get no entry.
struct LinkCase {
    const char* name;
    const char* program;
    std::vector<Links> expected;
};

class IPOLinkTest : public IPOLoaderTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(IPOLinkTest, LinksBlocksAsTheInterpreterFollowsThem)
{
    const LinkCase& c = GetParam();
    WriteProgram("links.xml", ProgramOf(c.program));
    // Assertions rather than expectations here and on the next line, because the loop below
    // indexes into both lists.
    ASSERT_EQ(Load("links.xml"), 1);
    // For "A If B Else C EndIf D" the seven words leave five statements: A, If, B, C and D at
    // indices 0 to 4.
    ASSERT_EQ(ipo.programs[0].commands.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
        const Command& s = At(0, static_cast<int>(i));
        EXPECT_EQ(s.successor, c.expected[i].successor) << "statement " << i;
        EXPECT_EQ(s.successor2, c.expected[i].successor2) << "statement " << i;
        EXPECT_EQ(s.successor3, c.expected[i].successor3) << "statement " << i;
        EXPECT_EQ(s.predecessor, c.expected[i].predecessor) << "statement " << i;
    }
    // The counter is set by the load itself and has to agree with the list just walked.
    EXPECT_EQ(ipo.loadedCommandCount.load(), static_cast<int>(c.expected.size()));
    EXPECT_EQ(ipo.GetLoadedProgramName(), "links.xml");
}

// In IfElse the If at 1 leads to B at 2 or C at 3, both return to 1, and the If then leaves to D
// at 4, whose predecessor is the If and not C. A missing branch or an empty body links the block
// to its own index, as successor3 = 0 in IfAtStart and successor2 = 0 in EmptyLoopFirst.
// MatrixAtEnd also names itself as successor when nothing follows. A Matrix left open still loads,
// unlike an open Loop or If.
INSTANTIATE_TEST_SUITE_P(
    Blocks, IPOLinkTest,
    ::testing::Values(
        LinkCase{"IfElse", "A If B Else C EndIf D",
                 {{1, -2, -2, 0}, {4, 2, 3, 0}, {1, -2, -2, 1}, {1, -2, -2, 1}, {-2, -2, -2, 1}}},
        LinkCase{"Loop", "A Loop B C EndLoop D",
                 {{1, -2, -2, 0}, {4, 2, -2, 0}, {3, -2, -2, 1}, {1, -2, -2, 2}, {-2, -2, -2, 1}}},
        LinkCase{"IfAtStart", "If A EndIf", {{-2, 1, 0, -42}, {0, -2, -2, 0}}},
        LinkCase{"EmptyLoopFirst", "Loop EndLoop D", {{1, 0, -2, -42}, {-2, -2, -2, 0}}},
        LinkCase{"MatrixAtEnd", "A Matrix MatrixEnd", {{1, -2, -2, 0}, {1, 1, -2, 0}}},
        LinkCase{"MatrixLeftOpen", "A Matrix B", {{1, -2, -2, 0}, {-2, 2, -2, 0}, {-2, -2, -2, 1}}},
        LinkCase{"LoopInIf", "If Loop A EndLoop EndIf B",
                 {{3, 1, 0, -42}, {0, 2, -2, 0}, {1, -2, -2, 1}, {-2, -2, -2, 0}}}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

TEST_F(IPOLoaderTest, DeeplyNestedLoopsLinkEveryLevel)
{
    // Loop_0 .. Loop_n-1, A, n times EndLoop, B: each loop's body is the next level, each inner loop
    // goes back to the loop around it when done, and the outermost one leaves to B.
    const int n = 3000;
    // The text becomes 3000 Loop statements at indices 0 to 2999, A at 3000 and B at 3001. The
    // EndLoop words are not stored, which gives the n + 2 statements asserted below.
    std::string text;
    for (int i = 0; i < n; ++i) {
        text += "Loop ";
    }
    text += "A ";
    for (int i = 0; i < n; ++i) {
        text += "EndLoop ";
    }
    text += "B";
    WriteProgram("nested.xml", ProgramOf(text));
    ASSERT_EQ(Load("nested.xml"), 1);
    ASSERT_EQ(ipo.programs[0].commands.size(), static_cast<std::size_t>(n + 2));
    // Assertions inside this loop end the test at the first wrong link, where expectations could
    // print thousands of failures.
    for (int i = 0; i < n; ++i) {
        const Command& loop = At(0, i);
        // Loop 0 leaves to B at 3001, loop 1 goes back to 0, and loop 2999 goes back to 2998.
        ASSERT_EQ(loop.successor, i == 0 ? n + 1 : i - 1) << "loop " << i;
        // The body of a loop starts at the next index: another loop, or for loop 2999 the
        // statement A at 3000.
        ASSERT_EQ(loop.successor2, i + 1) << "loop " << i;
        ASSERT_EQ(loop.predecessor, i == 0 ? -42 : i - 1) << "loop " << i;
    }
    // A is the whole body of the innermost loop, so both its links name that loop, 2999.
    EXPECT_EQ(At(0, n).successor, n - 1);
    EXPECT_EQ(At(0, n).predecessor, n - 1);
    EXPECT_EQ(At(0, n + 1).successor, -2);
    // What follows a block has the block as predecessor, not the last statement inside it. For B
    // that is the outermost loop.
    EXPECT_EQ(At(0, n + 1).predecessor, 0);
}

// ---- failures ----

struct FailureCase {
    // The file written and the name loaded are separate, so that a case can load a name that was
    // not written, or write "dir.xml/x" to make "dir.xml" a folder.
    const char* name;
    const char* file;     // written below Data/Programs/ unless null
    const char* content;  // file content
    const char* load;     // name handed to the loader
    const char* failure;  // text after "Could not parse program <name>: "
    bool event;           // event 13 sent (the program's record had been appended)
};

class IPOLoadFailureTest : public IPOLoaderTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(IPOLoadFailureTest, ReportsTheFailureAndLeavesNoProgram)
{
    const FailureCase& c = GetParam();
    // A null file means that nothing is written: the cases of a missing file and of most refused
    // names need no file.
    if (c.file != nullptr) {
        WriteProgram(c.file, c.content);
    }
    // Load also expects the loader to answer 0, so a file that fails to parse is told by log,
    // message and event and not by the return value.
    EXPECT_EQ(Load(c.load), 0);
    EXPECT_FALSE(ipo.IsProgramLoaded());
    // The flag has to be released on the failure path as well. If it stayed set, later loads would
    // be refused as if one were still running.
    EXPECT_FALSE(ipo.flagLoading.load());
    EXPECT_TRUE(log.Contains(std::string("Could not parse program ") + c.load + ": " + c.failure)) << c.failure;
    // This general message appears for each kind of failure in the table; the exact reason is in
    // the log.
    EXPECT_TRUE(Shown("Error in Loading"));
    const std::vector<Event> sent = Events();
    if (c.event) {
        // One event per failed load. The size is asserted because the next lines read the first
        // entry.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type, KVTEventExecError);
        // The failed program was the first in the list, so the event carries index 0 although the
        // list is empty by now.
        EXPECT_EQ(sent[0].program, 0);
        EXPECT_EQ(sent[0].text, c.failure);
    } else {
        // A failure found before the program's record exists has no program index to report, so no
        // event is sent.
        EXPECT_TRUE(sent.empty());
    }
}

// A wrong root element is reported like an empty one. CrossedBlocks closes the Loop while the If
// inside is still open and has one EndIf too many; the expected report is the unmatched EndIf. The
// names "a.x" and "n/a" have three characters and are treated as no file name at all. Names
// leading upward or starting at the file system root are refused. The last five file cases before
// the name rules, from NotWellFormed on, fail before a record is appended and send no event.
INSTANTIATE_TEST_SUITE_P(
    Files, IPOLoadFailureTest,
    ::testing::Values(
        FailureCase{"UnknownElement", "u.xml", "<Program><T/><Bogus/></Program>", "u.xml",
                    "Unknown command 'Bogus' in program", true},
        FailureCase{"ReadNotOk", "r.xml", "<Program><T Ok=\"false\"/></Program>", "r.xml",
                    "Unknown command 'T' in program", true},
        FailureCase{"EndLoopWithoutLoop", "e1.xml", "<Program><T/><EndLoop/></Program>", "e1.xml",
                    "EndLoop without Loop!", true},
        FailureCase{"MatrixEndWithoutMatrix", "e2.xml", "<Program><T/><MatrixEnd/></Program>", "e2.xml",
                    "MatrixEnd without Matrix!", true},
        FailureCase{"ElseWithoutIf", "e3.xml", "<Program><T/><Else/></Program>", "e3.xml", "Else without If!", true},
        FailureCase{"EndIfWithoutIf", "e4.xml", "<Program><T/><EndIf/></Program>", "e4.xml", "EndIf without If!",
                    true},
        FailureCase{"LoopOpen", "o1.xml", "<Program><Loop/><T/></Program>", "o1.xml",
                    "Nr of Loop and EndLoop do not fit!", true},
        FailureCase{"IfOpen", "o2.xml", "<Program><If/><T/></Program>", "o2.xml", "Nr of If and EndIf do not fit!",
                    true},
        FailureCase{"CrossedBlocks", "x.xml", "<Program><Loop/><If/><EndLoop/><EndIf/><EndIf/></Program>", "x.xml",
                    "EndIf without If!", true},
        FailureCase{"EmptyRoot", "n.xml", "<Program></Program>", "n.xml", "No entries in program", true},
        FailureCase{"OtherRoot", "w.xml", "<Programme><T/></Programme>", "w.xml", "No entries in program", true},
        FailureCase{"NotWellFormed", "b.xml", "<Program><T></Program>", "b.xml", "XML parsing failed!", false},
        FailureCase{"EmptyFile", "z.xml", "", "z.xml", "Program file z.xml empty!!", false},
        FailureCase{"Missing", nullptr, "", "none.xml", "Program none.xml not found!", false},
        FailureCase{"Directory", "dir.xml/x", "", "dir.xml", "Program dir.xml not found!", false},
        FailureCase{"ShortName", nullptr, "", "a.x", "Empty filename!", false},
        FailureCase{"BrowserPlaceholder", nullptr, "", "n/a", "Empty filename!", false},
        FailureCase{"UpwardName", nullptr, "", "../Data/x.xml", "Program ../Data/x.xml not allowed!", false},
        FailureCase{"AbsoluteName", nullptr, "", "/etc/hostname", "Program /etc/hostname not allowed!", false},
        // A file of that name on disk still is not loaded: the name would go into the project file.
        FailureCase{"NameNotUtf8", "\xff\xfe\xc3\x28.xml", "<Program><T/></Program>", "\xff\xfe\xc3\x28.xml",
                    "Program \xff\xfe\xc3\x28.xml not allowed!", false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(IPOLoaderTest, FailureMessagesNameTheInterpreter)
{
    // The name is a prefix of some shown messages. The one for an empty file comes without it, as
    // the third check below shows.
    ipo.ipoName = "LogicIPO";
    // Three characters are too short for a file name, so this counts as an empty name and no file
    // is looked for.
    Load("abc");
    Load("gone.xml");
    WriteProgram("e.xml", "");
    Load("e.xml");
    EXPECT_TRUE(Shown("LogicIPO - Empty filename to load!"));
    EXPECT_TRUE(Shown("LogicIPO - Program not found: gone.xml"));
    EXPECT_TRUE(Shown("File empty: e.xml"));
    // Three failed loads, one error line each: the shown message and the log entry are separate
    // outputs of the same failure.
    EXPECT_EQ(log.ErrorTexts().size(), 3u);
}

TEST_F(IPOLoaderTest, RefusesBlanksAndALoadThatIsRunning)
{
    // The blank is found before any file is looked up, and the answer is 2 right away with nothing
    // started.
    EXPECT_EQ(ipo.LoadProgram("my prog.xml", false), 2);
    EXPECT_TRUE(log.Contains("IPO: Cannot load program, whitespace in filename not allowed!"));
    // Setting the flag by hand stands in for a load in progress, without the timing of a real
    // thread.
    ipo.flagLoading.store(true);
    EXPECT_EQ(ipo.LoadProgram("p.xml", false), 2);
    EXPECT_EQ(ipo.LoadProgramSynchronous("p.xml", false), 2);
    // One line from the threaded call and one from the synchronous call, since both forms check
    // the flag.
    EXPECT_EQ(log.Count("IPO: Cannot load a new program while loading!"), 2);
    // No loader is running that would clear the flag set above.
    ipo.flagLoading.store(false);
}

TEST_F(IPOLoaderTest, LoadsOnItsOwnThreadAndReportsTheProgram)
{
    WriteProgram("cell/pick.xml", ProgramOf("A B C"));
    // Here 0 says that the thread was started. The result is not known until flagLoading drops.
    ASSERT_EQ(ipo.LoadProgram("cell/pick.xml", false), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The deadline turns a load that hangs into a failed test after 20 seconds. The steady clock
    // is used since changes of the system time do not move it.
    while (ipo.flagLoading.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The program list belongs to the loading thread until the flag is down, so the test must not
    // go on to read it before that.
    ASSERT_FALSE(ipo.flagLoading.load());
    ASSERT_TRUE(ipo.IsProgramLoaded());
    EXPECT_EQ(ipo.programs[0].commands.size(), 3u);
    // Index 0 in a list of 1, followed by the number of statements.
    EXPECT_TRUE(log.Contains("IPO: Program: cell/pick.xml (0 of 1) with 3 points"));
    EXPECT_TRUE(log.ContainsPart("IPO: Starting to read program from " + root.Root() + "Data/Programs/cell/pick.xml"));
    EXPECT_TRUE(Shown("Program loaded: cell/pick.xml"));
}

TEST_F(IPOLoaderTest, TopLevelLoadReplacesARunningProgram)
{
    WriteProgram("a.xml", ProgramOf("A B"));
    WriteProgram("b.xml", ProgramOf("C D E"));
    ASSERT_EQ(Load("a.xml"), 1);
    ipo.Start();
    // Makes sure that the next load really meets a running program and not one that is merely
    // loaded.
    ASSERT_EQ(ipo.GetRunState(), IPO::RunStateRunning);
    // Still one program: a top-level load empties the list first instead of appending to it.
    ASSERT_EQ(Load("b.xml"), 1);
    EXPECT_EQ(ipo.programs[0].name, "b.xml");
    EXPECT_EQ(ipo.programs[0].commands.size(), 3u);
    // The new program does not take over the running state of the old one and needs its own start.
    EXPECT_EQ(ipo.GetRunState(), IPO::RunStateStopped);
}

TEST_F(IPOLoaderTest, ALoadAskedForWhileAFailedLoadCleansUpIsRefusedNotWiped)
{
    // The clean-up after a failed load tells the run state; a client asking for a load right
    // then (here from that very call) is either refused or gets its program, never a silent wipe.
    WriteProgram("bad.xml", "<Program><T/><Bogus/></Program>");
    WriteProgram("good.xml", ProgramOf("A B"));
    int answer = -1;
    // The hook runs on the thread of the failing load, in the middle of its clean-up. Once an
    // answer is in, further hook calls ask for nothing.
    ipo.runStateHook = [&](bool) {
        if (answer < 0) {
            answer = ipo.LoadProgramSynchronous("good.xml", true);
        }
    };
    ipo.LoadProgramSynchronous("bad.xml", true);
    // The hook refers to the local variable answer and has to go before that does.
    ipo.runStateHook = nullptr;
    // Without this check the test would pass even if the hook had not been called at all.
    ASSERT_GE(answer, 0) << "the clean-up ran";
    // Both outcomes pass as long as they agree: an answer of 0 needs a loaded program, and any
    // other answer needs an empty interpreter.
    EXPECT_EQ(answer == 0, ipo.IsProgramLoaded()) << "accepted " << (answer == 0);
    EXPECT_FALSE(ipo.flagLoading.load());
    // Afterwards the same load goes through.
    EXPECT_EQ(Load("good.xml"), 1);
}

// The replacing load on the calling thread, and on a thread of its own that reports its end.
class IPOReplaceTest : public IPOLoaderTest, public ::testing::WithParamInterface<bool> {
protected:
    int Replace(const std::string& name)
    {
        // The parameter picks the form, so the same test body runs once on the calling thread and
        // once with a thread of its own.
        if (!GetParam()) {
            return ipo.ReplaceProgramSynchronous(name, true);
        }
        // A promise can be moved but not copied, while a std::function needs a copyable callable.
        // The shared pointer solves that and keeps the promise alive until the callback is gone.
        auto ended = std::make_shared<std::promise<void>>();
        std::future<void> done = ended->get_future();
        const int result = ipo.ReplaceProgram(name, true, [ended] { ended->set_value(); });
        if (result == 0) {
            // Waiting here lets the caller read the program list right after Replace returns, in
            // both forms.
            EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        } else {
            // A refused load must not report an end. The local pointer still holds the promise, so
            // a timeout really means that the callback was not run; a destroyed promise would have
            // made the future ready.
            EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "no end reported";
        }
        return result;
    }
};

TEST_P(IPOReplaceTest, ReplacingClaimsTheLoadBeforeDeleting)
{
    WriteProgram("a.xml", ProgramOf("A B"));
    WriteProgram("b.xml", ProgramOf("C D E"));
    ASSERT_EQ(Load("a.xml"), 1);
    // Another load asked for while the interpreter is being emptied is refused; the replacing
    // load is the one that stands.
    int answer = -1;
    // Emptying the interpreter tells the run state, so this request arrives between the deletion
    // of a.xml and the reading of b.xml.
    ipo.runStateHook = [&](bool) {
        if (answer < 0) {
            answer = ipo.LoadProgramSynchronous("a.xml", true);
        }
    };
    EXPECT_EQ(Replace("b.xml"), 0);
    ipo.runStateHook = nullptr;
    // The loading flag was already taken when the hook ran. Claimed after the deletion instead, it
    // would have let a.xml in, and the replacing load would have been the one refused.
    EXPECT_EQ(answer, 2);
    ASSERT_TRUE(ipo.IsProgramLoaded());
    EXPECT_EQ(ipo.programs[0].name, "b.xml");
    ipo.flagLoading.store(true);
    // A busy loader answers 3 here, while LoadProgram and LoadProgramSynchronous answer 2 in that
    // case. From the replacing calls 2 means a refused name, as checked next.
    EXPECT_EQ(Replace("a.xml"), 3);
    ipo.flagLoading.store(false);
    EXPECT_EQ(Replace("my a.xml"), 2);
    EXPECT_EQ(ipo.programs[0].name, "b.xml") << "a refused name deletes nothing";
}

INSTANTIATE_TEST_SUITE_P(Forms, IPOReplaceTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "OnItsOwnThread" : "OnTheCallingThread");
                         });

TEST_F(IPOLoaderTest, HeaderOnlyProgramIsLoadedThenDeleted)
{
    WriteProgram("h.xml", "<Program><Header Software=\"x\"/></Program>");
    // The count is not checked here, because the program is gone again by the time the load
    // returns.
    Load("h.xml");
    // The header counts as an entry, so this is not the failure "No entries in program" but a
    // completed load with no statements.
    EXPECT_TRUE(log.Contains("IPO: Program: h.xml (0 of 1) with 0 points"));
    EXPECT_FALSE(ipo.IsProgramLoaded());
    EXPECT_TRUE(log.Contains("IPO:    Deleting All Programs"));
}

TEST_F(IPOLoaderTest, CommentsAndTextBetweenStatementsAreSkipped)
{
    // The text and the comment are nodes of the XML tree as well, so the loader has to pass over
    // children that are not elements.
    WriteProgram("c.xml", "<Program>text<!-- note --><T Id=\"A\"/>more<T Id=\"B\"/></Program>");
    ASSERT_EQ(Load("c.xml"), 1);
    EXPECT_EQ(ipo.programs[0].commands.size(), 2u);
}

// ---- header ----

struct HeaderCase {
    // The header is raw XML placed before a single T. With failure null the program has to load
    // and the member shown is not looked at.
    const char* name;
    const char* header;
    bool ignore;
    const char* failure;  // null: loads
    const char* shown;
};

class IPOHeaderTest : public IPOLoaderTest, public ::testing::WithParamInterface<HeaderCase> {
protected:
    IPOHeaderTest()
    {
        // These values sit in a singleton, so they are set anew for each case. A header with
        // "V348-13-2" still fits this version, while one with "V348-12-1" does not: the last
        // number may differ.
        ControllerSettings::instance().set_softwareVersion("V348-13-7", 13, 7);
        ControllerSettings::instance().set_robotName("Rob");
        // The header of the Matches case says just "SixAxis", so the part before the slash does
        // not take part in the comparison.
        ControllerSettings::instance().set_robotType("Arms/SixAxis");
        ControllerSettings::instance().set_robotGripper("Claw");
        ipo.velocitySetting = 2;
    }
};

TEST_P(IPOHeaderTest, ComparesTheProgramWithTheController)
{
    const HeaderCase& c = GetParam();
    // With the check ignored, even another robot type and name in the header must not stop the
    // load.
    ipo.flagIgnoreConsistencyCheck.store(c.ignore);
    WriteProgram("h.xml", std::string("<Program>") + c.header + "<T/></Program>");
    Load("h.xml");
    if (c.failure == nullptr) {
        EXPECT_TRUE(ipo.IsProgramLoaded());
    } else {
        EXPECT_FALSE(ipo.IsProgramLoaded());
        EXPECT_TRUE(log.Contains(std::string("Could not parse program h.xml: ") + c.failure));
        EXPECT_TRUE(Shown(c.shown));
    }
}

// Without a robot type the comparison is skipped, so a wrong robot name passes in
// NoRobotTypeSkips. Once the type is given, a missing name counts as a difference, but a missing
// velocity setting does not. OtherVelocitySetting fails because 3 is not the controller's 2.
// OtherVersion matches in robot, name and gripper, so the version alone makes it fail, with a
// message of its own.
INSTANTIATE_TEST_SUITE_P(
    Headers, IPOHeaderTest,
    ::testing::Values(
        HeaderCase{"Matches",
                   "<Header Software=\"V348-13-2\" RobotType=\"SixAxis\" RobotName=\"Rob\" GripperType=\"Claw\" "
                   "VelocitySetting=\"2\"/>",
                   false, nullptr, ""},
        HeaderCase{"VelocityAbsentMatchesAny", "<Header RobotType=\"SixAxis\" RobotName=\"Rob\" GripperType=\"Claw\"/>",
                   false, nullptr, ""},
        HeaderCase{"NoRobotTypeSkips", "<Header RobotName=\"Other\"/>", false, nullptr, ""},
        HeaderCase{"IgnoredCheck", "<Header RobotType=\"Scara\" RobotName=\"X\"/>", true, nullptr, ""},
        HeaderCase{"OtherType", "<Header RobotType=\"Scara\" RobotName=\"Rob\" GripperType=\"Claw\"/>", false,
                   "Consistency check failed: program uses different robot or gripper!",
                   "Error: prog uses wrong config"},
        HeaderCase{"NameAbsent", "<Header RobotType=\"SixAxis\" GripperType=\"Claw\"/>", false,
                   "Consistency check failed: program uses different robot or gripper!",
                   "Error: prog uses wrong config"},
        HeaderCase{"OtherVelocitySetting",
                   "<Header RobotType=\"SixAxis\" RobotName=\"Rob\" GripperType=\"Claw\" VelocitySetting=\"3\"/>",
                   false, "Consistency check failed: program uses different robot or gripper!",
                   "Error: prog uses wrong config"},
        HeaderCase{"OtherVersion",
                   "<Header Software=\"Quillo V348-12-1\" RobotType=\"SixAxis\" RobotName=\"Rob\" "
                   "GripperType=\"Claw\"/>",
                   false, "Version check failed: program was created with too old or new version of Quillo/Omvi",
                   "Error: wrong program version"}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// ---- sub-programs (the real Sub statement) ----

TEST_F(IPOLoaderTest, SubProgramsLoadOnceAndKnowTheirCallers)
{
    // Four statements, three of them calls, but just two different files.
    WriteProgram("main.xml", "<Program><T/><Sub File=\"s.xml\"/><Sub File=\"s.xml\"/><Sub File=\"t/u.xml\"/></Program>");
    WriteProgram("s.xml", ProgramOf("A"));
    WriteProgram("t/u.xml", ProgramOf("B C"));
    // The main program, s.xml and t/u.xml. The second call of s.xml reuses the program already in
    // the list.
    ASSERT_EQ(Load("main.xml"), 3);
    EXPECT_EQ(ipo.programs[1].name, "s.xml");
    EXPECT_EQ(ipo.programs[2].name, "t/u.xml");
    EXPECT_EQ(ipo.programs[0].commands.size(), 4u);
    // A Sub statement answers with -10 minus the index of the program it calls: -11 for s.xml at 1
    // and -12 for t/u.xml at 2. Both calls of s.xml must give the same number.
    EXPECT_EQ(At(0, 1).Interpolate(10, 100, nullptr), -11);
    EXPECT_EQ(At(0, 2).Interpolate(10, 100, nullptr), -11);
    EXPECT_EQ(At(0, 3).Interpolate(10, 100, nullptr), -12);
    EXPECT_EQ(At(0, 3).successor, -2);
    EXPECT_TRUE(ipo.programs[1].IsAncestor("main.xml", ipo.programs));
    // Loading the sub-programs must not overwrite the name of the program that was asked for.
    EXPECT_EQ(ipo.GetLoadedProgramName(), "main.xml");
    // Just the main program's four statements count, not the seven of all three programs together.
    EXPECT_EQ(ipo.loadedCommandCount.load(), 4);
}

struct SubFailureCase {
    // Files are written in the order given, and main.xml is the one loaded. The text in deepest
    // starts with the name of the program that reports it.
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;
    const char* deepest;  // failure text of the innermost load
    int reports;          // "Could not parse program" lines
    int events;           // event 13: only loads whose record was appended send one
};

class IPOSubFailureTest : public IPOLoaderTest, public ::testing::WithParamInterface<SubFailureCase> {};

TEST_P(IPOSubFailureTest, FailsTheWholeLoadOnceForEveryLevel)
{
    const SubFailureCase& c = GetParam();
    for (const auto& file : c.files) {
        WriteProgram(file.first, file.second);
    }
    // The count is not used; the checks below look at what each level reported.
    Load("main.xml");
    EXPECT_FALSE(ipo.IsProgramLoaded());
    int reports = 0;
    for (const std::string& text : log.Texts()) {
        // With start position 0, rfind can match at the very beginning only, which makes this a
        // prefix test.
        reports += text.rfind("Could not parse program ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(reports, c.reports);
    EXPECT_TRUE(log.ContainsPart(c.deepest));
    EXPECT_EQ(static_cast<int>(Events().size()), c.events);
}

// In ChainBack a.xml fails on the call back to main.xml and then main.xml fails too: two reports,
// two events. In MissingSub the record of none.xml was not appended, so its report comes without
// an event: two reports, one event. HeaderOnlySub gives one of each, because h.xml itself loads
// and it is the caller that objects to its missing statements.
INSTANTIATE_TEST_SUITE_P(
    Subs, IPOSubFailureTest,
    ::testing::Values(
        SubFailureCase{"CallsItself", {{"main.xml", "<Program><T/><Sub File=\"main.xml\"/></Program>"}},
                       "main.xml: Sub program loop", 1, 1},
        SubFailureCase{"ChainBack",
                       {{"main.xml", "<Program><Sub File=\"a.xml\"/></Program>"},
                        {"a.xml", "<Program><T/><Sub File=\"main.xml\"/></Program>"}},
                       "a.xml: Sub program loop", 2, 2},
        SubFailureCase{"HeaderOnlySub",
                       {{"main.xml", "<Program><Sub File=\"h.xml\"/></Program>"}, {"h.xml", "<Program><Header/></Program>"}},
                       "main.xml: No commands in sub program", 1, 1},
        SubFailureCase{"EmptySub",
                       {{"main.xml", "<Program><T/><Sub File=\"e.xml\"/></Program>"}, {"e.xml", "<Program/>"}},
                       "e.xml: No entries in program", 2, 2},
        SubFailureCase{"MissingSub", {{"main.xml", "<Program><Sub File=\"none.xml\"/></Program>"}},
                       "main.xml: Loading sub program failed", 2, 1},
        // the name rules of a program: a blank is refused even when such a file exists
        SubFailureCase{"BlankInSubName",
                       {{"main.xml", "<Program><T/><Sub File=\"my sub.xml\"/></Program>"},
                        {"my sub.xml", "<Program><T/></Program>"}},
                       "my sub.xml: Program my sub.xml not allowed!", 2, 1}),
    [](const ::testing::TestParamInfo<SubFailureCase>& info) { return std::string(info.param.name); });

TEST_F(IPOLoaderTest, HoldsAtMostTwoHundredAndOnePrograms)
{
    // The text is left without its closing tag so that both programs below can be built from the
    // same 200 calls.
    std::string main = "<Program>";
    for (int i = 1; i <= 200; ++i) {
        const std::string name = "p" + std::to_string(i) + ".xml";
        WriteProgram(name, ProgramOf("A"));
        main += "<Sub File=\"" + name + "\"/>";
    }
    WriteProgram("main.xml", main + "</Program>");
    // The additional call names p1.xml, which is in the list already. It is refused all the same:
    // with the list full, a further Sub fails even if it needs no new entry.
    WriteProgram("over.xml", main + "<Sub File=\"p1.xml\"/></Program>");
    // One main program and 200 sub-programs fill the list to its limit.
    ASSERT_EQ(Load("main.xml"), 201);
    Load("over.xml");
    EXPECT_FALSE(ipo.IsProgramLoaded());
    EXPECT_TRUE(log.Contains("Could not parse program over.xml: Max number of programs reached"));
}

TEST_F(IPOLoaderTest, RealStatementsGetTheInterpreterSettings)
{
    // The elements below are real statements, so the lookup of the test kit is replaced before the
    // load.
    ipo.statementLookup = &Command::FindStatementClass;
    // The program asks for 900, so the statement must end up with this limit of 250 as its
    // velocity.
    ipo.cartesianMaxVelocity = 250.0;
    WriteProgram("m.xml",
                 "<Program><Comment Descr=\"hi\"/>"
                 "<Linear x=\"1\" y=\"2\" z=\"3\" vel=\"900\" acc=\"50\" smooth=\"0\" AbortCondition=\"false\"/>"
                 "<Output Channel=\"DOut2\" State=\"true\"/></Program>");
    // The log texts are printed on failure, since they hold the loader's reason.
    ASSERT_EQ(Load("m.xml"), 1) << ::testing::PrintToString(log.Texts());
    EXPECT_FLOAT_EQ(At(0, 1).vel, 250.0f);
    EXPECT_EQ(At(0, 1).programMemory, &memory);
    // The cast to a reference throws if the statement is of another class, which fails the test
    // before any member is read.
    const auto& linear = dynamic_cast<const CommandLinear&>(At(0, 1));
    EXPECT_EQ(linear.jointOffsets, ipo.jointOffset);
    EXPECT_EQ(linear.cartesianOffsets, ipo.cartesianOffset);
}

} // namespace
