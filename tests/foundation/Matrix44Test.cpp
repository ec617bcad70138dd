/*
 * Pins down the conventions of the 4x4 matrix and the numbers it must yield for products, angles,
 * inverses and a small linear solver. Elements are addressed by row and column, vectors are
 * columns and the translation sits in column 3. The product is reversed against the textbook: a *
 * b applies a first, so chains read from left to right. Expected rotations are composed from
 * single-axis turns, which are themselves checked on points. Where more than one set of angles or
 * axes is right, the matrices are compared instead.
 */
#include "foundation/Matrix44.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

using DataTypes::Matrix44;
using DataTypes::Vector3;
using DataTypes::VectorN;

namespace {

constexpr float kTol = 1e-4f;

// EXPECT_NEAR accepts a difference equal to the tolerance, so a tolerance of 0 asks for equal
// entries.
void ExpectNear(const Matrix44& a, const Matrix44& b, float tol = kTol)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(a(r, c), b(r, c), tol) << "entry (" << r << ", " << c << ")" << a.ToString() << b.ToString();
}

void ExpectNear(const Vector3& a, const Vector3& b, float tol = kTol)
{
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

Matrix44 Rotation(const std::string& axis, double deg)
{
    Matrix44 m;
    m.SetRotationDeg(axis, deg);
    return m;
}

Matrix44 Translation(float x, float y, float z)
{
    Matrix44 m;
    m.SetTranslation(x, y, z);
    return m;
}

// Angles are in degrees, A about z, B about y and C about x. The two setters write different parts
// of the matrix, so neither undoes the other.
Matrix44 Pose(float A, float B, float C, float x, float y, float z)
{
    Matrix44 m;
    m.ABCToMatrix(A, B, C);
    m.SetTranslation(x, y, z);
    return m;
}

} // namespace

TEST(Matrix44, DefaultIsIdentityAndColumnConstructorFillsColumns)
{
    Matrix44 m;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(m(r, c), r == c ? 1.0f : 0.0f);

    // The arguments are columns, the last being the translation: the third component of the first
    // vector lands in (2, 0), the second component of the third vector in (1, 2). Row 3 is filled
    // in as 0 0 0 1.
    Matrix44 cols(Vector3(1, 2, 3), Vector3(4, 5, 6), Vector3(7, 8, 9), Vector3(10, 11, 12));
    EXPECT_EQ(cols(0, 0), 1.0f);
    EXPECT_EQ(cols(2, 0), 3.0f);
    EXPECT_EQ(cols(1, 2), 8.0f);
    ExpectNear(cols.GetTranslation(), Vector3(10, 11, 12));
    EXPECT_EQ(cols(3, 0), 0.0f);
    EXPECT_EQ(cols(3, 3), 1.0f);
}

TEST(Matrix44, ProductAppliesLeftOperandFirst)
{
    // The point (1, 0, 0) goes to (11, 0, 0) and then (0, 11, 0) one way, and to (0, 1, 0) and
    // then (10, 1, 0) the other, so a swapped order cannot pass.
    Matrix44 shift = Translation(10, 0, 0);
    Matrix44 turn = Rotation("z", 90);

    // shift * turn: first shift the point, then turn it about z.
    ExpectNear((shift * turn) * Vector3(1, 0, 0), Vector3(0, 11, 0), 1e-3f);
    // turn * shift: first turn, then shift.
    ExpectNear((turn * shift) * Vector3(1, 0, 0), Vector3(10, 1, 0), 1e-3f);

    // The same through the composition of single transforms.
    Matrix44 a = Pose(10, 20, 30, 1, 2, 3);
    Matrix44 b = Pose(-40, 5, 60, -7, 8, 9);
    Vector3 p(3, -4, 5);
    ExpectNear((a * b) * p, b * (a * p), 1e-3f);

    // Hand-computed entry: (a * b)(i, j) = sum_k b(i, k) a(k, j).
    Matrix44 prod = a * b;
    float expect = 0;
    for (int k = 0; k < 4; ++k)
        expect += b(1, k) * a(k, 2);
    EXPECT_FLOAT_EQ(prod(1, 2), expect);
}

