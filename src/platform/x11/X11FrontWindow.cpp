#include "platform/x11/X11FrontWindow.h"

#include <xcb/xcb.h>

#include <QByteArray>
#include <QList>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <memory>

namespace parlwise::x11 {
namespace {

struct Connection {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  Connection() {
    int screen = 0;
    c = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(c)) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    if (it.rem) root = it.data->root;
  }
  // A request flushed just before the close can be dropped by the server (a focus hand-back
  // then never happens): one round trip first, so that everything sent has been carried out.
  ~Connection() {
    if (!xcb_connection_has_error(c)) free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
  }
  bool ok() const { return !xcb_connection_has_error(c) && root != 0; }

  xcb_atom_t atom(const char* name) {
    auto cookie = xcb_intern_atom(c, 1, uint16_t(strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> r(xcb_intern_atom_reply(c, cookie, nullptr), &free);
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  }

  // Raw bytes of a property; nullopt when absent or the window is gone.
  std::optional<QByteArray> property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    if (prop == XCB_ATOM_NONE) return std::nullopt;
    auto cookie = xcb_get_property(c, 0, w, prop, type, 0, 4096);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> r(xcb_get_property_reply(c, cookie, nullptr), &free);
    if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
    const int len = xcb_get_property_value_length(r.get());
    return QByteArray(static_cast<const char*>(xcb_get_property_value(r.get())), len);
  }

  xcb_window_t windowProperty(xcb_window_t w, xcb_atom_t prop) {
    auto v = property(w, prop, XCB_ATOM_WINDOW);
    if (!v || v->size() < 4) return 0;
    return *reinterpret_cast<const xcb_window_t*>(v->constData());
  }

  xcb_window_t parent(xcb_window_t w) {
    std::unique_ptr<xcb_query_tree_reply_t, decltype(&free)> r(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr),
                                                               &free);
    return r ? r->parent : 0;
  }
};

}  // namespace

std::optional<WindowIdentity> activeWindowIdentity() {
  Connection x;
  if (!x.ok()) return std::nullopt;
  xcb_window_t w = x.windowProperty(x.root, x.atom("_NET_ACTIVE_WINDOW"));
  if (w == 0) {
    std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&free)> f(
        xcb_get_input_focus_reply(x.c, xcb_get_input_focus(x.c), nullptr), &free);
    if (!f || f->focus == XCB_NONE || f->focus == XCB_INPUT_FOCUS_POINTER_ROOT) return std::nullopt;
    w = f->focus;
  }
  const xcb_atom_t utf8 = x.atom("UTF8_STRING");
  // The focus may sit on a child; WM_CLASS lives on the top-level window.
  for (int depth = 0; w != 0 && w != x.root && depth < 32; ++depth, w = x.parent(w)) {
    auto wmClass = x.property(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    if (!wmClass) continue;
    WindowIdentity id;
    const QList<QByteArray> parts = wmClass->split('\0');
    id.wmClassInstance = parts.value(0).isEmpty() ? QString() : QString::fromLocal8Bit(parts.value(0));
    id.wmClassName = QString::fromLocal8Bit(parts.value(1));
    if (auto gtk = x.property(w, x.atom("_GTK_APPLICATION_ID"), utf8)) {
      id.desktopId = QString::fromUtf8(*gtk);
    } else if (auto kde = x.property(w, x.atom("_KDE_NET_WM_DESKTOP_FILE"), utf8)) {
      id.desktopId = QString::fromUtf8(*kde);
    }
    return id;
  }
  return std::nullopt;
}

namespace {

bool isViewable(Connection& x, xcb_window_t w) {
  std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&free)> a(
      xcb_get_window_attributes_reply(x.c, xcb_get_window_attributes(x.c, w), nullptr), &free);
  // Menus, tooltips and docks bypass the window manager and are no application to return to.
  return a && a->map_state == XCB_MAP_STATE_VIEWABLE && a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT &&
         !a->override_redirect;
}

}  // namespace

std::optional<quint32> activateTopForeignWindow(const QList<quint32>& ownWindows) {
  Connection x;
  if (!x.ok()) return std::nullopt;
  // With a window manager its stacking list names client windows, bottom to top.
  if (auto list = x.property(x.root, x.atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW)) {
    const auto* ids = reinterpret_cast<const xcb_window_t*>(list->constData());
    for (qsizetype i = list->size() / 4 - 1; i >= 0; --i) {
      if (ownWindows.contains(ids[i])) continue;
      xcb_client_message_event_t ev{};
      ev.response_type = XCB_CLIENT_MESSAGE;
      ev.format = 32;
      ev.window = ids[i];
      ev.type = x.atom("_NET_ACTIVE_WINDOW");
      ev.data.data32[0] = 2;  // from a pager-like tool: the manager must not refuse it
      ev.data.data32[1] = XCB_CURRENT_TIME;
      xcb_send_event(x.c, 0, x.root,
                     XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                     reinterpret_cast<const char*>(&ev));
      xcb_flush(x.c);
      return ids[i];
    }
    return std::nullopt;
  }
  // Without one, the root's children in stacking order, bottom to top.
  std::unique_ptr<xcb_query_tree_reply_t, decltype(&free)> tree(
      xcb_query_tree_reply(x.c, xcb_query_tree(x.c, x.root), nullptr), &free);
  if (!tree) return std::nullopt;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i) {
    const xcb_window_t w = children[i];
    if (ownWindows.contains(w) || !isViewable(x, w)) continue;
    if (!x.property(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) continue;
    xcb_set_input_focus(x.c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    xcb_flush(x.c);
    return w;
  }
  return std::nullopt;
}

bool holdsInputFocus(quint32 window) {
  Connection x;
  if (!x.ok()) return false;
  std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&free)> focus(
      xcb_get_input_focus_reply(x.c, xcb_get_input_focus(x.c), nullptr), &free);
  if (!focus) return false;
  // Toolkits often focus a child of their top-level window: walk up to the root.
  for (xcb_window_t w = focus->focus; w != XCB_NONE && w != x.root;) {
    if (w == window) return true;
    std::unique_ptr<xcb_query_tree_reply_t, decltype(&free)> tree(
        xcb_query_tree_reply(x.c, xcb_query_tree(x.c, w), nullptr), &free);
    if (!tree) return false;
    w = tree->parent;
  }
  return false;
}

}  // namespace parlwise::x11
