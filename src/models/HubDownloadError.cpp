/*
 * Factory functions each build a download error with its case and a readable description, and fill
 * only the fields that case carries: the URL and detail (through about), a status code, the globs,
 * or a path. what_ holds the description as a std::string, made once at construction.
 */
#include "models/HubDownloadError.h"

namespace parlwise {

// what_ is built from description_ after the move, which relies on description_ being declared
// before what_.
HubDownloadError::HubDownloadError(Case c, QString description)
    : case_(c), description_(std::move(description)), what_(description_.toStdString()) {}

HubDownloadError HubDownloadError::about(Case c, const QString& url, QString description, QString detail) {
  HubDownloadError e(c, std::move(description));
  e.url_ = url;
  e.detail_ = std::move(detail);
  return e;
}

HubDownloadError HubDownloadError::invalidURL(const QString& url) {
  return about(Case::invalidURL, url, "Invalid URL: " + url);
}

// The status code is set after about, which knows nothing of it.
HubDownloadError HubDownloadError::httpError(int statusCode, const QString& url) {
  HubDownloadError e = about(Case::httpError, url, QStringLiteral("HTTP %1 for %2").arg(statusCode).arg(url));
  e.statusCode_ = statusCode;
  return e;
}

HubDownloadError HubDownloadError::invalidResponse(const QString& url) {
  return about(Case::invalidResponse, url, "Invalid JSON response from " + url);
}

// No URL is involved here; the globs are kept as given.
HubDownloadError HubDownloadError::noFilesMatched(const QStringList& globs) {
  HubDownloadError e(Case::noFilesMatched, "No files matched globs: " + globs.join(", "));
  e.globs_ = globs;
  return e;
}

HubDownloadError HubDownloadError::malformedJSON(const QString& url, const QString& detail) {
  return about(Case::malformedJSON, url, QStringLiteral("The listing from %1 is not valid JSON: %2").arg(url, detail),
               detail);
}

HubDownloadError HubDownloadError::networkFailed(const QString& url, const QString& detail) {
  return about(Case::networkFailed, url, QStringLiteral("Download of %1 failed: %2").arg(url, detail), detail);
}

// This case records a file path, not a URL, so about is not used.
HubDownloadError HubDownloadError::fileSystemFailed(const QString& path, const QString& detail) {
  HubDownloadError e(Case::fileSystemFailed, QStringLiteral("Could not write %1: %2").arg(path, detail));
  e.path_ = path;
  e.detail_ = detail;
  return e;
}

}  // namespace parlwise
