#include "app/win32/UnitVireoBootLoader.h"

#include <commctrl.h>
#include <objbase.h>

#include <algorithm>
#include <optional>

#include "app/form/FormSettings.h"
#include "app/win32/OpenFileDialog.h"
#include "app/win32/Picture.h"
#include "app/win32/Resources.h"
#include "app/win32/WideText.h"
#include "serial/PortDiscovery.h"
#include "serial/PortLock.h"
#include "serial/TickClock.h"
#include "settings/SettingsLocation.h"
#include "upgrade/BoardRun.h"
#include "upgrade/CommandContext.h"

TForm1* Form1 = nullptr;

std::string MessageOf(std::exception_ptr escaped) {
  try {
    if (escaped) std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return {};
}

namespace {

constexpr const wchar_t* kFormClass = L"TForm1";
constexpr const wchar_t* kPanelClass = L"TPanel";
constexpr const wchar_t* kRadioGroupClass = L"TRadioGroup";
constexpr const wchar_t* kBevelProperty = L"VireoBevel";
constexpr int kFirstControlId = 100;
constexpr int kFirstRadioItemId = 200;

std::optional<std::string>& EscapedMessage() {
  static std::optional<std::string> message;
  return message;
}

HINSTANCE ThisModule() { return GetModuleHandleW(nullptr); }

std::wstring WindowText(HWND hwnd) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
  return text;
}

std::string ExecutablePath() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return win32::ToUtf8(path);
}

TForm1* FormOf(HWND hwnd) {
  return reinterpret_cast<TForm1*>(GetWindowLongPtrW(GetAncestor(hwnd, GA_ROOT), GWLP_USERDATA));
}

void RegisterClasses(HINSTANCE instance, WNDPROC formProc, WNDPROC containerProc) {
  WNDCLASSEXW wc{};
  if (!GetClassInfoExW(instance, kFormClass, &wc)) {
    wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = formProc;
    wc.hInstance = instance;
    wc.hIcon = static_cast<HICON>(LoadImageW(instance, L"MAINICON", IMAGE_ICON, 32, 32, 0));
    wc.hIconSm = static_cast<HICON>(
        LoadImageW(instance, L"MAINICON", IMAGE_ICON, GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512) /* IDC_ARROW */);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kFormClass;
    RegisterClassExW(&wc);
  }
  for (const wchar_t* name : {kPanelClass, kRadioGroupClass}) {
    if (GetClassInfoExW(instance, name, &wc)) continue;
    wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = containerProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = name;
    RegisterClassExW(&wc);
  }
  win32::RegisterImageClass(instance);
}

}  // namespace

void ReportEscapedException(std::exception_ptr escaped) {
  if (!EscapedMessage()) EscapedMessage() = MessageOf(escaped);
  PostQuitMessage(0);
}

bool TakeEscapedException(std::string& message) {
  if (!EscapedMessage()) return false;
  message = *EscapedMessage();
  EscapedMessage().reset();
  return true;
}

std::vector<TPortListEntry> ListSystemPorts() {
  std::vector<TPortListEntry> list;
  for (const vireo::SerialPortInfo& port : vireo::ListPortDetails())
    list.push_back({port.Name, port.DevicePath, port.Description});
  return list;
}

// A step that fails once the form's window exists (a control, the port list)
// must not leave that window behind pointing at this object, which is never
// constructed: it is destroyed, and everything made so far released, before
// the failure goes on to the caller.
TForm1::TForm1(TForm1Setup setup) : setup_(std::move(setup)) {
  try {
    Create();
  } catch (...) {
    Release();
    throw;
  }
}

