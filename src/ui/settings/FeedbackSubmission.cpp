/*
 * Builds and posts the feedback JSON. makeRequestBody flattens the form and the device facts, with
 * images as base64 PNG. sendFeedback adds the access key, posts to an https endpoint, and returns
 * true only for a transfer without error and a 2xx status. The endpoint URL and key come from the
 * user-defaults store, with feedbackEndpointURL() as the fallback URL. Redirects are followed only
 * to https on the same host and port, and any other redirect aborts the reply.
 */
#include "ui/settings/FeedbackSubmission.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QPointer>
#include <QSysInfo>
#include <QTimer>
#include <QCoro/QCoroNetworkReply>


#include "foundation/AppConstants.h"
#include "foundation/DeviceInfo.h"
#include "foundation/UserDefaultsStore.h"

namespace parlwise::ui {

namespace {

bool sameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
         a.port(443) == b.port(443);
}

}  // namespace



QString rawValue(FeedbackType type) {
  switch (type) {
    case FeedbackType::bugReport: return QStringLiteral("Bug Report");
    case FeedbackType::featureRequest: return QStringLiteral("Feature Request");
    case FeedbackType::other: return QStringLiteral("Other");
  }
  // An enum value outside the three cases gives an empty category.
  return {};
}

FeedbackEndpoint FeedbackEndpoint::fromSettings(UserDefaultsStore& store) {
  return {QUrl(store.stringForKey(QStringLiteral("feedbackEndpointURL")).value_or(feedbackEndpointURL().toString())),
          store.stringForKey(QStringLiteral("feedbackAccessKey")).value_or(QString())};
}

QStringList encodedImages(const QList<QImage>& images) {
  QStringList out;
  for (const QImage& image : images) {
    if (image.isNull()) continue;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // Null images and images that fail to encode are skipped, so fewer may be sent than were
    // attached.
    if (!image.save(&buffer, "PNG")) continue;
    out.append(QString::fromLatin1(png.toBase64()));
  }
  return out;
}

QJsonObject makeRequestBody(const FeedbackForm& form, const DeviceInfo& device) {
  return QJsonObject{
      {QStringLiteral("category"), rawValue(form.type)},
      {QStringLiteral("body"), form.body},
      {QStringLiteral("username"), form.username},
      {QStringLiteral("device"), device.modelName},
      {QStringLiteral("osVersion"), device.osVersion},
      {QStringLiteral("memory"), memoryText(device.memoryGB)},
      {QStringLiteral("appVersion"), device.appVersion},
      {QStringLiteral("wantsReply"), form.wantsReply},
      {QStringLiteral("email"), form.wantsReply ? form.replyEmail : QString()},
      {QStringLiteral("images"), QJsonArray::fromStringList(encodedImages(form.images))},
  };
}

QCoro::Task<bool> sendFeedback(FeedbackForm form, FeedbackEndpoint endpoint, FeedbackTransport transport) {
  // An invalid or non-https URL fails without touching the network.
  if (!endpoint.url.isValid() || endpoint.url.scheme() != QLatin1String("https")) co_return false;
  QJsonObject body = makeRequestBody(form, DeviceInfo::current());
  body.insert(QStringLiteral("apiKey"), endpoint.accessKey);

  std::unique_ptr<QNetworkAccessManager> own;
  QNetworkAccessManager* network = transport.network;
  if (!network) {
    // own keeps this fallback manager alive until the coroutine ends, after the reply is done.
    own = std::make_unique<QNetworkAccessManager>();
    network = own.get();
  }
  QNetworkRequest request(endpoint.url);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  // Each redirect waits until the handler below allows or aborts it.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
  // The count is passed as milliseconds and bounds a transfer that stalls.
  request.setTransferTimeout(int(transport.timeout.count()));
  if (transport.tls) request.setSslConfiguration(*transport.tls);

  QNetworkReply* reply = network->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
  const QUrl origin = endpoint.url;
  QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, origin](const QUrl& target) {
    // Relative targets resolve against the first URL on every hop, not against the previous hop.
    const QUrl resolved = origin.resolved(target);
    if (resolved.scheme() == QLatin1String("https") && sameOrigin(resolved, origin))
      emit reply->redirectAllowed();
    else
      reply->abort();
  });
  // No timeout of its own; the transfer timeout bounds the wait.
  auto finished = qCoro(reply).waitForFinished(std::chrono::milliseconds(-1));
  co_await std::move(finished);
  // Without an HTTP response the status reads as 0 and fails the range.
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const bool ok = reply->error() == QNetworkReply::NoError && status >= 200 && status <= 299;
  reply->deleteLater();
  co_return ok;
}

}  // namespace parlwise::ui
