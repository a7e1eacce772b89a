#include "host/cli/cli.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "host/cli/options.h"
#include "host/render/audio_files.h"
#include "host/system/subprocess.h"
#include "project_version.h"

namespace {

bool parseFrames(const std::string& value, std::int32_t& frames, std::string& error) {
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || errno != 0 || parsed < 1 || parsed > 256) {
    error =
        "--frames takes a whole number of frames from 1 to 256, not \"" + value + "\"";
    return false;
  }
  frames = static_cast<std::int32_t>(parsed);
  return true;
}

// A number from 0 to 10, fractions allowed, as sox's -C takes it.
bool parseQuality(const std::string& value, double& quality, std::string& error) {
  char* end = nullptr;
  errno = 0;
  const double parsed = std::strtod(value.c_str(), &end);
  if (value.empty() || *end != '\0' || errno != 0 || !(parsed >= 0 && parsed <= 10) ||
      !std::isdigit(static_cast<unsigned char>(value[0]))) {
    error = "--quality takes a number from 0 to 10 (10 the best), not \"" + value + "\"";
    return false;
  }
  quality = parsed;
  return true;
}

// START:END, two numbers of seconds from 0, START before END.
bool parseSecondsRange(const std::string& value, SecondsRange& range,
                       std::string& error) {
  const std::size_t colon = value.find(':');
  double bounds[2] = {};
  bool numbers = colon != std::string::npos;
  for (int i = 0; i < 2 && numbers; ++i) {
    const std::string part = i == 0 ? value.substr(0, colon) : value.substr(colon + 1);
    char* end = nullptr;
    errno = 0;
    bounds[i] = std::strtod(part.c_str(), &end);
    numbers = !part.empty() && *end == '\0' && errno == 0 && std::isfinite(bounds[i]) &&
              bounds[i] >= 0;
  }
  if (!numbers) {
    error = "--plot-range takes START:END in seconds from 0, e.g. 0.5:0.75, not \"" +
            value + "\"";
    return false;
  }
  if (bounds[0] >= bounds[1]) {
    error = "--plot-range needs START before END, not \"" + value + "\"";
    return false;
  }
  range = {true, bounds[0], bounds[1]};
  return true;
}

// What a mistyped command may have meant.
const std::vector<std::string> commandNames = {"info", "render", "response", "validate",
                                               "help"};

const char* const helpHint = "linkhost --help lists them";

// --help and --version answer wherever they stand before "--", whatever
// else the command line says.
bool asksFor(int argc, char** argv, int first, const char* longName,
             const char* shortName) {
  for (int i = first; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], longName) == 0 || std::strcmp(argv[i], shortName) == 0)
      return true;
  }
  return false;
}

}  // namespace

bool parseCommandLine(int argc, char** argv, Command& command, std::string& error) {
  if (argc < 2) {
    error = "no command given (linkhost --help lists them)";
    return false;
  }
  const std::string name = argv[1];
  if (name == "--version" || name == "-V") {
    command.kind = Command::Kind::version;
    return true;
  }
  if (name == "--help" || name == "-h" || name == "help" ||
      asksFor(argc, argv, 2, "--help", "-h")) {
    command.kind = Command::Kind::help;
    return true;
  }
  if (asksFor(argc, argv, 2, "--version", "-V")) {
    command.kind = Command::Kind::version;
    return true;
  }
  std::vector<std::string> operands;
  if (name == "info") {
    command.kind = Command::Kind::info;
    InfoOptions& info = command.info;
    const std::vector<Option> options = {
        flag(0, "json", info.json),     text('m', "module", info.module),
        text(0, "bridge", info.bridge), timeoutOption(info.timeoutMilliseconds),
        colourOption(info.colour),
    };
    if (!parseOptions(argc, argv, 2, options, operands, helpHint, error)) return false;
    if (operands.size() > 1 || (operands.size() == 1 && !info.module.empty())) {
      error = "info shows one module at a time";
      return false;
    }
    if (operands.size() == 1) info.module = operands[0];
    return true;
  }
  if (name == "render") {
    command.kind = Command::Kind::render;
    RenderOptions& render = command.render;
    const std::vector<Option> options = {
        text('o', "output", render.output),
        text('t', "type", render.type),
        text(0, "sample-format", render.sampleFormat),
        {'C', "quality", true,
         [&render](const std::string& value, std::string& reason) {
           return parseQuality(value, render.quality, reason);
         }},
        flag(0, "no-dither", render.noDither),
        {0, "raw-input", true,
         [&render](const std::string& value, std::string& reason) {
           return parseRawLayout(value, render.rawInput, reason);
         }},
        flag(0, "mute", render.mute),
        flag(0, "dc-filter", render.dcFilter),
        flag(0, "no-dc-filter", render.noDcFilter),
        {0, "frames", true,
         [&render](const std::string& value, std::string& reason) {
           return parseFrames(value, render.frames, reason);
         }},
        text(0, "plot", render.plot),
        {0, "plot-range", true,
         [&render](const std::string& value, std::string& reason) {
           return parseSecondsRange(value, render.plotRange, reason);
         }},
        text('m', "module", render.module),
        text(0, "bridge", render.bridge),
        flag(0, "json", render.json),
        flag('q', "quiet", render.quiet),
        timeoutOption(render.timeoutMilliseconds),
        colourOption(render.colour),
    };
    if (!parseOptions(argc, argv, 2, options, operands, helpHint, error)) return false;
    render.inputs = operands;
    if (render.dcFilter && render.noDcFilter) {
      error = "--dc-filter and --no-dc-filter contradict each other";
      return false;
    }
    if (render.plotRange.given && render.plot.empty()) {
      error = "--plot-range needs --plot FILE.png";
      return false;
    }
    if (render.rawInput.sampleRate > 0 && render.inputs.empty()) {
      error = "--raw-input needs an INPUT to read (the demo has none)";
      return false;
    }
    if (!render.inputs.empty() && render.output.empty()) {
      error = "render needs -o OUTPUT for its result";
      return false;
    }
    return true;
  }
  const std::string nearest = name[0] == '-' ? "" : nearestName(name, commandNames);
  error = "unknown command \"" + name + "\"" +
          (nearest.empty() ? " (linkhost --help lists them)"
                           : "; did you mean " + nearest + "?");
  return false;
}

