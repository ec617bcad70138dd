/*
 * Checks the rule that turns XML text into a boolean, first on bare text and then through
 * attributes and element texts of a parsed document. An integer at the start decides by being zero
 * or not; failing that, the whole text must be true or false in some mix of cases. Text that fits
 * neither leaves the target as it was, so callers can preset a default. The last test covers the
 * in-place lowering helper.
 */
#include "foundation/XmlBoolean.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

using DataTypes::ParseXmlBoolean;

struct BoolCase {
    const char* text;
    bool isBoolean;
    // Ignored when isBoolean is false, since the target then keeps its default.
    bool value;
};

class XmlBooleanRule : public ::testing::TestWithParam<BoolCase> {};

TEST_P(XmlBooleanRule, ReadsTheTextOrKeepsTheDefault)
{
    const BoolCase& c = GetParam();
    // Both defaults are needed: with false alone, a parser that stored false for "yes" would look
    // as if it had left the target untouched.
    for (bool defaultValue : {false, true}) {
        bool value = defaultValue;
        EXPECT_EQ(ParseXmlBoolean(c.text, &value), c.isBoolean) << '"' << c.text << '"';
        EXPECT_EQ(value, c.isBoolean ? c.value : defaultValue) << '"' << c.text << '"';
    }
}

// Leading space is skipped before a number but not before a word, so " 2" is true and " true" is
// no boolean.
INSTANTIATE_TEST_SUITE_P(
    Texts, XmlBooleanRule,
    ::testing::Values(BoolCase{"1", true, true}, BoolCase{"7", true, true}, BoolCase{"-3", true, true},
                      BoolCase{" 2", true, true}, BoolCase{"+4", true, true}, BoolCase{"0", true, false},
                      BoolCase{"-0", true, false}, BoolCase{"00", true, false},
                      BoolCase{"1abc", true, true},             // the integer at the start counts
                      BoolCase{"0x10", true, false},            // "%d" reads the 0 before the x
                      BoolCase{"99999999999999999999", true, true},  // too long for int, still not 0
                      BoolCase{"true", true, true}, BoolCase{"TRUE", true, true}, BoolCase{"True", true, true},
                      BoolCase{"tRuE", true, true}, BoolCase{"false", true, false},
                      BoolCase{"FALSE", true, false}, BoolCase{"False", true, false},
                      BoolCase{"yes", false, false}, BoolCase{"on", false, false}, BoolCase{"", false, false},
                      BoolCase{" true", false, false}, BoolCase{"true ", false, false},
                      BoolCase{"-", false, false}, BoolCase{"t", false, false}),
    [](const ::testing::TestParamInfo<BoolCase>& info) {
        // gtest refuses duplicate names and characters other than letters, digits and underscores.
        // The index keeps names unique after the replacement: "-0" becomes "6__0".
        std::string name = std::to_string(info.index) + "_";
        // The cast matters because isalnum is undefined for a negative char.
        for (const char* p = info.param.text; *p != '\0'; ++p) {
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        }
        return name;
    });

TEST(XmlBooleanQueries, AttributesAndTextsReportLikeTheLibrary)
{
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse("<Robot Active=\"tRuE\" Brake=\"yes\" Count=\"0x10\"><On>1</On><Off>False</Off>"
                             "<Bad>on</Bad><Empty/></Robot>"),
              tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* robot = document.FirstChildElement("Robot");
    // The same variable runs through the queries below, so each check of an unchanged value
    // depends on the query before it; keep their order.
    bool value = false;
    EXPECT_EQ(DataTypes::QueryXmlBoolAttribute(robot, "Active", &value), tinyxml2::XML_SUCCESS);
    EXPECT_TRUE(value);
    EXPECT_EQ(DataTypes::QueryXmlBoolAttribute(robot, "Brake", &value), tinyxml2::XML_WRONG_ATTRIBUTE_TYPE);
    EXPECT_TRUE(value);
    EXPECT_EQ(DataTypes::QueryXmlBoolAttribute(robot, "Count", &value), tinyxml2::XML_SUCCESS);
    EXPECT_FALSE(value);
    EXPECT_EQ(DataTypes::QueryXmlBoolAttribute(robot, "Missing", &value), tinyxml2::XML_NO_ATTRIBUTE);
    // A null element is reported like an absent attribute.
    EXPECT_EQ(DataTypes::QueryXmlBoolAttribute(nullptr, "Active", &value), tinyxml2::XML_NO_ATTRIBUTE);

    // "yes" is present but unusable, and the default still applies.
    EXPECT_TRUE(DataTypes::XmlBoolAttribute(robot, "Brake", true));
    EXPECT_FALSE(DataTypes::XmlBoolAttribute(robot, "Missing", false));
    EXPECT_TRUE(DataTypes::XmlBoolAttribute(robot, "Active", false));

    value = false;
    EXPECT_EQ(DataTypes::QueryXmlBoolText(robot->FirstChildElement("On"), &value), tinyxml2::XML_SUCCESS);
    EXPECT_TRUE(value);
    EXPECT_EQ(DataTypes::QueryXmlBoolText(robot->FirstChildElement("Off"), &value), tinyxml2::XML_SUCCESS);
    EXPECT_FALSE(value);
    // Bad text has its own code, apart from the one for a bad attribute. The final check shows
    // that neither this query nor the one on the empty element changed value.
    EXPECT_EQ(DataTypes::QueryXmlBoolText(robot->FirstChildElement("Bad"), &value),
              tinyxml2::XML_CAN_NOT_CONVERT_TEXT);
    EXPECT_EQ(DataTypes::QueryXmlBoolText(robot->FirstChildElement("Empty"), &value), tinyxml2::XML_NO_TEXT_NODE);
    EXPECT_FALSE(value);
}

TEST(XmlBooleanQueries, StrlwrLowersInPlace)
{
    // An array and not a pointer to a literal, as the characters are overwritten.
    char text[] = "IndePENDent-X1";
    // On char pointers EXPECT_EQ compares addresses, so this asks for the same buffer back, not
    // for equal text.
    EXPECT_EQ(tinyxml2::strlwr(text), text);
    EXPECT_STREQ(text, "independent-x1");
    EXPECT_EQ(tinyxml2::strlwr(nullptr), nullptr);
}

} // namespace
