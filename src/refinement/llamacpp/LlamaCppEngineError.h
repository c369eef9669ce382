#pragma once
// Errors of the llama.cpp engine and its decoding loops.
#include <QString>

#include <exception>
#include <string>

namespace parlwise {

enum class LlamaCppEngineErrorCode {
  unknownModel,       // payload: the identifier
  modelLoadFailed,    // payload: a message
  decodeFailed,       // payload: a message
  notLoaded,
  contextInitFailed,
  samplerInitFailed,
  tokenizeFailed,
  missingChatTemplate,
  chatTemplateFailed,  // payload: the template engine's message
};

class LlamaCppEngineError : public std::exception {
 public:
  explicit LlamaCppEngineError(LlamaCppEngineErrorCode code, std::string payload = {});
  LlamaCppEngineErrorCode code() const noexcept { return code_; }
  const std::string& payload() const noexcept { return payload_; }
  // The user-readable description.
  QString description() const { return QString::fromStdString(description_); }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  LlamaCppEngineErrorCode code_;
  std::string payload_;
  std::string description_;
};

}  // namespace parlwise
