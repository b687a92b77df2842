/*
 * Answers each decoded frame for the plant's instruments. Take counts close and bad frames, counts
 * frames for addresses the plant lacks without answering them, and waits for a frame's last byte
 * before passing polls to OnPoll and writes to OnWrite. Each of these draws one fault, builds an
 * Outgoing answer (reply blocks, or one ACK, NAK or EOT byte) and passes both to Send, which may
 * drop the answer, reshape it through Inject or delay it, then counts it, writes it to the line
 * and traces it.
 */
#include "server.h"

#include <cstdio>
#include <utility>

#include "signals.h"

namespace zylsim {

namespace {

// Bytes that no master takes for the start of a reply or for an acknowledgement.
constexpr uint8_t kStrayBytes[] = {0x00, 0x20, 0x30, 0x3F, 0x55, 0x7F, 0x80, 0xFF};

// Gives e.g. "parameter channel 2 PV" or "parameter SL".
std::string Describe(std::optional<char> channel, std::string_view mnemonic) {
  std::string text = "parameter ";
  if (channel) text += std::string("channel ") + *channel + " ";
  return text + std::string(mnemonic);
}

// The parameter a write text names, and where its value text starts. The text gives no sign of
// a channel character: a parameter with that channel and the mnemonic after it wins.
Parameter *FindWritten(Instrument &instrument, std::string_view text, size_t *value_at) {
  if (text.size() >= 3) {
    // For "2PV12.5" with a channel-2 PV the value starts at 3; otherwise "PV12.5" finds the
    // channel-less PV and the value starts at 2.
    if (Parameter *parameter = instrument.Find(text[0], text.substr(1, 2))) {
      *value_at = 3;
      return parameter;
    }
  }
  *value_at = 2;
  return text.size() >= 2 ? instrument.Find(std::nullopt, text.substr(0, 2)) : nullptr;
}

}  // namespace

void Server::Take(const Frame &frame) {
  switch (frame.kind) {
    case Frame::Kind::kClose:
      ++counters_.closes;
      Received(frame, "");
      return;
    case Frame::Kind::kBad:
      ++counters_.bad_frames;
      Received(frame, frame.bad_reason);
      return;
    case Frame::Kind::kPoll:
    case Frame::Kind::kWrite: break;
  }
  Instrument *instrument = plant_.Find(frame.group, frame.unit);
  if (instrument == nullptr) {
    // On a shared line the frame is for another instrument: it is none of our business.
    ++counters_.foreign;
    Received(frame, "address not served");
    return;
  }
  // On a paced line the frame is complete only once its last byte has crossed the wire.
  if (!SleepUntil(frame.done)) return;
  if (frame.kind == Frame::Kind::kPoll) {
    OnPoll(frame, *instrument);
  } else {
    OnWrite(frame, *instrument);
  }
}

void Server::OnPoll(const Frame &frame, Instrument &instrument) {
  ++counters_.polls;
  // The fault is drawn before the lookup, so every poll takes one draw whether or not its
  // parameter exists.
  FaultDraw draw = faults_.Next();
  std::optional<char> channel;
  // A three-byte body carries a channel character first; the last two bytes are always the
  // mnemonic.
  if (frame.body.size() == 3) channel = frame.body[0];
  std::string_view mnemonic = std::string_view(frame.body).substr(frame.body.size() - 2);
  Parameter *parameter = instrument.Find(channel, mnemonic);
  Received(frame, Describe(channel, mnemonic));
  if (parameter == nullptr) {
    Send(Outgoing::Declined("unknown parameter"), draw);
    return;
  }
  std::string text;
  // A bare parameter replies with the formatted value alone.
  if (!parameter->bare) {
    if (channel) text.push_back(*channel);
    text += parameter->mnemonic;
  }
  text += FormatField(parameter->value);
  // A parameter's own block size overrides the global one; 0 in both means no limit.
  size_t max_block = parameter->max_block != 0 ? parameter->max_block : max_block_;
  bool split = max_block != 0 && text.size() > max_block;
  // Headers follow the parameter's setting, else appear only when the text is split: 20 bytes with
  // a limit of 8 gives split, so headers are on.
  Reply reply = BuildReply(text, max_block, parameter->headers.value_or(split));
  Send(Outgoing::ReplyBlocks(std::move(reply)), draw);
}

void Server::OnWrite(const Frame &frame, Instrument &instrument) {
  ++counters_.writes;
  FaultDraw draw = faults_.Next();
  const std::string &text = frame.body;
  size_t value_at = 0;
  // Looked up before the block check so the trace can name the parameter even when the write is
  // refused.
  Parameter *parameter = FindWritten(instrument, text, &value_at);
  Received(frame, parameter ? Describe(parameter->channel, parameter->mnemonic) : "");
  // Refusals go in order: bad block check, unknown parameter, read-only, unreadable value; only a
  // write passing all four can change the value.
  if (!frame.BccOk()) {
    char why[64];
    std::snprintf(why, sizeof why, "bad block check %02X, expected %02X", frame.bcc_received,
                  frame.bcc_expected);
    Send(Refuse(why), draw);
    return;
  }
  if (parameter == nullptr) {
    Send(Refuse("unknown parameter"), draw);
    return;
  }
  if (!parameter->writable) {
    Send(Refuse("read-only"), draw);
    return;
  }
  std::optional<Field> value =
      ParseField(parameter->value, std::string_view(text).substr(value_at));
  if (!value) {
    Send(Refuse("value text not taken"), draw);
    return;
  }
  // A write that is lost or refused on purpose leaves the value as it was.
  if (draw.fault != Fault::kSilence && draw.fault != Fault::kNakForWrite) parameter->value = *value;
  // The acknowledgement reports the value now held, which is the old one when the write was not
  // stored.
  Send(Outgoing::Accepted("now " + FormatField(parameter->value)), draw);
}

Server::Outgoing Server::Outgoing::ReplyBlocks(Reply reply) {
  Outgoing outgoing;
  outgoing.answer = Answer::kReply;
  outgoing.bytes = std::move(reply.bytes);
  // The block-check positions are kept so the BCC fault can corrupt one of them.
  outgoing.checks = std::move(reply.bcc_positions);
  return outgoing;
}

Server::Outgoing Server::Outgoing::Control(Answer answer, uint8_t byte, std::string note) {
  Outgoing outgoing;
  outgoing.answer = answer;
  outgoing.bytes = {byte};
  outgoing.note = std::move(note);
  return outgoing;
}

Server::Outgoing Server::Refuse(const std::string &why) const {
  return Outgoing::Refused(why);
}

void Server::Send(Outgoing outgoing, const FaultDraw &draw) {
  // Silence sends nothing at all, not even after a delay, and counts only as a fault.
  if (draw.fault == Fault::kSilence) {
    ++counters_.faults[static_cast<int>(Fault::kSilence)];
    if (trace_) trace_->Silent("fault: silence");
    return;
  }
  std::string note = outgoing.note;
  // A fault is counted and noted only when it fits this answer.
  if (Inject(outgoing, draw)) {
    ++counters_.faults[static_cast<int>(draw.fault)];
    note += std::string(note.empty() ? "" : ", ") + "fault: " + FaultName(draw.fault);
  }
  // The delay comes with its own flag, so it can combine with any fault except silence.
  if (draw.delay) {
    ++counters_.delays;
    note += std::string(note.empty() ? "" : ", ") + "fault: delay " +
            std::to_string(faults_.rates().delay_ms) + " ms";
    if (!SleepUntil(Clock::now() + std::chrono::milliseconds(faults_.rates().delay_ms))) return;
  }
  // Counted after Inject, so a reply turned into EOT counts as declined and an acknowledgement
  // turned into NAK counts as a NAK.
  switch (outgoing.answer) {
    case Answer::kReply: ++counters_.replies; break;
    case Answer::kAccepted: ++counters_.acks; break;
    case Answer::kRefused: ++counters_.naks; break;
    case Answer::kDeclined: ++counters_.declined; break;
  }
  size_t written = line_.Write(outgoing.bytes.data(), outgoing.bytes.size());
  counters_.bytes_out += written;
  // Bytes the line would not take are counted as dropped, not retried.
  counters_.bytes_dropped += outgoing.bytes.size() - written;
  // Indexed by the answer, in the order reply, accepted, refused, declined.
  static constexpr const char *kKinds[] = {"reply", "ack", "nak", "eot"};
  if (trace_) {
    if (written < outgoing.bytes.size())
      note += std::string(note.empty() ? "" : ", ") + "peer took no more";
    trace_->Sent(outgoing.bytes.data(), outgoing.bytes.size(),
                 kKinds[static_cast<int>(outgoing.answer)], note);
  }
}

// Changes the answer as the drawn fault says; false when the fault does not fit this answer
// (a block check or a cut needs a reply, EOT a poll, NAK a write).
bool Server::Inject(Outgoing &outgoing, const FaultDraw &draw) const {
  bool reply = outgoing.answer == Answer::kReply;
  switch (draw.fault) {
    case Fault::kBcc: {
      if (!reply) return false;
      // Picks one check position from the draw and XORs it with 1 to 255, never 0, so the byte
      // always changes: detail 0x0305 with two positions picks the second and XORs it with 4.
      size_t position = outgoing.checks[draw.detail % outgoing.checks.size()];
      outgoing.bytes[position] ^= static_cast<uint8_t>(1 + (draw.detail >> 8) % 255);
      return true;
    }
    case Fault::kTruncate: {
      if (!reply) return false;
      // Keeps from 1 to size − 1 bytes, so at least one byte is lost and one is sent: ten bytes
      // with detail >> 8 of 20 keep 1 + 20 % 9 = 3.
      size_t keep = 1 + (draw.detail >> 8) % (outgoing.bytes.size() - 1);
      outgoing.bytes.resize(keep);
      return true;
    }
    case Fault::kEotForPoll:
      if (!reply) return false;
      // The reply becomes one EOT byte, keeping the note that was already attached.
      outgoing = Outgoing::Declined(outgoing.note);
      return true;
    case Fault::kNakForWrite:
      if (outgoing.answer != Answer::kAccepted) return false;
      outgoing = Outgoing::Refused("");
      return true;
    case Fault::kStray:
      // The only fault that fits every answer: one byte from the table goes before it.
      outgoing.bytes.insert(outgoing.bytes.begin(), kStrayBytes[draw.detail % sizeof kStrayBytes]);
      return true;
    case Fault::kNone:
    case Fault::kSilence: return false;
  }
  return false;
}

void Server::Received(const Frame &frame, const std::string &note) {
  if (trace_) trace_->Received(frame, note);
}

}  // namespace zylsim
