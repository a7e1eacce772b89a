/*
 * Turns argv into a filled Command or a one-line error, and supplies the text that help and
 * version requests print. parseCommandLine sorts by the first word, answers help and version
 * requests ahead of the option parsing, then hands the rest to the parser of the named command.
 * render's parser is here: a table of options writes straight into RenderOptions, and checks of
 * how the options fit together follow once the whole line is read. A parser that returns false may
 * have filled part of its options already, so the Command is fit for use only after true. The
 * topic left in helpTopic is what helpText takes to choose a text.
 */
#include "host/cli/cli.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "host/cli/options.h"
#include "host/render/audio_files.h"
#include "host/system/pending_file.h"
#include "host/system/subprocess.h"
#include "project_version.h"

namespace {

// Leaves `frames` as it was on failure, so a default set beforehand survives a refused value. "64"
// gives 64; "64k", "0", "257" and "" are refused with the same message.
bool parseFrames(const std::string& value, std::int32_t& frames, std::string& error) {
  char* end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so a value left by an
  // earlier call would refuse a good number.
  errno = 0;
  const long parsed = std::strtol(value.c_str(), &end, 10);
  // The empty test is needed because strtol on "" leaves `end` at the terminator, which looks like
  // a fully read number. The test of *end catches trailing text: "12.5" stops at the point.
  if (value.empty() || *end != '\0' || errno != 0 || parsed < 1 || parsed > 256) {
    error =
        "--frames takes a whole number of frames from 1 to 256, not \"" + value + "\"";
    return false;
  }
  // The range test above has bounded the number, so narrowing from long loses nothing.
  frames = static_cast<std::int32_t>(parsed);
  return true;
}

// A number from 0 to 10, fractions allowed, as sox's -C takes it.
bool parseQuality(const std::string& value, double& quality, std::string& error) {
  char* end = nullptr;
  errno = 0;
  const double parsed = std::strtod(value.c_str(), &end);
  // The range is written as a negated "inside" test so that NaN, which compares false with both
  // bounds, is refused too. The first character must be a digit, which shuts out what strtod would
  // otherwise take: leading white space, a sign, "nan", "inf" and ".5". "7.5" passes and gives
  // 7.5.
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
  // Splits at the first colon. "0.5:0.75" gives 0.5 and 0.75, while "1:2:3" fails because its
  // second part, "2:3", is not read to its end.
  const std::size_t colon = value.find(':');
  double bounds[2] = {};
  // Without a colon the loop is skipped, so substr is not reached with npos as a position.
  bool numbers = colon != std::string::npos;
  for (int i = 0; i < 2 && numbers; ++i) {
    const std::string part = i == 0 ? value.substr(0, colon) : value.substr(colon + 1);
    char* end = nullptr;
    errno = 0;
    bounds[i] = std::strtod(part.c_str(), &end);
    // An empty part (":2" or "1:") is refused here, as strtod would read it as 0 with nothing left
    // over. isfinite is needed because strtod accepts "inf" and "nan" as numbers.
    numbers = !part.empty() && *end == '\0' && errno == 0 && std::isfinite(bounds[i]) &&
              bounds[i] >= 0;
  }
  if (!numbers) {
    error = "--plot-range takes START:END in seconds from 0, e.g. 0.5:0.75, not \"" +
            value + "\"";
    return false;
  }
  // An empty stretch such as "1:1" is refused along with a reversed one. This has a message of its
  // own, as both numbers were readable.
  if (bounds[0] >= bounds[1]) {
    error = "--plot-range needs START before END, not \"" + value + "\"";
    return false;
  }
  // The leading true marks the range as given. parseRender tests that mark to refuse a range
  // without a plot, which the bounds alone could not tell.
  range = {true, bounds[0], bounds[1]};
  return true;
}

// The commands, for a mistyped one's nearest name.
const std::vector<std::string> commandNames = {"info",     "render", "response",
                                               "validate", "play",   "help"};

// A usage error's pointer to the command's list of options.
std::string helpHintOf(const std::string& command) {
  return "linkhost " + command + " --help lists them";
}

// --help and --version answer wherever they stand before "--", whatever
// else the command line says.
bool asksFor(int argc, char** argv, int first, const char* longName,
             const char* shortName) {
  // Compares whole words without knowing which options take a value. A "--help" that stands as
  // another option's value therefore counts as a request, while an h bundled with other short
  // flags does not.
  for (int i = first; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], longName) == 0 || std::strcmp(argv[i], shortName) == 0)
      return true;
  }
  return false;
}

