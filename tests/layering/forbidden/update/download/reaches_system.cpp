// A core file that reaches for the system.
#include <string>
#include <windows.h>
