// The program around the instruments: configuration and option errors, the symlink, a serial
// device, the trace, the summary, the dump, the demo plant, pacing and the start script.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "wire.h"
#include "zylsim_fixture.h"

namespace zylsimtest {
namespace {

using zyltest::Zylsim;

// The plant shared by most tests has one instrument at group '0', unit '1'. Its PV is a float with
// one decimal that answers PV123.4 and is marked not writable, and its SL is a hex8 word starting
// at zero.
const char *const kPlant = R"({"instruments": [{"group": "0", "unit": "1", "parameters": [
  {"mnemonic": "PV", "form": "float", "decimals": 1, "value": 123.4, "writable": false},
  {"mnemonic": "SL", "form": "hex8", "value": 0}]}]})";

// A scratch folder of one test, removed with it.
class Scratch {
 public:
  // Makes a fresh folder with a unique name under /tmp. mkdtemp fills in the six X characters of
  // the local array, and path_ copies the result before that array goes out of scope.
  Scratch() {
    char pattern[] = "/tmp/zylsim-cli-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  // remove_all deletes the folder and everything a test wrote into it, so each Scratch cleans up
  // when it leaves scope, even after a failed assertion.
  ~Scratch() { std::filesystem::remove_all(path_); }
  // Returns the path of name inside the folder and writes the file only when text is non-empty.
  // File("absent.json") or File("ttyZYL0") therefore yield paths to nothing, which the tests use
  // as missing files and as link paths.
  std::string File(const std::string &name, const std::string &text = "") const {
    std::string file = path_ + "/" + name;
    if (!text.empty()) std::ofstream(file) << text;
    return file;
  }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What a finished run left behind: its exit code and its captured standard output and standard
// error.
struct Ended {
  int code;  // -1: killed after 10 s
  std::string out;
  std::string err;
};

// Runs zylsim when it is expected to end by itself (usage and configuration errors).
Ended RunToEnd(std::vector<std::string> args) {
  // The scratch folder lives until the function returns, so the captured files still exist when
  // they are read back at the end.
  Scratch scratch;
  // The single space makes File create both files, which is needed because the child opens them
  // without O_CREAT. O_TRUNC then empties them, so they hold only zylsim's own output.
  std::string out = scratch.File("out", " "), err = scratch.File("err", " ");
  // execv also expects the program path as argv[0], so it goes first.
  args.insert(args.begin(), ZYLSIM_PATH);
  std::vector<char *> argv;
  // argv holds pointers into the strings of args; these stay in place because args is not resized
  // after this loop.
  for (std::string &arg : args) argv.push_back(arg.data());
  // execv needs the array to end with a null pointer.
  argv.push_back(nullptr);
  // The child points its standard output and error at the two files and then becomes zylsim. Exit
  // code 127 means the exec itself failed.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(open(out.c_str(), O_WRONLY | O_TRUNC), STDOUT_FILENO);
    dup2(open(err.c_str(), O_WRONLY | O_TRUNC), STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  // waitpid is polled with WNOHANG every 5 ms for up to 10 s. A zylsim that never ends is then
  // killed, reaped and reported as -1, so it cannot hang the test.
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return {-1, ReadFile(out), ReadFile(err)};
    }
    std::this_thread::sleep_for(5ms);
  }
  // A run ended by a signal is also reported as -1, so -1 does not tell a timeout from a crash.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out), ReadFile(err)};
}

// Each bad configuration is written to plant.json in turn. zylsim must exit with 2, name the
// problem on standard error and print nothing on standard output.
TEST(ZylsimCli, ConfigurationErrorsAreNamedAndExitWithTwo) {
  // head and tail wrap one instrument's parameter list, so each case only gives the parameters it
  // spoils.
  const std::string head = R"({"instruments": [{"group": "0", "unit": "1", "parameters": [)";
  const std::string tail = "]}]}";
  const struct {
    std::string json;
    const char *message;
  } cases[] = {
      {"{", "plant.json:1:2: not valid JSON"},
      // A syntax error is placed by line and column, as an editor shows them.
      {"{\"instruments\": [\n  {\"group\": \"0\",, \"unit\": \"1\"}]}", "plant.json:2:17: not valid JSON"},
      {"{}", "'instruments' must be an array"},
      {R"({"instruments": [], "extra": 1})", "unknown key 'extra'"},
      {head + R"({"mnemonic": "PV", "form": "hexx"})" + tail, "parameters[0]: unknown form 'hexx'"},
      {head + R"({"mnemonic": "PV", "form": "hex2", "value": 256})" + tail, "'value' must be a whole number"},
      {head + R"({"mnemonic": "PV", "form": "hex4", "value": "0xG0"})" + tail, "'value' must be a whole number"},
      {head + R"({"mnemonic": "PVX", "form": "float"})" + tail, "'mnemonic' must be two printable characters"},
      {head + R"({"mnemonic": "PV", "form": "float"}, {"mnemonic": "PV", "form": "hex"})" + tail, "parameters[1]: parameter PV appears twice"},
      {head + R"({"mnemonic": "PV", "form": "float", "writeable": false})" + tail, "unknown key 'writeable'"},
      {head + R"({"mnemonic": "PV", "form": "float", "decimals": 12})" + tail, "'decimals' must be a whole number from 0 to 9"},
      {head + R"({"mnemonic": "PV", "form": "hex4", "decimals": 2})" + tail, "'decimals' is for the float form only"},
      {head + R"({"mnemonic": "PV", "form": "string", "value": "a\u0001b"})" + tail, "no control characters"},
      {head + R"({"mnemonic": "PV", "form": "string", "value": "5 \u20ac"})" + tail, "a character above U+00FF"},
      {head + R"({"mnemonic": "PV", "form": "string", "min": 1})" + tail, "'min' and 'max' are for numeric forms only"},
      {head + R"({"mnemonic": "PV", "form": "float", "channel": " "})" + tail, "'channel' must be one printable character"},
      {head + R"({"mnemonic": "BL", "form": "composite", "fields": [{"form": "composite", "fields": []}]})" + tail, "fields[0]: a composite block cannot hold another"},
      {head + R"({"mnemonic": "BL", "form": "composite", "value": 1, "fields": []})" + tail, "has 'fields', not a 'value'"},
      {head + R"({"mnemonic": "PV", "form": "float", "track": {"target": "SP"}})" + tail, "tracks 'SP'"},
      {head + R"({"mnemonic": "PV", "form": "hex", "track": {"target": "SP"}})" + tail, "only a float parameter can track"},
      {R"({"instruments": [{"group": "", "unit": "1", "parameters": []}]})", "'group' must be one printable character"},
      {R"({"instruments": [{"group": "0", "unit": "1", "parameters": []}, {"group": "0", "unit": "1", "parameters": []}]})", "instruments[1]: group '0' unit '1' appears twice"},
  };
  // One folder serves every case, since writing plant.json again truncates the earlier text.
  Scratch scratch;
  for (const auto &c : cases) {
    // The message is looked for as a substring, so an expected text may be just the end of a
    // longer line that starts with the file name and position.
    Ended ended = RunToEnd({"--config", scratch.File("plant.json", c.json)});
    EXPECT_EQ(ended.code, 2) << c.json;
    EXPECT_NE(ended.err.find(c.message), std::string::npos) << c.json << "\n" << ended.err;
    EXPECT_EQ(ended.out, "") << c.json;
  }
  // absent.json is never written, so this path names no file.
  Ended missing = RunToEnd({"--config", scratch.File("absent.json")});
  EXPECT_EQ(missing.code, 2);
  EXPECT_NE(missing.err.find("cannot be read"), std::string::npos) << missing.err;
  // /tmp exists and is a folder, so it stands for a configuration path that is not a file.
  Ended folder = RunToEnd({"--config", "/tmp"});
  EXPECT_EQ(folder.code, 2);
  EXPECT_NE(folder.err.find("is a folder"), std::string::npos) << folder.err;
}

// Bad options exit with 2, like bad configurations, and each message must also begin with "zylsim:
// ".
TEST(ZylsimCli, UsageErrorsExitWithTwo) {
  const struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"--fault", "smoke=0.1"}, "unknown fault 'smoke'"},
      {{"--fault", "silence=2"}, "not a number from 0 to 1"},
      {{"--fault", "silence"}, "expected NAME=PROBABILITY"},
      {{"--fault", "silence=0.6", "--fault", "bcc=0.6"}, "add up to more than 1"},
      {{"--baud", "1234"}, "not a standard rate"},
      {{"--parity", "X"}, "--parity X: give N, E or O"},
      {{"--parity", "mark"}, "--parity mark: give N, E or O"},
      {{"--line", "9600-7X1"}, "is not of the form 9600-7E1"},
      {{"--line", "9600-7S1"}, "zylsim plays parity N, E or O"},
      {{"--line", "9600-8N1.5"}, "zylsim plays 1 or 2 stop bits"},
      {{"--line", "1234-8N1"}, "1234 is not a standard rate"},
      {{"--line", "9600-8N1", "--baud", "4800"}, "excludes"},
      {{"--data-bits", "9"}, "--data-bits"},
      {{"--device", "/dev/null", "--link", "/tmp/x"}, "excludes"},
      {{"--max-block", "-1"}, "--max-block"},
      {{"surplus"}, "surplus"},
      {{"--dump", "/nonexistent/folder/dump.json"}, "no such folder /nonexistent/folder"},
  };
  for (const auto &c : cases) {
    Ended ended = RunToEnd(c.args);
    EXPECT_EQ(ended.code, 2) << c.args[0];
    EXPECT_NE(ended.err.find(c.message), std::string::npos) << c.args[0] << "\n" << ended.err;
    // rfind starting at position 0 can only match at the very beginning, so this checks the prefix
    // of standard error.
    EXPECT_EQ(ended.err.rfind("zylsim: ", 0), 0u) << ended.err;
  }
  // --help is not an error: it exits with 0 and lists the options on standard output.
  Ended help = RunToEnd({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("--fault"), std::string::npos);
  // A device that cannot be opened is a run-time failure, exit code 1, not a usage error, and the
  // message names the path.
  Ended no_device = RunToEnd({"--device", "/nonexistent/tty"});
  EXPECT_EQ(no_device.code, 1);
  EXPECT_NE(no_device.err.find("/nonexistent/tty"), std::string::npos) << no_device.err;
}

