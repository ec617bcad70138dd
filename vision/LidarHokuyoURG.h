// The Hokuyo URG laser scanner plug-in: found on the USB serial ports through sysfs, then reported as not supported.
#pragma once

#include <string>
#include <vector>

namespace PluginFramework {

class LidarHokuyoURG {
public:
    static constexpr const char* defaultSysfsRoot = "/sys/class/tty/";
    static constexpr const char* modaliasPrefix = "usb:v15D1p0000";  // USB vendor 15D1, product 0000

    virtual ~LidarHokuyoURG() = default;

    // Nothing connects a lidar in this controller, so every program start looks again.
    bool IsConnected() const { return connected; }
    void Stop() {}
    // Looks for a "ttyACM" device whose modalias names the scanner: 101 when none is found,
    // otherwise the result of StartSerial.
    int StartAutodetectSerial();
    // Logs "Lidar: not supported by Velnor" and returns -1.
    int StartSerial(const std::string& port, int baudRate);
    // The names of all entries of a folder (empty when it cannot be opened).
    static std::vector<std::string> GetDirectoryEntries(const std::string& path);

    // Seam: the folder of the tty class devices (tests point it at a tree of their own); set
    // before the plug-ins start.
    void SetSysfsRoot(const std::string& root) { sysfsRoot = root; }
    const std::string& GetSysfsRoot() const { return sysfsRoot; }

private:
    bool connected = false;
    std::string sysfsRoot = defaultSysfsRoot;
};

} // namespace PluginFramework
