#include "app/main_form.h"

#include <cassert>
#include <vector>

#include "app/hand_off.h"
#include "platform/os/process.h"
#include "update/settings.h"
#include "update/update_run.h"

namespace updater {

TForm1* Form1 = nullptr;

TForm1::TForm1(ui::Application& application, std::u16string targetExeName)
    : application_(application), TargetExeName(std::move(targetExeName)) {}

void TForm1::FormCreate() {
  windowThread_ = std::this_thread::get_id();
  ui::Window& w = window();
  w.SetRoundedRegion(2, 2, w.Width() - 6, w.Height() - 6, 10, 10);

  data_.ExePath = InstallationFolder(os::ExecutablePath());
  data_.UPURL = ReadServerBaseUrl(data_.ExePath, data_.SFileDB);

  data_.SFileDB.Clear();
  data_.LFileDB.Clear();
  data_.NewLFileDB.Clear();
  data_.UpdateLock = std::make_unique<std::mutex>();
}

bool TForm1::FormCloseQuery() {
  if (data_.Tag.load() == kRunClosing) return true;
  if (window().AskYesNo(u"正在进行升级，退出将升级失败！", u"___确认要退出？")) {
    // The user's quit: nothing further runs, nothing is started.
    os::EndProcessNow(0);
  }
  return false;
}

void TForm1::FormClose() {
  if (data_.Tag.load() != kRunNormal) {
    data_.UpdateLock.reset();
    data_.Tag.store(kRunNormal);
  }
}

void TForm1::FormDestroy() { HandOff(data_.ExePath, TargetExeName); }

void TForm1::Label1Click() { window().Close(); }

void TForm1::Timer1Timer() { RunUpdate(data_, *this); }

void TForm1::SharedStateChanged() {
  assert(std::this_thread::get_id() == windowThread_);
  if (!data_.UpdateLock) return;
  std::vector<std::u16string> texts;
  int maximum = 0;
  int position = 0;
  {
    std::lock_guard<std::mutex> lock(*data_.UpdateLock);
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
  data_.Tag.store(kRunClosing);
  window().Close();
}

void TForm1::ProcessMessages() { window().ProcessMessages(); }

void TForm1::ProcessMessagesFor(int milliseconds) { window().ProcessMessagesFor(milliseconds); }

void TForm1::ShowMessage(const std::u16string& text) { window().ShowMessage(text); }

void TForm1::ShowStatus(const std::u16string& text) {
  if (data_.UpdateLock) {
    std::lock_guard<std::mutex> lock(*data_.UpdateLock);
    data_.StatusText = text;
  } else {
    data_.StatusText = text;
  }
  window().SetStatusText(text);
}

void TForm1::ShowProgressMax(int maximum) {
  shownProgressMax_ = maximum;
  shownProgressPosition_ = 0;
  window().SetProgressMax(maximum);
  window().SetProgressPosition(0);
}

void TForm1::Wake() { window().Wake(); }

}  // namespace updater
