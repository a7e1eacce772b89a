// The command line of `linkhost play`.
#include <cerrno>
#include <cstdlib>

#include "host/cli/cli.h"
#include "host/cli/options.h"
#include "host/render/audio_files.h"
#include "host/system/pending_file.h"

#if ZELM_LINKHOST_PLAYS

namespace {

// Splits the value at its comma and wants exactly one, with a name on each side: "a,b" gives a and
// b, while "a", ",b", "a," and "a,b,c" are refused. On refusal ports keeps what it held.
bool parsePorts(const std::string& value, std::vector<std::string>& ports,
                std::string& error) {
  const std::size_t comma = value.find(',');
  // The npos test comes first, since comma + 1 would wrap to 0 for it. An empty value has no comma
  // and is refused here too.
  if (comma == std::string::npos || comma == 0 || comma + 1 == value.size() ||
      value.find(',', comma + 1) != std::string::npos) {
    error =
        "--connect takes two JACK ports, LEFT,RIGHT (e.g. system:playback_1,"
        "system:playback_2), not \"" +
        value + "\"";
    return false;
  }
  // Replaces the whole list, so when --connect is given twice the later pair counts and ports
  // holds two names, not four.
  ports = {value.substr(0, comma), value.substr(comma + 1)};
  return true;
}

// Accepts a number only when strtol used the whole value: "8" gives 8, while "8x" stops at the x
// and "2.5" at the point, so both are refused. blocks changes only on success.
bool parseAhead(const std::string& value, int& blocks, std::string& error) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an error left by an earlier
  // call would otherwise refuse a good number.
  errno = 0;
  const long parsed = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || errno != 0 || parsed < 1 || parsed > 64) {
    error = "--ahead takes a whole number of periods from 1 to 64, not \"" + value + "\"";
    return false;
  }
  blocks = int(parsed);
  return true;
}

}  // namespace

// Fills command.play option by option, then checks the combinations, which no single entry can
// judge because the words come in any order. A false return may leave command.play partly filled.
bool parsePlayOptions(int argc, char** argv, Command& command, std::string& error) {
  LivePlayOptions& play = command.play;
  // The entries write straight into play through references, so the table must not outlive
  // command; it is gone when this function returns.
  std::vector<Option> options = {
      text(0, "server", play.server),
      flag(0, "start-server", play.startServer),
      {0, "connect", true,
       [&play](const std::string& value, std::string& reason) {
         return parsePorts(value, play.connect, reason);
       }},
      flag(0, "no-connect", play.noConnect),
      text(0, "script", play.script),
      text(0, "record", play.record),
      {0, "ahead", true,
       [&play](const std::string& value, std::string& reason) {
         return parseAhead(value, play.blocksAhead, reason);
       }},
      {0, "raw-input", true,
       [&play](const std::string& value, std::string& reason) {
         return parseRawLayout(value, play.rawInput, reason);
       }},
      flag(0, "mute", play.mute),
      flag(0, "dc-filter", play.dcFilter),
      flag(0, "no-dc-filter", play.noDcFilter),
      text('m', "module", play.module),
      text(0, "bridge", play.bridge),
      timeoutOption(play.timeoutMilliseconds),
  };
  addReportOptions(options, play.quiet, play.json, play.jsonFile, play.colour);
  // Starts at 2, past the program's name and the command word: in "linkhost play a.wav" argv[2] is
  // a.wav.
  if (!parseOptions(argc, argv, 2, options, play.inputs,
                    "linkhost play --help lists them", error))
    return false;
  // Two separate flags rather than one state, so that an explicit --no-dc-filter differs from
  // neither being given, where the demo starts with the filter on.
  if (play.dcFilter && play.noDcFilter) {
    error = "--dc-filter and --no-dc-filter contradict each other";
    return false;
  }
  if (!play.connect.empty() && play.noConnect) {
    error = "--connect and --no-connect contradict each other";
    return false;
  }
  // A sample rate above 0 marks that a layout was read. The test waits for the whole command line,
  // since an INPUT may follow the option.
  if (play.rawInput.sampleRate > 0 && play.inputs.empty()) {
    error = "--raw-input needs an INPUT to read (the demo has none)";
    return false;
  }
  // An empty name means no recording. This test runs before the one on the extension, so that "-"
  // gets the reason that fits it.
  if (!play.record.empty() && (play.record == "-" || namesStandardOutput(play.record))) {
    error = "--record writes a FILE (e.g. take.wav), not standard output";
    return false;
  }
  if (!play.record.empty() && !typeFollowsFromName(play.record)) {
    error = "cannot tell the type of " + play.record +
            " from its extension: --record takes e.g. FILE.wav";
    return false;
  }
  return true;
}

#else

// A build without play reads no words and leaves the command as it was.
bool parsePlayOptions(int, char**, Command&, std::string&) { return true; }

#endif

// Stands outside the #if, so both builds have the text. Limits typed here by hand, such as 1 to 64
// for --ahead, must follow the parsers above.
std::string playHelpText() {
  return R"(usage: linkhost play [OPTIONS] [INPUT...]

Plays each INPUT (as render takes them: any file libsndfile reads, - for
standard input, header-less samples with --raw-input; the built-in demo,
at the server's rate, when none is given) live through the module's chain
of links and a running JACK server (or PipeWire's JACK layer). Two output
ports, linkhost:out_left and linkhost:out_right, are connected to the
system's playback ports. An INPUT at another rate than the server's is
converted to it with libsoxr, said on standard error (a linkhost built
without libsoxr refuses it). A native module runs inside linkhost, in the
server's process callback; a .dll runs in the Windows helper under Wine, a
few periods ahead of the callback (the added latency is said).

On a terminal the keys m (mute), f (DC filter), space (pause) and q (quit)
switch the link from its next block on, and one status line shows the
time played, each channel's peak in dBFS and the xruns.

      --server NAME       the JACK server's name (default: the default
                          server, as JACK_DEFAULT_SERVER says)
      --start-server      let libjack start the default server when none
                          runs (never done otherwise)
      --connect L,R       the two JACK ports to connect to (default: the
                          first two physical playback ports)
      --no-connect        leave the ports unconnected
      --script FILE       the keys without a terminal: a line each,
                          SECONDS KEY (KEY m, f, space or q; SECONDS in the
                          time handed to the server, pauses included); each
                          acts at the first block starting at or after it
      --record FILE       also write exactly what was handed to the server,
                          as 32-bit float at the server's rate, to FILE
                          (its type from the extension; kept whole however
                          the play ends)
      --ahead N           for a .dll, the periods the helper runs ahead of
                          the callback, 1 to 64 (default 4)
      --raw-input RATE,CHANNELS,FORMAT
                          every INPUT is header-less samples (as for render)
      --mute              start muted
      --dc-filter         start with the DC filter (the demo does unless
                          --no-dc-filter is given)
      --no-dc-filter      start the demo without it
  -m, --module MODULE     the module: a native .so or a Windows .dll
                          (default: the native module beside linkhost)
      --bridge FILE       the Windows helper for a .dll (as for render)
      --timeout SECONDS   how long the Windows helper may take to answer (as
                          for render)
)" + reportOptionsHelp() +
         R"(
  At the end one line on standard error (unless -q) tells the frames
  played, the xruns and underruns, the worst callback time against the
  period and the latency; --json prints them as JSON instead. No server
  running and the server going away are one line and exit status 1; Ctrl-C ends at once (130), the recording kept whole.
  A linkhost built without libjack has no play. linkhost --help tells the
  grammar and exit statuses.
)";
}
