/*
 * Loads a package file, shows it to the host, and parses and checks it only if the host lets it be
 * sent. InspectPackage runs the same steps without a device.
 */
#include "upgrade/PackageStage.h"

#include "base/CommandScope.h"
#include "base/FileImage.h"
#include "base/Format.h"

namespace vireo {

bool LoadFirmwarePackage(CommandHost& host, const std::string& path, FirmwarePackage& package) {
  host.AppendLog("Reading file...");
  package.Image = LoadWholeFile(path);
  host.FileRead(path, package.Image);
  host.AppendLog(Format("The file size was read: %i bytes.", static_cast<int>(package.Image.Size())));
  FileSigner signer;
  if (!host.FileMayBeSent(path, package.Image, signer)) return false;
  // The check runs only after a full read, because it needs to know which regions hold data.
  return ReadFirmwarePackage(package.Image, package, host) && CheckPackageForDevice(package, host);
}

CommandResult InspectPackage(CommandHost& host, const std::string& path) {
  return RunInExceptionScope(host, [&] {
    FirmwarePackage package;
    return LoadFirmwarePackage(host, path, package) ? CommandResult::Succeeded : CommandResult::FileError;
  });
}

}  // namespace vireo
