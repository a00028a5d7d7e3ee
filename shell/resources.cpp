// STUB until the resources land.
#include "platform/pm.h"

const RESOURCETABLE ProgramResources{nullptr, 0};
