#include "interfaces/ModbusServer.h"

#include "foundation/LogSingleton.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

namespace Modbus {

namespace {

constexpr int tcpHeaderLength = 7;  // the MBAP header before the function code

int Word(const uint8_t* p)
{
    return (p[0] << 8) | p[1];
}

bool OneOf(int error, std::initializer_list<int> errors)
{
    return std::find(errors.begin(), errors.end(), error) != errors.end();
}

} // namespace

ModbusServer* ModbusServer::Instance()
{
    // Never destroyed: a listener thread may outlive main's statics.
    static ModbusServer* const server = new ModbusServer();
    return server;
}

ModbusServer::ModbusServer()
{
    mapping_ = modbus_mapping_new(coilCount, discreteInputCount, holdingRegisterCount, inputRegisterCount);
    if (mapping_ == nullptr) {
        LogSingleton::instance().addFormat("Modbus: Could not allocate memory for mapping: %s",
                                           modbus_strerror(errno));
        throw std::bad_alloc();
    }
    ResetMapping();
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ModbusServer::~ModbusServer()
{
    StopAndWait(std::chrono::seconds(5));
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (listener_.joinable()) {
        // Still serving after the bound: it keeps the mapping, which is then never released.
        listener_.detach();
        return;
    }
    modbus_mapping_free(mapping_);
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
}

void ModbusServer::Wake()
{
    const uint64_t one = 1;
    if (wakeFd_ >= 0 && ::write(wakeFd_, &one, sizeof one) < 0) {
        // the wait still ends within waitMs
    }
}

void ModbusServer::ResetMapping()
{
    std::memset(mapping_->tab_bits, 0, coilCount);
    std::memset(mapping_->tab_input_bits, 0, discreteInputCount);
    std::memset(mapping_->tab_registers, 0, sizeof(uint16_t) * holdingRegisterCount);
    std::memset(mapping_->tab_input_registers, 0, sizeof(uint16_t) * inputRegisterCount);
    mapping_->tab_registers[180] = defaultDirectVelocity;
    std::memset(previousCoils_, 0, sizeof previousCoils_);
}

void ModbusServer::Configure(const ServerSettings& settings)
{
    std::lock_guard<std::mutex> lock(settingsMutex_);
    interface_ = settings.listenAddress;
    portOverride_.store(settings.modbusPortGiven ? settings.modbusPort : -1);
}

void ModbusServer::Init(RobotMaster* rm, ProjectManager* pm)
{
    rm_.store(rm);
    pm_.store(pm);
}

void ModbusServer::SetSoftwareInfo(int product, int major, int minor)
{
    software_[0].store(product);
    software_[1].store(major);
    software_[2].store(minor);
}

void ModbusServer::SetPort(int port)
{
    if (port < 0 || port > 65535) {
        LogSingleton::instance().addFormat("Modbus: Port %d refused (0 to 65535), port %d kept", port, port_.load());
        return;
    }
    port_.store(port);
    LogSingleton::instance().addFormat("Modbus: Port set to %d", port);
}

void ModbusServer::SetMaxConnections(int maximum)
{
    if (maximum < 0) {
        LogSingleton::instance().addFormat("Modbus: Max connections %d refused, %d kept", maximum,
                                           maxConnections_.load());
        return;
    }
    maxConnections_.store(maximum);
    LogSingleton::instance().addFormat("Modbus: Max connections set to %d", maximum);
}

// ---------------------------------------------------------------- start and stop

void ModbusServer::Start()
{
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (running_.load() || (listener_.joinable() && !listenerEnded_.load())) {
        // Serving, or still releasing what it served with: nothing until it has ended.
        return;
    }
    if (listener_.joinable()) {
        listener_.join();
    }
    LogSingleton::instance().add("Modbus: Starting server");
    running_.store(true);
    listenerEnded_.store(false);
    listener_ = std::thread([this] { Listener(); });
}

void ModbusServer::Stop()
{
    if (running_.exchange(false)) {
        LogSingleton::instance().add("Modbus: Stopping server");
        Wake();
    }
}

void ModbusServer::Restart()
{
    if (running_.load()) {
        LogSingleton::instance().add("Modbus: Restarting server");
        restart_.store(true);
        Wake();
        return;
    }
    Start();
}

bool ModbusServer::StopAndWait(std::chrono::milliseconds limit)
{
    Stop();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (!listener_.joinable()) {
        return true;
    }
    while (!listenerEnded_.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!listenerEnded_.load()) {
        LogSingleton::instance().add("Modbus: the listener thread did not end in time");
        return false;
    }
    listener_.join();
    return true;
}

// ---------------------------------------------------------------- listener

void ModbusServer::Listener()
{
    pthread_setname_np(pthread_self(), "modbus-listen");
    LogSingleton& log = LogSingleton::instance();
    try {
        log.add("Modbus: Initializing");
        // Register contents survive a restart, not a new start.
        ResetMapping();
        do {
            restart_.store(false);
            Serve();
        } while (restart_.load() && running_.load());
    } catch (const std::exception& e) {
        log.addFormat("Modbus: listener ended: %s", e.what());
    } catch (int code) {
        log.addFormat("Modbus: listener ended: code %d", code);
    } catch (const char* text) {
        log.addFormat("Modbus: listener ended: %s", text != nullptr ? text : "");
    }
    restart_.store(false);
    running_.store(false);
    boundPort_.store(0);
    listenerEnded_.store(true);
}

void ModbusServer::Serve()
{
    LogSingleton& log = LogSingleton::instance();
    std::string node;
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        node = interface_;
    }
    const int port = portOverride_.load() >= 0 ? portOverride_.load() : port_.load();
    const int maximum = maxConnections_.load();
    const std::string service = std::to_string(port);
    log.addFormat("Modbus: Starting server at interface %s and port %s, max %d clients, mapping version %d",
                  node.empty() ? "any" : node.c_str(), service.c_str(), maximum, mappingVersion);

    modbus_t* ctx = modbus_new_tcp_pi(node.empty() ? nullptr : node.c_str(), service.c_str());
    if (ctx == nullptr) {
        log.addFormat("Modbus: Could not create context: %s", modbus_strerror(errno));
        return;
    }
    // A client that stops in the middle of a request holds the listener this long at most per byte.
    modbus_set_byte_timeout(ctx, 0, 500000);
    // libmodbus sleeps this long before it flushes a client's bytes after a request with a bad count:
    // short, so one such client does not hold up the others (its default is half a second).
    modbus_set_response_timeout(ctx, 0, 10000);
    const int listening = modbus_tcp_pi_listen(ctx, std::max(1, maximum));
    if (listening < 0) {
        log.addFormat("Modbus: Could not create listener socket: %s", modbus_strerror(errno));
        modbus_free(ctx);
        log.add("Modbus: Server stopped");
        log.add("Modbus: the server does not run; VELNOR_MODBUS_PORT names another port");
        return;
    }
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(listening, reinterpret_cast<sockaddr*>(&bound), &size) == 0) {
        const int actual = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        boundPort_.store(actual);
    }
    log.addFormat("Modbus: listening on %s port %d", node.empty() ? "any" : node.c_str(), boundPort_.load());
    log.add("Modbus Server started");

