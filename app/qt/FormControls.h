#pragma once

#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QStringList>
#include <QWidget>
#include <vector>

#include "app/form/FormLayout.h"

class QButtonGroup;

// The few form controls that Qt has no direct counterpart for: the window is
// laid out at fixed places with edge anchors, as it was designed at 96 dpi.

// Anchors as the form's table gives them (app/form/FormLayout.h).
using form::TAnchors;
using form::akLeft;
using form::akTop;
using form::akRight;
using form::akBottom;
using form::kDefaultAnchors;

// Qt's rectangles and sizes, and the table's.
inline QRect ToQRect(const form::TRect& r) { return {r.Left, r.Top, r.Width, r.Height}; }
inline form::TRect ToRect(const QRect& r) { return {r.x(), r.y(), r.width(), r.height()}; }
inline QSize ToQSize(const form::TSize& s) { return {s.Width, s.Height}; }
inline form::TSize ToSize(const QSize& s) { return {s.width(), s.height()}; }

// Where a control designed at `designed` in a parent of `designedParent`
// goes in a parent of `parent`.
QRect AnchoredRect(const QRect& designed, TAnchors anchors, const QSize& designedParent, const QSize& parent);

// A panel whose children sit at their designed places and follow their anchors.
class TAnchorPanel : public QFrame {
  Q_OBJECT
 public:
  TAnchorPanel(const QSize& designedSize, QWidget* parent);
  // Places `child` (made a child of this panel) at `designed` with `anchors`.
  void Place(QWidget* child, const QRect& designed, TAnchors anchors = kDefaultAnchors);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Placement {
    QPointer<QWidget> Control;
    QRect Designed;
    TAnchors Anchors;
  };
  void Arrange();
  QSize designedSize_;
  std::vector<Placement> placements_;
};

// A label as wide as its text (the form's labels size themselves to their
// caption; only their place and height are designed).
class TLabel : public QLabel {
  Q_OBJECT
 public:
  explicit TLabel(const QString& caption, QWidget* parent = nullptr);
  void SetCaption(const QString& caption);
  void FitWidth();
};

// A picture shown centred and scaled to fit its control, keeping its proportions.
class TImage : public QWidget {
  Q_OBJECT
 public:
  explicit TImage(QWidget* parent = nullptr);
  void SetPicture(const QPixmap& picture);
  const QPixmap& Picture() const { return picture_; }
  // The part of `area` that a picture of `picture` size is drawn into.
  static QRect FittedRect(const QSize& picture, const QRect& area);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap picture_;
};

// A group of radio buttons with one selected item, as one control.
class TRadioGroup : public QGroupBox {
  Q_OBJECT
 public:
  TRadioGroup(const QString& caption, const QStringList& items, QWidget* parent = nullptr);
  int ItemIndex() const;
  // Selects an item, or none for -1; a change emits Click like the user's.
  void SetItemIndex(int index);
  QStringList Items() const;

 signals:
  // Another item was selected.
  void Click();

 private:
  QButtonGroup* buttons_;
};

// A combo box that announces when its list is about to open, so that the
// list can be refilled first.
class TDropDownComboBox : public QComboBox {
  Q_OBJECT
 public:
  using QComboBox::QComboBox;
  void showPopup() override;

 signals:
  void DropDown();
};
