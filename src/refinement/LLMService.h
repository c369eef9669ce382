#pragma once
// The one language-model service: which refinement model is loaded, its load and unload, and
// the catalog questions about stored identifiers and cache folders. Main thread only.
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace parlwise {

class LLMServiceError : public std::exception {
 public:
  enum class Code { runtimeUnavailable };
  explicit LLMServiceError(Code code);
  Code code() const { return code_; }
  QString description() const { return description_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  Code code_;
  QString description_;
  std::string what_;
};

class LLMService : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
  Q_PROPERTY(float memoryBeforeLoad READ memoryBeforeLoad NOTIFY memoryBeforeLoadChanged)
  Q_PROPERTY(float memoryAfterLoad READ memoryAfterLoad NOTIFY memoryAfterLoadChanged)

 public:
  explicit LLMService(QObject* parent = nullptr) : QObject(parent) {}

  const std::optional<QString>& loadedModelID() const { return loadedModelID_; }
  bool isLoading() const { return isLoading_; }
  // Localized description of the last failed load.
  const std::optional<QString>& error() const { return error_; }
  // Resident memory of the process in MB just before / after the last load.
  float memoryBeforeLoad() const { return memoryBeforeLoad_; }
  float memoryAfterLoad() const { return memoryAfterLoad_; }
  // Bumped by every explicit load and every unload that invalidates a background reload.
  int64_t reloadGeneration() const { return reloadGeneration_; }

  // A stored identifier of a retired model becomes the default refiner; others stay.
  static QString migrateModelID(const QString& modelID);
  // <caches>/models/<identifier>, the identifier taken as a relative path.
  static QString modelCacheDirectory(const QString& modelID);

  // Throws LLMServiceError; `error` then holds its description.
  virtual QCoro::Task<> loadModel(QString modelID, bool isExplicit, std::optional<int64_t> reloadGeneration = {});
  void unloadModel(bool invalidatesBackgroundReload);

 signals:
  void loadedModelIDChanged();
  void isLoadingChanged();
  void errorChanged();
  void memoryBeforeLoadChanged();
  void memoryAfterLoadChanged();

 protected:
  void setLoadedModelID(const std::optional<QString>& id);
  void setIsLoading(bool loading);
  void setError(const std::optional<QString>& error);
  void setMemoryBeforeLoad(float mb);
  void setMemoryAfterLoad(float mb);
  void invalidateBackgroundReload() { ++reloadGeneration_; }

 private:
  std::optional<QString> loadedModelID_;
  bool isLoading_ = false;
  std::optional<QString> error_;
  float memoryBeforeLoad_ = 0;
  float memoryAfterLoad_ = 0;
  int64_t reloadGeneration_ = 0;
};

}  // namespace parlwise
