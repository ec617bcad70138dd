/*
 * Holds the shared settings behind independent guards: one mutex for the identity texts and
 * version numbers, one for the PLC channels, one for the operation modes, and an atomic for each
 * path planning value. Getters return copies, so callers work on a snapshot that later changes do
 * not reach. No method takes two of the locks, so there is no lock order to keep among them.
 */
#include "foundation/ControllerSettings.h"

ControllerSettings& ControllerSettings::instance()
{
    // The local static is built on the first call; C++ makes threads that arrive meanwhile wait
    // for that same object.
    static ControllerSettings* settings = new ControllerSettings();
    return *settings;
}

void ControllerSettings::set_softwareVersion(const std::string& text, int major, int minor)
{
    // Text and numbers change under one lock, so no getter sees a half-written text. Each getter
    // locks by itself, though, so two calls in a row may fall on either side of a change.
    std::lock_guard<std::mutex> lock(identityMutex_);
    softwareVersion_ = text;
    softwareVersionMajor_ = major;
    softwareVersionMinor_ = minor;
}

std::string ControllerSettings::get_softwareVersion() const
{
    std::lock_guard<std::mutex> lock(identityMutex_);
    return softwareVersion_;
}

int ControllerSettings::get_softwareVersionMajor() const
{
    std::lock_guard<std::mutex> lock(identityMutex_);
    return softwareVersionMajor_;
}

int ControllerSettings::get_softwareVersionMinor() const
{
    std::lock_guard<std::mutex> lock(identityMutex_);
    return softwareVersionMinor_;
}

void ControllerSettings::set_robotName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(identityMutex_);
    robotName_ = name;
}

std::string ControllerSettings::get_robotName() const
{
    std::lock_guard<std::mutex> lock(identityMutex_);
    return robotName_;
}

void ControllerSettings::set_robotType(const std::string& type)
{
    std::lock_guard<std::mutex> lock(identityMutex_);
    robotType_ = type;
}

std::string ControllerSettings::get_robotType() const
{
    std::lock_guard<std::mutex> lock(identityMutex_);
    return robotType_;
}

void ControllerSettings::set_robotGripper(const std::string& gripper)
{
    std::lock_guard<std::mutex> lock(identityMutex_);
    robotGripper_ = gripper;
}

std::string ControllerSettings::get_robotGripper() const
{
    std::lock_guard<std::mutex> lock(identityMutex_);
    return robotGripper_;
}

PLCInterfaceConfig ControllerSettings::get_plcInterface() const
{
    std::lock_guard<std::mutex> lock(plcInterfaceMutex_);
    return plcInterface_;
}

// Replaces every field. To change a few, use update_plcInterface: a get followed by a set would
// overwrite what another thread stored in between.
void ControllerSettings::set_plcInterface(const PLCInterfaceConfig& config)
{
    std::lock_guard<std::mutex> lock(plcInterfaceMutex_);
    plcInterface_ = config;
}

// Runs change while the mutex is held. It must be short and must not call the plcInterface methods
// of this object, because std::mutex cannot be locked again by its owner. It must also not be
// empty, or the call throws. If change throws, the lock is released but fields already altered
// stay altered.
void ControllerSettings::update_plcInterface(const std::function<void(PLCInterfaceConfig&)>& change)
{
    std::lock_guard<std::mutex> lock(plcInterfaceMutex_);
    change(plcInterface_);
}

void ControllerSettings::set_pathGeneratorFlagOptimize(bool optimize)
{
    pathGeneratorFlagOptimize_.store(optimize);
}

bool ControllerSettings::get_pathGeneratorFlagOptimize() const
{
    return pathGeneratorFlagOptimize_.load();
}

void ControllerSettings::set_pathGeneratorSlicingMS(int ms)
{
    // Stored as given, without a range check; until the first call readers get the default of 50.
    pathGeneratorSlicingMS_.store(ms);
}

int ControllerSettings::get_pathGeneratorSlicingMS() const
{
    return pathGeneratorSlicingMS_.load();
}

OperationModeSettings ControllerSettings::get_operationModes() const
{
    std::lock_guard<std::mutex> lock(operationModesMutex_);
    return operationModes_;
}

void ControllerSettings::set_operationModes(const OperationModeSettings& modes)
{
    std::lock_guard<std::mutex> lock(operationModesMutex_);
    operationModes_ = modes;
}

// The same rules as for update_plcInterface apply: change runs under the lock and must not call
// back into the operation mode methods.
void ControllerSettings::update_operationModes(const std::function<void(OperationModeSettings&)>& change)
{
    std::lock_guard<std::mutex> lock(operationModesMutex_);
    change(operationModes_);
}
