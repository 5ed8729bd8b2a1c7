// The Win32 window as it is built from the form's table: every control's
// class, text, place, size, parent, tab order, enabled state and tooltip;
// the caption from the settings file; the programming device choice; the port
// list; a command's locked panel and its log. And the project's INI reader
// against the system's own (GetPrivateProfileStringA), line for line.
//
// Needs a display: scripts/test-windows.sh runs the suite on an X server of its own (Xvfb).

#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/form/FormLayout.h"
#include "app/form/FormSettings.h"
#include "app/win32/OpenFileDialog.h"
#include "app/win32/Picture.h"
#include "app/win32/UnitVireoBootLoader.h"
#include "settings/IniFile.h"

namespace {

// A fresh folder under the system's temporary folder, removed with its files.
class TempFolder {
 public:
  TempFolder() {
    static int serial = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("vireo-form-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  std::string Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ / name, std::ios::binary) << bytes;
    return File(name);
  }

 private:
  std::filesystem::path path_;
};

std::wstring Text(HWND hwnd) {
  wchar_t buffer[512] = {};
  GetWindowTextW(hwnd, buffer, 512);
  return buffer;
}

std::wstring Wide(std::string_view utf8) {
  std::wstring wide(utf8.size(), L'\0');
  wide.resize(static_cast<std::size_t>(
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), static_cast<int>(wide.size()))));
  return wide;
}

std::wstring ClassOf(HWND hwnd) {
  wchar_t buffer[256] = {};
  GetClassNameW(hwnd, buffer, 256);
  std::wstring name = buffer;
  // Versioned common-control classes ("6.0.2600.2982!Button") by their base name.
  const std::size_t bang = name.rfind(L'!');
  return bang == std::wstring::npos ? name : name.substr(bang + 1);
}

// The place of a control in its parent's client area.
form::TRect PlaceOf(HWND hwnd) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  MapWindowPoints(nullptr, GetParent(hwnd), reinterpret_cast<POINT*>(&r), 2);
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

void Pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

bool HasDisplay() {
  char display[256] = {};
  return GetEnvironmentVariableA("DISPLAY", display, sizeof display) > 0;
}

// A window built for a test: its settings file in a fresh folder (absent
// unless the test writes it), a port list the test sets and a file dialog
// the test answers.
struct TestWindow {
  TempFolder Folder;
  std::vector<TPortListEntry> Ports;
  std::vector<vireo::FileDialogOptions> Dialogs;
  std::vector<bool> PanelEnabledAtDialog;
  std::vector<std::optional<std::string>> Answers;  // in turn; cancelled when used up
  std::function<void()> DuringDialog;               // what the user does while a dialog is open
  std::unique_ptr<TForm1> Form;

  TForm1& Open() {
    TForm1Setup setup;
    setup.SettingsFileName = Folder.File("VireoBootLoader.ini");
    setup.ListPorts = [this] { return Ports; };
    setup.OpenDialog = [this](HWND, const vireo::FileDialogOptions& options) -> std::optional<std::string> {
      Dialogs.push_back(options);
      PanelEnabledAtDialog.push_back(IsWindowEnabled(Form->Panel) != FALSE);
      if (DuringDialog) DuringDialog();
      if (Dialogs.size() > Answers.size()) return std::nullopt;
      return Answers[Dialogs.size() - 1];
    };
    Form = std::make_unique<TForm1>(std::move(setup));
    ShowWindow(Form->Handle, SW_SHOWNORMAL);
    Pump();
    return *Form;
  }

  // The form's client area set to `width` x `height`.
  void SetClientSize(int width, int height) {
    RECT r{0, 0, width, height};
    AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongPtrW(Form->Handle, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongPtrW(Form->Handle, GWL_EXSTYLE)));
    SetWindowPos(Form->Handle, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER);
    Pump();
  }
};

class FormWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HasDisplay()) GTEST_SKIP() << "no display: run on an X server (scripts/test-windows.sh)";
  }
};

// What each kind of control is made of: the system's own controls, and the
// form's three containers and picture as window classes of their own.
std::wstring ExpectedClass(form::TControlKind kind) {
  switch (kind) {
    case form::TControlKind::Panel: return L"TPanel";
    case form::TControlKind::Label: return L"Static";
    case form::TControlKind::Button: return L"Button";
    case form::TControlKind::Memo: return L"Edit";
    case form::TControlKind::ComboBoxEdit:
    case form::TControlKind::ComboBoxList: return L"ComboBox";
    case form::TControlKind::RadioGroup: return L"TRadioGroup";
    case form::TControlKind::Image: return L"TImage";
    case form::TControlKind::ProgressBar: return L"msctls_progress32";
  }
  return {};
}

