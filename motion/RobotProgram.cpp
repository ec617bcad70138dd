/*
 * Tells whether a named program is this one or one of its callers, by following ancestor indices.
 * These are positions in the list passed in, so they hold only while its order stays the same.
 */
#include "motion/RobotProgram.h"

#include <vector>

bool RobotProgram::IsAncestor(const std::string& searched, const std::vector<RobotProgram>& programs) const
{
    if (name == searched) {
        return true;
    }
    // Walks the callers once each, so even a list that broke the no-loop rule cannot recurse forever.
    std::vector<bool> visited(programs.size(), false);
    std::vector<int> pending(ancestors.begin(), ancestors.end());
    while (!pending.empty()) {
        int index = pending.back();
        pending.pop_back();
        if (index < 0 || static_cast<std::size_t>(index) >= programs.size() || visited[index]) {
            continue;
        }
        // Marked before its callers are queued, so a program reached by two routes is expanded
        // once.
        visited[index] = true;
        const RobotProgram& caller = programs[index];
        if (caller.name == searched) {
            return true;
        }
        pending.insert(pending.end(), caller.ancestors.begin(), caller.ancestors.end());
    }
    return false;
}

void RobotProgram::AddAncestor(int index)
{
    ancestors.insert(index);
}

void RobotProgram::RemoveAncestor(int index)
{
    ancestors.erase(index);
}
