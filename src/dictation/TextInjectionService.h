#pragma once
// Delivers finished text to the front application: clipboard, paste keys, and the previous
// clipboard contents back once the target has taken the text.
#include "dictation/PasteBackend.h"
#include "foundation/CodedError.h"
#include "foundation/async/Cancellation.h"
#include "foundation/async/Clock.h"
#include "foundation/async/Lifetime.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <chrono>
#include <exception>
#include <memory>
#include <string>

namespace parlwise {

enum class TextInjectionErrorCode { clipboardUnavailable, pasteKeysUnavailable };

class TextInjectionError : public CodedError<TextInjectionErrorCode> {
 public:
  TextInjectionError(Code code, QString description) : CodedError(code, std::move(description)) {}
};

class TextInjectionService : public QObject {
  Q_OBJECT
 public:
  // The longest the previous contents wait for the target to fetch the text, and then for
  // the target's further fetches to end.
  static constexpr std::chrono::milliseconds kRestoreBound{1000};

  explicit TextInjectionService(QObject* parent = nullptr);
  TextInjectionService(std::unique_ptr<PasteBackend> backend, Clock& clock, QObject* parent = nullptr);
  ~TextInjectionService() override;

  // Throws TextInjectionError when the text could not be pasted; it then stays on the
  // clipboard. A cancellation ends the wait early and restores at once; a paste still waiting
  // when the service is destroyed ends with CancellationError.
  QCoro::Task<> inject(QString text, bool copyToClipboard, CancellationToken cancellation = {});

  bool isPastePermitted() const;
  // Linux has no prompt to show: logs what the user needs to do when pasting is not possible.
  void requestAccessibilityPermission();

 signals:
  void pasteFailed(const QString& description);

 private:
  QCoro::Task<> waitForFetch(CancellationToken cancellation);

  std::unique_ptr<PasteBackend> backend_;
  Clock& clock_;
  Lifetime lifetime_;
};

}  // namespace parlwise