TEST_F(FormWindowTest, EveryControlOfTheTableAtItsPlace) {
  TestWindow t;
  TForm1& form = t.Open();
  EXPECT_EQ(ClassOf(form.Handle), L"TForm1");
  // Panel fills the client area, whose size depends on the frame this system
  // draws around the form's outer 380 x 443; the controls follow their
  // anchors from the designed 364 x 404 (AnchorsFollowResize checks the
  // anchors at a size of its own).
  RECT client{};
  GetClientRect(form.Handle, &client);
  const form::TSize panel{client.right, client.bottom};
  EXPECT_EQ(PlaceOf(form.Panel), (form::TRect{0, 0, panel.Width, panel.Height}));

  for (const form::TControlEntry& entry : form::Controls()) {
    SCOPED_TRACE(std::string(entry.Name));
    HWND hwnd = form.ControlByName(entry.Name);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(ClassOf(hwnd), ExpectedClass(entry.Kind));
    EXPECT_EQ(GetParent(hwnd), entry.Parent.empty() ? form.Handle : form.ControlByName(entry.Parent));
    EXPECT_TRUE(IsWindowEnabled(hwnd));
    EXPECT_EQ((GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_VISIBLE) != 0, entry.Visible);

    // Text: captions as written; a combo box shows its selected item.
    std::wstring expectedText = Wide(entry.Caption);
    if (entry.Kind == form::TControlKind::ComboBoxList) expectedText = Wide(entry.Items[entry.ItemIndex]);
    if (entry.Kind == form::TControlKind::ComboBoxEdit) expectedText = L"";  // no ports listed
    EXPECT_EQ(Text(hwnd), expectedText);

    const form::TRect place = PlaceOf(hwnd);
    const form::TSize parentSize = entry.Parent == "Panel" ? panel : form::TSize{entry.Place.Width, entry.Place.Height};
    const form::TSize designedParent =
        entry.Parent == "Panel" ? form::Form().ClientSize : form::TSize{entry.Place.Width, entry.Place.Height};
    const form::TRect expected =
        entry.Parent.empty() ? place : form::AnchoredRect(entry.Place, entry.Anchors, designedParent, parentSize);
    if (entry.Kind == form::TControlKind::Label) {
      // Labels keep their designed place and height and are as wide as their text.
      EXPECT_EQ(place.Left, entry.Place.Left);
      EXPECT_EQ(place.Top, entry.Place.Top);
      EXPECT_EQ(place.Height, entry.Place.Height);
      HDC dc = GetDC(hwnd);
      HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0)));
      SIZE extent{};
      const std::wstring text = Text(hwnd);
      GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
      SelectObject(dc, old);
      ReleaseDC(hwnd, dc);
      EXPECT_EQ(place.Width, extent.cx);
    } else {
      EXPECT_EQ(place, expected);
    }
  }
}

