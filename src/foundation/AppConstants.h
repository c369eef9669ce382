#pragma once
// Application-wide addresses and the small size and formatting functions the pages share.
#include <QString>
#include <QUrl>
#include <cstdint>
#include <optional>

namespace parlwise {

const QUrl& feedbackEndpointURL();
const QUrl& websiteURL();
const QUrl& privacyPolicyURL();
const QUrl& termsOfServiceURL();
const QUrl& microphonePrivacySettingsURL();
const QUrl& accessibilityPrivacySettingsURL();
const QUrl& inputMonitoringPrivacySettingsURL();

// The model hub's base address, ending in "/": $HF_ENDPOINT when set, else the public hub.
QString hubBaseURLString();
// <base>api/models/<repo>/tree/<revision>[/<path>]; nothing is percent-encoded.
QString hubTreeURLString(const QString& repository, const QString& revision,
                         const std::optional<QString>& path = std::nullopt);
// <base><repo>/resolve/<revision>/<path>; nothing is percent-encoded.
QString hubResolveURLString(const QString& repository, const QString& revision, const QString& path);

// Sum of the sizes of the regular files below `folder`, hidden entries skipped, symlinks not
// followed; 0 when the folder cannot be listed.
uint64_t directorySize(const QString& folder);
// Free bytes of the file system holding the home folder; 0 when it cannot be read.
uint64_t availableDiskSpace();

// Decimal units: "%.1f TB", "%.1f GB", else whole "%.0f MB".
QString formatByteCount(uint64_t bytes);
// Decimal units: TB/s, GB/s, MB/s with one decimal, KB/s and B/s whole.
QString formatTransferSpeed(double bytesPerSecond);

}  // namespace parlwise
