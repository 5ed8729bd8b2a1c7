#pragma once

#include <exception>
#include <functional>
#include <string>

#include "base/CommandHost.h"

namespace vireo {

// The open-file dialog of a command: it opens in the folder of the file
// confirmed last time (FolderOf, base/FileNames.h), with that file's name
// preset.
FileDialogOptions FileDialogFor(std::string title, std::string filter, std::string defaultExt,
                                const std::string& lastFileName);

// The message of an exception as the message log shows it.
std::string ExceptionMessage(const std::exception& e);

// A command's one exception scope: runs `body`; an exception logs
// "Error: [%s]." with its message, runs `afterError` (the device commands
// close a port that the exception left open there) and gives
// CommandResult::FileError.
CommandResult RunInExceptionScope(CommandHost& host, const std::function<CommandResult()>& body,
                                  const std::function<void()>& afterError = {});

}  // namespace vireo
