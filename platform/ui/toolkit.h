#pragma once
// The window toolkit layer: the little the updater window needs of a
// framework (application object and message loop, a borderless shaped window
// with a background picture, a status label, a close label with a hint, a
// progress bar, a one-shot timer, message boxes, processing pending messages).
// Back ends: Win32, FLTK and a console presenter.
//
// Threads: everything here runs on the window's thread (the thread that
// called Application::Run), except Window::Wake, which any thread may call.
#include <memory>
#include <string>

namespace ui {

// The window logic: the toolkit calls these on the window's thread.
class FormHandlers {
 public:
  virtual ~FormHandlers() = default;
  // While the window is being created, before it is first shown.
  virtual void FormCreate() = 0;
  // A close was requested (close label, Alt+F4, the program, the end of the
  // logon session). false refuses it.
  virtual bool FormCloseQuery() = 0;
  // The close was allowed; the message loop ends once the handler that asked
  // for the close has returned.
  virtual void FormClose() = 0;
  // After the message loop has ended and the window is hidden, before it is destroyed.
  virtual void FormDestroy() = 0;
  // A click on the close label.
  virtual void Label1Click() = 0;
  // The one-shot start timer, delivered once after the window was shown and painted.
  virtual void Timer1Timer() = 0;
  // Woken by Window::Wake: read the shared status and progress and show them.
  virtual void SharedStateChanged() = 0;
};

class Window {
 public:
  virtual ~Window() = default;

  // Shapes the window as a rounded rectangle (Win32 CreateRoundRectRgn
  // semantics: right and bottom exclusive); only the inside is drawn and
  // receives mouse input. Called from FormCreate, before the first show.
  virtual void SetRoundedRegion(int left, int top, int right, int bottom, int cornerWidth,
                                int cornerHeight) = 0;
  virtual int Width() const = 0;
  virtual int Height() const = 0;

  // The status line (lbStatusMessage). "&" marks the next character as an
  // accelerator (underlined), "&&" shows one "&".
  virtual void SetStatusText(const std::u16string& text) = 0;
  // The progress bar (pbTotalProgress).
  virtual void SetProgressMax(int maximum) = 0;
  virtual void SetProgressPosition(int position) = 0;

  // Stops Timer1 for good.
  virtual void StopTimer() = 0;

  // Requests the close path: FormCloseQuery, then (if allowed) FormClose and
  // the end of the message loop after the current handler has returned.
  virtual void Close() = 0;

  // Handles every pending window message, then returns.
  virtual void ProcessMessages() = 0;
  // Waits until a message arrives or the time has passed, then handles
  // pending messages (used while waiting for the workers).
  virtual void ProcessMessagesFor(int milliseconds) = 0;

  // Modal Yes/No box owned by the window: question icon, Yes the default
  // (Enter answers Yes). true for Yes.
  virtual bool AskYesNo(const std::u16string& text, const std::u16string& caption) = 0;
  // Modal box with the text and a single OK button.
  virtual void ShowMessage(const std::u16string& text) = 0;

  // Any thread: asks the window's thread to call FormHandlers::SharedStateChanged.
  virtual void Wake() = 0;
};

class Application {
 public:
  virtual ~Application() = default;
  // Creates the window (FormCreate runs inside), shows it centred on the
  // primary screen, starts Timer1, runs the message loop until the window is
  // closed, hides it, runs FormDestroy and destroys it.
  virtual void Run(FormHandlers& handlers) = 0;
  // The window; valid from FormCreate until FormDestroy has returned.
  virtual Window& window() = 0;
};

// The back end named by UPDATER_UI ("win32", "fltk", "console"); without it
// the native window where a display is available, else the console.
std::unique_ptr<Application> CreateApplication();

// Fixed look of the updater window.
namespace look {
inline constexpr int kWidth = 408;
inline constexpr int kHeight = 118;
inline constexpr char16_t kCaption[] = u"RER软件自动更新";
inline constexpr char16_t kCloseHint[] = u"关闭";
// lbStatusMessage shows this until the first status is set.
inline constexpr char16_t kInitialStatus[] = u"更新文件";
}  // namespace look

}  // namespace ui
