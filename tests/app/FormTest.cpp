// The window as it is built: its controls, their places and anchors, the
// programming device pictures, the caption from the settings file, the port
// list and the open-file dialog it shows for the commands.
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "app/qt/FormControls.h"
#include "app/qt/OpenFileDialog.h"
#include "app/qt/SettingsFile.h"
#include "tests/app/WindowTestSupport.h"

namespace {

// Tries one Qt base class after another, so the form's own TLabel or combo box subclasses are
// caught by their base. A control of none of these kinds gives an empty string: that is why the
// rows for Memo and ProgressBar1 expect "".
QString TextOf(QWidget* w) {
  if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
  if (auto* button = qobject_cast<QPushButton*>(w)) return button->text();
  if (auto* group = qobject_cast<QGroupBox*>(w)) return group->title();
  if (auto* combo = qobject_cast<QComboBox*>(w)) return combo->currentText();
  return {};
}

// Replaces the whole file and closes it when f goes out of scope, so the bytes are on disk before
// the caller builds its window. A failing QVERIFY is recorded as a failure but returns only from
// this helper: the calling test goes on.
void WriteFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

}  // namespace

// Qt Test runs the private slots in the order they are declared, and a slot named with _data fills
// the table for the slot of the same name, which then runs once per row. Tests that build a window
// make their own TestWindow first and the form after it, so that the form is destroyed before the
// data it was set up with.
class FormTest : public QObject {
  Q_OBJECT

 private slots:
  void controls_data();
  void controls();
  void anchorsFollowResize_data();
  void anchorsFollowResize();
  void minimumSizeKeepsEveryControlReachable();
  void tabOrder();
  void opensAtItsDesignedPlace_data();
  void opensAtItsDesignedPlace();
  void comboBoxesAndLog();

  void programmerChoice_data();
  void programmerChoice();
  void picturesAreTheDevicesScaledToFit();
  void iconHasSixteenAndTwoColourImages();

  void captionFromSettingsFile_data();
  void captionFromSettingsFile();
  void settingsFileIsNeverWritten();
  void lineTimeCheckFromSettingsFile_data();
  void lineTimeCheckFromSettingsFile();
  void settingsThatCannotBeReadOrAreGivenTwiceAreSaid_data();
  void settingsThatCannotBeReadOrAreGivenTwiceAreSaid();
  void settingsFileNameBesideExecutable_data();
  void settingsFileNameBesideExecutable();

  void portListAtStartAndOnDropDown();
  void emptyPortListLeavesBoxEmpty();
  void typedPortNameKeepsItsCase_data();
  void typedPortNameKeepsItsCase();
  void portListFromDeviceTree();
  void pinsOfTheSettingsFile();

  void qtNameFilters_data();
  void qtNameFilters();
  void openDialogIsSetUpAsAsked();
};

// Places are relative to the control's parent. The two pictures therefore start at (1, 1) of
// PanelProgrammerImage, and their 179 x 106 leaves one pixel on each side of its 181 x 108.
void FormTest::controls_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("className");
  QTest::addColumn<QString>("text");
  QTest::addColumn<QRect>("place");
  QTest::addColumn<QString>("toolTip");

  // For the three label rows only the top left corner and the height are compared; the width given
  // here is the designed one and has no effect on the result.
  QTest::newRow("LabelPort") << "LabelPort" << "TLabel" << "Port:" << QRect(8, 4, 22, 13) << "";
  QTest::newRow("Label1") << "Label1" << "TLabel" << "Messages:" << QRect(8, 200, 51, 13) << "";
  // The text belongs to the device chosen at the start, the second one, and not to ComboBoxSpeed,
  // which starts at 9600.
  QTest::newRow("LabelBaudrate") << "LabelBaudrate" << "TLabel" << "Speed: 115200" << QRect(112, 4, 73, 13) << "";
  QTest::newRow("ButtonFlash") << "ButtonFlash" << "QPushButton" << "Upgrade" << QRect(240, 24, 122, 25) << "";
  QTest::newRow("Memo") << "Memo" << "QPlainTextEdit" << "" << QRect(8, 216, 354, 182) << "";
  QTest::newRow("ComboBoxPort") << "ComboBoxPort" << "TDropDownComboBox" << "" << QRect(8, 20, 97, 21)
                                << "Port komunikacyjny";
  QTest::newRow("ComboBoxSpeed") << "ComboBoxSpeed" << "QComboBox" << "9600" << QRect(112, 20, 89, 21)
                                 << QStringLiteral("Szybkość transmisji");
  QTest::newRow("RadioGroupProgrammerType") << "RadioGroupProgrammerType" << "TRadioGroup" << "Programming device:"
                                            << QRect(8, 48, 352, 121) << "";
  QTest::newRow("PanelProgrammerImage") << "PanelProgrammerImage" << "TAnchorPanel" << "" << QRect(175, 57, 181, 108)
                                        << "";
  QTest::newRow("ImageProgrammerImage0") << "ImageProgrammerImage0" << "TImage" << "" << QRect(1, 1, 179, 106) << "";
  QTest::newRow("ImageProgrammerImage1") << "ImageProgrammerImage1" << "TImage" << "" << QRect(1, 1, 179, 106) << "";
  QTest::newRow("ProgressBar1") << "ProgressBar1" << "QProgressBar" << "" << QRect(8, 176, 361, 17) << "";
  QTest::newRow("Button1") << "Button1" << "QPushButton" << "Send fonts" << QRect(240, 0, 121, 25) << "";
}

