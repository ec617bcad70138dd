/*
 * Keeps the program variables and position matrices behind one mutex and converts positions
 * between joint and Cartesian form. Records in the list are shared as const: a setter builds a new
 * record and puts it in the old one's place, so a reader that holds the earlier pointer keeps an
 * unchanged snapshot. Conversions run with the mutex held because they share one kinematic.
 * Setters given Cartesian values first copy the commanded joints under the robot state's own lock
 * and release it before taking the mutex. The change hook is copied under the mutex and called
 * after its release.
 */
#include "programs/ProgramMemory.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "foundation/LogSingleton.h"
#include "foundation/SystemCounters.h"
#include "kinematics/RobotKinematic.h"

namespace Programs {

namespace {

// Blocks of the stored records' one size, kept for reuse: the control cycle replaces "#position"
// every period, and a record from the heap each time would allocate in the period. A block comes
// back only when the last holder of its record lets go, so no reader ever sees a record change.
class RecordBlocks {
public:
    static RecordBlocks& Instance()
    {
        // Never destroyed: records may outlive every static.
        static RecordBlocks* blocks = new RecordBlocks();
        return *blocks;
    }
    // A kept block is handed out only for exactly the recorded size; any other request goes to the
    // heap, after the pool's lock has been released.
    void* Take(std::size_t size)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (size == size_ && !free_.empty()) {
                void* block = free_.back();
                free_.pop_back();
                return block;
            }
        }
        return ::operator new(size);
    }
    void Give(void* block, std::size_t size)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The first block returned fixes the size the pool serves for the rest of the run.
            // Later blocks of another size go back to the heap, as does any block that arrives
            // while eight are already waiting.
            if (size_ == 0)
                size_ = size;
            if (size == size_ && free_.size() < kept) {
                free_.push_back(block);
                return;
            }
        }
        ::operator delete(block);
    }

private:
    static constexpr std::size_t kept = 8;
    // Reserving the full capacity here means that push_back in Give never has to allocate, so
    // returning a block cannot fail for lack of memory.
    RecordBlocks() { free_.reserve(kept); }
    std::mutex mutex_;
    std::size_t size_ = 0;
    std::vector<void*> free_;
};

// Lets std::allocate_shared draw from RecordBlocks. The library rebinds it to its own type, which
// holds the reference count and the record together, so the size the pool sees is larger than a
// MemoryPosition. The allocator has no state: any instance may free what another one allocated,
// hence the comparison that is always true.
template <typename T>
struct RecordAllocator {
    using value_type = T;
    RecordAllocator() = default;
    template <typename U>
    RecordAllocator(const RecordAllocator<U>&)
    {
    }
    T* allocate(std::size_t n) { return static_cast<T*>(RecordBlocks::Instance().Take(n * sizeof(T))); }
    void deallocate(T* block, std::size_t n) { RecordBlocks::Instance().Give(block, n * sizeof(T)); }
    template <typename U>
    bool operator==(const RecordAllocator<U>&) const
    {
        return true;
    }
    template <typename U>
    bool operator!=(const RecordAllocator<U>&) const
    {
        return false;
    }
};

std::shared_ptr<MemoryPosition> NewRecord(const MemoryPosition& from)
{
    return std::allocate_shared<MemoryPosition>(RecordAllocator<MemoryPosition>(), from);
}

// These names must stay in lower case: OnPoseChanged and WritePartsCounter compare them directly
// with lower-cased names and do not convert them first.
const char* const positionName = "#position";
const char* const programRunningName = "#programrunning";
const char* const logicProgramRunningName = "#logicprogramrunning";
const char* const partsGoodName = "#parts-good";
const char* const partsBadName = "#parts-bad";

// Uses the 0.01 tolerance of MemoryPosition's comparison: going from 1.000 to 1.005 is no change,
// going from 1.00 to 1.02 is one.
bool Differs(double a, double b)
{
    return std::fabs(a - b) > 0.01;
}

std::string ModbusName(const char* prefix, int n)
{
    return prefix + std::to_string(n);
}

// Runs one conversion; true when the kinematic gave up with an error code, a standard exception
// or a text. Whatever the conversion had not yet written stays as it was.
template <typename Conversion>
bool KinematicFails(Conversion&& conversion)
{
    try {
        conversion();
    } catch (int) {
        return true;
    } catch (const std::exception&) {
        return true;
    } catch (const char*) {
        return true;
    }
    return false;
}

} // namespace

