// The updater window as a native Win32 window.
#include <windows.h>
#include <objidl.h>
#include <commctrl.h>
#include <gdiplus.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/os/error.h"
#include "platform/ui/backends.h"
#include "platform/ui/layout.h"

namespace ui::detail {

namespace {

// Class name under which the top-level window is registered and created.
constexpr wchar_t kWindowClass[] = L"TForm1";
// Id of the one-shot start timer. WM_TIMER compares it against wParam.
constexpr UINT_PTR kTimer1 = 1;
// Private message posted by Wake. Handle answers it by calling SharedStateChanged.
constexpr UINT kWakeMessage = WM_APP + 1;
constexpr int kStatusId = 101;
constexpr int kCloseLabelId = 102;
constexpr int kProgressId = 103;
const COLORREF kStatusColour =
    RGB(layout::kStatusGrey, layout::kStatusGrey, layout::kStatusGrey);

// Reinterprets the UTF-16 buffer as wchar_t, which is also 16 bits on Windows. The pointer is only
// valid while the string it came from is alive.
const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}
const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

// The PNG resource BACKGROUND decoded into a bitmap; null when it is missing
// or cannot be decoded, and the window then shows the button-face colour.
HBITMAP LoadBackground(HINSTANCE instance) {
  HRSRC found = FindResourceW(instance, L"BACKGROUND", MAKEINTRESOURCEW(10) /* RT_RCDATA */);
  if (found == nullptr) return nullptr;
  const DWORD size = SizeofResource(instance, found);
  HGLOBAL loaded = LoadResource(instance, found);
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (bytes == nullptr || size == 0) return nullptr;

  // CreateStreamOnHGlobal needs movable global memory, so the resource bytes are copied into a
  // block of their own.
  HGLOBAL copy = GlobalAlloc(GMEM_MOVEABLE, size);
  if (copy == nullptr) return nullptr;
  std::copy_n(static_cast<const char*>(bytes), size, static_cast<char*>(GlobalLock(copy)));
  GlobalUnlock(copy);
  IStream* stream = nullptr;
  // The stream owns the copy only once it exists. On failure the block must be freed here.
  if (FAILED(CreateStreamOnHGlobal(copy, TRUE, &stream))) {
    GlobalFree(copy);
    return nullptr;
  }

  HBITMAP bitmap = nullptr;
  ULONG_PTR token = 0;
  Gdiplus::GdiplusStartupInput input;
  // GDI+ is started just for this decode and shut down at once. The HBITMAP it returns is a plain
  // GDI object, so it outlives the shutdown.
  if (Gdiplus::GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok) {
    Gdiplus::GpBitmap* image = nullptr;
    if (Gdiplus::DllExports::GdipCreateBitmapFromStream(stream, &image) == Gdiplus::Ok) {
      // The ARGB colour passed here fills whatever the picture leaves transparent.
      Gdiplus::DllExports::GdipCreateHBITMAPFromBitmap(image, &bitmap, 0xFFF0F0F0);
      Gdiplus::DllExports::GdipDisposeImage(image);
    }
    Gdiplus::GdiplusShutdown(token);
  }
  // The TRUE passed to CreateStreamOnHGlobal makes this Release also free the copied block.
  stream->Release();
  return bitmap;
}

// Owns the top-level window, its three child controls, the tooltip, the fonts and the background
// bitmap. It also carries the flags that link the timer, the close path and the nested message
// loops.
class Win32Window final : public Window {
 public:
  explicit Win32Window(FormHandlers& handlers) : handlers_(handlers) {}

  // Destroy has already cleared hwnd_ on the normal path, so the window is destroyed here only
  // after a failure or an early exit.
  ~Win32Window() override {
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
    if (background_ != nullptr) DeleteObject(background_);
    if (statusFont_ != nullptr) DeleteObject(statusFont_);
    if (windowFont_ != nullptr) DeleteObject(windowFont_);
  }

