/*
 * Builds, combines and takes apart 4x4 transforms whose upper-left 3x3 block is the rotation and
 * whose column 3 is the translation. The rotation setters write only that block, so a translation
 * already set survives them. ABCToMatrix and MatrixToABC are a pair, while SetRotationABCDeg
 * multiplies the same three rotations in the opposite order. Products and the inverse are built in
 * separate storage, so their operands stay unchanged.
 */
#include "foundation/Matrix44.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace DataTypes {

namespace {

// A positive angle turns x towards y for "z": 90 degrees gives c = 0 and s = 1, so column 0
// becomes (0, 1, 0). r stays unwritten when the axis text is unknown.
void ElementaryRotation(const std::string& axis, double rad, float r[3][3])
{
    float c = static_cast<float>(std::cos(rad));
    float s = static_cast<float>(std::sin(rad));
    if (axis == "x") {
        float m[3][3] = {{1, 0, 0}, {0, c, -s}, {0, s, c}};
        std::copy(&m[0][0], &m[0][0] + 9, &r[0][0]);
    } else if (axis == "y") {
        float m[3][3] = {{c, 0, s}, {0, 1, 0}, {-s, 0, c}};
        std::copy(&m[0][0], &m[0][0] + 9, &r[0][0]);
    } else if (axis == "z") {
        float m[3][3] = {{c, -s, 0}, {s, c, 0}, {0, 0, 1}};
        std::copy(&m[0][0], &m[0][0] + 9, &r[0][0]);
    } else {
        throw std::invalid_argument("Invalid axis '" + axis + "'");
    }
}

// Conventional 3x3 product a·b.
void Multiply3(const float a[3][3], const float b[3][3], float out[3][3])
{
    // out must not be a or b, because entries are written while later sums still read the inputs;
    // SetRotationABCDeg therefore goes through the extra array t.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            float sum = 0.0f;
            for (int k = 0; k < 3; ++k)
                sum += a[i][k] * b[k][j];
            out[i][j] = sum;
        }
}

constexpr double kDegToRadPi = 3.141592 / 180.0;

} // namespace

Matrix44::Matrix44()
{
    for (int i = 0; i < 16; ++i)
        e_[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

Matrix44::Matrix44(const Vector3& c0, const Vector3& c1, const Vector3& c2, const Vector3& c3)
{
    const Vector3* cols[4] = {&c0, &c1, &c2, &c3};
    for (int c = 0; c < 4; ++c) {
        (*this)(0, c) = cols[c]->x;
        (*this)(1, c) = cols[c]->y;
        (*this)(2, c) = cols[c]->z;
        (*this)(3, c) = (c == 3) ? 1.0f : 0.0f;
    }
}

Matrix44 Matrix44::Zero()
{
    Matrix44 m;
    for (float& v : m.e_)
        v = 0.0f;
    return m;
}

Matrix44 Matrix44::operator*(const Matrix44& m) const
{
    // With a the translation (1, 0, 0) and b a turn of 90 degrees about z, a * b takes the origin
    // to (1, 0, 0) and then to (0, 1, 0).
    Matrix44 r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k)
                sum += m(i, k) * (*this)(k, j);
            r(i, j) = sum;
        }
    return r;
}

Vector3 Matrix44::operator*(const Vector3& v) const
{
    // v counts as a point with fourth component 1, so column 3 is added in full. Row 3 is not read
    // and nothing is divided by it.
    const Matrix44& a = *this;
    return Vector3(a(0, 0) * v.x + a(0, 1) * v.y + a(0, 2) * v.z + a(0, 3),
                   a(1, 0) * v.x + a(1, 1) * v.y + a(1, 2) * v.z + a(1, 3),
                   a(2, 0) * v.x + a(2, 1) * v.y + a(2, 2) * v.z + a(2, 3));
}

VectorN Matrix44::operator*(const VectorN& v) const
{
    if (v.size() != 4)
        throw std::length_error("Matrix44: multiplication with VectorN of this length is not implemented");
    // Here v[3] weights the translation: 1 moves a point, 0 only turns a direction.
    VectorN r(4);
    for (int i = 0; i < 4; ++i) {
        float sum = 0.0f;
        for (int k = 0; k < 4; ++k)
            sum += (*this)(i, k) * v[k];
        r[i] = sum;
    }
    return r;
}

bool Matrix44::operator==(const Matrix44& m) const
{
    // The negated test makes a NaN entry unequal to everything, itself included. The tolerance
    // does not chain: 0 matches 0.008 and 0.008 matches 0.016, but 0 does not match 0.016.
    for (int i = 0; i < 16; ++i)
        if (!(std::fabs(e_[i] - m.e_[i]) <= 0.01f))
            return false;
    return true;
}

