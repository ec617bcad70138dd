// Stand-in statements and a stand-in path generator, so interpreter tests do not depend on the real ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "motion/PathGenerator.h"
#include "programs/Command.h"

namespace TestSupport {

// Element "T" (or any element name the test table maps to it): a plain statement. Attributes:
// "Id" (text, recorded when it runs), "Combinable" (bool, default true), "Ok" (bool, default true:
// false leaves readOk cleared), "Throw" ("int:N", "text:..." or "std:..."), "Cycles" (int: cycles
// it stays before it finishes, default 0), "Write" (bool: writes a line "<T Nr=.../>").
class TestStatement : public Command {
public:
    TestStatement();
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    void WriteXML(std::ofstream* out, int number) override;
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    void Init() override;

    std::string id;
    std::string throwWhat;
    int cycles = 0;
    int waited = 0;
    bool writes = false;
};

// Elements "Loop" and "Matrix": run the body "Count" times, then leave through successor.
class TestLoop : public Command {
public:
    TestLoop();
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    void Init() override;
    int count = 0;
    int remaining = -1;
};

// Element "If": first visit takes the then part ("Cond" true) or the else part; the second leaves.
class TestIf : public Command {
public:
    TestIf();
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    void Init() override;
    bool condition = true;
    bool inside = false;
};

// Element "J": a joint motion to "J1".."J9" with "Smooth" (default 0); "Abort" (bool) makes its
// abort check leave at once to its successor.
class TestMotion : public Command {
public:
    TestMotion();
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    int InterpolateLogic(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    void GetTargetPosition(DataTypes::RobotState* start, DataTypes::RobotState* target, float& vel,
                           float& velPercent, float& acc, float& smooth) override;
    float target[9] = {};
    bool abort = false;
};

// The table the tests install with IPO::statementLookup: "T", "Loop", "Matrix", "If", "J", and the
// real element table for every other name.
const Command::StatementClass* TestStatementLookup(const std::string& element);

// Ids of the TestStatements that ran, in order, since the last ClearRan.
std::vector<std::string> Ran();
void ClearRan();

// Moves linearly from the start through the targets of its statements, segmentUs per statement.
// A statement whose target joint 0 is -999 makes GetJointPosition throw thrownCode there.
class TestPathGenerator : public PathGenerator {
public:
    explicit TestPathGenerator(int lookAhead, std::int64_t segmentUs = 100000);
    ~TestPathGenerator() override;

    int ComputePath() override;
    int GetJointPosition(std::int64_t timeUs, float* joints, int* index) override;
    void InitVelAcc(float*, float*, float*, double, double, double, double, double, double) override {}
    void Init(bool, int, bool) override {}
    void SetFirstCmd(std::shared_ptr<Command> cmd, DataTypes::RobotState* start, int index, int successor) override;

    std::int64_t segmentUs;
    int thrownCode = 22;
    // Called on the path thread as each computation begins (a test holds a computation there).
    std::function<void()> onCompute;
    std::atomic<int> pathsComputed{0};
    // Each path: the statement indices it covers.
    std::vector<std::vector<int>> paths;

private:
    float start_[9] = {};
    std::vector<std::vector<float>> targets_;
};

} // namespace TestSupport
