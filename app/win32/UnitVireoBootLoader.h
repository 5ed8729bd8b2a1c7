#pragma once

#include <windows.h>

#include <array>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/form/FormLayout.h"
#include "base/CommandHost.h"
#include "app/form/FormBoardLog.h"
#include "signing/FileTrust.h"
#include "fonts/SendFontsCommand.h"
#include "serial/Tcomsocket.h"
#include "upgrade/UpgradeCommand.h"

// One entry of the port list: the name the commands open, with the driver's
// device and the friendly name Windows has for it (may be empty).
struct TPortListEntry {
  std::string Name;
  std::string DevicePath;
  std::string Description;
};
using TPortLister = std::function<std::vector<TPortListEntry>()>;

// The registry's serial ports, in the order of their numbers.
std::vector<TPortListEntry> ListSystemPorts();

// What answers a command's open-file dialog: ShowOpenDialog, or a test's stand-in.
using TOpenDialog = std::function<std::optional<std::string>(HWND owner, const vireo::FileDialogOptions& options)>;

// What the window is built with; the defaults are the running program's.
struct TForm1Setup {
  std::string SettingsFileName;  // empty: VireoBootLoader.ini beside the .exe
  TPortLister ListPorts;         // empty: ListSystemPorts
  TOpenDialog OpenDialog;        // empty: ShowOpenDialog
  bool QuitOnDestroy = false;    // the program's main window ends the message loop
};

// The main window, made of the Win32 API's own controls (common controls v6)
// from the form's table. It only wires its controls to the core: the commands,
// their log lines and the device protocol live in the core library, which sees
// the window through the CommandHost interface.
class TForm1 final : public vireo::CommandHost {
 public:
  explicit TForm1(TForm1Setup setup = {});
  ~TForm1() override;
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  HWND Handle = nullptr;  // the form's own window

  // The controls, as the form names them.
  HWND LabelPort = nullptr;
  HWND ComboBoxPort = nullptr;
  HWND ButtonFlash = nullptr;
  HWND Memo = nullptr;
  HWND Label1 = nullptr;
  HWND Panel = nullptr;
  HWND LabelBaudrate = nullptr;
  HWND ComboBoxSpeed = nullptr;
  HWND RadioGroupProgrammerType = nullptr;
  HWND PanelProgrammerImage = nullptr;
  HWND ImageProgrammerImage0 = nullptr;
  HWND ImageProgrammerImage1 = nullptr;
  HWND ProgressBar1 = nullptr;
  HWND Button1 = nullptr;

  // The radio group's items, and the tooltip window of the hints.
  std::vector<HWND> RadioItems;
  HWND Tooltips = nullptr;

  // The window's one serial port; the commands use it one at a time.
  vireo::TCOMSocket ComSocket;

  // Picture of each programming device, by the radio group's item index.
  std::array<HWND, 2> ProgrammerImages{};

  // The control of a name of the form's table; nullptr for another name.
  HWND ControlByName(std::string_view name) const;

  // Selected item of the radio group; -1 for none.
  int ProgrammerIndex() const;
  // Selects an item (-1: none) as the user's click would, running
  // RadioGroupProgrammerTypeClick.
  void SetProgrammerIndex(int index);

  // Keyboard handling of the message loop: Tab and Shift+Tab move through
  // the controls in the table's tab order, and the dialog keys (arrows among
  // the radio items) work. True when the message was used.
  bool IsFormMessage(MSG& msg);

  bool CommandRunning() const { return commandRunning_; }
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

  // The form's event handlers.
  void ComboBoxPortDropDown();
  void ButtonFlashClick();
  void FormCreate();
  void FormDestroy();
  void RadioGroupProgrammerTypeClick();
  void Button1Click();

 private:
  struct Placement {
    HWND Control;
    form::TRect Designed;
    form::TAnchors Anchors;
    int ListHeight;  // a combo box's list below its box
  };
  struct Container {
    form::TSize Designed;
    std::vector<Placement> Children;
  };

  static LRESULT CALLBACK FormProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK ContainerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  LRESULT HandleFormMessage(UINT msg, WPARAM wParam, LPARAM lParam);
  LRESULT HandleCommand(WPARAM wParam, LPARAM lParam);

  void Create();
  void Release() noexcept;
  void CreateControls();
  HWND CreateControl(const form::TControlEntry& entry, HWND parent, int id);
  void Place(HWND parent, HWND control, const form::TRect& designed, form::TAnchors anchors, int listHeight = 0);
  void Arrange(HWND container);
  void FitLabel(HWND label);
  void AddTooltip(HWND control, std::string_view text);
  void SetPortTooltip();
  void FillPortList();
  HWND TabControlOf(HWND focus) const;
  void MoveFocus(bool forward);
  void RunCommand(const std::function<void(vireo::CommandContext&)>& command);

  TForm1Setup setup_;
  HFONT font_ = nullptr;
  HBRUSH whiteBrush_ = nullptr;
  std::map<HWND, Container> containers_;
  std::map<std::string, HWND, std::less<>> byName_;
  std::vector<TPortListEntry> ports_;
  std::array<HBITMAP, 2> pictures_{};
  std::wstring portHint_;
  vireo::UpgradeCommand upgrade_;
  vireo::SendFontsCommand sendFonts_;
  form::TBoardLogger boardLog_;  // [Log] of the settings file
  vireo::FileTrust trust_;       // [Signature] of the settings file
  bool commandRunning_ = false;
  bool closePending_ = false;
  bool comInitialized_ = false;
};

// The main window of the running program, set by the start-up.
extern TForm1* Form1;

// The exception that escaped a command or a handler, kept for the start-up's
// error box; the message loop is asked to end.
void ReportEscapedException(std::exception_ptr escaped);
bool TakeEscapedException(std::string& message);

// The text of an exception, for the error box; empty for one that is no
// std::exception.
std::string MessageOf(std::exception_ptr escaped);
