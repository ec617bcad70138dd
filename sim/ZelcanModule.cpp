/*
 * Acts as a joint module that turns each frame into a state change and, for position frames, a
 * reply. Handle does this without a bus, so it can be called directly; Attach connects it to a
 * peer whose thread calls Handle and sends back what it returns. That thread, the hooks and the
 * getters share the state under mutex_.
 */
#include "sim/ZelcanModule.h"

#include "sim/VirtualCanPeer.h"

namespace Sim {

namespace {

constexpr std::uint8_t positionFrame = 0x04;
constexpr std::uint8_t commandFrame = 0x01;
constexpr std::uint8_t commandReset = 0x06;
constexpr std::uint8_t commandSetToZero = 0x08;
constexpr std::uint8_t commandEnable = 0x09;
constexpr std::uint8_t commandDisable = 0x0A;
// A bit in the first reply byte, unrelated to positionFrame, which has the same value.
constexpr std::uint8_t motorNotEnabled = 0x04;

} // namespace

ZelcanModule::ZelcanModule(std::uint8_t canId, std::uint16_t rawPosition) : canId_(canId), rawPosition_(rawPosition) {}

ZelcanModule::~ZelcanModule()
{
    // The peer's thread calls Handle: stop it before the state goes.
    peer_.reset();
}

std::vector<Hardware::CanFrame> ZelcanModule::Handle(const Hardware::CanFrame& frame)
{
    std::vector<Hardware::CanFrame> replies;
    // Two bytes are the least the code below reads: d[0] selects the kind of frame and d[1] the
    // command.
    if ((frame.id & (Hardware::canExtendedFlag | Hardware::canRemoteFlag | Hardware::canErrorFlag)) != 0 ||
        (frame.id & Hardware::canStandardMask) != canId_ || frame.length < 2)
        return replies;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint8_t* d = frame.data;
    if (d[0] == positionFrame && frame.length >= 6) {
        // While disabled only the position is left alone; counter, outputs and reply go on as
        // usual. Bytes 0x7D, 0x64 give 0x7D64.
        if (enabled_)
            rawPosition_ = static_cast<std::uint16_t>(d[2] << 8 | d[3]);
        lastCounter_ = d[4];
        outputs_ = d[5];
        ++positionFrames_;
        // Silence holds back only the reply, after the state has changed. Reply() would lock
        // mutex_ a second time here, hence ReplyLocked.
        if (!silent_)
            replies.push_back(ReplyLocked());
        return replies;
    }
    // A position frame shorter than 6 bytes also ends here, without effect.
    if (d[0] != commandFrame)
        return replies;
    // Codes the switch does not know are recorded too; no command is answered.
    commands_.push_back(d[1]);
    switch (d[1]) {
    case commandReset:
        heldErrors_ = 0;
        break;
    case commandEnable:
        enabled_ = true;
        break;
    case commandDisable:
        enabled_ = false;
        break;
    case commandSetToZero:
        // The new position comes from the frame and applies even while disabled; without those two
        // bytes it stays as it was.
        if (frame.length >= 4)
            rawPosition_ = static_cast<std::uint16_t>(d[2] << 8 | d[3]);
        break;
    default:
        break;
    }
    return replies;
}

Hardware::CanFrame ZelcanModule::Reply() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ReplyLocked();
}

// The caller must hold mutex_.
Hardware::CanFrame ZelcanModule::ReplyLocked() const
{
    Hardware::CanFrame reply;
    reply.id = static_cast<std::uint32_t>(canId_) + 1;
    reply.length = 8;
    // The enable state is merged in here and not held, so a reset cannot clear it: held 0x20 while
    // disabled reads 0x24.
    reply.data[0] = static_cast<std::uint8_t>(heldErrors_ | (enabled_ ? 0 : motorNotEnabled));
    reply.data[1] = 0x7F;
    reply.data[2] = static_cast<std::uint8_t>(rawPosition_ >> 8);
    reply.data[3] = static_cast<std::uint8_t>(rawPosition_ & 0xFF);
    reply.data[4] = current_;
    reply.data[7] = inputs_;
    return reply;
}

void ZelcanModule::Attach(const std::string& endpoint)
{
    if (peer_)
        return;
    peer_ = std::make_unique<VirtualCanPeer>(endpoint);
    VirtualCanPeer* peer = peer_.get();
    // The handler uses its own pointer because reset() empties peer_ before the peer's destructor
    // has joined the thread.
    peer->StartReceiving([this, peer](const Hardware::CanFrame& frame) {
        for (const Hardware::CanFrame& reply : Handle(frame))
            peer->Send(reply);
    });
}

void ZelcanModule::InjectErrors(std::uint8_t bits)
{
    std::lock_guard<std::mutex> lock(mutex_);
    heldErrors_ |= bits;
}

void ZelcanModule::SetInputs(std::uint8_t inputs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    inputs_ = inputs;
}

void ZelcanModule::SetCurrent(std::uint8_t raw)
{
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = raw;
}

void ZelcanModule::SetSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = silent;
}

void ZelcanModule::SetRawPosition(std::uint16_t raw)
{
    std::lock_guard<std::mutex> lock(mutex_);
    rawPosition_ = raw;
}

std::uint16_t ZelcanModule::RawPosition() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return rawPosition_;
}

std::uint8_t ZelcanModule::Outputs() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
}

bool ZelcanModule::Enabled() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return enabled_;
}

std::uint8_t ZelcanModule::ErrorBits() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Read from the reply so both agree: a disabled module without held errors gives 0x04.
    return ReplyLocked().data[0];
}

int ZelcanModule::LastFrameCounter() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastCounter_;
}

int ZelcanModule::PositionFrames() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return positionFrames_;
}

std::vector<std::uint8_t> ZelcanModule::Commands() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

} // namespace Sim
