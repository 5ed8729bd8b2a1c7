#pragma once

#include <QString>

class QWidget;
class QWindow;

// Sets the caption of a top-level window as given, an empty one included.
//
// Qt's platform plug-ins never leave a title bar empty: for an empty window
// title they show the application's name instead (X11, Wayland and Windows
// alike). The form's caption is empty on purpose when the settings file says
// FormCaption= with nothing after it, so this keeps the window system's title
// empty too, whenever Qt hands it a title (window creation, a new caption).
void SetWindowCaption(QWidget* window, const QString& caption);

// The system side: gives the window system an empty title for `window`,
// which exists natively. One file per windowing system (X11WindowTitle.cpp);
// where none applies, nothing is done and Qt's fallback stays.
void ClearNativeWindowTitle(QWindow* window);
