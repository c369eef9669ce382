#pragma once
#include <QtGlobal>

#include <optional>

class QWindow;

namespace parlwise::ui {

// Hides `window` and gives the keyboard focus back to the application the user worked in before
// ours. Returns the X window asked to take the focus, if there is one.
std::optional<quint32> stepAsideForPreviousApplication(QWindow* window);

}  // namespace parlwise::ui
