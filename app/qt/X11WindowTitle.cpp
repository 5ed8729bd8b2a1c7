// The empty window title on X11: the title properties of the window set to
// empty texts, where Qt's xcb plug-in would write the application's name.

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWindow>
#include <cstdlib>
#include <cstring>

#include "app/qt/WindowTitle.h"

namespace {

xcb_atom_t AtomNamed(xcb_connection_t* connection, const char* name) {
  const xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

}  // namespace

void ClearNativeWindowTitle(QWindow* window) {
  // Only under X11 (the xcb plug-in); on Wayland or without a display there is
  // no X window to change.
  auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->connection() == nullptr) return;
  xcb_connection_t* connection = x11->connection();
  const auto id = static_cast<xcb_window_t>(window->winId());
  const xcb_atom_t netWmName = AtomNamed(connection, "_NET_WM_NAME");
  const xcb_atom_t utf8String = AtomNamed(connection, "UTF8_STRING");
  if (netWmName != XCB_ATOM_NONE && utf8String != XCB_ATOM_NONE)
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, netWmName, utf8String, 8, 0, "");
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, "");
  xcb_flush(connection);
}
