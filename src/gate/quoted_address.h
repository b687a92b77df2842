// The gate's address as the driver's messages quote it.
//
// The host's text is read up to its NUL, but never further than
// kQuotedAddressMax characters: an accepted address has at most 10, and a
// text that lacks its NUL (or runs on for kilobytes) must not send the driver
// reading through the host's memory, nor a message past the fixed buffer a
// host log may format into. Every address of up to kQuotedAddressMax
// characters is quoted whole, so the messages of all real addresses are
// unchanged; a longer one is quoted by its first kQuotedAddressMax.
#pragma once

#include <cstddef>

namespace zyltorm {

inline constexpr size_t kQuotedAddressMax = 32;

class QuotedAddress {
 public:
  // A null address is quoted as an empty text. `limit` (at most
  // kQuotedAddressMax) is for a step that promises to read less of the host's
  // text: its messages quote no more than it reads.
  explicit QuotedAddress(const char *address, size_t limit = kQuotedAddressMax) : text_{} {
    if (limit > kQuotedAddressMax) limit = kQuotedAddressMax;
    size_t n = 0;
    if (address != nullptr) {
      for (; n < limit && address[n] != '\0'; ++n) text_[n] = address[n];
    }
    text_[n] = '\0';
  }
  const char *c_str() const { return text_; }

 private:
  char text_[kQuotedAddressMax + 1];
};

}  // namespace zyltorm
