/*
 * Fills in a command's open-file dialog and turns an exception from its body into one log line and
 * a result.
 */
#include "base/CommandScope.h"

#include <new>

#include "base/FileNames.h"
#include "base/Format.h"

namespace vireo {

FileDialogOptions FileDialogFor(std::string title, std::string filter, std::string defaultExt,
                                const std::string& lastFileName) {
  FileDialogOptions dialog;
  dialog.Title = std::move(title);
  dialog.Filter = std::move(filter);
  dialog.DefaultExt = std::move(defaultExt);
  dialog.InitialDir = FolderOf(lastFileName);
  dialog.FileName = lastFileName;
  return dialog;
}

std::string ExceptionMessage(const std::exception& e) {
  // The text of bad_alloc's what() differs between standard libraries, so running out of memory
  // gets fixed wording.
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "Out of memory";
  return e.what();
}

CommandResult RunInExceptionScope(CommandHost& host, const std::function<CommandResult()>& body,
                                  const std::function<void()>& afterError) {
  try {
    return body();
  } catch (const std::exception& e) {
    host.AppendLog(Format("Error: [%s].", ExceptionMessage(e).c_str()));
    // An empty std::function would throw bad_function_call when called, and that would escape this
    // handler.
    if (afterError) afterError();
    return CommandResult::FileError;
  }
}

}  // namespace vireo
