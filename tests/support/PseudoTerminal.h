// A pseudo-terminal that plays a serial operator panel: the driver opens its slave by path, the test speaks on the master.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace TestSupport {

class PseudoTerminal {
public:
    static constexpr auto waitLimit = std::chrono::seconds(10);

    // Also holds a slave end of its own, never read, to watch what is queued for the driver.
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool Ok() const { return master_ >= 0 && watcher_ >= 0; }
    const std::string& SlavePath() const { return slavePath_; }
    // What the panel sends; returns once the bytes wait on the slave side for the driver.
    bool Send(const std::vector<unsigned char>& bytes);
    // Everything the driver wrote since the last call.
    std::vector<unsigned char> Drain();

private:
    int queued() const;

    int master_ = -1;
    int watcher_ = -1;
    std::string slavePath_;
};

} // namespace TestSupport
