#pragma once
// Failures inside the OS layer carry the system's reason so a developer can
// see why; the user never sees these texts.
#include <stdexcept>
#include <string>

namespace os {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what, bool held = false) : std::runtime_error(what), held_(held) {}
  // The file is held by someone else right now (a sharing or lock violation,
  // an access denial, a busy file): worth trying again shortly.
  bool held() const { return held_; }

 private:
  bool held_;
};

// "<context>: <system reason>" built from errno (POSIX) or GetLastError
// (Windows), marked held for the codes that say so.
[[noreturn]] void ThrowLastError(const std::string& context);

}  // namespace os
