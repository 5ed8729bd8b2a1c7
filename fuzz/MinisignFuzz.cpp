// libFuzzer target: the readers of minisign signature files and public keys,
// and the check that follows, on arbitrary text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "signing/Minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string why;
  const auto key = vireo::ParseMinisignPublicKey(text, why);
  const auto signature = vireo::ParseMinisignSignature(text, why);
  if (signature && key) {
    // A key that is read as one is checked against the signature of itself.
    vireo::CheckMinisign({data, size}, std::string(text), {*key});
  } else if (signature) {
    // A key of the input's own bytes, so that libgcrypt's check meets any
    // key as well as any signature.
    vireo::MinisignPublicKey any;
    any.KeyId = signature->KeyId;
    std::copy_n(signature->GlobalSignature.begin(), any.Key.size(), any.Key.begin());
    vireo::CheckMinisign({data, size}, std::string(text), {any});
  }
  return 0;
}
