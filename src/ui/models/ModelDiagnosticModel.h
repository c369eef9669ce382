/*
 * Declares the QML face of the diagnosis wizard: the step, the two answers as indices, caption
 * lists, the title, the result as a map and two device strings. All of these are reread on the
 * single changed() signal. The page constructs the wizard with the language model service, an
 * optional system model, an Apply callback and the service. QML then drives it through the
 * invokable methods, and closeRequested tells the page to drop it.
 */
#pragma once
// The diagnosis wizard: two questions, the analysis, the recommendation. It changes no
// setting itself: "Apply This Setting" hands the recommendation to the page.
#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <qqmlintegration.h>

#include "coordination/ModelDiagnosticService.h"

namespace parlwise {
class LLMService;
class TextRefinementProvider;
}  // namespace parlwise

namespace parlwise::ui {

class ModelDiagnosticModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the Models page")
  Q_PROPERTY(int step READ step NOTIFY changed)
  Q_PROPERTY(int usage READ usageIndex NOTIFY changed)
  Q_PROPERTY(int priority READ priorityIndex NOTIFY changed)
  Q_PROPERTY(QStringList usageOptions READ usageOptions CONSTANT)
  Q_PROPERTY(QStringList priorityOptions READ priorityOptions CONSTANT)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QVariantMap result READ resultMap NOTIFY changed)
  Q_PROPERTY(QString deviceName READ deviceName NOTIFY changed)
  Q_PROPERTY(QString deviceDetails READ deviceDetails NOTIFY changed)

 public:
  using Apply = std::function<void(AppMode mode, bool keigo)>;
  using DeviceSource = std::function<DeviceInfo()>;

  // device may be empty; the constructor then uses DeviceInfo::current.
  ModelDiagnosticModel(LLMService* llm, TextRefinementProvider* systemModel, Apply onApply,
                       std::unique_ptr<ModelDiagnosticService> service, DeviceSource device,
                       QObject* parent = nullptr);

  int step() const { return step_; }
  // Returns -1 until an answer is chosen, which QML takes as no selection.
  int usageIndex() const { return usage_ ? int(*usage_) : -1; }
  int priorityIndex() const { return priority_ ? int(*priority_) : -1; }
  QStringList usageOptions() const;
  QStringList priorityOptions() const;
  QString title() const;
  // The raw optional is for C++ callers; QML reads resultMap instead.
  const std::optional<DiagnosticResult>& result() const { return result_; }
  QVariantMap resultMap() const;
  QString deviceName() const;
  QString deviceDetails() const;

  Q_INVOKABLE void chooseUsage(int index);
  Q_INVOKABLE void choosePriority(int index);
  Q_INVOKABLE void next();
  Q_INVOKABLE void back();
  Q_INVOKABLE void diagnose();
  Q_INVOKABLE void apply();
  // "Cancel" and "Close": the page drops the wizard.
  Q_INVOKABLE void close();

 signals:
  // One signal serves every NOTIFY property, so each emit makes QML reread all of them.
  void changed();
  void closeRequested();

 private:
  // Not owned by the wizard; it is dereferenced when a diagnosis starts.
  LLMService* llm_;
  TextRefinementProvider* systemModel_;
  Apply onApply_;
  // Shared rather than unique, so a running diagnosis coroutine can hold its own reference past
  // the wizard's deletion.
  std::shared_ptr<ModelDiagnosticService> service_;
  DeviceSource device_;
  // The steps are 0 usage, 1 priority, 2 analysing and 3 result. Only back() moves backward, from
  // 1 to 0, and only the diagnosis callback leaves step 2.
  int step_ = 0;
  std::optional<UsageType> usage_;
  std::optional<PriorityType> priority_;
  std::optional<DiagnosticResult> result_;
};

}  // namespace parlwise::ui
