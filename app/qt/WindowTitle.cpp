#include "app/qt/WindowTitle.h"

#include <QEvent>
#include <QWidget>
#include <QWindow>

namespace {

// Watches the window for the moments Qt gives the window system a title: its
// native window is created (shown), its native window changes, or its caption
// is set again.
class EmptyTitleKeeper final : public QObject {
 public:
  static constexpr const char* kName = "EmptyTitleKeeper";

  explicit EmptyTitleKeeper(QWidget* window) : QObject(window), window_(window) {
    setObjectName(QString::fromLatin1(kName));
    window->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_) {
      switch (event->type()) {
        case QEvent::Show:
        case QEvent::WinIdChange:
        case QEvent::WindowTitleChange:
          Apply();
          break;
        default:
          break;
      }
    }
    return false;
  }

  void Apply() {
    if (!window_->windowTitle().isEmpty() || !window_->testAttribute(Qt::WA_WState_Created)) return;
    if (QWindow* handle = window_->windowHandle(); handle != nullptr && handle->handle() != nullptr)
      ClearNativeWindowTitle(handle);
  }

 private:
  QWidget* window_;
};

}  // namespace

void SetWindowCaption(QWidget* window, const QString& caption) {
  if (window->findChild<QObject*>(QString::fromLatin1(EmptyTitleKeeper::kName), Qt::FindDirectChildrenOnly) == nullptr)
    new EmptyTitleKeeper(window);
  window->setWindowTitle(caption);
}