TEST(Matrix44, IdentityTranslationsAndToolOrder)
{
    Matrix44 m = Pose(10, -20, 30, 4, 5, 6);
    ExpectNear(Matrix44() * m, m);
    ExpectNear(m * Matrix44(), m);

    ExpectNear((Translation(1, 2, 3) * Translation(10, 20, 30)).GetTranslation(), Vector3(11, 22, 33));

    // T * R: the translation of T turned by R.
    Matrix44 r = Rotation("z", 90);
    Matrix44 tr = Translation(5, 0, 0) * r;
    ExpectNear(tr.GetTranslation(), Vector3(0, 5, 0), 1e-3f);
}

TEST(Matrix44, VectorProducts)
{
    // C = 90 turns y into z, so (0, 1, 0) becomes (0, 0, 1) and the shift makes it (1, 2, 4). A
    // Vector3 counts as a point and gets the translation.
    Matrix44 m = Pose(0, 0, 90, 1, 2, 3);
    ExpectNear(m * Vector3(0, 1, 0), Vector3(1, 2, 4), 1e-3f);

    VectorN v{0, 1, 0, 1};
    VectorN r = m * v;
    ASSERT_EQ(r.size(), 4u);
    EXPECT_NEAR(r[0], 1, 1e-3f);
    EXPECT_NEAR(r[1], 2, 1e-3f);
    EXPECT_NEAR(r[2], 4, 1e-3f);
    EXPECT_NEAR(r[3], 1, 1e-6f);

    VectorN direction{0, 1, 0, 0}; // w = 0: the translation does not apply
    EXPECT_NEAR((m * direction)[0], 0, 1e-3f);

    try {
        (void)(m * VectorN{1, 2, 3});
        FAIL() << "expected std::length_error";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "Matrix44: multiplication with VectorN of this length is not implemented");
    }
}

TEST(Matrix44, EqualityToleranceIsAbsoluteHundredth)
{
    Matrix44 a = Pose(1, 2, 3, 4, 5, 6);
    Matrix44 b = a;
    // 0.005 is below the limit of 0.01; the second step brings the total to 0.02, which is above
    // it.
    b(2, 3) += 0.005f;
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    b(2, 3) += 0.015f;
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a != b);
    Matrix44 c = a;
    c(3, 0) = -0.02f; // row 3 counts as well
    EXPECT_NE(a, c);
}

TEST(Matrix44, ElementaryRotationsAndInvalidAxis)
{
    Matrix44 m = Translation(1, 2, 3);
    // Each call replaces the rotation part instead of adding to it. The last step shows this: x
    // goes to y, giving (1, 3, 3), whereas the three turns in a row would give (1, 2, 2).
    m.SetRotationDeg("x", 90);
    ExpectNear(m * Vector3(0, 1, 0), Vector3(1, 2, 4), 1e-3f); // y turns into z, translation kept
    m.SetRotationRad("y", 3.14159265 / 2);
    ExpectNear(m * Vector3(1, 0, 0), Vector3(1, 2, 2), 1e-3f); // x turns into -z
    m.SetRotationDeg("z", 90);
    ExpectNear(m * Vector3(1, 0, 0), Vector3(1, 3, 3), 1e-3f); // x turns into y

    for (const char* bad : {"X", "", "xy", "w"}) {
        try {
            m.SetRotationDeg(bad, 10);
            FAIL() << "expected std::invalid_argument for " << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid axis '") + bad + "'");
        }
    }
}

struct AbcCase {
    float A, B, C;    // given
    float eA, eB, eC; // read back
};

class Matrix44Abc : public ::testing::TestWithParam<AbcCase> {};

TEST_P(Matrix44Abc, MatchesElementaryProductAndReadsBack)
{
    const AbcCase& k = GetParam();
    // The translation is in place before the angles are set, so the comparison also catches a
    // setter that clears it.
    Matrix44 m = Translation(7, 8, 9);
    m.ABCToMatrix(k.A, k.B, k.C);

    // Rz(A)·Ry(B)·Rx(C) as a conventional product is Rx * Ry * Rz in this product order.
    Matrix44 expect = Rotation("x", k.C) * Rotation("y", k.B) * Rotation("z", k.A);
    expect.SetTranslation(7, 8, 9);
    ExpectNear(m, expect, 1e-4f);

    float A, B, C;
    m.MatrixToABC(&A, &B, &C);
    EXPECT_NEAR(A, k.eA, 2e-3f);
    EXPECT_NEAR(B, k.eB, 2e-3f);
    EXPECT_NEAR(C, k.eC, 2e-3f);

    // Whatever angles come back, they describe the same rotation.
    Matrix44 again = Translation(7, 8, 9);
    again.ABCToMatrix(A, B, C);
    ExpectNear(again, m, 1e-4f);
}

