// The velnor-bussim program for a CANopen robot file: the controller's CAN interface hears its simulated nodes, and the program ends cleanly on SIGTERM.
#include "hardware/CANInterfacePHYTEC.h"
#include "sim/VirtualCanHub.h"
#include "support/CANopenRobotRig.h"
#include "support/ScratchDataRoot.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Handed to posix_spawn so that the child inherits this process's environment; POSIX leaves the
// declaration to the program that uses it.
extern char** environ;

namespace {

// Upper bound for each long wait on the child or on its answers. A passing run goes on as soon as
// the condition holds, so the ten seconds are spent only on failure.
constexpr auto waitLimit = std::chrono::seconds(10);

// The frames the controller's CAN interface hears; its hook is a plain function.
std::mutex heardMutex;
std::condition_variable heardChanged;
// Frames in order of arrival as id and payload. The hook and the test body both touch the list, so
// each access holds heardMutex. Nothing clears it, so a frame stays visible to every later HeardOn
// call.
std::vector<std::pair<int, std::vector<unsigned char>>> heard;

// Copies length bytes out of data while holding the mutex and then wakes HeardOn. A plain function
// can capture nothing, which is why the list and its lock live at namespace scope.
void Hear(void*, int id, int length, const char* data, long, timespec)
{
    std::lock_guard<std::mutex> lock(heardMutex);
    heard.emplace_back(id, std::vector<unsigned char>(data, data + length));
    heardChanged.notify_all();
}

// Frames heard on id, waiting up to limit for the first.
std::vector<std::vector<unsigned char>> HeardOn(int id, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(heardMutex);
    std::vector<std::vector<unsigned char>> found;
    // The predicate runs with the mutex held, once before the wait and again after each wake-up.
    // It therefore rebuilds found from nothing each time, or a frame would be counted twice. With
    // a limit of 0 ms it only looks at what was heard so far.
    heardChanged.wait_for(lock, limit, [&] {
        found.clear();
        for (const auto& frame : heard)
            if (frame.first == id)
                found.push_back(frame.second);
        return !found.empty();
    });
    return found;
}

// The program as a child process with its standard output on a pipe.
class BusSim {
public:
    // A failed pipe or spawn leaves pid_ at -1, which Started() reports. Check it before Signal or
    // WaitForExit: given -1, kill and waitpid address processes in general and not one child.
    explicit BusSim(const std::vector<std::string>& args)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // These actions run in the child in this order: the write end first becomes standard
        // output, and then both original descriptors can go without cutting the output off.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::vector<std::string> all{VELNOR_BUSSIM_PATH};
        all.insert(all.end(), args.begin(), args.end());
        // argv points into the strings of all, so all must be complete before the pointers are
        // taken and must outlive the spawn call. The closing nullptr marks the end of the list.
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, VELNOR_BUSSIM_PATH, &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up its own write end. If it stayed open, read would never report end of
        // file after the child has gone.
        close(fds[1]);
        out_ = fds[0];
    }
    ~BusSim()
    {
        // A child already reaped by WaitForExit is skipped, since its pid may have been given to
        // another process. For one still running, SIGKILL cannot be caught, so the blocking
        // waitpid returns and leaves no zombie.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }

    bool Started() const { return pid_ > 0; }

    // Reads standard output until it holds part or the limit passes (or the program closed it).
    bool WaitForOutput(const std::string& part, std::chrono::milliseconds limit)
    {
        // The end time is fixed once, so output arriving in small pieces cannot stretch the limit.
        // Text gathered by earlier calls counts too: if part is already in output_, the loop does
        // not run at all.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (output_.find(part) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{out_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the loop head, where the end time
            // decides.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[512];
            const ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            output_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    // The exit status once the program ended within limit; -1 otherwise.
    int WaitForExit(std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            // With WNOHANG, waitpid returns 0 at once while the child runs, which lets the loop
            // keep its own limit.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                // A death by signal becomes 128 plus the signal number, as shells report it. An
                // unhandled SIGTERM would give 128 + 15 = 143 and so cannot pass for a clean 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

    void Signal(int signal) { kill(pid_, signal); }
    const std::string& Output() const { return output_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
    std::string output_;
};

TEST(BusSimProgram, CANopenRobotFileNodesAnswerTheControllerAndSigtermEndsCleanly)
{
    TestSupport::CANopenRobotOptions options;
    options.joints = 2;
    TestSupport::ScratchDataRoot root;
    const std::string robotFile = root.Write("Robot.xml", TestSupport::CANopenRobotRig::RobotFile(options));
    const std::string endpoint = Sim::VirtualCanHub::UniqueEndpoint("bussimprogram");
    // Two joints in the file give drives 1 and 2, and --dio adds an I/O module as node 20. These
    // are the counts expected in the printed line.
    BusSim program({endpoint, robotFile, "--dio", "20"});
    ASSERT_TRUE(program.Started());
    // The newline is part of the text waited for, so the whole line has been read before the next
    // check searches it.
    ASSERT_TRUE(program.WaitForOutput("CiA 401 I/O modules\n", waitLimit)) << program.Output();
    EXPECT_NE(program.Output().find("virtual CAN bus at " + endpoint + " with 2 CiA 402 drives and 1 CiA 401 I/O modules"),
              std::string::npos)
        << program.Output();

    CANInterfacePHYTEC can;
    can.SetEndpoint(endpoint);
    can.SetFirstCallback(&Hear);
    ASSERT_TRUE(can.Connect());
    // Drive 2 restarts on the NMT command and says so; the I/O module tells its input groups by SDO.
    const unsigned char resetNode2[2] = {0x81, 2};
    // 0x40 asks for an SDO upload, and 0x00, 0x60 is object index 0x6000 with its low byte first,
    // followed by subindex 0.
    const unsigned char uploadInputGroups[8] = {0x40, 0x00, 0x60, 0x00, 0, 0, 0, 0};
    std::vector<std::vector<unsigned char>> bootUp, answer;
    const auto end = std::chrono::steady_clock::now() + waitLimit;
    // Each request is repeated only while its own answer is missing, so a lost frame costs one
    // more round of at most about 400 ms. Repeats can bring several answers, so the checks below
    // look at the first.
    while ((bootUp.empty() || answer.empty()) && std::chrono::steady_clock::now() < end) {
        if (bootUp.empty())
            can.WriteMessage(0x000, 2, resetNode2);
        if (answer.empty())
            can.WriteMessage(0x600 + 20, 8, uploadInputGroups);
        // A node's boot-up message comes on 0x700 plus its ID, so node 2 uses 0x702. SDO requests
        // to node 20 go to 0x614 and the answers come back on 0x594.
        bootUp = HeardOn(0x702, std::chrono::milliseconds(200));
        answer = HeardOn(0x580 + 20, std::chrono::milliseconds(200));
    }
    ASSERT_FALSE(bootUp.empty());
    EXPECT_EQ(bootUp.front(), std::vector<unsigned char>{0x00});
    ASSERT_FALSE(answer.empty());
    ASSERT_EQ(answer.front().size(), 8u);
    EXPECT_EQ(answer.front()[0], 0x4F); // expedited, one byte
    EXPECT_EQ(answer.front()[4], 2);    // two input groups
    EXPECT_TRUE(HeardOn(0x701, std::chrono::milliseconds(0)).empty()) << "drive 1 was not reset";
    can.Disconnect();

    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitForExit(waitLimit), 0);
    // The process has ended, but its last words may still sit in the pipe. This call moves them
    // into output_ before the check; its result is not needed.
    program.WaitForOutput("stopped after", std::chrono::seconds(1));
    EXPECT_NE(program.Output().find("velnor-bussim: stopped after"), std::string::npos) << program.Output();
}

TEST(BusSimProgram, CANopenRobotFileWithoutNodeIdsIsRefused)
{
    TestSupport::ScratchDataRoot root;
    const std::string robotFile = root.Write(
        "Robot.xml", "<Robot><BusConfiguration Protocol=\"CANopen\"><Joints NrOfJoints=\"1\"/><Joint0 ID=\"0\"/>"
                     "</BusConfiguration></Robot>");
    // Node ID 0 lies outside 1 to 127, so the program has to give up by itself with status 1; no
    // signal is sent. If it kept running, WaitForExit would return -1 and the destructor would
    // kill it.
    BusSim program({Sim::VirtualCanHub::UniqueEndpoint("bussimprogram"), robotFile});
    ASSERT_TRUE(program.Started());
    EXPECT_EQ(program.WaitForExit(waitLimit), 1);
}

} // namespace
