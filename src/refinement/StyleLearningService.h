#pragma once
// The user's writing samples and the style profile a local model writes from them, kept in
// "style_samples.json" and "style_profile.json" under the application-support folder.
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <optional>

#include "foundation/StyleRecords.h"

namespace parlwise {

class TextRefinementProvider;

class StyleLearningService : public QObject {
  Q_OBJECT
  Q_PROPERTY(int sampleCount READ sampleCount NOTIFY samplesChanged)
  Q_PROPERTY(bool isGeneratingProfile READ isGeneratingProfile NOTIFY isGeneratingProfileChanged)
 public:
  static constexpr int kMaxSamples = 50;
  static constexpr int kMinSamplesForProfile = 3;
  static constexpr int kProfileSampleWindow = 20;

  // Reads both files from `folder`, by default the application-support folder.
  explicit StyleLearningService(QString folder = {}, QObject* parent = nullptr);

  const QList<StyleSample>& samples() const { return samples_; }
  int sampleCount() const { return int(samples_.size()); }
  const std::optional<StyleProfile>& profile() const { return profile_; }
  bool isGeneratingProfile() const { return isGeneratingProfile_; }

  void addSample(const QString& text, StyleSample::SampleSource source, const std::optional<QString>& sourceURL,
                 const QString& language);
  void removeSample(const QUuid& id);
  void clearAll();
  // A generation that cannot run or gives no answer keeps the profile there was: losing a
  // good profile because no model happens to be loaded helps nobody.
  QCoro::Task<> generateProfile(TextRefinementProvider& model);

  QString samplesFilePath() const;
  QString profileFilePath() const;

 signals:
  void samplesChanged();
  void profileChanged();
  void isGeneratingProfileChanged();

 private:
  void load();
  void saveSamples() const;
  void saveProfile() const;
  void setGenerating(bool on);

  QString folder_;
  QList<StyleSample> samples_;
  std::optional<StyleProfile> profile_;
  bool isGeneratingProfile_ = false;
};

}  // namespace parlwise
