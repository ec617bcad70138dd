/*
 * Supplies the arithmetic that path elements share: learning the control cycle, keeping coupled
 * curves within their limits, and timing a motion along a Bezier curve. For the last,
 * BuildTimeTable walks the curve once and stores rows of parameter, distance and time.
 * LookUpParameter later turns a time back into a curve parameter by interpolating between two of
 * those rows, so the table has to be built before it is queried.
 */
#include "motion/PathElement.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/BezierCasteljau.h"
#include "motion/PathBasicCurve.h"

namespace Programs {

PathElement::PathElement(const std::string& kind, int command, int nextCommand)
    : name(kind), commandIndex(command), nextCommandIndex(nextCommand)
{
}

PathElement::~PathElement() = default;

void PathElement::SetMotionParameter(float* jv, float* ja, float* jai, float cv, float ca, float cai, float ov, float oa,
                                     float oai)
{
    for (int i = 0; i < jointCount; ++i) {
        jointVel[i] = jv[i];
        jointAcc[i] = ja[i];
        jointAccInc[i] = jai[i];
    }
    cartVel = cv;
    cartAcc = ca;
    cartAccInc = cai;
    oriVel = ov;
    oriAcc = oa;
    oriAccInc = oai;
}

float PathElement::signumLocal(float x)
{
    if (x > 0.0f) {
        return 1.0f;
    }
    if (x < 0.0f) {
        return -1.0f;
    }
    return 0.0f;
}

void PathElement::UpdateCycleEstimate(float tMs)
{
    // lastCallMs starts at -1, and a previous call at time 0 does not count either. With calls at
    // 0, 10 and 20 ms the cycle of 10 ms is first known at the third call.
    if (lastCallMs > 0.0f) {
        lastCycleMs = tMs - lastCallMs;
    }
    lastCallMs = tMs;
}

float PathElement::EstimateMs(float length, float velocity)
{
    if (!(length > 0.0f)) {
        return 0.0f;
    }
    if (!(velocity > 0.0f) || !std::isfinite(velocity) || !std::isfinite(length)) {
        return std::numeric_limits<float>::max();
    }
    return length * 1000.0f / velocity;
}

void PathElement::KeepFollowersWithinLimits(PathBasicCurve* curves, int count, int dominant)
{
    // Example: a lead of length 100 at velocity 50 and a follower of length 20 limited to 5 give a
    // scale of 5, so the lead drops to 25 and the follower runs at 25 * 20 / 100 = 5. With several
    // followers the lowest cap wins.
    PathBasicCurve& lead = curves[dominant];
    if (!(lead.length > 0.0f)) {
        return;
    }
    // Noted before the caps lower lead.vel; afterwards the equality would no longer hold, and
    // velStart or velEnd would stay above the new velocity.
    const bool startAtSpeed = lead.velStart == lead.vel && lead.vel != 0.0f;
    const bool endAtSpeed = lead.velEnd == lead.vel && lead.vel != 0.0f;
    for (int i = 0; i < count; ++i) {
        const PathBasicCurve& c = curves[i];
        if (i == dominant || !(c.length > 0.0f)) {
            continue;
        }
        // In double: the ratio may be large, and the product must not round above the follower's limit.
        const double scale = static_cast<double>(lead.length) / c.length;
        auto cap = [scale](float& limit, float follower) {
            const double allowed = follower * scale;
            if (allowed < limit) {
                float f = static_cast<float>(allowed);
                // The conversion to float rounds to nearest and may land above the double value;
                // one step towards zero brings it back under the follower's limit.
                if (static_cast<double>(f) > allowed) {
                    f = std::nextafter(f, 0.0f);
                }
                limit = f;
            }
        };
        cap(lead.vel, c.vel);
        cap(lead.acc, c.acc);
        cap(lead.accInc, c.accInc);
    }
    if (startAtSpeed) {
        lead.velStart = lead.vel;
    }
    if (endAtSpeed) {
        lead.velEnd = lead.vel;
    }
}

float PathElement::GetVelOnSpline(float u, double vIn, double vOut)
{
    float w;
    if (u > 1.0f) {
        u = 1.0f;
        w = 0.0f;
    } else {
        w = 1.0f - u;
    }
    const float v = static_cast<float>(w * vIn + u * vOut);
    return v > 0.0f && std::isfinite(v) ? v : 0.0f;
}

double PathElement::BuildTimeTable(const DataTypes::BezierCasteljau& curve, double vIn, double vOut,
                                   const std::function<double(float, float)>& leastMs, double& length)
{
    constexpr double rowMs = 5.0;
    constexpr double paramStep = 0.0001;
    lookUpTable.clear();
    double t = 0.0;
    double s = 0.0;
    double time = 0.0;
    do {
        lookUpTable.push_back({static_cast<float>(t), static_cast<float>(s), static_cast<float>(time)});
        const float v = GetVelOnSpline(static_cast<float>(t), vIn, vOut);
        // Distance covered in one 5 ms row at the speed of the row's start: 200 units/s gives 1
        // unit. When leastMs asks for more time, the distance stays and only the row's time grows.
        const double step = static_cast<double>(v) * rowMs / 1000.0;
        const double from = t;
        curve.ProceedCart(&t, step, paramStep);
        s += step;
        if (step > 0.0) {
            double ms = step * rowMs / step;
            if (leastMs) {
                const double need = leastMs(static_cast<float>(from), static_cast<float>(t));
                if (need > ms && std::isfinite(need)) {
                    ms = need;
                }
            }
            time += ms;
        } else {
            // At zero speed the distance is 0 and would not move the parameter on, so a small
            // fixed step does it. Such rows add neither distance nor time.
            t += paramStep;
        }
    } while (t < 1.0);
    // Closing row with the total distance and time. Its parameter may lie slightly above 1, which
    // LookUpParameter clamps.
    lookUpTable.push_back({static_cast<float>(t), static_cast<float>(s), static_cast<float>(time)});
    length = s;
    tableCursor = 0;
    return time;
}

float PathElement::LookUpParameter(float tMs)
{
    if (lookUpTable.empty()) {
        return 0.0f;
    }
    if (tMs < lookUpTable.front().timeMs) {
        tableCursor = 0;
        return 0.0f;
    }
    const int rows = static_cast<int>(lookUpTable.size());
    int next = 1;
    // Stops at the first row later than tMs. Rows with a time equal to tMs are passed over, so
    // among rows sharing one time the last one serves as the lower neighbour.
    while (next < rows && !(lookUpTable[next].timeMs > tMs)) {
        ++next;
    }
    if (next >= rows) {
        tableCursor = rows - 1;
        next = rows - 1;
    } else {
        tableCursor = next;
    }
    // Reached when the table has a single row, where there is no earlier row to interpolate from.
    if (next < 1) {
        return std::min(std::max(lookUpTable[0].param, 0.0f), 1.0f);
    }
    const TableElem& a = lookUpTable[next - 1];
    const TableElem& b = lookUpTable[next];
    float u = b.param;
    const float dt = b.timeMs - a.timeMs;
    // Example: rows at 5 ms with 0.10 and at 10 ms with 0.20 give 0.14 at 7 ms. Two rows with the
    // same time would divide by zero, so the later row's parameter is taken as it is.
    if (dt > 0.0f) {
        u = a.param + (tMs - a.timeMs) / dt * (b.param - a.param);
    }
    return std::min(std::max(u, 0.0f), 1.0f);
}

} // namespace Programs
