/*
 * Checks two text helpers: one returns what follows the last delimiter in a string, the other
 * orders file names for a listing. The comparator is tried on single pairs, through std::sort and
 * over a large shuffled list, because std::sort has undefined behaviour if the order is not a
 * strict weak one.
 */
#include "foundation/StringHelper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using DataTypes::fileComparator;
using DataTypes::StringHelper;

// A text without the delimiter comes back whole, one that ends in it gives an empty string, and an
// empty delimiter splits nothing.
TEST(StringHelper, SplitGetLast)
{
    struct {
        const char* text;
        const char* delimiter;
        const char* last;
    } cases[] = {
        {"Data/Programs/test.xml", "/", "test.xml"},
        {"abc", "/", "abc"},
        {"abc/", "/", ""},
        {"a::b::c", "::", "c"},
        {"", "/", ""},
        {"abc", "", "abc"},
        {"aaa", "aa", "a"}, // the first occurrence is removed each time
    };
    for (const auto& c : cases)
        EXPECT_EQ(StringHelper::SplitGetLast(c.text, c.delimiter), c.last) << c.text << " | " << c.delimiter;
}

TEST(FileComparator, SortsFoldersFirstThenNamesIgnoringCase)
{
    std::vector<std::string> names{"b.xml", "A.xml", "sub/", "c.xml", "Other/"};
    std::sort(names.begin(), names.end(), fileComparator);
    EXPECT_EQ(names, (std::vector<std::string>{"Other/", "sub/", "A.xml", "b.xml", "c.xml"}));
}

TEST(FileComparator, IsAStrictWeakOrderingWithEmptyNames)
{
    EXPECT_FALSE(fileComparator("", ""));
    EXPECT_TRUE(fileComparator("", "a"));
    EXPECT_FALSE(fileComparator("a", ""));
    EXPECT_FALSE(fileComparator("Prog.xml", "prog.XML"));
    EXPECT_FALSE(fileComparator("prog.XML", "Prog.xml"));
    EXPECT_TRUE(fileComparator("a", "ab"));
    // The trailing slash marks a folder and outranks the letters, so "Z/" comes before "a".
    EXPECT_TRUE(fileComparator("Z/", "a"));

    // Many empty names among others: std::sort stays within the range (the sanitizer build would catch a
    // run off the array) and the order holds.
    std::vector<std::string> names;
    // Each round adds four names, 160 in all: 40 empty, 40 folders and 80 files. The files f3.xml
    // and F3.XML differ only in case and so count as equal.
    for (int i = 0; i < 40; ++i) {
        names.push_back("");
        names.push_back("f" + std::to_string(i) + ".xml");
        names.push_back("D" + std::to_string(i) + "/");
        names.push_back("F" + std::to_string(i) + ".XML");
    }
    std::mt19937 rng(9u);
    std::shuffle(names.begin(), names.end(), rng);
    std::sort(names.begin(), names.end(), fileComparator);
    ASSERT_EQ(names.size(), 160u);
    // Empty names sort ahead of folders and fill places 0 to 39, the folders 40 to 79.
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(names[i], "");
    for (int i = 40; i < 80; ++i)
        EXPECT_EQ(names[i].back(), '/');
    // Asks that no name belongs before its predecessor; asking for "less than" instead would fail
    // on equal neighbours.
    for (std::size_t i = 1; i < names.size(); ++i)
        EXPECT_FALSE(fileComparator(names[i], names[i - 1])) << names[i - 1] << " then " << names[i];

    // Irreflexive and asymmetric over every pair.
    for (const auto& a : names) {
        EXPECT_FALSE(fileComparator(a, a));
        for (const auto& b : names)
            EXPECT_FALSE(fileComparator(a, b) && fileComparator(b, a));
    }
}