// At B = 90 the turns about x and z fall on one axis and just the difference C - A counts: 10 - 40
// = -30. At B = -90 it is the sum, 10 + 40 = 50. B = 89.99 is close to the lock but must still
// come back as itself.
INSTANTIATE_TEST_SUITE_P(
    Table, Matrix44Abc,
    ::testing::Values(AbcCase{10, 20, 30, 10, 20, 30}, AbcCase{0, 0, 0, 0, 0, 0}, AbcCase{-170, 45, 120, -170, 45, 120},
                      AbcCase{90, -60, -179, 90, -60, -179}, AbcCase{179, 10, 0, 179, 10, 0},
                      // Gimbal lock: A is set to 0 and the whole turn about z goes into C.
                      AbcCase{40, 90, 10, 0, 90, -30}, AbcCase{40, -90, 10, 0, -90, 50},
                      AbcCase{0, 89.99f, 0, 0, 89.99f, 0}));

TEST(Matrix44, SecondRotationOrderAgreesOnlyForSingleAngles)
{
    // The orders agree where a single angle is not zero, and part as soon as two turns meet.
    struct Case {
        float A, B, C;
        bool agree;
    } cases[] = {{30, 0, 0, true}, {0, 40, 0, true}, {0, 0, -50, true}, {30, 40, 0, false}, {0, 40, 50, false},
                 {30, 40, 50, false}};
    for (const Case& k : cases) {
        Matrix44 abc, rot;
        abc.ABCToMatrix(k.A, k.B, k.C);
        rot.SetRotationABCDeg(k.A, k.B, k.C);
        EXPECT_EQ(abc == rot, k.agree) << k.A << " " << k.B << " " << k.C;
        // Rx(C)·Ry(B)·Rz(A) as a conventional product.
        Matrix44 expect = Rotation("z", k.A) * Rotation("y", k.B) * Rotation("x", k.C);
        ExpectNear(rot, expect, 1e-5f);
    }
}

TEST(Matrix44, InverseOfRandomMatrices)
{
    std::mt19937 rng(20240611u);
    std::uniform_real_distribution<float> entry(-1.0f, 1.0f);
    std::uniform_real_distribution<float> angle(-180.0f, 180.0f);
    for (int n = 0; n < 200; ++n) {
        Matrix44 m;
        // The 3 puts diagonal entries between 2 and 4 against at most 1 elsewhere, which keeps the
        // samples away from singular. The last row is random too, so a shortcut for rigid
        // transforms would fail.
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                m(r, c) = entry(rng) + (r == c ? 3.0f : 0.0f);
        Matrix44 inv = Matrix44::inverse(m);
        ExpectNear(m * inv, Matrix44(), 1e-4f);
        ExpectNear(inv * m, Matrix44(), 1e-4f);
    }
    // Shifts reach 500 units and magnify the rounding error of the rotation entries, hence the
    // wider tolerance of 2e-3. Halving the second angle keeps B within 90 degrees of zero.
    for (int n = 0; n < 100; ++n) {
        Matrix44 pose = Pose(angle(rng), angle(rng) / 2, angle(rng), 500 * entry(rng), 500 * entry(rng),
                             500 * entry(rng));
        Matrix44 inv = Matrix44::inverse(pose);
        // Rigid transform: the inverse is the transposed rotation and -R^T t.
        Matrix44 expect = pose;
        // The translation has to go before the transpose, which would otherwise carry it into row
        // 3.
        expect.SetTranslation(0, 0, 0);
        expect.transpose();
        Vector3 t = pose.GetTranslation();
        Vector3 back = expect * t;
        expect.SetTranslation(-back.x, -back.y, -back.z);
        ExpectNear(inv, expect, 2e-3f);
    }
    // A matrix that needs row and column exchanges (zero diagonal).
    Matrix44 perm;
    // The entries are 2, 3, 4 and 5 at (0, 1), (1, 2), (2, 3) and (3, 0). The determinant is -120,
    // so an inverse exists although the first diagonal element offers no pivot.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            perm(r, c) = (c == (r + 1) % 4) ? static_cast<float>(r + 2) : 0.0f;
    ExpectNear(perm * Matrix44::inverse(perm), Matrix44(), 1e-5f);
}

