/*
 * Drives the diagnosis wizard as a small state machine over step_: 0 asks the usage, 1 asks the
 * priority, 2 runs the analysis and 3 shows the result. Each invokable checks the current step,
 * ignores calls that do not fit it, and emits changed() so QML rereads every bound property.
 * diagnose() starts a coroutine on the shared service, which stores the result and moves to step 3
 * only if the model still exists. apply() passes the recommended mode and keigo flag to the page's
 * callback, and close() only signals the page.
 */
#include "ui/models/ModelDiagnosticModel.h"

#include <QPointer>

namespace parlwise::ui {
namespace {

// The service comes in as a shared_ptr, so the coroutine keeps it alive after the model that owned
// it is deleted. The device is taken by value, read once when diagnose() starts.
QCoro::Task<> runDiagnosis(QPointer<ModelDiagnosticModel> self, std::shared_ptr<ModelDiagnosticService> service,
                           UsageType usage, PriorityType priority, DeviceInfo device, LLMService* llm,
                           TextRefinementProvider* systemModel, std::function<void(DiagnosticResult)> done) {
  // The service outlives a wizard closed meanwhile; the result then goes nowhere.
  auto diagnosing = service->diagnose(usage, priority, std::move(device), *llm, systemModel);
  DiagnosticResult result = co_await std::move(diagnosing);
  // The QPointer is null when the wizard was deleted during the await, so done, which writes the
  // model's fields, runs only while the model exists.
  if (self) done(std::move(result));
}

}  // namespace

// An empty DeviceSource falls back to DeviceInfo::current. openDiagnostic passes {} and so gets
// the real device.
ModelDiagnosticModel::ModelDiagnosticModel(LLMService* llm, TextRefinementProvider* systemModel, Apply onApply,
                                           std::unique_ptr<ModelDiagnosticService> service, DeviceSource device,
                                           QObject* parent)
    : QObject(parent),
      llm_(llm),
      systemModel_(systemModel),
      onApply_(std::move(onApply)),
      service_(std::move(service)),
      device_(device ? std::move(device) : DeviceSource(&DeviceInfo::current)) {}

QStringList ModelDiagnosticModel::usageOptions() const {
  // The order must match the enum values, because chooseUsage casts the index straight to
  // UsageType: entry 0 is business, 1 is casual and 2 is creative.
  return {caption(UsageType::business), caption(UsageType::casual),
          caption(UsageType::creative)};
}

QStringList ModelDiagnosticModel::priorityOptions() const {
  return {caption(PriorityType::speed), caption(PriorityType::balanced),
          caption(PriorityType::accuracy)};
}

QString ModelDiagnosticModel::title() const { return step_ == 3 ? tr("Diagnostic Result") : tr("Model Diagnostic"); }

QVariantMap ModelDiagnosticModel::resultMap() const {
  // Before a result exists, QML gets an empty map rather than stale keys.
  if (!result_) return {};
  return {{QStringLiteral("mode"), parlwise::title(result_->mode)},
          {QStringLiteral("keigo"), result_->keigo},
          {QStringLiteral("keigoText"), result_->keigo ? tr("ON") : tr("OFF")},
          {QStringLiteral("explanation"), result_->explanation}};
}

// Device facts appear only on the result step and are read fresh from the source on each call.
QString ModelDiagnosticModel::deviceName() const { return step_ == 3 ? device_().modelName : QString(); }

QString ModelDiagnosticModel::deviceDetails() const {
  if (step_ != 3) return {};
  const DeviceInfo device = device_();
  // Example: 16.0 GB of memory gives "16 GB RAM  • " followed by the OS version.
  return QString::asprintf("%.0f GB", device.memoryGB) + QStringLiteral(" RAM  \u2022  ") + device.osVersion;
}

void ModelDiagnosticModel::chooseUsage(int index) {
  // Only step 0 accepts a choice, and only indices 0 to 2, so a stray call cannot store an
  // out-of-range enum.
  if (step_ != 0 || index < 0 || index > 2) return;
  usage_ = UsageType(index);
  emit changed();
}

void ModelDiagnosticModel::choosePriority(int index) {
  if (step_ != 1 || index < 0 || index > 2) return;
  priority_ = PriorityType(index);
  emit changed();
}

void ModelDiagnosticModel::next() {
  if (step_ != 0 || !usage_) return;
  step_ = 1;
  emit changed();
}

void ModelDiagnosticModel::back() {
  if (step_ != 1) return;
  step_ = 0;
  emit changed();
}

void ModelDiagnosticModel::diagnose() {
  // Both answers are required. The step becomes 2 before the work starts, so the view shows the
  // analysis while it runs.
  if (step_ != 1 || !usage_ || !priority_) return;
  step_ = 2;
  emit changed();
  QPointer<ModelDiagnosticModel> self(this);
  // self is dereferenced unchecked because runDiagnosis calls this lambda only after finding self
  // non-null.
  runDiagnosis(self, service_, *usage_, *priority_, device_(), llm_, systemModel_, [self](DiagnosticResult result) {
    self->result_ = std::move(result);
    self->step_ = 3;
    emit self->changed();
  });
}

void ModelDiagnosticModel::apply() {
  // Only step 3 with a result applies anything, and only through the callback; this model writes
  // no setting.
  if (step_ == 3 && result_ && onApply_) onApply_(result_->mode, result_->keigo);
}

void ModelDiagnosticModel::close() { emit closeRequested(); }

}  // namespace parlwise::ui
