// The named variables and position matrices that robot programs, clients and PLCs share.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/RobotState.h"
#include "programs/MatrixDefinition.h"
#include "programs/MemoryMatrix.h"
#include "programs/MemoryPosition.h"
#include "programs/StoreContentType.h"

class RobotKinematic;

namespace Programs {

// Every operation takes the one mutex for its lookup and change (conversions included) and
// calls the change hook and writes the parts counters only after releasing it, so a hook may
// call back into the memory. Stored records are never changed once stored: every change puts a
// new record in place, so a record handed out (to the hook, or by Get) stays consistent.
class ProgramMemory {
public:
    using VariableChangedHook = std::function<void(std::shared_ptr<const MemoryPosition>)>;

    // Number of system and Modbus variables a fresh memory holds.
    static constexpr int systemVariableCount = 5;
    static constexpr int modbusVariableCount = 64;
    static constexpr int modbusBlocks = 16;

    ProgramMemory();
    virtual ~ProgramMemory() = default;
    ProgramMemory(const ProgramMemory&) = delete;
    ProgramMemory& operator=(const ProgramMemory&) = delete;

    // ---- wiring (RobotMaster::FinishInit) ----
    // The memory's own kinematic copy for conversions; not owned.
    void SetKinematic(RobotKinematic* kinematic);
    // The commanded robot state whose joints seed every pose-to-joint conversion; not owned.
    // The memory copies the joints under stateLock (when given), before it takes its own mutex,
    // so it never reads the record while the control cycle writes it.
    void SetRobotState(const DataTypes::RobotState* state, std::mutex* stateLock);
    // Installs the change hook under the mutex (threads may already be running).
    void SetVariableChangedHook(VariableChangedHook hook);

    // ---- variables ----
    bool HasVariable(const std::string& name) const;
    // The stored record, or an empty pointer.
    std::shared_ptr<const MemoryPosition> Get(const std::string& name) const;
    // A copy; throws std::runtime_error "Variable <name> is not defined" (name as passed).
    MemoryPosition GetVariable(const std::string& name) const;
    // 1 position, 2 number, 0 none.
    int GetVariableType(const std::string& name) const;
    // Names in creation order.
    std::vector<std::string> GetVariableNames() const;
    int GetVariableCount() const;

    // All setters return true when the name existed before.
    bool SetVariable(const MemoryPosition& variable, StoreContentType content);
    bool SetVariableSingle(const std::string& name, double value, bool create);
    bool SetVariablePosJoint(const std::string& name, double j1, double j2, double j3, double j4, double j5,
                             double j6, double j7, double j8, double j9, bool create);
    bool SetVariablePosCart(const std::string& name, double x, double y, double z, double a, double b, double c,
                            double e1, double e2, double e3, bool create);

    // Conversions of a record the caller holds (not a stored one), under the mutex with the
    // memory's kinematic. True when the values changed or the kinematic failed (then the values
    // it did not deliver stay). Without a kinematic nothing is converted and the result is false.
    bool ToJoint(std::shared_ptr<MemoryPosition> record);
    bool ToCartesian(std::shared_ptr<MemoryPosition> record);

    // Calls the hook, if one is set, on the caller's thread.
    void OnVariableChanged(std::shared_ptr<const MemoryPosition> record);

    // ---- system and Modbus variables ----
    void CreateSystemVariables();
    void CreateModbusVariables();
    // Keep "#programrunning" / "#logicprogramrunning" at 1 (running) or 0.
    void OnProgramRunStateChanged(bool running);
    void OnLogicProgramRunStateChanged(bool running);
    // Copies state into "#position" without calling the hook.
    void OnPoseChanged(const DataTypes::RobotState& state);
    // Drops every variable and matrix that is not static, then recreates missing system and
    // Modbus variables.
    void Clear();

    // ---- position matrices ----
    void SetMatrixDefinition(const std::string& name, const MatrixDefinition& definition, bool isStatic);
    bool HasMatrixDefinition(const std::string& name) const;
    // A copy; throws std::runtime_error "Matrix <name> is not defined" (name as passed).
    MatrixDefinition GetMatrixDefinition(const std::string& name) const;

    // Public for callers that install it before any thread runs; use SetVariableChangedHook
    // once threads run.
    VariableChangedHook variableChangedHook;

private:
    struct Seed {
        bool valid = false;
        float joints[9] = {};
    };

    // All of these expect the mutex to be held.
    int IndexOfLocked(const std::string& lowerName) const;
    bool ToJointLocked(MemoryPosition& record, const Seed& seed);
    bool ToCartesianLocked(MemoryPosition& record);

    bool UpdateRecord(const std::string& name, bool create, const std::function<bool(MemoryPosition&)>& update,
                      const std::function<std::shared_ptr<MemoryPosition>(const std::string&)>& make);
    // Stores a static system or Modbus record unless its name exists; the hook hears of it.
    void CreateIfMissing(const MemoryPosition& record);
    Seed TakeSeed() const;
    void Notify(const VariableChangedHook& hook, const std::shared_ptr<const MemoryPosition>& record);
    void WritePartsCounter(const std::string& lowerName, double value);
    void OnRunStateChanged(const char* name, bool running);

    std::vector<std::shared_ptr<const MemoryPosition>> variables;
    std::map<std::string, MemoryMatrix> matrices;
    mutable std::mutex mutex;
    RobotKinematic* kinematic = nullptr;
    // Set once at start-up, read by setters on other threads.
    std::atomic<const DataTypes::RobotState*> robotState{nullptr};
    std::atomic<std::mutex*> robotStateLock{nullptr};
};

} // namespace Programs