// Builds a fresh window for each row and looks the control up by its object name, so renaming a
// control in the form needs the same change in the table.
void FormTest::controls() {
  QFETCH(QString, name);
  QFETCH(QString, className);
  QFETCH(QString, text);
  QFETCH(QRect, place);
  QFETCH(QString, toolTip);

  TestWindow t;
  TForm1 form(t.Setup());
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));

  QCOMPARE(form.objectName(), QStringLiteral("Form1"));
  QCOMPARE(form.size(), QSize(364, 404));
  QCOMPARE(form.Panel->geometry(), QRect(0, 0, 364, 404));

  auto* control = form.findChild<QWidget*>(name);
  // Ends the row here when the name is not found; the lines below dereference the pointer.
  QVERIFY2(control != nullptr, qPrintable(name));
  // The meta-object gives the class the control was really made as, so a plain QLabel in place of
  // a TLabel fails here. A subclass without Q_OBJECT would report its base's name.
  QCOMPARE(QString(control->metaObject()->className()), className);
  QCOMPARE(TextOf(control), text);
  if (qobject_cast<TLabel*>(control) != nullptr) {
    // Labels keep their designed place and height and are as wide as their text.
    QCOMPARE(control->pos(), place.topLeft());
    QCOMPARE(control->height(), place.height());
    // The width is taken from the label's own size hint, as it depends on the font of the machine
    // the test runs on.
    QCOMPARE(control->width(), control->sizeHint().width());
  } else {
    QCOMPARE(control->geometry(), place);
  }
  QCOMPARE(control->toolTip(), toolTip);
  // Every control sits on Panel (the pictures on PanelProgrammerImage, which does).
  QVERIFY(form.Panel->isAncestorOf(control));
}

// Each expected place is the designed one with the growth applied by anchor. A right anchor
// without a left one moves the control (ButtonFlash: 240 + 100 = 340), left and right together
// widen it (the radio group: 352 + 100 = 452), and top and bottom together heighten it (Memo: 182
// + 60 = 242).
void FormTest::anchorsFollowResize_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QRect>("place");

  // The window grows by 100 x 60 from its designed 364 x 404.
  QTest::newRow("not anchored") << "ComboBoxSpeed" << QRect(112, 20, 89, 21);
  QTest::newRow("not anchored: the progress bar") << "ProgressBar1" << QRect(8, 176, 361, 17);
  QTest::newRow("not anchored: Send fonts") << "Button1" << QRect(240, 0, 121, 25);
  QTest::newRow("top right: Upgrade moves") << "ButtonFlash" << QRect(340, 24, 122, 25);
  QTest::newRow("top right: picture panel moves") << "PanelProgrammerImage" << QRect(275, 57, 181, 108);
  QTest::newRow("left top right: radio group widens") << "RadioGroupProgrammerType" << QRect(8, 48, 452, 121);
  QTest::newRow("all four: the log grows") << "Memo" << QRect(8, 216, 454, 242);
  // The coordinates are those inside the picture panel. The panel moves but keeps its size, so the
  // picture's own geometry stays the same.
  QTest::newRow("picture fills its panel") << "ImageProgrammerImage1" << QRect(1, 1, 179, 106);
}

void FormTest::anchorsFollowResize() {
  QFETCH(QString, name);
  QFETCH(QRect, place);
  TestWindow t;
  TForm1 form(t.Setup());
  form.show();
  // 364 + 100 by 404 + 60, the growth the table's places are worked out for.
  form.resize(464, 464);
  // The result of findChild is used without a check, so each name in the table has to be the
  // object name of an existing control.
  QCOMPARE(form.findChild<QWidget*>(name)->geometry(), place);
  // Back to the designed size, back to the designed places.
  form.resize(364, 404);
  QCOMPARE(form.findChild<QWidget*>(QStringLiteral("Memo"))->geometry(), QRect(8, 216, 354, 182));
}

// The minimum is a client size: the 380 x 320 outer size less the window frame. 380 - 2 * 8 gives
// the width of 364.
void FormTest::minimumSizeKeepsEveryControlReachable() {
  TestWindow t;
  TForm1 form(t.Setup());
  // 380 x 320 outside, with the 8-pixel borders and the caption bar of the
  // desktop the form was drawn on.
  QCOMPARE(form.minimumSize(), QSize(364, 281));
  form.show();
  // QWidget limits a requested size to the minimum size, so this asks for less than is allowed on
  // purpose.
  form.resize(100, 100);
  // The height has dropped by 404 - 281 = 123, and Memo, anchored at top and bottom, takes all of
  // it: 182 - 123 = 59.
  QCOMPARE(form.size(), QSize(364, 281));
  // The log keeps a positive height below its label.
  QCOMPARE(form.Memo->geometry(), QRect(8, 216, 354, 59));
}

// The rows count with the outer size, 380 x 443: on the 800 x 600 screen the place becomes 800 -
// 380 = 420 and 600 - 443 = 157.
void FormTest::opensAtItsDesignedPlace_data() {
  QTest::addColumn<QRect>("screen");
  QTest::addColumn<QPoint>("place");
  QTest::newRow("large screen: as designed") << QRect(0, 0, 1920, 1080) << QPoint(739, 249);
  QTest::newRow("800 x 600: moved in") << QRect(0, 0, 800, 600) << QPoint(420, 157);
  // Left of this screen's edge, x is raised from 739 to 1920. 249 already lies between the top at
  // 30 and the last y that fits, so it is kept.
  QTest::newRow("second screen, panel on top") << QRect(1920, 30, 1280, 994) << QPoint(1920, 249);
  // When the window does not fit, the top left corner wins: 300 - 380 would be negative, and the
  // place stays at the screen's origin so that the caption can be reached.
  QTest::newRow("smaller than the window") << QRect(0, 0, 300, 200) << QPoint(0, 0);
}

// DesignedWindowPlace works from the rectangle alone, so screens of any size can be tried without
// a window or a real monitor.
void FormTest::opensAtItsDesignedPlace() {
  QFETCH(QRect, screen);
  QFETCH(QPoint, place);
  QCOMPARE(DesignedWindowPlace(screen), place);
}

