// The interpreter's program loading: program files, block linking and sub-programs.
#include "motion/IPO.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <tinyxml2.h>

#include "foundation/ControllerSettings.h"
#include "foundation/DisplayMessages.h"
#include "foundation/Filesystem.h"
#include "foundation/LogSingleton.h"
#include "foundation/StringHelper.h"
#include "foundation/ThreadSetup.h"
#include "foundation/XmlAttributes.h"
#include "motion/IPOInternal.h"
#include "programs/Command.h"
#include "programs/ProgramMemory.h"
#include "vision/PluginManager.h"

using IpoInternal::Formatted;

// ---------------------------------------------------------------------------------------------
// Statement classes whose own fields the loader fills.
#include "programs/CommandJoint.h"
#include "programs/CommandLinear.h"
#include "programs/CommandRelative.h"
#include "programs/CommandSub.h"

namespace {

// Binds a Joint, Linear or Relative statement to the interpreter's program offsets; false for
// other classes.
bool BindOffsets(Command& command, float* joint, float* cart)
{
    // One generic body serves three classes that each declare these fields. The pointers are
    // stored, not the values, so the arrays must outlive the statements, and later offset changes
    // are seen through them.
    auto bind = [joint, cart](auto* typed) {
        typed->jointOffsets = joint;
        typed->cartesianOffsets = cart;
        return true;
    };
    if (auto* typed = dynamic_cast<CommandJoint*>(&command)) {
        return bind(typed);
    }
    if (auto* typed = dynamic_cast<CommandLinear*>(&command)) {
        return bind(typed);
    }
    if (auto* typed = dynamic_cast<CommandRelative*>(&command)) {
        return bind(typed);
    }
    return false;
}

// Throws where the cast fails, so callers get a reference they can use without a check. The
// exception ends the load of the file.
CommandSub& AsSub(Command& command)
{
    auto* typed = dynamic_cast<CommandSub*>(&command);
    if (typed == nullptr) {
        throw std::runtime_error("Statement " + command.className + " is no Sub statement");
    }
    return *typed;
}

// The link slots of a statement: 0 successor, 1 successor2, 2 successor3.
int& Slot(Command& command, int slot)
{
    // Returns a reference so that Link can assign through it. Any number other than 1 or 2 selects
    // the plain successor.
    switch (slot) {
    case 1:
        return command.successor2;
    case 2:
        return command.successor3;
    default:
        return command.successor;
    }
}

// A load that meets block ends that do not fit what was opened refuses the file.
const char* const nestingFailure = "Blocks of the program do not nest";

// Bookkeeping for one program while it is linked. pending is used as a stack whose top is the slot
// the next statement fills. The other three hold one entry per open block, and of these only the
// values in ifs are read: 1 once the block's Else was seen.
struct LinkState {
    std::vector<std::pair<int, int>> pending;  // (statement, slot) still waiting for a target
    std::vector<int> loops;
    std::vector<int> matrices;
    std::vector<int> ifs;

