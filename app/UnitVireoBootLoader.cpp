#include "app/UnitVireoBootLoader.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCompleter>
#include <QCoreApplication>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <algorithm>
#include <exception>

#include "app/FormControls.h"
#include "app/SettingsFile.h"
#include "app/Startup.h"
#include "app/WindowTitle.h"
#include "serial/TickClock.h"
#include "upgrade/CommandContext.h"

TForm1* Form1 = nullptr;

// The pictures and the icon are built into the window's library; a static
// library's resources must be registered by hand.
static void InitWindowResources() { Q_INIT_RESOURCE(vireo); }

namespace {

// The form as designed: client area 364 x 404 at 96 dpi, outer size 380 x 443
// and at least 380 x 320 with the frame of the desktop it was drawn on.
constexpr QSize kDesignedClient(364, 404);
constexpr QSize kMinimumClient(380 - 16, 320 - 39);
constexpr QSize kFrameAround(16, 39);
// Where the form was designed to open, outer top-left corner.
constexpr QPoint kDesignedPlace(739, 249);

}  // namespace

QPoint DesignedWindowPlace(const QRect& available) {
  // The designed place assumes a screen of at least 1120 x 700; on a smaller
  // one the window is moved in just far enough to be whole.
  const QSize outer = kDesignedClient + kFrameAround;
  QPoint place = kDesignedPlace;
  if (!available.isEmpty()) {
    place.setX(std::max(available.left(), std::min(place.x(), available.right() + 1 - outer.width())));
    place.setY(std::max(available.top(), std::min(place.y(), available.bottom() + 1 - outer.height())));
  }
  return place;
}

TForm1::TForm1(TForm1Setup setup, QWidget* parent) : QWidget(parent), setup_(std::move(setup)) {
  InitWindowResources();
  if (setup_.SettingsFileName.isEmpty())
    setup_.SettingsFileName = SettingsFileNameOf(QCoreApplication::applicationFilePath());
  if (!setup_.ListPorts) setup_.ListPorts = ListSystemPorts;
  if (!setup_.OpenDialog) setup_.OpenDialog = ShowOpenDialog;

  CreateControls();

  ComboBoxSpeed->setCurrentIndex(ComboBoxSpeed->findText(QStringLiteral("9600")));
  ProgrammerImages = {ImageProgrammerImage0, ImageProgrammerImage1};
  // An empty caption from the settings file stays empty in the title bar.
  SetWindowCaption(this, ReadFormCaption(setup_.SettingsFileName));
  vireo::SetPortPins(ReadPortPins(setup_.SettingsFileName));

  FormCreate();
}

TForm1::~TForm1() { FormDestroy(); }