// Clear makes the same two calls, so a new memory and a cleared one both offer the full set of
// system and Modbus variables.
ProgramMemory::ProgramMemory()
{
    CreateSystemVariables();
    CreateModbusVariables();
}

void ProgramMemory::SetKinematic(RobotKinematic* newKinematic)
{
    // Conversions hold this mutex while they use the kinematic, so the exchange waits until a
    // running one has finished.
    std::lock_guard<std::mutex> lock(mutex);
    kinematic = newKinematic;
}

void ProgramMemory::SetRobotState(const DataTypes::RobotState* state, std::mutex* stateLock)
{
    // The lock first, so that a reader that sees the state also sees its lock.
    robotStateLock.store(stateLock);
    robotState.store(state);
}

void ProgramMemory::SetVariableChangedHook(VariableChangedHook hook)
{
    std::lock_guard<std::mutex> lock(mutex);
    variableChangedHook = std::move(hook);
}

// ---- lookups ----

int ProgramMemory::IndexOfLocked(const std::string& lowerName) const
{
    // The caller holds the mutex and passes a name already in lower case. The index is valid only
    // until the mutex is released, because Clear may shorten the list.
    for (size_t i = 0; i < variables.size(); ++i) {
        if (variables[i]->name == lowerName)
            return static_cast<int>(i);
    }
    return -1;
}

bool ProgramMemory::HasVariable(const std::string& name) const
{
    const std::string lower = ToLowerCase(name);
    std::lock_guard<std::mutex> lock(mutex);
    return IndexOfLocked(lower) >= 0;
}

std::shared_ptr<const MemoryPosition> ProgramMemory::Get(const std::string& name) const
{
    const std::string lower = ToLowerCase(name);
    std::lock_guard<std::mutex> lock(mutex);
    const int index = IndexOfLocked(lower);
    // The caller shares ownership of the record, which therefore outlives a later replacement or
    // Clear but does not follow new values. A missing name gives a null pointer.
    return index < 0 ? nullptr : variables[static_cast<size_t>(index)];
}

MemoryPosition ProgramMemory::GetVariable(const std::string& name) const
{
    const std::string lower = ToLowerCase(name);
    {
        std::lock_guard<std::mutex> lock(mutex);
        const int index = IndexOfLocked(lower);
        // The copy is made while the lock is still held. A missing name throws below, where Get
        // returns null and GetVariableType returns typeNone.
        if (index >= 0)
            return *variables[static_cast<size_t>(index)];
    }
    throw std::runtime_error("Variable " + name + " is not defined");
}

int ProgramMemory::GetVariableType(const std::string& name) const
{
    const std::string lower = ToLowerCase(name);
    std::lock_guard<std::mutex> lock(mutex);
    const int index = IndexOfLocked(lower);
    return index < 0 ? MemoryPosition::typeNone : variables[static_cast<size_t>(index)]->type;
}

std::vector<std::string> ProgramMemory::GetVariableNames() const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> names;
    names.reserve(variables.size());
    for (const auto& v : variables)
        names.push_back(v->name);
    return names;
}

int ProgramMemory::GetVariableCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(variables.size());
}

// ---- setters ----

ProgramMemory::Seed ProgramMemory::TakeSeed() const
{
    Seed seed;
    // Read in the reverse order of SetRobotState: the state first, then its lock. Whoever sees the
    // state is then sure to see the lock stored before it. Without a state the seed stays invalid,
    // and ToJointLocked falls back to the record's own joints.
    const DataTypes::RobotState* state = robotState.load();
    if (state == nullptr)
        return seed;
    std::mutex* stateLock = robotStateLock.load();
    // Stays empty when no lock was supplied; the joints are then copied without locking.
    std::unique_lock<std::mutex> lock;
    if (stateLock != nullptr)
        lock = std::unique_lock<std::mutex>(*stateLock);
    for (int i = 0; i < 9; ++i)
        seed.joints[i] = state->jointSetpoints[i];
    seed.valid = true;
    return seed;
}