    std::pair<int, int> Pop()
    {
        if (pending.empty()) {
            throw std::runtime_error(nestingFailure);
        }
        std::pair<int, int> top = pending.back();
        pending.pop_back();
        return top;
    }
    // Looks at the top entry without removing it and ignores its slot. At a block end, that
    // statement is the block's opener.
    int TopIndex() const
    {
        if (pending.empty()) {
            throw std::runtime_error(nestingFailure);
        }
        return pending.back().first;
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Loading

std::string IPO::ProgramsDirectory() const
{
    // The trailing "/" is relied on wherever a relative name is appended directly.
    return LogSingleton::instance().get_rootPath() + "Data/Programs/";
}

namespace {

// The loader's rules for a program name from outside, one per refusal it reports.
bool HasBlank(const std::string& name)
{
    // Tests for the space character only, not for tabs or other whitespace.
    return name.find(' ') != std::string::npos;
}

// "abc" is too short, while "a.xml" with 5 characters passes.
bool TooShortForAProgram(const std::string& name)
{
    return name.size() <= 3;
}

} // namespace

// The yes-or-no form of the rules, as the writer needs it. The loading path tests the parts one by
// one to log a separate reason for each.
bool IPO::IsProgramName(const std::string& name)
{
    return !HasBlank(name) && !TooShortForAProgram(name) && Filesystem::IsConfinedName(name);
}

// Claims the right to load by raising flagLoading. After a true result the caller owns the flag:
// it must either run RunLoad, which lowers it, or lower it itself. After a false result nothing
// was changed.
bool IPO::AcceptLoad(const std::string& name, bool quiet)
{
    LogSingleton& log = LogSingleton::instance();
    if (flagLoading.load()) {
        log.add("IPO: Cannot load a new program while loading!");
        return false;
    }
    if (HasBlank(name)) {
        log.add("IPO: Cannot load program, whitespace in filename not allowed!");
        return false;
    }
    // Two callers can both get past the first test. The exchange lets exactly one of them turn
    // false into true, and the other is refused here.
    bool expected = false;
    if (!flagLoading.compare_exchange_strong(expected, true)) {
        log.add("IPO: Cannot load a new program while loading!");
        return false;
    }
    // Written only after the claim, so a refused request cannot change the name or quiet setting
    // of a load in progress.
    flagUsesPlugins.store(false);
    SetProgramToLoad(name);
    quietLoad = quiet;
    return true;
}

// 0 means the loading thread was started. Whether the program stands is decided later in RunLoad,
// so callers cannot read it from this result.
int IPO::LoadProgram(const std::string& name, bool quiet)
{
    if (!AcceptLoad(name, quiet)) {
        return 2;
    }
    try {
        // The thread is detached and uses this, so the interpreter must outlive the load.
        std::thread([this] {
            ThreadSetup::Begin("prog-load");
            RunLoad();
        }).detach();
    } catch (const std::system_error& e) {
        LogSingleton::instance().addFormat("IPO: could not start the loading thread: %s", e.what());
        // No RunLoad will follow that could lower the flag. Left up, it would make AcceptLoad
        // refuse each later request.
        flagLoading.store(false);
        return 2;
    }
    return 0;
}

// Returns after the load has ended. The result is 0 even if the file turned out to be bad, because
// RunLoad reports failures by log and leaves an empty program.
int IPO::LoadProgramSynchronous(const std::string& name, bool quiet)
{
    if (!AcceptLoad(name, quiet)) {
        return 2;
    }
    RunLoad();
    return 0;
}

// Returns 0 with the claim held, 3 when a load is already running and 2 when AcceptLoad refuses.
// The old program is deleted only after the claim, so a refused name leaves it in place.
int IPO::ClaimReplace(const std::string& name, bool quiet)
{
    // Tested before AcceptLoad so that a busy loader can be told apart from a bad name. A caller
    // that loses the race after this line still gets 2.
    if (flagLoading.load()) {
        return 3;
    }
    if (!AcceptLoad(name, quiet)) {
        return 2;
    }
    DeleteAll();
    SetProgramToLoad(name);  // DeleteAll forgets the name
    return 0;
}

int IPO::ReplaceProgramSynchronous(const std::string& name, bool quiet)
{
    const int claimed = ClaimReplace(name, quiet);
    if (claimed == 0) {
        RunLoad();
    }
    return claimed;
}

// loaded runs on the loading thread after RunLoad, whether or not the program stands. flagLoading
// is down by then, so the callback may itself request a load. If the claim or the thread start
// fails, it is not called.
int IPO::ReplaceProgram(const std::string& name, bool quiet, std::function<void()> loaded)
{
    const int claimed = ClaimReplace(name, quiet);
    if (claimed != 0) {
        return claimed;
    }
    try {
        std::thread([this, loaded = std::move(loaded)] {
            ThreadSetup::Begin("prog-load");
            RunLoad();
            // An exception that leaves a thread's function terminates the whole process, so
            // whatever the callback throws is caught and logged here.
            try {
                if (loaded) {
                    loaded();
                }
            } catch (const std::exception& e) {
                LogSingleton::instance().addFormat("IPO: after the load: %s", e.what());
            } catch (int code) {
                LogSingleton::instance().addFormat("IPO: after the load: code %d", code);
            } catch (const char* text) {
                LogSingleton::instance().addFormat("IPO: after the load: %s", text != nullptr ? text : "");
            } catch (...) {
                LogSingleton::instance().add("IPO: after the load: unknown exception");
            }
        }).detach();
    } catch (const std::system_error& e) {
        LogSingleton::instance().addFormat("IPO: could not start the loading thread: %s", e.what());
        flagLoading.store(false);
        return 2;
    }
    return 0;
}

// Builds the new list in loadingPrograms, out of sight of users of programs, and swaps it in as a
// whole once it stands. The caller must hold the claim from AcceptLoad; the flag is lowered as the
// last step.
void IPO::RunLoad()
{
    LogSingleton& log = LogSingleton::instance();
    flagLoading.store(true);
    // A top-level load replaces: it never lands behind a main program that is still in the list.
    EmptyProgramList();
    loadingPrograms.clear();
    bool stands = false;
    try {
        const int result = LoadXMLFile2(0, GetProgramToLoad(), quietLoad, -1);
        // A result of 0 is not enough: a file holding just a Header loads without error but has no
        // statements, so it does not stand.
        stands = result >= 0 && !loadingPrograms.empty() && !loadingPrograms[0].commands.empty();
    } catch (const char* text) {
        log.add(" ");
        log.addFormat("Exception while loading program: %s", text != nullptr ? text : "");
        log.add(" ");
    } catch (const std::exception& e) {
        log.add(" ");
        log.addFormat("Exception while loading program: %s", e.what());
        log.add(" ");
    } catch (...) {
        log.add(" ");
        log.add("Exception while loading program: unknown");
        log.add(" ");
    }

    // Takes over the list that is no longer needed. It is declared outside the locked block, so
    // the statements are destroyed after programsMutex is free and nobody waits for that.
    std::vector<RobotProgram> released;
    if (stands) {
        std::lock_guard<std::mutex> lock(programsMutex);
        released.swap(programs);
        programs.swap(loadingPrograms);
        // Reset under the same lock as the swap, so a reader holding the lock does not combine an
        // index into the old list with the new one.
        currentCommand.store(-1);
        activeProgram.store(0);
    } else {
        released.swap(loadingPrograms);
    }
    loadingPrograms.clear();
    released.clear();
    // Emptied before the flag goes down: a load or start accepted after it is never wiped.
    if (!stands) {
        DeleteAll();
    }
    flagLoading.store(false);
}

// Reads one file and appends its record to loadingPrograms, calling itself through LoadElements
// and LoadSubProgram for sub-programs. Returns 0 on success, -3 after a standard exception and -4
// after a thrown int. callerIndex is -1 for the main program.
int IPO::LoadXMLFile2(int programIndex, const std::string& name, bool quiet, int callerIndex)
{
    LogSingleton& log = LogSingleton::instance();
    try {
        // AcceptLoad does not test the length, so a main program name that is too short is also
        // refused here.
        if (TooShortForAProgram(name)) {
            log.addError(ipoName + " - Empty filename to load!");
            DisplayMessages::instance().DisplayAndServerSetMessage(ipoName + " - Empty filename to load!");
            throw std::runtime_error("Empty filename!");
        }
        std::string path;
        // Always throws, so the code after a call to it can count on a valid path.
        auto refuse = [&]() {
            log.addError(ipoName + " - Program name not allowed: " + name);
            DisplayMessages::instance().DisplayAndServerSetMessage(ipoName + " - Program name not allowed: " + name);
            throw std::runtime_error("Program " + name + " not allowed!");
        };
        // Sub-programs come here straight from their statement: the same name rules as a program.
        if (HasBlank(name) || !Filesystem::ConfinedPath(ProgramsDirectory(), name, &path)) {
            refuse();
        }
        log.add(" ");
        log.add(Formatted(512, "%s: Starting to read program from %s", ipoName.c_str(), path.c_str()));

        std::string text;
        {
            // A link at the file's own name could lead anywhere: never followed.
            int error = 0;
            std::FILE* file = Filesystem::OpenRegularFile(path, &error, false);
            // ELOOP is how the refused link is reported. It gets the "not allowed" message instead
            // of the misleading "not found".
            if (file == nullptr && error == ELOOP) {
                refuse();
            }
            if (file == nullptr) {
                log.addError(ipoName + " - Program not found: " + name);
                DisplayMessages::instance().DisplayAndServerSetMessage(ipoName + " - Program not found: " + name);
                throw std::runtime_error("Program " + name + " not found!");
            }
            char chunk[4096];
            std::size_t got = 0;
            // Appends by length until fread returns 0: a file of 5000 bytes arrives as 4096 and
            // then 904. A read that yields nothing at all is treated as an empty file below.
            while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
                text.append(chunk, got);
            }
            std::fclose(file);
            if (text.empty()) {
                log.addError("File empty: " + name);
                DisplayMessages::instance().DisplayAndServerSetMessage("File empty: " + name);
                throw std::runtime_error("Program file " + name + " empty!!");
            }
        }

        // The document owns all elements, so the element pointers passed on are valid only until
        // this function returns.
        tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
        if (document.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
            log.add("XML parsing failed! ");
            DisplayMessages::instance().DisplayAndServerSetMessage("XML parsing failed! ");
            throw std::runtime_error("XML parsing failed!");
        }

        // The record joins the list before its statements are read. Sub statements can then find
        // their callers by index and name while the file is still being loaded.
        RobotProgram record(name);
        if (callerIndex >= 0) {
            record.AddAncestor(callerIndex);
        }
        loadingPrograms.push_back(std::move(record));
        // Equal to programIndex in both ways this is called: the main program is 0 in an emptied
        // list, and a sub-program is given the list size just before the push.
        const int k0 = static_cast<int>(loadingPrograms.size()) - 1;

        tinyxml2::XMLElement* root = document.FirstChildElement("Program");
        tinyxml2::XMLElement* first = root != nullptr ? root->FirstChildElement() : nullptr;
        if (first == nullptr) {
            throw std::runtime_error("No entries in program");
        }
        LoadElements(programIndex, k0, first, quiet);

        // Taken only after LoadElements, because nested loads grow the vector and may move its
        // records. An earlier reference could dangle.
        const RobotProgram& loaded = loadingPrograms[static_cast<std::size_t>(k0)];
        const int count = static_cast<int>(loaded.commands.size());
        // Sub-programs pass through here as well, but they finish before their caller does. The
        // main program therefore writes last, and its count and name remain.
        loadedCommandCount.store(count);
        SetLoadedProgramName(loaded.name);
        log.add(Formatted(1024, "%s: Program: %s (%d of %d) with %d points", ipoName.c_str(), loaded.name.c_str(),
                          k0, static_cast<int>(loadingPrograms.size()), count));
        log.add(" ");
        if (ipoType == IpoTypeMotion) {
            DisplayMessages::instance().DisplayAndServerSetMessage(
                Formatted(1024, "Program loaded: %s", loaded.name.c_str()));
        }
        return 0;
    } catch (const std::exception& e) {
        log.add("Could not parse program " + name + ": " + e.what());
        DisplayMessages::instance().DisplayAndServerSetMessage("Error in Loading");
        // Before the record was appended, as with a missing file, the index has no entry and no
        // event is sent. Otherwise the event carries the number of statements read so far. A
        // failing sub-program makes its caller fail too, so each level with a record reports once.
        if (programIndex >= 0 && static_cast<std::size_t>(programIndex) < loadingPrograms.size() &&
            eventCallback != nullptr) {
            const int held = static_cast<int>(loadingPrograms[static_cast<std::size_t>(programIndex)].commands.size());
            SendKVTServerCallback(KVTEventExecError, held, programIndex, e.what());
        }
        return -3;
    } catch (int) {
        log.addError("defective xml file");
        return -4;
    }
}

// Applies the settings a statement class asks for in its flags. It runs after ReadXML because the
// velocity cap has to act on the value from the file.
void IPO::SetUpStatement(Command& command, unsigned loaderSets)
{
    // The flag and the class must agree: a class that asks for offsets but is none of the three
    // known to BindOffsets ends the load.
    if ((loaderSets & Command::SetsOffsets) != 0 && !BindOffsets(command, jointOffset, cartesianOffset)) {
        throw std::runtime_error("Statement " + command.className + " takes no program offsets");
    }
    if ((loaderSets & Command::UsesPlugins) != 0) {
        flagUsesPlugins.store(true);
        // Here on the loading thread, so a start requested from the control cycle finds the worker running.
        if (plugins != nullptr) {
            plugins->StartWorker();
        }
    }
    // Only lowers the value: with a maximum of 500, a velocity of 800 becomes 500 and 300 stays.
    if ((loaderSets & Command::CapsVelocity) != 0 && command.vel > cartesianMaxVelocity) {
        command.vel = static_cast<float>(cartesianMaxVelocity);
    }
}

namespace {

std::runtime_error UnknownStatement(const std::string& elementName)
{
    // The element name comes from the file and can have any length. The buffer limits the message
    // to 255 characters.
    return std::runtime_error(Formatted(256, "Unknown command '%s' in program", elementName.c_str()));
}

// Links the statements of one program to their successors as its blocks open and close.
class BlockLinker {
public:
    BlockLinker(std::vector<RobotProgram>& programs, int k0) : programs_(programs), k0_(k0)
    {
        // A starting entry, so that the first statement finds something to pop like each later
        // one.
        links_.pending.emplace_back(0, 0);
    }

