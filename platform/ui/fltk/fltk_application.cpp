// The updater window on FLTK 1.3 (X11).
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_PNG_Image.H>
#include <FL/Fl_Progress.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os/error.h"
#include "platform/os/unicode.h"
#include "platform/ui/art.h"
#include "platform/ui/backends.h"
#include "platform/ui/layout.h"

namespace ui::detail {

namespace {

constexpr char kTextFontFamily[] = "WenQuanYi Micro Hei";

// The font of every text the window shows (status line, hint, message
// boxes): WenQuanYi Micro Hei where it is installed, for the Chinese texts;
// else FLTK's Helvetica stays as it is.
Fl_Font TextFont() {
  // fontconfig is queried only once per process; later calls return the cached id.
  static const Fl_Font font = [] {
    // Listed by fontconfig under any of its family names (English or Chinese).
    FcPattern* pattern = FcPatternBuild(nullptr, FC_FAMILY, FcTypeString,
                                        reinterpret_cast<const FcChar8*>(kTextFontFamily),
                                        static_cast<char*>(nullptr));
    FcObjectSet* properties = FcObjectSetBuild(FC_FAMILY, static_cast<char*>(nullptr));
    FcFontSet* matches = FcFontList(nullptr, pattern, properties);
    // The family counts as installed when at least one font lists it.
    const bool installed = matches != nullptr && matches->nfont > 0;
    if (matches != nullptr) FcFontSetDestroy(matches);
    FcObjectSetDestroy(properties);
    FcPatternDestroy(pattern);
    // Helvetica is the default of the tooltips and of fl_choice's buttons, so
    // it is the one to replace. The leading blank asks for the regular style.
    if (installed) Fl::set_font(FL_HELVETICA, " WenQuanYi Micro Hei");
    return FL_HELVETICA;
  }();
  return font;
}

// lbStatusMessage: one clipped line, no background, "&" underlines the next character.
class StatusLabel final : public Fl_Widget {
 public:
  StatusLabel(const layout::Rect& r) : Fl_Widget(r.left, r.top, r.width, r.height) {
    box(FL_NO_BOX);
  }

  // Splits the text into runs with their underline flags and converts each to UTF-8 once, so
  // draw() does no conversion.
  void SetText(const std::u16string& text) {
    runs_.clear();
    for (const auto& run : layout::ResolveAccelerators(text)) {
      runs_.push_back({os::Utf16ToUtf8(run.text), run.underlined});
    }
  }

  void draw() override {
    fl_push_clip(x(), y(), w(), h());
    fl_font(TextFont(), layout::kStatusFontHeight);
    fl_color(fl_rgb_color(layout::kStatusGrey, layout::kStatusGrey, layout::kStatusGrey));
    // Places the baseline so the font's full height fits inside the widget's top edge.
    const int baseline = y() + fl_height() - fl_descent();
    double pen = x();
    for (const auto& run : runs_) {
      const int length = static_cast<int>(run.utf8.size());
      // Each run is drawn at the running pen position and advanced by its measured width. An
      // underline sits one pixel below the baseline, ends one pixel short of the run's right edge,
      // and is skipped for runs narrower than a pixel.
      fl_draw(run.utf8.data(), length, static_cast<int>(pen), baseline);
      const double width = fl_width(run.utf8.data(), length);
      if (run.underlined && width >= 1) {
        fl_line(static_cast<int>(pen), baseline + 1, static_cast<int>(pen + width) - 1, baseline + 1);
      }
      pen += width;
    }
    fl_pop_clip();
  }

 private:
  struct Run {
    std::string utf8;
    bool underlined;
  };
  std::vector<Run> runs_;
};

// Image1: the background picture at 0, 0, under everything else.
class Picture final : public Fl_Widget {
 public:
  Picture(int width, int height, Fl_Image* image) : Fl_Widget(0, 0, width, height), image_(image) {
    box(FL_NO_BOX);
  }
  void draw() override {
    if (image_ != nullptr && image_->w() > 0) image_->draw(x(), y());
  }
  // Takes no event, so clicks go to the widgets drawn above it.
  int handle(int) override { return 0; }

 private:
  Fl_Image* image_;
};

// Label1: invisible, a hint, and a click (press and release on it) closes.
class CloseLabel final : public Fl_Widget {
 public:
  CloseLabel(const layout::Rect& r) : Fl_Widget(r.left, r.top, r.width, r.height) {
    box(FL_NO_BOX);
  }

