// A log built in its own scratch folder, driven by a test clock, its console captured: the
// fixture of the log's tests and of the process-wide objects that report to a log.
#pragma once

#include "foundation/LogSingleton.h"

#include "support/ScratchDataRoot.h"
#include "support/TestClock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace FoundationTests {

using TestSupport::ScratchDataRoot;
using TestSupport::TestClock;

inline std::vector<std::string> readLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

class LogFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        workDir = (scratch.Path() / "bin").string();
        std::filesystem::create_directories(workDir);
        log = makeLog(workDir);
    }

    std::unique_ptr<LogSingleton> makeLog(const std::string& dir)
    {
        LogSingleton::Options options;
        options.clock = &clock;
        options.workingDirectory = dir;
        options.console = [this](bool toStdErr, const std::string& line) {
            console.push_back((toStdErr ? "E " : "O ") + line);
        };
        return std::make_unique<LogSingleton>(options);
    }

    std::string logFile(int n) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "/logMessages%02d.txt", n);
        return workDir + name;
    }

    // Log lines of a file: everything after the three header lines.
    std::vector<std::string> logLines(int n) const
    {
        std::vector<std::string> lines = readLines(logFile(n));
        EXPECT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], "ZEL Velnor LogFile.");
        EXPECT_EQ(lines[2], "");
        lines.erase(lines.begin(), lines.begin() + 3);
        return lines;
    }

    ScratchDataRoot scratch;
    TestClock clock;
    std::string workDir;
    std::vector<std::string> console;
    std::unique_ptr<LogSingleton> log;
};

} // namespace FoundationTests