void TForm1::CreateControls() {
  setObjectName(QStringLiteral("Form1"));
  setWindowIcon(QIcon(QStringLiteral(":/vireo/vireo.ico")));
  resize(kDesignedClient);
  setMinimumSize(kMinimumClient);
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(DesignedWindowPlace(screen->availableGeometry()));
  // The form's "MS Sans Serif" at 11 pixels. Linux desktops lack it; the same
  // pixel height of DejaVu Sans keeps the controls' texts inside their
  // designed heights, and the labels widen to their texts.
  QFont font;
  font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("DejaVu Sans")});
  font.setPixelSize(11);
  setFont(font);

  Panel = new TAnchorPanel(kDesignedClient, this);
  Panel->setObjectName(QStringLiteral("Panel"));
  Panel->setFrameShape(QFrame::NoFrame);
  auto* fill = new QGridLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->addWidget(Panel);

  LabelPort = new TLabel(QStringLiteral("Port:"));
  LabelPort->setObjectName(QStringLiteral("LabelPort"));
  Panel->Place(LabelPort, {8, 4, 22, 13});

  Label1 = new TLabel(QStringLiteral("Messages:"));
  Label1->setObjectName(QStringLiteral("Label1"));
  Panel->Place(Label1, {8, 200, 51, 13});

  LabelBaudrate = new TLabel(QStringLiteral("Speed: 115200"));
  LabelBaudrate->setObjectName(QStringLiteral("LabelBaudrate"));
  Panel->Place(LabelBaudrate, {112, 4, 73, 13});

  ButtonFlash = new QPushButton(QStringLiteral("Upgrade"));
  ButtonFlash->setObjectName(QStringLiteral("ButtonFlash"));
  Panel->Place(ButtonFlash, {240, 24, 122, 25}, akTop | akRight);

  Memo = new QPlainTextEdit;
  Memo->setObjectName(QStringLiteral("Memo"));
  Memo->setReadOnly(true);
  Memo->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  Memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Panel->Place(Memo, {8, 216, 354, 182}, akLeft | akTop | akRight | akBottom);

  ComboBoxPort = new TDropDownComboBox;
  ComboBoxPort->setObjectName(QStringLiteral("ComboBoxPort"));
  ComboBoxPort->setEditable(true);
  // A typed name is the port to open, not a new entry of the list.
  ComboBoxPort->setInsertPolicy(QComboBox::NoInsert);
  // Port names are compared byte for byte (com9 is no port name), so the
  // completion must not turn a typed "com9" into the list's "COM9": Qt
  // completes without regard to case unless told otherwise.
  ComboBoxPort->completer()->setCaseSensitivity(Qt::CaseSensitive);
  ComboBoxPort->setMaxVisibleItems(16);
  ComboBoxPort->setToolTip(QStringLiteral("Port komunikacyjny"));
  Panel->Place(ComboBoxPort, {8, 20, 97, 21});

  ComboBoxSpeed = new QComboBox;
  ComboBoxSpeed->setObjectName(QStringLiteral("ComboBoxSpeed"));
  ComboBoxSpeed->addItems({QStringLiteral("9600"), QStringLiteral("115200")});
  ComboBoxSpeed->setMaxVisibleItems(16);
  ComboBoxSpeed->setToolTip(QStringLiteral("Szybkość transmisji"));
  Panel->Place(ComboBoxSpeed, {112, 20, 89, 21});

  RadioGroupProgrammerType = new TRadioGroup(QStringLiteral("Programming device:"),
                                             {QStringLiteral("LIRA-17"), QStringLiteral("RS-485/RS232")});
  RadioGroupProgrammerType->setObjectName(QStringLiteral("RadioGroupProgrammerType"));
  RadioGroupProgrammerType->SetItemIndex(1);
  Panel->Place(RadioGroupProgrammerType, {8, 48, 352, 121}, akLeft | akTop | akRight);

  PanelProgrammerImage = new TAnchorPanel({181, 108}, nullptr);
  PanelProgrammerImage->setObjectName(QStringLiteral("PanelProgrammerImage"));
  PanelProgrammerImage->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  PanelProgrammerImage->setLineWidth(1);
  PanelProgrammerImage->setAutoFillBackground(true);
  QPalette white = PanelProgrammerImage->palette();
  white.setColor(QPalette::Window, Qt::white);
  PanelProgrammerImage->setPalette(white);
  Panel->Place(PanelProgrammerImage, {175, 57, 181, 108}, akTop | akRight);

  // Both pictures fill the panel inside its bevel; only the chosen one shows.
  ImageProgrammerImage0 = new TImage;
  ImageProgrammerImage0->setObjectName(QStringLiteral("ImageProgrammerImage0"));
  ImageProgrammerImage0->SetPicture(QPixmap(QStringLiteral(":/vireo/programmer-lira17.jpg")));
  PanelProgrammerImage->Place(ImageProgrammerImage0, {1, 1, 179, 106}, akLeft | akTop | akRight | akBottom);
  ImageProgrammerImage1 = new TImage;
  ImageProgrammerImage1->setObjectName(QStringLiteral("ImageProgrammerImage1"));
  ImageProgrammerImage1->SetPicture(QPixmap(QStringLiteral(":/vireo/programmer-rs485.jpg")));
  PanelProgrammerImage->Place(ImageProgrammerImage1, {1, 1, 179, 106}, akLeft | akTop | akRight | akBottom);
  // As designed for the RS-485/RS232 item selected above.
  ImageProgrammerImage0->setVisible(false);
  ImageProgrammerImage1->setVisible(true);

  ProgressBar1 = new QProgressBar;
  ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  ProgressBar1->setTextVisible(false);
  Panel->Place(ProgressBar1, {8, 176, 361, 17});

  Button1 = new QPushButton(QStringLiteral("Send fonts"));
  Button1->setObjectName(QStringLiteral("Button1"));
  Panel->Place(Button1, {240, 0, 121, 25});

  QWidget::setTabOrder(ButtonFlash, Memo);
  QWidget::setTabOrder(Memo, ComboBoxPort);
  QWidget::setTabOrder(ComboBoxPort, ComboBoxSpeed);
  QWidget::setTabOrder(ComboBoxSpeed, RadioGroupProgrammerType);
  QWidget::setTabOrder(RadioGroupProgrammerType, PanelProgrammerImage);
  QWidget::setTabOrder(PanelProgrammerImage, ProgressBar1);
  QWidget::setTabOrder(ProgressBar1, Button1);

  connect(ComboBoxPort, &TDropDownComboBox::DropDown, this, &TForm1::ComboBoxPortDropDown);
  connect(ButtonFlash, &QPushButton::clicked, this, &TForm1::ButtonFlashClick);
  connect(RadioGroupProgrammerType, &TRadioGroup::Click, this, &TForm1::RadioGroupProgrammerTypeClick);
  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
}

