#include "app/qt/UnitVireoBootLoader.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCompleter>
#include <QCoreApplication>
#include <QFile>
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

#include "app/form/FormLayout.h"
#include "app/qt/FormControls.h"
#include "app/qt/SettingsFile.h"
#include "app/qt/Startup.h"
#include "app/qt/WindowTitle.h"
#include "serial/PortLock.h"
#include "serial/TickClock.h"
#include "upgrade/BoardRun.h"
#include "upgrade/CommandContext.h"

TForm1* Form1 = nullptr;

// The pictures and the icon are built into the window's library; a static
// library's resources must be registered by hand.
static void InitWindowResources() { Q_INIT_RESOURCE(vireo); }

namespace {

// The form as designed: client area 364 x 404 at 96 dpi, outer size 380 x 443
// and at least 380 x 320 with the frame of the desktop it was drawn on.
const QSize kDesignedClient = ToQSize(form::Form().ClientSize);
const QSize kFrameAround = ToQSize(form::Form().OuterSize) - kDesignedClient;
const QSize kMinimumClient = ToQSize(form::Form().MinOuterSize) - kFrameAround;

}  // namespace

QPoint DesignedWindowPlace(const QRect& available) {
  // The designed place assumes a screen of at least 1120 x 700; on a smaller
  // one the window is moved in just far enough to be whole.
  const form::TPoint place = form::DesignedWindowPlace(ToRect(available), ToSize(kDesignedClient + kFrameAround));
  return {place.X, place.Y};
}

TForm1::TForm1(TForm1Setup setup, QWidget* parent) : QWidget(parent), setup_(std::move(setup)) {
  InitWindowResources();
  if (setup_.SettingsFileName.isEmpty()) setup_.SettingsFileName = FindSettingsFile(QCoreApplication::applicationFilePath());
  if (!setup_.ListPorts) setup_.ListPorts = ListSystemPorts;
  if (!setup_.OpenDialog) setup_.OpenDialog = ShowOpenDialog;

  CreateControls();

  ComboBoxSpeed->setCurrentIndex(ComboBoxSpeed->findText(QStringLiteral("9600")));
  ProgrammerImages = {ImageProgrammerImage0, ImageProgrammerImage1};
  // An empty caption from the settings file stays empty in the title bar.
  SetWindowCaption(this, ReadFormCaption(setup_.SettingsFileName));
  vireo::SetPortPins(ReadPortPins(setup_.SettingsFileName));
  boardLog_ = form::TBoardLogger(form::ReadLogSettings(QFile::encodeName(setup_.SettingsFileName).toStdString()));
  std::string settingsLine;
  ComSocket.LineTimeCheckSetting =
      form::ReadLineTimeCheck(QFile::encodeName(setup_.SettingsFileName).toStdString(), settingsLine);
  if (!settingsLine.empty()) AppendLog(settingsLine);
  for (const std::string& note : form::ReadSettingsNotes(QFile::encodeName(setup_.SettingsFileName).toStdString()))
    AppendLog(note);
  settingsLine.clear();
  trust_ = form::ReadFileTrust(QFile::encodeName(setup_.SettingsFileName).toStdString(), settingsLine);
  if (!settingsLine.empty()) AppendLog(settingsLine);

  FormCreate();
}

TForm1::~TForm1() { FormDestroy(); }