void Matrix44::SetRotationBlock(const float r[3][3])
{
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            (*this)(i, j) = r[i][j];
}

void Matrix44::SetRotationDeg(const std::string& axis, double deg)
{
    SetRotationRad(axis, deg * kDegToRadPi);
}

void Matrix44::SetRotationRad(const std::string& axis, double rad)
{
    float r[3][3];
    // An unknown axis throws here, before the block is written, so the matrix keeps its old
    // rotation.
    ElementaryRotation(axis, rad, r);
    SetRotationBlock(r);
}

void Matrix44::SetTranslation(float x, float y, float z)
{
    (*this)(0, 3) = x;
    (*this)(1, 3) = y;
    (*this)(2, 3) = z;
}

void Matrix44::SetTranslation(const Vector3& t)
{
    SetTranslation(t.x, t.y, t.z);
}

Vector3 Matrix44::GetTranslation() const
{
    return Vector3((*this)(0, 3), (*this)(1, 3), (*this)(2, 3));
}

void Matrix44::Normalize()
{
    for (int c = 0; c < 3; ++c) {
        Vector3 col = Vector3((*this)(0, c), (*this)(1, c), (*this)(2, c)).Normalized();
        (*this)(0, c) = col.x;
        (*this)(1, c) = col.y;
        (*this)(2, c) = col.z;
    }
}

// The trace gives the cosine and the antisymmetric part w gives 2·sin(theta) times the axis. A
// quarter turn about z has c = 0, w = (0, 0, 2) and s = 1, hence theta = pi/2 and *deg = 90. The
// angle is never negative; the direction of turn is in the axis.
void Matrix44::GetAxisAngle(Vector3* axis, float* deg) const
{
    const Matrix44& m = *this;
    float c = (m(0, 0) + m(1, 1) + m(2, 2) - 1.0f) * 0.5f;
    if (c > 1.0f)
        c = 1.0f;
    if (c < -1.0f)
        c = -1.0f;
    Vector3 w(m(2, 1) - m(1, 2), m(0, 2) - m(2, 0), m(1, 0) - m(0, 1));
    float s = w.Length() * 0.5f;
    bool clamped = false;
    float theta;
    if (s > 1.0f) {
        s = 1.0f;
        clamped = true;
        theta = std::atan2(1.0f, c);
    } else {
        theta = std::atan2(s, c);
    }

    // v collects axis times angle in radians; its length becomes *deg and its direction *axis.
    Vector3 v;
    if (s > 1e-6f || clamped) {
        v = w * (theta / 2.0f) / s;
    } else if (c > 0.0f) {
        // Near zero the sine equals the angle closely enough, which avoids dividing by a vanishing
        // s. The identity yields a zero axis and 0 degrees.
        v = w / 2.0f;
    } else {
        // Half turn: magnitudes from the diagonal; signs from the off-diagonal entries, taking the
        // largest component as positive so that the axis is well defined.
        float mag[3];
        for (int i = 0; i < 3; ++i) {
            // The diagonal is c + k_i²·(1 - c), so q is k_i². Half a turn about x has the diagonal
            // (1, -1, -1) and c = -1, giving q = 1, 0, 0. Rounding can push q below 0, hence the
            // guard before the root.
            float q = (m(i, i) - c) / (1.0f - c);
            mag[i] = std::sqrt(q > 0.0f ? q : 0.0f) * theta;
        }
        int big = 0;
        for (int i = 1; i < 3; ++i)
            if (mag[i] > mag[big])
                big = i;
        float comp[3] = {mag[0], mag[1], mag[2]};
        for (int i = 0; i < 3; ++i) {
            if (i == big)
                continue;
            // For a half turn m(i, j) + m(j, i) = 2·k_i·k_j·(1 - c): its sign gives the relative sign.
            float sym = m(i, big) + m(big, i);
            if (sym < 0.0f)
                comp[i] = -comp[i];
        }
        v = Vector3(comp[0], comp[1], comp[2]);
    }
    float length = v.Length();
    if (length > 1e-6f)
        v = v / length;
    *axis = v;
    *deg = length * 57.29578f;
}

