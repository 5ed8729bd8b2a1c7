/*
 * Runs the window's event loop and turns an escaped exception into an error box. The application's
 * notify catches what a handler throws, the first message is kept in a static slot and the loop is
 * told to end; RunVireoBootLoader then takes the message and shows it.
 */
#include "app/qt/Startup.h"

#include <QMessageBox>
#include <memory>
#include <optional>

#include "app/qt/UnitVireoBootLoader.h"

namespace {

std::optional<QString>& EscapedMessage() {
  static std::optional<QString> message;
  return message;
}

void ShowErrorBox(const QString& message) {
  QMessageBox::critical(nullptr, kApplicationTitle, message);
}

}  // namespace

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    ReportEscapedException(std::current_exception());
    return false;
  }
}

QString MessageOf(std::exception_ptr escaped) {
  try {
    if (escaped) std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
  }
  return {};
}

void ReportEscapedException(std::exception_ptr escaped) {
  // A later exception, thrown while the loops are ending, does not replace the first message.
  if (!EscapedMessage()) EscapedMessage() = MessageOf(escaped);
  QCoreApplication::exit(0);
}

bool TakeEscapedException(QString& message) {
  if (!EscapedMessage()) return false;
  message = *EscapedMessage();
  EscapedMessage().reset();
  return true;
}

int RunVireoBootLoader(int argc, char** argv) {
  // Declared outside the try block so that the application still exists when the handler shows its
  // box.
  std::unique_ptr<TApplication> application;
  try {
    application = std::make_unique<TApplication>(argc, argv);
    TForm1 form;
    Form1 = &form;
    form.show();
    TApplication::exec();
    Form1 = nullptr;
    QString message;
    if (TakeEscapedException(message)) ShowErrorBox(message);
  } catch (...) {
    // Unwinding has already destroyed the form, so the global pointer must not keep its address.
    Form1 = nullptr;
    // A message box needs an application object; if creating that failed, the program ends without
    // one.
    if (application) ShowErrorBox(MessageOf(std::current_exception()));
  }
  return 0;
}
