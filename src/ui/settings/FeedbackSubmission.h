#pragma once
// What a feedback report carries and how it is posted: the machine's description, the JSON
// body, and one HTTPS request whose answer decides success.
#include <QCoro/QCoroTask>
#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>

#include "foundation/DeviceInfo.h"

namespace parlwise {
class UserDefaultsStore;
}

namespace parlwise::ui {


enum class FeedbackType { bugReport, featureRequest, other };
QString rawValue(FeedbackType type);

struct FeedbackForm {
  FeedbackType type = FeedbackType::bugReport;
  QString body;
  QString username;
  bool wantsReply = false;
  QString replyEmail;
  QList<QImage> images;
};

// Where reports go and the key the endpoint asks for, kept as settings of the deployment
// ("feedbackEndpointURL", "feedbackAccessKey"); never shown or logged. Unset, the address is the
// application's own feedback service and the key is empty.
struct FeedbackEndpoint {
  QUrl url;
  QString accessKey;
  static FeedbackEndpoint fromSettings(UserDefaultsStore& store);
};

// PNGs in standard base64, in order; an image that does not encode is left out.
QStringList encodedImages(const QList<QImage>& images);
// The ten members built from the form and the device; "apiKey" is added when sending.
QJsonObject makeRequestBody(const FeedbackForm& form, const DeviceInfo& device);

struct FeedbackTransport {
  QNetworkAccessManager* network = nullptr;  // a private one when null
  std::chrono::milliseconds timeout{60000};
  std::optional<QSslConfiguration> tls;
};

// True exactly for a 2xx answer. Redirects are followed only to the same origin over HTTPS:
// the report holds the user's text and address and must not travel elsewhere.
QCoro::Task<bool> sendFeedback(FeedbackForm form, FeedbackEndpoint endpoint, FeedbackTransport transport = {});

}  // namespace parlwise::ui