void FormTest::tabOrder() {
  TestWindow t;
  TForm1 form(t.Setup());
  // The list is in the expected order and also serves as the filter for the walk below; a new
  // control in the tab order has to be added at its right place.
  const QList<QWidget*> expected = {form.ButtonFlash, form.Memo, form.ComboBoxPort, form.ComboBoxSpeed,
                                    form.RadioGroupProgrammerType, form.PanelProgrammerImage, form.ProgressBar1,
                                    form.Button1};
  // Walk the focus chain once around, keeping the named controls (the radio
  // group's buttons and the combo box's line edit are parts of their controls).
  QList<QWidget*> order;
  // The focus chain is a ring that also holds widgets which take no focus, so a panel can be found
  // in it.
  QWidget* w = form.ButtonFlash;
  // The check stands at the end because the walk starts on the very widget that ends it; a check
  // at the top would never enter the loop.
  do {
    if (expected.contains(w) && !order.contains(w)) order << w;
    w = w->nextInFocusChain();
  } while (w != form.ButtonFlash);
  QCOMPARE(order, expected);
}

void FormTest::comboBoxesAndLog() {
  TestWindow t;
  TForm1 form(t.Setup());
  QVERIFY(form.ComboBoxPort->isEditable());
  QCOMPARE(form.ComboBoxPort->maxVisibleItems(), 16);
  QVERIFY(!form.ComboBoxSpeed->isEditable());
  QCOMPARE(form.ComboBoxSpeed->count(), 2);
  QCOMPARE(form.ComboBoxSpeed->itemText(0), QStringLiteral("9600"));
  QCOMPARE(form.ComboBoxSpeed->itemText(1), QStringLiteral("115200"));
  QCOMPARE(form.ComboBoxSpeed->currentIndex(), 0);
  // SpeedText gives the entry as the std::string the commands work with; it has to follow the
  // box's current text.
  QCOMPARE(form.SpeedText(), std::string("9600"));

  QVERIFY(form.Memo->isReadOnly());
  QCOMPARE(form.Memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  // Read-only must not mean untouchable: the user has to be able to select log lines by mouse and
  // keyboard to copy them.
  QVERIFY(form.Memo->textInteractionFlags() & Qt::TextSelectableByMouse);
  QVERIFY(form.Memo->textInteractionFlags() & Qt::TextSelectableByKeyboard);
  form.AppendLog("Reading file...");
  // The text is UTF-8 in a std::string; the comparison below fails if AppendLog reads it in
  // another encoding. It also shows that each call starts a line of its own and leaves no empty
  // line at the end.
  form.AppendLog("1: próba");
  QCOMPARE(form.Memo->toPlainText(), QStringLiteral("Reading file...\n1: próba"));

  QCOMPARE(form.ProgressBar1->minimum(), 0);
  QCOMPARE(form.ProgressBar1->maximum(), 100);
  QCOMPARE(form.ProgressBar1->value(), 0);
  // The maximum is set before the position, since QProgressBar ignores a value outside its current
  // range.
  form.SetProgressMax(3);
  form.SetProgressPosition(2);
  QCOMPARE(form.ProgressBar1->maximum(), 3);
  QCOMPARE(form.ProgressBar1->value(), 2);
  // An empty region: an empty bar, not Qt's busy indicator of a 0..0 range.
  form.SetProgressMax(0);
  // Position 0 must be accepted after a maximum of 0, which is what a region without pages leads
  // to. The range has to stay non-empty for the bar to show as empty.
  form.SetProgressPosition(0);
  QVERIFY(form.ProgressBar1->maximum() > form.ProgressBar1->minimum());
  QCOMPARE(form.ProgressBar1->value(), 0);
}

// The label and the confirmation do not go together: with nothing chosen (-1) the label reads
// 115200 as for the second device, but WithConfirmation is false. Only index 0 gives 9600, and
// only index 1 gives confirmation.
void FormTest::programmerChoice_data() {
  QTest::addColumn<int>("index");
  QTest::addColumn<bool>("picture0");
  QTest::addColumn<bool>("picture1");
  QTest::addColumn<QString>("label");
  QTest::addColumn<bool>("confirmed");

  QTest::newRow("LIRA-17") << 0 << true << false << "Speed: 9600" << false;
  QTest::newRow("RS-485/RS232") << 1 << false << true << "Speed: 115200" << true;
  QTest::newRow("none") << -1 << false << false << "Speed: 115200" << false;
}

// Checks that one change of the choice reaches the pictures, the label and WithConfirmation,
// whether it comes from a click or from SetItemIndex. The form has to be shown, since isVisible is
// false for children of a hidden window.
void FormTest::programmerChoice() {
  QFETCH(int, index);
  QFETCH(bool, picture0);
  QFETCH(bool, picture1);
  QFETCH(QString, label);
  QFETCH(bool, confirmed);

  TestWindow t;
  TForm1 form(t.Setup());
  form.show();
  // As designed: the converter chosen, its picture shown.
  QCOMPARE(form.RadioGroupProgrammerType->Items(), QStringList({"LIRA-17", "RS-485/RS232"}));
  QCOMPARE(form.RadioGroupProgrammerType->ItemIndex(), 1);
  QVERIFY(!form.ImageProgrammerImage0->isVisible());
  QVERIFY(form.ImageProgrammerImage1->isVisible());
  // The array is indexed by the radio group's item index, so its order has to match the order of
  // Items().
  QCOMPARE(form.ProgrammerImages[0], form.ImageProgrammerImage0);
  QCOMPARE(form.ProgrammerImages[1], form.ImageProgrammerImage1);

  // Set away from its default of 9600 first, so that the last check can tell an untouched box from
  // one the choice has reset. In the LIRA-17 row the label says 9600 while the box still says
  // 115200.
  form.ComboBoxSpeed->setCurrentIndex(1);
  if (index == 0) {
    // The user's click, through the radio button itself.
    auto buttons = form.RadioGroupProgrammerType->findChildren<QRadioButton*>();
    // A radio button reacts only on its indicator and its text, not on its whole width. Six pixels
    // from the left at half height lands on the indicator, where the centre of a wide button could
    // miss.
    QTest::mouseClick(buttons[0], Qt::LeftButton, {}, QPoint(6, buttons[0]->height() / 2));
  } else {
    // The window starts with index 1, so setting 1 directly would change nothing. Going through 0
    // first makes every row a real change.
    form.RadioGroupProgrammerType->SetItemIndex(0);
    form.RadioGroupProgrammerType->SetItemIndex(index);
  }
  QCOMPARE(form.RadioGroupProgrammerType->ItemIndex(), index);
  QCOMPARE(form.ImageProgrammerImage0->isVisible(), picture0);
  QCOMPARE(form.ImageProgrammerImage1->isVisible(), picture1);
  QCOMPARE(form.LabelBaudrate->text(), label);
  // The label has to be resized with its text; "Speed: 9600" is shorter than the text it starts
  // with.
  QCOMPARE(form.LabelBaudrate->width(), form.LabelBaudrate->sizeHint().width());
  QCOMPARE(form.WithConfirmation(), confirmed);
  // The label only informs: the start speed stays the user's.
  QCOMPARE(form.ComboBoxSpeed->currentText(), QStringLiteral("115200"));
}

// Checks the stored pictures, the fitting arithmetic and then the painted result. FittedRect
// scales by the smaller of the two ratios and centres the rest: 40 x 10 in a 100 x 100 area at (5,
// 5) grows 2.5 times to 100 x 25, and the 75 rows left over put it at 5 + 37 = 42.
void FormTest::picturesAreTheDevicesScaledToFit() {
  TestWindow t;
  TForm1 form(t.Setup());
  QCOMPARE(form.ImageProgrammerImage0->Picture().size(), QSize(320, 240));
  QCOMPARE(form.ImageProgrammerImage1->Picture().size(), QSize(320, 285));
  // Reads the format through the image reader, so the resource has to be built in and Qt's JPEG
  // support present.
  QCOMPARE(QImageReader(QStringLiteral(":/vireo/programmer-lira17.jpg")).format(), QByteArray("jpeg"));
  QCOMPARE(QImageReader(QStringLiteral(":/vireo/programmer-rs485.jpg")).format(), QByteArray("jpeg"));

  // In the 179 x 106 picture area both are limited by its height and centred across.
  const QRect area(0, 0, 179, 106);
  // 106 / 240 is smaller than 179 / 320 and sets the scale: 320 * 106 / 240 is 141, and (179 -
  // 141) / 2 = 19 is the left margin.
  QCOMPARE(TImage::FittedRect({320, 240}, area), QRect(19, 0, 141, 106));
  // The same with a taller picture: 320 * 106 / 285 is 119, and (179 - 119) / 2 = 30.
  QCOMPARE(TImage::FittedRect({320, 285}, area), QRect(30, 0, 119, 106));
  // Small pictures are enlarged, keeping their proportions.
  QCOMPARE(TImage::FittedRect({40, 10}, QRect(5, 5, 100, 100)), QRect(5, 42, 100, 25));
  // A picture without a size gives an empty rectangle; its ratio must not be computed, as that
  // would divide by zero.
  QCOMPARE(TImage::FittedRect({0, 0}, area), QRect());

  // What the window shows: white around the picture, the picture in its middle.
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  // The second device's picture is showing. In the panel it starts at x = 1 + 30 = 31 and is 119
  // wide, so x = 10 is in the white margin and x = 90 is in the picture's middle. The coordinates
  // are device pixels and hold at a display scale of 1.
  const QImage shot = form.PanelProgrammerImage->grab().toImage();
  QCOMPARE(shot.pixelColor(10, 54), QColor(Qt::white));
  // Relies on the picture not being white at this point; another picture may need another point.
  QVERIFY(shot.pixelColor(90, 60) != QColor(Qt::white));
}

// Reads the raw directory first and the decoded images after it, because a decoder converts
// colours and would hide how the images are stored.
void FormTest::iconHasSixteenAndTwoColourImages() {
  TestWindow t;
  TForm1 form(t.Setup());
  QVERIFY(!form.windowIcon().isNull());

  // The icon directory: two 32 x 32 images, 16 colours in 4 bits and 2 colours in 1 bit.
  QFile file(QStringLiteral(":/vireo/vireo.ico"));
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QByteArray ico = file.readAll();
  // at() returns a char, which may be signed; without the cast a byte from 0x80 up would turn
  // negative and spoil u16 as well.
  auto u8 = [&](int at) { return static_cast<unsigned char>(ico.at(at)); };
  // The icon's numbers are little-endian: the low byte comes first.
  auto u16 = [&](int at) { return u8(at) | (u8(at + 1) << 8); };
  QCOMPARE(u16(2), 1);  // an icon, not a cursor
  QCOMPARE(u16(4), 2);
  struct Entry {
    int width, height, colours, bits;
  };
  const Entry expected[] = {{32, 32, 16, 4}, {32, 32, 2, 1}};
  for (int i = 0; i < 2; ++i) {
    // The entries follow a header of 6 bytes and take 16 bytes each, so they start at 6 and 22.
    // Width, height and colour count are single bytes at the start, and the bits per pixel are a
    // 16-bit number 6 bytes in.
    const int at = 6 + 16 * i;
    QCOMPARE(u8(at), expected[i].width);
    QCOMPARE(u8(at + 1), expected[i].height);
    QCOMPARE(u8(at + 2), expected[i].colours);
    QCOMPARE(u16(at + 6), expected[i].bits);
  }

  // Both images decode, and use no more colours than they claim.
  QImageReader reader(QStringLiteral(":/vireo/vireo.ico"));
  QCOMPARE(reader.imageCount(), 2);
  for (int i = 0; i < 2; ++i) {
    QVERIFY(reader.jumpToImage(i));
    // One common format lets pixels of both palette images be compared as plain colour values.
    const QImage image = reader.read().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(image.size(), QSize(32, 32));
    // Transparent pixels are left out below: they show no colour of the icon, yet their stored
    // value would count as one more.
    QSet<QRgb> colours;
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x)
        if (qAlpha(image.pixel(x, y)) != 0) colours.insert(image.pixel(x, y));
    // The lower bound, 8 for the first image and 1 for the second, catches a two-colour image
    // stored in the 16-colour place, which the upper bound alone would let through.
    QVERIFY(colours.size() >= expected[i].colours / 2);
    QVERIFY(colours.size() <= expected[i].colours);
  }
}

