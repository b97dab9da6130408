// The gate phase running out of memory: its own executable, as it replaces
// the program's allocation functions to fail large allocations on demand.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "tests/support/temp_dir.h"
#include "tests/update/run_stand_ins.h"
#include "update/log/run_log.h"
#include "update/run/installation.h"
#include "update/run/update_run.h"

namespace {

// While not 0, every allocation of this many bytes or more fails.
std::atomic<std::size_t> failFrom{0};

}  // namespace

void* operator new(std::size_t size) {
  const std::size_t limit = failFrom.load(std::memory_order_relaxed);
  if (limit != 0 && size >= limit) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace updater {
namespace {

// The answer arrives whole, but the memory to read it as text does not: the
// gate counts as not asked, so its RANDOM 0 does not end the run, and the
// run goes on to the catalogue and its close.
TEST(GateOutOfMemory, TheRunGoesOnAsWhenTheGateCannotBeAsked) {
  testing_support::TempDir dir;
  RunLog::Open(LocalPath(dir.ProgramPath(), names::kRunLog));
  const std::string body = "{\"RANDOM\":0,\"URL\":\"http://elsewhere.test/x\"}" + std::string(3u << 20, ' ');
  // The gate answers with `body`, the catalogue is empty.
  stand_in::TableServer server({{"/upd/?ACCDB=", stand_in::Ok(body)},
                                {"/upd/SFilesDB.rer.html", stand_in::Ok(testing_support::ZlibCompress(""))}});
  FormData data;
  data.ExePath = dir.ProgramPath();
  data.UPURL = u"http://updates.test/upd";
  data.Connector = &server;
  stand_in::FakeWindow window(data);

  // The body's bytes (growing by doubling) take less than twice its size;
  // the same as UTF-16 text takes more.
  failFrom = 2 * body.size() + 1;
  RunUpdate(data, window);
  failFrom = 0;
  RunLog::Close();

  EXPECT_EQ(window.closes, 1);
  EXPECT_EQ(window.statuses, std::vector<std::u16string>{u"检测到 0个新文件！"});
  EXPECT_EQ(data.UPURL, u"http://updates.test/upd");
  const std::string log = testing_support::ReadBytes(dir / "AutoUpdate.log");
  EXPECT_NE(log.find("gate failed: std::bad_alloc; no rules apply"), std::string::npos) << log;
  EXPECT_NE(log.find("run-end nothing new"), std::string::npos) << log;
}

}  // namespace
}  // namespace updater