    std::vector<int> clients;  // ascending
    std::vector<pollfd> waits;
    uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
    while (running_.load() && !restart_.load()) {
        waits.clear();
        waits.push_back({listening, POLLIN, 0});
        waits.push_back({wakeFd_, POLLIN, 0});
        for (int c : clients) {
            waits.push_back({c, POLLIN, 0});
        }
        const int ready = ::poll(waits.data(), waits.size(), waitMs);
        if (ready < 0) {
            if (errno != EINTR) {
                log.addFormat("Modbus: Select() failed: %s", std::strerror(errno));
            }
            continue;
        }
        if (ready == 0) {
            continue;
        }
        if ((waits[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            if (::read(wakeFd_, &count, sizeof count) < 0) {
                // drained already
            }
            continue;
        }
        if ((waits[0].revents & POLLIN) != 0) {
            // Clients with requests of this pass wait for the next one.
            if (static_cast<int>(clients.size()) < maximum) {
                const int client = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) {
                    log.addFormat("Modbus: Could not accept new client: %s", std::strerror(errno));
                } else if (client >= FD_SETSIZE) {
                    // libmodbus waits for a client's bytes with select, which cannot take this descriptor.
                    ::close(client);
                    log.addFormat("Modbus: Client socket %d beyond %d, connection closed", client, FD_SETSIZE);
                } else {
                    const int yes = 1;
                    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                    clients.insert(std::upper_bound(clients.begin(), clients.end(), client), client);
                    log.add("Modbus: Accepted new client");
                }
            } else {
                log.addFormat("Modbus: Cannot accept new client (limit %d reached), closing connection",
                              static_cast<int>(clients.size()));
                const int client = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    ::close(client);
                }
            }
            continue;
        }
        std::vector<int> lost;
        for (std::size_t i = 2; i < waits.size(); ++i) {
            if ((waits[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const int client = waits[i].fd;
            modbus_set_socket(ctx, client);
            const int length = modbus_receive(ctx, request);
            if (length > 0) {
                if (Reply(ctx, request, length) < 0) {
                    const int error = errno;
                    if (OneOf(error, {EBADF, EINVAL, ENOTSOCK, ENOTCONN, ECONNREFUSED, EPIPE, ECONNRESET})) {
                        log.addFormat("Modbus: Lost client while replying (%s)", modbus_strerror(error));
                        lost.push_back(client);
                    } else {
                        log.addFormat("Modbus: Error while replying (%s)", modbus_strerror(error));
                    }
                }
            } else if (length < 0) {
                const int error = errno;
                if (OneOf(error, {EBADF, EINVAL, ENOTSOCK, ECONNABORTED, ECONNRESET, ENOTCONN, ECONNREFUSED})) {
                    log.addFormat("Modbus: Lost client during read (%s)", modbus_strerror(error));
                    lost.push_back(client);
                } else {
                    log.addFormat("Modbus: Error during read (%s)", modbus_strerror(error));
                }
            }
        }
        for (int client : lost) {
            ::close(client);
            clients.erase(std::find(clients.begin(), clients.end(), client));
        }
    }

    log.add("Modbus: Stopping...");
    ::close(listening);
    for (int client : clients) {
        ::close(client);
    }
    clients.clear();
    // Every socket is closed here; the context must not close one again.
    modbus_set_socket(ctx, -1);
    modbus_free(ctx);
    boundPort_.store(0);
    log.add("Modbus: Server stopped");
}

// ---------------------------------------------------------------- one request

bool ModbusServer::WriteAccepted(const uint8_t* request, int length)
{
    if (length < tcpHeaderLength + 5) {
        return false;
    }
    const uint8_t* pdu = request + tcpHeaderLength;
    const int function = pdu[0];
    const int address = Word(pdu + 1);
    const int count = Word(pdu + 3);
    switch (function) {
    case MODBUS_FC_WRITE_SINGLE_COIL:
        return address < coilCount && (count == 0xFF00 || count == 0);
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
        return address < holdingRegisterCount;
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
        return count >= 1 && count <= MODBUS_MAX_WRITE_BITS && address + count <= coilCount &&
               length >= tcpHeaderLength + 6 && pdu[5] * 8 >= count &&
               length >= tcpHeaderLength + 6 + pdu[5];
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        return count >= 1 && count <= MODBUS_MAX_WRITE_REGISTERS && address + count <= holdingRegisterCount &&
               length >= tcpHeaderLength + 6 && pdu[5] == 2 * count && length >= tcpHeaderLength + 6 + pdu[5];
    case MODBUS_FC_MASK_WRITE_REGISTER:
        return length >= tcpHeaderLength + 7 && address < holdingRegisterCount;
    case MODBUS_FC_WRITE_AND_READ_REGISTERS: {
        if (length < tcpHeaderLength + 10) {
            return false;
        }
        const int writeAddress = Word(pdu + 5);
        const int writeCount = Word(pdu + 7);
        return count >= 1 && count <= MODBUS_MAX_WR_READ_REGISTERS && address + count <= holdingRegisterCount &&
               writeCount >= 1 && writeCount <= MODBUS_MAX_WR_WRITE_REGISTERS &&
               writeAddress + writeCount <= holdingRegisterCount && pdu[9] == 2 * writeCount &&
               length >= tcpHeaderLength + 10 + pdu[9];
    }
    default:
        return false;
    }
}

int ModbusServer::Reply(modbus_t* ctx, const uint8_t* request, int length)
{
    LogSingleton& log = LogSingleton::instance();
    if (ctx == nullptr) {
        log.add("Modbus: Can not send response, context is NULL");
        errno = EINVAL;
        return -1;
    }
    if (length < tcpHeaderLength + 5) {
        return modbus_reply(ctx, request, length, mapping_);
    }
    const uint8_t* pdu = request + tcpHeaderLength;
    const int function = pdu[0];
    const int address = Word(pdu + 1);
    const int count = Word(pdu + 3);
    try {
        switch (function) {
        case MODBUS_FC_READ_COILS:
            if (count >= 1 && count <= MODBUS_MAX_READ_BITS && count <= coilCount) {
                OnReadCoils(static_cast<unsigned short>(address), count);
            }
            break;
        case MODBUS_FC_READ_DISCRETE_INPUTS:
            if (count >= 1 && count <= MODBUS_MAX_READ_BITS && count <= discreteInputCount) {
                OnReadDiscreteInputs(static_cast<unsigned short>(address), count);
            }
            break;
        case MODBUS_FC_READ_HOLDING_REGISTERS:
        case MODBUS_FC_WRITE_AND_READ_REGISTERS:
            // Function 23 answers with its read range: that range is refreshed first.
            if (count >= 1 && count <= MODBUS_MAX_READ_REGISTERS && count <= holdingRegisterCount) {
                OnReadHoldingRegisters(static_cast<unsigned short>(address), count);
            }
            break;
        case MODBUS_FC_READ_INPUT_REGISTERS:
            if (count >= 1 && count <= MODBUS_MAX_READ_REGISTERS && count <= inputRegisterCount) {
                OnReadInputRegisters(static_cast<unsigned short>(address), count);
            }
            break;
        default:
            break;
        }
    } catch (const std::exception&) {
        log.addFormat("Modbus: Exception during read (function code %d, address %d, count %d)", function, address,
                      count);
        errno = ECANCELED;
        return -1;
    }

    const int result = modbus_reply(ctx, request, length, mapping_);
    const int replyError = errno;
    // Only a request that libmodbus stored acts; an exception reply changes nothing.
    if (!WriteAccepted(request, length)) {
        errno = replyError;
        return result;
    }
    try {
        switch (function) {
        case MODBUS_FC_WRITE_SINGLE_COIL:
            OnWriteCoils(static_cast<unsigned short>(address), 1);
            break;
        case MODBUS_FC_WRITE_MULTIPLE_COILS:
            OnWriteCoils(static_cast<unsigned short>(address), count);
            break;
        case MODBUS_FC_WRITE_SINGLE_REGISTER:
        case MODBUS_FC_MASK_WRITE_REGISTER:
            OnWriteHoldingRegisters(static_cast<unsigned short>(address), 1);
            break;
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
            OnWriteHoldingRegisters(static_cast<unsigned short>(address), count);
            break;
        case MODBUS_FC_WRITE_AND_READ_REGISTERS:
            OnWriteHoldingRegisters(static_cast<unsigned short>(Word(pdu + 5)), Word(pdu + 7));
            break;
        default:
            break;
        }
        writesApplied_.fetch_add(1);
    } catch (const std::exception& e) {
        log.addFormat("Modbus: Exception during write (function code %d, address %d, count %d): %s", function,
                      address, count, e.what());
        errno = ECANCELED;
        return -1;
    }
    errno = replyError;
    return result;
}

} // namespace Modbus