    static bool OpensBlock(const std::string& name) { return name == "Loop" || name == "Matrix" || name == "If"; }

    // Else, EndIf, EndLoop and MatrixEnd close what their block opened; false for any other element.
    bool CloseBlock(const std::string& name)
    {
        // End elements create no statement and take no index: Loop, Joint, EndLoop gives just the
        // statements 0 and 1.
        if (name == "Else") {
            CloseElse();
        } else if (name == "EndIf") {
            CloseIf();
        } else if (name == "EndLoop" || name == "MatrixEnd") {
            CloseLoop(name == "EndLoop");
        } else {
            return false;
        }
        return true;
    }

    // A statement that opens no block: the successor waiting for one is it.
    void Append(const std::shared_ptr<Command>& command)
    {
        const int k = Push(command);
        std::pair<int, int> pair = links_.Pop();
        // The first statement pops the starting entry (0, 0), and linking that would make
        // statement 0 its own successor. Each later statement is linked: statement 1 pops (0, 0)
        // and sets the successor of 0 to 1.
        if (!(pair.second == 0 && k == 0)) {
            Link(pair, k);
        }
        command->predecessor = pair.first;
        links_.pending.emplace_back(k, 0);
    }

    // Loop, Matrix or If: linked as a statement, its block's slots wait for the statements inside.
    void AppendOpener(const std::shared_ptr<Command>& command, const std::string& name)
    {
        const int k = Push(command);
        const bool opensIf = name == "If";
        if (name == "Loop") {
            // A branch that points at its own opener stands for an empty block. The first
            // statement inside overwrites it.
            command->successor2 = k;
            links_.loops.push_back(0);
        } else if (name == "Matrix") {
            links_.matrices.push_back(0);
        } else {
            command->successor2 = k;
            command->successor3 = k;
            links_.ifs.push_back(0);
        }
        // An opener at index 0 has no statement before it, so the starting entry simply stays at
        // the bottom of the stack.
        if (k > 0) {
            std::pair<int, int> pair = links_.Pop();
            Link(pair, k);
            command->predecessor = pair.first;
        }
        // Pushed in reverse order of use. For an If at 1 the stack is (1,0), (1,2), (1,1): the
        // next statement fills successor2, the first one after Else fills successor3, and the one
        // after EndIf fills successor.
        links_.pending.emplace_back(k, 0);
        if (opensIf) {
            links_.pending.emplace_back(k, 2);
        }
        links_.pending.emplace_back(k, 1);
    }

