#include "foundation/DisplayMessages.h"

#include "foundation/ControllerSettings.h"
#include "support/TestClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using TestSupport::TestClock;

namespace {

class DisplayMessagesTest : public ::testing::Test {
protected:
    TestClock clock;
    std::unique_ptr<DisplayMessages> messages = std::make_unique<DisplayMessages>(clock);
};

TEST_F(DisplayMessagesTest, FirstMessageEverStaysHalfASecond)
{
    messages->DisplayAndServerSetMessage("hello");
    std::string text;
    EXPECT_TRUE(messages->DisplayGetMessage(&text));
    EXPECT_EQ(text, "hello");
    clock.AdvanceMs(500);
    EXPECT_TRUE(messages->DisplayGetMessage(&text));
    clock.AdvanceMs(1);
    EXPECT_TRUE(messages->DisplayGetMessage(&text));  // delivered once more, then removed
    EXPECT_FALSE(messages->DisplayGetMessage(&text));
}

TEST_F(DisplayMessagesTest, BurstAfterSilenceIsPacedAndCappedAtTen)
{
    std::string text;
    messages->DisplayAndServerSetMessage("warm-up");
    messages->DisplayGetMessage(&text);  // the first message ever starts the pacing
    clock.AdvanceMs(2000);
    for (int i = 1; i <= 12; ++i) {
        messages->DisplayAndServerSetMessage("m" + std::to_string(i));
    }
    // "warm-up", m1 and m2 fell out of the queue of ten.
    ASSERT_TRUE(messages->DisplayGetMessage(&text));
    EXPECT_EQ(text, "m3");  // long after the last showing: delivered once, removed at once
    for (int i = 4; i <= 12; ++i) {
        const std::string expected = "m" + std::to_string(i);
        for (int poll = 0; poll <= 10; ++poll) {  // 0 ms to 500 ms on show
            ASSERT_TRUE(messages->DisplayGetMessage(&text));
            EXPECT_EQ(text, expected);
            if (poll < 10) {
                clock.AdvanceMs(50);
            }
        }
        clock.AdvanceMs(1);
        ASSERT_TRUE(messages->DisplayGetMessage(&text));
        EXPECT_EQ(text, expected);  // the call that removes it still shows it
    }
    EXPECT_FALSE(messages->DisplayGetMessage(&text));
}

TEST_F(DisplayMessagesTest, SingleMessageAfterSilenceIsShownOnce)
{
    std::string text;
    messages->DisplayAndServerSetMessage("warm-up");
    messages->DisplayGetMessage(&text);
    clock.AdvanceMs(600);
    messages->DisplayGetMessage(&text);
    ASSERT_FALSE(messages->DisplayGetMessage(&text));
    clock.AdvanceMs(2000);
    messages->DisplayAndServerSetMessage("alone");
    ASSERT_TRUE(messages->DisplayGetMessage(&text));
    EXPECT_EQ(text, "alone");
    EXPECT_FALSE(messages->DisplayGetMessage(&text));
}

TEST_F(DisplayMessagesTest, ServerHookReceivesMessagesOnlyWhenInstalled)
{
    messages->ServerSetMessage("nobody listens");  // no hook yet: nothing happens
    std::vector<std::string> sent;
    messages->SetServerMessageCallback([&sent](const std::string& text) { sent.push_back(text); });
    messages->ServerSetMessage("to clients");
    messages->DisplayAndServerSetMessage("to both");
    EXPECT_EQ(sent, (std::vector<std::string>{"to clients", "to both"}));
    std::string text;
    ASSERT_TRUE(messages->DisplayGetMessage(&text));
    EXPECT_EQ(text, "to both");
}

TEST_F(DisplayMessagesTest, HookAndPLCChannelsChangeWhileOtherThreadsUseThem)
{
    ControllerSettings settings;
    // A client thread sends messages and the cycle copies the PLC channels while the text server
    // replaces its hook and the project reader writes the channels: every copy is one whole
    // configuration, every message reaches at most one hook (ThreadSanitizer checks the rest).
    std::atomic<int> first{0}, second{0};
    std::atomic<bool> running{true};
    std::atomic<int> torn{0};
    // A whole configuration to start from (the defaults name no joint to reference: -1).
    PLCInterfaceConfig start = settings.get_plcInterface();
    start.PlayNumber = start.PauseNumber = start.JointToRef[0] = -1;
    settings.set_plcInterface(start);
    std::thread user([&] {
        while (running.load()) {
            messages->ServerSetMessage("m");
            const PLCInterfaceConfig c = settings.get_plcInterface();
            if (c.PlayNumber != c.PauseNumber || c.JointToRef[0] != c.PlayNumber) {
                ++torn;
            }
        }
    });
    for (int i = 0; i < 2000; ++i) {
        if (i % 3 == 0) {
            messages->SetServerMessageCallback([&first](const std::string&) { ++first; });
        } else if (i % 3 == 1) {
            messages->SetServerMessageCallback([&second](const std::string&) { ++second; });
        } else {
            messages->SetServerMessageCallback(nullptr);
        }
        PLCInterfaceConfig c = settings.get_plcInterface();
        c.PlayNumber = c.PauseNumber = c.JointToRef[0] = i;
        settings.set_plcInterface(c);
    }
    running = false;
    user.join();
    EXPECT_EQ(torn.load(), 0);
    messages->SetServerMessageCallback(nullptr);
    messages->ServerSetMessage("after");
    const int heard = first.load() + second.load();
    messages->SetServerMessageCallback([&first](const std::string&) { ++first; });
    messages->ServerSetMessage("last");
    EXPECT_EQ(first.load() + second.load(), heard + 1);
}

TEST_F(DisplayMessagesTest, DisplayFilenameIsAOneShot)
{
    std::string name = "before";
    EXPECT_FALSE(messages->DisplayGetFilename(&name));
    EXPECT_EQ(name, "before");
    messages->DisplaySetFilename("Programs/a.xml");
    EXPECT_TRUE(messages->DisplayGetFilename(&name));
    EXPECT_EQ(name, "Programs/a.xml");
    EXPECT_FALSE(messages->DisplayGetFilename(&name));
    messages->DisplaySetFilename("Programs/b.xml");
    EXPECT_TRUE(messages->DisplayGetFilename(&name));
    EXPECT_EQ(name, "Programs/b.xml");
}

TEST_F(DisplayMessagesTest, AddressTextListsNoLoopback)
{
    const std::string text = DisplayMessages::getIPAdress();
    EXPECT_EQ(text.rfind("Running on IP address: ", 0), 0u);
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos);
    EXPECT_LE(text.size(), 512u);
}

} // namespace
