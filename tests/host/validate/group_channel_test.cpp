// The channel from a group's process: what the group's sink writes reaches
// the group's verdicts as it was said, and no line the sink did not frame
// with this group's token is ever a verdict; it is the channel's fault.
#include "host/validate/group_channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/validate/group_verdicts.h"

namespace {

const CheckGroup group{"g", 0, false, nullptr, false, {"first", "second"}};

// What the sink wrote, as the validator reads it after the group ended.
std::string writtenBy(const std::string& token, void (*say)(ChannelSink&)) {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  {
    ChannelSink sink(group, ends[1], token, nullptr);
    say(sink);
  }
  // read reports the end of a pipe only once no write end is open. With this one left open, the
  // loop below would wait forever after the last byte.
  close(ends[1]);
  std::string received;
  char buffer[4096];
  for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;)
    received.append(buffer, std::size_t(got));
  close(ends[0]);
  return received;
}

TEST(GroupChannel, WhatTheSinkSaysReachesTheVerdicts) {
  const std::string token = freshChannelToken();
  const ChannelReading reading =
      readChannel(writtenBy(token,
                            [](ChannelSink& sink) {
                              sink.begin();
                              // A message is one line, so the line feed and the carriage return
                              // each have to become a space: the detail arrives as "two lines "
                              // with a space at its end.
                              sink.record("g.first", CheckResult::pass, "two\nlines\r",
                                          {{"max_ns", 14000}, {"share", 0.1}});
                              sink.record("g.second", CheckResult::skip, "");
                              sink.ended();
                            }),
                  token, false);
  EXPECT_EQ(reading.fault, "");
  std::vector<Verdict> verdicts;
  // A second kind of sink takes the messages on the reading side: passOnMessages replays them into
  // it, and it adds a verdict to `verdicts` for each recorded check.
  GroupVerdicts sink(group, "", verdicts);
  const ReportedEnd reported = passOnMessages(reading, sink);
  EXPECT_TRUE(reported.ranToEnd);
  EXPECT_EQ(reported.thrown, "");
  ASSERT_EQ(verdicts.size(), 2u);
  EXPECT_EQ(verdicts[0].name, "g.first");
  EXPECT_EQ(verdicts[0].result, CheckResult::pass);
  EXPECT_EQ(verdicts[0].detail, "two lines ");
  // Each number read back as the same double.
  EXPECT_EQ(verdicts[0].measurements, (Measurements{{"max_ns", 14000}, {"share", 0.1}}));
  EXPECT_TRUE(verdicts[1].measurements.empty());
  EXPECT_EQ(verdicts[1].name, "g.second");
  EXPECT_EQ(verdicts[1].result, CheckResult::skip);
  EXPECT_EQ(verdicts[1].detail, "");
}

// The checks the sink said it began, and what was thrown, tell where a
// group that did not end was.
TEST(GroupChannel, AGroupCutShortIsPlacedByItsStartedCheck) {
  const std::string token = freshChannelToken();
  const ChannelReading reading =
      readChannel(writtenBy(token,
                            [](ChannelSink& sink) {
                              sink.begin();
                              sink.record("g.first", CheckResult::fail, "off by one");
                              // The sink says what was thrown but never that it ended, which is
                              // why ranToEnd is false below.
                              sink.thrown("\"out of range\"");
                            }),
                  token, false);
  EXPECT_EQ(reading.fault, "");
  std::vector<Verdict> verdicts;
  GroupVerdicts sink(group, "", verdicts);
  const ReportedEnd reported = passOnMessages(reading, sink);
  EXPECT_FALSE(reported.ranToEnd);
  EXPECT_EQ(reported.thrown, "\"out of range\"");
  // The messages alone gave one verdict. Telling the sink how the group ended adds the other two:
  // one for g.second, which never reported, and one for g.completes.
  sink.ended(CheckResult::crashed, "crashed", "", "");
  ASSERT_EQ(verdicts.size(), 3u);
  EXPECT_EQ(verdicts[0].name, "g.first");
  EXPECT_EQ(verdicts[0].result, CheckResult::fail);
  EXPECT_EQ(verdicts[0].detail, "off by one");
  // The check it never reported is the group's crash, not a failure.
  EXPECT_EQ(verdicts[1].name, "g.second");
  EXPECT_EQ(verdicts[1].result, CheckResult::crashed);
  EXPECT_EQ(verdicts[1].detail,
            "never reported, as the group crashed in g.second, after g.first");
  EXPECT_EQ(verdicts[2].name, "g.completes");
  EXPECT_EQ(verdicts[2].result, CheckResult::crashed);
  EXPECT_EQ(verdicts[2].detail, "crashed in g.second, after g.first");
}

