#pragma once
// Stands in for the desktop where a test is about what is pasted, not how: records the
// clipboard text and lets the text be "fetched" at once.
#include "dictation/PasteBackend.h"

#include <QTimer>

namespace parlwise::test {

class ScriptedPasteBackend : public PasteBackend {
 public:
  QStringList pasted;
  bool keysWork = true;
  QString clipboard;

  QString name() const override { return QStringLiteral("scripted"); }
  bool pastePermitted() const override { return keysWork; }
  QString permissionHint() const override { return QStringLiteral("scripted keys are off"); }
  ClipboardSnapshot snapshot() override { return {{QStringLiteral("text/plain"), clipboard.toUtf8()}}; }
  bool setText(const QString& text, bool) override {
    clipboard = text;
    return true;
  }
  bool sendPasteChord(PasteChord) override {
    if (!keysWork) return false;
    pasted << clipboard;
    QTimer::singleShot(0, this, &PasteBackend::textFetched);
    return true;
  }
  void restore(const ClipboardSnapshot& s) override { clipboard = s.empty() ? QString() : QString::fromUtf8(s[0].second); }
  QStringList frontApplicationIds() override { return {}; }
};

}  // namespace parlwise::test