  // Must run before any other member. It fills every handle the later calls use, and it throws if
  // the top-level window cannot be created.
  void Create() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    // Registers the progress bar and tooltip classes used further down.
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_PROGRESS_CLASS | ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = &Win32Window::WindowProcedure;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512) /* IDC_ARROW */);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = kWindowClass;
    windowClass.hIcon = static_cast<HICON>(
        LoadImageW(instance, L"MAINICON", IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                   GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
    windowClass.hIconSm = static_cast<HICON>(
        LoadImageW(instance, L"MAINICON", IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                   GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    // The result is not checked. If the class is already registered (a second Run), the existing
    // class is reused. If registration fails outright, CreateWindowExW below fails and throws.
    RegisterClassExW(&windowClass);

    // Loaded before the window exists, so the very first WM_PAINT can already draw the picture.
    background_ = LoadBackground(instance);
    // Borderless, not movable or sizable; WS_EX_APPWINDOW gives it its own taskbar button.
    hwnd_ = CreateWindowExW(WS_EX_APPWINDOW, kWindowClass, Wide(look::kCaption),
                            WS_POPUP | WS_CLIPSIBLINGS, 0, 0, look::kWidth, look::kHeight, nullptr,
                            nullptr, instance, this);
    // Throws. Whatever was already created is released by the destructor.
    if (hwnd_ == nullptr) os::ThrowLastError("creating the updater window");
    // Published for Wake, which may read it from another thread.
    wakeTarget_.store(hwnd_);

    // A negative height asks for that character height in logical units rather than cell height.
    windowFont_ = CreateFontW(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                              OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                              DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
    statusFont_ = CreateFontW(-layout::kStatusFontHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                              GB2312_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                              DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"微软雅黑");

    // The controls do not overlap; the picture is the window's own background.
    const auto& s = layout::kStatusLabel;
    status_ = CreateWindowExW(0, L"STATIC", Wide(look::kInitialStatus),
                              WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP, s.left, s.top, s.width,
                              s.height, hwnd_, reinterpret_cast<HMENU>(kStatusId), instance, nullptr);
    // FALSE: the font takes effect without an immediate redraw. The window is not shown yet.
    SendMessageW(status_, WM_SETFONT, reinterpret_cast<WPARAM>(statusFont_), FALSE);

    const auto& c = layout::kCloseLabel;
    // SS_NOTIFY keeps the static control from being transparent to the mouse, so the subclass
    // below receives the button messages.
    closeLabel_ = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_NOTIFY, c.left,
                                  c.top, c.width, c.height, hwnd_,
                                  reinterpret_cast<HMENU>(kCloseLabelId), instance, nullptr);
    SendMessageW(closeLabel_, WM_SETFONT, reinterpret_cast<WPARAM>(windowFont_), FALSE);

    const auto& p = layout::kProgressBar;
    progress_ = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE, p.left, p.top,
                                p.width, p.height, hwnd_, reinterpret_cast<HMENU>(kProgressId),
                                instance, nullptr);
    // The range starts at 0..100 and stays there until SetProgressMax changes it.
    SendMessageW(progress_, PBM_SETRANGE32, 0, 100);
    SendMessageW(progress_, PBM_SETPOS, 0, 0);

    // The tooltip is owned by the window and goes away with it.
    tooltip_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                               WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd_, nullptr,
                               instance, nullptr);
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof(tool);
    // TTF_IDISHWND makes uId the label's handle. TTF_SUBCLASS lets the tooltip watch the label's
    // mouse movement on its own.
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = hwnd_;
    tool.uId = reinterpret_cast<UINT_PTR>(closeLabel_);
    tool.lpszText = const_cast<wchar_t*>(Wide(look::kCloseHint));
    SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    // A click on the label is a press on it and the release over it; the
    // static control's own notice comes already on the press.
    SetWindowSubclass(closeLabel_, &Win32Window::CloseLabelProcedure, kCloseLabelId,
                      reinterpret_cast<DWORD_PTR>(this));

    // Accelerator underlines always show, not only after Alt is pressed.
    SendMessageW(hwnd_, WM_CHANGEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEACCEL), 0);
  }

  // Centres the window on the primary screen but never left of or above the virtual desktop's
  // origin, which can be negative with several monitors.
  void Show() {
    const auto at = layout::CenteredPosition(
        GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), look::kWidth, look::kHeight,
        GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN));
    // The window is only moved here. SW_SHOWNORMAL on the next line shows and activates it.
    SetWindowPos(hwnd_, nullptr, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(hwnd_, SW_SHOWNORMAL);
    // Forces the first WM_PAINT to be handled right away, before the timer is armed.
    UpdateWindow(hwnd_);
    // WM_TIMER comes only when the queue is empty, so after the first paint.
    if (timerEnabled_) SetTimer(hwnd_, kTimer1, 1, nullptr);
  }

  // closed_ is checked before each GetMessage. Close posts WM_NULL so a blocked GetMessage returns
  // and the flag is seen.
  void RunLoop() {
    MSG message;
    while (!closed_) {
      const BOOL got = GetMessageW(&message, nullptr, 0, 0);
      // 0 means WM_QUIT was received and -1 means an error. Both end the loop.
      if (got == 0 || got == -1) break;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  void Hide() { ShowWindow(hwnd_, SW_HIDE); }

  // wakeTarget_ is cleared first, so a Wake from another thread no longer posts to the handle
  // being destroyed. hwnd_ becomes null so the destructor skips it.
  void Destroy() {
    wakeTarget_.store(nullptr);
    DestroyWindow(hwnd_);
    hwnd_ = nullptr;
  }

  void SetRoundedRegion(int left, int top, int right, int bottom, int cornerWidth,
                        int cornerHeight) override {
    // The system owns the region from here on.
    SetWindowRgn(hwnd_, CreateRoundRectRgn(left, top, right, bottom, cornerWidth, cornerHeight),
                 TRUE);
  }

  // Both values are the fixed look constants, not measured from the window.
  int Width() const override { return look::kWidth; }
  int Height() const override { return look::kHeight; }

  void SetStatusText(const std::u16string& text) override {
    // The label paints no background of its own: hold its own repaint back
    // and let the picture under it be drawn first, then the new text.
    SendMessageW(status_, WM_SETREDRAW, FALSE, 0);
    SetWindowTextW(status_, Wide(text));
    SendMessageW(status_, WM_SETREDRAW, TRUE, 0);
    RECT area;
    GetWindowRect(status_, &area);
    // Converts the label's two screen-coordinate corners into the parent's client coordinates, the
    // space RedrawWindow expects.
    MapWindowPoints(nullptr, hwnd_, reinterpret_cast<POINT*>(&area), 2);
    // RDW_UPDATENOW paints the picture and then the label's new text before returning.
    // RDW_ALLCHILDREN includes the label in the repaint.
    RedrawWindow(hwnd_, &area, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  }

  void SetProgressMax(int maximum) override {
    // A negative maximum is treated as 0.
    SendMessageW(progress_, PBM_SETRANGE32, 0, std::max(maximum, 0));
  }

  void SetProgressPosition(int position) override {
    SendMessageW(progress_, PBM_SETPOS, static_cast<WPARAM>(position), 0);
  }

  // Clearing the flag covers both cases. Before Show, the timer is never started. After Show, a
  // tick already queued is ignored by the WM_TIMER handler.
  void StopTimer() override {
    timerEnabled_ = false;
    if (hwnd_ != nullptr) KillTimer(hwnd_, kTimer1);
  }

  // A refused close returns with nothing changed and the loop keeps running. An allowed one runs
  // FormClose first and then marks the loop to stop.
  void Close() override {
    if (!handlers_.FormCloseQuery()) return;
    handlers_.FormClose();
    closed_ = true;
    // GetMessage in the outer loop must come back to see it.
    PostMessageW(hwnd_, WM_NULL, 0, 0);
  }

  // Used from inside handlers as a nested loop. WM_QUIT is not dispatched but sets closed_, so
  // RunLoop stops at its next check.
  void ProcessMessages() override {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        closed_ = true;
        continue;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  // MWMO_INPUTAVAILABLE returns at once when input is already queued, even input seen earlier. A
  // negative wait becomes 0, which simply polls.
  void ProcessMessagesFor(int milliseconds) override {
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(std::max(milliseconds, 0)),
                                QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    ProcessMessages();
  }

  bool AskYesNo(const std::u16string& text, const std::u16string& caption) override {
    // MB_YESNO makes the first button, Yes, the default.
    return MessageBoxW(hwnd_, Wide(text), Wide(caption), MB_YESNO | MB_ICONQUESTION) == IDYES;
  }

  void ShowMessage(const std::u16string& text) override {
    // The window caption serves as the box title.
    MessageBoxW(hwnd_, Wide(text), Wide(look::kCaption), MB_OK);
  }

  // Coalesces requests. Only the first Wake after a delivery posts a message, so three quick calls
  // before the window thread runs give one SharedStateChanged. If there is no window or posting
  // fails, the flag is cleared so a later Wake can try again.
  void Wake() override {
    if (wakePending_.exchange(true)) return;
    HWND target = wakeTarget_.load();
    if (target == nullptr || !PostMessageW(target, kWakeMessage, 0, 0)) wakePending_.store(false);
  }

 private:
  // Static entry point for every message. WM_NCCREATE stores the object pointer passed to
  // CreateWindowExW. Messages that arrive before it find no pointer and go to DefWindowProcW.
  static LRESULT CALLBACK WindowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
    return self->Handle(hwnd, message, wParam, lParam);
  }

  // The close label: the press captures the mouse, so the release is seen
  // wherever it happens; only a release over the label clicks.
  static LRESULT CALLBACK CloseLabelProcedure(HWND label, UINT message, WPARAM wParam,
                                              LPARAM lParam, UINT_PTR, DWORD_PTR data) {
    // data is the object pointer given to SetWindowSubclass.
    auto* self = reinterpret_cast<Win32Window*>(data);
    switch (message) {
      case WM_LBUTTONDOWN:
      case WM_LBUTTONDBLCLK:
        // The second press of a double-click arrives as WM_LBUTTONDBLCLK, so it starts a press as
        // well.
        self->labelPressed_ = true;
        SetCapture(label);
        break;
      case WM_LBUTTONUP:
        if (self->labelPressed_) {
          self->labelPressed_ = false;
          ReleaseCapture();
          // Read as signed shorts because, while the mouse is captured, a release left of or above
          // the label has negative coordinates.
          const POINT at{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
          RECT area;
          GetClientRect(label, &area);
          // Default processing runs before Label1Click, since the handler may close the window.
          const LRESULT result = DefSubclassProc(label, message, wParam, lParam);
          if (PtInRect(&area, at)) self->handlers_.Label1Click();
          return result;
        }
        break;
      case WM_CAPTURECHANGED:
        // Losing the capture to anything else cancels the press, so a later release does not
        // click.
        self->labelPressed_ = false;
        break;
      case WM_NCDESTROY:
        // Removes the subclass as the label is destroyed so the callback is never called for a
        // dead control.
        RemoveWindowSubclass(label, &Win32Window::CloseLabelProcedure, kCloseLabelId);
        break;
      default:
        break;
    }
    return DefSubclassProc(label, message, wParam, lParam);
  }

  LRESULT Handle(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
      case WM_ERASEBKGND:
        // Claims the background is erased. WM_PAINT fills and draws everything itself, which
        // avoids a separate erase pass.
        return 1;
      case WM_PAINT:
        Paint(hwnd);
        return 0;
      case WM_CTLCOLORSTATIC: {
        HDC dc = reinterpret_cast<HDC>(wParam);
        // Text is drawn over the picture with a null brush. Only the status label gets the grey
        // colour; the close label keeps the default text colour.
        SetBkMode(dc, TRANSPARENT);
        if (reinterpret_cast<HWND>(lParam) == status_) SetTextColor(dc, kStatusColour);
        return reinterpret_cast<LRESULT>(GetStockObject(NULL_BRUSH));
      }
      case WM_TIMER:
        if (wParam == kTimer1) {
          // One tick only, whatever the handler does with the timer.
          KillTimer(hwnd, kTimer1);
          // The flag is false if StopTimer ran, so Timer1Timer is called at most once.
          if (timerEnabled_) {
            timerEnabled_ = false;
            handlers_.Timer1Timer();
          }
          return 0;
        }
        break;
      case kWakeMessage:
        // Cleared before the handler runs, so a Wake during the handler posts a new message
        // instead of being lost.
        wakePending_.store(false);
        handlers_.SharedStateChanged();
        return 0;
      case WM_CLOSE:
        // Alt+F4 and other close requests go through Close rather than DefWindowProcW, which would
        // destroy the window directly.
        Close();
        return 0;
      case WM_QUERYENDSESSION:
        // At logoff only the query is asked. FormClose is not run here.
        return handlers_.FormCloseQuery() ? TRUE : FALSE;
      default:
        break;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }

  // Fills the client area with the button-face colour, then copies the picture at its own size to
  // the top-left corner. Any area the picture does not cover keeps the fill.
  void Paint(HWND hwnd) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(hwnd, &paint);
    RECT client;
    GetClientRect(hwnd, &client);
    FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));
    if (background_ != nullptr) {
      HDC source = CreateCompatibleDC(dc);
      HGDIOBJ previous = SelectObject(source, background_);
      BITMAP info{};
      GetObjectW(background_, sizeof(info), &info);
      BitBlt(dc, 0, 0, info.bmWidth, info.bmHeight, source, 0, 0, SRCCOPY);
      SelectObject(source, previous);
      DeleteDC(source);
    }
    EndPaint(hwnd, &paint);
  }

  FormHandlers& handlers_;
  HWND hwnd_ = nullptr;
  HWND status_ = nullptr;
  HWND closeLabel_ = nullptr;
  HWND progress_ = nullptr;
  HWND tooltip_ = nullptr;
  HFONT statusFont_ = nullptr;
  HFONT windowFont_ = nullptr;
  HBITMAP background_ = nullptr;
  // Starts true so Show arms the timer unless StopTimer ran first.
  bool timerEnabled_ = true;
  // Set by Close or by a WM_QUIT seen in ProcessMessages. Read by RunLoop.
  bool closed_ = false;
  bool labelPressed_ = false;
  // The only members touched off the window's thread, by Wake.
  std::atomic<bool> wakePending_{false};
  std::atomic<HWND> wakeTarget_{nullptr};
};

