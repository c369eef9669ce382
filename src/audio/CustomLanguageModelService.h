#pragma once
// The custom language model of the classic recogniser, built in the background from the
// replacement dictionary's targets and handed out only while it matches the current
// dictionary and language.
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/ReplacementPair.h"
#include "platform/speech/SpeechRecognition.h"

namespace parlwise {

class CustomLanguageModelService {
 public:
  explicit CustomLanguageModelService(QString clientIdentifier);

  // Returns at once; starts a background build when the dictionary or language changed.
  void prepareModel(const QList<ReplacementPair>& hintWords, const QString& language);
  std::optional<SpeechLanguageModelConfiguration> readyConfiguration(const QList<ReplacementPair>& hintWords,
                                                                     const QString& language) const;
  // Throws CustomLanguageModelError, or the error of the folder creation.
  QCoro::Task<SpeechLanguageModelConfiguration> buildModel(QList<ReplacementPair> hintWords, QString language);

  static QStringList phrases(const QList<ReplacementPair>& hintWords);
  static QString configurationHash(const QStringList& phrases, const QString& locale);
  static QString modelDirectory();

  QString clientIdentifier() const { return state_->clientIdentifier; }
  bool isBuilding() const;

  struct State {
    QString clientIdentifier;
    std::mutex lock;
    std::optional<SpeechLanguageModelConfiguration> currentConfig;
    std::optional<QString> lastBuildHash;
    bool isBuilding = false;
  };

 private:
  std::shared_ptr<State> state_;  // shared with a build that may outlive the service
};

}  // namespace parlwise