TEST_F(FormWindowTest, ControlsAsTheFormDescribesThem) {
  TestWindow t;
  TForm1& form = t.Open();
  // The log: read-only, several lines, a vertical scroll bar.
  const LONG_PTR memo = GetWindowLongPtrW(form.Memo, GWL_STYLE);
  EXPECT_TRUE(memo & ES_READONLY);
  EXPECT_TRUE(memo & ES_MULTILINE);
  EXPECT_TRUE(memo & WS_VSCROLL);
  // The port box takes typed names; the speed box only picks; 16 rows each.
  EXPECT_EQ(GetWindowLongPtrW(form.ComboBoxPort, GWL_STYLE) & 3, CBS_DROPDOWN);
  EXPECT_EQ(GetWindowLongPtrW(form.ComboBoxSpeed, GWL_STYLE) & 3, CBS_DROPDOWNLIST);
  EXPECT_EQ(SendMessageW(form.ComboBoxPort, CB_GETMINVISIBLE, 0, 0), 16);
  EXPECT_EQ(SendMessageW(form.ComboBoxSpeed, CB_GETMINVISIBLE, 0, 0), 16);
  ASSERT_EQ(SendMessageW(form.ComboBoxSpeed, CB_GETCOUNT, 0, 0), 2);
  EXPECT_EQ(form.SpeedText(), "9600");
  // The radio group's two items, the second selected.
  ASSERT_EQ(form.RadioItems.size(), 2u);
  EXPECT_EQ(Text(form.RadioItems[0]), L"LIRA-17");
  EXPECT_EQ(Text(form.RadioItems[1]), L"RS-485/RS232");
  EXPECT_EQ(form.ProgrammerIndex(), 1);
  // The progress bar from 0 to 100 at 0.
  PBRANGE range{};
  SendMessageW(form.ProgressBar1, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
  EXPECT_EQ(range.iLow, 0);
  EXPECT_EQ(range.iHigh, 100);
  EXPECT_EQ(SendMessageW(form.ProgressBar1, PBM_GETPOS, 0, 0), 0);
  form.SetProgressMax(3);
  form.SetProgressPosition(2);
  EXPECT_EQ(SendMessageW(form.ProgressBar1, PBM_GETRANGE, FALSE, 0), 3);
  EXPECT_EQ(SendMessageW(form.ProgressBar1, PBM_GETPOS, 0, 0), 2);
  // Log lines in UTF-8 come out as Unicode text, one line each.
  form.AppendLog("Reading file...");
  form.AppendLog("      Page checksum error. - próba 2/5.");
  EXPECT_EQ(Text(form.Memo), L"Reading file...\r\n      Page checksum error. - pr\u00f3ba 2/5.");
  // The pictures, decoded from the program's JPEG resources.
  for (auto [image, width, height] : {std::tuple{form.ImageProgrammerImage0, 320, 240},
                                      std::tuple{form.ImageProgrammerImage1, 320, 285}}) {
    BITMAP info{};
    ASSERT_NE(win32::ImagePicture(image), nullptr);
    GetObjectW(win32::ImagePicture(image), sizeof info, &info);
    EXPECT_EQ(info.bmWidth, width);
    EXPECT_EQ(info.bmHeight, height);
  }
  // The icon: 32 x 32 in 16 colours and in 2.
  HRSRC group = FindResourceW(nullptr, L"MAINICON", MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */);
  ASSERT_NE(group, nullptr);
  const auto* dir = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, group)));
  ASSERT_EQ(dir[4], 2);  // two images
  std::vector<std::tuple<int, int, int>> images;  // width, height, colours
  for (int i = 0; i < 2; ++i) images.emplace_back(dir[6 + 14 * i], dir[7 + 14 * i], dir[8 + 14 * i]);
  EXPECT_EQ(images, (std::vector<std::tuple<int, int, int>>{{32, 32, 16}, {32, 32, 2}}));
}

TEST_F(FormWindowTest, AnchorsFollowResize) {
  struct Case {
    const char* Name;
    form::TRect Place;
  };
  // The client area grows by 100 x 60 from its designed 364 x 404.
  const Case cases[] = {
      {"ComboBoxSpeed", {112, 20, 89, 21}},          {"ProgressBar1", {8, 176, 361, 17}},
      {"Button1", {240, 0, 121, 25}},                {"ButtonFlash", {340, 24, 122, 25}},
      {"PanelProgrammerImage", {275, 57, 181, 108}}, {"RadioGroupProgrammerType", {8, 48, 452, 121}},
      {"Memo", {8, 216, 454, 242}},                  {"ImageProgrammerImage1", {1, 1, 179, 106}},
  };
  TestWindow t;
  TForm1& form = t.Open();
  t.SetClientSize(464, 464);
  for (const Case& c : cases) EXPECT_EQ(PlaceOf(form.ControlByName(c.Name)), c.Place) << c.Name;
  // The radio items widen with their group.
  EXPECT_EQ(PlaceOf(form.RadioItems[1]).Width, 452 - 16);
  // Smaller again: the log shrinks back with it.
  t.SetClientSize(400, 420);
  EXPECT_EQ(PlaceOf(form.Memo), (form::TRect{8, 216, 390, 198}));
  EXPECT_EQ(PlaceOf(form.ButtonFlash), (form::TRect{276, 24, 122, 25}));
}

