// A host of the ZYLTORM driver on the C++ host API (include/zyltorm/host.hpp):
// one line, gates of several types read and written, and a failure with the
// driver's own account of it.
//
//   cpp_host PORT [DRIVER]     the driver by default the installed one, or $ZYLTORM_DRIVER
#include <cstdio>

#include "zyltorm/host.hpp"

namespace {

void Show(const char *what, const zyltorm::Gate &gate, const zyltorm::Outcome &outcome, const std::string &value) {
  std::printf("%-6s %-8s result %d  %s\n", what, gate.address.c_str(), outcome.result,
              outcome.ok() ? value.c_str() : outcome.Reason().c_str());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: cpp_host PORT [DRIVER]\n");
    return 2;
  }
  try {
    zyltorm::Line line(zyltorm::Driver::Load(argc == 3 ? argv[2] : ""));
    zyltorm::LineConfig config;
    config.port = argv[1];  // a name the host's 12-byte field cannot hold is refused, never cut
    config.line = zyltorm::ParseLineSettings("9600-7E1");
    config.readTimeoutMs = 200;
    const zyltorm::Outcome started = line.ColdStart(config);
    if (!started.ok()) {
      std::fprintf(stderr, "cpp_host: %s\n", started.Reason().c_str());
      return 2;
    }
    // The type follows from each address: F float, X int16, a bit number digital, S string.
    zyltorm::Gate setPoint = zyltorm::MakeGate("01 SLF"), status = zyltorm::MakeGate("01 SWX"),
                  running = zyltorm::MakeGate("01 SWX4"), name = zyltorm::MakeGate("01 IDS"),
                  missing = zyltorm::MakeGate("01 NOF");
    for (zyltorm::Gate *gate : {&setPoint, &status, &running, &name, &missing}) {
      const zyltorm::Outcome parsed = line.Parse(gate);  // again after every ColdStart
      if (!parsed.ok()) std::fprintf(stderr, "cpp_host: %s: %s\n", gate->Label().c_str(), parsed.Reason().c_str());
    }

    const auto written = line.WriteFloat(setPoint, 80.5f);
    Show("write", setPoint, written, "80.5");
    const auto value = line.ReadFloat(setPoint);
    Show("read", setPoint, value, zyltorm::FloatText(value.value));
    const auto word = line.ReadInt16(status);
    Show("read", status, word, std::to_string(word.value));
    const auto bit = line.ReadBit(running);
    Show("read", running, bit, bit.value ? "on" : "off");
    const auto text = line.ReadString(name);
    Show("read", name, text, "\"" + text.value + "\"");
    // The instrument has no such parameter: result 1 and the driver's messages of this read.
    const auto failed = line.Read(missing);
    Show("read", missing, failed, "");
    for (const zyltorm::LogMessage &message : failed.messages)
      std::printf("       driver[%d] %s\n", message.level, message.text.c_str());
    return written.ok() && value.ok() && word.ok() && bit.ok() && text.ok() && !failed.ok() ? 0 : 1;
  } catch (const zyltorm::Error &error) {
    std::fprintf(stderr, "cpp_host: %s\n", error.what());
    return 2;
  }
}