bool ProgramMemory::SetVariable(const MemoryPosition& variable, StoreContentType content)
{
    // The seed is copied before the memory's mutex is taken: the two locks never nest.
    const Seed seed = content == StoreContentType::CartesianGiven ? TakeSeed() : Seed();

    // Allocating and copying happen before the mutex is taken, which keeps the locked section
    // short.
    auto record = NewRecord(variable);
    record->name = ToLowerCase(variable.name);  // also for a record whose name was set directly
    bool changed = false;
    bool existed = false;
    VariableChangedHook hook;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const int index = IndexOfLocked(record->name);
        if (index >= 0) {
            const auto& stored = variables[static_cast<size_t>(index)];
            // Compared before any conversion, and this comparison ignores joint values. When
            // joints are given, a difference in them shows only through the pose or angles that
            // ToCartesianLocked derives.
            changed = !(*stored == *record);
            // The stored flag wins over the one passed in: overwriting a static variable does not
            // expose it to Clear, and overwriting an ordinary one does not protect it.
            record->isStatic = stored->isStatic;
            existed = true;
        } else {
            changed = true;
        }
        // The conversion has to stand to the left of the "or". On the right it would be skipped
        // whenever changed is already true, and the record would be stored with a pose that does
        // not belong to its joints.
        if (content == StoreContentType::JointsGiven)
            changed = ToCartesianLocked(*record) || changed;
        else if (content == StoreContentType::CartesianGiven)
            changed = ToJointLocked(*record, seed) || changed;
        if (index >= 0)
            variables[static_cast<size_t>(index)] = record;
        else
            variables.push_back(record);
        // Only a copy is taken here. The mutex is not recursive, so a hook called under it would
        // block forever as soon as it read a variable.
        if (changed)
            hook = variableChangedHook;
    }
    // Runs on every store, changed or not, and takes no part in the return value, which tells only
    // whether the variable existed.
    WritePartsCounter(record->name, variable.value);
    if (changed)
        Notify(hook, record);
    return existed;
}

// The frame of the three value setters: a stored record is copied, changed by update (which tells
// whether anything changed) and put in the stored one's place; a missing one is made by make when
// create is set. The hook hears of the record when create is set or it changed.
bool ProgramMemory::UpdateRecord(const std::string& name, bool create,
                                 const std::function<bool(MemoryPosition&)>& update,
                                 const std::function<std::shared_ptr<MemoryPosition>(const std::string&)>& make)
{
    const std::string lower = ToLowerCase(name);
    std::shared_ptr<const MemoryPosition> published;
    bool changed = false;
    bool existed = false;
    VariableChangedHook hook;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const int index = IndexOfLocked(lower);
        if (index >= 0) {
            // The stored record may be in a reader's hands, so a copy is changed and swapped in.
            // The old record lives on until its last holder lets go.
            auto record = std::make_shared<MemoryPosition>(*variables[static_cast<size_t>(index)]);
            // Both update and make run with the mutex held. They may use the conversions whose
            // names end in Locked, but not the public methods, which would lock again.
            changed = update(*record);
            variables[static_cast<size_t>(index)] = record;
            published = record;
            existed = true;
        } else if (create) {
            // All three setters create their records as not static, so Clear removes them.
            auto record = make(lower);
            variables.push_back(record);
            published = record;
        }
        if (published && (create || changed))
            hook = variableChangedHook;
    }
    // With create unset and no such variable, published is still null: nothing is stored, nobody
    // is told and the result is false.
    if (published && (create || changed))
        Notify(hook, published);
    return existed;
}

bool ProgramMemory::SetVariableSingle(const std::string& name, double value, bool create)
{
    return UpdateRecord(
        name, create,
        [&](MemoryPosition& record) {
            // The old value must be compared before the next line overwrites it.
            const bool changed = Differs(record.value, value);
            record.value = value;  // a position keeps its type
            return changed;
        },
        [&](const std::string& lower) { return std::make_shared<MemoryPosition>(lower, value, false); });
}

bool ProgramMemory::SetVariablePosJoint(const std::string& name, double j1, double j2, double j3, double j4,
                                        double j5, double j6, double j7, double j8, double j9, bool create)
{
    // Entries 0 to 5 are the robot's joints and 6 to 8 the external axes, the same layout the
    // condition parser reads as a1 to a6 and e1 to e3.
    const double given[9] = {j1, j2, j3, j4, j5, j6, j7, j8, j9};
    return UpdateRecord(
        name, create,
        [&](MemoryPosition& record) {
            // The type is not tested: a number receives joints and a pose and stays a number.
            bool changed = false;
            for (int i = 0; i < 9; ++i) {
                if (Differs(record.state.jointSetpoints[i], given[i]))
                    changed = true;
                record.state.jointSetpoints[i] = ToSingle(given[i]);
            }
            // The conversion comes first so that it runs even when a joint has already been found
            // to differ.
            return ToCartesianLocked(record) || changed;
        },
        [&](const std::string& lower) {
            DataTypes::RobotState state;
            for (int i = 0; i < 9; ++i)
                state.jointSetpoints[i] = ToSingle(given[i]);
            auto record = std::make_shared<MemoryPosition>(lower, state, false);
            // The result can be dropped because the hook hears of every created record anyway.
            ToCartesianLocked(*record);
            return record;
        });
}

