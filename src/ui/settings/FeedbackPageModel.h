/*
 * Declares isValidEmail and the QML-facing feedback model. Properties are grouped by signal: the
 * form fields, showEmailHint, canSend and device notify on formChanged; the sending flag and both
 * alerts on sendingChanged; the image count on imagesChanged. Sending and image picking are
 * injected std::function values.
 */
#pragma once
// The Feedback page: category, description, images, the machine facts sent along, an optional
// reply address, and the send with its two outcomes.
#include <QImage>
#include <QObject>
#include <QVariantList>
#include <functional>
#include <qqmlintegration.h>

#include "foundation/async/Lifetime.h"
#include "ui/settings/FeedbackSubmission.h"

namespace parlwise::ui {

// True when the trimmed text splits around "@" into exactly two non-empty parts and the second has
// an inner dot.
bool isValidEmail(const QString& text);

class FeedbackPageModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the settings window")
  Q_PROPERTY(int feedbackType READ feedbackType WRITE setFeedbackType NOTIFY formChanged)
  Q_PROPERTY(QStringList feedbackTypes READ feedbackTypes CONSTANT)
  Q_PROPERTY(QString feedbackBody READ feedbackBody WRITE setFeedbackBody NOTIFY formChanged)
  Q_PROPERTY(bool wantsReply READ wantsReply WRITE setWantsReply NOTIFY formChanged)
  Q_PROPERTY(QString replyEmail READ replyEmail WRITE setReplyEmail NOTIFY formChanged)
  Q_PROPERTY(bool showEmailHint READ showEmailHint NOTIFY formChanged)
  Q_PROPERTY(bool canSend READ canSend NOTIFY formChanged)
  Q_PROPERTY(bool isSending READ isSending NOTIFY sendingChanged)
  Q_PROPERTY(bool showSentAlert READ showSentAlert WRITE setShowSentAlert NOTIFY sendingChanged)
  Q_PROPERTY(bool showErrorAlert READ showErrorAlert WRITE setShowErrorAlert NOTIFY sendingChanged)
  Q_PROPERTY(int imageCount READ imageCount NOTIFY imagesChanged)
  Q_PROPERTY(QString username READ username CONSTANT)
  Q_PROPERTY(QVariantMap device READ device NOTIFY formChanged)
 public:
  using Sender = std::function<QCoro::Task<bool>(FeedbackForm)>;
  using ImageChooser = std::function<void(std::function<void(QStringList)>)>;

  // sender is always called on send; chooseImages may be empty.
  FeedbackPageModel(Sender sender, ImageChooser chooseImages = {}, QObject* parent = nullptr);

  int feedbackType() const { return int(form_.type); }
  void setFeedbackType(int type);
  QStringList feedbackTypes() const;
  QString feedbackBody() const { return form_.body; }
  void setFeedbackBody(const QString& text);
  bool wantsReply() const { return form_.wantsReply; }
  void setWantsReply(bool on);
  QString replyEmail() const { return form_.replyEmail; }
  void setReplyEmail(const QString& text);
  // The hint shows only once something is typed, so an empty address gives no hint while canSend
  // still stays false.
  bool showEmailHint() const { return !form_.replyEmail.isEmpty() && !isValidEmail(form_.replyEmail); }
  bool canSend() const;
  bool isSending() const { return isSending_; }
  bool showSentAlert() const { return showSentAlert_; }
  void setShowSentAlert(bool on);
  bool showErrorAlert() const { return showErrorAlert_; }
  void setShowErrorAlert(bool on);
  int imageCount() const { return int(form_.images.size()); }
  QString username() const { return form_.username; }
  QVariantMap device() const;
  // The reference is valid until the image list changes.
  const QList<QImage>& attachedImages() const { return form_.images; }

  Q_INVOKABLE void addImages();
  // Each file that reads as an image is attached, in order; the others are skipped.
  void attachFiles(const QStringList& files);
  Q_INVOKABLE void removeImage(int index);
  Q_INVOKABLE QString imageSource(int index) const;
  Q_INVOKABLE void send();
  // Clears body, images, reply flag and address, and emits formChanged then imagesChanged.
  void resetForm();

 signals:
  void formChanged();
  void sendingChanged();
  void imagesChanged();

 private:
  // Taking the form by value lets the coroutine keep its own copy across the await, so edits made
  // while sending don't reach it.
  QCoro::Task<> runSend(FeedbackForm form);

  Sender sender_;
  ImageChooser chooseImages_;
  FeedbackForm form_;
  // True from the start of runSend until its result is applied.
  bool isSending_ = false;
  bool showSentAlert_ = false;
  bool showErrorAlert_ = false;
  // runSend checks a token from this after its await and drops the result if it is cancelled.
  Lifetime lifetime_;
};

}  // namespace parlwise::ui