// The commands that have options of their own and a help topic. "help" is left out since
// parseCommandLine deals with it before asking here. A name added here also needs a branch in
// parseCommandLine and in helpText, and a place in commandNames to be suggested.
bool isCommand(const std::string& name) {
  return name == "info" || name == "render" || name == "response" || name == "validate" ||
         name == "play";
}

// Offers the nearest command for a misspelling. A word that starts with "-" is an option standing
// where the command belongs, so no name is guessed for it and the message points to --help
// instead, as it does when no near name is found.
std::string unknownCommand(const std::string& name) {
  const std::string nearest =
      name.empty() || name[0] == '-' ? "" : nearestName(name, commandNames);
  return "unknown command \"" + name + "\"" +
         (nearest.empty() ? " (linkhost --help lists them)"
                          : "; did you mean " + nearest + "?");
}

// sox's spelling of a sample format, -b BITS with -e ENCODING: the name
// --sample-format gives it, or empty for a pair that names none.
std::string soxSampleFormat(const std::string& bits, const std::string& encoding) {
  struct Spelling {
    const char* bits;
    const char* encoding;  // "" for -b alone
    const char* format;
  };
  // The pairs are matched exactly, and no row has empty bits, so -e without -b finds nothing. 32
  // bits alone mean integer samples: "32" with "" is pcm32, and float needs "floating-point"
  // spelled out. Pairs such as 16 with floating-point or 64 with signed-integer have no row and
  // give the empty string.
  static const Spelling spellings[] = {
      {"16", "", "pcm16"},
      {"24", "", "pcm24"},
      {"32", "", "pcm32"},
      {"64", "", "double"},  // no integer format has 64 bits
      {"16", "signed-integer", "pcm16"},
      {"24", "signed-integer", "pcm24"},
      {"32", "signed-integer", "pcm32"},
      {"32", "floating-point", "float"},
      {"64", "floating-point", "double"},
  };
  for (const Spelling& spelling : spellings)
    if (bits == spelling.bits && encoding == spelling.encoding) return spelling.format;
  return "";
}

