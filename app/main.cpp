// Entry of client-updater and pos-updater; they differ only in the target
// application they restart at exit.
#include "app/program.h"
#include "platform/os/process.h"

int main(int argc, char** argv) {
  os::SetProgramArguments(argc, argv);
  return updater::RunProgram(UPDATER_TARGET_EXE_NAME);
}
