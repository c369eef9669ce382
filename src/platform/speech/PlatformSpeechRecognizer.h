#pragma once
// The recogniser over PocketSphinx: one decoder per installed model, loaded once and shared;
// a task decodes its request's audio on its own thread and reports the growing hypothesis
// as partial results and the utterance's best hypothesis as the final one.
#include <memory>

#include "platform/speech/SpeechModelInventory.h"
#include "platform/speech/SpeechRecognition.h"

namespace parlwise {

class PlatformSpeechRecognizer final : public SpeechRecognizer,
                                       public std::enable_shared_from_this<PlatformSpeechRecognizer> {
 public:
  // Null when the locale has no installed model. Starts loading the decoder in the background.
  static std::shared_ptr<PlatformSpeechRecognizer> make(const QString& locale);
  static SpeechRecognizerFactory factory();
  // Loading a model into the decoder takes seconds; done ahead, the first dictation that
  // uses it does not wait. Blocks while a recognition runs.
  static void loadCustomLanguageModel(const QString& locale, const SpeechLanguageModelConfiguration& configuration);

  QString localeIdentifier() const override { return files_.locale; }
  bool isAvailable() const override;
  bool supportsOnDeviceRecognition() const override { return true; }
  // One decoder utterance per request: PocketSphinx revises, and may shorten, its hypothesis.
  bool restartsHypotheses() const override { return false; }
  std::shared_ptr<SpeechRecognitionTask> recognitionTask(std::shared_ptr<SpeechRecognitionRequest> request,
                                                         SpeechResultHandler handler) override;

  struct Decoder;

 private:
  explicit PlatformSpeechRecognizer(SpeechModelFiles files, std::shared_ptr<Decoder> decoder)
      : files_(std::move(files)), decoder_(std::move(decoder)) {}
  SpeechModelFiles files_;
  std::shared_ptr<Decoder> decoder_;
};

}  // namespace parlwise