    void CheckAllClosed() const
    {
        // Each block end removed its entry, so a remaining one belongs to a block that was never
        // closed. This can be told only after the last element.
        if (!links_.loops.empty()) {
            throw std::runtime_error("Nr of Loop and EndLoop do not fit!");
        }
        if (!links_.ifs.empty()) {
            throw std::runtime_error("Nr of If and EndIf do not fit!");
        }
    }

private:
    // Sub-program loads append to the list and may move its records: always address by index.
    std::vector<std::shared_ptr<Command>>& Statements() { return programs_[static_cast<std::size_t>(k0_)].commands; }

    Command& At(int index)
    {
        // Indexes come from the stack, which a badly nested file can leave in an unexpected state.
        // The check turns that into a refused file instead of an access outside the list.
        if (index < 0 || static_cast<std::size_t>(index) >= Statements().size()) {
            throw std::runtime_error(nestingFailure);
        }
        return *Statements()[static_cast<std::size_t>(index)];
    }

    void Link(std::pair<int, int> pair, int target) { Slot(At(pair.first), pair.second) = target; }

    // The index is also noted in open_, as each new statement starts out as a candidate for
    // LastOpen.
    int Push(const std::shared_ptr<Command>& command)
    {
        Statements().push_back(command);
        const int k = static_cast<int>(Statements().size()) - 1;
        open_.push_back(k);
        return k;
    }

