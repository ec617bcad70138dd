// A stored position matrix: its definition and whether it survives ProgramMemory::Clear.
#pragma once

#include "programs/MatrixDefinition.h"

namespace Programs {

struct MemoryMatrix {
    bool isStatic = false;  // defined by the logic program; kept by Clear
    MatrixDefinition definition;
};

} // namespace Programs
