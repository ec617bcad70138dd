// Short messages for the operator: to the text server's clients through its hook, and to the
// displays through a paced queue, plus the name of the program to show. One per process.
#pragma once

#include "foundation/Clock.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class DisplayMessages {
public:
    using ServerMessageCallback = std::function<void(const std::string& text)>;

    static constexpr int displayQueueMax = 10;
    static constexpr int displayShowMs = 500;

    // The process-wide object, paced on the process-wide log's clock. Never destroyed.
    static DisplayMessages& instance();

    // A separate instance paced on clock (a test's own).
    explicit DisplayMessages(Clock& clock);
    DisplayMessages(const DisplayMessages&) = delete;
    DisplayMessages& operator=(const DisplayMessages&) = delete;

    // Installed by the text server; queues the text for its clients and returns at once. Set
    // while other threads send messages: each message takes the hook installed at that moment.
    void SetServerMessageCallback(ServerMessageCallback callback);
    // To the text server's clients (when the hook is installed) and to the display queue.
    void DisplayAndServerSetMessage(const std::string& text);
    void ServerSetMessage(const std::string& text);
    // The display's next message; each stays at the front for at least 500 ms.
    bool DisplayGetMessage(std::string* out);
    void DisplaySetFilename(const std::string& name);
    bool DisplayGetFilename(std::string* out);
    // "Running on IP address: " and every IPv4 address but 127.0.0.1, each followed by three blanks.
    static std::string getIPAdress();

private:
    Clock& clock_;

    mutable std::mutex serverMessageMutex_;
    std::shared_ptr<const ServerMessageCallback> serverMessageCallback_;

    std::mutex displayMutex_;
    std::deque<std::string> displayQueue_;
    Clock::MonotonicTime displayShownSince_;
    bool displayFirstMessage_ = true;
    std::string displayFilename_ = "n/a";
    bool displayFilenameNew_ = false;
};