    // -2 marks a successor that is not linked yet. The statement found stays in open_ and drops
    // out in a later call once it is linked. Returns -1 when none is open.
    int LastOpen()
    {
        while (!open_.empty() && At(open_.back()).successor != -2) {
            open_.pop_back();
        }
        return open_.empty() ? -1 : open_.back();
    }

    void LastSuccessorTo(int target)
    {
        // Needed when the popped entry named a branch slot, as in an empty block: the newest
        // statement's own successor can then still be open.
        if (!Statements().empty() && Statements().back()->successor == -2) {
            Statements().back()->successor = target;
        }
    }

    // The statement waiting longest inside the block continues at the block's opener.
    int LinkToOpener()
    {
        // With an If at 1 and its last inner statement at 2, the stack ends in (1,2), (2,0). The
        // pop gives (2,0), the top then names 1, and the successor of 2 becomes 1.
        std::pair<int, int> pair = links_.Pop();
        const int t = links_.TopIndex();
        Link(pair, t);
        LastSuccessorTo(t);
        return t;
    }

    void CloseElse()
    {
        if (links_.ifs.empty()) {
            throw std::runtime_error("Else without If!");
        }
        // Tells CloseIf that the Else slot is already used. The call below ends the first branch
        // and leaves (opener, 2) on top for the next statement.
        links_.ifs.back() = 1;
        LinkToOpener();
    }

