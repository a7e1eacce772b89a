// The channel from a group's process to the validator, descriptor 3 in the
// group's process, and both of its ends.
//
// A message is one line: the group's token, a checksum of the rest, the
// kind and what it carries. The token is drawn afresh for every group
// before its process starts, so bytes that a module writes into the channel
// cannot pass for a message; anything else on the channel, or a line cut
// short, is the channel's fault, which makes the group a crash.
//   TOKEN CHECKSUM start CHECK          the check that runs next
//   TOKEN CHECKSUM measured CHECK NAME VALUE ...
//                                       what the check's verdict, the next
//                                       message, measured (values as %.17g)
//   TOKEN CHECKSUM pass|fail|skip CHECK DETAIL
//   TOKEN CHECKSUM thrown WHAT          an exception nothing caught
//   TOKEN CHECKSUM end                  the group ran to its end
#ifndef ZELM_HOST_VALIDATE_GROUP_CHANNEL_H
#define ZELM_HOST_VALIDATE_GROUP_CHANNEL_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "host/hosting/operation_record.h"
#include "host/validate/checks.h"
#include "host/validate/group_verdicts.h"

// The most of a channel the validator keeps; more is the channel's fault.
constexpr std::size_t channelLimit = std::size_t(16) << 20;

// What the group's process notes as its operation when its channel fails
// under it (the module closed it, say) just before it ends.
constexpr char channelLostOperation[] = "(the channel)";

// A token no module can guess: 32 hexadecimal digits.
std::string freshChannelToken();

// One message as the channel carries it, its line end included; `body` is
// the kind and what it carries, without a line end.
std::string channelLine(const std::string& token, const std::string& body);

// The group's end of the channel: every verdict as it comes, and the check
// it is in both said on the channel and written to the shared record. A
// channel that can no longer be written ends the process with status 3,
// after it noted channelLostOperation in the record.
class ChannelSink : public CheckSink {
 public:
  ChannelSink(const CheckGroup& group, int descriptor, const std::string& token,
              OperationRecord* operations);

  // The group begins: its first declared check starts.
  void begin();
  using CheckSink::record;
  // A verdict; a line end in the detail becomes a space. The declared
  // check after it starts.
  void record(const std::string& name, CheckResult result, const std::string& detail,
              const Measurements& measurements) override;
  void ended();
  void thrown(const std::string& what);

 private:
  void started(const std::string& check);
  void send(const char* kind, const std::string& text);

  const CheckGroup& group;
  int descriptor;
  std::string token;
  OperationRecord* operations;
};

// The validator's end: what came on the channel, once the group's process
// has ended, split into its messages. Anything that is not one is kept,
// shown, as the channel's fault; the messages around it still count, for
// the fault is the group's anyway.
struct ChannelReading {
  std::vector<std::pair<std::string, std::string>> messages;  // kind, the rest
  std::string fault;  // empty: every byte was a message
};

// `overflowed`: more than `received` came, and was dropped.
ChannelReading readChannel(const std::string& received, const std::string& token,
                           bool overflowed);

// What the messages said beyond their verdicts.
struct ReportedEnd {
  bool ranToEnd = false;  // an "end" came
  std::string thrown;     // what an exception that ended the group said
};

// Passes the reading's verdicts and started checks on to `verdicts`, in the
// order they came.
ReportedEnd passOnMessages(const ChannelReading& reading, GroupVerdicts& verdicts);

#endif
