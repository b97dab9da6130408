// A platform file that reaches up into the core.
#include "update/run_log.h"