  // Accepting enter, leave and move makes this widget the one under the mouse, which FLTK needs to
  // show its tooltip.
  int handle(int event) override {
    switch (event) {
      case FL_ENTER:
      case FL_LEAVE:
      case FL_MOVE:
        return 1;
      case FL_PUSH:
        // Only a left press arms the click. The callback fires only if the release is still inside
        // the label; dragging out cancels it.
        pressed_ = Fl::event_button() == FL_LEFT_MOUSE;
        return 1;
      case FL_RELEASE:
        if (pressed_ && Fl::event_inside(this)) {
          pressed_ = false;
          do_callback();
        }
        pressed_ = false;
        return 1;
      default:
        return Fl_Widget::handle(event);
    }
  }

  // Draws nothing: only the tooltip and the click area remain.
  void draw() override {}

 private:
  bool pressed_ = false;
};

// The window itself: notes its first paint, which Timer1 waits for.
class PictureWindow final : public Fl_Double_Window {
 public:
  PictureWindow(int width, int height) : Fl_Double_Window(width, height) {}
  bool drawn() const { return drawn_; }

 protected:
  void draw() override {
    Fl_Double_Window::draw();
    // Set after the first complete paint; Show() waits on it.
    drawn_ = true;
  }

 private:
  bool drawn_ = false;
};

class FltkWindow final : public Window {
 public:
  // Widgets created with new between the window's construction and end() become the window's
  // children and are deleted with it; status_, closeLabel_ and progress_ do not own them.
  FltkWindow(FormHandlers& handlers, int wakeReadEnd, int wakeWriteEnd)
      : handlers_(handlers), wakeRead_(wakeReadEnd), wakeWrite_(wakeWriteEnd) {
    // Swaps the font before any label, tooltip or message box is drawn.
    TextFont();
    background_ = std::make_unique<Fl_PNG_Image>(nullptr, art::kBackgroundPng,
                                                 static_cast<int>(art::kBackgroundPngSize));
    icon_ = std::make_unique<Fl_PNG_Image>(nullptr, art::kIconPng,
                                           static_cast<int>(art::kIconPngSize));
    const std::string caption = os::Utf16ToUtf8(look::kCaption);

    window_ = std::make_unique<PictureWindow>(look::kWidth, look::kHeight);
    window_->copy_label(caption.c_str());
    window_->xclass("rer-updater");
    window_->border(0);
    window_->box(FL_FLAT_BOX);
    window_->color(FL_BACKGROUND_COLOR);
    window_->callback(&FltkWindow::OnCloseRequest, this);
    // The icon is set only when the PNG decoded to a non-empty image.
    if (icon_->w() > 0) window_->icon(icon_.get());

    // Children are drawn in this order: picture, status, close label, bar.
    new Picture(look::kWidth, look::kHeight, background_.get());

    status_ = new StatusLabel(layout::kStatusLabel);
    status_->SetText(look::kInitialStatus);

    closeLabel_ = new CloseLabel(layout::kCloseLabel);
    closeHint_ = os::Utf16ToUtf8(look::kCloseHint);
    closeLabel_->tooltip(closeHint_.c_str());
    closeLabel_->callback(&FltkWindow::OnCloseLabel, this);

    const auto& bar = layout::kProgressBar;
    progress_ = new Fl_Progress(bar.left, bar.top, bar.width, bar.height);
    progress_->box(FL_THIN_DOWN_BOX);
    progress_->color(fl_rgb_color(230, 230, 230));
    progress_->selection_color(fl_rgb_color(6, 176, 37));
    ShowProgress();

    window_->end();
    // OnWake runs inside the FLTK loop whenever the pipe's read end has data.
    Fl::add_fd(wakeRead_, FL_READ, &FltkWindow::OnWake, this);
  }

  // Runs before FltkApplication closes the pipe, because Run resets window_ first.
  ~FltkWindow() override { Fl::remove_fd(wakeRead_); }

  void SetRoundedRegion(int left, int top, int right, int bottom, int cornerWidth,
                        int cornerHeight) override {
    const int width = window_->w();
    const int height = window_->h();
    const auto inside =
        layout::RoundRectMask(width, height, left, top, right, bottom, cornerWidth, cornerHeight);
    // XBM order: rows padded to whole bytes, least significant bit first.
    const int stride = (width + 7) / 8;
    std::vector<char> bits(static_cast<std::size_t>(stride) * height, 0);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        if (inside[static_cast<std::size_t>(y) * width + x]) {
          bits[static_cast<std::size_t>(y) * stride + x / 8] |= static_cast<char>(1u << (x % 8));
        }
      }
    }
    shapeBits_ = std::move(bits);
    // Before the window is shown there is no X window to shape; Show() applies the stored bits.
    if (window_->shown()) ApplyShape();
  }

