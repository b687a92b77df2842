// The stand-in host log: err() formats printf-style and hands the text to the
// sink; a null sink brings back the default, one line per message on stderr.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "log_capture.h"
#include "zyltorm/hostlog.h"

namespace {

using zyltest::LogLine;

// Standard error caught in a temporary file for as long as the object lives.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    Restore();
    std::fclose(file_);
  }
  std::string Text() {
    Restore();
    std::string text;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) text += static_cast<char>(c);
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::FILE *file_;
  int saved_;
};

TEST(HostLog, SinkReceivesEachMessageFormattedWithItsLevelAndUser) {
  struct Seen {
    std::vector<LogLine> lines;
  } seen;
  modrak_set_sink(
      [](int32_t level, const char *message, void *user) {
        static_cast<Seen *>(user)->lines.push_back({level, message});
      },
      &seen);
  err(32, "ZYLTA> Station %u= group '%c', unit '%c'", 7u, '0', '1');
  err(8, "ZYLTA> %s() ret val is %d, bcc %02X in '%s'", "SingleRead", -2, 0x0A, "01 PVF");
  modrak_set_sink(nullptr, nullptr);
  const std::vector<LogLine> expected = {
      {32, "ZYLTA> Station 7= group '0', unit '1'"},
      {8, "ZYLTA> SingleRead() ret val is -2, bcc 0A in '01 PVF'"},
  };
  EXPECT_EQ(expected, seen.lines);
}

// Messages quote the host's address strings, which may be of any length.
TEST(HostLog, LongMessagesArriveWhole) {
  zyltest::LogCapture log;
  const std::string address(20000, '7');
  err(8, "ZYLTA> Parse() Illegal character %d in '%s'", 11, address.c_str());
  ASSERT_EQ(1u, log.lines().size());
  EXPECT_EQ("ZYLTA> Parse() Illegal character 11 in '" + address + "'", log.lines()[0].text);
}

TEST(HostLog, NullSinkRestoresDefaultOneLinePerMessageOnStderr) {
  bool called = false;
  modrak_set_sink([](int32_t, const char *, void *user) { *static_cast<bool *>(user) = true; }, &called);
  modrak_set_sink(nullptr, nullptr);
  StderrCapture captured;
  err(32, "ZYLTA> Station %u= group '%c', unit '%c'", 0u, '0', '1');
  err(8, "ZYLTA> Parse() Illegal address string length,  '%s'", "0\n[32] forged");
  EXPECT_FALSE(called);
  // A newline inside a message is escaped: one message stays one line.
  EXPECT_EQ(
      "[32] ZYLTA> Station 0= group '0', unit '1'\n"
      "[8] ZYLTA> Parse() Illegal address string length,  '0\\x0A[32] forged'\n",
      captured.Text());
}

// The log must never fail its caller, not even on a missing format.
TEST(HostLog, NullFormatIsDropped) {
  zyltest::LogCapture log;
  const char *volatile none = nullptr;
  err(8, none);
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
