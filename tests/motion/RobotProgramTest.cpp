// Program records: ancestry of sub-program calls and shared statements between copies.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "motion/RobotProgram.h"
#include "programs/Command.h"
#include "support/TestLog.h"

namespace {

// The smallest concrete statement: its empty ReadXML makes the class instantiable, which is all
// the ownership test below needs.
class PlainCommand : public Command {
public:
    void ReadXML(tinyxml2::XMLElement*, bool) override {}
};

// main (0) calls a (1) and b (2); a and b both call c (3); c calls d (4).
std::vector<RobotProgram> CallTree()
{
    // AddAncestor takes positions in this vector, so the order of the names fixes the numbers used
    // below. Inserting a program in the middle would shift the callers and the case table that
    // follows.
    std::vector<RobotProgram> programs = {RobotProgram("main.xml"), RobotProgram("a.xml"), RobotProgram("b.xml"),
                                          RobotProgram("sub/c.xml"), RobotProgram("d.xml")};
    programs[1].AddAncestor(0);
    programs[2].AddAncestor(0);
    programs[3].AddAncestor(1);
    programs[3].AddAncestor(2);
    programs[4].AddAncestor(3);
    return programs;
}

TEST(RobotProgram, IsAncestorFollowsEveryCaller)
{
    const std::vector<RobotProgram> programs = CallTree();
    const struct {
        int program;
        const char* name;
        bool expected;
    } cases[] = {
        {4, "d.xml", true},       // itself: a program may not call itself
        {4, "sub/c.xml", true},   // direct caller
        {4, "a.xml", true},       // through c
        {4, "b.xml", true},       // through c's second caller
        {4, "main.xml", true},
        {3, "d.xml", false},      // callees are not ancestors
        {1, "b.xml", false},      // siblings neither
        {4, "MAIN.xml", false},   // byte for byte
        {4, "c.xml", false},      // subfolder is part of the name
        {0, "a.xml", false},
    };
    for (const auto& c : cases) {
        // Callers are stored as indices, so the list has to be passed along to turn them into
        // names. For {4, "b.xml"} the search goes from 4 to 3, then to 3's callers 1 and 2, and 2
        // is b.xml.
        EXPECT_EQ(programs[c.program].IsAncestor(c.name, programs), c.expected) << c.program << " " << c.name;
    }
}

TEST(RobotProgram, AncestorIndicesOutsideTheListAreSkipped)
{
    std::vector<RobotProgram> programs = CallTree();
    programs[1].AddAncestor(17);
    programs[1].AddAncestor(-3);
    EXPECT_TRUE(programs[1].IsAncestor("main.xml", programs));
    // A name that matches nothing forces the search through all three callers, 17 and -3 included,
    // where an early hit on main.xml might have skipped them.
    EXPECT_FALSE(programs[1].IsAncestor("x.xml", programs));
    // Out-of-range indices are passed over during the lookup but stay in the set: 0, 17 and -3.
    EXPECT_EQ(programs[1].ancestors.size(), 3u);
}

TEST(RobotProgram, AncestorLoopDoesNotRecurseForever)
{
    std::vector<RobotProgram> programs = {RobotProgram("a.xml"), RobotProgram("b.xml")};
    programs[0].AddAncestor(1);
    programs[1].AddAncestor(0);
    EXPECT_TRUE(programs[0].IsAncestor("b.xml", programs));
    // This is the lookup that could run endlessly: with no match to end it, the search has to
    // notice that it has come back to program 0.
    EXPECT_FALSE(programs[0].IsAncestor("z.xml", programs));
}

TEST(RobotProgram, AddAndRemoveAncestorAreIdempotent)
{
    RobotProgram p("p.xml");
    p.AddAncestor(2);
    p.AddAncestor(2);
    EXPECT_EQ(p.ancestors.size(), 1u);
    // Removing an index that was never added leaves 2 in place.
    p.RemoveAncestor(5);
    p.RemoveAncestor(2);
    p.RemoveAncestor(2);
    EXPECT_TRUE(p.ancestors.empty());
}

TEST(RobotProgram, CopySharesTheStatements)
{
    // Observes the statement without owning it, so its expiry shows exactly when the last program
    // lets go.
    std::weak_ptr<Command> watched;
    std::unique_ptr<RobotProgram> copy;
    {
        auto original = std::make_unique<RobotProgram>("main.xml");
        auto cmd = std::make_shared<PlainCommand>();
        watched = cmd;
        original->commands.push_back(cmd);
        original->returnProgram = 2;
        original->returnCommand = 5;
        original->AddAncestor(1);
        copy = std::make_unique<RobotProgram>(*original);
        // Once the local pointer and the original are gone, only the copy can keep the statement
        // alive.
        cmd.reset();
        original.reset();
        EXPECT_FALSE(watched.expired());
    }
    EXPECT_EQ(copy->commands.size(), 1u);
    // Compares pointers: the copy holds the same statement object, not a duplicate of it.
    EXPECT_EQ(copy->commands[0], watched.lock());
    EXPECT_EQ(copy->name, "main.xml");
    EXPECT_EQ(copy->returnProgram, 2);
    EXPECT_EQ(copy->returnCommand, 5);
    EXPECT_EQ(copy->ancestors.count(1), 1u);
    copy.reset();
    // The copy was the last owner, so no hidden reference to the statement remains.
    EXPECT_TRUE(watched.expired());
}

} // namespace
