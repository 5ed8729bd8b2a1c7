#include "upgrade/FirmwarePackage.h"

#include "base/Exception.h"
#include "base/Format.h"
#include "upgrade/Tcrc32unit.h"

namespace vireo {

std::uint32_t PackageHeader::PageSize(RegionKind kind) const {
  switch (kind) {
    case RegionKind::Flash: return FlashPageSize;
    case RegionKind::Eeprom: return EepromPageSize;
    case RegionKind::FlashRbf: return FlashRbfPageSize;
  }
  return 0;
}

namespace {

// A read position in the file image.
class ImageReader {
 public:
  explicit ImageReader(const RegionBuffer& image) : data_(image.Data()), size_(image.Size()) {}

  bool AtEnd() const { return offset_ >= size_; }
  std::size_t Left() const { return size_ - offset_; }
  std::size_t Size() const { return size_; }
  const std::uint8_t* Data() const { return data_; }

  std::uint8_t Byte() { return data_[offset_++]; }

  // Little-endian, as every number of the package is. Throws when fewer than
  // four bytes are left.
  std::uint32_t UInt32() {
    if (Left() < 4) throw EReadError();
    return UInt32Partial();
  }

  // Up to four bytes, the missing high bytes taken as 0.
  std::uint32_t UInt32Partial() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4 && !AtEnd(); ++i) value |= static_cast<std::uint32_t>(Byte()) << (8 * i);
    return value;
  }

  const std::uint8_t* Take(std::size_t n) {
    if (Left() < n) throw EReadError();
    const std::uint8_t* p = data_ + offset_;
    offset_ += n;
    return p;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

struct RegionRecord {
  RegionKind Kind;
  const char* ErrorLine;
};

RegionRecord RegionRecordOf(std::uint8_t type) {
  switch (type) {
    case kRecordFlash: return {RegionKind::Flash, "Firmware error: flash error."};
    case kRecordEeprom: return {RegionKind::Eeprom, "Firmware error: eeprom error."};
    default: return {RegionKind::FlashRbf, "Firmware error: Eeprom error."};
  }
}

// L brought up to the next multiple of 8, in 32 bits: L from 0xFFFFFFF9 on wraps to 0.
std::uint32_t PaddedLength(std::uint32_t length) {
  return length % 8 == 0 ? length : length + 8 - length % 8;
}

}  // namespace

bool ReadFirmwarePackage(const RegionBuffer& image, FirmwarePackage& package, CommandHost& log) {
  ImageReader reader(image);
  while (!reader.AtEnd()) {
    const std::uint8_t type = reader.Byte();
    switch (type) {
      case kRecordHeader: {
        // A header cut short by the end of the file supplies no values at all.
        if (reader.Left() < kHeaderBodySize) {
          log.AppendLog("Firmware error: header cut short.");
          return false;
        }
        PackageHeader& h = package.Header;
        h.DeviceID = reader.Byte();
        h.FlashPageSize = reader.UInt32();
        h.EepromPageSize = reader.UInt32();
        h.FlashRbfPageSize = reader.UInt32();
        h.IsSet = true;
        log.AppendLog(Format("DeviceID: %i (%.2X).", h.DeviceID, h.DeviceID));
        log.AppendLog(Format("Flash page size: %u.", h.FlashPageSize));
        log.AppendLog(Format("EEPROM page size: %u.", h.EepromPageSize));
        log.AppendLog(Format("FlashRbf page size: %u.", h.FlashRbfPageSize));
        break;
      }
      case kRecordFlash:
      case kRecordEeprom:
      case kRecordFlashRbf: {
        const RegionRecord record = RegionRecordOf(type);
        const std::uint32_t n = PaddedLength(reader.UInt32());
        if (n == 0) {
          log.AppendLog(record.ErrorLine);
          return false;
        }
        const std::uint8_t* data = reader.Take(n);
        package.Region(record.Kind).Append(data, n);
        break;
      }
      case kRecordTrailer: {
        const std::size_t covered = reader.Size() >= 5 ? reader.Size() - 5 : 0;
        const std::uint32_t computed = Crc32Update(reader.Data(), static_cast<std::uint32_t>(covered), 0);
        const bool whole = reader.Left() >= 4;
        const std::uint32_t stored = reader.UInt32Partial();
        if (!whole || stored != computed) {
          log.AppendLog(Format("Firmware error: crc32 0x%.8X / 0x%.8X.", stored, computed));
          return false;
        }
        package.TrailerCrc32 = stored;
        break;
      }
      default:
        log.AppendLog(Format("Firmware error: unknown header %.2X.", type));
        return false;
    }
  }
  return true;
}

bool CheckPackageForDevice(const FirmwarePackage& package, CommandHost& log) {
  const PackageHeader& h = package.Header;
  if (!h.IsSet) {
    log.AppendLog("Firmware error: no header.");
    return false;
  }
  struct Named {
    RegionKind Kind;
    const char* Name;
  };
  for (const Named& r : {Named{RegionKind::Flash, "flash"}, Named{RegionKind::Eeprom, "eeprom"},
                         Named{RegionKind::FlashRbf, "flash_rbf"}}) {
    const std::uint32_t size = h.PageSize(r.Kind);
    if (size == 0) {
      log.AppendLog(Format("Firmware error: %s page size is 0.", r.Name));
      return false;
    }
    // Only pages that are sent wait their line time: a region with no data
    // sends none, whatever its page size (0 stays refused above, as the
    // transfer divides by it).
    if (size > kMaxPageSize && !package.Region(r.Kind).Empty()) {
      log.AppendLog(Format("Firmware error: %s page size %u is too large.", r.Name, size));
      return false;
    }
  }
  return true;
}

}  // namespace vireo