    void CloseIf()
    {
        if (links_.ifs.empty()) {
            throw std::runtime_error("EndIf without If!");
        }
        const int hadElse = links_.ifs.back();
        links_.ifs.pop_back();
        // Without an Else two entries lie above (opener, 0): the end of the branch and the unused
        // slot 2. The extra call takes the first, and the one below then points successor3 at the
        // opener itself. With an Else only the end of the second branch is left.
        if (hadElse == 0) {
            LinkToOpener();
        }
        const int t = LinkToOpener();
        Command& opener = At(t);
        // A branch that is still open leads back to the opener, the same form an empty branch has.
        if (opener.successor2 == -2) {
            opener.successor2 = t;
        }
        if (opener.successor3 == -2) {
            opener.successor3 = t;
        }
    }

    void CloseLoop(bool loop)
    {
        // Loop and Matrix differ only in the stack they use and in the error text. Separate stacks
        // let an EndLoop without an open Loop be refused even inside a Matrix.
        std::vector<int>& blocks = loop ? links_.loops : links_.matrices;
        if (blocks.empty()) {
            throw std::runtime_error(loop ? "EndLoop without Loop!" : "MatrixEnd without Matrix!");
        }
        blocks.pop_back();
        // Drops the entry waiting at the end of the body. The opener's (t, 0) is then on top and
        // stays there for the statement after the block.
        links_.Pop();
        const int t = links_.TopIndex();
        const int last = LastOpen();
        // The last open statement jumps back to the opener. With an inner loop at 2 whose body is
        // 3, statement 3 is already linked to 2, so the search skips it and links 2 to the outer
        // opener.
        if (last >= 0) {
            At(last).successor = t;
        }
        // AppendOpener does not preset this slot for a Matrix, so an empty one gets its link to
        // itself here.
        if (At(t).successor2 == -2) {
            At(t).successor2 = t;
        }
    }

