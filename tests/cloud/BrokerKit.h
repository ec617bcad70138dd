// A TLS MQTT broker (Debian's mosquitto) on a free loopback port with certificates made here, and a subscriber that records what it hears.
#pragma once

#include "core/ProcessKit.h"
#include "support/WaitFor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace BrokerKit {

using namespace std::chrono_literals;

// Runs a tool to its end; true when it exited with 0.
inline bool Run(const std::string& path, const std::vector<std::string>& args, const std::string& dir,
                std::string* output = nullptr)
{
    ProcessKit::Child child(path, args, dir);
    const int status = child.WaitForExit(120s);
    if (output != nullptr) {
        *output = child.Dump();
    }
    return status == 0;
}

inline bool WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

// A self-signed CA (prefix.pem, prefix.key) in dir.
inline bool MakeCa(const std::string& dir, const std::string& prefix, std::string* output = nullptr)
{
    return Run("/usr/bin/openssl",
               {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                "-subj", "/CN=Velnor test CA " + prefix, "-keyout", prefix + ".key", "-out", prefix + ".pem"},
               dir, output);
}

// A certificate for 127.0.0.1 and localhost, signed by the CA of caPrefix.
inline bool MakeServerCertificate(const std::string& dir, const std::string& caPrefix, const std::string& prefix,
                                  std::string* output = nullptr)
{
    WriteFile(dir + "/" + prefix + ".ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    return Run("/usr/bin/openssl",
               {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                "/CN=127.0.0.1", "-keyout", prefix + ".key", "-out", prefix + ".csr"},
               dir, output) &&
           Run("/usr/bin/openssl",
               {"x509", "-req", "-in", prefix + ".csr", "-CA", caPrefix + ".pem", "-CAkey", caPrefix + ".key",
                "-CAcreateserial", "-days", "2", "-extfile", prefix + ".ext", "-out", prefix + ".pem"},
               dir, output);
}

// A port nobody listens on right now (the system's choice).
inline int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

// mosquitto with TLS on 127.0.0.1, one user with a password, no persistence.
class Broker {
public:
    Broker(const std::string& dir, const std::string& user, const std::string& password) : dir_(dir)
    {
        ok_ = MakeCa(dir, "ca", &setupOutput) && MakeServerCertificate(dir, "ca", "server", &setupOutput) &&
              Run("/usr/bin/mosquitto_passwd", {"-b", "-c", "passwords", user, password}, dir, &setupOutput);
    }
    ~Broker() { Stop(); }

    // Starts on a free port (a new one when the last is taken meanwhile), or again on the same port.
    bool Start(bool samePort = false)
    {
        if (!ok_) {
            return false;
        }
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (!samePort || port == 0) {
                port = FreePort();
            }
            WriteFile(dir_ + "/mosquitto.conf",
                      "listener " + std::to_string(port) + " 127.0.0.1\n"
                      "cafile " + dir_ + "/ca.pem\ncertfile " + dir_ + "/server.pem\nkeyfile " + dir_ +
                          "/server.key\n"
                          "password_file " + dir_ + "/passwords\nallow_anonymous false\npersistence false\n"
                          "log_dest stderr\nlog_type all\n" +
                          // As root it would drop to its own user, which cannot read the scratch folder.
                          std::string(::geteuid() == 0 ? "user root\n" : ""));
            process_ = std::make_unique<ProcessKit::Child>("/usr/sbin/mosquitto",
                                                           std::vector<std::string>{"-c", dir_ + "/mosquitto.conf"},
                                                           dir_);
            const bool up = process_->WaitFor(
                [](const std::vector<std::string>& lines) {
                    for (const std::string& l : lines) {
                        if (l.find(" running") != std::string::npos || l.find("Error") != std::string::npos) {
                            return true;
                        }
                    }
                    return false;
                },
                30s);
            if (up && process_->Count(" running") > 0) {
                return true;
            }
            setupOutput += process_->Dump();
            process_.reset();
            // The port may be busy after a restart, as it may be for a fresh one: wait a little, try again.
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }
    void Stop()
    {
        if (process_) {
            process_->Signal(SIGTERM);
            process_->WaitForExit(30s);
            process_.reset();
        }
    }
    // SIGSTOP freezes it with its connections open, SIGCONT lets it go on.
    void Signal(int signal)
    {
        if (process_) {
            process_->Signal(signal);
        }
    }
    std::string Log() const { return process_ ? process_->Dump() : setupOutput; }
    std::string CaFile() const { return dir_ + "/ca.pem"; }

    int port = 0;
    std::string setupOutput;

private:
    std::string dir_;
    bool ok_ = false;
    std::unique_ptr<ProcessKit::Child> process_;
};

struct Message {
    std::string topic;
    int qos = -1;
    bool retained = false;
    std::string payload;
};

inline std::string FromHex(const std::string& hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// mosquitto_sub on a topic filter at QoS 1: each message's topic, QoS, retained flag and payload.
class Subscriber {
public:
    Subscriber(const Broker& broker, const std::string& filter, const std::string& user, const std::string& password)
        // Line-buffered, so each message shows as it arrives rather than when a pipe buffer fills.
        : process_("/usr/bin/stdbuf",
                   {"-oL", "/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port), "--cafile",
                    broker.CaFile(), "-u", user, "-P", password, "-q", "1", "-V", "mqttv5", "--retain-as-published",
                    "-t", filter, "-d", "-F", "MSG|%t|%q|%r|%x"},
                   "/")
    {
    }
    bool WaitSubscribed() { return process_.WaitForLine("SUBACK", 30s); }

    std::vector<Message> Messages() const
    {
        std::vector<Message> out;
        for (const std::string& line : process_.Lines()) {
            if (line.compare(0, 4, "MSG|") != 0) {
                continue;
            }
            const std::size_t a = line.find('|', 4);
            const std::size_t b = line.find('|', a + 1);
            const std::size_t c = line.find('|', b + 1);
            if (a == std::string::npos || b == std::string::npos || c == std::string::npos) {
                continue;
            }
            Message m;
            m.topic = line.substr(4, a - 4);
            m.qos = std::stoi(line.substr(a + 1, b - a - 1));
            m.retained = line.substr(b + 1, c - b - 1) == "1";
            m.payload = FromHex(line.substr(c + 1));
            out.push_back(m);
        }
        return out;
    }
    // Waits until a message on the topic (the filter's whole name) with the payload arrived.
    bool WaitForMessage(const std::string& topic, const std::string& payload, std::chrono::milliseconds limit = 30s)
    {
        return TestSupport::WaitFor(
            [&] {
                for (const Message& m : Messages()) {
                    if (m.topic == topic && m.payload == payload) {
                        return true;
                    }
                }
                return false;
            },
            limit);
    }
    std::string Dump() const { return process_.Dump(); }

private:
    ProcessKit::Child process_;
};

} // namespace BrokerKit
