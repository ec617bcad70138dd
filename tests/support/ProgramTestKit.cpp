/*
 * Gives interpreter tests statements whose behaviour is set by XML attributes, and a path
 * generator with plain linear timing. TestStatementLookup picks the class for an element, ReadXML
 * fills its settings, Init clears its run state, and Interpolate returns -1 to stay or the index
 * to go to next. Statements that run leave their id in a process-wide list. The generator is given
 * a first statement by SetFirstCmd, turns its statements into joint targets in ComputePath, and
 * GetJointPosition then interpolates between those by time.
 */
#include "support/ProgramTestKit.h"

#include <mutex>
#include <stdexcept>

#include <tinyxml2.h>

#include "programs/StatementSupport.h"

namespace TestSupport {

namespace {

// Guards ranIds, which outlives a single test: ids pile up until ClearRan is called.
std::mutex ranMutex;
std::vector<std::string> ranIds;

template <class T>
std::shared_ptr<Command> Create()
{
    return std::make_shared<T>();
}

} // namespace

// Returns a copy made under the lock, so the caller can inspect it while statements go on running.
std::vector<std::string> Ran()
{
    std::lock_guard<std::mutex> lock(ranMutex);
    return ranIds;
}

void ClearRan()
{
    std::lock_guard<std::mutex> lock(ranMutex);
    ranIds.clear();
}

TestStatement::TestStatement()
{
    className = "TestStatement";
}

void TestStatement::ReadXML(tinyxml2::XMLElement* element, bool)
{
    id = QueryString(element, "Id", "");
    combinable = QueryBool(element, "Combinable", true);
    readOk = QueryBool(element, "Ok", true);
    throwWhat = QueryString(element, "Throw", "");
    cycles = QueryInt(element, "Cycles", 0);
    writes = QueryBool(element, "Write", false);
}

void TestStatement::WriteXML(std::ofstream* out, int number)
{
    if (writes) {
        *out << "<T Nr=\"" << number << "\" Id=\"" << id << "\"/>\n";
    }
}

void TestStatement::Init()
{
    Command::Init();
    waited = 0;
}

// With Cycles 2 the first two calls return -1 and the third records the id and leaves. The counter
// is cleared before any throw, so a later visit waits the full number again.
int TestStatement::Interpolate(int, float, DataTypes::RobotState*)
{
    if (waited < cycles) {
        ++waited;
        return -1;
    }
    waited = 0;
    {
        // Recorded before the throws below, so a statement that throws still counts as run. The
        // inner scope releases the lock first.
        std::lock_guard<std::mutex> lock(ranMutex);
        ranIds.push_back(id);
    }
    // The prefix is cut off by its length: "int:7" leaves "7" and throws the int 7.
    if (throwWhat.rfind("int:", 0) == 0) {
        throw std::stoi(throwWhat.substr(4));
    }
    if (throwWhat.rfind("text:", 0) == 0) {
        // Static because only a pointer is thrown: the characters must outlive this call. They
        // stay valid until the next "text:" throw replaces them.
        static std::string text;
        text = throwWhat.substr(5);
        throw text.c_str();
    }
    if (throwWhat.rfind("std:", 0) == 0) {
        throw std::runtime_error(throwWhat.substr(4));
    }
    return successor;
}

TestLoop::TestLoop()
{
    className = "TestLoop";
}

void TestLoop::ReadXML(tinyxml2::XMLElement* element, bool)
{
    count = QueryInt(element, "Count", 1);
}

void TestLoop::Init()
{
    Command::Init();
    remaining = -1;
}

// A negative remaining means the loop has not been entered. Count 2 returns successor2 twice, then
// successor on the third visit; a Count of 0 or less leaves at once. Setting -1 on leaving lets an
// enclosing loop run this one again in full.
int TestLoop::Interpolate(int, float, DataTypes::RobotState*)
{
    if (remaining < 0) {
        remaining = count;
    }
    if (remaining > 0) {
        --remaining;
        return successor2;
    }
    remaining = -1;
    return successor;
}

TestIf::TestIf()
{
    className = "TestIf";
}

void TestIf::ReadXML(tinyxml2::XMLElement* element, bool)
{
    condition = QueryBool(element, "Cond", true);
}

void TestIf::Init()
{
    Command::Init();
    inside = false;
}

// The flag tells the entry from the return out of the branch. It is cleared on leaving, so the
// next pass chooses a branch again.
int TestIf::Interpolate(int, float, DataTypes::RobotState*)
{
    if (!inside) {
        inside = true;
        return condition ? successor2 : successor3;
    }
    inside = false;
    return successor;
}

TestMotion::TestMotion()
{
    className = "CommandJoint";  // the interpreter checks motion statements by class name
    commandType = CommandTypeJoint;
    combinable = false;
}

void TestMotion::ReadXML(tinyxml2::XMLElement* element, bool)
{
    for (int i = 0; i < 9; ++i) {
        target[i] = QueryFloat(element, "J" + std::to_string(i + 1), 0.0f);
    }
    smooth = QueryFloat(element, "Smooth", 0.0f);
    abort = QueryBool(element, "Abort", false);
}

int TestMotion::InterpolateLogic(int, float, DataTypes::RobotState*)
{
    return abort ? successor : -1;
}

// The target is absolute, so the start state is not used; only the nine joint set-points of
// targetState are written here.
void TestMotion::GetTargetPosition(DataTypes::RobotState*, DataTypes::RobotState* targetState, float& velocity,
                                   float& percent, float& acceleration, float& smoothing)
{
    for (int i = 0; i < 9; ++i) {
        targetState->jointSetpoints[i] = target[i];
    }
    StatementSupport::HandOverMotionSettings(*this, velocity, percent, acceleration, smoothing);
}

const Command::StatementClass* TestStatementLookup(const std::string& element)
{
    // Static so that the row pointers handed out stay valid after the call. "Loop" and "Matrix"
    // share one class and differ only in element name.
    static const std::vector<Command::StatementClass> table = {
        {"T", "TestStatement", Command::SetsNothing, &Create<TestStatement>},
        {"Loop", "TestLoop", Command::SetsNothing, &Create<TestLoop>},
        {"Matrix", "TestLoop", Command::SetsNothing, &Create<TestLoop>},
        {"If", "TestIf", Command::SetsNothing, &Create<TestIf>},
        {"J", "CommandJoint", Command::SetsJointMaxima, &Create<TestMotion>},
    };
    // These rows are searched first, so they hide a real statement with the same element name.
    for (const Command::StatementClass& row : table) {
        if (element == row.element) {
            return &row;
        }
    }
    return Command::FindStatementClass(element);
}

TestPathGenerator::TestPathGenerator(int lookAheadValue, std::int64_t segment)
    : PathGenerator(lookAheadValue), segmentUs(segment)
{
}

// The wait belongs in this destructor: a path thread runs this class's ComputePath and uses its
// members, which are gone by the time the base destructor runs.
TestPathGenerator::~TestPathGenerator()
{
    WaitForPathThreads(std::chrono::milliseconds(10000));
}

// Begins a new path with a single statement. The lock is held to the end, so statement, index,
// successor and count change together. The start joints are copied, as ComputePath needs them
// later.
void TestPathGenerator::SetFirstCmd(std::shared_ptr<Command> cmd, DataTypes::RobotState* start, int index,
                                    int successor)
{
    std::unique_lock<std::mutex> lock = LockForSetUp();
    for (int i = 0; i < 9; ++i) {
        start_[i] = start->jointSetpoints[i];
    }
    commands[0] = std::move(cmd);
    commandIndices[0] = index;
    successorIndices[0] = successor;
    commandCount = 1;
}

int TestPathGenerator::ComputePath()
{
    if (onCompute) {
        onCompute();
    }
    targets_.clear();
    std::vector<int> covered;
    DataTypes::RobotState start;
    for (int i = 0; i < 9; ++i) {
        start.jointSetpoints[i] = start_[i];
    }
    // Each target becomes the start of the next statement, so the targets form one chain.
    for (int c = 0; c < commandCount; ++c) {
        DataTypes::RobotState target;
        float v = 0, p = 0, a = 0, s = 0;
        commands[static_cast<std::size_t>(c)]->GetTargetPosition(&start, &target, v, p, a, s);
        targets_.emplace_back(target.jointSetpoints, target.jointSetpoints + 9);
        covered.push_back(commandIndices[static_cast<std::size_t>(c)]);
        start = target;
    }
    paths.push_back(covered);
    pathsComputed.fetch_add(1);
    // Published only after targets_ and paths are complete.
    PublishPath();
    return 0;
}

// Returns -1 while the path is under way, or with no targets, when joints and index stay
// untouched. Once the time is past the last segment it holds the last target and returns that
// statement's successor. With 100000 us per segment, 250000 us is segment 2: halfway through a
// third statement, but past the end of a path of two.
int TestPathGenerator::GetJointPosition(std::int64_t timeUs, float* joints, int* index)
{
    const int count = static_cast<int>(targets_.size());
    if (count == 0) {
        return -1;
    }
    const std::int64_t segment = timeUs / segmentUs;
    if (segment >= count) {
        for (int i = 0; i < 9; ++i) {
            joints[i] = targets_[static_cast<std::size_t>(count - 1)][static_cast<std::size_t>(i)];
        }
        *index = commandIndices[static_cast<std::size_t>(count - 1)];
        return successorIndices[static_cast<std::size_t>(count - 1)];
    }
    const auto s = static_cast<std::size_t>(segment);
    // The exact comparison works because -999 has an exact float value. The throw comes only while
    // the time lies in that statement's own segment.
    if (targets_[s][0] == -999.0f) {
        throw thrownCode;
    }
    // The first segment starts at the saved start joints, later ones at the target before them.
    // The fraction f runs from 0 to just under 1.
    const float* from = segment == 0 ? start_ : targets_[s - 1].data();
    const float f = static_cast<float>(timeUs - segment * segmentUs) / static_cast<float>(segmentUs);
    for (int i = 0; i < 9; ++i) {
        joints[i] = from[i] + (targets_[s][static_cast<std::size_t>(i)] - from[i]) * f;
    }
    *index = commandIndices[s];
    return -1;
}

} // namespace TestSupport
