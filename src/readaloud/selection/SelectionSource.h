#pragma once
// Where the selected text of the front application comes from: the X11 PRIMARY selection,
// and as a fallback a synthetic copy into the clipboard that puts the user's clipboard back.
#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <memory>

#include "foundation/async/Clock.h"

namespace parlwise {

class SelectionSource {
 public:
  virtual ~SelectionSource() = default;
  // The selected text; empty when nothing is selected. Never hands back text that was on the
  // clipboard before: a copy that did not take place gives nothing.
  virtual QCoro::Task<QString> selectedText() = 0;

  // PRIMARY first; the synthetic copy only when PRIMARY holds nothing.
  static std::unique_ptr<SelectionSource> system(Clock& clock = Clock::system());
};

}  // namespace parlwise
