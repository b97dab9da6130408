// The native window for real, on the X display named by DISPLAY (FLTK on
// Linux; the Win32 window when these tests run under Wine): where it shows,
// what of the picture is seen through its shape, and the close confirmation
// driven with the mouse and the keyboard. Screenshots are kept in
// build/ui-artifacts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_runner.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/desktop.h"

namespace ui_test {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 408;
constexpr int kHeight = 118;
// The root window is painted in this colour, which the picture never uses, so
// that whatever the window's shape leaves out is seen as exactly this.
constexpr char kBackdrop[] = "rgb(255,0,255)";

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rgb& c) {
  return out << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

bool Near(const Rgb& a, const Rgb& b) {
  return std::abs(a.r - b.r) <= 3 && std::abs(a.g - b.g) <= 3 && std::abs(a.b - b.b) <= 3;
}

const Rgb kMagenta{255, 0, 255};

class Screenshot {
 public:
  // Saves the whole screen as <name>.png in the artifact folder and reads it back.
  explicit Screenshot(const std::string& name) {
    const SharedFile png = Artifact(name + ".png");
    const SharedFile ppm = Artifact(name + ".ppm");
    EXPECT_EQ(RunTool({"import", "-window", "root", png.host}).exitCode, 0);
    EXPECT_EQ(RunTool({"convert", png.host, ppm.host}).exitCode, 0);
    std::ifstream in(ppm.local, std::ios::binary);
    std::string magic;
    int maximum = 0;
    in >> magic >> width_ >> height_ >> maximum;
    in.get();
    if (magic != "P6" || maximum != 255 || width_ <= 0 || height_ <= 0) {
      ADD_FAILURE() << "cannot read the screenshot " << name;
      width_ = height_ = 0;
      return;
    }
    pixels_.resize(static_cast<std::size_t>(width_) * height_ * 3);
    in.read(reinterpret_cast<char*>(pixels_.data()), static_cast<std::streamsize>(pixels_.size()));
    in.close();
    std::error_code ignored;
    std::filesystem::remove(ppm.local, ignored);
  }

  Rgb At(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return {-1, -1, -1};
    const std::size_t at = (static_cast<std::size_t>(y) * width_ + x) * 3;
    return {pixels_[at], pixels_[at + 1], pixels_[at + 2]};
  }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> pixels_;
};

// One window test at a time per display, across test programs and builds:
// they would all put their window at the same place.
class DisplayLock {
 public:
  DisplayLock() {
    std::string display = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
    std::replace_if(display.begin(), display.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    folder_ = HostTemp("updater-ui-tests-display" + display + ".lock").local;
    const auto giveUp = std::chrono::steady_clock::now() + 10min;
    std::error_code error;
    while (!std::filesystem::create_directory(folder_, error)) {
      // A test killed while it held the display leaves the folder behind.
      const auto written = std::filesystem::last_write_time(folder_, error);
      if (!error && std::filesystem::file_time_type::clock::now() - written > 5min) {
        std::filesystem::remove(folder_, error);
      }
      if (std::chrono::steady_clock::now() > giveUp) break;
      std::this_thread::sleep_for(200ms);
    }
  }
  ~DisplayLock() {
    std::error_code ignored;
    std::filesystem::remove(folder_, ignored);
  }

 private:
  std::filesystem::path folder_;
};

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::size_t Count(const std::string& log, const std::string& line) {
  std::size_t count = 0;
  for (std::size_t at = log.find(line + "\n"); at != std::string::npos;
       at = log.find(line + "\n", at + 1)) {
    if (at == 0 || log[at - 1] == '\n') ++count;
  }
  return count;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

class NativeWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DisplayAvailable()) GTEST_SKIP() << "no X display with xdotool and ImageMagick";
    lock_ = std::make_unique<DisplayLock>();
    ASSERT_EQ(RunTool({"convert", "-size", "8x8", std::string("xc:") + kBackdrop, backdrop_.host}).exitCode, 0);
    // display reports 1 even when it has set the root's background.
    RunTool({"display", "-window", "root", backdrop_.host});
  }

  void TearDown() override {
    harness_.reset();
    lock_.reset();
  }

  void StartHarness(std::vector<std::string> arguments) {
    testing_support::ProcessOptions options;
    options.arguments = std::move(arguments);
    options.environment = {{"UPDATER_UI", NativeBackend()}};
    options.timeLimit = 180s;
    harness_ = std::make_unique<testing_support::RunningProcess>(
        testing_support::BuildProgram("ui_harness"), options);
  }

  // Waits until the harness has logged `line` at least `times` times.
  ::testing::AssertionResult WaitForLog(const std::string& line, std::size_t times = 1) {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < giveUp) {
      if (Count(harness_->StandardErrorSoFar(), line) >= times) return ::testing::AssertionSuccess();
      if (!harness_->Running()) break;
      std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionFailure() << "no \"" << line << "\" x" << times << " in:\n"
                                         << harness_->StandardErrorSoFar();
  }

  // The visible window whose name starts with `prefix`; empty when there is none.
  std::string FindWindow(const std::string& prefix) {
    const auto ids = Words(RunTool({"xdotool", "search", "--onlyvisible", "--name", "^" + prefix}).output);
    return ids.empty() ? std::string() : ids.front();
  }

  std::string WaitForWindow(const std::string& prefix) {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < giveUp) {
      if (auto id = FindWindow(prefix); !id.empty()) return id;
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }

  bool WaitUntilGone(const std::string& prefix) {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < giveUp) {
      if (FindWindow(prefix).empty()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  Geometry GeometryOf(const std::string& id) {
    Geometry g;
    for (const auto& word : Words(RunTool({"xdotool", "getwindowgeometry", "--shell", id}).output)) {
      const auto equals = word.find('=');
      if (equals == std::string::npos) continue;
      const std::string key = word.substr(0, equals);
      const int value = std::atoi(word.c_str() + equals + 1);
      if (key == "X") g.x = value;
      if (key == "Y") g.y = value;
      if (key == "WIDTH") g.width = value;
      if (key == "HEIGHT") g.height = value;
    }
    return g;
  }

  void ClickAt(int x, int y) {
    ASSERT_EQ(RunTool({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}).exitCode, 0);
    ASSERT_EQ(RunTool({"xdotool", "click", "1"}).exitCode, 0);
  }

  // Presses the first button at (x, y), moves away and releases it at (toX, toY).
  void PressOnAndReleaseAt(int x, int y, int toX, int toY) {
    ASSERT_EQ(RunTool({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}).exitCode, 0);
    ASSERT_EQ(RunTool({"xdotool", "mousedown", "1"}).exitCode, 0);
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(RunTool({"xdotool", "mousemove", std::to_string(toX), std::to_string(toY)}).exitCode, 0);
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(RunTool({"xdotool", "mouseup", "1"}).exitCode, 0);
  }

  // Waits for the close confirmation, keeps a screenshot of it, and answers
  // it with the key (pointer over the box, so it has the keyboard either way).
  void AnswerConfirmation(const std::string& key, const std::string& screenshotName) {
    const std::string box = WaitForWindow("___");
    ASSERT_FALSE(box.empty()) << "no close confirmation appeared";
    std::this_thread::sleep_for(300ms);  // let it paint for the screenshot
    Screenshot shown(screenshotName);
    const Geometry g = GeometryOf(box);
    ASSERT_EQ(RunTool({"xdotool", "mousemove", std::to_string(g.x + g.width / 2),
                       std::to_string(g.y + 8)}).exitCode, 0);
    ASSERT_EQ(RunTool({"xdotool", "key", key}).exitCode, 0);
    ASSERT_TRUE(WaitUntilGone("___")) << "the close confirmation stayed after " << key;
  }

  SharedFile backdrop_ = Artifact(std::string("backdrop-") + NativeBackend() + ".png");
  std::unique_ptr<DisplayLock> lock_;
  std::unique_ptr<testing_support::RunningProcess> harness_;
};

TEST_F(NativeWindowTest, ProgramCloseRunsTheClosePathAfterTheHandlerReturns) {
  StartHarness({"--steps=3", "--step-ms=50", "--close-at-end"});
  const auto result = harness_->Wait();
  EXPECT_EQ(result.exitCode, 0);
  const std::string& log = result.standardError;
  std::size_t at = 0;
  for (const char* line : {"event: FormCreate", "event: Timer1Timer", "event: worker done",
                           "event: FormCloseQuery", "event: FormClose", "event: Close returned",
                           "event: FormDestroy", "event: Run returned"}) {
    const auto found = log.find(std::string(line) + "\n", at);
    ASSERT_NE(found, std::string::npos) << line << " missing or out of order in:\n" << log;
    at = found + 1;
  }
  EXPECT_EQ(Count(log, "event: Timer1Timer"), 1u);
  EXPECT_EQ(log.find("answer:"), std::string::npos) << log;
}

TEST_F(NativeWindowTest, ShapedCentredPictureAndCloseConfirmation) {
  // The run goes on for longer than the test takes; the bar fills visibly.
  StartHarness({"--steps=100000", "--step-ms=100", "--progress-max=600"});
  ASSERT_TRUE(WaitForLog("event: Timer1Timer"));
  ASSERT_TRUE(WaitForLog("event: SharedStateChanged", 30));
  const std::string window = WaitForWindow("RER");
  ASSERT_FALSE(window.empty()) << "no window named RER...";

  // Centred on the screen, integer division.
  const auto screen = Words(RunTool({"xdotool", "getdisplaygeometry"}).output);
  ASSERT_EQ(screen.size(), 2u);
  const int left = (std::stoi(screen[0]) - kWidth) / 2;
  const int top = (std::stoi(screen[1]) - kHeight) / 2;
  const Geometry g = GeometryOf(window);
  EXPECT_EQ(g.width, kWidth);
  EXPECT_EQ(g.height, kHeight);
  EXPECT_EQ(g.x, left);
  EXPECT_EQ(g.y, top);

  {
    Screenshot shot(std::string(NativeBackend()) + "-window");
    auto at = [&](int x, int y) { return shot.At(left + x, top + y); };
    // Outside the rounded rectangle (2, 2)-(402, 112) the backdrop shows.
    int pictureInMargin = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const bool margin = x < 2 || y < 2 || x >= 402 || y >= 112;
        if (margin && !(at(x, y) == kMagenta)) ++pictureInMargin;
      }
    }
    EXPECT_EQ(pictureInMargin, 0) << "margin pixels that are not the backdrop";
    for (auto [x, y] : {std::pair{2, 2}, {401, 2}, {2, 111}, {401, 111}}) {
      EXPECT_EQ(at(x, y), kMagenta) << "corner " << x << "," << y << " is not cut off";
    }
    // The picture's own content where no control covers it.
    const struct {
      int x, y;
      Rgb colour;
      const char* what;
    } picture[] = {
        {200, 15, {228, 233, 240}, "title strip"},  {200, 36, {237, 237, 237}, "panel"},
        {10, 90, {237, 237, 237}, "panel"},         {200, 69, {206, 206, 206}, "divider, dark row"},
        {200, 70, {252, 252, 252}, "divider, light row"}, {391, 14, {110, 110, 110}, "close cross"},
    };
    for (const auto& p : picture) {
      EXPECT_TRUE(Near(at(p.x, p.y), p.colour))
          << p.what << " at " << p.x << "," << p.y << ": " << at(p.x, p.y) << ", expected " << p.colour;
    }
    // Status text is drawn over the picture, and the bar has begun to fill.
    int textPixels = 0;
    for (int y = 41; y < 64; ++y) {
      for (int x = 51; x < 387; ++x) textPixels += at(x, y).r < 200 ? 1 : 0;
    }
    EXPECT_GT(textPixels, 20) << "no status text in the status line";
    EXPECT_FALSE(Near(at(25, 91), Rgb{255, 255, 255})) << "the progress bar shows no progress";
  }

  // A press on the close label released elsewhere is no click.
  PressOnAndReleaseAt(left + 390, top + 12, left + 200, top + 90);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Count(harness_->StandardErrorSoFar(), "event: Label1Click"), 0u);
  EXPECT_TRUE(FindWindow("___").empty()) << "a press without a release on the label asked";

  // The close label asks; No keeps the window and the run going. While the
  // question is shown, the worker goes on and its progress keeps arriving.
  ClickAt(left + 390, top + 12);
  ASSERT_FALSE(WaitForWindow("___").empty()) << "no close confirmation appeared";
  const std::size_t beforeAnswer = Count(harness_->StandardErrorSoFar(), "event: SharedStateChanged");
  EXPECT_TRUE(WaitForLog("event: SharedStateChanged", beforeAnswer + 5))
      << "no progress arrived while the close confirmation was shown";
  AnswerConfirmation(KeyForNo(), std::string(NativeBackend()) + "-confirmation");
  ASSERT_TRUE(WaitForLog("answer: no"));
  EXPECT_EQ(Count(harness_->StandardErrorSoFar(), "event: Label1Click"), 1u);
  const std::size_t updates = Count(harness_->StandardErrorSoFar(), "event: SharedStateChanged");
  EXPECT_TRUE(WaitForLog("event: SharedStateChanged", updates + 1)) << "the run stopped after No";
  EXPECT_FALSE(FindWindow("RER").empty()) << "the window went away after No";

  // A close request from outside goes the same way.
  RequestClose(window);
  AnswerConfirmation(KeyForNo(), std::string(NativeBackend()) + "-outside-close");
  ASSERT_TRUE(WaitForLog("answer: no", 2));

  // Windows asks before the logon session ends: the same question, No refuses.
  const auto sessionMayEnd = AskSessionEnd([&] {
    AnswerConfirmation(KeyForNo(), std::string(NativeBackend()) + "-session-end");
  });
  if (sessionMayEnd.has_value()) {
    EXPECT_FALSE(*sessionMayEnd);
    EXPECT_TRUE(WaitForLog("answer: no", 3));
  }

  // A click in the cut-off margin, though within Label1's bounds, does not
  // reach the window: the next click on the label is the second one it sees.
  ClickAt(left + 403, top + 12);
  ClickAt(left + 390, top + 12);
  ASSERT_TRUE(WaitForLog("event: Label1Click", 2));
  EXPECT_EQ(Count(harness_->StandardErrorSoFar(), "event: Label1Click"), 2u);

  // Enter answers Yes: the process ends at once, exit code 0, no FormDestroy.
  AnswerConfirmation("Return", std::string(NativeBackend()) + "-confirmation-yes");
  const auto result = harness_->Wait();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Count(result.standardError, "answer: yes"), 1u) << result.standardError;
  EXPECT_EQ(result.standardError.find("event: FormDestroy"), std::string::npos);
  EXPECT_EQ(result.standardError.find("event: FormClose\n"), std::string::npos);
}

