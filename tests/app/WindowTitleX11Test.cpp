// The window's title as the X server holds it: under X11 an empty caption
// from the settings file must leave the title bar empty, where Qt itself
// would show the program's name. Runs under Xvfb (xvfb-run) on Qt's xcb
// platform.
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QtTest>
#include <cstdlib>
#include <cstring>

#include "app/qt/FormControls.h"
#include "tests/app/WindowTestSupport.h"

namespace {

xcb_atom_t AtomNamed(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

// A text property of a window, or "<none>" when it is not set.
QByteArray PropertyOf(QWidget* window, const char* name) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* c = x11->connection();
  const xcb_atom_t atom = std::strcmp(name, "WM_NAME") == 0 ? xcb_atom_t{XCB_ATOM_WM_NAME} : AtomNamed(c, name);
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      c, xcb_get_property(c, 0, static_cast<xcb_window_t>(window->winId()), atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
      nullptr);
  QByteArray value("<none>");
  if (reply != nullptr && reply->type != XCB_ATOM_NONE)
    value = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
  std::free(reply);
  return value;
}

void WriteFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

}  // namespace

class WindowTitleX11Test : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    if (qGuiApp->nativeInterface<QNativeInterface::QX11Application>() == nullptr)
      QSKIP("not on an X11 display");
  }

  void titleOnTheServer_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("title");
    QTest::newRow("caption") << QByteArray("[Settings]\nFormCaption=Line 3 programmer\n")
                             << QByteArray("Line 3 programmer");
    QTest::newRow("empty caption") << QByteArray("[Settings]\nFormCaption=\n") << QByteArray();
    QTest::newRow("no caption") << QByteArray("[Settings]\n") << QByteArray("KR-70 Boot Loader");
  }

  void titleOnTheServer() {
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, title);
    TestWindow t;
    WriteFile(t.SettingsFileName(), content);
    TForm1 form(t.Setup());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.windowTitle(), QString::fromUtf8(title));
    QCOMPARE(PropertyOf(&form, "_NET_WM_NAME"), title);
    if (title.isEmpty()) QCOMPARE(PropertyOf(&form, "WM_NAME"), QByteArray());

    // Hidden and shown again (a new native window is not made, but the
    // window manager reads the properties again): still the same title.
    form.hide();
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(PropertyOf(&form, "_NET_WM_NAME"), title);
  }
};

QTEST_MAIN(WindowTitleX11Test)
#include "WindowTitleX11Test.moc"
