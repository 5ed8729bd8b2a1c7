#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "cli/Console.h"
#include "cli/JsonEvents.h"
#include "cli/SettingsFile.h"
#include "cli/Subcommands.h"

int main(int argc, char** argv) {
  using namespace vireo::cli;
  CLI::App app{
      "vireo-boot: upgrades the firmware of a device with a serial bootloader and loads its font.\n"
      "The message log goes to stdout, one line each, as the window shows it.\n"
      "Exit status: 0 done, 1 the port or the device failed, 2 wrong command line or a settings\n"
      "file that cannot be read, 3 a file or package error, 130/143/129 upgrade or fonts stopped\n"
      "by SIGINT/SIGTERM/SIGHUP (the page under way is finished, nothing more is sent, the port\n"
      "is closed).",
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
  AddVerifyCommand(app, action);
  AddDbCommand(app, action);
  AddRecordsCommand(app, action);
  AddLineCommand(app, action);

  // With --json, `end` is the last object of every run, a command line that
  // cannot be parsed and a refusal before the run began included.
  const bool json = JsonRequested(argc, argv);
  const auto finish = [json](int status) {
    if (json && !EndEventMade()) {
      std::cout << JsonLine(EndEvent(SecondsSinceStart(), OutcomeOfExitStatus(status))) << '\n' << std::flush;
    }
    return status;
  };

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
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return finish(kExitUsage);
  }
  int status = kExitUsage;
  try {
    if (action) {
      // Settings that are there but cannot be read may ask for signatures:
      // nothing runs without them.
      if (!CheckSettingsFile(std::cerr)) return finish(kExitUsage);
      ApplySettingsFile();
      status = action();
    }
  } catch (const std::exception& e) {
    // What no command expected: said on stderr, with an exit status, never
    // an abort.
    std::cerr << "vireo-boot: " << e.what() << "\n";
    status = dynamic_cast<const vireo::Exception*>(&e) != nullptr ||
                     dynamic_cast<const std::filesystem::filesystem_error*>(&e) != nullptr
                 ? kExitFileError
                 : kExitDeviceFailed;
  }
  return finish(status);
}