bool ProgramMemory::SetVariablePosCart(const std::string& name, double x, double y, double z, double a, double b,
                                       double c, double e1, double e2, double e3, bool create)
{
    // Taken before UpdateRecord locks the mutex, which keeps the two locks from nesting.
    const Seed seed = TakeSeed();
    // Shared by both branches below, so a created and an updated record get the same fields. The
    // rotation is built from the angles after narrowing to float, which keeps the matrix and the
    // stored angles consistent.
    auto fill = [&](DataTypes::RobotState& state) {
        state.angleA = ToSingle(a);
        state.angleB = ToSingle(b);
        state.angleC = ToSingle(c);
        state.pose.ABCToMatrix(state.angleA, state.angleB, state.angleC);
        state.pose(0, 3) = ToSingle(x);
        state.pose(1, 3) = ToSingle(y);
        state.pose(2, 3) = ToSingle(z);
        // A pose built from X, Y, Z, A, B, C is a whole transform, also in a record that
        // started from the all-zero matrix of a fresh robot state.
        state.pose(3, 0) = 0.0f;
        state.pose(3, 1) = 0.0f;
        state.pose(3, 2) = 0.0f;
        state.pose(3, 3) = 1.0f;
        // The external axes are given, not solved for; ToJointLocked hands them to the kinematic
        // together with the pose.
        state.jointSetpoints[6] = ToSingle(e1);
        state.jointSetpoints[7] = ToSingle(e2);
        state.jointSetpoints[8] = ToSingle(e3);
    };
    return UpdateRecord(
        name, create,
        [&](MemoryPosition& record) {
            // This reference names the very state that fill overwrites, so all comparisons have to
            // be finished before fill runs.
            const DataTypes::RobotState& s = record.state;
            const bool changed = Differs(s.pose(0, 3), x) || Differs(s.pose(1, 3), y) || Differs(s.pose(2, 3), z) ||
                                 Differs(s.angleA, a) || Differs(s.angleB, b) || Differs(s.angleC, c) ||
                                 Differs(s.jointSetpoints[6], e1) || Differs(s.jointSetpoints[7], e2) ||
                                 Differs(s.jointSetpoints[8], e3);
            fill(record.state);
            return ToJointLocked(record, seed) || changed;
        },
        [&](const std::string& lower) {
            DataTypes::RobotState state;
            fill(state);
            auto record = std::make_shared<MemoryPosition>(lower, state, false);
            ToJointLocked(*record, seed);
            return record;
        });
}

// ---- conversions ----

bool ProgramMemory::ToJoint(std::shared_ptr<MemoryPosition> record)
{
    if (!record)
        return false;
    // The seed again comes before the mutex. Unlike the setters, this changes the caller's record
    // in place and does not touch the list; the mutex is needed for the kinematic.
    const Seed seed = TakeSeed();
    std::lock_guard<std::mutex> lock(mutex);
    return ToJointLocked(*record, seed);
}

bool ProgramMemory::ToCartesian(std::shared_ptr<MemoryPosition> record)
{
    if (!record)
        return false;
    std::lock_guard<std::mutex> lock(mutex);
    return ToCartesianLocked(*record);
}

bool ProgramMemory::ToJointLocked(MemoryPosition& record, const Seed& seed)
{
    // Without a kinematic the joints stay as they are and no change is reported, so positions can
    // be stored before SetKinematic is called.
    if (kinematic == nullptr)
        return false;
    float* joints = record.state.jointSetpoints;
    // Serves two purposes: the starting configuration when there is no valid seed, and the
    // reference for the comparison at the end.
    float before[9];
    for (int i = 0; i < 9; ++i)
        before[i] = joints[i];
    const bool failed = KinematicFails([&] {
        // Without a commanded state the record's own joints are the best starting configuration.
        kinematic->SetJoints(seed.valid ? seed.joints : before, false);
        // These come from the record and not from the seed, so the external axes given for this
        // position are used and not the robot's current ones.
        float external[9];
        for (int i = 0; i < 9; ++i)
            external[i] = joints[i];
        kinematic->SetPosition(record.state.pose, external);
        // Read into a local array first, so a kinematic that throws on the way leaves the record's
        // joints untouched.
        float result[9];
        kinematic->GetJoints(result);
        for (int i = 0; i < 9; ++i)
            joints[i] = result[i];
    });
    // A failure counts as a change, so the setters still call the hook for a record whose new pose
    // has no matching joints.
    if (failed)
        return true;
    for (int i = 0; i < 9; ++i) {
        if (Differs(joints[i], before[i]))
            return true;
    }
    return false;
}