TEST(ZylsimCli, LinkPointsToTheTerminalWhileItRuns) {
  Scratch scratch;
  std::string link = scratch.File("ttyZYL0");
  // The stale link is made first so that zylsim has to replace it. A plain file in the same place
  // is refused further down.
  ASSERT_EQ(symlink("/nonexistent/pts", link.c_str()), 0);  // a stale link of an earlier run
  {
    // While zylsim runs, the link leads to the terminal it serves, and a client can talk to zylsim
    // through the link.
    Zylsim sim(kPlant, {"--link", link});
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), sim.device());
    Wire wire(link);
    // The 10 bytes expected are STX, the seven characters of PV123.4, ETX and the block check.
    // Comparing them as hex shows every byte when the test fails.
    EXPECT_EQ(Hex(wire.Exchange(Poll('0', '1', "PV"), 10)), Hex(PlainBlock("PV123.4")));
    // A clean stop gives exit code 0 and removes the link.
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_FALSE(std::filesystem::is_symlink(link));
  }
  // A regular file at the link path must be left exactly as it was, and zylsim must exit with 1.
  std::string file = scratch.File("plain", "not a link");
  Ended refused = RunToEnd({"--link", file});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("exists and is not a symlink"), std::string::npos) << refused.err;
  EXPECT_EQ(ReadFile(file), "not a link");
}

