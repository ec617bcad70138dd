// Starts a built executable of ours as a child process in a folder, feeds its standard input and collects its output lines.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ProcessKit {

using namespace std::chrono_literals;

class Child {
public:
    // Runs path with args in directory; env adds or replaces variables of this process's environment
    // and of the server defaults below.
    Child(const std::string& path, const std::vector<std::string>& args, const std::string& directory,
          const std::map<std::string, std::string>& env = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void Type(const std::string& line);
    void Signal(int signal);
    int Pid() const { return pid_; }
    // The exit status (0..255), or -1 when it did not end within limit, -2 when a signal ended it.
    int WaitForExit(std::chrono::milliseconds limit = 60s);

    // Output lines so far (standard output and standard error together), log stamps removed.
    std::vector<std::string> Lines() const;
    int Count(const std::string& part) const;
    // Waits until pred holds for the lines so far, at most limit.
    bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                 std::chrono::milliseconds limit = 60s);
    bool WaitForLine(const std::string& part, std::chrono::milliseconds limit = 60s);
    std::string Dump() const;

private:
    void ReadOutput();

    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool exited_ = false;
    int status_ = 0;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

inline std::string StripStamp(const std::string& line)
{
    // "00:00:01:234     text"
    if (line.size() >= 17 && line[2] == ':' && line[5] == ':' && line[8] == ':' && line.compare(12, 5, "     ") == 0)
        return line.substr(17);
    return line;
}

inline Child::Child(const std::string& path, const std::vector<std::string>& args, const std::string& directory,
                    const std::map<std::string, std::string>& env)
{
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        return;
    std::vector<std::string> argvText{path};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvText)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::size_t eq = entry.find('=');
        if (eq != std::string::npos)
            all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // The servers of a controller under test listen on loopback ports of the system's choice, so
    // parallel runs never meet on the fixed ones; a test that wants others names them.
    all["VELNOR_LISTEN_ADDRESS"] = "127.0.0.1";
    all["VELNOR_TEXT_PORT"] = "0";
    all["VELNOR_MODBUS_PORT"] = "0";
    for (const auto& kv : env)
        all[kv.first] = kv.second;
    std::vector<std::string> envText;
    for (const auto& kv : all)
        envText.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    for (std::string& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        if (::chdir(directory.c_str()) != 0)
            ::_exit(126);
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    reader_ = std::thread([this] { ReadOutput(); });
}

inline Child::~Child()
{
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0)
        ::close(in_);
    if (reader_.joinable())
        reader_.join();
    if (out_ >= 0)
        ::close(out_);
}

inline void Child::ReadOutput()
{
    std::string partial;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0)
            break;
        partial.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        std::lock_guard<std::mutex> lock(mutex_);
        while ((end = partial.find('\n')) != std::string::npos) {
            lines_.push_back(StripStamp(partial.substr(0, end)));
            partial.erase(0, end + 1);
        }
        changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!partial.empty())
        lines_.push_back(StripStamp(partial));
    changed_.notify_all();
}

inline void Child::Type(const std::string& line)
{
    const std::string text = line + "\n";
    if (in_ >= 0 && ::write(in_, text.data(), text.size()) < 0) {
        // the child has gone; its output says why
    }
}

inline void Child::Signal(int signal)
{
    if (pid_ > 0 && !exited_)
        ::kill(pid_, signal);
}

inline int Child::WaitForExit(std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!exited_) {
        const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() > until)
            return -1;
        std::this_thread::sleep_for(20ms);
    }
    if (reader_.joinable())
        reader_.join();
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -2;
}

inline std::vector<std::string> Child::Lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

inline int Child::Count(const std::string& part) const
{
    int n = 0;
    for (const std::string& l : Lines())
        n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
}

inline bool Child::WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                           std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(lines_); });
}

