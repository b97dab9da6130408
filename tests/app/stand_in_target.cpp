// Stands in for the target application and the batch file in end-to-end
// tests: records how it was started in a file beside itself, named after
// its own file name ("<name>.started"). When "<name>.linger" lies beside it,
// it stays running for that many milliseconds after recording.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  const std::filesystem::path self(argv[0]);
  const std::filesystem::path folder = self.parent_path();
  const std::string name = self.filename().string();
  {
    std::ofstream out(folder / (name + ".started"), std::ios::binary | std::ios::app);
    out << "argc=" << (argc - 1) << "\n";
    for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << "\n";
    out << "end\n";
  }
  std::ifstream linger(folder / (name + ".linger"));
  int milliseconds = 0;
  if (linger >> milliseconds && milliseconds > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
  return 0;
}
