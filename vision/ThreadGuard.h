// The guard every camera and plug-in thread runs its work in: whatever is thrown is logged, never the end of the controller.
#pragma once

#include <exception>
#include <string>

#include "foundation/LogSingleton.h"

namespace Camera {

// Runs work; a thrown std::exception, int code, C text or anything else is logged as prefix and
// its text. True when work ended normally.
template <class Work>
bool RunGuarded(const std::string& prefix, Work&& work)
{
    LogSingleton& log = LogSingleton::instance();
    try {
        work();
        return true;
    } catch (const std::exception& e) {
        log.addError(prefix + e.what());
    } catch (int code) {
        log.addError(prefix + "error " + std::to_string(code));
    } catch (const char* text) {
        log.addError(prefix + (text != nullptr ? text : ""));
    } catch (...) {
        log.addError(prefix + "unknown exception");
    }
    return false;
}

} // namespace Camera
