#include <iostream>
#include <string>
#include <vector>

#include "cli/Console.h"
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

  CommandAction action;
  AddInspectCommand(app, action);
  AddPortsCommand(app, action);
  AddUpgradeCommand(app, action);
  AddFontsCommand(app, action);
  AddFontPreviewCommand(app, action);
  AddPackCommand(app, action);
  AddUnpackCommand(app, action);

  // The arguments in UTF-8, as every file name inside the program is.
  const std::vector<std::string> arguments = ProgramArguments(argc, argv);
  std::vector<const char*> utf8Argv;
  for (const std::string& argument : arguments) utf8Argv.push_back(argument.c_str());
  try {
    app.parse(static_cast<int>(utf8Argv.size()), utf8Argv.data());
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }
  return action ? action() : kExitUsage;
}
