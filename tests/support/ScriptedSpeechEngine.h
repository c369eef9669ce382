#pragma once
// An own speech engine for tests above the engines: loads and transcribes as scripted, and
// counts what it was asked. Only for tests whose subject is the caller, not the model.
#include <QCoro/QCoroTimer>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "asr/TranscriptionEngine.h"
#include "catalog/EngineRegistry.h"

namespace parlwise::test {

class ScriptedSpeechEngine : public TranscriptionEngine {
 public:
  explicit ScriptedSpeechEngine(ASREngine type = ASREngine::qwen, QString label = {})
      : type_(type), label_(std::move(label)) {}

  ASREngine engineType() const override { return type_; }
  // A label to report instead of the catalog's, until the next unload.
  void setLabel(QString label) { label_ = std::move(label); }
  QString loadedModelLabel() const override {
    if (!label_.isEmpty()) return label_;
    return loaded_ ? EngineRegistry::row(type_).labelFor(*loaded_) : QString();
  }
  std::optional<QString> loadedModelID() const override { return loaded_; }
  std::optional<QString> error() const override { return loadError_; }

  QCoro::Task<> load(QString modelID) override {
    loads << modelID;
    if (loadFailure) {
      loadError_ = QString::fromStdString(*loadFailure);
      throw std::runtime_error(*loadFailure);
    }
    if (beforeLoad) {
      auto waiting = beforeLoad();
      co_await std::move(waiting);
    }
    loaded_ = modelID;
  }
  void unload() override {
    ++unloads;
    loaded_.reset();
    label_.clear();
  }
  QCoro::Task<QString> transcribe(std::vector<float> samples, QString language) override {
    ++calls;
    lastSampleCount = samples.size();
    lastLanguage = language;
    while (holding) {
      auto pause = QCoro::sleepFor(std::chrono::milliseconds(5));
      co_await std::move(pause);
    }
    if (failure) throw std::runtime_error(*failure);
    QString text = answer;
    co_return text;
  }

  // Scripted behaviour.
  QString answer = QStringLiteral("scripted dictation");
  std::optional<std::string> failure;  // of transcription
  std::optional<std::string> loadFailure;
  std::function<QCoro::Task<>()> beforeLoad;
  bool holding = false;
  // What it was asked.
  QStringList loads;
  int unloads = 0;
  int calls = 0;
  size_t lastSampleCount = 0;
  QString lastLanguage;

 private:
  ASREngine type_;
  QString label_;
  std::optional<QString> loaded_;
  std::optional<QString> loadError_;
};

}  // namespace parlwise::test
