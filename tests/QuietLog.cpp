// Linked into every test program so that none of them waits for or writes the production log.
#include "support/TestLog.h"