TEST_F(FormWindowTest, OpensAtItsDesignedPlaceAndKeepsItsMinimumSize) {
  TestWindow t;
  TForm1& form = t.Open();
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  RECT outer{};
  GetWindowRect(form.Handle, &outer);
  // 380 x 443 at (739, 249), moved in on a screen too narrow for it (Xvfb's 1024 x 768).
  EXPECT_EQ(outer.right - outer.left, 380);
  EXPECT_EQ(outer.bottom - outer.top, 443);
  EXPECT_EQ(outer.left, std::min<LONG>(739, work.right - 380));
  EXPECT_EQ(outer.top, std::min<LONG>(249, work.bottom - 443));
  MINMAXINFO info{};
  SendMessageW(form.Handle, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  EXPECT_EQ(info.ptMinTrackSize.x, 380);
  EXPECT_EQ(info.ptMinTrackSize.y, 320);
}

// `control` of the window `form` focused, as a click into it would leave it,
// and the focus held through the messages that follow. Under wine the
// foreground window is the desktop's, shared by every wine program on the
// wineserver: a window that another program shows takes it, and the message
// that tells this thread so (handled at its next look at its queue) takes
// this thread's focus away with it. On a loaded machine the activation's own
// messages also come late. So the focus is set again until it holds, for at
// most 20 s (an activation takes milliseconds; the time is for a machine
// whose cores are all busy). The suite's RESOURCE_LOCK keeps the other
// cases' windows away; this keeps any other window from failing the case.
bool FocusHeld(HWND form, HWND control) {
  const DWORD start = GetTickCount();
  for (;;) {
    SetForegroundWindow(form);
    SetFocus(control);
    Pump();
    if (GetFocus() == control) return true;
    if (GetTickCount() - start > 20000) return false;
    Sleep(20);
  }
}

TEST_F(FormWindowTest, TabGoesThroughTheControlsInTheTablesOrder) {
  TestWindow t;
  TForm1& form = t.Open();
  ASSERT_TRUE(FocusHeld(form.Handle, form.ButtonFlash)) << "the window never kept the focus";
  // The panels and the bar take no focus; the radio group takes it on its
  // selected item; the port box in its text field.
  std::vector<std::string> order;
  HWND from = form.ButtonFlash;
  for (int i = 0; i < 6; ++i) {
    // Each Tab from where the last one left the focus, even if the desktop
    // took it away meanwhile.
    ASSERT_TRUE(FocusHeld(form.Handle, from)) << "the window never kept the focus";
    MSG tab{from, WM_KEYDOWN, VK_TAB, 0, 0, {}};
    EXPECT_TRUE(form.IsFormMessage(tab));
    HWND focus = GetFocus();
    from = focus;
    std::string name = "?";
    for (const form::TControlEntry& entry : form::Controls())
      if (HWND c = form.ControlByName(entry.Name);
          entry.Kind != form::TControlKind::Panel && c != nullptr && (c == focus || IsChild(c, focus)))
        name = std::string(entry.Name);
    if (focus == form.RadioItems[1]) name += "[1]";
    order.push_back(name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Memo", "ComboBoxPort", "ComboBoxSpeed", "RadioGroupProgrammerType[1]",
                                             "Button1", "ButtonFlash"}));
}

TEST_F(FormWindowTest, TooltipsAreTheHintsOfTheComboBoxes) {
  TestWindow t;
  t.Ports = {{"COM1", "\\Device\\Serial0", ""}, {"COM5", "\\Device\\Serial4", "USB Serial Port (COM5)"}};
  TForm1& form = t.Open();
  std::vector<std::pair<HWND, std::wstring>> tools;
  const int count = static_cast<int>(SendMessageW(form.Tooltips, TTM_GETTOOLCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    wchar_t text[256] = {};
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.lpszText = text;
    ASSERT_TRUE(SendMessageW(form.Tooltips, TTM_ENUMTOOLSW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&tool)));
    HWND control = reinterpret_cast<HWND>(tool.uId);
    tools.emplace_back(GetClassNameW(control, text + 200, 50) != 0 && GetParent(control) == form.ComboBoxPort
                           ? form.ComboBoxPort
                           : control,
                       text);
  }
  // The box and its text field: the same tip.
  const std::vector<std::pair<HWND, std::wstring>> expected = {
      {form.ComboBoxPort, L"Port komunikacyjny"},
      {form.ComboBoxPort, L"Port komunikacyjny"},
      {form.ComboBoxSpeed, L"Szybko\u015b\u0107 transmisji"},
  };
  EXPECT_EQ(tools, expected);

  // A port with a friendly name: the port box's tip names it.
  SendMessageW(form.ComboBoxPort, CB_SETCURSEL, 1, 0);
  SendMessageW(form.Panel, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(form.ComboBoxPort), CBN_SELCHANGE),
               reinterpret_cast<LPARAM>(form.ComboBoxPort));
  Pump();
  wchar_t text[256] = {};
  TTTOOLINFOW tool{};
  tool.cbSize = sizeof tool;
  tool.hwnd = form.Panel;
  tool.uId = reinterpret_cast<UINT_PTR>(form.ComboBoxPort);
  tool.lpszText = text;
  SendMessageW(form.Tooltips, TTM_GETTEXTW, 256, reinterpret_cast<LPARAM>(&tool));
  EXPECT_EQ(std::wstring(text), L"Port komunikacyjny\nUSB Serial Port (COM5)");
}

