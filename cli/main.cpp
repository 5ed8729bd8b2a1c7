#include <iostream>

#include "cli/SettingsFile.h"
#include "cli/Subcommands.h"

int main(int argc, char** argv) {
  using namespace vireo::cli;
  CLI::App app{
      "vireo-boot: upgrades the firmware of a device with a serial bootloader and loads its font.\n"
      "The message log goes to stdout, one line each, as the window shows it.\n"
      "Exit status: 0 done, 1 the port or the device failed, 2 wrong command line,\n"
      "3 a file or package error, 130/143 upgrade or fonts stopped by SIGINT/SIGTERM\n"
      "(the page under way is finished, nothing more is sent, the port is closed).",
      "vireo-boot"};
  app.require_subcommand(1);
  app.allow_windows_style_options(false);  // "/path/file.fw" is a file on every system, never an option
  app.set_help_all_flag("--help-all", "Show the help of every command");
  app.set_version_flag("--version", "vireo-boot " VIREO_VERSION, "Show the version and exit");

  CommandAction action;
  AddInspectCommand(app, action);
  AddPortsCommand(app, action);
  AddUpgradeCommand(app, action);
  AddFontsCommand(app, action);
  AddFontPreviewCommand(app, action);
  AddPackCommand(app, action);
  AddUnpackCommand(app, action);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }
  if (!action) return kExitUsage;
  ApplySettingsFile();
  return action();
}
