/*
 * Carries a check group's progress and verdicts from its own process to the validator as one-line
 * messages, and turns the received bytes back into verdicts. ChannelSink formats each event, and
 * its send wraps the text with the token and checksum through channelLine before writing it. On
 * the other side readChannel splits and verifies the whole capture, then passOnMessages replays
 * the messages in order into GroupVerdicts. Both ends depend on the same head layout, and on
 * measurements being sent just before the verdict they belong to.
 */
#include "host/validate/group_channel.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>

#include "host/system/printable_text.h"
#include "host/system/subprocess.h"

namespace {

// Gives exactly eight digits, zero-padded, because readChannel finds the body by a fixed offset.
std::string checksumText(const std::string& text) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(hash));
  return digits;
}

const char* resultWord(CheckResult result) {
  return result == CheckResult::pass   ? "pass"
         : result == CheckResult::fail ? "fail"
                                       : "skip";
}

// The check a group runs after `last` (empty: before its first) by its
// declared list; empty when the list does not say.
std::string nextDeclared(const CheckGroup& group, const std::string& last) {
  // With group "g" and checks "a", "b": an empty `last` gives "g.a", "g.a" gives "g.b", and "g.b"
  // or an undeclared name gives "".
  const std::string prefix = std::string(group.name) + ".";
  if (group.checks.empty()) return "";
  if (last.empty()) return prefix + group.checks.front();
  for (std::size_t i = 0; i + 1 < group.checks.size(); ++i)
    if (prefix + group.checks[i] == last) return prefix + group.checks[i + 1];
  return "";
}

// At most `most` bytes of what came, as a terminal may show them.
std::string shownBytes(const std::string& bytes, std::size_t most) {
  return terminalText(bytes.substr(0, most)) + (bytes.size() > most ? "..." : "");
}

// The names and numbers of a "measured" message after its check's name.
Measurements measurementsIn(const std::string& text) {
  Measurements measurements;
  std::istringstream words(text);
  std::string name, number;
  // Words are taken in pairs, so a name without a number at the end is dropped, and a name
  // containing a space would shift the pairs after it.
  while (words >> name >> number) {
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    // The whole word must parse: "1.5" is kept, "1.5x" is skipped along with its name.
    if (end != nullptr && *end == '\0') measurements.emplace_back(name, value);
  }
  return measurements;
}

}  // namespace

std::string freshChannelToken() {
  std::random_device source;
  std::string token;
  for (int i = 0; i < 4; ++i) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(source()));
    token += digits;
  }
  return token;
}

std::string channelLine(const std::string& token, const std::string& body) {
  return token + " " + checksumText(body) + " " + body + "\n";
}

ChannelSink::ChannelSink(const CheckGroup& group, int descriptor,
                         const std::string& token, OperationRecord* operations)
    : group(group), descriptor(descriptor), token(token), operations(operations) {}

void ChannelSink::begin() { started(nextDeclared(group, "")); }

void ChannelSink::record(const std::string& name, CheckResult result,
                         const std::string& detail, const Measurements& measurements) {
  if (!measurements.empty()) {
    std::string numbers = name;
    for (const auto& [measured, value] : measurements) {
      char digits[32];
      // Seventeen significant digits let strtod on the other side recover the same double.
      std::snprintf(digits, sizeof digits, "%.17g", value);
      numbers += " " + measured + " " + digits;
    }
    send("measured", numbers);
  }
  std::string text = name + " ";
  // A line end inside the detail would end the message early and make its remainder a channel
  // fault.
  for (char c : detail) text += (c == '\n' || c == '\r') ? ' ' : c;
  send(resultWord(result), text);
  // After the last declared check, or an undeclared one, the next name is empty: the record is
  // still updated, but no "start" is sent.
  started(nextDeclared(group, name));
}

void ChannelSink::ended() { send("end", ""); }

void ChannelSink::thrown(const std::string& what) { send("thrown", what); }

void ChannelSink::started(const std::string& check) {
  enterCheck(operations, check.c_str());
  if (!check.empty()) send("start", check);
}

void ChannelSink::send(const char* kind, const std::string& text) {
  const std::string body = text.empty() ? std::string(kind) : kind + (" " + text);
  const std::string line = channelLine(token, body);
  // The loss can't be reported on the channel itself, so it goes into the shared record, where
  // judgeEnding looks for it before anything else.
  if (!writeFully(descriptor, line.data(), line.size())) {
    enterOperation(operations, channelLostOperation);
    _exit(3);
  }
}

ChannelReading readChannel(const std::string& received, const std::string& token,
                           bool overflowed) {
  ChannelReading reading;
  // Token, space, eight checksum digits, space: with a 32-digit token the body begins at index 42.
  const std::size_t headSize = token.size() + 1 + 8 + 1;
  std::size_t start = 0;
  while (start < received.size()) {
    const std::size_t end = received.find('\n', start);
    if (end == std::string::npos) {
      if (reading.fault.empty())
        reading.fault =
            "a message cut short: \"" + shownBytes(received.substr(start), 60) + "\"";
      break;
    }
    const std::string line = received.substr(start, end - start);
    start = end + 1;
    // The length test comes first so that the indexing after it stays in range; it also rejects an
    // empty body.
    if (line.size() <= headSize || line.compare(0, token.size(), token) != 0 ||
        line[token.size()] != ' ' || line[headSize - 1] != ' ' ||
        line.compare(token.size() + 1, 8, checksumText(line.substr(headSize))) != 0) {
      // Only the first fault is kept, while reading goes on with the next line.
      if (reading.fault.empty())
        reading.fault = "bytes that are not the validator's messages: \"" +
                        shownBytes(line, 60) + "\"";
      continue;
    }
    const std::string body = line.substr(headSize);
    const std::size_t space = body.find(' ');
    // "start g.a" becomes the pair "start" and "g.a"; "end" has no space and gets an empty second
    // part.
    reading.messages.emplace_back(
        body.substr(0, space), space == std::string::npos ? "" : body.substr(space + 1));
  }
  if (reading.fault.empty() && overflowed)
    reading.fault = "more than " + std::to_string(channelLimit >> 20) + " MB";
  return reading;
}

ReportedEnd passOnMessages(const ChannelReading& reading, GroupVerdicts& verdicts) {
  ReportedEnd reported;
  // What a "measured" message said, for the verdict on its check that follows.
  std::string measuredCheck;
  Measurements measured;
  for (const auto& [kind, rest] : reading.messages) {
    const std::size_t space = rest.find(' ');
    const std::string name = rest.substr(0, space);
    const std::string detail = space == std::string::npos ? "" : rest.substr(space + 1);
    if (kind == "measured") {
      measuredCheck = name;
      measured = measurementsIn(detail);
    }
    if (kind == "start") verdicts.started(name);
    if (kind == "end") reported.ranToEnd = true;
    if (kind == "thrown") reported.thrown = rest;
    if (kind == "pass" || kind == "fail" || kind == "skip") {
      // Numbers are attached only if they were sent under this check's name, and are cleared
      // afterwards so that no later verdict inherits them.
      verdicts.record(name,
                      kind == "pass"   ? CheckResult::pass
                      : kind == "fail" ? CheckResult::fail
                                       : CheckResult::skip,
                      detail, name == measuredCheck ? measured : Measurements{});
      measuredCheck.clear();
      measured.clear();
    }
  }
  return reported;
}