void FormTest::captionFromSettingsFile_data() {
  QTest::addColumn<bool>("writeFile");
  QTest::addColumn<QByteArray>("content");
  QTest::addColumn<QString>("caption");

  // The built-in caption, used whenever the file, the section or the key is missing.
  QTest::newRow("no file") << false << QByteArray() << "KR-70 Boot Loader";
  QTest::newRow("caption") << true << QByteArray("[Settings]\nFormCaption=Line 3 programmer\n") << "Line 3 programmer";
  // A key that is there with nothing after the equals sign counts as given: the caption becomes
  // empty and not the built-in one.
  QTest::newRow("empty value") << true << QByteArray("[Settings]\nFormCaption=\n") << "";
  QTest::newRow("other section") << true << QByteArray("[Other]\nFormCaption=Nope\n") << "KR-70 Boot Loader";
  QTest::newRow("other key") << true << QByteArray("[Settings]\nCaption=Nope\n") << "KR-70 Boot Loader";
  // QSettings would read a value with a comma as a list; here the whole rest of the line is the
  // caption.
  QTest::newRow("comma in the caption") << true << QByteArray("[Settings]\nFormCaption=Line 3, bench 2\n")
                                        << "Line 3, bench 2";
  // The letters a and d are written as \x61 and \x64 because they are hex digits: written plainly
  // after \x82 they would be taken into that escape.
  QTest::newRow("UTF-8 and a comment") << true
                                       << QByteArray("; bench 7\n[Settings]\nFormCaption=Stanowisko \xc5\x82\x61\x64owania\n")
                                       << QStringLiteral("Stanowisko ładowania");
  // Read as Windows reads it: no escapes, ';' inside a value is text, names
  // in any case.
  QTest::newRow("backslashes and a semicolon") << true
                                               << QByteArray("[settings]\nformcaption = C:\\tmp\\new bench; 2 \n")
                                               << "C:\\tmp\\new bench; 2";
  // The length is given because the bytes begin with a zero, at which a plain string literal would
  // end: 3 + 7 + 1 = 11.
  QTest::newRow("not an INI file") << true << QByteArray("\x00\x01\x02garbage\xff", 11) << "KR-70 Boot Loader";
}

