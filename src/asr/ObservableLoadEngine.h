#pragma once
// The load state every own engine's front end shows (loading, progress and its message, the last
// load's error) and its setters, which notify only on a real change. An engine derives from
// ObservableLoadEngine<itself> and declares the signals its views bind to: isLoadingChanged,
// progressChanged, progressMessageChanged and errorChanged.
#include <QString>

#include <optional>

#include "asr/TranscriptionEngine.h"
#include "foundation/ObservableValue.h"

namespace parlwise {

template <typename Engine>
class ObservableLoadEngine : public TranscriptionEngine {
 public:
  bool isLoading() const override { return isLoading_; }
  double progress() const override { return progress_; }
  QString progressMessage() const override { return progressMessage_; }
  std::optional<QString> error() const override { return error_; }

 protected:
  void setIsLoading(bool value) { assignNotifying(engine(), isLoading_, value, &Engine::isLoadingChanged); }
  void setProgress(double value) { assignNotifying(engine(), progress_, value, &Engine::progressChanged); }
  void setProgressMessage(const QString& value) {
    assignNotifying(engine(), progressMessage_, value, &Engine::progressMessageChanged);
  }
  void setError(std::optional<QString> value) { assignNotifying(engine(), error_, value, &Engine::errorChanged); }

 private:
  Engine& engine() { return static_cast<Engine&>(*this); }

  bool isLoading_ = false;
  double progress_ = 0;
  QString progressMessage_;
  std::optional<QString> error_;
};

}  // namespace parlwise
