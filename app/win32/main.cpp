// Start-up of the Win32 window: the application title, the main window, the
// message loop, and the error box for anything that escapes them.
#include <windows.h>

#include <exception>
#include <memory>
#include <string>

#include "app/form/FormSettings.h"
#include "app/win32/UnitVireoBootLoader.h"
#include "app/win32/WideText.h"

namespace {

void ShowErrorBox(const std::string& message) {
  MessageBoxW(nullptr, win32::FromUtf8(message).c_str(), win32::FromUtf8(form::kApplicationTitle).c_str(),
              MB_OK | MB_ICONERROR);
}

int RunVireoBootLoader() {
  try {
    TForm1Setup setup;
    setup.QuitOnDestroy = true;
    auto form = std::make_unique<TForm1>(std::move(setup));
    Form1 = form.get();
    ShowWindow(form->Handle, SW_SHOWNORMAL);
    UpdateWindow(form->Handle);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (form->IsFormMessage(msg)) continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    Form1 = nullptr;
    form.reset();
    std::string message;
    if (TakeEscapedException(message)) ShowErrorBox(message);
  } catch (...) {
    Form1 = nullptr;
    ShowErrorBox(MessageOf(std::current_exception()));
  }
  return 0;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return RunVireoBootLoader(); }
