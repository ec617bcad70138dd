/*
 * Holds a CANopen node's object dictionary and answers SDO requests on it over the virtual bus.
 * After Start the peer passes received frames to handle; each is recorded, then an SDO request
 * goes to serveSdo and any other frame to OnFrame. mutex_ guards the dictionary, the frame list
 * and the request count, and is released before OnUpload, OnDownload and OnFrame run, so those can
 * call SetObject, Value and Send. Stop is final: it gives up the peer, after which Start does
 * nothing and Send returns false.
 */
#include "sim/CANopenNodeSim.h"

#include <stdexcept>

namespace Sim {

namespace {

constexpr std::uint32_t sdoRequestBase = 0x600;
constexpr std::uint32_t sdoAnswerBase = 0x580;

std::uint32_t Masked(std::uint32_t value, int size)
{
    // Size 2 keeps the low 0xFFFF; size 4 is handled apart because shifting a 32-bit value by 32
    // is undefined.
    return size >= 4 ? value : value & ((1u << (8 * size)) - 1u);
}

} // namespace

// Receiving begins only with Start, so a derived class can fill its dictionary first.
CANopenNodeSim::CANopenNodeSim(const std::string& endpoint, int nodeId)
    : nodeId_(nodeId), peer_(std::make_unique<VirtualCanPeer>(endpoint))
{
    if (nodeId < 1 || nodeId > 127)
        throw std::invalid_argument("CANopen node IDs are 1..127");
}

CANopenNodeSim::~CANopenNodeSim() { Stop(); }

void CANopenNodeSim::Start()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_ || !peer_)
        return;
    started_ = true;
    peer_->StartReceiving([this](const Hardware::CanFrame& frame) { handle(frame); });
}

void CANopenNodeSim::Stop()
{
    std::unique_ptr<VirtualCanPeer> peer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peer = std::move(peer_);
    }
    peer.reset(); // joins the receive thread outside the lock the handler takes
}

void CANopenNodeSim::SetObject(int index, int subindex, std::uint32_t value, int size, Access access)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Creates the object or overwrites it but leaves its abort code, so a SetAbort lasts through a
    // power cycle; setting code 0 ends it.
    Object& object = objects_[{index, subindex}];
    object.size = size < 1 ? 1 : (size > 4 ? 4 : size);
    object.value = Masked(value, object.size);
    object.access = access;
}

void CANopenNodeSim::SetAbort(int index, int subindex, std::uint32_t abortCode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Creates the entry if it is missing, so Value then finds the object.
    objects_[{index, subindex}].abortCode = abortCode;
}

std::optional<std::uint32_t> CANopenNodeSim::Value(int index, int subindex) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = objects_.find({index, subindex});
    if (it == objects_.end())
        return std::nullopt;
    return it->second.value;
}

void CANopenNodeSim::SetSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = silent;
}

std::vector<Hardware::CanFrame> CANopenNodeSim::Received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<Hardware::CanFrame> CANopenNodeSim::ReceivedOn(std::uint32_t id) const
{
    std::vector<Hardware::CanFrame> result;
    for (const Hardware::CanFrame& frame : Received())
        if (frame.id == id)
            result.push_back(frame);
    return result;
}

bool CANopenNodeSim::WaitForReceived(const std::function<bool(const Hardware::CanFrame&)>& pred,
                                     std::chrono::milliseconds timeout) const
{
    // Frames already in the list count too, so call ClearReceived first to wait for a new one.
    // pred runs with the mutex held and must not call back into this node.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        for (const Hardware::CanFrame& frame : received_)
            if (pred(frame))
                return true;
        return false;
    });
}

bool CANopenNodeSim::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_ >= count; });
}

std::size_t CANopenNodeSim::RequestCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void CANopenNodeSim::ClearReceived()
{
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
}

bool CANopenNodeSim::Send(std::uint32_t id, std::initializer_list<std::uint8_t> bytes)
{
    return Send(VirtualCanPeer::Frame(id, bytes));
}