TEST(ZylsimCli, ServesASerialDeviceForItselfAlone) {
  // A terminal pair made here stands for the serial device: zylsim holds the slave.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // grantpt and unlockpt make the slave side openable, and ptsname gives the path that zylsim is
  // told to use.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string slave = ptsname(master);
  // The test talks on the master side, so zylsim sees an ordinary terminal that it did not create
  // itself.
  Wire wire(master);
  // Each line setting is given as its own option, with parity in lower case, so every one of them
  // must be accepted.
  Zylsim sim(kPlant, {"--device", slave, "--baud", "19200", "--parity", "n", "--data-bits", "8",
                      "--stop-bits", "2"});
  EXPECT_EQ(sim.device(), slave);
  EXPECT_EQ(Hex(wire.Exchange(Poll('0', '1', "PV"), 10)), Hex(PlainBlock("PV123.4")));
  // A second zylsim on the slave the first one holds must exit with 1 and name the device.
  Ended second = RunToEnd({"--device", slave});
  EXPECT_EQ(second.code, 1) << "the device is in use";
  EXPECT_NE(second.err.find(slave), std::string::npos) << second.err;
}

// The trace file is read only after Stop, so every line has been written by then.
TEST(ZylsimCli, TraceShowsEveryFrameDecoded) {
  Scratch scratch;
  std::string trace = scratch.File("trace.txt");
  Zylsim sim(kPlant, {"--trace", trace});
  Wire wire(sim.device());
  // These bytes belong to no frame, so they must be traced as a bad reception.
  wire.Send(Of("junk"));
  wire.Exchange(Poll('0', '1', "PV"), 10);
  // The EOT after each exchange closes it, so the next message starts a new conversation.
  wire.Send({EOT});
  wire.Exchange(WriteMessage('0', '1', "SL>000000D2"), 1);
  wire.Send({EOT});
  EXPECT_EQ(sim.Stop(), 0);
  // Expected lines are looked for as substrings because a time stamp comes before each one. Their
  // order here does not matter: the junk line is checked last although it was sent first.
  std::string text = ReadFile(trace);
  for (const char *expected : {
           " rx poll  <EOT>0011PV<ENQ>  [04 30 30 31 31 50 56 05]  (parameter PV)\n",
           " tx reply <STX>PV123.4<ETX>{2F}  [02 50 56 31 32 33 2E 34 03 2F]\n",
           " rx close <EOT>  [04]\n",
           " rx write <EOT>0011<STX>SL>000000D2<ETX>{54}  [04 30 30 31 31 02 53 4C 3E 30 30 30 30 30 30 44 32 03 54]  (parameter SL)\n",
           " tx ack   <ACK>  [06]  (now >000000D2)\n",
           " rx bad   junk  [6A 75 6E 6B]  (bytes outside a frame)\n",
       })
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin\n" << text;
  // Every line starts with the time of day to the microsecond.
  std::istringstream lines(text);
  // Each line must start with hh:mm:ss and six digits of microseconds, followed by rx or tx.
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d\d:\d\d:\d\d\.\d{6} [rt]x )"))) << line;
}