void FormTest::captionFromSettingsFile() {
  QFETCH(bool, writeFile);
  QFETCH(QByteArray, content);
  QFETCH(QString, caption);
  TestWindow t;
  // Written before the form is built, since the form reads its settings while it is constructed.
  if (writeFile) WriteFile(t.SettingsFileName(), content);
  TForm1 form(t.Setup());
  QCOMPARE(form.windowTitle(), caption);
}

// Covers both cases: a missing file is not created, and an existing one keeps its bytes. The inner
// blocks destroy the form before each check, so a write on closing would be noticed too.
void FormTest::settingsFileIsNeverWritten() {
  TestWindow t;
  {
    TForm1 form(t.Setup());
    form.show();
  }
  QVERIFY(!QFileInfo::exists(t.SettingsFileName()));

  // Carriage returns and an empty section are details that a program saving the file again would
  // be likely to change. The file is read back in binary for the same reason.
  const QByteArray content("[Settings]\r\nFormCaption=Bench\r\n[Ports]\r\n");
  WriteFile(t.SettingsFileName(), content);
  {
    TForm1 form(t.Setup());
    QCOMPARE(form.windowTitle(), QStringLiteral("Bench"));
  }
  QFile f(t.SettingsFileName());
  QVERIFY(f.open(QIODevice::ReadOnly));
  QCOMPARE(f.readAll(), content);
}

// [Ports] LineTimeCheck sets the window's port; a wrong value leaves auto
// with a line in the log, and the window opens as usual.
void FormTest::lineTimeCheckFromSettingsFile_data() {
  QTest::addColumn<QByteArray>("content");
  QTest::addColumn<int>("check");
  QTest::addColumn<QString>("log");
  // The enum goes through the table as an int, which needs no registration with Qt's type system.
  const int automatic = static_cast<int>(vireo::LineTimeCheck::Auto);
  QTest::newRow("no key") << QByteArray("[Settings]\nFormCaption=Bench\n") << automatic << "";
  QTest::newRow("on") << QByteArray("[Ports]\nLineTimeCheck=on\n") << static_cast<int>(vireo::LineTimeCheck::On) << "";
  QTest::newRow("OFF, names in any case") << QByteArray("[ports]\nlinetimecheck = OFF\n")
                                          << static_cast<int>(vireo::LineTimeCheck::Off) << "";
  // The key shares its section with the port pins; neither may be taken for the other.
  QTest::newRow("beside the pins") << QByteArray("[Ports]\nCOM9=/dev/null\nLineTimeCheck=auto\n") << automatic << "";
  QTest::newRow("wrong value") << QByteArray("[Ports]\nLineTimeCheck=always\n") << automatic
                               << "Settings: [Ports] LineTimeCheck=always in %1 is not auto, on or off; auto is used.";
}

