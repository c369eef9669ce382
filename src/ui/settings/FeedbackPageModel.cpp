/*
 * Holds the feedback form and runs one send at a time. Setters change form_ and emit formChanged
 * only on a real change. Images are decoded from chosen files into QImage values. send hands a
 * copy of the form to the injected Sender coroutine. runSend marks sending, awaits the result,
 * then either shows the sent alert and clears the form or shows the error alert. The default
 * chooser is a file dialog limited to PNG and JPEG, plus HEIC where a reader exists.
 */
#include "ui/settings/FeedbackPageModel.h"

#include <QBuffer>
#include <QImageReader>

#include "dictation/UnicodeText.h"
#include "ui/settings/OpenFilesDialog.h"

namespace parlwise::ui {

namespace {

void chooseWithDialog(std::function<void(QStringList)> done) {
  QString patterns = QStringLiteral("*.png *.jpg *.jpeg");
  // HEIC only where an image plugin reads it.
  if (QImageReader::supportedImageFormats().contains("heic")) patterns += QStringLiteral(" *.heic *.heif");
  openFilesDialog(QObject::tr("Add Image"), QObject::tr("Images (%1)").arg(patterns), std::move(done));
}

}  // namespace

bool isValidEmail(const QString& text) {
  const QString trimmed = text::trimWhitespace(text);
  if (trimmed.isEmpty()) return false;
  // Empty pieces between "@" signs are dropped; after two splits the rest is one piece.
  QStringList pieces;
  qsizetype from = 0;
  int splits = 0;
  while (from <= trimmed.size()) {
    // After two counted splits the search stops and the remainder forms one piece.
    const qsizetype at = splits < 2 ? trimmed.indexOf(u'@', from) : -1;
    const QString piece = at < 0 ? trimmed.mid(from) : trimmed.mid(from, at - from);
    if (!piece.isEmpty()) {
      pieces.append(piece);
      if (at >= 0) ++splits;
    }
    if (at < 0) break;
    from = at + 1;
  }
  if (pieces.size() != 2) return false;
  const QString& domain = pieces[1];
  // The domain needs a dot that is neither first nor last.
  return domain.contains(u'.') && !domain.startsWith(u'.') && !domain.endsWith(u'.');
}

FeedbackPageModel::FeedbackPageModel(Sender sender, ImageChooser chooseImages, QObject* parent)
    : QObject(parent), sender_(std::move(sender)), chooseImages_(std::move(chooseImages)) {
  // A null chooser falls back to the file dialog.
  if (!chooseImages_) chooseImages_ = chooseWithDialog;
  form_.username = DeviceInfo::current().username;
}

void FeedbackPageModel::setFeedbackType(int type) {
  // Accepts 0 through FeedbackType::other; feedbackTypes lists the labels in that same order.
  if (type < 0 || type > int(FeedbackType::other) || type == int(form_.type)) return;
  form_.type = FeedbackType(type);
  emit formChanged();
}

QStringList FeedbackPageModel::feedbackTypes() const {
  return {tr("Bug Report"), tr("Feature Request"), tr("Other")};
}

void FeedbackPageModel::setFeedbackBody(const QString& text) {
  if (text == form_.body) return;
  form_.body = text;
  emit formChanged();
}

void FeedbackPageModel::setWantsReply(bool on) {
  if (on == form_.wantsReply) return;
  form_.wantsReply = on;
  emit formChanged();
}

void FeedbackPageModel::setReplyEmail(const QString& text) {
  if (text == form_.replyEmail) return;
  form_.replyEmail = text;
  emit formChanged();
}

bool FeedbackPageModel::canSend() const {
  // The email is checked only when a reply is wanted.
  return !text::trimWhitespace(form_.body).isEmpty() && (!form_.wantsReply || isValidEmail(form_.replyEmail));
}

void FeedbackPageModel::setShowSentAlert(bool on) {
  if (on == showSentAlert_) return;
  showSentAlert_ = on;
  emit sendingChanged();
}

void FeedbackPageModel::setShowErrorAlert(bool on) {
  if (on == showErrorAlert_) return;
  showErrorAlert_ = on;
  emit sendingChanged();
}

QVariantMap FeedbackPageModel::device() const {
  // The device facts are read fresh on each call.
  const DeviceInfo info = DeviceInfo::current();
  return {{QStringLiteral("modelName"), info.modelName},
          {QStringLiteral("osVersion"), info.osVersion},
          {QStringLiteral("memory"), memoryText(info.memoryGB)},
          {QStringLiteral("appVersion"), info.appVersion}};
}

void FeedbackPageModel::addImages() {
  QPointer<FeedbackPageModel> self(this);
  // The chooser may call back after the model is gone.
  chooseImages_([self](const QStringList& files) {
    if (self) self->attachFiles(files);
  });
}

void FeedbackPageModel::attachFiles(const QStringList& files) {
  bool added = false;
  for (const QString& file : files) {
    QImageReader reader(file);
    // Applies the orientation stored in the file.
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (image.isNull()) continue;
    form_.images.append(image);
    added = true;
  }
  // One signal per batch, and none when no file decoded.
  if (added) emit imagesChanged();
}

void FeedbackPageModel::removeImage(int index) {
  if (index < 0 || index >= form_.images.size()) return;
  form_.images.removeAt(index);
  emit imagesChanged();
}

QString FeedbackPageModel::imageSource(int index) const {
  if (index < 0 || index >= form_.images.size()) return {};
  // A small preview inline: the card shows 80×80.
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  // Scales so the smaller side is 160, twice the card's size: 800×400 becomes 320×160. The image
  // is re-encoded on every call.
  form_.images[index].scaled(160, 160, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation).save(&buffer, "PNG");
  return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

void FeedbackPageModel::send() {
  // Guards against a second send while one is in flight.
  if (!canSend() || isSending_) return;
  // The returned task is not awaited; runSend runs on its own.
  runSend(form_);
}

QCoro::Task<> FeedbackPageModel::runSend(FeedbackForm form) {
  const CancellationToken alive = lifetime_.token();
  QPointer<FeedbackPageModel> self(this);
  isSending_ = true;
  emit sendingChanged();
  auto request = sender_(std::move(form));
  const bool ok = co_await std::move(request);
  // When the model is gone or its lifetime is cancelled, the result is dropped.
  if (!self || alive.isCancelled()) co_return;
  isSending_ = false;
  if (ok) {
    showSentAlert_ = true;
    // Clears body, images and reply fields; the type and username stay.
    resetForm();
  } else {
    showErrorAlert_ = true;
  }
  emit sendingChanged();
}

void FeedbackPageModel::resetForm() {
  form_.body.clear();
  form_.images.clear();
  form_.replyEmail.clear();
  form_.wantsReply = false;
  emit formChanged();
  emit imagesChanged();
}

}  // namespace parlwise::ui