void TForm1::Create() {
  // The OLE picture loader and the file dialog want COM on this thread.
  comInitialized_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  if (setup_.SettingsFileName.empty())
    setup_.SettingsFileName = vireo::FindSettingsFile(vireo::SystemSettingsPlaces(vireo::SettingsFileBeside(ExecutablePath())));
  if (!setup_.ListPorts) setup_.ListPorts = ListSystemPorts;
  if (!setup_.OpenDialog) setup_.OpenDialog = win32::ShowOpenDialog;

  INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_TAB_CLASSES};
  InitCommonControlsEx(&icc);
  RegisterClasses(ThisModule(), FormProc, ContainerProc);

  // The form's "MS Sans Serif" 8 points is the dialog font of old Windows;
  // "MS Shell Dlg 2" is the system's dialog font name that stands for it now
  // (Tahoma), at the same 11-pixel height, so that the designed sizes hold.
  font_ = CreateFontW(-form::Form().FontPixelHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                      OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                      L"MS Shell Dlg 2");
  whiteBrush_ = CreateSolidBrush(RGB(255, 255, 255));
  pictures_[0] = win32::LoadJpegResource(ThisModule(), IDR_PICTURE_LIRA17);
  pictures_[1] = win32::LoadJpegResource(ThisModule(), IDR_PICTURE_RS485);

  const form::TFormEntry& entry = form::Form();
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const form::TPoint place =
      form::DesignedWindowPlace({work.left, work.top, work.right - work.left, work.bottom - work.top}, entry.OuterSize);
  Handle = CreateWindowExW(WS_EX_CONTROLPARENT, kFormClass, win32::FromUtf8(entry.Caption).c_str(),
                           WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, place.X, place.Y, entry.OuterSize.Width,
                           entry.OuterSize.Height, nullptr, nullptr, ThisModule(), this);
  if (Handle == nullptr) throw std::runtime_error("The main window cannot be created (error " +
                                                  std::to_string(GetLastError()) + ").");
  CreateControls();

  // The designed state is item 1 of the radio group; the speed box shows "9600".
  SendMessageW(ComboBoxSpeed, CB_SELECTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(L"9600"));
  ProgrammerImages = {ImageProgrammerImage0, ImageProgrammerImage1};
  // An empty caption from the settings file stays empty.
  SetWindowTextW(Handle, win32::FromUtf8(form::ReadFormCaption(setup_.SettingsFileName)).c_str());
  boardLog_ = form::TBoardLogger(form::ReadLogSettings(setup_.SettingsFileName));
  std::string settingsLine;
  ComSocket.LineTimeCheckSetting = form::ReadLineTimeCheck(setup_.SettingsFileName, settingsLine);
  if (!settingsLine.empty()) AppendLog(settingsLine);
  for (const std::string& note : form::ReadSettingsNotes(setup_.SettingsFileName)) AppendLog(note);
  settingsLine.clear();
  trust_ = form::ReadFileTrust(setup_.SettingsFileName, settingsLine);
  if (!settingsLine.empty()) AppendLog(settingsLine);

  FormCreate();
}

TForm1::~TForm1() {
  FormDestroy();
  Release();
}

void TForm1::Release() noexcept {
  ComSocket.Close();
  if (Handle != nullptr) {
    // The window forgets this object first: none of the messages that its
    // destruction sends reaches the form.
    SetWindowLongPtrW(Handle, GWLP_USERDATA, 0);
    DestroyWindow(Handle);
    Handle = nullptr;
  }
  // The tooltip window went with the form, its owner.
  Tooltips = nullptr;
  for (HBITMAP& picture : pictures_) {
    if (picture != nullptr) DeleteObject(picture);
    picture = nullptr;
  }
  if (font_ != nullptr) DeleteObject(font_);
  font_ = nullptr;
  if (whiteBrush_ != nullptr) DeleteObject(whiteBrush_);
  whiteBrush_ = nullptr;
  if (comInitialized_) CoUninitialize();
  comInitialized_ = false;
}

