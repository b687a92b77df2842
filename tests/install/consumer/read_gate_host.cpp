// The same read through the C++ host library linked from the installed prefix:
// Driver::Load() without a path must find the installed driver by itself.
//
// usage: read_gate_host PORT ADDRESS    prints the value; exit 0, or 1 with a reason
#include <zyltorm/host.hpp>

#include <cstdio>

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: read_gate_host PORT ADDRESS\n");
    return 1;
  }
  try {
    zyltorm::Line line(zyltorm::Driver::Load());
    zyltorm::LineConfig config;
    config.port = argv[1];
    config.readTimeoutMs = 500;
    zyltorm::Outcome started = line.ColdStart(config);
    zyltorm::Gate gate = zyltorm::MakeGate(argv[2], zyltorm::GateType::Float);
    zyltorm::Outcome parsed = started.ok() ? line.Parse(&gate) : started;
    zyltorm::Result<float> value;
    if (parsed.ok()) value = line.ReadFloat(gate);
    const zyltorm::Outcome &last = parsed.ok() ? value : parsed;
    if (!last.ok()) {
      std::fprintf(stderr, "read_gate_host: %s (result %d)\n", last.Reason().c_str(), static_cast<int>(last.result));
      return 1;
    }
    std::printf("%s\n", zyltorm::FloatText(value.value).c_str());
    return 0;
  } catch (const zyltorm::Error &error) {
    std::fprintf(stderr, "read_gate_host: %s\n", error.what());
    return 1;
  }
}