  int Width() const override { return window_->w(); }
  int Height() const override { return window_->h(); }

  void SetStatusText(const std::u16string& text) override {
    status_->SetText(text);
    // The label has no background: the picture under it is drawn again first.
    window_->redraw();
    // Flushing paints the new text at once, even when the caller does not return to the loop.
    Fl::flush();
  }

  void SetProgressMax(int maximum) override {
    maximum_ = std::max(maximum, 0);
    position_ = std::min(position_, maximum_);
    ShowProgress();
  }

  void SetProgressPosition(int position) override {
    position_ = std::clamp(position, 0, maximum_);
    ShowProgress();
  }

  void StopTimer() override {
    timerEnabled_ = false;
    // Removing the timeout stops a pending tick; OnTimer also checks the flag.
    Fl::remove_timeout(&FltkWindow::OnTimer, this);
  }

  void Close() override {
    if (!handlers_.FormCloseQuery()) return;
    handlers_.FormClose();
    closed_ = true;
    // Makes the blocking Fl::wait in RunLoop return, so it sees closed_.
    NudgeLoop();
  }

  void ProcessMessages() override { Fl::check(); }

  void ProcessMessagesFor(int milliseconds) override {
    // FLTK takes seconds: 250 ms becomes 0.25.
    Fl::wait(std::max(milliseconds, 0) / 1000.0);
  }

  bool AskYesNo(const std::u16string& text, const std::u16string& caption) override {
    const std::string title = os::Utf16ToUtf8(caption);
    const std::string message = os::Utf16ToUtf8(text);
    fl_message_title(title.c_str());
    // The middle button is the one Enter presses; Escape or closing the box gives 0.
    return fl_choice("%s", "否", "是", nullptr, message.c_str()) == 1;
  }

  void ShowMessage(const std::u16string& text) override {
    const std::string title = os::Utf16ToUtf8(look::kCaption);
    const std::string message = os::Utf16ToUtf8(text);
    fl_message_title(title.c_str());
    fl_message("%s", message.c_str());
  }

  void Wake() override {
    // Worker threads call this. Only the first Wake since the last OnWake writes a byte; later
    // ones are covered by the same pending flag.
    if (!wakePending_.exchange(true)) NudgeLoop();
  }

  void Show() {
    int screenX = 0, screenY = 0, screenW = 0, screenH = 0;
    Fl::screen_xywh(screenX, screenY, screenW, screenH, 0);
    // The desktop's origin is the smallest left and top over all screens; centring uses the size
    // of screen 0.
    int desktopLeft = screenX, desktopTop = screenY;
    for (int i = 1; i < Fl::screen_count(); ++i) {
      int x = 0, y = 0, w = 0, h = 0;
      Fl::screen_xywh(x, y, w, h, i);
      desktopLeft = std::min(desktopLeft, x);
      desktopTop = std::min(desktopTop, y);
    }
    const auto at = layout::CenteredPosition(screenW, screenH, window_->w(), window_->h(),
                                             desktopLeft, desktopTop);
    window_->position(at.x, at.y);
    window_->show();
    ApplyShape();
    // Timer1 may tick only once the window is on the screen and painted.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits in 50 ms steps, for at most 5 seconds, and stops early if the window closes.
    while (!window_->drawn() && !closed_ && std::chrono::steady_clock::now() < giveUp) {
      Fl::wait(0.05);
    }
    // The tick then comes from the FLTK loop, 1 ms later, not from inside Show.
    if (timerEnabled_) Fl::add_timeout(0.001, &FltkWindow::OnTimer, this);
  }

  // Each Fl::wait blocks until an event, a timeout or a pipe byte, including the one Close writes.
  void RunLoop() {
    while (!closed_) Fl::wait();
  }

  void Hide() {
    window_->hide();
    Fl::flush();
  }

 private:
  // The X SHAPE extension cuts the window itself: outside the shape nothing is
  // drawn and no click arrives. (Fl_Window::shape is compiled out of
  // FLTK 1.3 builds with the default ABI level.)
  void ApplyShape() {
    // Without SetRoundedRegion, or without the extension, the window stays rectangular.
    if (shapeBits_.empty()) return;
    int eventBase = 0, errorBase = 0;
    if (!XShapeQueryExtension(fl_display, &eventBase, &errorBase)) return;
    const ::Window xid = fl_xid(window_.get());
    // The depth-1 pixmap is built from the XBM bits and set as the bounding shape. The server
    // keeps the shape, so the pixmap is freed right away.
    Pixmap mask = XCreateBitmapFromData(fl_display, xid, shapeBits_.data(),
                                        static_cast<unsigned>(window_->w()),
                                        static_cast<unsigned>(window_->h()));
    if (mask == None) return;
    XShapeCombineMask(fl_display, xid, ShapeBounding, 0, 0, mask, ShapeSet);
    XFreePixmap(fl_display, mask);
    XFlush(fl_display);
  }