TEST(Matrix44, InverseRefusesSingularAndTinyMatrices)
{
    Matrix44 zeroRow = Pose(10, 20, 30, 1, 2, 3);
    for (int c = 0; c < 4; ++c)
        zeroRow(1, c) = 0;
    Matrix44 tiny;
    // The diagonal becomes 0.0001 three times with 1 in the corner, a determinant of 1e-12: not
    // zero, but refused as if it were.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            tiny(r, c) *= 0.0001f;
    // NaN is neither below nor equal to a limit, so a plain comparison of the determinant could
    // let it through.
    Matrix44 notANumber;
    notANumber(0, 0) = std::nanf("");
    for (const Matrix44& m : {zeroRow, tiny, Matrix44::Zero(), notANumber}) {
        try {
            (void)Matrix44::inverse(m);
            FAIL() << "expected std::runtime_error" << m.ToString();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Matrix inversion: determinant is zero");
        }
    }
}

TEST(Matrix44, AxisAngleTable)
{
    // Angles are reported from 0 to 180, so -90 about x is read back as 90 about -x. A matrix
    // without a turn has no axis and gives the zero vector.
    struct Case {
        const char* axis;
        double deg;
        Vector3 eAxis;
        float eDeg;
    } cases[] = {
        {"z", 0, Vector3(0, 0, 0), 0},    {"z", 180, Vector3(0, 0, 1), 180}, {"x", 90, Vector3(1, 0, 0), 90},
        {"x", -90, Vector3(-1, 0, 0), 90}, {"y", 30, Vector3(0, 1, 0), 30},   {"y", -179, Vector3(0, -1, 0), 179},
    };
    for (const Case& k : cases) {
        Matrix44 m = Rotation(k.axis, k.deg);
        Vector3 axis;
        float deg = -1;
        m.GetAxisAngle(&axis, &deg);
        ExpectNear(axis, k.eAxis, 1e-3f);
        EXPECT_NEAR(deg, k.eDeg, 0.01f) << k.axis << " " << k.deg;
    }
}

TEST(Matrix44, AxisAngleRoundTripThroughRotateAxisAngle)
{
    // Half turns about oblique axes included: any sign of the axis must lead back to the matrix.
    std::mt19937 rng(77u);
    std::uniform_real_distribution<float> angle(-180.0f, 180.0f);
    std::vector<Matrix44> rotations;
    for (int n = 0; n < 50; ++n) {
        Matrix44 m;
        m.ABCToMatrix(angle(rng), angle(rng) / 2, angle(rng));
        rotations.push_back(m);
    }
    // These axes are not of unit length; RotateAxisAngle scales them itself. At 180 degrees an
    // axis and its opposite describe the same turn.
    for (Vector3 k : {Vector3(1, 1, 0), Vector3(1, -1, 0), Vector3(-1, 2, 3), Vector3(0, -1, 1)}) {
        Matrix44 m;
        m.RotateAxisAngle(k, 180);
        rotations.push_back(m);
    }
    for (const Matrix44& m : rotations) {
        Vector3 axis;
        float deg;
        m.GetAxisAngle(&axis, &deg);
        EXPECT_GE(deg, 0.0f);
        EXPECT_LE(deg, 180.0f);
        Matrix44 back;
        back.RotateAxisAngle(axis, deg);
        ExpectNear(back, m, 2e-3f);
    }
}