void FormTest::lineTimeCheckFromSettingsFile() {
  QFETCH(QByteArray, content);
  QFETCH(int, check);
  QFETCH(QString, log);
  TestWindow t;
  WriteFile(t.SettingsFileName(), content);
  TForm1 form(t.Setup());
  QCOMPARE(static_cast<int>(form.ComSocket.LineTimeCheckSetting), check);
  // The path is filled in only when a line is expected: arg() on a text without a place marker
  // prints a warning. An empty log means that a good setting is taken silently.
  QCOMPARE(form.Memo->toPlainText(), log.isEmpty() ? QString() : log.arg(t.SettingsFileName()));
  // Shows that the rest of the file is still read, and that a wrong LineTimeCheck does not disturb
  // the caption.
  QCOMPARE(form.windowTitle(), content.contains("FormCaption") ? QStringLiteral("Bench") : QStringLiteral("KR-70 Boot Loader"));
}

// A key given twice is said with the line that holds (the later one); a
// settings file that is there but cannot be read is said at once (a FIFO is
// not waited on), and the window sends no file until it is mended.
void FormTest::settingsThatCannotBeReadOrAreGivenTwiceAreSaid_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("log");
  QTest::addColumn<QString>("caption");
  // The second section header is spelled "[ settings ]" in the file: blanks and case do not make
  // it another section, so both keys count as the same one. Lines are counted from 1 over the
  // whole file.
  QTest::newRow("key given twice")
      << "text" << "Settings: [Settings] FormCaption is given twice in %1 (lines 2 and 5): the one on line 5 holds."
      << "Bench";
  // The text is completed in two steps. The arg() call with two arguments replaces both markers in
  // one pass, so passing "%1" for the path keeps that marker for the test, which knows the path,
  // while %2 becomes the reason.
  const QString refused = "Settings: the settings file %1 cannot be read (%2); no file is sent until the settings are "
                          "mended.";
  QTest::newRow("a folder") << "folder" << refused.arg("%1", "a folder, not a plain file") << "KR-70 Boot Loader";
  QTest::newRow("a FIFO") << "fifo" << refused.arg("%1", "a FIFO, not a plain file") << "KR-70 Boot Loader";
  QTest::newRow("a link to nothing") << "link" << refused.arg("%1", "a link to nothing") << "KR-70 Boot Loader";
}

// Puts a different kind of object at the settings path for each row; just one of the four lines
// below acts in a row.
void FormTest::settingsThatCannotBeReadOrAreGivenTwiceAreSaid() {
  QFETCH(QString, kind);
  QFETCH(QString, log);
  QFETCH(QString, caption);
  TestWindow t;
  // mkfifo and symlink take the name as bytes in the file system's encoding and not as a QString.
  const QByteArray path = QFile::encodeName(t.SettingsFileName());
  if (kind == "text") WriteFile(t.SettingsFileName(), "[Settings]\nFormCaption=One\n[Ports]\n[ settings ]\nFormCaption=Bench\n");
  if (kind == "folder") QVERIFY(QDir().mkdir(t.SettingsFileName()));
  // Nobody writes to this FIFO, so an ordinary open for reading would block for ever: that the
  // constructor returns at all is part of the test.
  if (kind == "fifo") QCOMPARE(::mkfifo(path.constData(), 0600), 0);
  // The target is relative to the link's own folder and does not exist. A plain check for
  // existence would see no file here, yet this must be reported, unlike a settings file that is
  // really absent.
  if (kind == "link") QCOMPARE(::symlink("gone.ini", path.constData()), 0);
  TForm1 form(t.Setup());
  QCOMPARE(form.Memo->toPlainText(), log.arg(t.SettingsFileName()));
  QCOMPARE(form.windowTitle(), caption);
}

// The extension is looked for only after the last slash, and only the part after the last dot is
// replaced. Otherwise "/opt/v1.2/VireoBootLoader" would lose part of its folder name.
void FormTest::settingsFileNameBesideExecutable_data() {
  QTest::addColumn<QString>("executable");
  QTest::addColumn<QString>("settings");
  QTest::newRow("no extension") << "/usr/bin/VireoBootLoader" << "/usr/bin/VireoBootLoader.ini";
  QTest::newRow("an extension") << "/opt/vireo/VireoBootLoader.exe" << "/opt/vireo/VireoBootLoader.ini";
  QTest::newRow("last extension only") << "/opt/v/vireo.boot.bin" << "/opt/v/vireo.boot.ini";
  QTest::newRow("dot in the folder") << "/opt/v1.2/VireoBootLoader" << "/opt/v1.2/VireoBootLoader.ini";
}

void FormTest::settingsFileNameBesideExecutable() {
  QFETCH(QString, executable);
  QFETCH(QString, settings);
  QCOMPARE(SettingsFileNameOf(executable), settings);
}

// The list is asked for again each time it drops down, while the text in the box belongs to the
// user and survives the refresh, even when the list no longer holds it.
void FormTest::portListAtStartAndOnDropDown() {
  TestWindow t;
  t.Ports = {{"COM1", "/dev/ttyS0", "16550A UART"}, {"COM100", "/dev/ttyUSB0", "FT232R USB UART"}};
  TForm1 form(t.Setup());
  form.show();
  QCOMPARE(form.ComboBoxPort->count(), 2);
  QCOMPARE(form.ComboBoxPort->currentIndex(), 0);
  QCOMPARE(form.PortText(), std::string("COM1"));
  // The tooltip is the device path with the description on a second line; without a description
  // there is no second line, as the check after the refresh shows.
  QCOMPARE(form.ComboBoxPort->itemData(1, Qt::ToolTipRole).toString(),
           QStringLiteral("/dev/ttyUSB0\nFT232R USB UART"));

  // The user types a name; then the adapter is unplugged and the list opened.
  form.ComboBoxPort->setEditText(QStringLiteral("COM100"));
  // Changes what the form's next request for the list returns; the form itself is not told.
  t.Ports = {{"COM1", "/dev/ttyS0", ""}, {"COM3", "/dev/ttyS2", ""}};
  // Opening the list is what triggers the refresh, so it has to come after the change above.
  form.ComboBoxPort->showPopup();
  form.ComboBoxPort->hidePopup();
  QCOMPARE(form.ComboBoxPort->count(), 2);
  QCOMPARE(form.ComboBoxPort->itemText(1), QStringLiteral("COM3"));
  QCOMPARE(form.ComboBoxPort->itemData(0, Qt::ToolTipRole).toString(), QStringLiteral("/dev/ttyS0"));
  // The box still shows what the user left there: the next command opens it.
  QCOMPARE(form.PortText(), std::string("COM100"));

  // Enter on a typed name does not add it to the list.
  form.ComboBoxPort->setFocus();
  form.ComboBoxPort->setEditText(QStringLiteral("COM42"));
  // An editable QComboBox adds the typed text to its list on Enter unless its insert policy
  // forbids it.
  QTest::keyClick(form.ComboBoxPort, Qt::Key_Return);
  QCOMPARE(form.ComboBoxPort->count(), 2);
  QCOMPARE(form.PortText(), std::string("COM42"));
}

