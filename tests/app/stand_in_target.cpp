// Stands in for the target application and the batch file in end-to-end
// tests: records how it was started in a file beside itself, named after
// its own file name ("<name>.started").
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const std::filesystem::path self(argv[0]);
  const std::filesystem::path record = self.parent_path() / (self.filename().string() + ".started");
  std::ofstream out(record, std::ios::binary | std::ios::app);
  out << "argc=" << (argc - 1) << "\n";
  for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << "\n";
  out << "end\n";
  return 0;
}