HWND TForm1::CreateControl(const form::TControlEntry& entry, HWND parent, int id) {
  const std::wstring caption = win32::FromUtf8(entry.Caption);
  const form::TRect& r = entry.Place;
  const DWORD child = WS_CHILD | WS_CLIPSIBLINGS | (entry.Visible ? WS_VISIBLE : 0u);
  HMENU menu = reinterpret_cast<HMENU>(static_cast<INT_PTR>(id));
  HWND hwnd = nullptr;
  int listHeight = 0;
  switch (entry.Kind) {
    case form::TControlKind::Panel:
      hwnd = CreateWindowExW(WS_EX_CONTROLPARENT, kPanelClass, L"", child | WS_CLIPCHILDREN, r.Left, r.Top, r.Width,
                             r.Height, parent, menu, ThisModule(), nullptr);
      containers_[hwnd].Designed = {r.Width, r.Height};
      break;
    case form::TControlKind::Label:
      hwnd = CreateWindowExW(0, L"STATIC", caption.c_str(), child | SS_LEFT | SS_NOPREFIX, r.Left, r.Top, r.Width,
                             r.Height, parent, menu, ThisModule(), nullptr);
      break;
    case form::TControlKind::Button:
      hwnd = CreateWindowExW(0, L"BUTTON", caption.c_str(), child | WS_TABSTOP | BS_PUSHBUTTON, r.Left, r.Top,
                             r.Width, r.Height, parent, menu, ThisModule(), nullptr);
      break;
    case form::TControlKind::Memo:
      hwnd = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"",
                             child | WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, r.Left,
                             r.Top, r.Width, r.Height, parent, menu, ThisModule(), nullptr);
      SendMessageW(hwnd, EM_SETLIMITTEXT, 0, 0);  // as long as memory lasts
      break;
    case form::TControlKind::ComboBoxEdit:
    case form::TControlKind::ComboBoxList: {
      // The window's height includes the dropped-down list.
      listHeight = entry.DropDownCount * 13 + 2;
      const DWORD kind = entry.Kind == form::TControlKind::ComboBoxEdit ? CBS_DROPDOWN | CBS_AUTOHSCROLL
                                                                       : CBS_DROPDOWNLIST;
      hwnd = CreateWindowExW(0, WC_COMBOBOXW, L"", child | WS_TABSTOP | WS_VSCROLL | kind, r.Left, r.Top, r.Width,
                             r.Height + listHeight, parent, menu, ThisModule(), nullptr);
      SendMessageW(hwnd, CB_SETMINVISIBLE, static_cast<WPARAM>(entry.DropDownCount), 0);
      for (std::string_view item : entry.Items)
        SendMessageW(hwnd, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(win32::FromUtf8(item).c_str()));
      if (entry.ItemIndex >= 0) SendMessageW(hwnd, CB_SETCURSEL, static_cast<WPARAM>(entry.ItemIndex), 0);
      break;
    }
    case form::TControlKind::RadioGroup: {
      // Not clipping its children: the frame is drawn over the group's own
      // ground, which a group box does not paint.
      hwnd = CreateWindowExW(WS_EX_CONTROLPARENT, kRadioGroupClass, caption.c_str(), child, r.Left,
                             r.Top, r.Width, r.Height, parent, menu, ThisModule(), nullptr);
      containers_[hwnd].Designed = {r.Width, r.Height};
      // The items first, so that they sit above the frame; they share the
      // height under the caption evenly, one under the other.
      const int top = 14;
      const int count = static_cast<int>(entry.Items.size());
      const int itemHeight = count > 0 ? (r.Height - top - 4) / count : 0;
      for (int i = 0; i < count; ++i) {
        HWND item = CreateWindowExW(0, L"BUTTON", win32::FromUtf8(entry.Items[static_cast<std::size_t>(i)]).c_str(),
                                    WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | BS_RADIOBUTTON | (i == 0 ? WS_GROUP : 0u),
                                    8, top + i * itemHeight, r.Width - 16, itemHeight, hwnd,
                                    reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFirstRadioItemId + i)), ThisModule(),
                                    nullptr);
        SendMessageW(item, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
        Place(hwnd, item, {8, top + i * itemHeight, r.Width - 16, itemHeight},
              form::akLeft | form::akTop | form::akRight);
        RadioItems.push_back(item);
      }
      HWND frame = CreateWindowExW(0, L"BUTTON", caption.c_str(), WS_CHILD | WS_VISIBLE | BS_GROUPBOX, 0, 0, r.Width,
                                   r.Height, hwnd, nullptr, ThisModule(), nullptr);
      SendMessageW(frame, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
      Place(hwnd, frame, {0, 0, r.Width, r.Height}, form::kAllAnchors);
      break;
    }
    case form::TControlKind::Image:
      hwnd = CreateWindowExW(0, win32::kImageClass, L"", child, r.Left, r.Top, r.Width, r.Height, parent, menu,
                             ThisModule(), nullptr);
      break;
    case form::TControlKind::ProgressBar:
      hwnd = CreateWindowExW(0, PROGRESS_CLASSW, L"", child, r.Left, r.Top, r.Width, r.Height, parent, menu,
                             ThisModule(), nullptr);
      SendMessageW(hwnd, PBM_SETRANGE32, 0, 100);
      SendMessageW(hwnd, PBM_SETPOS, 0, 0);
      break;
  }
  if (hwnd == nullptr)
    throw std::runtime_error("The control " + std::string(entry.Name) + " cannot be created (error " +
                             std::to_string(GetLastError()) + ").");
  SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  if (entry.Kind == form::TControlKind::ComboBoxEdit || entry.Kind == form::TControlKind::ComboBoxList) {
    // The closed box is as high as designed: its selection field is sized to
    // match, and the list's items are the designed 13 pixels.
    // The box's height is the field's plus a frame of the system's own, found
    // by setting the field once.
    const int field = static_cast<int>(SendMessageW(hwnd, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0));
    SendMessageW(hwnd, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), field);
    RECT box{};
    GetWindowRect(hwnd, &box);
    const int frame = (box.bottom - box.top) - field;
    SendMessageW(hwnd, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), std::max(1, r.Height - frame));
    SendMessageW(hwnd, CB_SETITEMHEIGHT, 0, 13);
  }
  Place(parent, hwnd, r, entry.Anchors, listHeight);
  if (entry.Kind == form::TControlKind::Label) FitLabel(hwnd);
  if (!entry.Hint.empty()) AddTooltip(hwnd, entry.Hint);
  byName_.emplace(std::string(entry.Name), hwnd);
  return hwnd;
}

