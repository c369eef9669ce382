// A text field in its own X client for the paste tests. Prints "READY" once it has the
// focus (after "WINDOW <X window id>") and "TEXT <hex utf-8>" whenever its text changes.
//   --delay-ms N   fetch the clipboard N ms after the paste keys (a slow application)
//   --terminal     paste only on Ctrl+Shift+V, as terminals do
//   --plain        a plain QLineEdit: Qt's own paste keys, exactly as applications have them
//   --second-read-ms N   read the clipboard again N ms after the first read and paste what the
//                  second read gave (a reader that asks twice)
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>

#include <cstdio>

namespace {
class Field : public QLineEdit {
 public:
  int delayMs = 0;
  int secondReadMs = -1;
  bool terminal = false;
  bool plain = false;

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    if (plain) return QLineEdit::keyPressEvent(e);
    const bool ctrlV = e->key() == Qt::Key_V && (e->modifiers() & Qt::ControlModifier);
    if (!ctrlV) return QLineEdit::keyPressEvent(e);
    const bool shift = e->modifiers() & Qt::ShiftModifier;
    if (shift != terminal) return;
    QTimer::singleShot(delayMs, this, [this] {
      const QString first = QApplication::clipboard()->text();
      if (secondReadMs < 0) return insert(first);
      QTimer::singleShot(secondReadMs, this, [this] { insert(QApplication::clipboard()->text()); });
    });
  }
};
}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  Field field;
  const QStringList args = app.arguments();
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == "--delay-ms" && i + 1 < args.size()) field.delayMs = args[++i].toInt();
    if (args[i] == "--second-read-ms" && i + 1 < args.size()) field.secondReadMs = args[++i].toInt();
    if (args[i] == "--terminal") field.terminal = true;
    if (args[i] == "--plain") field.plain = true;
  }
  QObject::connect(&field, &QLineEdit::textChanged, [](const QString& t) {
    std::printf("TEXT %s\n", t.toUtf8().toHex().constData());
    std::fflush(stdout);
  });
  field.resize(400, 40);
  field.show();
  QTimer focus;
  QObject::connect(&focus, &QTimer::timeout, [&] {
    if (field.hasFocus() && field.isActiveWindow()) {
      std::printf("WINDOW %llu\n", static_cast<unsigned long long>(field.winId()));
      std::printf("READY\n");
      std::fflush(stdout);
      focus.stop();
      return;
    }
    field.activateWindow();
    field.setFocus();
  });
  focus.start(50);
  return app.exec();
}