TEST(GroupChannel, OnlyTheGroupsOwnFramedLinesAreMessages) {
  const std::string token = freshChannelToken();
  const std::string good = channelLine(token, "pass g.first fine");
  std::string otherBody = good;
  // "fail" is as long as "pass", so the line keeps its shape and its token, and only the checksum
  // no longer fits.
  otherBody.replace(otherBody.find("pass"), 4, "fail");
  std::string joinedHead = good;
  // The character just after the token is the space that parts it from the rest of the head.
  joinedHead[token.size()] = '0';
  // Both texts stop at the quotation mark that opens the quoted bytes, so they are compared with
  // the start of the fault only.
  const char* const notTheValidators = "bytes that are not the validator's messages: \"";
  const char* const cutShort = "a message cut short: \"";
  const struct {
    const char* what;
    std::string received;
    // Each case departs from a well-framed line in its own way. The binary one gives its length,
    // 9, because it holds a zero byte at which a C string would stop. The line without its end has
    // its whole body and a fitting checksum, yet is still no message: without the line end it
    // counts as cut short.
    const char* faultStart;
  } cases[] = {
      {"another group's token", channelLine(freshChannelToken(), "pass g.first fine"),
       notTheValidators},
      {"a body its checksum is not of", otherBody, notTheValidators},
      {"a token short of a digit", good.substr(1), notTheValidators},
      {"no space after the token", joinedHead, notTheValidators},
      {"a head and no body", channelLine(token, ""), notTheValidators},
      {"an empty line", "\n", notTheValidators},
      {"a report a module forged", "P g.first\n", notTheValidators},
      {"binary bytes", std::string("\x01\x02ZLK4\xff\0\n", 9), notTheValidators},
      {"no line end", good.substr(0, good.size() - 1), cutShort},
      {"cut inside the head", good.substr(0, token.size() + 4), cutShort},
  };
  for (const auto& tampered : cases) {
    SCOPED_TRACE(tampered.what);
    const ChannelReading reading = readChannel(tampered.received, token, false);
    EXPECT_TRUE(reading.messages.empty());
    // rfind with position 0 finds the text only at the very start, so this asks whether the fault
    // begins with it.
    EXPECT_EQ(reading.fault.rfind(tampered.faultStart, 0), 0u) << reading.fault;
    std::vector<Verdict> verdicts;
    GroupVerdicts sink(group, "", verdicts);
    // With no message to replay, the group neither counts as ended nor gains a verdict.
    EXPECT_FALSE(passOnMessages(reading, sink).ranToEnd);
    EXPECT_TRUE(verdicts.empty());
  }
}

TEST(GroupChannel, AFaultLeavesTheMessagesAroundItAndTheFirstFaultIsShown) {
  const std::string token = freshChannelToken();
  const ChannelReading reading =
      readChannel(channelLine(token, "pass g.first fine") + "forged\x1b[0m line\n" +
                      "second\n" + channelLine(token, "end"),
                  token, false);
  ASSERT_EQ(reading.messages.size(), 2u);
  EXPECT_EQ(reading.messages[0].first, "pass");
  // A message is split at its first space, into its kind and the rest.
  EXPECT_EQ(reading.messages[0].second, "g.first fine");
  EXPECT_EQ(reading.messages[1].first, "end");
  // The stray line is quoted from its first byte, so "forged" comes right after the opening
  // quotation mark. If the word were missing, find would give npos and the two sides would differ.
  EXPECT_EQ(reading.fault.find("forged"), reading.fault.find('"') + 1) << reading.fault;
  EXPECT_EQ(reading.fault.find('\x1b'), std::string::npos) << "shown, not sent raw";
  EXPECT_EQ(reading.fault.find("second"), std::string::npos) << reading.fault;
}

TEST(GroupChannel, AChannelOverItsLimitIsAFault) {
  const std::string token = freshChannelToken();
  const ChannelReading reading =
      readChannel(channelLine(token, "pass g.first fine"), token, true);
  EXPECT_EQ(reading.messages.size(), 1u);
  EXPECT_EQ(reading.fault, "more than 16 MB");
}

}  // namespace