  void ShowProgress() {
    // FLTK divides by the range: an empty range shows an empty bar.
    progress_->minimum(0);
    // A maximum of 0 gives the range 0..1 with value 0.
    progress_->maximum(maximum_ > 0 ? static_cast<float>(maximum_) : 1.0f);
    progress_->value(maximum_ > 0 ? static_cast<float>(position_) : 0.0f);
  }

  void NudgeLoop() {
    const char byte = 1;
    // The pipe is non-blocking: if it is full, a wake-up byte is already waiting, so a failed
    // write loses nothing.
    [[maybe_unused]] const ssize_t ignored = ::write(wakeWrite_, &byte, 1);
  }

  static void OnWake(int fd, void* data) {
    auto* self = static_cast<FltkWindow*>(data);
    char buffer[64];
    // Drains every byte; read returns -1 on the empty non-blocking pipe, which ends the loop.
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    // A byte from Close alone leaves the flag false, so no SharedStateChanged runs for it.
    if (self->wakePending_.exchange(false)) self->handlers_.SharedStateChanged();
  }

  static void OnTimer(void* data) {
    auto* self = static_cast<FltkWindow*>(data);
    // Ensures a single tick, even if a timeout was already queued when StopTimer ran.
    if (!self->timerEnabled_) return;
    self->timerEnabled_ = false;
    self->handlers_.Timer1Timer();
  }

  static void OnCloseLabel(Fl_Widget*, void* data) {
    static_cast<FltkWindow*>(data)->handlers_.Label1Click();
  }

  static void OnCloseRequest(Fl_Widget*, void* data) {
    // FLTK also sends Escape here; only the window manager's close counts.
    if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
    static_cast<FltkWindow*>(data)->Close();
  }

  FormHandlers& handlers_;
  int wakeRead_;
  int wakeWrite_;
  // Atomic because Wake runs on other threads while OnWake runs on the loop thread.
  std::atomic<bool> wakePending_{false};
  std::unique_ptr<Fl_PNG_Image> background_;
  std::unique_ptr<Fl_PNG_Image> icon_;
  std::unique_ptr<PictureWindow> window_;
  StatusLabel* status_ = nullptr;
  CloseLabel* closeLabel_ = nullptr;
  std::string closeHint_;
  Fl_Progress* progress_ = nullptr;
  std::vector<char> shapeBits_;
  int maximum_ = 100;
  int position_ = 0;
  bool timerEnabled_ = true;
  bool closed_ = false;
};

class FltkApplication final : public Application {
 public:
  FltkApplication(int wakeReadEnd, int wakeWriteEnd)
      : wakeRead_(wakeReadEnd), wakeWrite_(wakeWriteEnd) {}

  // The application owns both pipe ends; they outlive every FltkWindow that Run creates.
  ~FltkApplication() override {
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }

  void Run(FormHandlers& handlers) override {
    // Order: build the window, FormCreate, show and start the timer, loop until closed, hide,
    // FormDestroy, and finally destroy the window.
    window_ = std::make_unique<FltkWindow>(handlers, wakeRead_, wakeWrite_);
    handlers.FormCreate();
    window_->Show();
    window_->RunLoop();
    window_->Hide();
    handlers.FormDestroy();
    window_.reset();
  }

  Window& window() override { return *window_; }

 private:
  int wakeRead_;
  int wakeWrite_;
  std::unique_ptr<FltkWindow> window_;
};

}  // namespace

std::unique_ptr<Application> CreateNativeApplication(std::string_view requested) {
  // Any other requested name, or no reachable X display, gives nullptr so the caller can fall
  // back.
  if (!requested.empty() && requested != "fltk") return nullptr;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  fl_open_display(display);
  // Worker threads wake the window through this pipe; the FLTK loop watches it.
  int ends[2];
  // O_CLOEXEC keeps the pipe out of started programs; O_NONBLOCK serves both OnWake's drain and
  // NudgeLoop. A failure here throws and does not fall back.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) os::ThrowLastError("wake pipe for the window");
  return std::make_unique<FltkApplication>(ends[0], ends[1]);
}

}  // namespace ui::detail