bool ProgramMemory::ToCartesianLocked(MemoryPosition& record)
{
    if (kinematic == nullptr)
        return false;
    DataTypes::RobotState& state = record.state;
    // Saved because GetPosition writes straight into the record; afterwards the old values could
    // not be compared any more.
    const DataTypes::Matrix44 poseBefore = state.pose;
    const float a = state.angleA;
    const float b = state.angleB;
    const float c = state.angleC;
    const bool failed = KinematicFails([&] {
        kinematic->SetJoints(state.jointSetpoints, false);
        kinematic->GetPosition(&state);
        // The angles are derived from the new pose and must follow GetPosition, or they would
        // describe the old orientation.
        state.pose.MatrixToABC(&state.angleA, &state.angleB, &state.angleC);
    });
    // As in ToJointLocked a failure counts as a change. The state may be partly written here,
    // because the kinematic works on it directly.
    if (failed)
        return true;
    return Differs(state.angleA, a) || Differs(state.angleB, b) || Differs(state.angleC, c) ||
           state.pose != poseBefore;
}

// ---- hook and counters ----

void ProgramMemory::OnVariableChanged(std::shared_ptr<const MemoryPosition> record)
{
    // Copied under the lock and called without it, so the hook is free to use the memory and
    // SetVariableChangedHook can run at the same time.
    VariableChangedHook hook;
    {
        std::lock_guard<std::mutex> lock(mutex);
        hook = variableChangedHook;
    }
    Notify(hook, record);
}

void ProgramMemory::Notify(const VariableChangedHook& hook, const std::shared_ptr<const MemoryPosition>& record)
{
    // A memory without a hook is normal, and a null record is never passed on.
    if (hook && record)
        hook(record);
}

void ProgramMemory::WritePartsCounter(const std::string& lowerName, double value)
{
    const bool good = lowerName == partsGoodName;
    if (!good && lowerName != partsBadName)
        return;
    // Truncated toward zero; a value that is not finite or leaves the 32-bit range would
    // corrupt the counters file, so it is not written.
    if (!std::isfinite(value) || value <= static_cast<double>(INT32_MIN) - 1.0 ||
        value >= static_cast<double>(INT32_MAX) + 1.0) {
        LogSingleton::instance().addFormat("ProgramMemory: %s value %g is not a 32-bit count, counter not written",
                                           lowerName.c_str(), value);
        return;
    }
    // The limits above lie one beyond the int range because the cast drops the fraction:
    // 2147483647.9 passes and becomes 2147483647, and 2147483648.0 is refused.
    const int count = static_cast<int>(value);
    if (good)
        SystemCounters::instance().PartsGood.store(count);
    else
        SystemCounters::instance().PartsBad.store(count);
}

// ---- system and Modbus variables ----

void ProgramMemory::CreateIfMissing(const MemoryPosition& record)
{
    std::shared_ptr<const MemoryPosition> created;
    VariableChangedHook hook;
    {
        // Test and create under one lock, so a value another thread stores in between is never
        // overwritten by the initial one.
        std::lock_guard<std::mutex> lock(mutex);
        // The name is already in lower case, since the MemoryPosition constructors convert it. An
        // existing record is left alone with its value, which is why Clear can run the creation
        // again without resetting static variables.
        if (IndexOfLocked(record.name) >= 0)
            return;
        created = std::make_shared<MemoryPosition>(record);
        variables.push_back(created);
        hook = variableChangedHook;
    }
    Notify(hook, created);
}

void ProgramMemory::CreateSystemVariables()
{
    // The two parts variables start from the current counters and not from zero, so creating them
    // does not lose a count.
    const MemoryPosition records[] = {
        MemoryPosition(positionName, DataTypes::RobotState(), true),
        MemoryPosition(programRunningName, 0.0, true),
        MemoryPosition(logicProgramRunningName, 0.0, true),
        MemoryPosition(partsGoodName, static_cast<double>(SystemCounters::instance().PartsGood.load()), true),
        MemoryPosition(partsBadName, static_cast<double>(SystemCounters::instance().PartsBad.load()), true),
    };
    for (const MemoryPosition& record : records)
        CreateIfMissing(record);
}