inline bool Child::WaitForLine(const std::string& part, std::chrono::milliseconds limit)
{
    return WaitFor(
        [&](const std::vector<std::string>& lines) {
            for (const std::string& l : lines)
                if (l.find(part) != std::string::npos)
                    return true;
            return false;
        },
        limit);
}

inline std::string Child::Dump() const
{
    std::string all;
    for (const std::string& l : Lines())
        all += l + "\n";
    return all;
}

// The front-end file of a data root that starts the project Data/Projects/Cell.prj.
inline constexpr const char* frontEnd =
    "<?xml version=\"1.0\"?>\n<ZELModule><StartUp Project=\"Data/Projects/Cell.prj\"/></ZELModule>\n";

// A gantry on the first-generation protocol; no bus is ever there.
inline constexpr const char* robotFile = R"(<?xml version="1.0"?>
<Robot>
  <BusConfiguration Protocol="ZELCAN" CycleTimeMS="10" GapMS="0.5">
    <Joints NrOfJoints="3"/>
    <Joint0 ID="16" GearScale="50" GearZero="32000" CurrentScale="0.1" CurrentZero="0"/>
    <Joint1 ID="32" GearScale="50" GearZero="32000" CurrentScale="0.1" CurrentZero="0"/>
    <Joint2 ID="48" GearScale="100" GearZero="32000" CurrentScale="0.1" CurrentZero="0"/>
  </BusConfiguration>
  <Kinematic Type="Cartesian3Axis" dirA1="1 0 0" dirA2="0 1 0" dirA3="0 0 -1"/>
  <SoftwareMinMax A1Min="0" A1Max="600" A2Min="0" A2Max="400" A3Min="0" A3Max="250"/>
  <JointVelocities A1="250" A2="250" A3="150"/>
  <JointAccelerations A1="1000" A2="1000" A3="800"/>
  <Velnor DebugMode="false"/>
</Robot>
)";

// A bus name of this test run's own, so parallel runs never meet.
inline std::string BusEndpoint(const std::string& name)
{
    return "unix:@velnor-" + name + "-test-" + std::to_string(::getpid());
}

// The demo data root copied into root; its variable storage is left behind, so every run starts from
// the program's defaults.
inline void CopyDemoRoot(const std::filesystem::path& demo, const std::filesystem::path& root)
{
    std::filesystem::copy(demo, root, std::filesystem::copy_options::recursive |
                                          std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(root / "variableStorage.xml");
}

// velnor-bussim with the demo gantry's three first-generation joint modules on endpoint.
class DemoBus : public Child {
public:
    DemoBus(const std::string& bussim, const std::string& endpoint, const std::string& directory)
        : Child(bussim, {endpoint, "Data/Robots/ZELGantry/ZELGantry.xml"}, directory)
    {
    }
    bool WaitReady() { return WaitForLine("with 3 first-generation joint modules"); }
};

// The port of the first line that begins with prefix and goes on with a number, or 0.
inline int ListeningPort(const Child& child, const std::string& prefix)
{
    for (const std::string& line : child.Lines()) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            const int port = std::atoi(line.c_str() + prefix.size());
            if (port > 0)
                return port;
        }
    }
    return 0;
}

// The index of the first line containing part, or lines.size().
inline std::size_t IndexOf(const std::vector<std::string>& lines, const std::string& part)
{
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(part) != std::string::npos)
            return i;
    return lines.size();
}

// At the console of a controller on the demo gantry's bus: reset and enable once the modules have
// reported their positions (motors still off: only such modules are enabled), then start the program.
inline void EnableAndStartProgram(Child& velnor)
{
    ASSERT_TRUE(velnor.WaitForLine("Status: MNE", 90s)) << velnor.Dump();
    velnor.Type("2");  // reset and enable
    ASSERT_TRUE(velnor.WaitForLine("Status: NoError", 90s)) << velnor.Dump();
    velnor.Type("5");  // start the program
    ASSERT_TRUE(velnor.WaitForLine("Starting Program")) << velnor.Dump();
}

} // namespace ProcessKit