// The real updater, not the harness: its window while a download is under
// way, the close label asking, No letting the run go on, Enter quitting with
// exit code 0 and nothing started.
TEST_F(NativeWindowTest, TheRealUpdaterAsksBeforeQuittingAndHandsNothingOff) {
  using testing_support::ScriptedResponse;
  testing_support::ScriptedServer server;
  testing_support::TempDir install;
  const auto program = testing_support::BuildProgram("client-updater");
  const auto exe = install.path() / program.filename();
  std::filesystem::copy_file(program, exe);
  std::filesystem::copy_file(testing_support::BuildProgram("stand_in_target"), install / "ZORIdedir.exe");
  testing_support::WriteBytes(install / "AutoUpdate.ini", server.BaseUrl() + "/upd");
  server.Expect("/upd/?ACCDB=", ScriptedResponse::Ok("{}"));
  server.Expect("/upd/SFilesDB.rer.html",
                ScriptedResponse::Ok(testing_support::ZlibCompress("slow.dll|1\r\n")));
  ScriptedResponse slow = ScriptedResponse::Ok(testing_support::ZlibCompress("late"));
  slow.delay = 120s;
  server.Allow("/upd/slow.dll.html", slow);

  testing_support::ProcessOptions options;
  options.environment = {{"UPDATER_UI", NativeBackend()}};
  options.workingDirectory = install.path();
  options.timeLimit = 180s;
  testing_support::RunningProcess updater(exe, options);
  ASSERT_TRUE(server.WaitForRequests(3, 60s)) << "the download never started";

  const std::string window = WaitForWindow("RER");
  ASSERT_FALSE(window.empty()) << "no updater window";
  const Geometry g = GeometryOf(window);
  EXPECT_EQ(g.width, kWidth);
  EXPECT_EQ(g.height, kHeight);
  std::this_thread::sleep_for(500ms);
  {
    Screenshot shot(std::string(NativeBackend()) + "-updater-downloading");
    int textPixels = 0;
    for (int y = 41; y < 64; ++y) {
      for (int x = 51; x < 387; ++x) textPixels += shot.At(g.x + x, g.y + y).r < 200 ? 1 : 0;
    }
    EXPECT_GT(textPixels, 20) << "no status text in the updater's window";
  }

  ClickAt(g.x + 390, g.y + 12);
  AnswerConfirmation(KeyForNo(), std::string(NativeBackend()) + "-updater-confirmation");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(updater.Running()) << "No ended the updater";
  EXPECT_FALSE(FindWindow("RER").empty());

  ClickAt(g.x + 390, g.y + 12);
  AnswerConfirmation("Return", std::string(NativeBackend()) + "-updater-confirmation-yes");
  const auto result = updater.Wait();
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(std::filesystem::exists(install / "ZORIdedir.exe.started")) << "the target was started";
  EXPECT_FALSE(std::filesystem::exists(install / "slow.dll"));
  server.ForgetExpectations();
}