TEST(Matrix44, RotateAxisAngleKeepsTranslation)
{
    Matrix44 m = Translation(1, 2, 3);
    Matrix44 unchanged = m;
    // A turn this small is ignored altogether. Its sine, about 9e-7, would show against the
    // tolerance of 0.
    m.RotateAxisAngle(Vector3(0, 0, 1), 0.00005f);
    ExpectNear(m, unchanged, 0);

    m.RotateAxisAngle(Vector3(0, 0, 2), 90);
    Matrix44 expect = Rotation("z", 90);
    expect.SetTranslation(1, 2, 3);
    ExpectNear(m, expect, 1e-5f);

    // About a base axis: pre-multiplication, so the turn follows the existing rotation.
    Matrix44 r = Rotation("x", 90);
    r.RotateAxisAngle(Vector3(0, 0, 1), 90);
    ExpectNear(r, Rotation("x", 90) * Rotation("z", 90), 1e-5f);
}

TEST(Matrix44, NormalizeTraceTranspose)
{
    Matrix44 m = Pose(10, 20, 30, 4, 5, 6);
    // Columns 0 and 2 get lengths 2 and 0.5. Scaling them back to 1 restores the rotation, while
    // the translation column must keep its values.
    for (int r = 0; r < 3; ++r) {
        m(r, 0) *= 2;
        m(r, 2) *= 0.5f;
    }
    m.Normalize();
    ExpectNear(m, Pose(10, 20, 30, 4, 5, 6), 1e-5f);

    // Column 1 becomes (0, 0.00005, 0), which is too short to be scaled to length 1.
    Matrix44 zeroColumn;
    zeroColumn(1, 1) = 0.00005f;
    EXPECT_THROW(zeroColumn.Normalize(), std::runtime_error);

    Matrix44 t = Translation(1, 2, 3);
    EXPECT_FLOAT_EQ(t.Trace(), 3.0f);
    t.transpose();
    EXPECT_EQ(t(3, 0), 1.0f);
    EXPECT_EQ(t(3, 2), 3.0f);
    EXPECT_EQ(t(0, 3), 0.0f);
}

TEST(Matrix44, SolveLinear2)
{
    // A row a, b, c stands for a*u + b*v = c. In the second case row 0 gives v = 4 / 2 = 2 and row
    // 1 then u = (8 - 2) / 3 = 2. In the third, 4v = 2 gives 0.5 and the contradicting row 2 is
    // not used. In the last, v = 0 leaves 2u = 10.
    struct Case {
        float rows[3][3];
        float u, v;
    } cases[] = {
        {{{1, 1, 3}, {1, -1, 1}, {0, 0, 0}}, 2, 1},   // u + v = 3, u - v = 1
        {{{0, 2, 4}, {3, 1, 8}, {0, 0, 0}}, 2, 2},    // pivot in row 1, row 0 used as it stands
        {{{0, 0, 0}, {0, 4, 2}, {0, 1, 9}}, 0, 0.5f}, // no u: first row with b
        {{{0, 0, 0}, {2, 0, 6}, {0, 0, 0}}, 3, 0},    // no v
        {{{2, 4, 10}, {1, 2, 5}, {0, 0, 0}}, 5, 0},   // dependent rows: v = 0
    };
    for (const Case& k : cases) {
        Matrix44 m;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                m(r, c) = k.rows[r][c];
        Vector3 s = m.SolveLinear2();
        EXPECT_NEAR(s.x, k.u, 1e-5f);
        EXPECT_NEAR(s.y, k.v, 1e-5f);
        EXPECT_EQ(s.z, 0.0f);
    }
    // Without equations no particular answer is asked for, but the result must be finite, not the
    // outcome of a division by zero.
    Matrix44 empty = Matrix44::Zero();
    Vector3 s = empty.SolveLinear2();
    EXPECT_TRUE(std::isfinite(s.x) && std::isfinite(s.y));
}

TEST(Matrix44, ToStringText)
{
    Matrix44 m = Translation(1.5f, -2, 300);
    EXPECT_EQ(m.ToString(), "\n"
                            "  ( 1.000000 0.000000 0.000000 1.500000  ) \n"
                            "  ( 0.000000 1.000000 0.000000 -2.000000  ) \n"
                            "  ( 0.000000 0.000000 1.000000 300.000000  ) \n"
                            "  ( 0.000000 0.000000 0.000000 1.000000  ) \n");
}
