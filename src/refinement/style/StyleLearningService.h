#pragma once
// The user's writing samples and the style profile generated from them, kept in
// "style_samples.json" and "style_profile.json" of the application's data folder, and the
// style block built from them for every refinement while style learning is on. Main thread.
#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <optional>

#include "foundation/StyleRecords.h"
#include "refinement/TextRefinementProvider.h"
#include "refinement/style/StyleEmbeddingService.h"

namespace parlwise {

class LLMService;

class StyleLearningService : public QObject, public StyleReferenceBuilder {
  Q_OBJECT
  Q_PROPERTY(bool isGeneratingProfile READ isGeneratingProfile NOTIFY isGeneratingProfileChanged)

 public:
  static constexpr int kMaximumSamples = 50;

  // Reads both files.
  explicit StyleLearningService(StyleEmbeddingService embeddingService = StyleEmbeddingService(),
                                QObject* parent = nullptr);

  const QList<StyleSample>& samples() const { return samples_; }
  const std::optional<StyleProfile>& profile() const { return profile_; }
  bool isGeneratingProfile() const { return isGeneratingProfile_; }
  const StyleEmbeddingService& embeddingService() const { return embeddingService_; }

  void addSample(const QString& text, StyleSample::SampleSource source, const std::optional<QString>& sourceURL,
                 const QString& language);
  void removeSample(const QUuid& id);
  void clearAll();
  QCoro::Task<> generateProfile(LLMService& llmService);

  // StyleReferenceBuilder
  std::optional<QString> buildStyleReference(const QString& text, const QString& language, int limit) override;

  // <application support>/Parlwise; none when the platform gives no data folder.
  static std::optional<QString> storageDirectory();
  QList<StyleSample> loadSamples();
  std::optional<StyleProfile> loadProfile();
  void saveSamples();
  void saveProfile();

 signals:
  void samplesChanged();
  void profileChanged();
  void isGeneratingProfileChanged();

 private:
  void reembedSamples(const QString& space, const QString& language);
  void setSamples(QList<StyleSample> samples);
  void setProfile(std::optional<StyleProfile> profile);
  void setIsGeneratingProfile(bool generating);

  StyleEmbeddingService embeddingService_;
  QList<StyleSample> samples_;
  std::optional<StyleProfile> profile_;
  bool isGeneratingProfile_ = false;
  // The samples file held entries that could not be read: it is kept aside before the first
  // save writes over it.
  bool keepUnreadSamplesFile_ = false;
};

}  // namespace parlwise