// The real updater in a folder of its own, its settings pointing at the
// server's /upd, with a stand-in target to hand off to.
class RealUpdaterInstallation {
 public:
  explicit RealUpdaterInstallation(const testing_support::ScriptedServer& server) {
    const auto program = testing_support::BuildProgram("client-updater");
    exe_ = install_.path() / program.filename();
    std::filesystem::copy_file(program, exe_);
    std::filesystem::copy_file(testing_support::BuildProgram("stand_in_target"), install_ / "ZORIdedir.exe");
    testing_support::WriteBytes(install_ / "AutoUpdate.ini", server.BaseUrl() + "/upd");
  }
  std::unique_ptr<testing_support::RunningProcess> Start() const {
    testing_support::ProcessOptions options;
    options.environment = {{"UPDATER_UI", NativeBackend()}};
    options.workingDirectory = install_.path();
    options.timeLimit = 180s;
    return std::make_unique<testing_support::RunningProcess>(exe_, options);
  }
  std::filesystem::path operator/(const std::string& name) const { return install_ / name; }

 private:
  testing_support::TempDir install_;
  std::filesystem::path exe_;
};

// How many pixels inside the window's rounded outline differ between two
// screenshots (more than a rounding step of a colour).
int ChangedInside(const Screenshot& a, const Screenshot& b, const Geometry& g) {
  int changed = 0;
  for (int y = 8; y < kHeight - 12; ++y) {
    for (int x = 8; x < kWidth - 12; ++x) changed += Near(a.At(g.x + x, g.y + y), b.At(g.x + x, g.y + y)) ? 0 : 1;
  }
  return changed;
}

