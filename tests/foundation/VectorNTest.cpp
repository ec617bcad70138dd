/*
 * Checks the float vector of variable length: arithmetic, size mismatches, length and normalizing,
 * and text output. Operands must have the same size, otherwise an exception with a fixed text is
 * thrown. Empty and all-zero vectors are valid input throughout.
 */
#include "foundation/VectorN.h"

#include <gtest/gtest.h>

#include <stdexcept>

using DataTypes::VectorN;

TEST(VectorN, ArithmeticElementByElement)
{
    VectorN a{1, 2, 3};
    VectorN b{0.5f, -1, 4};
    VectorN sum = a + b;
    VectorN diff = a - b;
    ASSERT_EQ(sum.size(), 3u);
    EXPECT_FLOAT_EQ(sum[1], 1.0f);
    EXPECT_FLOAT_EQ(diff[2], -1.0f);
    EXPECT_FLOAT_EQ((-a)[0], -1.0f);
    EXPECT_FLOAT_EQ((a * 2.0f)[2], 6.0f);
    EXPECT_FLOAT_EQ((a / 2.0f)[0], 0.5f);
    // A double factor is applied in double and the result rounded to float once, which the
    // expected value repeats.
    EXPECT_FLOAT_EQ((a * 0.1)[2], static_cast<float>(3.0 * 0.1));
    EXPECT_FLOAT_EQ((a / 3.0)[0], static_cast<float>(1.0 / 3.0));
    a += b;
    EXPECT_FLOAT_EQ(a[2], 7.0f);
    a -= b;
    EXPECT_FLOAT_EQ(a[2], 3.0f);
    EXPECT_EQ(a.ToString(), "(1.00 2.00 3.00)"); // b itself untouched by the in-place forms
    EXPECT_EQ(b.ToString(), "(0.50 -1.00 4.00)");
}

TEST(VectorN, DifferingSizesThrow)
{
    VectorN three{1, 2, 3};
    VectorN two{1, 2};
    // Runs one operation and compares the text of its exception; the in-place forms use the same
    // texts as + and -.
    auto expectMessage = [](auto op, const char* text) {
        try {
            op();
            FAIL() << "expected std::invalid_argument";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), text);
        }
    };
    expectMessage([&] { (void)(three + two); }, "VectorN+ with differing size!");
    expectMessage([&] { (void)(three - two); }, "VectorN- with differing size!");
    expectMessage([&] { three += two; }, "VectorN+ with differing size!");
    expectMessage([&] { three -= two; }, "VectorN- with differing size!");
    // The failed += and -= have changed no element, so the sizes are checked before anything is
    // written.
    EXPECT_EQ(three.ToString(), "(1.00 2.00 3.00)");
}

TEST(VectorN, CopyMagnitudeNormalize)
{
    VectorN v{3, 4};
    VectorN copy;
    copy = v;
    VectorN& alias = copy;
    copy = alias; // self-assignment keeps the elements
    ASSERT_EQ(copy.size(), 2u);
    // sqrt(9 + 16) = 5; MagnitudeQ is the same sum without the root, 25.
    EXPECT_DOUBLE_EQ(copy.Magnitude(), 5.0);
    EXPECT_DOUBLE_EQ(copy.MagnitudeQ(), 25.0);
    copy.Normalize();
    EXPECT_FLOAT_EQ(copy[0], 0.6f);
    // The copy has its own elements, so normalizing it leaves the source at 3.
    EXPECT_FLOAT_EQ(v[0], 3.0f);

    VectorN empty, zero(3);
    EXPECT_EQ(empty.Magnitude(), 0.0);
    EXPECT_EQ(empty.MagnitudeQ(), 0.0);
    // Without a length to divide by, Normalize does nothing: no exception, no NaN.
    empty.Normalize();
    zero.Normalize();
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(zero.ToString(), "(0.00 0.00 0.00)");
}

TEST(VectorN, ToStringText)
{
    VectorN v;
    EXPECT_EQ(v.ToString(), "()");
    v.push_back(1);
    v.push_back(2.5f);
    EXPECT_EQ(v.ToString(), "(1.00 2.50)");
    // Growing the vector fills the new element with 0.
    v.resize(3);
    EXPECT_EQ(v.ToString(), "(1.00 2.50 0.00)");
}