// With no ports the box has no current item, index -1, and PortText is empty rather than a made-up
// name. A typed name is still taken, so a port missing from the list can be used.
void FormTest::emptyPortListLeavesBoxEmpty() {
  TestWindow t;
  TForm1 form(t.Setup());
  QCOMPARE(form.ComboBoxPort->count(), 0);
  QCOMPARE(form.ComboBoxPort->currentIndex(), -1);
  QCOMPARE(form.PortText(), std::string());
  form.ComboBoxPort->setEditText(QStringLiteral("COM5"));
  QCOMPARE(form.PortText(), std::string("COM5"));
}

// QComboBox completes without regard to case by default, which would turn "com9" into the listed
// "COM9" while typing or on Enter.
void FormTest::typedPortNameKeepsItsCase_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QString>("text");
  // Port names are compared byte for byte: a typed "com9" stays "com9" (the
  // command then refuses it) instead of being completed to the list's COM9.
  QTest::newRow("lower case") << "com9" << "com9";
  QTest::newRow("mixed case") << "Com9" << "Com9";
  // Completion in the name's own case still works.
  QTest::newRow("list's case") << "COM9" << "COM9";
}

void FormTest::typedPortNameKeepsItsCase() {
  QFETCH(QString, typed);
  QFETCH(QString, text);
  TestWindow t;
  t.Ports = {{"COM1", "/dev/ttyS0", ""}, {"COM9", "/dev/ttyS8", ""}};
  TForm1 form(t.Setup());
  form.show();
  // Key events reach the line edit only as they would for a user when the window is active and the
  // edit has the focus.
  QVERIFY(QTest::qWaitForWindowActive(&form));
  form.ComboBoxPort->setFocus();
  // The box starts with the first port's name; it is emptied so that the typed characters are the
  // whole text.
  form.ComboBoxPort->lineEdit()->selectAll();
  QTest::keyClick(form.ComboBoxPort->lineEdit(), Qt::Key_Delete);
  // Sent one key at a time, so completion gets its chance after each character, as setEditText
  // would not allow.
  QTest::keyClicks(form.ComboBoxPort->lineEdit(), typed);
  QTest::keyClick(form.ComboBoxPort->lineEdit(), Qt::Key_Return);
  QCOMPARE(QString::fromStdString(form.PortText()), text);
  QCOMPARE(form.ComboBoxPort->count(), 2);
}

void FormTest::portListFromDeviceTree() {
  // ttyS9, ttyS1 and ttyS0 are COM10, COM2 and COM1, enumerated in that order.
  TableTtySource tree;
  tree.AddUart("ttyS9");
  tree.AddUart("ttyS1");
  tree.AddUart("ttyS0");
  TestWindow t;
  TForm1Setup setup = t.Setup();
  // Captures the tree by reference, so a later change to it shows at the next listing. The tree is
  // declared before the form and outlives it.
  setup.ListPorts = [&tree] { return PortListOf(vireo::ListPortDetails(tree, {})); };
  TForm1 form(setup);

  QStringList items;
  for (int i = 0; i < form.ComboBoxPort->count(); ++i) items << form.ComboBoxPort->itemText(i);
  // Sorted by port number and not by text, which would put COM10 before COM2, and not in the order
  // the devices were added.
  QCOMPARE(items, QStringList({"COM1", "COM2", "COM10"}));
  QCOMPARE(form.ComboBoxPort->currentIndex(), 0);
  QCOMPARE(form.PortText(), std::string("COM1"));
  QVERIFY(form.ComboBoxPort->itemData(2, Qt::ToolTipRole).toString().startsWith(QStringLiteral("/dev/ttyS9")));

  // COM2 is unplugged; the list opened again no longer holds it.
  form.ComboBoxPort->setCurrentIndex(1);
  // The second device added, ttyS1, which is COM2 and the one now chosen in the box.
  tree.Devices.erase(tree.Devices.begin() + 1);
  form.ComboBoxPortDropDown();
  QCOMPARE(form.ComboBoxPort->count(), 2);
  QCOMPARE(form.ComboBoxPort->itemText(1), QStringLiteral("COM10"));
  // The chosen name stays although its port has gone, as a typed one does.
  QCOMPARE(form.PortText(), std::string("COM2"));
}