std::string versionText() {
  return std::string("linkhost ") + ZELM_PROJECT_VERSION + "\n";
}

std::string helpText() {
  return R"(usage: linkhost info [--json] [--bridge FILE] [--timeout SECONDS]
                     [--color WHEN] [MODULE]
       linkhost render [OPTIONS] INPUT... -o OUTPUT
       linkhost render [OPTIONS]
       linkhost response [MODULE] [--rate HZ] [--json] [--plot FILE.png]
       linkhost validate MODULE [OPTIONS]   (linkhost validate -h tells more)
       linkhost --help
       linkhost --version, -V

The reference host of the "audio" link type. It loads a module of the link
type as the host application does: a native .so, or the 32-bit Windows .dll,
which it hosts in a helper under Wine. It shows what a host sees of the
module, and renders sound through a chain of its links.

Options come before, between or after the operands; "--" ends them. Short
flags bundle (-qo FILE is -q -o FILE), and a value follows its option as
the next word or after "=" (--frames 64, --frames=64; -o FILE, -oFILE).
A long option is spelled whole; a mistyped one is answered with the
nearest name the command takes.

linkhost info [--json] [--bridge FILE] [--timeout SECONDS] [--color WHEN]
              [MODULE]
  Prints what a host sees of MODULE (also given as -m MODULE): the type
  name, version text, colour, the port bitmaps (drawn in the terminal), the
  statuses it registers with their icons, the handler menu and a new link's
  menu. --json prints it as one JSON object instead. MODULE, a native .so or
  a Windows .dll, defaults to the native module beside linkhost; --bridge,
  --timeout and --color are as for render: in colour, the bitmaps are drawn
  in their own colours, else as letters with a legend.

linkhost render [OPTIONS] INPUT... -o OUTPUT
  Each INPUT, a mono or stereo file in any format libsndfile reads or, with
  --raw-input, header-less samples (- is standard input), feeds its own
  upstream link; the mixing link L sums them (mono spread to both channels,
  shorter inputs padded with silence), treats the sum as its menu switches
  say, and its output is written to OUTPUT. All inputs must share one
  sample rate. With no INPUT, renders the built-in demo: a 200 Hz tone with
  a DC offset of +0.3 and a 300 Hz tone summed into it, 2 s at 44100 Hz, to
  linkhost-demo.wav unless -o says otherwise.

  -o, --output FILE       write the result to FILE; its format follows the
                          extension. A file is written under a temporary
                          name beside it and renamed into place when
                          complete (through a symlink, its target); a
                          write-protected file is refused. A device, a FIFO
                          or - (standard output, which needs -t) is written
                          as a stream: a pipe takes wav, aiff, au, rf64,
                          flac, ogg, opus, mp3 or raw, and with -o - the
                          summary goes to standard error. A WAV or AIFF
                          stream's header gives the render's true sizes, or
                          the largest it holds when the length is not known
                          beforehand (said on standard error unless -q). A
                          WAV file past 4 GiB is written as RF64.
  -t, --type TYPE         the output type, whatever FILE's extension, one of
                            )" +
         outputTypeNames() + R"(
      --sample-format FMT the output's samples, one of
                            )" +
         sampleFormatNames() + R"(
                          (default: the widest input's, as far as the type
                          holds it, else the nearest finer one it holds;
                          Vorbis, Opus and MP3 inputs count as float; the
                          demo: double where the type holds it)
  -C, --quality Q         for ogg, opus and mp3: 0 to 10, the higher the
                          better (default: ogg 3, opus 2, mp3 6)
      --no-dither         reduce to 16-, 24- or 32-bit PCM by rounding
                          alone (default: TPDF dither of +-1 LSB, the same
                          on every run)
      --raw-input RATE,CHANNELS,FORMAT
                          read every INPUT as header-less little-endian
                          samples (as "sox ... -t raw -" writes them): RATE
                          from 1 to )" +
         std::to_string(highestRawRate) + R"( Hz, CHANNELS 1 or 2 and FORMAT
                          one of )" +
         rawSampleFormatNames() + R"(, e.g.
                          44100,2,pcm16
      --mute              run L's link-menu item "Mute Audio"
      --dc-filter         run L's link-menu item "Apply DC Filter" (the
                          demo does unless --no-dc-filter is given)
      --no-dc-filter      leave the demo's DC filter off
      --frames N          frames per block, 1 to 256 (default 256); the last
                          block holds what is left
      --plot FILE.png     draw the sum into L before its treatment over L's
                          output, and the spectrum of both, for each channel
                          (needs gnuplot)
      --plot-range START:END
                          the stretch the plot shows, in seconds (default:
                          the first 0.1 s, where the DC filter settles); it
                          ends with the render, and holds at most 768000
                          frames
  -m, --module MODULE     the module: a native .so or a Windows .dll
                          (default: the native module beside linkhost)
      --bridge FILE       the Windows helper for a .dll (default:
                          linkbridge.exe beside the DLL, else the win32
                          build's beside linkhost's: build/win32)
      --timeout SECONDS   how long the Windows helper may take to answer and
                          gnuplot to draw before linkhost kills them and
                          fails (default: )" +
         std::to_string(defaultHelperStartMilliseconds / 1000) +
         R"( for the helper's first answer,
                          as Wine may be making its prefix, )" +
         std::to_string(defaultAnswerMilliseconds / 1000) + R"( for the rest)
      --json              print the summary as one JSON object
  -q, --quiet             print neither progress nor the text summary
                          (with --json, the JSON still prints)
      --color WHEN        colour what is printed: auto (the default: only
                          on a terminal whose TERM is not "dumb", and only
                          while NO_COLOR is unset or empty), always or
                          never. In colour, clipped samples show in red.

  Afterwards it prints, per channel, the DC mean and RMS of the sum before
  L's treatment (what L's host routine sees: nothing when muted, as a muted
  link adds no input) and after it, the output's peak, and whether the
  output clipped: how many samples lie beyond full scale. Integer sample
  formats clip those samples; float formats keep them. While a long render
  runs, a progress bar on a terminal's standard error shows the time taken,
  the time left and the speed against real time.