void TForm1::FillPortList() {
  // Refilling the list must not change the port that the next command uses.
  const QString text = ComboBoxPort->currentText();
  ComboBoxPort->clear();
  std::vector<TPortListEntry> ports;
  try {
    ports = setup_.ListPorts();
  } catch (...) {
    // A listing that fails shows no ports; the user may still type a name.
  }
  for (const TPortListEntry& port : ports) {
    ComboBoxPort->addItem(port.Name);
    QString tip = port.DevicePath;
    if (!port.Description.isEmpty()) tip += (tip.isEmpty() ? QString() : QStringLiteral("\n")) + port.Description;
    ComboBoxPort->setItemData(ComboBoxPort->count() - 1, tip, Qt::ToolTipRole);
  }
  ComboBoxPort->setEditText(text);
}

void TForm1::FormCreate() {
  FillPortList();
  if (ComboBoxPort->count() > 0) {
    ComboBoxPort->setCurrentIndex(0);
    ComboBoxPort->setEditText(ComboBoxPort->itemText(0));
  }
}

void TForm1::FormDestroy() {}

void TForm1::ComboBoxPortDropDown() { FillPortList(); }

void TForm1::RadioGroupProgrammerTypeClick() {
  for (TImage* image : ProgrammerImages) image->setVisible(false);
  const int index = RadioGroupProgrammerType->ItemIndex();
  if (index >= 0 && index < static_cast<int>(ProgrammerImages.size())) ProgrammerImages[index]->setVisible(true);
  LabelBaudrate->SetCaption(index == 0 ? QStringLiteral("Speed: 9600") : QStringLiteral("Speed: 115200"));
}

void TForm1::ButtonFlashClick() {
  RunCommand([this](vireo::CommandContext& ctx) { upgrade_.Run(ctx); });
}

void TForm1::Button1Click() {
  RunCommand([this](vireo::CommandContext& ctx) { sendFonts_.Button1Click(ctx); });
}

void TForm1::RunCommand(const std::function<void(vireo::CommandContext&)>& command) {
  if (commandRunning_) return;
  commandRunning_ = true;
  Panel->setEnabled(false);
  std::exception_ptr escaped;
  try {
    vireo::CommandContext ctx{*this, ComSocket, vireo::SystemClock()};
    command(ctx);
  } catch (...) {
    // The commands catch their file and stream errors themselves; anything
    // else (out of memory) ends the program through its error box, and must
    // not unwind through Qt's event delivery on the way.
    escaped = std::current_exception();
  }
  Panel->setEnabled(true);
  commandRunning_ = false;
  if (escaped) ReportEscapedException(escaped);
  if (closePending_) QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

void TForm1::closeEvent(QCloseEvent* event) {
  // The running command uses this window's port, log and progress bar from
  // inside the event processing that delivered this close; the window stays
  // until the command has closed the port and ended, then closes by itself.
  if (commandRunning_) {
    closePending_ = true;
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}

void TForm1::AppendLog(const std::string& line) {
  Memo->appendPlainText(QString::fromStdString(line));
}

std::optional<std::string> TForm1::ChooseFile(const vireo::FileDialogOptions& options) {
  return setup_.OpenDialog(this, OpenDialogSetupOf(options));
}

std::string TForm1::PortText() { return ComboBoxPort->currentText().toStdString(); }

std::string TForm1::SpeedText() { return ComboBoxSpeed->currentText().toStdString(); }

bool TForm1::WithConfirmation() { return RadioGroupProgrammerType->ItemIndex() == 1; }

void TForm1::SetProgressMax(int max) {
  // A range of 0 to 0 would make Qt's bar a busy indicator; an empty region
  // shows an empty bar instead.
  ProgressBar1->setRange(0, max > 0 ? max : 1);
}

void TForm1::SetProgressPosition(int position) {
  ProgressBar1->setValue(std::clamp(position, ProgressBar1->minimum(), ProgressBar1->maximum()));
}

void TForm1::ProcessMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }
