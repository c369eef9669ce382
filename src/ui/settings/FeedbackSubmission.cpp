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

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "foundation/UserDefaultsStore.h"

namespace parlwise::ui {

namespace {

QString readTrimmed(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QString s = QString::fromUtf8(file.readAll());
  while (!s.isEmpty() && (s.front().category() == QChar::Other_Control || s.front().isSpace())) s.remove(0, 1);
  while (!s.isEmpty() && (s.back().category() == QChar::Other_Control || s.back().isSpace())) s.chop(1);
  return s;
}

std::optional<QString> cpuBrand() {
  QFile file(QStringLiteral("/proc/cpuinfo"));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  for (const QByteArray& line : file.readAll().split('\n'))
    if (line.startsWith("model name")) {
      const QString brand = QString::fromUtf8(line.mid(line.indexOf(':') + 1)).trimmed();
      if (!brand.isEmpty()) return chipFromBrand(brand);
    }
  return std::nullopt;
}

QString loginName() {
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name) return QString::fromLocal8Bit(pw->pw_name);
  return qEnvironmentVariable("USER");
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
         a.port(443) == b.port(443);
}

}  // namespace

QString modelNameWithChip(const QString& p, const std::optional<QString>& chip) {
  if (!chip || chip->isEmpty()) return p;
  const qsizetype open = p.indexOf(u'(');
  const qsizetype close = p.lastIndexOf(u')');
  if (open >= 0 && p.indexOf(u')', open) > open)
    return p.left(open) + u'(' + *chip + QStringLiteral(", ") + p.mid(open + 1, close - open - 1) + u')';
  return p + QStringLiteral(" (") + *chip + u')';
}

QString chipFromBrand(const QString& brand) {
  return brand.startsWith(QLatin1String("Apple ")) ? brand.mid(6) : brand;
}

QString appVersionText(const QString& version, const QString& build) {
  return (version.isEmpty() ? QStringLiteral("?") : version) + QStringLiteral(" (") +
         (build.isEmpty() ? QStringLiteral("?") : build) + u')';
}

QString memoryText(double memoryGB) { return QString::asprintf("%.0f GB", memoryGB); }

DeviceInfo DeviceInfo::current() {
  DeviceInfo info;
  info.username = loginName();
  const QString product = readTrimmed(QStringLiteral("/sys/class/dmi/id/product_name"));
  if (!product.isEmpty()) {
    info.modelName = modelNameWithChip(product, cpuBrand());
  } else {
    utsname u{};
    info.modelName = uname(&u) == 0 ? QString::fromUtf8(u.machine) : QString();
  }
  info.osVersion = QSysInfo::prettyProductName();
  const double bytes = double(sysconf(_SC_PHYS_PAGES)) * double(sysconf(_SC_PAGESIZE));
  info.memoryGB = bytes > 0 ? bytes / double(1ull << 30) : 0;
  info.appVersion = appVersionText(QCoreApplication::applicationVersion(),
                                   QCoreApplication::instance()
                                       ? QCoreApplication::instance()->property("buildNumber").toString()
                                       : QString());
  return info;
}

QString rawValue(FeedbackType type) {
  switch (type) {
    case FeedbackType::bugReport: return QStringLiteral("Bug Report");
    case FeedbackType::featureRequest: return QStringLiteral("Feature Request");
    case FeedbackType::other: return QStringLiteral("Other");
  }
  return {};
}

FeedbackEndpoint FeedbackEndpoint::fromSettings(UserDefaultsStore& store) {
  return {QUrl(store.stringForKey(QStringLiteral("feedbackEndpointURL")).value_or(QString())),
          store.stringForKey(QStringLiteral("feedbackAccessKey")).value_or(QString())};
}

QStringList encodedImages(const QList<QImage>& images) {
  QStringList out;
  for (const QImage& image : images) {
    if (image.isNull()) continue;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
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
  if (!endpoint.url.isValid() || endpoint.url.scheme() != QLatin1String("https")) co_return false;
  QJsonObject body = makeRequestBody(form, DeviceInfo::current());
  body.insert(QStringLiteral("apiKey"), endpoint.accessKey);

  std::unique_ptr<QNetworkAccessManager> own;
  QNetworkAccessManager* network = transport.network;
  if (!network) {
    own = std::make_unique<QNetworkAccessManager>();
    network = own.get();
  }
  QNetworkRequest request(endpoint.url);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
  request.setTransferTimeout(int(transport.timeout.count()));
  if (transport.tls) request.setSslConfiguration(*transport.tls);

  QNetworkReply* reply = network->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
  const QUrl origin = endpoint.url;
  QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, origin](const QUrl& target) {
    const QUrl resolved = origin.resolved(target);
    if (resolved.scheme() == QLatin1String("https") && sameOrigin(resolved, origin))
      emit reply->redirectAllowed();
    else
      reply->abort();
  });
  auto finished = qCoro(reply).waitForFinished(std::chrono::milliseconds(-1));
  co_await std::move(finished);
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const bool ok = reply->error() == QNetworkReply::NoError && status >= 200 && status <= 299;
  reply->deleteLater();
  co_return ok;
}

}  // namespace parlwise::ui
