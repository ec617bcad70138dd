/*
 * Checks the three-component float vector: access by index, products and angles, rotation about
 * the axes, normalizing, printing and the building of a coordinate system. Expected values are
 * worked out by hand and mostly compared with a small tolerance, since the results are rounded
 * floats. Some operations change the vector they are called on while others return a new one, and
 * the tests cover how both kinds treat very short vectors.
 */
#include "foundation/Vector3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

using DataTypes::Vector3;

namespace {

void ExpectNear(const Vector3& a, const Vector3& b, float tol = 1e-5f)
{
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

} // namespace

TEST(Vector3, ComponentsByIndex)
{
    Vector3 v(1, 2, 3);
    EXPECT_EQ(Vector3().x, 0.0f);
    EXPECT_EQ(v[0], 1.0f);
    EXPECT_EQ(v[2], 3.0f);
    v[1] = 7;
    EXPECT_EQ(v.y, 7.0f);
    // Valid indices are 0 to 2. The exception is caught by hand instead of with EXPECT_THROW so
    // that its text can be compared too.
    try {
        v[3] = 1;
        FAIL() << "expected std::out_of_range";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "vector component out of range");
    }
}

TEST(Vector3, DotCrossCosAngle)
{
    EXPECT_FLOAT_EQ(Vector3::Dot(Vector3(1, 2, 3), Vector3(4, -5, 6)), 12.0f);
    ExpectNear(Vector3::Cross(Vector3(1, 0, 0), Vector3(0, 1, 0)), Vector3(0, 0, 1));
    ExpectNear(Vector3::Cross(Vector3(1, 2, 3), Vector3(4, 5, 6)), Vector3(-3, 6, -3));

    // Cos gives the absolute value, so opposite directions yield 1, and a zero vector yields 0
    // instead of dividing by zero. For (1,1,0) and (-2,0,0) the plain cosine is -0.707 and the
    // result 0.707.
    EXPECT_FLOAT_EQ(Vector3::Cos(Vector3(1, 0, 0), Vector3(-1, 0, 0)), 1.0f);
    EXPECT_FLOAT_EQ(Vector3::Cos(Vector3(0, 0, 0), Vector3(1, 2, 3)), 0.0f);
    EXPECT_NEAR(Vector3::Cos(Vector3(1, 1, 0), Vector3(-2, 0, 0)), std::sqrt(0.5f), 1e-6f);

    EXPECT_FLOAT_EQ(Vector3::Angle(Vector3(2, 0, 0), Vector3(1, 0, 0)), 0.0f);
    // Angle does keep the sense of direction: opposite vectors are pi apart, not 0.
    EXPECT_NEAR(Vector3::Angle(Vector3(1, 0, 0), Vector3(-1, 0, 0)), 3.14159265f, 1e-6f);
    EXPECT_NEAR(Vector3::Angle(Vector3(1, 0, 0), Vector3(0, 1, 0)), 3.14159265f / 2, 1e-6f);
}

TEST(Vector3, Rotations)
{
    const float quarter = 3.14159265f / 2;
    Vector3 v(1, 2, 3);
    // Rotations are right-handed: a quarter turn about z takes (x, y) to (-y, x), so (1, 2)
    // becomes (-2, 1) and z stays.
    v.RotateZRad(quarter);
    ExpectNear(v, Vector3(-2, 1, 3));
    v = Vector3(1, 2, 3);
    v.RotateXRad(quarter);
    ExpectNear(v, Vector3(1, -3, 2));
    v = Vector3(1, 2, 3);
    // About y, (x, z) becomes (z, -x): 1 and 3 turn into 3 and -1.
    v.RotateYRad(quarter);
    ExpectNear(v, Vector3(3, 2, -1));
}

TEST(Vector3, NormalizeAndNormalized)
{
    Vector3 v(3, 0, 4);
    v.Normalize();
    ExpectNear(v, Vector3(0.6f, 0, 0.8f));
    ExpectNear(Vector3(0, -5, 0).Normalized(), Vector3(0, -1, 0));

    // Too short to be scaled: Normalize leaves such a vector as it is, while Normalized throws, so
    // callers of the second must expect an exception.
    Vector3 tiny(0, 0, 0.00005f);
    tiny.Normalize();
    EXPECT_EQ(tiny.z, 0.00005f);
    try {
        (void)tiny.Normalized();
        FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "tried to normalize zero length vector");
    }
}

TEST(Vector3, ToStringText)
{
    EXPECT_EQ(Vector3(10, 20, 30).ToString(), "10.0, 20.0, 30.0");
    // One decimal is printed, so 0.04 rounds to 0.0.
    EXPECT_EQ(Vector3(-3, 0, 0.04f).ToString(), "-3.0, 0.0, 0.0");
    EXPECT_EQ(Vector3(1e30f, 0, 0).ToString().substr(0, 5), "10000"); // long numbers stay bounded
}

TEST(Vector3, CreateCoordSystem)
{
    // Inputs a and b with the three axes expected afterwards. In these cases c points along b x a:
    // for a = x and b = y it is -z.
    struct Case {
        Vector3 a, b;
        Vector3 ea, eb, ec;
    } cases[] = {
        {Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, -1)},
        {Vector3(0, 0, 5), Vector3(0, 2, 0), Vector3(0, 0, 1), Vector3(0, 1, 0), Vector3(1, 0, 0)},
        // b 3 degrees from a (or its opposite): (1, 0, 0) serves as auxiliary direction.
        {Vector3(0, 0, 1), Vector3(std::sin(0.0523599f), 0, std::cos(0.0523599f)), Vector3(0, 0, 1), Vector3(1, 0, 0),
         Vector3(0, -1, 0)},
        {Vector3(0, 0, 1), Vector3(std::sin(0.0523599f), 0, -std::cos(0.0523599f)), Vector3(0, 0, 1),
         Vector3(1, 0, 0), Vector3(0, -1, 0)},
        // The auxiliary direction is parallel to a: nothing left of b and c.
        {Vector3(1, 0, 0), Vector3(1, 0.01f, 0), Vector3(1, 0, 0), Vector3(0, 0, 0), Vector3(0, 0, 0)},
    };
    // Taken by value because the call overwrites a and b in place.
    for (Case k : cases) {
        // Starting from 9s shows that c is overwritten completely, even where the result is zero.
        Vector3 c(9, 9, 9);
        Vector3::CreateCoordSystem(k.a, k.b, c);
        ExpectNear(k.a, k.ea);
        ExpectNear(k.b, k.eb);
        ExpectNear(c, k.ec);
    }
    // Not perpendicular: b and c have the length of the sine between them.
    Vector3 a(1, 0, 0), b(1, 1, 0), c;
    Vector3::CreateCoordSystem(a, b, c);
    // a and b enclose 45 degrees, so both lengths are sin 45 = 0.707; only a is sure to have
    // length 1 afterwards.
    EXPECT_NEAR(c.Length(), std::sqrt(0.5f), 1e-5f);
    EXPECT_NEAR(b.Length(), std::sqrt(0.5f), 1e-5f);
    EXPECT_NEAR(Vector3::Dot(a, b), 0.0f, 1e-6f);
}