// Works in two stages. The table's setters judge single values as parseOptions meets them; the
// checks after it compare options with each other, which has to wait for the whole line since
// options may come in any order. The order of those checks decides which complaint a line with
// several faults gets, and some rely on what earlier ones have ruled out.
bool parseRender(int argc, char** argv, RenderOptions& render, std::string& error) {
  // Kept apart from `render` because -b and -e name a sample format only as a pair and may come in
  // either order. The setters below hold references to these two, so they must outlive the table's
  // use.
  std::string bits, encoding;
  std::vector<Option> options = {
      text('o', "output", render.output),
      {'t', "type", true,
       [&render](const std::string& value, std::string& reason) {
         // Stored before it is judged, so a refused name stays in `render.type` when the parse
         // fails. The sample format, the plot name, -b and -e work the same way.
         render.type = value;
         return oneOf(isOutputTypeName(value), "-t/--type", outputTypeNames(), value,
                      reason);
       }},
      {0, "sample-format", true,
       [&render](const std::string& value, std::string& reason) {
         render.sampleFormat = value;
         return oneOf(isSampleFormatName(value), "--sample-format", sampleFormatNames(),
                      value, reason);
       }},
      {'b', "bits", true,
       [&bits](const std::string& value, std::string& reason) {
         bits = value;
         return oneOf(value == "16" || value == "24" || value == "32" || value == "64",
                      "-b/--bits", "16, 24, 32, 64", value, reason);
       }},
      {'e', "encoding", true,
       [&encoding](const std::string& value, std::string& reason) {
         encoding = value;
         return oneOf(value == "signed-integer" || value == "floating-point",
                      "-e/--encoding", "signed-integer, floating-point", value, reason);
       }},
      {'C', "quality", true,
       [&render](const std::string& value, std::string& reason) {
         // Unlike the plain text setters, this writes its target only when the number is accepted.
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
      {0, "plot", true,
       [&render](const std::string& value, std::string& reason) {
         render.plot = value;
         return checkPlotName(value, reason);
       }},
      {0, "plot-range", true,
       [&render](const std::string& value, std::string& reason) {
         return parseSecondsRange(value, render.plotRange, reason);
       }},
      text('m', "module", render.module),
      text(0, "bridge", render.bridge),
      timeoutOption(render.timeoutMilliseconds),
  };
  // Adds the report options to the table, so it has to come before parseOptions reads it.
  addReportOptions(options, render.quiet, render.json, render.jsonFile, render.colour);
  std::vector<std::string> operands;
  // Parsing starts at index 2, past the program's name and the command.
  if (!parseOptions(argc, argv, 2, options, operands, helpHintOf("render"), error))
    return false;
  // No operands is a valid case: empty inputs stand for the built-in demo, and the checks below
  // treat it so.
  render.inputs = operands;
  // Translates sox's pair into the name --sample-format would have given, so that later code has
  // one field to read. -b 24 becomes pcm24, and -e floating-point -b 32 becomes float.
  if (!bits.empty() || !encoding.empty()) {
    // Has to come before the assignment below, which would overwrite the format named by
    // --sample-format without a word.
    if (!render.sampleFormat.empty()) {
      error = "--sample-format and -b/-e both name the output's samples; give one";
      return false;
    }
    render.sampleFormat = soxSampleFormat(bits, encoding);
    if (render.sampleFormat.empty()) {
      // -e is present whenever this is reached, because each size that -b accepts has a row of its
      // own in the table. The message therefore starts with -e and adds -b if it was given: "-e
      // floating-point -b 16 names no sample format".
      error = (bits.empty() ? "-e " + encoding : "-e " + encoding + " -b " + bits) +
              " names no sample format (-b 16, 24 or 32 for signed-integer, -b 32 or "
              "64 for floating-point)";
      return false;
    }
  }
  // Both answers are worked out once, after parsing, and serve several checks below. The plot is
  // tested for emptiness first, as an empty name means that no plot was asked for.
  const bool soundOnStandardOutput = namesStandardOutput(render.output);
  const bool plotOnStandardOutput =
      !render.plot.empty() && namesStandardOutput(render.plot);
  // Both flags are kept, rather than one on/off value, so that giving neither can be told from
  // giving either one: the demo filters by default and file inputs do not.
  if (render.dcFilter && render.noDcFilter) {
    error = "--dc-filter and --no-dc-filter contradict each other";
    return false;
  }
  if (render.plotRange.given && render.plot.empty()) {
    error = "--plot-range needs --plot FILE.png";
    return false;
  }
  // A sample rate above 0 serves as the sign that --raw-input was given.
  if (render.rawInput.sampleRate > 0 && render.inputs.empty()) {
    error = "--raw-input needs an INPUT to read (the demo has none)";
    return false;
  }
  // The demo may go without -o because it has a default file name; files have none. Past this
  // check, an empty output implies the demo.
  if (!render.inputs.empty() && render.output.empty()) {
    error = "render needs -o OUTPUT for its result";
    return false;
  }
  // Two streams in one pipe could not be told apart by the reader. The --json message below counts
  // on this check having ruled out both at once.
  if (soundOnStandardOutput && plotOnStandardOutput) {
    error = "-o and --plot cannot both write to standard output";
    return false;
  }
  // JSON printed on standard output would mix with the sound or the picture. Only one of the two
  // can be there by now, so the message names the right one. --json-file is not affected, as it
  // writes elsewhere.
  if (render.json && (soundOnStandardOutput || plotOnStandardOutput)) {
    error = std::string("--json cannot share standard output with the ") +
            (soundOnStandardOutput ? "sound (-o -)" : "plot (--plot -)") +
            ": write the summary with --json-file FILE";
    return false;
  }
  // Standard output has no extension to read a type from, so the type must be spelled out. This
  // comes before the check of the name so that the user gets the fitting message.
  if (render.type.empty() && soundOnStandardOutput) {
    error = "writing to standard output needs -t TYPE (" + outputTypeNames() + ")";
    return false;
  }
  // An empty output is the demo with its default name, so there is nothing to judge. A -t settles
  // the type whatever the extension, which is why a given type skips this check.
  if (render.type.empty() && !render.output.empty() &&
      !typeFollowsFromName(render.output)) {
    error = "cannot tell the type of " + render.output +
            " from its extension: give -t TYPE (" + outputTypeNames() + ")";
    return false;
  }
  return true;
}

}  // namespace

// Order matters: the requests for help and version are looked for before the command's own parser
// runs, so a faulty option elsewhere on the line does not hide the help. `kind` is set before the
// options are parsed, so it may be set although the result is false.
bool parseCommandLine(int argc, char** argv, Command& command, std::string& error) {
  // argv[1] is read just below and exists as a word only from argc 2 on.
  if (argc < 2) {
    error = "no command given (linkhost --help lists them)";
    return false;
  }
  const std::string name = argv[1];
  if (name == "--version" || name == "-V") {
    command.kind = Command::Kind::version;
    return true;
  }
  if (name == "--help" || name == "-h") {
    command.kind = Command::Kind::help;
    return true;
  }
  // "linkhost help" leaves helpTopic empty, which selects the overview; "linkhost help render" has
  // argc 3 and sets the topic to "render"; a further word makes argc 4 and is refused.
  if (name == "help") {
    command.kind = Command::Kind::help;
    if (argc > 3) {
      error = "help tells of one COMMAND at a time";
      return false;
    }
    // The topic is checked here because helpText answers an unknown name with the overview, which
    // would hide a misspelling.
    if (argc == 3 && !isCommand(argv[2])) {
      error = unknownCommand(argv[2]);
      return false;
    }
    if (argc == 3) command.helpTopic = argv[2];
    return true;
  }
  // Comes before the search for --help, so a misspelled command is reported as such even with
  // --help behind it.
  if (!isCommand(name)) {
    error = unknownCommand(name);
    return false;
  }
  // Looked for ahead of --version, so help wins when both are given. "linkhost render --frames 999
  // --help" prints render's help and not the complaint about 999.
  if (asksFor(argc, argv, 2, "--help", "-h")) {
    command.kind = Command::Kind::help;
    command.helpTopic = name;
    return true;
  }
  if (asksFor(argc, argv, 2, "--version", "-V")) {
    command.kind = Command::Kind::version;
    return true;
  }
  // From here on the parser called fills the member of `command` that belongs to its kind, and the
  // members of the other commands keep their defaults.
  if (name == "info") {
    command.kind = Command::Kind::info;
    return parseInfoOptions(argc, argv, command.info, error);
  }
  if (name == "render") {
    command.kind = Command::Kind::render;
    return parseRender(argc, argv, command.render, error);
  }
  if (name == "response") {
    command.kind = Command::Kind::response;
    return parseResponseOptions(argc, argv, command.response, error);
  }
  if (name == "play") {
    command.kind = Command::Kind::play;
    // Takes the whole Command, not a member, because Command has a `play` member only where
    // ZELM_LINKHOST_PLAYS is set. This line thus compiles in both builds.
    return parsePlayOptions(argc, argv, command, error);
  }
  // The remaining case: isCommand has let the name through and the other commands have returned. A
  // command added to isCommand without a branch above would end up here and be parsed as validate.
  command.kind = Command::Kind::validate;
  return parseValidateOptions(argc, argv, command.validate, error);
}

// Starting from a std::string makes each + join text; two bare literals could not be added.
std::string versionText() {
  return std::string("linkhost ") + ZELM_PROJECT_VERSION + "\n";
}

namespace {

// The text is a raw string, printed with its line breaks and columns as they stand. It is closed
// and reopened to splice in the report options shared with the other commands. The newline right
// after the second opening makes the blank line between the two parts. A closing parenthesis
// followed by a double quote inside the text would end the literal early.
std::string overviewHelp() {
  return R"(usage: linkhost COMMAND [OPTIONS] [OPERANDS]
       linkhost COMMAND --help, linkhost help COMMAND
       linkhost --help, linkhost --version (-V)

The reference host of the "audio" link type. It loads a module of the link
type as the host application does: a native .so, or the 32-bit Windows .dll,
which it hosts in a helper under Wine.

Commands:
  info       what a host sees of a module: its names, colour, bitmaps,
             statuses and menus
  render     sound from files, or from a built-in demo, through a chain of
             the module's links into a sound file, with a summary and a plot
  response   the DC filter's frequency and step response, measured through
             the module
  validate   checks that a module keeps the contract a host relies on
  play       the demo or sound files live through a JACK server and the
             module, with mute, the DC filter and pause on keys

"linkhost COMMAND --help" (or "linkhost help COMMAND") lists the command's
options. Every command takes these:
)" + reportOptionsHelp() +
         R"(
Options come before, between or after the operands; "--" ends them. Short
flags bundle (-qo FILE is -q -o FILE), and a value follows its option as
the next word or after "=" (--frames 64, --frames=64; -o FILE, -oFILE).
A long option is spelled whole; a mistyped one is answered with the
nearest name the command takes. A value an option does not take, a
missing operand and options that contradict each other are usage errors:
one line on standard error that names the option and what it takes, and
exit status 2.

JSON
  Texts are written as UTF-8: a file name's bytes pass as they are where they
  are valid UTF-8, and any other byte (a module's text in the host's code
  page, a name in another encoding) stands for the Latin-1 character of
  its value.

Windows DLLs
  A .dll (or any file that starts like one) is loaded by linkbridge.exe, a
  32-bit Windows program that the win32 build makes, run as "wine
  linkbridge.exe" and told the DLL's path. It builds the same chain inside
  the DLL and exchanges raw blocks with linkhost over pipes, so the output
  is bit for bit what the native module gives. Wine uses WINEPREFIX as
  usual; WINEDEBUG=-all and WINEDLLOVERRIDES=mscoree,mshtml= are set unless
  already set, and LC_CTYPE=C.UTF-8 when the locale is not UTF-8.

Exit status: 0 on success, 1 when something fails (a one-line reason on
standard error, and no output file is created or replaced; validate also
when a check failed, crashed or timed out), 2 for a command line linkhost
does not understand (a --plot-range outside the render too), 128 + the
signal's number when a signal ended the run (HUP, INT, TERM, QUIT; PIPE
when the reader of a streamed output went away): 130 for Ctrl-C.
)";
}