// While the gate and then the catalogue keep the run waiting, the window
// paints what another window uncovers and its close label asks; the run
// then goes on as if nothing had happened and hands off.
TEST_F(NativeWindowTest, TheWindowPaintsAndAnswersWhileTheServerIsSlow) {
  using testing_support::ScriptedResponse;
  testing_support::ScriptedServer server;
  RealUpdaterInstallation install(server);
  ScriptedResponse gate = ScriptedResponse::Ok("{}");
  gate.delay = 20s;
  server.Expect("/upd/?ACCDB=", gate);
  // Nothing new, and slow too: more waiting with the window up, whatever
  // the wait the steps below fall in.
  ScriptedResponse catalogue = ScriptedResponse::Ok(testing_support::ZlibCompress(""));
  catalogue.delay = 20s;
  server.Expect("/upd/SFilesDB.rer.html", catalogue);
  const auto updater = install.Start();
  ASSERT_TRUE(server.WaitForRequests(1, 60s)) << "the gate was never asked";
  const auto gateAsked = std::chrono::steady_clock::now();

  const std::string window = WaitForWindow("RER");
  ASSERT_FALSE(window.empty()) << "no updater window";
  const Geometry g = GeometryOf(window);
  std::this_thread::sleep_for(500ms);
  const std::string name = std::string(NativeBackend()) + "-updater-waiting";
  const Screenshot before(name);

  // Another window over it, then gone: only the updater itself can paint
  // again what it uncovers.
  const SharedFile cover = Artifact("cover.png");
  ASSERT_EQ(RunTool({"convert", "-size", std::to_string(kWidth) + "x" + std::to_string(kHeight), "xc:rgb(0,255,0)",
                     cover.host}).exitCode, 0);
  ASSERT_EQ(RunTool({"sh", "-c",
                     "display -title updater-cover -geometry +" + std::to_string(g.x) + "+" + std::to_string(g.y) +
                         " '" + cover.host + "' >/dev/null 2>&1 </dev/null & "
                         "xdotool search --sync --onlyvisible --name updater-cover >/dev/null"}).exitCode, 0);
  std::this_thread::sleep_for(500ms);
  {
    const Screenshot covered(name + "-covered");
    EXPECT_GT(ChangedInside(before, covered, g), 30000) << "the cover did not cover the window";
  }
  EXPECT_EQ(RunTool({"xdotool", "search", "--onlyvisible", "--name", "updater-cover", "windowkill"}).exitCode, 0);
  std::this_thread::sleep_for(1s);
  {
    const Screenshot uncovered(name + "-uncovered");
    EXPECT_LT(ChangedInside(before, uncovered, g), 200) << "the window did not paint itself again";
  }

  // Windows marks a window "Not Responding" after five seconds without an answer.
  std::this_thread::sleep_until(gateAsked + 7s);
  const std::optional<bool> hung = UpdaterWindowReportedHung();
  if (hung) {
    EXPECT_FALSE(*hung) << "the window was reported hung";
    std::cout << "IsHungAppWindow during the wait: " << (*hung ? "TRUE" : "FALSE") << "\n";
  }

  ClickAt(g.x + 390, g.y + 12);
  AnswerConfirmation(KeyForNo(), name + "-confirmation");
  EXPECT_TRUE(updater->Running()) << "No ended the updater";

  const auto result = updater->Wait();
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(server.Targets(), (std::vector<std::string>{"/upd/?ACCDB=", "/upd/SFilesDB.rer.html"}));
  const auto handOffDue = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(install / "ZORIdedir.exe.started") && std::chrono::steady_clock::now() < handOffDue) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(std::filesystem::exists(install / "ZORIdedir.exe.started")) << "no hand-off after the slow run";
}

