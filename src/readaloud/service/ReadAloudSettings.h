#pragma once
// The read-aloud settings the service reads, each at the moment it is needed, with their
// defaults.
#include <QString>

namespace parlwise {

class UserDefaultsStore;

struct ReadAloudSettings {
  bool highQualityMode = false;
  bool useLiveAPI = false;
  QString batchModel;
  QString liveModel;
  QString voice;  // the configured cloud voice
  QString voiceGender;

  static ReadAloudSettings read(const UserDefaultsStore& defaults);
  // The configured cloud voice alone.
  static QString configuredVoice(const UserDefaultsStore& defaults);
};

}  // namespace parlwise