TEST(ZylsimCli, SummaryAtExitAndDumpRoundTrip) {
  // The fixed seed has to show up in the fault summary line printed at exit.
  Zylsim sim(kPlant, {"--seed", "5"});
  Wire wire(sim.device());
  wire.Exchange(Poll('0', '1', "PV"), 10);
  wire.Send({EOT});
  // "06" is ACK, the answer to a write when no fault is injected.
  EXPECT_EQ(Hex(wire.Exchange(WriteMessage('0', '1', "SL>0000BEEF"), 1)), "06");
  wire.Send({EOT});
  // The dump is taken before Stop, while zylsim is still answering.
  nlohmann::json dump = sim.Dump();
  EXPECT_EQ(sim.Stop(), 0);
  std::string err = sim.Stderr();
  // One poll and one write led to one reply and one ACK. Nothing was declined or addressed to
  // another instrument.
  EXPECT_NE(err.find("zylsim: polls 1, writes 1, replies 1, ACK 1, NAK 0, declined 0, not ours 0"), std::string::npos) << err;
  EXPECT_NE(err.find("zylsim: faults injected: silence 0, bcc 0, stray 0, truncate 0, eot 0, nak 0, delay 0 (seed 5)"), std::string::npos) << err;

  // A dump is a configuration: a new run starts where the old one stopped.
  Zylsim again(dump.dump());
  // Started from the dump, SL reads back the value written in the earlier run, not its configured
  // zero.
  Wire wire_again(again.device());
  Bytes reply = PlainBlock("SL>0000BEEF");
  EXPECT_EQ(Hex(wire_again.Exchange(Poll('0', '1', "SL"), reply.size())), Hex(reply));
}