void ProgramMemory::CreateModbusVariables()
{
    // Each row pairs a number prefix with a position prefix. Block 1 of the first row gives
    // "mb_num_w1" and "mb_pos_w1", and every block number yields four variables over both rows.
    const char* const prefixes[2][2] = {{"mb_num_w", "mb_pos_w"}, {"mb_num_r", "mb_pos_r"}};
    for (const auto& kind : prefixes) {
        for (int n = 1; n <= modbusBlocks; ++n) {
            const MemoryPosition records[] = {
                MemoryPosition(ModbusName(kind[0], n), 0.0, true),
                MemoryPosition(ModbusName(kind[1], n), DataTypes::RobotState(), true),
            };
            for (const MemoryPosition& record : records)
                CreateIfMissing(record);
        }
    }
}

void ProgramMemory::OnRunStateChanged(const char* name, bool running)
{
    const double wanted = running ? 1.0 : 0.0;
    try {
        // An unchanged state ends here, without a new record. The exact comparison is enough
        // because 0.0 and 1.0 are represented exactly.
        if (GetVariable(name).value == wanted)
            return;
    } catch (const std::exception&) {
        return;  // the variable does not exist: nothing to keep current
    }
    // Goes through SetVariable so that the hook hears of the change; the Number content type means
    // no conversion takes place.
    SetVariable(MemoryPosition(name, wanted, true), StoreContentType::Number);
}

void ProgramMemory::OnProgramRunStateChanged(bool running)
{
    OnRunStateChanged(programRunningName, running);
}

void ProgramMemory::OnLogicProgramRunStateChanged(bool running)
{
    OnRunStateChanged(logicProgramRunningName, running);
}

void ProgramMemory::OnPoseChanged(const DataTypes::RobotState& state)
{
    std::lock_guard<std::mutex> lock(mutex);
    const int index = IndexOfLocked(positionName);
    // The record is only replaced, never created here.
    if (index < 0)
        return;
    // The copy keeps name, type, value and static flag, and the state is replaced as a whole, so
    // pose and joints come from the same moment. No conversion runs and the hook is not called.
    auto record = std::make_shared<MemoryPosition>(*variables[static_cast<size_t>(index)]);
    record->state = state;
    variables[static_cast<size_t>(index)] = record;
}

void ProgramMemory::Clear()
{
    LogSingleton& log = LogSingleton::instance();
    log.add("Clearing variables...");
    int kept = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::shared_ptr<const MemoryPosition>> statics;
        for (const auto& v : variables) {
            if (v->isStatic)
                statics.push_back(v);
        }
        // Readers that still hold a removed record keep it alive; it is only gone from the list.
        variables.swap(statics);
        for (auto it = matrices.begin(); it != matrices.end();) {
            // The erase call returns the next valid iterator, so the loop advances by itself only
            // for entries that stay.
            if (it->second.isStatic)
                ++it;
            else
                it = matrices.erase(it);
        }
        kept = static_cast<int>(variables.size());
    }
    log.addFormat("ProgramMemory: %d static variables remained", kept);
    // Called after the lock is released, because CreateIfMissing takes the mutex itself. Static
    // records that remained keep their values.
    CreateSystemVariables();
    CreateModbusVariables();
}

// ---- position matrices ----

void ProgramMemory::SetMatrixDefinition(const std::string& name, const MatrixDefinition& definition, bool isStatic)
{
    const std::string lower = ToLowerCase(name);
    std::lock_guard<std::mutex> lock(mutex);
    // Creates the entry or reuses the one of that name. Here the new static flag replaces the old
    // one, unlike in SetVariable, where the stored flag wins.
    MemoryMatrix& entry = matrices[lower];
    entry.isStatic = isStatic;
    entry.definition = definition;
}

bool ProgramMemory::HasMatrixDefinition(const std::string& name) const
{
    const std::string lower = ToLowerCase(name);
    std::lock_guard<std::mutex> lock(mutex);
    return matrices.find(lower) != matrices.end();
}

MatrixDefinition ProgramMemory::GetMatrixDefinition(const std::string& name) const
{
    const std::string lower = ToLowerCase(name);
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = matrices.find(lower);
        // The definition is copied while the lock is held, so a later redefinition does not affect
        // the caller. A missing name throws.
        if (it != matrices.end())
            return it->second.definition;
    }
    throw std::runtime_error("Matrix " + name + " is not defined");
}

} // namespace Programs
