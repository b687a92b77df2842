// The instruments at work: answers to the frames taken from the line, faults included.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bisync.h"
#include "counters.h"
#include "faults.h"
#include "line.h"
#include "plant.h"
#include "trace.h"

namespace zylsim {

class Server {
 public:
  // max_block: text bytes per reply block for parameters that set none (0: one block).
  Server(Plant &plant, Line &line, FaultInjector &faults, Counters &counters, Trace *trace,
         size_t max_block)
      : plant_(plant),
        line_(line),
        faults_(faults),
        counters_(counters),
        trace_(trace),
        max_block_(max_block) {}

  void Take(const Frame &frame);

 private:
  enum class Answer { kReply, kAccepted, kRefused, kDeclined };
  // Built by what it answers, so that a reply's bytes and block checks never change places.
  struct Outgoing {
    static Outgoing ReplyBlocks(Reply reply);
    static Outgoing Accepted(std::string note) { return Control(Answer::kAccepted, kAck, std::move(note)); }
    static Outgoing Refused(std::string note) { return Control(Answer::kRefused, kNak, std::move(note)); }
    static Outgoing Declined(std::string note) { return Control(Answer::kDeclined, kEot, std::move(note)); }

    Answer answer = Answer::kReply;
    std::vector<uint8_t> bytes;
    std::vector<size_t> checks;  // where the block checks of a reply sit
    std::string note;

   private:
    static Outgoing Control(Answer answer, uint8_t byte, std::string note);
  };

  void OnPoll(const Frame &frame, Instrument &instrument);
  void OnWrite(const Frame &frame, Instrument &instrument);
  Outgoing Refuse(const std::string &why) const;
  // Applies the exchange's fault and sends what is left of the answer.
  void Send(Outgoing outgoing, const FaultDraw &draw);
  bool Inject(Outgoing &outgoing, const FaultDraw &draw) const;
  void Received(const Frame &frame, const std::string &note);

  Plant &plant_;
  Line &line_;
  FaultInjector &faults_;
  Counters &counters_;
  Trace *trace_;
  size_t max_block_;
};

}  // namespace zylsim