void Matrix44::RotateAxisAngle(Vector3 axis, float deg)
{
    // This also covers the unnormalised, possibly zero axis that GetAxisAngle returns for lengths
    // up to 1e-6 rad, about 0.00006 degrees: it is never normalised here.
    if (std::fabs(deg) < 0.0001f)
        return;
    Vector3 k = axis;
    k.Normalize();
    float rad = deg * 0.017453292f;
    float c = std::cos(rad), s = std::sin(rad);
    for (int col = 0; col < 3; ++col) {
        Vector3 v((*this)(0, col), (*this)(1, col), (*this)(2, col));
        // Rodrigues' formula, applied to one column at a time. v is a copy, so writing the column
        // back cannot disturb the terms.
        Vector3 r = v * c + Vector3::Cross(k, v) * s + k * (Vector3::Dot(k, v) * (1.0f - c));
        (*this)(0, col) = r.x;
        (*this)(1, col) = r.y;
        (*this)(2, col) = r.z;
    }
}

float Matrix44::Trace() const
{
    return (*this)(0, 0) + (*this)(1, 1) + (*this)(2, 2);
}

void Matrix44::transpose()
{
    // Starting at i + 1 swaps each pair once; a full loop would swap everything back. The
    // translation moves into row 3, so this is not the inverse of a pose that has one.
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j)
            std::swap((*this)(i, j), (*this)(j, i));
}

void Matrix44::ABCToMatrix(float A, float B, float C)
{
    const float f = 0.017453292f;
    float a = A * f, b = B * f, cc = C * f;
    float cA = std::cos(a), sA = std::sin(a);
    float cB = std::cos(b), sB = std::sin(b);
    float cC = std::cos(cc), sC = std::sin(cc);
    Matrix44& m = *this;
    m(0, 0) = cA * cB;
    m(0, 1) = cA * sB * sC - sA * cC;
    m(0, 2) = cA * sB * cC + sA * sC;
    m(1, 0) = sA * cB;
    m(1, 1) = sA * sB * sC + cA * cC;
    m(1, 2) = sA * sB * cC - cA * sC;
    m(2, 0) = -sB;
    m(2, 1) = cB * sC;
    m(2, 2) = cB * cC;
}

void Matrix44::MatrixToABC(float* A, float* B, float* C) const
{
    const Matrix44& m = *this;
    const double halfPi = 3.14159265358979323846 / 2.0;
    double m00 = m(0, 0), m10 = m(1, 0);
    // The root is not negative, so B stays within -90 to 90 degrees.
    float b = static_cast<float>(std::atan2(-static_cast<double>(m(2, 0)), std::sqrt(m00 * m00 + m10 * m10)));
    float a, c;
    // At B = 90 only C - A can be recovered, so A is set to 0: A = 30, C = 50 comes back as A = 0,
    // C = 20. At B = -90 it is the sum that remains, and the same input gives C = 80.
    if (std::fabs(b - halfPi) < 0.001) {
        a = 0.0f;
        c = std::atan2(m(0, 1), m(1, 1));
    } else if (std::fabs(b + halfPi) < 0.001) {
        a = 0.0f;
        c = -std::atan2(m(0, 1), m(1, 1));
    } else {
        float cB = std::cos(b);
        a = std::atan2(m(1, 0) / cB, m(0, 0) / cB);
        c = std::atan2(m(2, 1) / cB, m(2, 2) / cB);
    }
    const float toDeg = 57.29578f;
    *A = a * toDeg;
    *B = b * toDeg;
    *C = c * toDeg;
}

void Matrix44::SetRotationABCDeg(float A, float B, float C)
{
    float rx[3][3], ry[3][3], rz[3][3], t[3][3], r[3][3];
    ElementaryRotation("x", C * kDegToRadPi, rx);
    ElementaryRotation("y", B * kDegToRadPi, ry);
    ElementaryRotation("z", A * kDegToRadPi, rz);
    Multiply3(rx, ry, t);
    Multiply3(t, rz, r);
    SetRotationBlock(r);
}

