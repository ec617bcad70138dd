/*
 * Holds the operation mode in an atomic, readable without waiting, and the failure reason under a
 * mutex, since a string cannot be read while another thread replaces it.
 */
#include "foundation/ProcessHealth.h"

#include "foundation/LogSingleton.h"

ProcessHealth& ProcessHealth::instance()
{
    static ProcessHealth* health = new ProcessHealth(LogSingleton::instance());
    return *health;
}

ProcessHealth::ProcessHealth(LogSingleton& log) : log_(log) {}

void ProcessHealth::set_opMode(operationMode mode)
{
    opMode_.store(mode);
}

operationMode ProcessHealth::get_opMode() const
{
    return opMode_.load();
}

bool ProcessHealth::change_opMode(operationMode from, operationMode to)
{
    // On a mismatch the exchange stores the actual mode in from, which is a by-value copy, so the
    // caller learns only that it failed.
    return opMode_.compare_exchange_strong(from, to);
}

void ProcessHealth::set_seriousFailReason(const std::string& reason)
{
    std::lock_guard<std::mutex> lock(reasonMutex_);
    seriousFailReason_ = reason;
}

std::string ProcessHealth::get_seriousFailReason() const
{
    std::lock_guard<std::mutex> lock(reasonMutex_);
    return seriousFailReason_;
}

void ProcessHealth::RaiseSeriousFailure(const std::string& reason, const std::string& errorLine)
{
    log_.addError(errorLine);
    // The reason first: whoever sees the mode change can already read why.
    set_seriousFailReason(reason);
    set_opMode(opModeSeriousFailure);
}