void TForm1::CreateControls() {
  Tooltips = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                             CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, Handle, nullptr, ThisModule(),
                             nullptr);
  SendMessageW(Tooltips, TTM_SETMAXTIPWIDTH, 0, 400);

  // Panel fills the client area; the form's designed client size is its size.
  RECT client{};
  GetClientRect(Handle, &client);
  // The controls in the table's order; each parent comes before its children.
  int id = kFirstControlId;
  for (const form::TControlEntry& entry : form::Controls()) {
    if (entry.Parent.empty()) {
      Panel = CreateControl(entry, Handle, id++);
      containers_.erase(Handle);  // Panel follows the client area by itself (WM_SIZE)
      containers_[Panel].Designed = form::Form().ClientSize;
      MoveWindow(Panel, 0, 0, client.right, client.bottom, FALSE);
    }
  }
  for (const form::TControlEntry& entry : form::Controls()) {
    if (entry.Parent != "Panel") continue;
    CreateControl(entry, Panel, id++);
  }
  PanelProgrammerImage = byName_.at("PanelProgrammerImage");
  SetPropW(PanelProgrammerImage, kBevelProperty, reinterpret_cast<HANDLE>(1));
  for (const form::TControlEntry& entry : form::Controls())
    if (entry.Parent == "PanelProgrammerImage") CreateControl(entry, PanelProgrammerImage, id++);

  LabelPort = byName_.at("LabelPort");
  ComboBoxPort = byName_.at("ComboBoxPort");
  ButtonFlash = byName_.at("ButtonFlash");
  Memo = byName_.at("Memo");
  Label1 = byName_.at("Label1");
  LabelBaudrate = byName_.at("LabelBaudrate");
  ComboBoxSpeed = byName_.at("ComboBoxSpeed");
  RadioGroupProgrammerType = byName_.at("RadioGroupProgrammerType");
  ImageProgrammerImage0 = byName_.at("ImageProgrammerImage0");
  ImageProgrammerImage1 = byName_.at("ImageProgrammerImage1");
  ProgressBar1 = byName_.at("ProgressBar1");
  Button1 = byName_.at("Button1");
  win32::SetImagePicture(ImageProgrammerImage0, pictures_[0]);
  win32::SetImagePicture(ImageProgrammerImage1, pictures_[1]);
  // The picture panel lies over the radio group's right part.
  SetWindowPos(PanelProgrammerImage, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  const int designedIndex = form::Control("RadioGroupProgrammerType").ItemIndex;
  for (std::size_t i = 0; i < RadioItems.size(); ++i)
    SendMessageW(RadioItems[i], BM_SETCHECK, static_cast<int>(i) == designedIndex ? BST_CHECKED : BST_UNCHECKED, 0);
  // The designed places, followed to the client area that this system's frame leaves.
  Arrange(Panel);
  // The tab stop of the group is its selected item.
  for (HWND item : RadioItems) {
    const LONG_PTR style = GetWindowLongPtrW(item, GWL_STYLE);
    const bool checked = SendMessageW(item, BM_GETCHECK, 0, 0) == BST_CHECKED;
    SetWindowLongPtrW(item, GWL_STYLE, checked ? (style | WS_TABSTOP) : (style & ~static_cast<LONG_PTR>(WS_TABSTOP)));
  }
}

