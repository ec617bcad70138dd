/*
 * Checks how an XML attribute's text becomes a float, double or int, and what the caller is left
 * with when it can't. A table row pairs a text with the expected outcome; the parameterized test
 * builds a one-attribute element from it, presets the target and compares both the returned
 * XmlRead and the target afterwards. The preset 42 or 42.5 occurs in no row, so a target
 * overwritten by a failed read shows up. The last test covers XmlNumberOr, which hands back a
 * fallback instead of a result code.
 */
#include "foundation/XmlAttributes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using DataTypes::ReadXmlNumber;
using DataTypes::XmlRead;

struct NumberCase {
    const char* text; // nullptr: the attribute is absent
    XmlRead result;
    double value; // the stored value when result is Read
};

// An element with attribute "v" set to the text, or without it.
class Element {
public:
    explicit Element(const char* text)
    {
        element_ = doc_.NewElement("E");
        doc_.InsertEndChild(element_);
        if (text != nullptr) {
            element_->SetAttribute("v", text);
        }
    }
    // The document owns the element, so the pointer is good only while this object lives. A
    // temporary Element lasts to the end of the full expression, long enough for a call that takes
    // its get().
    const tinyxml2::XMLElement* get() const { return element_; }

private:
    tinyxml2::XMLDocument doc_;
    tinyxml2::XMLElement* element_ = nullptr;
};

// A std::string must not be built from a null pointer, hence the separate word. The quotes keep an
// empty text or a leading space visible in a failure message.
std::string Shown(const char* text)
{
    return text != nullptr ? '"' + std::string(text) + '"' : std::string("(absent)");
}

class FloatAttribute : public ::testing::TestWithParam<NumberCase> {};

TEST_P(FloatAttribute, StoresOnlyAFiniteNumberAndKeepsTheOldValueOtherwise)
{
    const NumberCase& c = GetParam();
    const Element e(c.text);
    // 42.5 is exact in both types, so rounding can't blur the check for an untouched target.
    float f = 42.5f;
    double d = 42.5;
    EXPECT_EQ(ReadXmlNumber(e.get(), "v", &f), c.result) << Shown(c.text);
    EXPECT_EQ(ReadXmlNumber(e.get(), "v", &d), c.result) << Shown(c.text);
    const double expected = c.result == XmlRead::Read ? c.value : 42.5;
    EXPECT_FLOAT_EQ(f, static_cast<float>(expected)) << Shown(c.text);
    EXPECT_DOUBLE_EQ(d, expected) << Shown(c.text);
}

// "1e999" is a number, but beyond the range of a double, so it is expected as NotFinite like
// "inf"; "abc" has no number at its start and is Invalid.
INSTANTIATE_TEST_SUITE_P(
    Texts, FloatAttribute,
    ::testing::Values(NumberCase{"1.5", XmlRead::Read, 1.5}, NumberCase{"-2", XmlRead::Read, -2.0},
                      NumberCase{" 3e2", XmlRead::Read, 300.0},
                      NumberCase{"0.25mm", XmlRead::Read, 0.25}, // the number at the start counts, as before
                      NumberCase{nullptr, XmlRead::Missing, 0}, NumberCase{"", XmlRead::Invalid, 0},
                      NumberCase{"abc", XmlRead::Invalid, 0}, NumberCase{"nan", XmlRead::NotFinite, 0},
                      NumberCase{"NaN", XmlRead::NotFinite, 0}, NumberCase{"inf", XmlRead::NotFinite, 0},
                      NumberCase{"-Infinity", XmlRead::NotFinite, 0}, NumberCase{"1e999", XmlRead::NotFinite, 0}));

class IntAttribute : public ::testing::TestWithParam<NumberCase> {};

TEST_P(IntAttribute, StoresOnlyAnIntegerAndKeepsTheOldValueOtherwise)
{
    const NumberCase& c = GetParam();
    const Element e(c.text);
    int value = 42;
    EXPECT_EQ(ReadXmlNumber(e.get(), "v", &value), c.result) << Shown(c.text);
    EXPECT_EQ(value, c.result == XmlRead::Read ? static_cast<int>(c.value) : 42) << Shown(c.text);
}

// Reading stops at the first character that doesn't fit, so "12.7" gives 12, while "0x1F" is taken
// as hexadecimal, 16 + 15 = 31. "nan" is Invalid here, not NotFinite as for the floating types.
INSTANTIATE_TEST_SUITE_P(
    Texts, IntAttribute,
    ::testing::Values(NumberCase{"7", XmlRead::Read, 7}, NumberCase{"-12", XmlRead::Read, -12},
                      NumberCase{"0x1F", XmlRead::Read, 31}, NumberCase{"12.7", XmlRead::Read, 12},
                      NumberCase{nullptr, XmlRead::Missing, 0}, NumberCase{"", XmlRead::Invalid, 0},
                      NumberCase{"x", XmlRead::Invalid, 0}, NumberCase{"nan", XmlRead::Invalid, 0},
                      NumberCase{"2147483647", XmlRead::Read, 2147483647.0},
                      NumberCase{"-2147483648", XmlRead::Read, -2147483648.0},
                      // "%d" would wrap these into some other int, perhaps a valid index
                      NumberCase{"2147483648", XmlRead::Invalid, 0}, NumberCase{"-99999999999", XmlRead::Invalid, 0},
                      NumberCase{"99999999999999999999", XmlRead::Invalid, 0}));

TEST(XmlNumberOr, GivesTheDefaultForAMissingOrInvalidAttributeAndForNoElement)
{
    EXPECT_EQ(DataTypes::XmlNumberOr(Element("5").get(), "v", 9), 5);
    EXPECT_EQ(DataTypes::XmlNumberOr(Element(nullptr).get(), "v", 9), 9);
    EXPECT_EQ(DataTypes::XmlNumberOr(Element("five").get(), "v", 9), 9);
    // A NotFinite result leads to the default as well, not only Missing and Invalid.
    EXPECT_FLOAT_EQ(DataTypes::XmlNumberOr(Element("inf").get(), "v", 1.5f), 1.5f);
    EXPECT_EQ(DataTypes::XmlNumberOr<int>(nullptr, "v", 9), 9);
    float value = 3.0f;
    EXPECT_EQ(ReadXmlNumber(nullptr, "v", &value), XmlRead::Missing);
    EXPECT_FLOAT_EQ(value, 3.0f);
}

} // namespace
