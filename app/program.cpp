#include "app/program.h"

#include "app/main_form.h"
#include "platform/os/single_instance.h"
#include "platform/ui/toolkit.h"

namespace updater {

int RunProgram(const std::u16string& targetExeName) {
  // A second updater ends here silently: no window, nothing read or started.
  if (!os::AcquireSingleInstance()) return 0;
  std::unique_ptr<ui::Application> application = ui::CreateApplication();
  TForm1 form(*application, targetExeName);
  Form1 = &form;
  application->Run(form);
  Form1 = nullptr;
  return 0;
}

}  // namespace updater