// The timeouts come from the constants, converted from milliseconds to seconds by whole division,
// so a constant of 2500 would show as 2. The literals around them carry the indentation of the
// option column, so a cut must keep the spaces on both sides.
std::string infoHelp() {
  return R"(usage: linkhost info [OPTIONS] [MODULE]

Prints what a host sees of MODULE: the type name, version text, colour, the
port bitmaps (drawn in the terminal), the statuses it registers with their
icons, the handler menu and a new link's menu. MODULE, a native .so or a
Windows .dll, defaults to the native module beside linkhost. In colour, the
bitmaps are drawn in their own colours, else as letters with a legend.

  -m, --module MODULE     the module, instead of the operand
      --bridge FILE       the Windows helper for a .dll (default:
                          linkbridge.exe beside the DLL, else the win32
                          build's beside linkhost's: build/win32)
      --timeout SECONDS   how long the Windows helper may take to answer
                          before linkhost kills it and fails (default: )" +
         std::to_string(defaultHelperStartMilliseconds / 1000) +
         R"( for
                          its first answer, as Wine may be making its prefix,
                          )" +
         std::to_string(defaultAnswerMilliseconds / 1000) + R"( for the rest)
)" + reportOptionsHelp() +
         R"(
  -q prints nothing on success: the exit status tells whether the module
  could be described. linkhost --help tells the grammar and exit statuses.
)";
}

