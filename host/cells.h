// The host's cells of one gate, as the driver reads and writes them: 32-bit
// words 4 bytes apart, or 81-byte string cells.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zyltorm/host.hpp"

namespace zyltorm {

constexpr size_t kStringMax = ZYL_STRING_CELL_SIZE - 1;

// Refuses a text longer than a string cell holds; where ends the message.
void CheckTextFits(const std::string &text, const std::string &where);

class Cells {
 public:
  explicit Cells(const Gate &gate);
  void *data() { return bytes_.data(); }
  // The values they hold, as the host reads them.
  std::vector<Value> Values() const;
  // Puts values in the way the host keeps them for a write; a value of
  // another kind than the gate's is refused (Error).
  void Store(const std::vector<Value> &values);

 private:
  uint32_t Word(size_t index) const;
  void SetWord(size_t index, uint32_t word);

  const Gate &gate_;
  size_t cellSize_;
  std::vector<uint8_t> bytes_;
};

}  // namespace zyltorm