TEST_F(FormWindowTest, CaptionFromTheSettingsFile) {
  struct Case {
    const char* Name;
    const char* File;  // nullptr: no settings file
    std::wstring Caption;
  };
  const Case cases[] = {
      {"no settings file", nullptr, L"KR-70 Boot Loader"},
      {"a caption", "[Settings]\r\nFormCaption=Line 3 programmer\r\n", L"Line 3 programmer"},
      {"an empty caption", "[Settings]\nFormCaption=\n", L""},
      {"Polish letters, UTF-8", "[Settings]\nFormCaption=Pr\xc3\xb3" "ba \xc5\x82\xc4\x85" "cza\n",
       L"Pr\u00f3ba \u0142\u0105cza"},
      {"other section only", "[Other]\nFormCaption=Wrong\n", L"KR-70 Boot Loader"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TestWindow t;
    if (c.File != nullptr) t.Folder.Write("VireoBootLoader.ini", c.File);
    TForm1& form = t.Open();
    EXPECT_EQ(Text(form.Handle), c.Caption);
  }
  EXPECT_EQ(form::SettingsFileNameOf("C:\\Program Files\\Vireo\\VireoBootLoader.exe"),
            "C:\\Program Files\\Vireo\\VireoBootLoader.ini");
  EXPECT_EQ(form::SettingsFileNameOf("C:\\v1.2\\VireoBootLoader"), "C:\\v1.2\\VireoBootLoader.ini");
}

// [Ports] LineTimeCheck sets the window's port; a wrong value is said in the
// log at start-up and auto is used.
TEST_F(FormWindowTest, LineTimeCheckFromTheSettingsFile) {
  struct Case {
    const char* Name;
    const char* File;
    vireo::LineTimeCheck Check;
    bool Logged;
  };
  const Case cases[] = {
      {"no key", "[Settings]\r\nFormCaption=Bench\r\n", vireo::LineTimeCheck::Auto, false},
      {"off", "[Ports]\r\nLineTimeCheck=off\r\n", vireo::LineTimeCheck::Off, false},
      {"on, in any case", "[ports]\r\nlinetimecheck=ON\r\n", vireo::LineTimeCheck::On, false},
      {"a wrong value", "[Ports]\r\nLineTimeCheck=sometimes\r\n", vireo::LineTimeCheck::Auto, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TestWindow t;
    t.Folder.Write("VireoBootLoader.ini", c.File);
    TForm1& form = t.Open();
    EXPECT_EQ(form.ComSocket.LineTimeCheckSetting, c.Check);
    EXPECT_EQ(Text(form.Memo), c.Logged ? L"Settings: [Ports] LineTimeCheck=sometimes in " +
                                              Wide(t.Folder.File("VireoBootLoader.ini")) +
                                              L" is not auto, on or off; auto is used."
                                        : L"");
  }
}

// A key given twice is said with the line that holds (the later one); a
// settings file that is there but cannot be read (a folder) is said at
// start-up, and the window sends no file until it is mended.
TEST_F(FormWindowTest, SettingsThatCannotBeReadOrAreGivenTwiceAreSaid) {
  {
    TestWindow t;
    t.Folder.Write("VireoBootLoader.ini", "[Settings]\r\nFormCaption=One\r\n[ settings ]\r\nFormCaption=Bench\r\n");
    TForm1& form = t.Open();
    EXPECT_EQ(Text(form.Memo), L"Settings: [Settings] FormCaption is given twice in " +
                                   Wide(t.Folder.File("VireoBootLoader.ini")) + L" (lines 2 and 4): the one on line 4 holds.");
  }
  {
    TestWindow t;
    std::filesystem::create_directory(std::filesystem::path(t.Folder.File("VireoBootLoader.ini")));
    TForm1& form = t.Open();
    EXPECT_EQ(Text(form.Memo), L"Settings: the settings file " + Wide(t.Folder.File("VireoBootLoader.ini")) +
                                   L" cannot be read (a folder, not a plain file); no file is sent until the settings "
                                   L"are mended.");
  }
}

TEST_F(FormWindowTest, ProgrammerChoiceSwitchesPictureAndSpeedLabel) {
  struct Case {
    int Index;
    bool Picture0;
    bool Picture1;
    std::wstring Label;
    bool Confirmed;
  };
  const Case cases[] = {
      {0, true, false, L"Speed: 9600", false},
      {1, false, true, L"Speed: 115200", true},
  };
  TestWindow t;
  TForm1& form = t.Open();
  // As designed: the converter chosen, its picture shown.
  EXPECT_FALSE(IsWindowVisible(form.ImageProgrammerImage0));
  EXPECT_TRUE(IsWindowVisible(form.ImageProgrammerImage1));
  EXPECT_EQ(form.ProgrammerImages[0], form.ImageProgrammerImage0);
  EXPECT_EQ(form.ProgrammerImages[1], form.ImageProgrammerImage1);
  SendMessageW(form.ComboBoxSpeed, CB_SETCURSEL, 1, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Index);
    // The user's click, through the radio button itself.
    SendMessageW(form.RadioItems[static_cast<std::size_t>(c.Index)], BM_CLICK, 0, 0);
    Pump();
    EXPECT_EQ(form.ProgrammerIndex(), c.Index);
    EXPECT_EQ(SendMessageW(form.RadioItems[0], BM_GETCHECK, 0, 0) == BST_CHECKED, c.Index == 0);
    EXPECT_EQ(IsWindowVisible(form.ImageProgrammerImage0) != FALSE, c.Picture0);
    EXPECT_EQ(IsWindowVisible(form.ImageProgrammerImage1) != FALSE, c.Picture1);
    EXPECT_EQ(Text(form.LabelBaudrate), c.Label);
    EXPECT_EQ(form.WithConfirmation(), c.Confirmed);
    // The label only informs: the start speed stays the user's.
    EXPECT_EQ(form.SpeedText(), "115200");
  }
}

TEST_F(FormWindowTest, PortListAtStartAndOnDropDown) {
  TestWindow t;
  t.Ports = {{"COM1", "", ""}, {"COM2", "", ""}, {"COM10", "", ""}};
  TForm1& form = t.Open();
  EXPECT_EQ(SendMessageW(form.ComboBoxPort, CB_GETCOUNT, 0, 0), 3);
  EXPECT_EQ(form.PortText(), "COM1");
  // A typed name stays while the list is refilled as it opens.
  SetWindowTextW(form.ComboBoxPort, L"COM7");
  t.Ports = {{"COM2", "", ""}};
  SendMessageW(form.ComboBoxPort, CB_SHOWDROPDOWN, TRUE, 0);
  Pump();
  SendMessageW(form.ComboBoxPort, CB_SHOWDROPDOWN, FALSE, 0);
  EXPECT_EQ(SendMessageW(form.ComboBoxPort, CB_GETCOUNT, 0, 0), 1);
  EXPECT_EQ(form.PortText(), "COM7");

  TestWindow none;
  TForm1& empty = none.Open();
  EXPECT_EQ(SendMessageW(empty.ComboBoxPort, CB_GETCOUNT, 0, 0), 0);
  EXPECT_EQ(empty.PortText(), "");
}

// The form windows of this thread.
std::vector<HWND> FormWindows() {
  std::vector<HWND> found;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND hwnd, LPARAM list) -> BOOL {
        if (ClassOf(hwnd) == L"TForm1") reinterpret_cast<std::vector<HWND>*>(list)->push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// A control that the system refuses to create (here the progress bar, one of
// the last, refused by a hook as a system short of window handles would)
// ends the construction with the form's window gone: none is left pointing at
// the object that was never made, and the messages that follow reach nothing.
std::vector<HWND> formsAtRefusal;
bool refusalHappened = false;

LRESULT CALLBACK RefuseProgressBar(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_CREATEWND) {
    const CREATESTRUCTW* create = reinterpret_cast<CBT_CREATEWNDW*>(lParam)->lpcs;
    if (!IS_INTRESOURCE(create->lpszClass) && std::wstring_view(create->lpszClass).ends_with(L"msctls_progress32")) {
      formsAtRefusal = FormWindows();
      refusalHappened = true;
      return 1;  // the window is not created
    }
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

TEST_F(FormWindowTest, AFailedConstructionLeavesNoWindowBehind) {
  const std::size_t before = FormWindows().size();
  TempFolder folder;
  TForm1Setup setup;
  setup.SettingsFileName = folder.File("VireoBootLoader.ini");
  setup.ListPorts = [] { return std::vector<TPortListEntry>{}; };
  refusalHappened = false;
  HHOOK hook = SetWindowsHookExW(WH_CBT, RefuseProgressBar, nullptr, GetCurrentThreadId());
  ASSERT_NE(hook, nullptr);
  bool thrown = false;
  try {
    TForm1 form(std::move(setup));
  } catch (const std::runtime_error&) {
    thrown = true;
  }
  UnhookWindowsHookEx(hook);
  ASSERT_TRUE(refusalHappened) << "the progress bar was never created";
  EXPECT_TRUE(thrown);
  ASSERT_EQ(formsAtRefusal.size(), before + 1) << "the form's window did not exist when the control failed";
  EXPECT_EQ(FormWindows().size(), before);
  for (HWND hwnd : formsAtRefusal) {
    if (IsWindow(hwnd)) {
      EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), 0) << "a window still points at the form";
    }
  }
  Pump();
  // A form made afterwards works as ever.
  TestWindow t;
  t.Ports = {{"COM3", "", ""}};
  EXPECT_EQ(t.Open().PortText(), "COM3");
}

TEST_F(FormWindowTest, CommandLocksThePanelAndLogsItsErrors) {
  TestWindow t;
  t.Answers = {std::nullopt, t.Folder.File("missing.fw")};
  TForm1& form = t.Open();
  // Cancelled: the panel was locked while the dialog was open, is free again,
  // and nothing was logged.
  SendMessageW(form.ButtonFlash, BM_CLICK, 0, 0);
  Pump();
  ASSERT_EQ(t.Dialogs.size(), 1u);
  EXPECT_EQ(t.PanelEnabledAtDialog, std::vector<bool>{false});
  EXPECT_TRUE(IsWindowEnabled(form.Panel));
  EXPECT_EQ(Text(form.Memo), L"");
  EXPECT_EQ(t.Dialogs[0].Title, "Open firmware");
  EXPECT_EQ(t.Dialogs[0].Filter, "Firmware files *.fw|*.fw|All files|*.*");
  EXPECT_EQ(t.Dialogs[0].DefaultExt, ".fw");
  // A file that is not there: the core's error line, the panel free again.
  SendMessageW(form.ButtonFlash, BM_CLICK, 0, 0);
  Pump();
  EXPECT_EQ(t.PanelEnabledAtDialog, (std::vector<bool>{false, false}));
  EXPECT_TRUE(IsWindowEnabled(form.Panel));
  EXPECT_EQ(Text(form.Memo), L"Reading file...\r\nError: [Cannot open file " + Wide(t.Folder.File("missing.fw")) + L"].");
  // The dialog starts with the file picked last time.
  SendMessageW(form.ButtonFlash, BM_CLICK, 0, 0);
  ASSERT_EQ(t.Dialogs.size(), 3u);
  EXPECT_EQ(t.Dialogs[2].FileName, t.Folder.File("missing.fw"));
}

TEST_F(FormWindowTest, ClosingDuringACommandWaitsForItsEnd) {
  TestWindow t;
  bool visibleInCommand = false;
  // The user closes the window while the command's dialog is open.
  t.DuringDialog = [&] {
    SendMessageW(t.Form->Handle, WM_CLOSE, 0, 0);
    visibleInCommand = IsWindowVisible(t.Form->Handle) != FALSE;
  };
  TForm1& form = t.Open();
  SendMessageW(form.ButtonFlash, BM_CLICK, 0, 0);
  EXPECT_TRUE(visibleInCommand);
  EXPECT_TRUE(form.ClosePending());
  EXPECT_TRUE(IsWindowEnabled(form.Panel));
  // Once the command has ended, the window closes by itself.
  EXPECT_TRUE(IsWindowVisible(form.Handle));
  Pump();
  EXPECT_FALSE(IsWindowVisible(form.Handle));

  // Without a command it closes at once.
  TestWindow idle;
  TForm1& other = idle.Open();
  SendMessageW(other.Handle, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindowVisible(other.Handle));
}

TEST(OpenDialogTest, FilterAsTheDialogTakesIt) {
  struct Case {
    const char* Filter;
    std::wstring Dialog;
  };
  const Case cases[] = {
      {"Firmware files *.fw|*.fw|All files|*.*", std::wstring(L"Firmware files *.fw\0*.fw\0All files\0*.*\0\0", 40)},
      {"Font files *.bmp|*.bmp", std::wstring(L"Font files *.bmp\0*.bmp\0\0", 24)},
      {"Everything", std::wstring(L"Everything\0*.*\0\0", 16)},
  };
  for (const Case& c : cases) EXPECT_EQ(win32::DialogFilter(c.Filter), c.Dialog) << c.Filter;
}

// The project's INI reader against the system's, on the same files.
TEST(IniReaderTest, ReadsAsGetPrivateProfileStringA) {
  struct Case {
    const char* Name;
    const char* File;
    const char* Section;
    const char* Key;
  };
  const Case cases[] = {
      {"plain", "[Settings]\r\nFormCaption=Line 3 programmer\r\n", "Settings", "FormCaption"},
      {"LF line ends", "[Settings]\nFormCaption=Line 3\n", "Settings", "FormCaption"},
      {"blanks around", "[Settings]\n  FormCaption \t=  Line 3  \t\n", "Settings", "FormCaption"},
      {"empty value", "[Settings]\nFormCaption=\n", "Settings", "FormCaption"},
      {"missing key", "[Settings]\nOther=1\n", "Settings", "FormCaption"},
      {"missing section", "[Other]\nFormCaption=x\n", "Settings", "FormCaption"},
      {"no file text", "", "Settings", "FormCaption"},
      {"names without regard to case", "[settings]\nformcaption=lower\n", "SETTINGS", "FormCaption"},
      {"double quotes", "[Settings]\nFormCaption=\"Quoted\"\n", "Settings", "FormCaption"},
      {"single quotes", "[Settings]\nFormCaption='Quoted'\n", "Settings", "FormCaption"},
      {"one quote", "[Settings]\nFormCaption=\"Open\n", "Settings", "FormCaption"},
      {"semicolon in the value", "[Settings]\nFormCaption=Line 3; bench 2\n", "Settings", "FormCaption"},
      {"comment line", "[Settings]\n;FormCaption=Commented\nFormCaption=Real\n", "Settings", "FormCaption"},
      {"backslashes", "[Settings]\nFormCaption=C:\\tmp\\new bench\n", "Settings", "FormCaption"},
      {"equals in the value", "[Settings]\nFormCaption=a=b\n", "Settings", "FormCaption"},
      {"key before any section", "FormCaption=none\n[Settings]\n", "Settings", "FormCaption"},
      {"line without equals", "[Settings]\nFormCaption\n", "Settings", "FormCaption"},
      {"commas kept", "[Settings]\nFormCaption=Line 3, bench 2\n", "Settings", "FormCaption"},
      {"UTF-8 bytes", "[Settings]\nFormCaption=Pr\xc3\xb3" "ba\n", "Settings", "FormCaption"},
      {"no line end at the end", "[Settings]\nFormCaption=last", "Settings", "FormCaption"},
      {"other sections around", "[A]\nFormCaption=a\n[Settings]\nFormCaption=s\n[B]\nFormCaption=b\n", "Settings",
       "FormCaption"},
  };
  TempFolder folder;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A file of its own for each case: the system keeps the last file it read.
    const std::string path = folder.Write("case" + std::to_string(++n) + ".ini", c.File);
    char expected[512] = {};
    GetPrivateProfileStringA(c.Section, c.Key, "<default>", expected, sizeof expected, path.c_str());
    EXPECT_EQ(vireo::TIniFile(path).ReadString(c.Section, c.Key, "<default>"), std::string(expected));
  }
}