// Gauss-Jordan elimination in place on a copy, with the largest remaining entry of the submatrix
// as pivot. pr and pc record the swaps for undoing them at the end.
Matrix44 Matrix44::inverse(const Matrix44& m)
{
    float a[4][4];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            a[i][j] = m(i, j);
    int pr[4], pc[4];
    float det = 1.0f;
    for (int k = 0; k < 4; ++k) {
        pr[k] = k;
        pc[k] = k;
        float pivot = a[k][k];
        for (int i = k; i < 4; ++i)
            for (int j = k; j < 4; ++j)
                if (std::fabs(a[i][j]) > std::fabs(pivot)) {
                    pivot = a[i][j];
                    pr[k] = i;
                    pc[k] = j;
                }
        // The limit applies to the running product, so scale counts: a pure scaling of x, y and z
        // by 0.0001 reaches 1e-12 and throws, while 0.001 ends at 1e-9 and passes.
        det *= pivot;
        // The negated test also refuses NaN entries, which would otherwise pass as a pivot.
        if (!(std::fabs(det) >= 1e-10f))
            throw std::runtime_error("Matrix inversion: determinant is zero");
        // Negating one of the two swapped rows keeps the determinant's sign, so det needs no
        // correction. The column swap does the same.
        if (pr[k] != k)
            for (int j = 0; j < 4; ++j) {
                float t = -a[k][j];
                a[k][j] = a[pr[k]][j];
                a[pr[k]][j] = t;
            }
        if (pc[k] != k)
            for (int i = 0; i < 4; ++i) {
                float t = -a[i][k];
                a[i][k] = a[i][pc[k]];
                a[i][pc[k]] = t;
            }
        // The order matters: column k is scaled first because the update below multiplies by it,
        // and row k only afterwards because the update needs it unscaled.
        for (int i = 0; i < 4; ++i)
            if (i != k)
                a[i][k] /= -pivot;
        for (int i = 0; i < 4; ++i) {
            if (i == k)
                continue;
            for (int j = 0; j < 4; ++j)
                if (j != k)
                    a[i][j] += a[i][k] * a[k][j];
        }
        for (int j = 0; j < 4; ++j)
            if (j != k)
                a[k][j] /= pivot;
        a[k][k] = 1.0f / pivot;
    }
    // Swaps are undone in reverse, with column swaps now acting on rows and row swaps on columns.
    // Step 3 had a single candidate and never swapped, so this starts at 2.
    for (int k = 2; k >= 0; --k) {
        if (pc[k] != k)
            for (int j = 0; j < 4; ++j) {
                float t = a[k][j];
                a[k][j] = -a[pc[k]][j];
                a[pc[k]][j] = t;
            }
        if (pr[k] != k)
            for (int i = 0; i < 4; ++i) {
                float t = a[i][k];
                a[i][k] = -a[i][pr[k]];
                a[i][pr[k]] = t;
            }
    }
    Matrix44 r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r(i, j) = a[i][j];
    return r;
}

Vector3 Matrix44::SolveLinear2() const
{
    const float eps = 0.0001f;
    float a[3], b[3], c[3];
    for (int i = 0; i < 3; ++i) {
        a[i] = (*this)(i, 0);
        b[i] = (*this)(i, 1);
        c[i] = (*this)(i, 2);
    }
    // When u has practically no coefficients, it is reported as 0 and the first usable row gives
    // v. The next block does the same with the roles exchanged.
    if (a[0] * a[0] + a[1] * a[1] + a[2] * a[2] < eps)
        for (int i = 0; i < 3; ++i)
            if (std::fabs(b[i]) > eps)
                return Vector3(0.0f, c[i] / b[i], 0.0f);
    if (b[0] * b[0] + b[1] * b[1] + b[2] * b[2] < eps)
        for (int i = 0; i < 3; ++i)
            if (std::fabs(a[i]) > eps)
                return Vector3(c[i] / a[i], 0.0f, 0.0f);
    int p = -1;
    for (int i = 0; i < 3; ++i)
        if (std::fabs(a[i]) > eps) {
            p = i;
            break;
        }
    if (p < 0)
        return Vector3(0.0f, 0.0f, 0.0f); // no equation determines u or v

    float ap = a[p];
    a[p] = 1.0f;
    b[p] /= ap;
    c[p] /= ap;
    // Subtracting the scaled row p removes u from the later rows. For u + v = 3 and u - v = 1, row
    // 1 becomes -2·v = -2, so v = 1 and u = 3 - 1 = 2.
    for (int r = p + 1; r < 3; ++r)
        if (std::fabs(a[r]) > eps) {
            float ar = a[r];
            a[r] = 1.0f - a[p];
            b[r] = b[r] / ar - b[p];
            c[r] = c[r] / ar - c[p];
        }
    // v stays 0 if no other row determines it. The first usable row decides; a further one is not
    // compared with the result.
    float v = 0.0f;
    for (int r = 0; r < 3; ++r)
        if (r != p && std::fabs(b[r]) > eps) {
            v = c[r] / b[r];
            break;
        }
    float u = c[p] - b[p] * v;
    return Vector3(u, v, 0.0f);
}

std::string Matrix44::ToString() const
{
    std::string text = "\n";
    // The widest float in "%f " takes 48 characters, so 64 are enough.
    char number[64];
    for (int r = 0; r < 4; ++r) {
        text += "  ( ";
        for (int c = 0; c < 4; ++c) {
            std::snprintf(number, sizeof number, "%f ", static_cast<double>((*this)(r, c)));
            text += number;
        }
        text += " ) \n";
    }
    return text;
}

} // namespace DataTypes