bool CANopenNodeSim::Send(const Hardware::CanFrame& frame)
{
    // Only the receive thread and the test send; the peer outlives both until Stop.
    VirtualCanPeer* peer = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peer = peer_.get();
    }
    return peer != nullptr && peer->Send(frame);
}

void CANopenNodeSim::handle(const Hardware::CanFrame& frame)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before it is handled, so WaitForReceived can return while the reply is still
        // pending; WaitForRequests waits until the request has been served.
        received_.push_back(frame);
    }
    if (frame.id == sdoRequestBase + static_cast<std::uint32_t>(nodeId_))
        serveSdo(frame);
    else
        OnFrame(frame);
    // Comes last so that waiters see the request count serveSdo has raised.
    changed_.notify_all();
}

void CANopenNodeSim::serveSdo(const Hardware::CanFrame& request)
{
    const std::uint8_t command = request.data[0];
    const int index = request.data[1] | (request.data[2] << 8);
    const int subindex = request.data[3];
    const std::uint32_t payload = static_cast<std::uint32_t>(request.data[4]) | (static_cast<std::uint32_t>(request.data[5]) << 8) |
                                  (static_cast<std::uint32_t>(request.data[6]) << 16) |
                                  (static_cast<std::uint32_t>(request.data[7]) << 24);
    const bool upload = command == 0x40;
    // Accepts expedited writes with a stated size; the mask drops the two bits that count unused
    // bytes, so 0x23, 0x27, 0x2B and 0x2F pass.
    const bool download = (command & 0xF3) == 0x23;
    // The device can refresh the object here, before it is read under the lock.
    if (upload)
        OnUpload(index, subindex);

    std::uint32_t abort = 0;
    std::uint32_t value = 0;
    int size = 0;
    bool stored = false;
    bool silent = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        silent = silent_;
        const auto it = objects_.find({index, subindex});
        bool indexKnown = it != objects_.end();
        // Tells a missing subindex from a missing object, which get different abort codes.
        for (const auto& entry : objects_)
            indexKnown = indexKnown || entry.first.first == index;
        if (request.length != 8 || (!upload && !download)) {
            abort = abortCommandUnknown;
        } else if (it == objects_.end()) {
            abort = indexKnown ? abortNoSubindex : abortNoObject;
        } else if (it->second.abortCode != 0) {
            abort = it->second.abortCode;
        } else if (upload) {
            if (it->second.access == Access::WriteOnly)
                abort = abortWriteOnly;
            value = it->second.value;
            size = it->second.size;
        } else {
            // 0x2B states 2 unused bytes, so the width is 4 - 2 = 2; it must match the object's
            // size exactly.
            const int width = 4 - ((command >> 2) & 0x03);
            if (it->second.access == Access::ReadOnly)
                abort = abortReadOnly;
            else if (width > it->second.size)
                abort = abortLengthTooLong;
            else if (width < it->second.size)
                abort = abortLengthTooShort;
            else {
                it->second.value = Masked(payload, width);
                value = it->second.value;
                stored = true;
            }
        }
    }
    // Runs before the answer, so a master that has its confirmation finds the effects in place; a
    // silent node stores and reacts too.
    if (stored)
        OnDownload(index, subindex, value);
    if (!silent) {
        // An upload answer states its unused bytes the same way: a 2-byte object gives 0x43 | (2
        // << 2) = 0x4B.
        if (abort != 0)
            answer(0x80, index, subindex, abort);
        else if (upload)
            answer(static_cast<std::uint8_t>(0x43 | ((4 - size) << 2)), index, subindex, value);
        else
            answer(0x60, index, subindex, 0);
    }
    // Counted once the answer is out, so a test waiting for the count sees the answer on the bus.
    std::lock_guard<std::mutex> lock(mutex_);
    ++requests_;
}

void CANopenNodeSim::answer(std::uint8_t command, int index, int subindex, std::uint32_t value)
{
    // Index and value go out lowest byte first: 0x6041 is sent as 0x41, 0x60.
    Send(sdoAnswerBase + static_cast<std::uint32_t>(nodeId_),
         {command, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(subindex),
          static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 24)});
}

} // namespace Sim