JSON
  Texts are written as UTF-8: a file name's bytes pass as they are where they
  are valid UTF-8, and any other byte (a module's text in the host's code
  page, a name in another encoding) stands for the Latin-1 character of
  its value.

linkhost response [MODULE] [--rate HZ] [--json] [--plot FILE.png]
  Measures the DC filter through MODULE (also given as -m MODULE; default
  and --bridge, --timeout as for render): one link with its filter on
  renders a unit impulse and a unit DC step, and the impulse response's
  transform gives the gain at each frequency. Prints the -3 dB frequency,
  the gain at 20, 50 and 100 Hz and the time the step takes to settle
  within 1 %, each beside what the filter's formula gives. The filter's
  coefficient is fixed, so it cuts higher at higher rates.

      --rate HZ           the sample rate, 1000 to 768000 (default 44100)
      --json              print one JSON object instead: rate, cutoff_hz,
                          points (hz and db, log-spaced from 10 Hz to half
                          the rate) and the formula's figures beside them
      --plot FILE.png     draw the gain over frequency with the -3 dB point
                          marked, and the step response (needs gnuplot)

Windows DLLs
  A .dll (or any file that starts like one) is loaded by linkbridge.exe, a
  32-bit Windows program that the win32 build makes, run as "wine
  linkbridge.exe" and told the DLL's path. It builds the same chain inside
  the DLL and exchanges raw blocks with linkhost over pipes, so the output
  is bit for bit what the native module gives. Wine uses WINEPREFIX as
  usual; WINEDEBUG=-all and WINEDLLOVERRIDES=mscoree,mshtml= are set unless
  already set, and LC_CTYPE=C.UTF-8 when the locale is not UTF-8.

Exit status: 0 on success, 1 when something fails (a one-line reason on
standard error, and no output file is created or replaced), 2 for a command
line linkhost does not understand (a --plot-range outside the render too),
128 + the signal's number when a signal ended the run (HUP, INT, TERM,
QUIT; PIPE when the reader of a streamed output went away): 130 for Ctrl-C.
)";
}