class Win32Application final : public Application {
 public:
  // The order matters. FormCreate needs the created window (for SetRoundedRegion and window()),
  // and FormDestroy runs while the window is hidden but not yet destroyed.
  void Run(FormHandlers& handlers) override {
    window_ = std::make_unique<Win32Window>(handlers);
    window_->Create();
    handlers.FormCreate();
    window_->Show();
    window_->RunLoop();
    window_->Hide();
    handlers.FormDestroy();
    window_->Destroy();
    // After this, window() must not be called.
    window_.reset();
  }

  Window& window() override { return *window_; }

 private:
  std::unique_ptr<Win32Window> window_;
};

// Whether this thread can have windows at all: not on a desktop without a
// display driver (a non-interactive window station; under Wine, a console
// program's child started without a desktop name).
bool WindowsCanBeShown() {
  // Creates and destroys a throwaway 1x1 window. Success is taken to mean this thread can own
  // windows.
  HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
  if (probe == nullptr) return false;
  DestroyWindow(probe);
  return true;
}

}  // namespace

std::unique_ptr<Application> CreateNativeApplication(std::string_view requested) {
  // An empty name accepts this back end. Any other name than "win32" returns null, leaving the
  // caller to try another back end.
  if (!requested.empty() && requested != "win32") return nullptr;
  if (!WindowsCanBeShown()) return nullptr;
  return std::make_unique<Win32Application>();
}

}  // namespace ui::detail
