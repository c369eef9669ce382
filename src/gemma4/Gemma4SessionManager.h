#pragma once
// Owns the one Gemma 4 session: a staged load (resources, configuration, embeddings,
// tokenizer, projection, decoder, cache, optional audio pipeline) that publishes its stage
// and progress, and an unload that drops everything.
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>
#include <memory>

#include "gemma4/Gemma4ResourceLocator.h"

namespace parlwise::gemma4 {

class Gemma4Session;

class Gemma4SessionManager : public QObject {
  Q_OBJECT
  Q_PROPERTY(Kind stateKind READ stateKind NOTIFY stateChanged)
  Q_PROPERTY(QString stateText READ stateText NOTIFY stateChanged)
  Q_PROPERTY(double loadProgressFraction READ loadProgressFraction NOTIFY loadProgressFractionChanged)
  Q_PROPERTY(bool hasSession READ hasSession NOTIFY sessionChanged)

 public:
  enum class Kind { loading, failed, unloaded, loaded };
  Q_ENUM(Kind)

  struct LoadState {
    Kind kind = Kind::unloaded;
    QString text;  // the stage text while loading, the error's description when failed
    bool operator==(const LoadState& other) const { return kind == other.kind && text == other.text; }
  };

  explicit Gemma4SessionManager(Gemma4ResourceLocator locator = Gemma4ResourceLocator::standard(), QObject* parent = nullptr);
  ~Gemma4SessionManager() override;

  // Never throws; every outcome shows in the state, the session and the fraction. Returns at
  // once while loading or loaded. Blocking stages run on a worker; an unload while one runs
  // wins, and the load's results are dropped.
  QCoro::Task<> load();
  void unload();

  const LoadState& state() const { return state_; }
  Kind stateKind() const { return state_.kind; }
  QString stateText() const { return state_.text; }
  double loadProgressFraction() const { return loadProgressFraction_; }
  std::shared_ptr<Gemma4Session> session() const { return session_; }
  bool hasSession() const { return session_ != nullptr; }
  const Gemma4ResourceLocator& locator() const { return locator_; }

 signals:
  void stateChanged();
  void loadProgressFractionChanged();
  void sessionChanged();

 private:
  void setState(LoadState state);
  void setLoadProgressFraction(double fraction);
  void setSession(std::shared_ptr<Gemma4Session> session);
  void beginStage(const QString& text, double fraction);

  LoadState state_;
  std::shared_ptr<Gemma4Session> session_;
  double loadProgressFraction_ = 0;
  Gemma4ResourceLocator locator_;
  uint64_t loadGeneration_ = 0;  // advanced by every unload, so a running load knows it was dropped
};

}  // namespace parlwise::gemma4
