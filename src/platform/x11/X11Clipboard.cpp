/*
 * Offers text on the X11 CLIPBOARD, and optionally on PRIMARY, through QClipboard, and keeps
 * snapshots so the earlier contents can be put back. While a selection is ours, a native event
 * filter sees each SelectionRequest for a text target and emits textFetched() once Qt has answered
 * it. restore() and restorePrimary() end the watching.
 */
#include "platform/x11/X11Clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace parlwise::x11 {
namespace {

xcb_connection_t* qtConnection() {
  // Null when there is no QGuiApplication or the application does not run on the xcb platform.
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

QByteArray atomName(xcb_connection_t* c, xcb_atom_t atom) {
  std::unique_ptr<xcb_get_atom_name_reply_t, decltype(&free)> r(
      xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr), &free);
  if (!r) return {};
  return QByteArray(xcb_get_atom_name_name(r.get()), xcb_get_atom_name_name_length(r.get()));
}

}  // namespace

X11Clipboard::X11Clipboard(QObject* parent) : QObject(parent) {
  if (auto* c = qtConnection()) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr), &free);
    if (r) clipboardAtom_ = r->atom;
    // Without an X11 connection no filter is installed, and textFetched() is never emitted.
    qGuiApp->installNativeEventFilter(this);
  }
}

X11Clipboard::~X11Clipboard() {
  if (qGuiApp) qGuiApp->removeNativeEventFilter(this);
}

namespace {

ClipboardSnapshot snapshotOf(QClipboard::Mode mode) {
  ClipboardSnapshot out;
  const QMimeData* data = QGuiApplication::clipboard()->mimeData(mode);
  if (!data) return out;
  for (const QString& format : data->formats()) {
    const QByteArray bytes = data->data(format);
    // A format the owner cannot produce is left out.
    if (!bytes.isNull()) out.emplace_back(format, bytes);
  }
  return out;
}

void restoreTo(QClipboard::Mode mode, const ClipboardSnapshot& snapshot) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (snapshot.empty()) {
    clipboard->clear(mode);
    return;
  }
  // QClipboard takes ownership of the mime data handed to setMimeData().
  auto* data = new QMimeData;
  for (const auto& [format, bytes] : snapshot) data->setData(format, bytes);
  clipboard->setMimeData(data, mode);
}

}  // namespace

ClipboardSnapshot X11Clipboard::snapshot() const { return snapshotOf(QClipboard::Clipboard); }

bool X11Clipboard::setText(const QString& text, bool alsoPrimary) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setText(text, QClipboard::Clipboard);
  watching_ = true;
  if (alsoPrimary) {
    // Only the first setText() of a watch saves PRIMARY, so a second call does not save our own
    // text as the contents to restore.
    if (!watchingPrimary_) primarySnapshot_ = snapshotOf(QClipboard::Selection);
    clipboard->setText(text, QClipboard::Selection);
    watchingPrimary_ = true;
    // Losing PRIMARY makes the call fail even when CLIPBOARD was taken.
    if (!clipboard->ownsSelection()) return false;
  }
  return clipboard->ownsClipboard();
}

void X11Clipboard::restore(const ClipboardSnapshot& snapshot) {
  // PRIMARY stays watched until restorePrimary() is called.
  watching_ = false;
  restoreTo(QClipboard::Clipboard, snapshot);
}

void X11Clipboard::restorePrimary() {
  if (!watchingPrimary_) return;
  watchingPrimary_ = false;
  restoreTo(QClipboard::Selection, primarySnapshot_);
  primarySnapshot_.clear();
}

bool X11Clipboard::isTextTarget(quint32 atom) {
  auto* c = qtConnection();
  if (!c) return false;
  const QByteArray name = atomName(c, atom);
  // Each check costs a round trip to the X server to get the atom's name.
  return name == "UTF8_STRING" || name == "STRING" || name == "TEXT" || name == "COMPOUND_TEXT" ||
         name.startsWith("text/plain");
}

bool X11Clipboard::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (!(watching_ || watchingPrimary_) || eventType != "xcb_generic_event_t") return false;
  auto* event = static_cast<xcb_generic_event_t*>(message);
  // The high bit marks events sent by another client; masking it out counts those too.
  if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST) return false;
  auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
  const bool ours = (watching_ && request->selection == clipboardAtom_) ||
                    (watchingPrimary_ && request->selection == XCB_ATOM_PRIMARY);
  if (!ours || !isTextTarget(request->target)) return false;
  // Every request counts until the restore: a reader may ask again after its first answer.
  // Qt answers the request right after this filter returns; report once that is done.
  QTimer::singleShot(0, this, &X11Clipboard::textFetched);
  return false;
}

}  // namespace parlwise::x11
