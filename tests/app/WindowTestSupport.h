#pragma once

#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "app/UnitVireoBootLoader.h"
#include "tests/support/TempDir.h"

// A window built for a test: its settings file in a fresh folder (absent
// unless the test writes it), a fixed port list and a file dialog that the
// test answers.
struct TestWindow {
  vireo::test::TempDir Dir;
  std::vector<TPortListEntry> Ports;
  std::vector<OpenDialogSetup> Dialogs;         // every dialog opened, in order
  std::vector<bool> PanelEnabledAtDialog;       // Panel's state while each was open
  std::vector<std::optional<std::string>> Answers;  // answers in turn; cancelled when used up

  QString SettingsFileName() const { return QString::fromStdString(Dir.Path() + "/VireoBootLoader.ini"); }

  TForm1Setup Setup() {
    TForm1Setup setup;
    setup.SettingsFileName = SettingsFileName();
    setup.ListPorts = [this] { return Ports; };
    setup.OpenDialog = [this](QWidget* parent, const OpenDialogSetup& dialog) -> std::optional<std::string> {
      Dialogs.push_back(dialog);
      auto* form = qobject_cast<TForm1*>(parent);
      PanelEnabledAtDialog.push_back(form != nullptr && form->Panel->isEnabled());
      if (Dialogs.size() > Answers.size()) return std::nullopt;
      return Answers[Dialogs.size() - 1];
    };
    return setup;
  }
};
