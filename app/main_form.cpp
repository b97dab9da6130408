/*
 * Holds the updater window's handlers and the host that the update run calls back into. FormCreate
 * recovers any interrupted install, then reads the server address, proxy and trust key into the
 * shared FormData. Each timer tick runs the update. Status texts and progress queued in FormData
 * under UpdateLock reach the window through SharedStateChanged, on the window's thread. The Tag
 * run state decides whether a close asks the user first, and FormDestroy only marks the hand-off
 * as due for the program's main flow.
 */
#include "app/main_form.h"

#include <cassert>
#include <string>
#include <vector>

#include "platform/os/process.h"
#include "update/log/run_log.h"
#include "update/run/settings.h"
#include "update/run/update_run.h"
#include "update/run/whole_release.h"

namespace updater {

TForm1* Form1 = nullptr;

TForm1::TForm1(ui::Application& application, std::u16string targetExeName)
    : application_(application), TargetExeName(std::move(targetExeName)) {}

void TForm1::FormCreate() {
  // Kept so SharedStateChanged can assert that it runs on this thread.
  windowThread_ = std::this_thread::get_id();
  ui::Window& w = window();
  w.SetRoundedRegion(2, 2, w.Width() - 6, w.Height() - 6, 10, 10);

  const std::u16string programPath = os::ExecutablePath();
  // SelfName is the part of the program path past the installation folder; it stays unset when no
  // folder is found.
  data_.ExePath = InstallationFolder(programPath);
  if (!data_.ExePath.empty()) data_.SelfName = programPath.substr(data_.ExePath.size());
  // First of all: an install step that a power cut or a kill interrupted is
  // finished or undone before anything of the installation is read (its
  // settings and key may be among the files it moves).
  try {
    PhaseOutcome recovered = FinishInterruptedInstall(data_);
    // The outcome is kept only when recovery says the run must not go on; an exception is turned
    // into such an ending outcome below.
    if (!recovered.goOn) data_.InterruptedInstall = std::move(recovered);
  } catch (const std::exception& e) {
    data_.InterruptedInstall = PhaseOutcome::End(std::string("interrupted install not recovered: ") + e.what());
  }
  data_.UPURL = ReadServerBaseUrl(data_.ExePath, data_.SFileDB);
  RunLog::Write("settings", "url=" + RunLog::Url(data_.UPURL));
  std::string proxy;
  data_.Proxies = ReadProxySetting(data_.ExePath, proxy);
  RunLog::Write("settings", "proxy: " + proxy);
  const TrustAnchor anchor = ReadTrustAnchor(data_.ExePath);
  data_.Signed = anchor.present;
  data_.PublicKeyPem = anchor.publicKeyPem;
  data_.SequenceFloor = anchor.sequenceFloor;
  if (anchor.present) {
    RunLog::Write("settings", "releases must be signed (key " + anchor.source + ")" +
                                  (anchor.sequenceFloor ? ", sequence at least " + std::to_string(*anchor.sequenceFloor)
                                                        : std::string()));
  }

  // Settings are read first; the three catalogues then start empty.
  data_.SFileDB.Clear();
  data_.LFileDB.Clear();
  data_.NewLFileDB.Clear();
}

bool TForm1::FormCloseQuery() {
  // A close that the program started passes without asking.
  if (data_.Tag.load() == RunState::Closing) return true;
  if (window().AskYesNo(u"正在进行升级，退出将升级失败！", u"___确认要退出？")) {
    // The user's quit: nothing further runs, nothing is started.
    RunLog::Write("quit", "the user quit; nothing is started");
    os::EndProcessNow(0);
  }
  // Returning false keeps the window open when the user answers no.
  return false;
}

void TForm1::FormClose() {
  if (data_.Tag.load() != RunState::Normal) data_.Tag.store(RunState::Normal);
}

// The hand-off itself follows in the program's main flow, once Run returns.
void TForm1::FormDestroy() { handOffDue_ = true; }

void TForm1::Label1Click() { window().Close(); }

void TForm1::Timer1Timer() { RunUpdate(data_, *this); }

void TForm1::SharedStateChanged() {
  assert(std::this_thread::get_id() == windowThread_);
  std::vector<std::u16string> texts;
  int maximum = 0;
  int position = 0;
  {
    std::lock_guard<std::mutex> lock(data_.UpdateLock);
    // Swapping takes the whole queue and leaves it empty, so the lock is held only for the copy
    // and the window calls below run without it.
    texts.swap(data_.PendingStatusTexts);
    maximum = data_.ProgressMax;
    position = data_.ProgressPosition;
  }
  for (const auto& text : texts) window().SetStatusText(text);
  if (maximum != shownProgressMax_) {
    shownProgressMax_ = maximum;
    window().SetProgressMax(maximum);
  }
  if (position != shownProgressPosition_) {
    shownProgressPosition_ = position;
    window().SetProgressPosition(position);
  }
}

void TForm1::StopTimer() { window().StopTimer(); }

void TForm1::CloseByProgram() {
  // Show whatever the workers left before the window goes.
  SharedStateChanged();
  // Set before Close so that FormCloseQuery lets the window go without asking.
  data_.Tag.store(RunState::Closing);
  window().Close();
}

void TForm1::ProcessMessages() { window().ProcessMessages(); }

void TForm1::ProcessMessagesFor(int milliseconds) { window().ProcessMessagesFor(milliseconds); }

void TForm1::ShowMessage(const std::u16string& text) { window().ShowMessage(text); }

void TForm1::ShowStatus(const std::u16string& text) {
  {
    std::lock_guard<std::mutex> lock(data_.UpdateLock);
    data_.StatusText = text;
  }
  window().SetStatusText(text);
}

void TForm1::ShowProgressMax(int maximum) {
  // Resets the remembered values so SharedStateChanged compares against what the bar now shows.
  shownProgressMax_ = maximum;
  shownProgressPosition_ = 0;
  window().SetProgressMax(maximum);
  window().SetProgressPosition(0);
}

void TForm1::Wake() { window().Wake(); }

}  // namespace updater