// The lists of types and formats, the highest raw rate and the timeouts are spliced in. The output
// types and sample formats come from the same functions as parseRender's error messages, so help
// and errors name the same choices. The rest is plain text: the bounds of --frames and --quality
// repeat those in parseFrames and parseQuality and must be changed with them.
std::string renderHelp() {
  return R"(usage: linkhost render [OPTIONS] INPUT... -o OUTPUT
       linkhost render [OPTIONS]

Each INPUT, a mono or stereo file in any format libsndfile reads or, with
--raw-input, header-less samples (- is standard input), feeds its own
upstream link; the mixing link L sums them (mono spread to both channels,
shorter inputs padded with silence), treats the sum as its menu switches
say, and its output is written to OUTPUT. All inputs must share one sample
rate. With no INPUT, renders the built-in demo: a 200 Hz tone with a DC
offset of +0.3 and a 300 Hz tone summed into it, 2 s at 44100 Hz, to
linkhost-demo.wav unless -o says otherwise.

  -o, --output FILE       write the result to FILE; its type follows the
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
                          demo: double where the type holds it). One the
                          type cannot hold at the input's rate fails with
                          status 1, as only the open input tells the rate.
  -b, --bits BITS         sox's spelling of the sample format, with -e:
  -e, --encoding ENC      -b 16, 24 or 32 (-e signed-integer, the default)
                          are pcm16, pcm24 and pcm32; -e floating-point -b
                          32 is float and -b 64 (with or without -e) double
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
                          output, and the spectrum of both (averaged over
                          windows past the DC filter's settling), for
                          each channel, as a PNG (needs gnuplot); - is
                          standard output
      --plot-range START:END
                          the stretch the plot shows, in seconds (default:
                          the first 0.1 s, where the DC filter settles); it
                          ends with the render, and may span all of it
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
)" + reportOptionsHelp() +
         R"(
  Afterwards it prints, per channel, the DC mean and RMS of the sum before
  L's treatment (what L's host routine sees: nothing when muted, as a muted
  link adds no input) and after it, the output's peak, and whether the
  output clipped: how many samples lie beyond full scale. Integer sample
  formats clip those samples; float formats keep them; in colour, clipped
  samples show in red. While a long render runs, a progress bar on a
  terminal's standard error shows the time taken, the time left and the
  speed against real time. -q leaves out the progress and the text
  summary; --json, which cannot share standard output with the sound or
  the plot, prints the summary as JSON instead (--json-file FILE writes it
  beside them). linkhost --help tells the grammar and exit statuses.
)";
}

}  // namespace

