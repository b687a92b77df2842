// Why an operation failed, in the words of a person at the plant rather than
// the driver's step names. The one owner of these texts: zylpoll, zylgate and
// the Python package (python/zyltorm/reasons.py, kept alike by a test) say the
// same.
#include <cstdio>
#include <cstdlib>

#include "zyltorm/host.hpp"

namespace zyltorm {
namespace {

struct Plain {
  const char *driverText;  // a part of the driver's message
  const char *plain;       // %s: the tries, where the message counts them
};

// The driver's failure messages, as its link and conversion steps log them.
constexpr Plain kPlain[] = {
    {"DoRead() error receiving data", "no valid answer after %s tries: silent, or bad block checks"},
    {"DoRead() error sending data", "the poll could not be sent"},
    {"illegal parameter mnemonic", "the instrument declined the parameter: it has no such mnemonic"},
    {"received 0x15 i.s.o. ACK", "the instrument declined the write, NAK to %s tries: read-only, out of range or "
                                 "a value it cannot take"},
    {"i.s.o. ACK", "the instrument answered the write with neither ACK nor NAK, %s tries"},
    {"timeout/error reading ACK", "no acknowledgement of the write after %s tries"},
    {"error sending write request", "the write could not be sent"},
    {"wrong mnemonic in reply", "the reply was for another parameter (wrong mnemonic)"},
    {"wrong channel nr in reply", "the reply was for another channel"},
    {"illegal free float", "the reply's value is no float"},
    {"illegal TCP float", "the reply's value is no five-character float"},
    {"illegal Packed IEEE float", "the reply's value is no packed float"},
    {"illegal Hex format", "the reply's value is no hex word"},
    {"illegal STRING format", "the reply's value is no text"},
    {"no RS at begin comp. data", "the reply is no composite block"},
    {"error in comp. data block", "a field of the composite block is unusable"},
    {"wrong data format for comp. block", "the composite block holds fields of another format"},
    {"value too large for the field", "the value does not fit the instrument's field"},
    {"value is not a finite number", "the value is not a finite number"},
    {"control character in STRING data", "the text holds a control character"},
    {"data text too long for the message", "the value's text is too long for a message"},
    {"receive buffer full", "the reply is longer than the driver's 2048-byte buffer"},
    // Last: the composite messages above say "comp." too.
    {"comp.", "the reply is not the composite block the gate names"},
};

// The try count of "retry %d '...'" in a message, or "?".
std::string Tries(const std::string &text) {
  const size_t at = text.find("retry ");
  if (at == std::string::npos) return "?";
  return std::to_string(std::atoi(text.c_str() + at + 6));
}

const Plain *PlainEntry(const std::string &text) {
  for (const Plain &entry : kPlain)
    if (text.find(entry.driverText) != std::string::npos) return &entry;
  return nullptr;
}

std::string Render(const Plain &entry, const std::string &text) {
  char plain[256];
  std::snprintf(plain, sizeof plain, entry.plain, Tries(text).c_str());
  return plain;
}

}  // namespace

std::string PlainReason(const std::vector<LogMessage> &messages) {
  // The first message that has a plain form is the cause; the later ones (a
  // read-modify-write's own failure, "ret val is") follow from it.
  for (const auto &message : messages) {
    const Plain *entry = PlainEntry(message.text);
    if (entry == nullptr) continue;
    // Its last try's message counts them all.
    for (auto later = messages.rbegin(); later != messages.rend(); ++later)
      if (later->text.find(entry->driverText) != std::string::npos) return Render(*entry, later->text);
  }
  // A failure without a plain form yet: the driver's own account.
  Outcome outcome;
  outcome.messages = messages;
  return outcome.Reason();
}

std::string Outcome::PlainReason() const { return ok() ? std::string() : zyltorm::PlainReason(messages); }

}  // namespace zyltorm
