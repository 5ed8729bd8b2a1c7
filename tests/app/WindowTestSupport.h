#pragma once

#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "app/qt/UnitVireoBootLoader.h"
#include "serial/PortDiscovery.h"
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

// A device tree given as a table, enumerated in the table's order.
class TableTtySource final : public vireo::TtyDeviceSource {
 public:
  std::vector<vireo::TtyDevice> Devices;

  void Enumerate(const std::function<void(const vireo::TtyDevice&)>& visit) override {
    for (const vireo::TtyDevice& device : Devices) visit(device);
  }
  std::string ResolveDevice(const std::string& path) override {
    for (const vireo::TtyDevice& device : Devices)
      if (device.DevicePath == path) return path;
    return {};
  }

  // An on-board UART, as the 8250 driver registers it.
  void AddUart(const std::string& sysName) {
    vireo::TtyDevice d;
    d.SysName = sysName;
    d.DevicePath = "/dev/" + sysName;
    d.HasHardware = true;
    d.UartType = 4;
    d.Bus = "pnp";
    d.BusId = "00:0" + sysName.substr(sysName.size() - 1);
    d.Driver = "serial";
    Devices.push_back(d);
  }
};
