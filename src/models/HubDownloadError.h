#pragma once
// The one error type of the model-hub downloader. Besides the hub's own cases it carries the
// transport and file-system failures, each with a readable description.
#include <QString>
#include <QStringList>
#include <exception>
#include <string>

namespace parlwise {

class HubDownloadError : public std::exception {
 public:
  enum class Case {
    invalidURL,       // url
    httpError,        // statusCode, url
    invalidResponse,  // url
    noFilesMatched,   // globs
    malformedJSON,    // url, detail: the parser's message
    networkFailed,    // url, detail: the transport's message
    fileSystemFailed, // path, detail: what failed and why
  };

  static HubDownloadError invalidURL(const QString& url);
  static HubDownloadError httpError(int statusCode, const QString& url);
  static HubDownloadError invalidResponse(const QString& url);
  static HubDownloadError noFilesMatched(const QStringList& globs);
  static HubDownloadError malformedJSON(const QString& url, const QString& detail);
  static HubDownloadError networkFailed(const QString& url, const QString& detail);
  static HubDownloadError fileSystemFailed(const QString& path, const QString& detail);

  Case errorCase() const { return case_; }
  int statusCode() const { return statusCode_; }
  const QString& url() const { return url_; }
  const QString& path() const { return path_; }
  const QStringList& globs() const { return globs_; }
  const QString& detail() const { return detail_; }

  QString description() const { return description_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  HubDownloadError(Case c, QString description);
  static HubDownloadError about(Case c, const QString& url, QString description, QString detail = {});

  Case case_;
  int statusCode_ = 0;
  QString url_;
  QString path_;
  QStringList globs_;
  QString detail_;
  QString description_;
  std::string what_;
};

}  // namespace parlwise
