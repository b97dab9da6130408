// updater-publish: puts a release into a web server's folder for the updater.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "tools/publish.h"

int main(int argc, char** argv) {
  // Over a file size limit a write then fails with EFBIG and is reported like
  // a full disk, instead of the signal ending the tool half way.
  std::signal(SIGXFSZ, SIG_IGN);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return tools::PublishCommand(arguments, std::cout, std::cerr);
}
