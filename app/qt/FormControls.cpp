/*
 * Places child widgets by edge anchors and adds a few small controls to Qt's own. The arithmetic
 * for anchors and pictures belongs to the form library; this code converts Qt's types on the way
 * in and out. A panel stores each child's designed rectangle and computes from it afresh at every
 * resize, so rounding cannot add up.
 */
#include "app/qt/FormControls.h"

#include <QButtonGroup>
#include <QPainter>
#include <QRadioButton>
#include <QResizeEvent>
#include <QVBoxLayout>

QRect AnchoredRect(const QRect& designed, TAnchors anchors, const QSize& designedParent, const QSize& parent) {
  return ToQRect(form::AnchoredRect(ToRect(designed), anchors, ToSize(designedParent), ToSize(parent)));
}

TAnchorPanel::TAnchorPanel(const QSize& designedSize, QWidget* parent) : QFrame(parent), designedSize_(designedSize) {
  resize(designedSize);
}

void TAnchorPanel::Place(QWidget* child, const QRect& designed, TAnchors anchors) {
  child->setParent(this);
  placements_.push_back({child, designed, anchors});
  child->setGeometry(AnchoredRect(designed, anchors, designedSize_, size()));
  // Comes after setGeometry, because FitWidth replaces the designed width and keeps the height
  // just set.
  if (auto* label = qobject_cast<TLabel*>(child)) label->FitWidth();
}

void TAnchorPanel::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  Arrange();
}

void TAnchorPanel::Arrange() {
  for (const Placement& p : placements_) {
    // The QPointer turns null when a child is deleted elsewhere; its entry stays in the list and
    // is skipped.
    if (!p.Control) continue;
    QRect r = AnchoredRect(p.Designed, p.Anchors, designedSize_, size());
    // A label's width belongs to its text, so only its position and height are taken from the
    // anchors.
    if (qobject_cast<TLabel*>(p.Control) != nullptr) r.setWidth(p.Control->width());
    p.Control->setGeometry(r);
  }
}

TLabel::TLabel(const QString& caption, QWidget* parent) : QLabel(caption, parent) {}

void TLabel::SetCaption(const QString& caption) {
  setText(caption);
  FitWidth();
}

void TLabel::FitWidth() { resize(sizeHint().width(), height()); }

TImage::TImage(QWidget* parent) : QWidget(parent) {}

void TImage::SetPicture(const QPixmap& picture) {
  picture_ = picture;
  update();
}

QRect TImage::FittedRect(const QSize& picture, const QRect& area) {
  return ToQRect(form::FittedRect(ToSize(picture), ToRect(area)));
}

void TImage::paintEvent(QPaintEvent*) {
  if (picture_.isNull()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawPixmap(FittedRect(picture_.size(), rect()), picture_);
}

TRadioGroup::TRadioGroup(const QString& caption, const QStringList& items, QWidget* parent)
    : QGroupBox(caption, parent), buttons_(new QButtonGroup(this)) {
  // The items share the group's height evenly, one under the other.
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(8, 2, 8, 2);
  for (int i = 0; i < items.size(); ++i) {
    auto* button = new QRadioButton(items[i], this);
    buttons_->addButton(button, i);
    column->addWidget(button, 1);
  }
  // Moving from item 0 to item 1 toggles both buttons; reacting only to the checked one gives a
  // single Click for the change.
  connect(buttons_, &QButtonGroup::idToggled, this, [this](int, bool checked) {
    if (checked) emit Click();
  });
}

// Gives -1 while no button is checked, since the ids are the item positions from 0.
int TRadioGroup::ItemIndex() const { return buttons_->checkedId(); }

void TRadioGroup::SetItemIndex(int index) {
  if (index == ItemIndex()) return;
  // Checking the button emits Click through the connection made in the constructor. An index
  // without a button, such as -1 or 2 in a group of two, clears the selection instead.
  if (QAbstractButton* button = buttons_->button(index)) {
    button->setChecked(true);
    return;
  }
  // No item: a QButtonGroup never lets its last checked button go by itself.
  QAbstractButton* checked = buttons_->checkedButton();
  if (checked == nullptr) return;
  buttons_->setExclusive(false);
  checked->setChecked(false);
  buttons_->setExclusive(true);
  // The connection ignores a button going off, so Click is emitted by hand, after ItemIndex has
  // become -1.
  emit Click();
}

QStringList TRadioGroup::Items() const {
  QStringList items;
  for (QAbstractButton* button : buttons_->buttons()) items << button->text();
  return items;
}

void TDropDownComboBox::showPopup() {
  // Directly connected slots finish here, before the base class shows the list.
  emit DropDown();
  QComboBox::showPopup();
}