void TForm1::Place(HWND parent, HWND control, const form::TRect& designed, form::TAnchors anchors, int listHeight) {
  containers_[parent].Children.push_back({control, designed, anchors, listHeight});
}

void TForm1::Arrange(HWND container) {
  auto found = containers_.find(container);
  if (found == containers_.end()) return;
  RECT client{};
  GetClientRect(container, &client);
  const form::TSize size{client.right, client.bottom};
  HDWP batch = BeginDeferWindowPos(static_cast<int>(found->second.Children.size()));
  for (const Placement& p : found->second.Children) {
    const form::TRect r = form::AnchoredRect(p.Designed, p.Anchors, found->second.Designed, size);
    RECT now{};
    GetWindowRect(p.Control, &now);
    // A combo box's height is its list's: set only when its size changes, the
    // closed box keeps the height it was given.
    const bool sameSize = p.ListHeight > 0 ? now.right - now.left == r.Width
                                           : now.right - now.left == r.Width && now.bottom - now.top == r.Height;
    if (batch != nullptr)
      batch = DeferWindowPos(batch, p.Control, nullptr, r.Left, r.Top, r.Width, r.Height + p.ListHeight,
                             SWP_NOZORDER | SWP_NOACTIVATE | (sameSize ? SWP_NOSIZE : 0u));
  }
  if (batch != nullptr) EndDeferWindowPos(batch);
}

