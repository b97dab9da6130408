#include "app/hand_off.h"

#include "app/command_line.h"
#include "platform/os/codepage.h"
#include "platform/os/files.h"
#include "platform/os/process.h"

namespace updater {

std::u16string ForwardedCommandLine(const std::u16string& exePath, const std::u16string& targetExeName,
                                    const std::array<std::u16string, 4>& arguments) {
  std::u16string line = exePath + u"\\" + targetExeName;
  for (const auto& argument : arguments) {
    line += u' ';
    line += argument;
  }
  return line;
}

void HandOff(const std::u16string& exePath, const std::u16string& targetExeName) {
  const std::u16string targetPath = os::AnsiRoundTrip(exePath + u"\\" + targetExeName);
  if (os::FileExists(targetPath)) {
    const auto raw = os::RawCommandLine();
    const std::array<std::u16string, 4> arguments =
        raw ? ParseForwardedArguments(*raw) : FirstFourArguments(os::ProgramArguments());
    os::StartCommandLine(ForwardedCommandLine(exePath, targetExeName, arguments));
  }
  os::StartCommandLine(u"regsvr32midas.bat");
}

}  // namespace updater
