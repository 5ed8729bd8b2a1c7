#pragma once

#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/qt/OpenFileDialog.h"
#include "app/form/FormBoardLog.h"
#include "signing/FileTrust.h"
#include "fonts/SendFontsCommand.h"
#include "serial/Tcomsocket.h"
#include "base/CommandHost.h"
#include "upgrade/UpgradeCommand.h"

class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QComboBox;
class TAnchorPanel;
class TDropDownComboBox;
class TImage;
class TLabel;
class TRadioGroup;

// One entry of the port list: the name the commands open, with the device
// behind it and what the system says it is, for the entry's tooltip.
struct TPortListEntry {
  QString Name;
  QString DevicePath;
  QString Description;
};
using TPortLister = std::function<std::vector<TPortListEntry>()>;

namespace vireo {
struct SerialPortInfo;
}

// The system's serial ports, in the order of their numbers.
std::vector<TPortListEntry> ListSystemPorts();
std::vector<TPortListEntry> PortListOf(const std::vector<vireo::SerialPortInfo>& ports);

// What the window is built with; the defaults are the running program's.
struct TForm1Setup {
  QString SettingsFileName;  // empty: the one found (app/qt/SettingsFile.h)
  TPortLister ListPorts;     // empty: ListSystemPorts
  OpenDialogSeam OpenDialog; // empty: ShowOpenDialog
};

// The outer top-left corner the window opens at: its designed place, moved
// in as far as needed for the whole window to fit `available`.
QPoint DesignedWindowPlace(const QRect& available);

// The main window. It only wires its controls to the core: the commands, their
// log lines and the device protocol live in the core library, which sees the
// window through the CommandHost interface.
class TForm1 : public QWidget, public vireo::CommandHost {
  Q_OBJECT
 public:
  explicit TForm1(TForm1Setup setup = {}, QWidget* parent = nullptr);
  ~TForm1() override;

  // The controls, as the form names them.
  TLabel* LabelPort;
  TDropDownComboBox* ComboBoxPort;
  QPushButton* ButtonFlash;
  QPlainTextEdit* Memo;
  TLabel* Label1;
  TAnchorPanel* Panel;
  TLabel* LabelBaudrate;
  QComboBox* ComboBoxSpeed;
  TRadioGroup* RadioGroupProgrammerType;
  TAnchorPanel* PanelProgrammerImage;
  TImage* ImageProgrammerImage0;
  TImage* ImageProgrammerImage1;
  QProgressBar* ProgressBar1;
  QPushButton* Button1;

  // The window's one serial port; the commands use it one at a time.
  vireo::TCOMSocket ComSocket;

  // Picture of each programming device, by the radio group's item index.
  std::array<TImage*, 2> ProgrammerImages{};

  // True from the first step of a command to its last.
  bool CommandRunning() const { return commandRunning_; }
  // True when the window was asked to close while a command ran; it closes
  // as soon as the command has ended.
  bool ClosePending() const { return closePending_; }

  // CommandHost: what the commands see of the window.
  void AppendLog(const std::string& line) override;
  std::optional<std::string> ChooseFile(const vireo::FileDialogOptions& options) override;
  std::string PortText() override;
  std::string SpeedText() override;
  bool WithConfirmation() override;
  void SetProgressMax(int max) override;
  void SetProgressPosition(int position) override;
  void ProcessMessages() override;
  bool FileMayBeSent(const std::string& path, const vireo::RegionBuffer& file, vireo::FileSigner& signer) override {
    return trust_.LetThrough(*this, path, file, signer);
  }

 public slots:
  void ComboBoxPortDropDown();
  void ButtonFlashClick();
  void FormCreate();
  void FormDestroy();
  void RadioGroupProgrammerTypeClick();
  void Button1Click();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void CreateControls();
  void FillPortList();
  // Runs one command with the panel disabled, whatever its outcome.
  void RunCommand(const std::function<void(vireo::CommandContext&)>& command);

  TForm1Setup setup_;
  vireo::UpgradeCommand upgrade_;
  vireo::SendFontsCommand sendFonts_;
  form::TBoardLogger boardLog_;  // [Log] of the settings file
  vireo::FileTrust trust_;       // [Signature] of the settings file
  bool commandRunning_ = false;
  bool closePending_ = false;
};

// The main window of the running program, set by the start-up.
extern TForm1* Form1;