void TForm1::FitLabel(HWND label) {
  // A label is as wide as its caption (the form's labels size themselves).
  const std::wstring text = WindowText(label);
  HDC dc = GetDC(label);
  HGDIOBJ old = SelectObject(dc, font_);
  SIZE extent{};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
  SelectObject(dc, old);
  ReleaseDC(label, dc);
  RECT r{};
  GetWindowRect(label, &r);
  MapWindowPoints(nullptr, GetParent(label), reinterpret_cast<POINT*>(&r), 2);
  SetWindowPos(label, nullptr, 0, 0, extent.cx, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  for (Placement& p : containers_[GetParent(label)].Children)
    if (p.Control == label) p.Designed.Width = extent.cx;
}

void TForm1::AddTooltip(HWND control, std::string_view text) {
  std::wstring wide = win32::FromUtf8(text);
  std::vector<HWND> parts{control};
  // The edit part of an editable combo box gets the mouse over its text.
  COMBOBOXINFO info{};
  info.cbSize = sizeof info;
  if (GetComboBoxInfo(control, &info) && info.hwndItem != nullptr && info.hwndItem != control)
    parts.push_back(info.hwndItem);
  for (HWND part : parts) {
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = GetParent(part);
    tool.uId = reinterpret_cast<UINT_PTR>(part);
    tool.lpszText = wide.data();
    SendMessageW(Tooltips, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  }
}

void TForm1::SetPortTooltip() {
  // The port box's tooltip adds the friendly name of the port it shows,
  // where Windows has one.
  const std::string text = PortText();
  std::wstring tip = win32::FromUtf8(form::Control("ComboBoxPort").Hint);
  for (const TPortListEntry& port : ports_)
    if (port.Name == text && !port.Description.empty()) tip += L"\n" + win32::FromUtf8(port.Description);
  std::vector<HWND> parts{ComboBoxPort};
  COMBOBOXINFO info{};
  info.cbSize = sizeof info;
  if (GetComboBoxInfo(ComboBoxPort, &info) && info.hwndItem != nullptr) parts.push_back(info.hwndItem);
  for (HWND part : parts) {
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.hwnd = GetParent(part);
    tool.uId = reinterpret_cast<UINT_PTR>(part);
    tool.lpszText = tip.data();
    SendMessageW(Tooltips, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
  }
}

HWND TForm1::ControlByName(std::string_view name) const {
  auto found = byName_.find(name);
  return found == byName_.end() ? nullptr : found->second;
}

int TForm1::ProgrammerIndex() const {
  for (std::size_t i = 0; i < RadioItems.size(); ++i)
    if (SendMessageW(RadioItems[i], BM_GETCHECK, 0, 0) == BST_CHECKED) return static_cast<int>(i);
  return -1;
}

void TForm1::SetProgrammerIndex(int index) {
  if (index == ProgrammerIndex()) return;
  for (std::size_t i = 0; i < RadioItems.size(); ++i) {
    const bool checked = static_cast<int>(i) == index;
    SendMessageW(RadioItems[i], BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
    const LONG_PTR style = GetWindowLongPtrW(RadioItems[i], GWL_STYLE);
    SetWindowLongPtrW(RadioItems[i], GWL_STYLE,
                      checked ? (style | WS_TABSTOP) : (style & ~static_cast<LONG_PTR>(WS_TABSTOP)));
  }
  RadioGroupProgrammerTypeClick();
}

void TForm1::FillPortList() {
  // Refilling the list must not change the port that the next command uses.
  const std::wstring text = WindowText(ComboBoxPort);
  SendMessageW(ComboBoxPort, CB_RESETCONTENT, 0, 0);
  ports_.clear();
  try {
    ports_ = setup_.ListPorts();
  } catch (...) {
    // A listing that fails shows no ports; the user may still type a name.
  }
  for (const TPortListEntry& port : ports_)
    SendMessageW(ComboBoxPort, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(win32::FromUtf8(port.Name).c_str()));
  SetWindowTextW(ComboBoxPort, text.c_str());
  SetPortTooltip();
}

void TForm1::FormCreate() {
  FillPortList();
  if (SendMessageW(ComboBoxPort, CB_GETCOUNT, 0, 0) > 0) SendMessageW(ComboBoxPort, CB_SETCURSEL, 0, 0);
  SetPortTooltip();
}

void TForm1::FormDestroy() {}

void TForm1::ComboBoxPortDropDown() { FillPortList(); }

void TForm1::RadioGroupProgrammerTypeClick() {
  for (HWND image : ProgrammerImages) ShowWindow(image, SW_HIDE);
  const int index = ProgrammerIndex();
  if (index >= 0 && index < static_cast<int>(ProgrammerImages.size())) ShowWindow(ProgrammerImages[index], SW_SHOW);
  SetWindowTextW(LabelBaudrate, win32::FromUtf8(form::SpeedLabelFor(index)).c_str());
  FitLabel(LabelBaudrate);
  InvalidateRect(Panel, nullptr, TRUE);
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
  EnableWindow(Panel, FALSE);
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
    // else ends the program through its error box, and must not unwind
    // through the system's message dispatch on the way.
    escaped = std::current_exception();
  }
  EnableWindow(Panel, TRUE);
  commandRunning_ = false;
  if (escaped) ReportEscapedException(escaped);
  if (closePending_) PostMessageW(Handle, WM_CLOSE, 0, 0);
}

void TForm1::AppendLog(const std::string& line) {
  const int length = GetWindowTextLengthW(Memo);
  const std::wstring text = (length > 0 ? L"\r\n" : L"") + win32::FromUtf8(line);
  SendMessageW(Memo, EM_SETSEL, static_cast<WPARAM>(length), length);
  SendMessageW(Memo, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
  // Painted now: during a command the messages wait until the next page.
  UpdateWindow(Memo);
}

std::optional<std::string> TForm1::ChooseFile(const vireo::FileDialogOptions& options) {
  return setup_.OpenDialog(Handle, options);
}

std::string TForm1::PortText() { return win32::ToUtf8(WindowText(ComboBoxPort)); }

std::string TForm1::SpeedText() { return win32::ToUtf8(WindowText(ComboBoxSpeed)); }

bool TForm1::WithConfirmation() { return ProgrammerIndex() == 1; }

void TForm1::SetProgressMax(int max) { SendMessageW(ProgressBar1, PBM_SETRANGE32, 0, std::max(max, 0)); }

void TForm1::SetProgressPosition(int position) { SendMessageW(ProgressBar1, PBM_SETPOS, static_cast<WPARAM>(position), 0); }

void TForm1::ProcessMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      // Left for the message loop, which ends after the command.
      PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    if (IsFormMessage(msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

HWND TForm1::TabControlOf(HWND focus) const {
  for (HWND w = focus; w != nullptr && w != Handle; w = GetParent(w))
    for (std::string_view name : form::TabOrder())
      if (ControlByName(name) == w) return w;
  return nullptr;
}

void TForm1::MoveFocus(bool forward) {
  const auto order = form::TabOrder();
  const int count = static_cast<int>(order.size());
  HWND current = TabControlOf(GetFocus());
  int at = -1;
  for (int i = 0; i < count; ++i)
    if (ControlByName(order[static_cast<std::size_t>(i)]) == current) at = i;
  for (int step = 1; step <= count; ++step) {
    const int i = ((at < 0 ? (forward ? -1 : 0) : at) + (forward ? step : count - step) + count) % count;
    HWND candidate = ControlByName(order[static_cast<std::size_t>(i)]);
    // The radio group takes the focus on its selected item (or its first).
    if (candidate == RadioGroupProgrammerType && !RadioItems.empty()) {
      const int index = ProgrammerIndex();
      candidate = RadioItems[static_cast<std::size_t>(index >= 0 ? index : 0)];
    }
    // Only the controls that take the focus: panels and the bar do not.
    if ((GetWindowLongPtrW(candidate, GWL_STYLE) & WS_TABSTOP) == 0) continue;
    if (!IsWindowVisible(candidate) || !IsWindowEnabled(candidate)) continue;
    SetFocus(candidate);
    return;
  }
}

bool TForm1::IsFormMessage(MSG& msg) {
  if (Handle == nullptr || (msg.hwnd != Handle && !IsChild(Handle, msg.hwnd))) return false;
  if (msg.message == WM_KEYDOWN && msg.wParam == VK_TAB && (GetKeyState(VK_CONTROL) & 0x8000) == 0) {
    MoveFocus((GetKeyState(VK_SHIFT) & 0x8000) == 0);
    return true;
  }
  if (msg.message == WM_CHAR && msg.wParam == L'\t') return true;
  return IsDialogMessageW(Handle, &msg) != FALSE;
}

LRESULT TForm1::HandleCommand(WPARAM wParam, LPARAM lParam) {
  HWND from = reinterpret_cast<HWND>(lParam);
  const int code = HIWORD(wParam);
  if (from == ComboBoxPort && code == CBN_DROPDOWN) {
    ComboBoxPortDropDown();
  } else if (from == ComboBoxPort && (code == CBN_SELCHANGE || code == CBN_EDITCHANGE)) {
    // The tooltip follows the chosen port once the box shows it.
    PostMessageW(Handle, WM_APP, 0, 0);
  } else if (code == BN_CLICKED && from == ButtonFlash) {
    ButtonFlashClick();
  } else if (code == BN_CLICKED && from == Button1) {
    Button1Click();
  } else if (code == BN_CLICKED || code == BN_DOUBLECLICKED) {
    for (std::size_t i = 0; i < RadioItems.size(); ++i)
      if (from == RadioItems[i]) SetProgrammerIndex(static_cast<int>(i));
  }
  return 0;
}

LRESULT TForm1::HandleFormMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
      info->ptMinTrackSize = {form::Form().MinOuterSize.Width, form::Form().MinOuterSize.Height};
      return 0;
    }
    case WM_SIZE:
      if (Panel != nullptr) MoveWindow(Panel, 0, 0, LOWORD(lParam), HIWORD(lParam), TRUE);
      return 0;
    case WM_COMMAND:
      return HandleCommand(wParam, lParam);
    case WM_APP:
      SetPortTooltip();
      return 0;
    case WM_CLOSE:
      // The running command uses this window's port, log and progress bar
      // from inside the message processing that delivered this close; the
      // window stays until the command has closed the port and ended.
      if (commandRunning_) {
        closePending_ = true;
        return 0;
      }
      ShowWindow(Handle, SW_HIDE);
      if (setup_.QuitOnDestroy) PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(Handle, msg, wParam, lParam);
  }
}

LRESULT CALLBACK TForm1::FormProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    auto* self = static_cast<TForm1*>(create->lpCreateParams);
    self->Handle = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<TForm1*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr || self->Handle != hwnd) return DefWindowProcW(hwnd, msg, wParam, lParam);
  try {
    return self->HandleFormMessage(msg, wParam, lParam);
  } catch (...) {
    ReportEscapedException(std::current_exception());
    return 0;
  }
}

LRESULT CALLBACK TForm1::ContainerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  TForm1* self = FormOf(hwnd);
  switch (msg) {
    case WM_COMMAND:
    case WM_NOTIFY:
      // The controls' notices reach the form, whichever panel holds them.
      return SendMessageW(GetParent(hwnd), msg, wParam, lParam);
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
      HDC dc = reinterpret_cast<HDC>(wParam);
      if (self != nullptr && reinterpret_cast<HWND>(lParam) == self->Memo) {
        // The read-only log keeps the white of a text box.
        SetBkColor(dc, GetSysColor(COLOR_WINDOW));
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
      }
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_SIZE:
      if (self != nullptr) self->Arrange(hwnd);
      return 0;
    case WM_ERASEBKGND:
      if (self != nullptr && GetPropW(hwnd, kBevelProperty) != nullptr) {
        RECT r{};
        GetClientRect(hwnd, &r);
        FillRect(reinterpret_cast<HDC>(wParam), &r, self->whiteBrush_);
        DrawEdge(reinterpret_cast<HDC>(wParam), &r, BDR_SUNKENINNER, BF_RECT);
        return 1;
      }
      break;
    case WM_NCDESTROY:
      RemovePropW(hwnd, kBevelProperty);
      if (self != nullptr) self->containers_.erase(hwnd);
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}