// Where the project's reader departs from the system's on purpose: a key or a
// section given twice. The system takes a key's first line and a section's
// first header only, silently; a line engineer who appends a section or a
// key to the file means it, so the later key holds and the sections are one
// (and the reader says that a key was given twice).
TEST(IniReaderTest, AKeyOrSectionGivenTwiceIsReadAsAppendedWhereTheSystemTakesTheFirst) {
  struct Case {
    const char* Name;
    const char* File;
    const char* System;
    const char* Ours;
  };
  const Case cases[] = {
      {"a key given twice", "[Settings]\nFormCaption=first\nFormCaption=second\n", "first", "second"},
      {"a section given twice", "[Settings]\nA=1\n[Settings]\nFormCaption=later\n", "<default>", "later"},
  };
  TempFolder folder;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = folder.Write("twice" + std::to_string(++n) + ".ini", c.File);
    char system[512] = {};
    GetPrivateProfileStringA("Settings", "FormCaption", "<default>", system, sizeof system, path.c_str());
    EXPECT_EQ(std::string(system), c.System);
    EXPECT_EQ(vireo::TIniFile(path).ReadString("Settings", "FormCaption", "<default>"), c.Ours);
  }
}

// A file that Notepad saved as "ANSI": the letters the system's own reader
// (GetPrivateProfileStringW) finds in it, in UTF-8.
TEST(IniReaderTest, ReadsAnAnsiFileAsGetPrivateProfileStringW) {
  const char* const files[] = {
      "[Settings]\r\nFormCaption=Pr\xF3" "ba Caf\xE9\r\n",  // the same letters in Windows-1250 and 1252
      "[Settings]\r\nFormCaption=\xA9 Line \xB1 3\r\n",
  };
  TempFolder folder;
  int n = 0;
  for (const char* file : files) {
    SCOPED_TRACE(file);
    const std::string path = folder.Write("ansi" + std::to_string(++n) + ".ini", file);
    wchar_t expected[512] = {};
    GetPrivateProfileStringW(L"Settings", L"FormCaption", L"<default>", expected, 512, Wide(path).c_str());
    const std::string caption = vireo::TIniFile(path).ReadString("Settings", "FormCaption", "<default>");
    EXPECT_EQ(Wide(caption), std::wstring(expected));
  }
}

}  // namespace