// Yes to the close label's question while the gate, or then the catalogue,
// has not answered: the run ends there, as a quit does at any other moment.
TEST_F(NativeWindowTest, QuittingWhileTheServerKeepsTheRunWaitingStartsNothing) {
  using testing_support::ScriptedResponse;
  const std::string gateTarget = "/upd/?ACCDB=";
  const std::string catalogueTarget = "/upd/SFilesDB.rer.html";
  for (const bool gateWaits : {true, false}) {
    const std::string wait = gateWaits ? "gate" : "catalogue";
    SCOPED_TRACE("waiting for the " + wait);
    testing_support::ScriptedServer server;
    RealUpdaterInstallation install(server);
    ScriptedResponse silent = ScriptedResponse::Ok(gateWaits ? "{}" : testing_support::ZlibCompress(""));
    silent.delay = 120s;
    std::vector<std::string> asked{gateTarget};
    if (gateWaits) {
      server.Expect(gateTarget, silent);
    } else {
      server.Expect(gateTarget, ScriptedResponse::Ok("{}"));
      server.Expect(catalogueTarget, silent);
      asked.push_back(catalogueTarget);
    }
    const auto updater = install.Start();
    ASSERT_TRUE(server.WaitForRequests(asked.size(), 60s)) << "the " << wait << " was never asked";
    const std::string window = WaitForWindow("RER");
    ASSERT_FALSE(window.empty()) << "no updater window";
    const Geometry g = GeometryOf(window);

    ClickAt(g.x + 390, g.y + 12);
    AnswerConfirmation("Return", std::string(NativeBackend()) + "-updater-" + wait + "-quit");
    const auto result = updater->Wait();
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(std::filesystem::exists(install / "ZORIdedir.exe.started")) << "the target was started";
    EXPECT_EQ(server.Targets(), asked);
    const std::string log = testing_support::ReadBytes(install / "AutoUpdate.log");
    EXPECT_NE(log.find("the user quit; nothing is started"), std::string::npos) << log;
    server.ForgetExpectations();
  }
}

}  // namespace
}  // namespace ui_test
