#pragma once
// Developer diagnostic: refines one spoken-style sentence in each of the 46 test languages with
// the loaded model and records whether the answer kept its language and script. Main thread.
#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <optional>

namespace parlwise {

class LLMService;

class MultilingualTestService : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
  Q_PROPERTY(int progressIndex READ progressIndex NOTIFY progressChanged)
  Q_PROPERTY(int progressTotal READ progressTotal NOTIFY progressChanged)

 public:
  struct Result {
    QUuid id;
    QString langCode;
    QString langName;
    QString input;
    QString output;
    std::optional<QString> detectedLang;
    bool languageMatch = false;
    bool scriptMatch = false;
    double refineTime = 0;
    std::optional<QString> error;
  };

  explicit MultilingualTestService(QObject* parent = nullptr);

  const QList<Result>& results() const { return results_; }
  bool isRunning() const { return isRunning_; }
  int progressIndex() const { return progressIndex_; }
  int progressTotal() const { return progressTotal_; }

  // Returns at once while a run is in progress.
  QCoro::Task<> run(LLMService& llmService);
  // Also while a run goes on: the run then leaves the rows that are gone alone.
  void clearResults();

 signals:
  void resultsChanged();
  void isRunningChanged();
  void progressChanged();

 private:
  void setIsRunning(bool running);
  void setProgress(int index, int total);
  Result* rowWithID(const QUuid& id);

  QList<Result> results_;
  bool isRunning_ = false;
  int progressIndex_ = 0;
  int progressTotal_ = 0;
};

}  // namespace parlwise
