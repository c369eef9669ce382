#pragma once
// Which style the front application gets, from its Linux identifiers (desktop id, WM_CLASS).
#include "dictation/PasteBackend.h"
#include "foundation/AppStyleContext.h"

#include <QStringList>

namespace parlwise {

// The identifiers of the front application, most specific first; empty when unknown.
QStringList frontmostApplicationIds();

AppStyleContext appStyleContextFor(const QStringList& applicationIds);
AppStyleContext appStyleContextFromFrontmostApplication();

// Terminals paste with Ctrl+Shift+V, or their family's own keys; every other window with Ctrl+V.
PasteChord pasteChordFor(const QStringList& applicationIds);

}  // namespace parlwise
