#pragma once
// Failures inside the OS layer carry the system's reason so a developer can
// see why; the user never sees these texts.
#include <stdexcept>
#include <string>

namespace os {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what) : std::runtime_error(what) {}
};

// "<context>: <system reason>" built from errno (POSIX) or GetLastError (Windows).
[[noreturn]] void ThrowLastError(const std::string& context);

}  // namespace os
