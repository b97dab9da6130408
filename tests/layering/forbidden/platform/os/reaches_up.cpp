// A platform file that reaches up into the core.
#include "update/log/run_log.h"