void FormTest::pinsOfTheSettingsFile() {
  TestWindow t;
  // Two pins are good, the second with blanks around its name and value that are cut off. Unlike
  // section and setting names, the port name has to be in capitals, so com4 is not a pin.
  WriteFile(t.SettingsFileName(),
            "[Settings]\nFormCaption=Bench\n"
            "[Ports]\nCOM9=/dev/serial/by-id/usb-FTDI_FT232R_A10K1234-if00-port0\n"
            "COM12 = /dev/ttyUSB3 \ncom4=/dev/ttyS7\nCOM5=ttyS7\nCOM0=/dev/ttyS1\n");
  // A pin that is not in the file, set beforehand to show that the file's pins replace the old
  // ones instead of being added to them.
  vireo::SetPortPins({{33, "/dev/ttyS5"}});
  {
    // The pins belong to the process and not to the window: they are still in force after the form
    // has gone, which is when they are read below.
    TForm1 form(t.Setup());
    QCOMPARE(form.windowTitle(), QStringLiteral("Bench"));
  }
  // The file's pins replace whatever was pinned before; the malformed ones
  // (lower-case name, relative path, port 0) are left out.
  std::vector<std::pair<int, std::string>> pins;
  for (const vireo::PortPin& pin : vireo::GetPortPins()) pins.emplace_back(pin.PortNumber, pin.DevicePath);
  // Sorted by port number, so the test does not depend on the order in which the pins are kept.
  std::sort(pins.begin(), pins.end());
  const std::vector<std::pair<int, std::string>> expected = {
      {9, "/dev/serial/by-id/usb-FTDI_FT232R_A10K1234-if00-port0"}, {12, "/dev/ttyUSB3"}};
  QCOMPARE(pins, expected);
  QCOMPARE(vireo::DevicePathForPortName("COM12"), std::string("/dev/ttyUSB3"));

  // A window whose settings file has no pins leaves the fixed names only.
  TestWindow plain;
  // Building this window clears the pins of the one before, which also keeps them from reaching
  // the tests that follow.
  TForm1 form(plain.Setup());
  QVERIFY(vireo::GetPortPins().empty());
}

// The commands give their filters as pairs of description and patterns divided by bars; Qt wants
// the patterns in brackets and the filters divided by ";;". "*.*" becomes "*", since in Qt the
// former matches only names with a dot in them.
void FormTest::qtNameFilters_data() {
  QTest::addColumn<QString>("filter");
  QTest::addColumn<QString>("qt");
  QTest::newRow("firmware") << "Firmware files *.fw|*.fw|All files|*.*"
                            << "Firmware files *.fw (*.fw);;All files (*)";
  QTest::newRow("font") << "Font files *.bmp|*.bmp|All files|*.*" << "Font files *.bmp (*.bmp);;All files (*)";
  QTest::newRow("several patterns") << "Pictures|*.bmp;*.dib" << "Pictures (*.bmp *.dib)";
  // A description without patterns shows all files.
  QTest::newRow("description without patterns") << "Anything" << "Anything (*)";
  // The empty piece after the last bar must not become a filter of its own.
  QTest::newRow("trailing bar") << "Firmware|*.fw|" << "Firmware (*.fw)";
  QTest::newRow("empty") << "" << "";
}

void FormTest::qtNameFilters() {
  QFETCH(QString, filter);
  QFETCH(QString, qt);
  QCOMPARE(QtNameFilters(filter.toStdString()), qt);
}

void FormTest::openDialogIsSetUpAsAsked() {
  vireo::test::TempDir dir;
  // A real file, so that the dialog can select it and report it back.
  const std::string preset = dir.Write("old.fw", {1, 2, 3});
  vireo::FileDialogOptions options{"Open firmware", "Firmware files *.fw|*.fw|All files|*.*", ".fw",
                                   dir.Path() + "/", preset};
  const OpenDialogSetup setup = OpenDialogSetupOf(options);
  QCOMPARE(setup.Title, QStringLiteral("Open firmware"));
  // The option is ".fw" with its dot; the suffix has none.
  QCOMPARE(setup.DefaultSuffix, QStringLiteral("fw"));
  QCOMPARE(setup.Directory, QString::fromStdString(dir.Path() + "/"));
  QCOMPARE(setup.FileName, QString::fromStdString(preset));

  QFileDialog dialog;
  // Keeps to Qt's own dialog, which can be configured and asked without being shown and does not
  // depend on the desktop.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  ConfigureOpenDialog(dialog, setup);
  QCOMPARE(dialog.windowTitle(), QStringLiteral("Open firmware"));
  QCOMPARE(dialog.acceptMode(), QFileDialog::AcceptOpen);
  // AnyFile lets a name that does not exist through, so that the command can answer with its own
  // error line; ExistingFile would hold it back in the dialog.
  QCOMPARE(dialog.fileMode(), QFileDialog::AnyFile);
  QCOMPARE(dialog.nameFilters(), QStringList({"Firmware files *.fw (*.fw)", "All files (*)"}));
  QCOMPARE(dialog.selectedNameFilter(), QStringLiteral("Firmware files *.fw (*.fw)"));
  QCOMPARE(dialog.defaultSuffix(), QStringLiteral("fw"));
  // Compared as QFileInfo, which looks at the file itself, so a trailing slash or a link in the
  // temporary folder's path makes no difference.
  QCOMPARE(QFileInfo(dialog.directory().absolutePath()), QFileInfo(QString::fromStdString(dir.Path())));
  QCOMPARE(dialog.selectedFiles(), QStringList({QString::fromStdString(preset)}));

  // First use: no folder and no name, the dialog keeps its own choice.
  QFileDialog first;
  first.setOption(QFileDialog::DontUseNativeDialog);
  // Taken before the set-up, as the dialog's own first folder depends on where the test runs.
  const QString before = first.directory().absolutePath();
  ConfigureOpenDialog(first, OpenDialogSetupOf({"Open font", "Font files *.bmp|*.bmp|All files|*.*", ".bmp", "", ""}));
  QCOMPARE(first.directory().absolutePath(), before);
  QCOMPARE(first.defaultSuffix(), QStringLiteral("bmp"));
}

// Supplies main() with the QApplication that widgets need. The moc file is included after it
// because a class with Q_OBJECT defined in a .cpp file has its meta-object code compiled with that
// file.
QTEST_MAIN(FormTest)
#include "FormTest.moc"
