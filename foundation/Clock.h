// The time source of everything that measures intervals or sleeps, replaceable so tests can drive time.
#pragma once

#include <chrono>

class Clock {
public:
    using MonotonicTime = std::chrono::steady_clock::time_point;
    using RealTime = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;

    // Monotonic time: intervals, ages, time-outs. Never jumps when the time of day is set.
    virtual MonotonicTime MonotonicNow() const = 0;
    // Time of day, only for stamping times that people read.
    virtual RealTime RealTimeNow() const = 0;
    virtual void SleepFor(std::chrono::nanoseconds duration) = 0;
    // Sleeps to an absolute monotonic time (the system's: clock_nanosleep TIMER_ABSTIME on
    // CLOCK_MONOTONIC); a deadline already past returns at once.
    virtual void SleepUntil(MonotonicTime deadline) = 0;

    // Milliseconds between two monotonic times, 64-bit so long run times never wrap.
    static long long MillisecondsBetween(MonotonicTime from, MonotonicTime to)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    }

    // The operating system's clocks; lives as long as the process.
    static Clock& System();
};
