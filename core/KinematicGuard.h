// Runs one call into a kinematic and turns whatever it throws (codes, standard exceptions, texts) into a result.
#pragma once

#include <exception>
#include <string>

namespace KinematicGuard {

// What a guarded call ended with.
struct Outcome {
    enum Kind { Ok, Code, Exception } kind = Ok;
    int code = 0;       // the thrown kinematic error code (Kind Code)
    std::string text;   // the exception's or the thrown text (Kind Exception)
    bool ok() const { return kind == Ok; }
};

// Kinematics throw int codes; the two-axis linear delta also throws plain texts.
template <class F>
Outcome Run(F&& call)
{
    Outcome outcome;
    try {
        call();
    } catch (int code) {
        outcome.kind = Outcome::Code;
        outcome.code = code;
    } catch (const std::exception& e) {
        outcome.kind = Outcome::Exception;
        outcome.text = e.what();
    } catch (const char* text) {
        outcome.kind = Outcome::Exception;
        outcome.text = text != nullptr ? text : "";
    }
    return outcome;
}

} // namespace KinematicGuard
