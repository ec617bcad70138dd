/*
 * Searches the tty class folder for a serial device whose modalias starts with the scanner's USB
 * identity and passes its /dev path to StartSerial. StartSerial opens nothing and reports failure,
 * so a detected scanner ends with -1 and an undetected one with 101.
 */
#include "vision/LidarHokuyoURG.h"

#include <dirent.h>

#include <fstream>

#include "foundation/LogSingleton.h"

namespace PluginFramework {

std::vector<std::string> LidarHokuyoURG::GetDirectoryEntries(const std::string& path)
{
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(dir)) {
        names.emplace_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

int LidarHokuyoURG::StartAutodetectSerial()
{
    LogSingleton& log = LogSingleton::instance();
    log.add("Lidar: Detecting device");
    std::string root = sysfsRoot;
    // Entry names are appended directly to the root below, so it has to end in a slash.
    if (!root.empty() && root.back() != '/') {
        root += '/';
    }
    std::string device;
    for (const std::string& name : GetDirectoryEntries(root)) {
        if (name.compare(0, 6, "ttyACM") != 0) {
            continue;
        }
        // An entry without this file gives a failed stream, the word loop is not entered, and the
        // search goes on with the next name.
        std::ifstream modalias(root + name + "/device/modalias");
        std::string word;
        while (modalias >> word) {
            if (word.compare(0, std::char_traits<char>::length(modaliasPrefix), modaliasPrefix) == 0) {
                device = "/dev/" + name;
                break;
            }
        }
        if (!device.empty()) {
            // The first match in directory order wins, and readdir does not sort.
            break;
        }
    }
    if (device.empty()) {
        log.addError("Lidar: Could not find device");
        return 101;
    }
    log.add("Lidar: Found device on port " + device + ", connecting");
    return StartSerial(device, 115200);
}

int LidarHokuyoURG::StartSerial(const std::string& /*port*/, int /*baudRate*/)
{
    LogSingleton::instance().addError("Lidar: not supported by Velnor");
    return -1;
}

} // namespace PluginFramework
