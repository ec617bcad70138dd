// The serial line of an operator panel: one terminal device opened by path, closed with its owner.
#pragma once

#include <cstddef>
#include <string>

class SerialLine {
public:
    SerialLine() = default;
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // Read and write, never the controlling terminal; closes what was open before.
    bool Open(const std::string& path, bool nonBlocking);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    bool IsTerminal() const;
    // Bytes read (0 when none are waiting or on an error); never more than size.
    int Read(unsigned char* data, std::size_t size);
    // One write call; true when it took every byte.
    bool Write(const unsigned char* data, std::size_t size);

private:
    int fd_ = -1;
};
