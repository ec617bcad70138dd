// velnor: the controller process. Finds its data root from the working directory, opens the
// project, runs the control cycle and the main loop until SIGINT, SIGTERM or a shutdown command.
#include "cloud/MqttClient.h"
#include "core/MainLoop.h"
#include "core/OperatorCommandController.h"
#include "core/ProjectManager.h"
#include "core/RobotMaster.h"
#include "core/Shutdown.h"
#include "foundation/ControllerSettings.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "foundation/PowerOff.h"
#include "foundation/SystemCounters.h"
#include "hardware/HardwareProtocol.h"
#include "interfaces/ComServerManager.h"
#include "interfaces/ConfigTargetAdapters.h"
#include "interfaces/Display4DS.h"
#include "interfaces/KeyboardInput.h"
#include "interfaces/ModbusServer.h"
#include "interfaces/ProcessSectionOwners.h"
#include "interfaces/ServerSettings.h"
#include "vision/CameraManager.h"

#include <chrono>
#include <climits>
#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The log comes first: everything after it logs, and it outlives every thread.
LogSingleton& theLog = LogSingleton::instance();

const std::string VersionSuffix = "RC1";

// Reachable for the whole run: the keyboard thread may still read when main returns.
KeyboardInput* keys = nullptr;

// Detached loads still working on an interpreter must end before the controller goes.
void WaitForLoads(RobotMaster& rm)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (IPO* ipo : {&rm.MotionInterpreter(), &rm.LogicInterpreter(), &rm.DirectInterpreter()}) {
        while (ipo->flagLoading.load() && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

void InstallProcessHooks()
{
    // First of all: a stop signal during the start-up (the counters read, the cycle starting)
    // ends the process in order at the first pass, with status 0 and the counters saved.
    InstallStopSignalHandlers();
    PowerOff::SetPowerOffFunction([](bool writeProject) { Shutdown::PostSystemShutdown(writeProject); });
#ifdef VELNOR_POWEROFF_COMMAND
    Shutdown::SetPowerOffCommand(VELNOR_POWEROFF_COMMAND);
#endif
}

void LogStartBanner(LogSingleton& log, const std::string& version)
{
    log.add("");
    log.add("Nuvarel - Velnor");
    log.add("");
    log.add(version);
    ControllerSettings::instance().set_softwareVersion(version, softwareMajor, softwareMinor);
    ProcessHealth::instance().set_opMode(opModeNormal);
    log.add("");
    log.add("Numeric Limits on this machine:");
    log.addFormat("Type (unsigned long long):    Size %u byte     Max %llu",
                  static_cast<unsigned>(sizeof(unsigned long long)), ULLONG_MAX);
    log.addFormat("Type (long):                  Size %u byte     Max %ld", static_cast<unsigned>(sizeof(long)),
                  LONG_MAX);
    log.addFormat("Type (int):                   Size %u byte     Max %d", static_cast<unsigned>(sizeof(int)),
                  INT_MAX);
    log.add("");
    log.add("");
}

std::unique_ptr<Display4DS> ConnectDisplay(const RobotMaster& rm)
{
    // An empty port setting lets the display search its default ports.
    Display4DS::jogBias = rm.Settings().jogBias;
    auto disp = std::make_unique<Display4DS>();
    disp->robotJoints = rm.Protocol() ? rm.Protocol()->nrOfRobotJoints.load() : 0;
    std::string displayPort = rm.Settings().displayPort;
#ifdef VELNOR_NO_DISPLAY_SEARCH
    displayPort.clear();
    disp->searchPorts.clear();
#endif
    disp->Connect(displayPort);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return disp;
}

// The camera slot of the rotation: the cameras' new (or refreshed) results, then their pictures.
std::vector<std::string> CameraLines()
{
    Camera::CameraManager& cameras = Camera::CameraManager::Instance();
    std::vector<std::string> lines = cameras.GetKVTResultStrings();
    for (std::string& line : cameras.GetKVTImageStrings()) {
        lines.push_back(std::move(line));
    }
    return lines;
}

void StartModbus(Modbus::ModbusServer& modbus, const ServerSettings& servers, RobotMaster& rm, ProjectManager& pm)
{
    modbus.Configure(servers);
    modbus.Init(&rm, &pm);
    modbus.SetSoftwareInfo(softwareProduct, softwareMajor, softwareMinor);
    if (pm.modbusEnabled) {
        modbus.Start();
    }
}

void WireMainLoop(MainLoop& loop, OperatorCommandController& target, Display4DS& disp, ComServerManager& textServer)
{
    target.loop = &loop;
    // Their operator requests go through the command path, each device in its own turns.
    loop.AttachRequests(keys->requests);
    loop.AttachRequests(disp.requests);
    loop.mergedInputs.push_back(keys);
    loop.mergedInputs.push_back(&disp);
    loop.activeClient = &textServer.ActiveClient();
    // The display reads its keys before the reduced passes of modes 1 and 2 and shows the state after.
    loop.participants.push_back(&disp);
    loop.participants.push_back(&textServer.Participant());
}

// What the start-up throws ends the process as a failed pass does: a log line, then the ordered exit.
bool RunStartUp(LogSingleton& log, MainLoop& loop, const std::string& version)
{
    try {
        loop.StartAfterProject(version, [] { keys->printHelp(); });
        return true;
    } catch (const std::exception& e) {
        log.addFormat("START-UP EXCEPTION: %s", e.what());
    } catch (int code) {
        log.addFormat("START-UP EXCEPTION: code %d", code);
    } catch (const char* text) {
        log.addFormat("START-UP EXCEPTION: %s", text != nullptr ? text : "");
    } catch (...) {
        log.add("START-UP EXCEPTION: unknown");
    }
    return false;
}

void LogStopSignal(LogSingleton& log)
{
    if (stopSignal.load() == SIGINT) {
        log.add("SIGINT received.");
    } else if (stopSignal.load() == SIGTERM) {
        log.add("SIGTERM received.");
    }
    log.add("Velnor: Exiting...");
}

// The servers stop first, their threads ended, so no client reaches the controller any more;
// then the cameras, the cycle, then whatever still loads.
void StopClientsAndCycle(ComServerManager& textServer, std::unique_ptr<ConfigTargets::RestartWorker>& configWorker,
                         Modbus::ModbusServer& modbus, Cloud::MqttClient& cloud, RobotMaster& rm)
{
    textServer.Stop(std::chrono::seconds(5));
    // What a client asked for last still runs, then the servers stop.
    configWorker.reset();
    modbus.StopAndWait(std::chrono::seconds(5));
    // The updater stops reading the controller and the cameras; the settings stay for the last write.
    cloud.Stop();
    // Camera threads end before anything they log into or hand pictures to goes.
    Camera::CameraManager::Instance().Clear();
    rm.StopMainLoop();
    WaitForLoads(rm);
}

void SaveAtExit(RobotMaster& rm, ProjectManager& pm)
{
    // A change of the last seconds, still waiting for its quiet time, is not lost; nor one the
    // robot file could not take yet.
    pm.WritePendingAtExit(&rm);
    rm.UpdateConfiguration(true);
    // Counters read at start are saved, however short the run; unread ones are left alone.
    SystemCounters::instance().WriteVariablesToStorage(true);
}

void ReleaseInOrder(std::unique_ptr<ProjectManager>& pm, ProcessSectionOwners& sectionOwners,
                    std::unique_ptr<Cloud::MqttClient>& cloud, std::unique_ptr<RobotMaster>& rm)
{
    pm.reset();
    Shutdown::Init(nullptr, nullptr);
    // Publishes "Disconnected" when connected, then the library client goes.
    sectionOwners.cloudClient = nullptr;
    cloud.reset();
    rm.reset();
}

} // namespace

int main()
{
    LogSingleton& log = theLog;
    InstallProcessHooks();

    // Owned here and released before main returns, so no thread of theirs runs while statics go.
    auto rm = std::make_unique<RobotMaster>();
    // The PLC's shutdown input: the cycle hands it to the main loop.
    Shutdown::InstallHandOff(*rm);
    // Built after the controller it reads and released before it; switched off until the project enables it.
    auto cloud = std::make_unique<Cloud::MqttClient>(rm.get());
    // The keyboard thread may block in a read for ever: its object is never released.
    keys = new KeyboardInput();
    keys->StartThread(std::cin);

    const std::string version = GetSoftwareVersion(VersionSuffix);
    LogStartBanner(log, version);

    // The camera, Modbus and cloud sections of the project go to their owners above the core.
    ProcessSectionOwners sectionOwners;
    sectionOwners.cloudClient = cloud.get();
    auto pm = std::make_unique<ProjectManager>(&sectionOwners);
    const bool loaded = pm->OpenProject(rm.get()) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto disp = ConnectDisplay(*rm);

    const ServerSettings servers = ServerSettings::FromEnvironment();
    ComServerManager* textServer = ComServerManager::Instance();
    textServer->Configure(servers);
    textServer->Init(rm.get(), pm.get(), cloud.get());
    Modbus::ModbusServer* modbus = Modbus::ModbusServer::Instance();
    // The restarts that "CONFIG" requests cause run here, off the clients' readers; the worker
    // goes after the text server has stopped and before the servers it reaches.
    auto configWorker = std::make_unique<ConfigTargets::RestartWorker>();
    ConfigTargets::ModbusServerTarget modbusTarget(*modbus);
    ConfigTargets::CloudClientTarget cloudTarget(*cloud);
    textServer->SetConfigTargets(ConfigTargets::Targets{&modbusTarget, &cloudTarget, configWorker.get()});
    textServer->cameraLines = CameraLines;
    // The clients' operator codes are carried out here, by the requests they post.
    OperatorCommandController target(*rm, *pm);
    textServer->SetOperatorTarget(&target);
    textServer->Start();
    StartModbus(*modbus, servers, *rm, *pm);

    MainLoop loop(*rm, *pm, target);
    WireMainLoop(loop, target, *disp, *textServer);
    const bool started = !loaded || RunStartUp(log, loop, version);
    if (started) {
        loop.Run();
    }

    LogStopSignal(log);
    StopClientsAndCycle(*textServer, configWorker, *modbus, *cloud, *rm);
    if (loaded) {
        SaveAtExit(*rm, *pm);
    }
    log.Flush();
    ReleaseInOrder(pm, sectionOwners, cloud, rm);
    log.Flush();
    return 0;
}
