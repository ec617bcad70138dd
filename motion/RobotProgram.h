// One loaded program of an interpreter: its statements, return point and calling programs.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

class Command;

class RobotProgram {
public:
    RobotProgram() = default;
    explicit RobotProgram(const std::string& programName) : name(programName) {}

    // True if name is this program's own name or the name of a program that calls it, directly
    // or through further callers. Ancestor indices outside programs are skipped; names compare
    // byte for byte.
    bool IsAncestor(const std::string& name, const std::vector<RobotProgram>& programs) const;
    void AddAncestor(int index);
    void RemoveAncestor(int index);

    // File name relative to "Data/Programs/"; "new.xml" for programs built from appended statements.
    std::string name;
    // In file order; the position is the statement index. Copies share the statements.
    std::vector<std::shared_ptr<Command>> commands;
    // Where to continue when this program ends as a sub-program; returnCommand -2 ends the caller too.
    int returnProgram = 0;
    int returnCommand = -2;
    // Indices of the programs that call this one through a Sub statement.
    std::set<int> ancestors;
};
