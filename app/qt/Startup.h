#pragma once

#include <QApplication>
#include <QString>
#include <exception>

#include "app/form/FormSettings.h"

// The application title: the caption of the program's error box.
inline const QString kApplicationTitle = QString::fromUtf8(form::kApplicationTitle.data(), form::kApplicationTitle.size());

// The application object. An exception that escapes an event handler is
// caught here instead of unwinding through Qt, and ends the event loop; the
// start-up then shows it.
class TApplication : public QApplication {
 public:
  TApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

// Keeps the first exception that escaped the event loop's handlers and asks
// every running event loop to end.
void ReportEscapedException(std::exception_ptr escaped);

// The message of the exception kept by ReportEscapedException, if any.
bool TakeEscapedException(QString& message);

// The message that the error box shows for a thrown object: the message of a
// standard exception, an empty text for anything else.
QString MessageOf(std::exception_ptr escaped);

// The whole program: the window and its event loop. Always gives 0.
int RunVireoBootLoader(int argc, char** argv);