namespace {

// The texts of the form's table, which are UTF-8.
QString Text(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

QStringList ItemsOf(const form::TControlEntry& entry) {
  QStringList items;
  for (std::string_view item : entry.Items) items << Text(item);
  return items;
}

}  // namespace

void TForm1::CreateControls() {
  const form::TFormEntry& formEntry = form::Form();
  setObjectName(Text(formEntry.Name));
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
  font.setPixelSize(formEntry.FontPixelHeight);
  setFont(font);

  // Every control comes from the form's table: its name, place, anchors,
  // caption, hint and items. Only the widget that stands for each kind is
  // this front end's own.
  const form::TControlEntry& panelEntry = form::Control("Panel");
  Panel = new TAnchorPanel(ToQSize(formEntry.ClientSize), this);
  Panel->setObjectName(Text(panelEntry.Name));
  Panel->setFrameShape(QFrame::NoFrame);
  auto* fill = new QGridLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->addWidget(Panel);

  const form::TControlEntry& imagePanelEntry = form::Control("PanelProgrammerImage");
  PanelProgrammerImage = new TAnchorPanel(QSize(imagePanelEntry.Place.Width, imagePanelEntry.Place.Height), nullptr);
  PanelProgrammerImage->setObjectName(Text(imagePanelEntry.Name));
  PanelProgrammerImage->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  PanelProgrammerImage->setLineWidth(1);
  PanelProgrammerImage->setAutoFillBackground(true);
  QPalette white = PanelProgrammerImage->palette();
  white.setColor(QPalette::Window, Qt::white);
  PanelProgrammerImage->setPalette(white);

  auto place = [this](QWidget* control, const form::TControlEntry& entry) {
    control->setObjectName(Text(entry.Name));
    if (!entry.Hint.empty()) control->setToolTip(Text(entry.Hint));
    TAnchorPanel* parent = entry.Parent == "PanelProgrammerImage" ? PanelProgrammerImage : Panel;
    parent->Place(control, ToQRect(entry.Place), entry.Anchors);
    if (!entry.Visible) control->setVisible(false);
  };

  for (const form::TControlEntry& entry : form::Controls()) {
    const QString name = Text(entry.Name);
    switch (entry.Kind) {
      case form::TControlKind::Label: {
        auto* label = new TLabel(Text(entry.Caption));
        if (name == QLatin1String("LabelPort")) LabelPort = label;
        else if (name == QLatin1String("Label1")) Label1 = label;
        else LabelBaudrate = label;
        place(label, entry);
        break;
      }
      case form::TControlKind::Button: {
        auto* button = new QPushButton(Text(entry.Caption));
        (name == QLatin1String("ButtonFlash") ? ButtonFlash : Button1) = button;
        place(button, entry);
        break;
      }
      case form::TControlKind::Memo:
        Memo = new QPlainTextEdit;
        Memo->setReadOnly(true);
        Memo->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        Memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        place(Memo, entry);
        break;
      case form::TControlKind::ComboBoxEdit:
        ComboBoxPort = new TDropDownComboBox;
        ComboBoxPort->setEditable(true);
        // A typed name is the port to open, not a new entry of the list.
        ComboBoxPort->setInsertPolicy(QComboBox::NoInsert);
        // Port names are compared byte for byte (com9 is no port name), so the
        // completion must not turn a typed "com9" into the list's "COM9": Qt
        // completes without regard to case unless told otherwise.
        ComboBoxPort->completer()->setCaseSensitivity(Qt::CaseSensitive);
        ComboBoxPort->setMaxVisibleItems(entry.DropDownCount);
        place(ComboBoxPort, entry);
        break;
      case form::TControlKind::ComboBoxList:
        ComboBoxSpeed = new QComboBox;
        ComboBoxSpeed->addItems(ItemsOf(entry));
        ComboBoxSpeed->setCurrentIndex(entry.ItemIndex);
        ComboBoxSpeed->setMaxVisibleItems(entry.DropDownCount);
        place(ComboBoxSpeed, entry);
        break;
      case form::TControlKind::RadioGroup:
        RadioGroupProgrammerType = new TRadioGroup(Text(entry.Caption), ItemsOf(entry));
        RadioGroupProgrammerType->SetItemIndex(entry.ItemIndex);
        place(RadioGroupProgrammerType, entry);
        break;
      case form::TControlKind::Panel:
        if (name == QLatin1String("PanelProgrammerImage")) place(PanelProgrammerImage, entry);
        break;
      case form::TControlKind::Image: {
        // Both pictures fill the panel inside its bevel; only the chosen one shows.
        auto* image = new TImage;
        const bool lira = name == QLatin1String("ImageProgrammerImage0");
        image->SetPicture(QPixmap(lira ? QStringLiteral(":/vireo/programmer-lira17.jpg")
                                       : QStringLiteral(":/vireo/programmer-rs485.jpg")));
        (lira ? ImageProgrammerImage0 : ImageProgrammerImage1) = image;
        place(image, entry);
        break;
      }
      case form::TControlKind::ProgressBar:
        ProgressBar1 = new QProgressBar;
        ProgressBar1->setRange(0, 100);
        ProgressBar1->setValue(0);
        ProgressBar1->setTextVisible(false);
        place(ProgressBar1, entry);
        break;
    }
  }

  // The tab order of the table.
  QWidget* previous = nullptr;
  for (std::string_view name : form::TabOrder()) {
    auto* control = Panel->findChild<QWidget*>(Text(name));
    if (previous != nullptr && control != nullptr) QWidget::setTabOrder(previous, control);
    if (control != nullptr) previous = control;
  }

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
  LabelBaudrate->SetCaption(Text(form::SpeedLabelFor(index)));
}

void TForm1::ButtonFlashClick() {
  RunCommand([this](vireo::CommandContext& ctx) {
    boardLog_.Run(ctx, vireo::kUpgradeCommandName, [this](vireo::CommandContext& c) { return upgrade_.Run(c); });
  });
}

void TForm1::Button1Click() {
  RunCommand([this](vireo::CommandContext& ctx) {
    boardLog_.Run(ctx, vireo::kFontsCommandName, [this](vireo::CommandContext& c) { return sendFonts_.Button1Click(c); });
  });
}

void TForm1::RunCommand(const std::function<void(vireo::CommandContext&)>& command) {
  if (commandRunning_) return;
  commandRunning_ = true;
  Panel->setEnabled(false);
  std::exception_ptr escaped;
  try {
    // Held until the command has closed the port for the last time, so that
    // no other run takes the device while an upgrade reopens it at 115200
    // baud. A lock that cannot be taken is the command's only line.
    vireo::PortLock lock;
    if (lock.Take(PortText())) {
      vireo::CommandContext ctx{*this, ComSocket, vireo::SystemClock()};
      command(ctx);
    } else {
      AppendLog("Port " + PortText() + " is " + lock.Why() + ".");
    }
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
