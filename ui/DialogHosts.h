#pragma once
// The dialog host without a toolkit: the headless host used when there is no display.
#include "ui/DialogHost.h"
#include "ui/TokenWindowController.h"

namespace kx {

// No display: every dialog ends at once as if its window had been closed without confirming
// (outcome 0; the progress dialog keeps what its task set) and alerts go to the log.
class HeadlessDialogHost final : public DialogHost {
 public:
  std::int32_t ShowWindowWithController(TokenWindowController& controller) override;
  void ShowAlert(Alert alert) override;
};

}  // namespace kx
