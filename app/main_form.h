#pragma once
// The updater window's logic, TForm1: its run state, the close confirmation,
// the close path, and the host the update run works through. The widgets
// themselves belong to the toolkit layer.
#include <string>
#include <thread>

#include "platform/ui/toolkit.h"
#include "update/run/form_data.h"

namespace updater {

class TForm1 : public ui::FormHandlers, public RunHost {
 public:
  TForm1(ui::Application& application, std::u16string targetExeName);

  // ui::FormHandlers, window's thread.
  void FormCreate() override;
  bool FormCloseQuery() override;
  void FormClose() override;
  void FormDestroy() override;
  void Label1Click() override;
  void Timer1Timer() override;
  void SharedStateChanged() override;

  // RunHost.
  void StopTimer() override;
  void CloseByProgram() override;
  void ProcessMessages() override;
  void ProcessMessagesFor(int milliseconds) override;
  void ShowMessage(const std::u16string& text) override;
  void ShowStatus(const std::u16string& text) override;
  void ShowProgressMax(int maximum) override;
  void Wake() override;

  FormData& data() { return data_; }
  RunState Tag() const { return data_.Tag.load(); }
  // Whether the window went the normal way, so the hand-off is due.
  bool HandOffDue() const { return handOffDue_; }

 private:
  ui::Window& window() { return application_.window(); }

  ui::Application& application_;
  const std::u16string TargetExeName;
  FormData data_;
  std::thread::id windowThread_;
  // What the progress bar shows now, so only changes reach it.
  int shownProgressMax_ = 100;
  int shownProgressPosition_ = 0;
  bool handOffDue_ = false;
};

// The one window of the process.
extern TForm1* Form1;

}  // namespace updater