// With no configuration, zylsim runs its built-in demo plant.
TEST(ZylsimCli, DemoPlantFollowsItsSetPoint) {
  Zylsim sim;
  Wire wire(sim.device());
  // read_pv first waits for 9 bytes, then drains 20 ms more, because the length of the PV text
  // changes with the value. It closes with EOT, decodes the blocks and parses the number after the
  // two-letter mnemonic.
  auto read_pv = [&] {
    Bytes reply = wire.Exchange(Poll('0', '1', "PV"), 9);
    reply = reply + wire.Drain(20ms);
    wire.Send({EOT});
    Received got = Decode(reply);
    EXPECT_TRUE(got.ok) << Hex(reply);
    EXPECT_EQ(got.text.substr(0, 2), "PV");
    return std::stod(got.text.substr(2));
  };
  // These are the demo plant's starting values: SW on unit 1 and PV on unit 2.
  EXPECT_EQ(Hex(wire.Exchange(Poll('0', '1', "SW"), 10)), Hex(PlainBlock("SW>0001")));
  EXPECT_EQ(Hex(wire.Exchange(Poll('0', '2', "PV"), 10)), Hex(PlainBlock("PV012.3")));
  // Writing 900.0 to the set point SL makes PV climb; after 600 ms it must have risen by more than
  // 10.
  EXPECT_EQ(Hex(wire.Exchange(WriteMessage('0', '1', "SL900.0"), 1)), "06");
  double before = read_pv();
  std::this_thread::sleep_for(600ms);
  EXPECT_GT(read_pv(), before + 10);
  // "15" is NAK: 5000.0 lies outside the range the demo plant gives SL.
  EXPECT_EQ(Hex(wire.Exchange(WriteMessage('0', '1', "SL5000.0"), 1)), "15") << "beyond the set point's range";
  EXPECT_EQ(sim.Dump()["instruments"].size(), 2u);
}

// The example plant file must load and answer, including its instrument at group '1', unit '5'.
TEST(ZylsimCli, ExamplePlantLoads) {
  Zylsim sim(ReadFile(ZYLSIM_EXAMPLE_PLANT));
  Wire wire(sim.device());
  EXPECT_EQ(Hex(wire.Exchange(Poll('0', '1', "PV"), 10)), "02 50 56 31 32 33 2E 34 03 2F");
  Bytes reply = PlainBlock("LR>1234");
  EXPECT_EQ(Hex(wire.Exchange(Poll('1', '5', "LR"), reply.size())), Hex(reply));
}

TEST(ZylsimCli, BaudPaceTakesTheWireTime) {
  // At 1200 baud and 10 bits a character, the 8 bytes of the poll and the 10 of the reply
  // take 150 ms on a real line.
  Zylsim sim(kPlant, {"--baud", "1200", "--baud-pace"});
  Wire wire(sim.device());
  // The clock starts after the device is open, so only the exchange is timed. 140 ms leaves 10 ms
  // of slack below the 150 ms worked out above: 18 bytes times 10 bits divided by 1200.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Hex(wire.Exchange(Poll('0', '1', "PV"), 10)), Hex(PlainBlock("PV123.4")));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
}

// The start script must print one line, "device pid", and exit with 0 while zylsim keeps running.
TEST(ZylsimCli, StartScriptPrintsDeviceAndPid) {
  Scratch scratch;
  std::string command = std::string("sh ") + ZYLSIM_START_SCRIPT + " " + ZYLSIM_PATH + " --config " +
                        scratch.File("plant.json", kPlant);
  // popen runs the command through sh; fgets reads only the first line of its output.
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
  EXPECT_EQ(pclose(pipe), 0);
  std::istringstream fields(line);
  std::string device;
  pid_t pid = 0;
  // The device path is read first, then the pid. If the line does not parse, pid stays 0 and the
  // assertion below reports the line.
  fields >> device >> pid;
  ASSERT_GT(pid, 0) << line;
  {
    // The Wire has its own scope, so the terminal is closed before zylsim is told to stop.
    Wire wire(device);
    EXPECT_EQ(Hex(wire.Exchange(Poll('0', '1', "PV"), 10)), Hex(PlainBlock("PV123.4")));
  }
  // zylsim is not a child of the test, so waitpid cannot be used. Sending signal 0 only checks
  // whether the process still exists.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  // Not our child: wait until it is gone.
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  // kill with signal 0 fails once the process is gone.
  EXPECT_NE(kill(pid, 0), 0);
}

}  // namespace
}  // namespace zylsimtest