// An empty name gives the overview, and so does one that matches no command. parseCommandLine has
// already refused unknown topics, so in practice that fallback serves the bare requests for help.
std::string helpText(const std::string& command) {
  if (command == "info") return infoHelp();
  if (command == "render") return renderHelp();
  if (command == "response") return responseHelpText();
  if (command == "validate") return validateHelpText();
  if (command == "play") return playHelpText();
  return overviewHelp();
}

// Judges the name alone and opens nothing, so a path that cannot be written passes here.
bool checkPlotName(const std::string& path, std::string& error) {
  if (path == "-" || namesStandardOutput(path)) return true;
  // Searching for the dot and the slash together finds whichever comes last. In "plots.v2/out"
  // that is the slash, so the dot in the directory's name is not taken for the start of an
  // extension.
  const std::size_t dot = path.find_last_of("./");
  // npos is tested first because path[npos] would be out of bounds. "a/b.PNG" gives "PNG", while
  // "out" and "plots.v2/out" give an empty extension.
  std::string extension =
      dot == std::string::npos || path[dot] != '.' ? "" : path.substr(dot + 1);
  // The cast to unsigned char is required: tolower is undefined for negative values, which a plain
  // char can hold for bytes outside ASCII.
  for (char& c : extension)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == "png") return true;
  error = "--plot writes a PNG: it takes FILE.png, or - for standard output, not \"" +
          path + "\"";
  return false;
}