    std::vector<RobotProgram>& programs_;
    const int k0_;
    LinkState links_;
    // Statements whose successor may still be open, in index order. A successor once set is never
    // opened again, so the last open one is found by dropping closed ones from the back: each
    // statement is dropped at most once, which keeps the linking linear in the statement count.
    std::vector<int> open_;
};

} // namespace

std::shared_ptr<Command> IPO::ReadStatement(tinyxml2::XMLElement* element, const std::string& elementName,
                                            bool quiet, unsigned* loaderSets)
{
    // Without a lookup function each name counts as unknown and the load is refused.
    const Command::StatementClass* row = statementLookup != nullptr ? statementLookup(elementName) : nullptr;
    if (row == nullptr) {
        throw UnknownStatement(elementName);
    }
    std::shared_ptr<Command> command = row->create();
    if (!command) {
        throw UnknownStatement(elementName);
    }
    // Joint counts, maxima and an early context are set before ReadXML so that they are available
    // while the element is read. The program memory is set only afterwards. readOk is not judged
    // here; LoadElements does that.
    command->nrRobotJoints = GetNrRobotJoints();
    command->nrExternalJoints = GetNrExternalJoints();
    if ((row->loaderSets & Command::SetsJointMaxima) != 0) {
        command->InitJointMaxVelocities(jointMaxVelocity);
    }
    if ((row->loaderSets & Command::SetsContextBeforeRead) != 0) {
        command->context = this;
    }
    command->ReadXML(element, quiet);
    command->programMemory = programMemory;
    if ((row->loaderSets & Command::SetsContextAfterRead) != 0) {
        command->context = this;
    }
    SetUpStatement(*command, row->loaderSets);
    *loaderSets = row->loaderSets;
    return command;
}

void IPO::LoadElements(int programIndex, int k0, tinyxml2::XMLElement* first, bool quiet)
{
    LogSingleton& log = LogSingleton::instance();
    // The linker gets the index k0, not the record, because loading sub-programs grows the list
    // during this loop.
    BlockLinker linker(loadingPrograms, k0);
    for (tinyxml2::XMLElement* element = first; element != nullptr; element = element->NextSiblingElement()) {
        const std::string elementName = element->Name() != nullptr ? element->Name() : "";
        // A header is not a statement and takes no index. A mismatch found in it throws and ends
        // the load.
        if (elementName == "Header") {
            CheckHeaderConsistency(element, quiet);
            continue;
        }
        if (linker.CloseBlock(elementName)) {
            if (!quiet) {
                log.add("          " + elementName);
            }
            continue;
        }
        unsigned loaderSets = 0;
        std::shared_ptr<Command> command = ReadStatement(element, elementName, quiet, &loaderSets);
        // The sub-program is loaded completely before its calling statement is appended. If that
        // load fails, the caller's list does not contain the statement.
        if ((loaderSets & Command::LoadsSubProgram) != 0) {
            LoadSubProgram(programIndex, k0, *command, quiet);
            linker.Append(command);
            if (!command->readOk) {
                throw UnknownStatement(elementName);
            }
            continue;
        }
        if (!command->readOk) {
            throw UnknownStatement(elementName);
        }
        if (BlockLinker::OpensBlock(elementName)) {
            linker.AppendOpener(command, elementName);
        } else {
            linker.Append(command);
        }
    }
    linker.CheckAllClosed();
}

// Connects a Sub statement to its program: a file already in the list is shared, another one is
// loaded now. Each failure throws, which makes the calling program's load fail as well.
void IPO::LoadSubProgram(int programIndex, int k0, Command& sub, bool quiet)
{
    CommandSub& call = AsSub(sub);
    const std::string file = call.fileName;
    // Has to come before the search by name. A caller's record is already in the list, so the
    // search would find it and accept a program that calls back into itself.
    if (loadingPrograms[static_cast<std::size_t>(k0)].IsAncestor(file, loadingPrograms)) {
        throw std::runtime_error("Sub program loop");
    }
    if (static_cast<int>(loadingPrograms.size()) > maxNumberOfPrograms) {
        throw std::runtime_error("Max number of programs reached");
    }
    int found = -1;
    for (std::size_t i = 0; i < loadingPrograms.size(); ++i) {
        if (loadingPrograms[i].name == file) {
            found = static_cast<int>(i);
            break;
        }
    }
    if (found >= 0) {
        // A program called from several places is kept once, so it collects an ancestor for each
        // caller. Later loop checks need all of them.
        loadingPrograms[static_cast<std::size_t>(found)].AddAncestor(programIndex);
    } else {
        // Predicts the index: LoadXMLFile2 appends its record before it reads any nested program.
        // With only the main program loaded the size is 1, so this one gets 1 and a program it
        // calls gets 2.
        found = static_cast<int>(loadingPrograms.size());
        if (LoadXMLFile2(found, file, quiet, k0) != 0) {
            throw std::logic_error("Loading sub program failed");
        }
    }
    if (programIndex < 0 || static_cast<std::size_t>(programIndex) >= loadingPrograms.size() ||
        static_cast<std::size_t>(found) >= loadingPrograms.size()) {
        throw std::runtime_error("Loading sub program failed");
    }
    // A file with nothing but a Header loads successfully, but a call to it would have no
    // statement to run.
    if (loadingPrograms[static_cast<std::size_t>(found)].commands.empty()) {
        throw std::runtime_error("No commands in sub program");
    }
    call.programMemory = programMemory;
    // The index stays valid after the load, because RunLoad swaps in the whole list without
    // reordering it.
    call.programIndex = found;
}

// Returns 8 when the check is switched off and 0 when it passed or had nothing to compare. A
// mismatch throws. quiet silences log lines, not the comparison or the messages to the user.
int IPO::CheckHeaderConsistency(tinyxml2::XMLElement* header, bool quiet)
{
    LogSingleton& log = LogSingleton::instance();
    if (flagIgnoreConsistencyCheck.load()) {
        log.add("IPO.LoadProgram: Consistency check skipped (flagIgnoreConsistencyCheck in project file is set to true)");
        return 8;
    }
    const int ownVersion = ControllerSettings::instance().get_softwareVersionMajor();
    // Starts as the controller's own version, so a header that names none, or one in another
    // format, counts as matching.
    int version = ownVersion;
    std::string name, type, gripper, software;
    if (const char* text = header->Attribute("Software")) {
        software = text;
        const std::size_t at = software.find("V348-");
        if (at != std::string::npos) {
            int parsed = 0;
            // Reads the digits up to the next other character: "V348-12-003" gives 12. Text that
            // is no number is logged and the preset version stays.
            if (std::sscanf(software.c_str() + at, "V348-%d", &parsed) == 1) {
                version = parsed;
            } else {
                log.addError("Could not parse software version number in program");
            }
        }
    }
    // Without a robot type the function leaves here, before the version and the configuration are
    // compared.
    if (header->Attribute("RobotType") == nullptr) {
        if (!quiet) {
            log.add("Information on robot name/type/gripper not found, skipping consistency check.");
            log.add(" ");
        }
        return 0;
    }
    type = header->Attribute("RobotType");
    if (const char* text = header->Attribute("RobotName")) {
        name = text;
    }
    if (const char* text = header->Attribute("GripperType")) {
        gripper = text;
    }
    // -1 stands for a setting the header does not give. The comparison below then leaves the
    // velocity out.
    const int velocity = DataTypes::XmlNumberOr(header, "VelocitySetting", -1);

    const std::string ownName = ControllerSettings::instance().get_robotName();
    const std::string ownType =
        DataTypes::StringHelper::SplitGetLast(ControllerSettings::instance().get_robotType(), "/");
    const std::string ownGripper = ControllerSettings::instance().get_robotGripper();
    if (!quiet) {
        log.add(" ");
        log.add("IPO.LoadProgram: Consistency check:");
        log.add(Formatted(1024,
                          "System:   Robot Name=\"%s\"  type=\"%s\" gripper=\"%s\" velocitySetting=\"%d\" sw version=\"V617-%d-xxx\"",
                          ownName.c_str(), ownType.c_str(), ownGripper.c_str(), velocitySetting, ownVersion));
        log.add(Formatted(1024,
                          "Program:  Robot Name=\"%s\"  type=\"%s\" gripper=\"%s\" velocitySetting=\"%d\" sw version=\"%s\"",
                          name.c_str(), type.c_str(), gripper.c_str(), velocity, software.c_str()));
        log.add(" ");
    }
    if (version != ownVersion) {
        DisplayMessages::instance().DisplayAndServerSetMessage("Error: wrong program version");
        throw std::runtime_error("Version check failed: program was created with too old or new version of Quillo/Omvi");
    }
    // The texts must match exactly, and an attribute missing from the header is compared as an
    // empty text. A given velocity must equal the current setting: 50 against 40 is refused.
    if (name == ownName && type == ownType && gripper == ownGripper && (velocity < 0 || velocity == velocitySetting)) {
        if (!quiet) {
            log.add("Consistency verified.");
            log.add(" ");
        }
        return 0;
    }
    DisplayMessages::instance().DisplayAndServerSetMessage("Error: prog uses wrong config");
    // LoadXMLFile2 catches this and returns -3, so a program for another configuration is not
    // swapped in.
    throw std::runtime_error("Consistency check failed: program uses different robot or gripper!");
}
