#include "host/validate/checks.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <utility>

#include "host/hosting/bitmap_reader.h"
#include "host/hosting/host_services.h"
#include "host/hosting/recording_host_services.h"
#include "host/hosting/reference_filter.h"
#include "host/validate/binary_tables.h"
#include "host/validate/block_timing.h"
#include "host/validate/call_checks.h"
#include "host/validate/instruction_steps.h"
#include "host/validate/long_runs.h"
#include "host/validate/message_boxes.h"
#include "host/validate/realtime_checks.h"

using link_abi::AudioLink;
using link_abi::LinkHandler;
using link_abi::LinkHandlerFactory;

namespace {

constexpr std::int32_t blockSamples = link_abi::blockSamples;
constexpr std::int32_t maxFrames = link_abi::maxFrames;
constexpr std::int32_t channels = link_abi::channelCount;
// What the validator writes past the end of every destination and block it
// hands over, to see what a module writes beyond them.
constexpr double guardValue = -12345.678;

// A group's verdicts, named "group.check".
class Verdicts {
 public:
  Verdicts(const char* group, CheckSink& sink) : group(group), sink(sink) {}

  void that(const char* check, bool ok, const std::string& expected,
            const std::string& got, const Measurements& measurements = {}) {
    sink.record(std::string(group) + "." + check,
                ok ? CheckResult::pass : CheckResult::fail,
                ok ? "" : "expected " + expected + ", got " + got, measurements);
  }
  void equal(const char* check, const std::string& expected, const std::string& got) {
    that(check, expected == got, expected, got);
  }
  void equal(const char* check, long long expected, long long got) {
    that(check, expected == got, std::to_string(expected), std::to_string(got));
  }
  void pass(const char* check, const std::string& detail = "",
            const Measurements& measurements = {}) {
    sink.record(std::string(group) + "." + check, CheckResult::pass, detail,
                measurements);
  }
  void skip(const char* check, const std::string& reason) {
    sink.record(std::string(group) + "." + check, CheckResult::skip, reason);
  }

 private:
  const char* group;
  CheckSink& sink;
};

// The factory's handler; null, recorded as the group's failed "factory"
// check, when it gives none.
LinkHandler* handlerFrom(LinkHandlerFactory factory, Verdicts& verdicts) {
  LinkHandler* handler = factory();
  if (handler == nullptr) verdicts.that("factory", false, "a handler", "null");
  return handler;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string idsText(const std::vector<std::int32_t>& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i)
    text += (i ? ", " : "") + std::to_string(ids[i]);
  return text + "]";
}

std::vector<std::int32_t> statusIds(AudioLink* link) {
  std::int32_t items[8] = {7, -1, -1, -1, -1, -1, -1, -1};
  StatusList list{1, items};
  StatusList* returned = link->GetStatus(&list);
  std::vector<std::int32_t> ids;
  if (returned != &list || list.count < 1 || list.count > 4 || items[0] != 7) {
    ids.push_back(INT_MIN);  // a list the module mishandled
    return ids;
  }
  for (std::int32_t i = 1; i < list.count; ++i) ids.push_back(items[i]);
  return ids;
}

std::string bitmapForm(HBITMAP bitmap) {
  BitmapImage image;
  if (bitmap == nullptr) return "no bitmap";
  if (!readBitmap(bitmap, image)) return "not a bitmap";
  return std::to_string(image.width) + " x " + std::to_string(image.height);
}

// ---- the handler's fixed answers

struct Port {
  const char* check;
  HBITMAP (LinkHandler::*load)();
};
const Port ports[] = {{"input-bitmap", &LinkHandler::GetInputBitmap},
                      {"output-bitmap", &LinkHandler::GetOutputBitmap}};

void checkHandler(LinkHandlerFactory factory, const CheckSettings&, CheckSink& sink) {
  Verdicts verdicts("handler", sink);
  LinkHandler* handler = factory();
  verdicts.that("factory", handler != nullptr, "a handler", "null");
  if (handler == nullptr) return;
  LinkHandler* second = factory();
  verdicts.that("factory-new-each-call", second != nullptr && second != handler,
                "a second, distinct handler",
                second == nullptr ? "null" : "the same one");

  verdicts.equal("query-a", 0, handler->QueryA());
  verdicts.equal("query-b", 8, handler->QueryB());
  verdicts.equal("test-a", 1, handler->TestA());
  verdicts.equal("test-b", 0, handler->TestB());
  verdicts.equal("test-c", 0, handler->TestC());
  char colour[16];
  std::snprintf(colour, sizeof colour, "0x%08lx",
                static_cast<unsigned long>(handler->GetLinkColour()));
  verdicts.equal("colour", "0x00800000", colour);
  std::int32_t filled = 77;
  std::int32_t* returned = handler->FillA(&filled);
  verdicts.that(
      "fill-a", filled == 0 && returned == &filled, "0 stored, its address back",
      std::to_string(filled) + (returned == &filled ? "" : ", another address"));
  handler->NotifyA();
  handler->NotifyB();
  handler->NotifyC(1, 2, 3, 4);
  handler->NotifyD(1, 2, 3, 4);
  handler->NotifyE(1, 2, 3);
  verdicts.pass("notifications");

  char name[32];
  std::memset(name, 'Z', sizeof name);
  handler->GetTypeName(name);
  std::string written(name, sizeof name);
  const std::string expectedName = std::string("audio", 6) + std::string(26, 'Z');
  verdicts.that("type-name", written == expectedName, "\"audio\" and its NUL, 6 bytes",
                quoted(std::string(name, strnlen(name, sizeof name))) +
                    (written == expectedName ? "" : " or bytes past its NUL"));

  const char* version = handler->GetVersionText();
  std::string versionForm;
  if (version == nullptr) {
    versionForm = "null";
  } else {
    const std::size_t length = strnlen(version, 256);
    bool printable = length > 0 && length < 256;
    for (std::size_t i = 0; i < length; ++i)
      printable = printable && version[i] >= 0x20 && version[i] < 0x7f;
    const char* again = handler->GetVersionText();
    if (!printable)
      versionForm = "no printable, NUL-terminated text under 256 bytes";
    else if (again == nullptr || std::strcmp(again, version) != 0)
      versionForm = "another text at the second call";
  }
  if (versionForm.empty())
    verdicts.pass("version-text", quoted(version));
  else
    verdicts.that("version-text", false, "a stable, printable, NUL-terminated text",
                  versionForm);

  for (const Port& port : ports) {
    HBITMAP first = (handler->*port.load)();
    HBITMAP again = (handler->*port.load)();
    const std::string form = bitmapForm(first);
    verdicts.that(port.check,
                  form == "12 x 12" && bitmapForm(again) == "12 x 12" && first != again,
                  "a new 12 x 12 bitmap at each call",
                  first == again && first != nullptr ? "the same handle twice" : form);
    releaseBitmap(first);
    if (again != first) releaseBitmap(again);
  }

  AudioLink* link = handler->CreateLink();
  AudioLink* other = handler->CreateLink();
  verdicts.that("create-link", link != nullptr && other != nullptr && link != other,
                "two distinct links", "null or the same link");
  if (link == nullptr) return;
  verdicts.equal("link-query-a", 0, link->QueryA());
  const bool tests = !link->TestA(1, 2) && !link->TestB(1, 2) && !link->TestC(1, 2);
  verdicts.that("link-tests", tests, "false from TestA, TestB and TestC", "true");
  link->NotifyA(1, 2);
  link->NotifyB();
  link->NotifyC();
  verdicts.pass("link-notifications");
  verdicts.equal("new-link-status", "[]", idsText(statusIds(link)));
}

// ---- statuses

// What a status bitmap shows, read as a person reads it rather than pixel
// by pixel, so that any art that keeps the contract's description passes.
struct Pixels {
  const BitmapImage& image;
  std::uint32_t at(std::int32_t x, std::int32_t y) const {
    return image.pixels[std::size_t(y * image.width + x)];
  }
  bool inside(std::int32_t x, std::int32_t y) const {
    return x >= 0 && y >= 0 && x < image.width && y < image.height;
  }
};

int red(std::uint32_t pixel) { return int(pixel >> 16 & 0xff); }
int green(std::uint32_t pixel) { return int(pixel >> 8 & 0xff); }
int blue(std::uint32_t pixel) { return int(pixel & 0xff); }
bool isBlack(std::uint32_t pixel) {
  return red(pixel) < 48 && green(pixel) < 48 && blue(pixel) < 48;
}
bool isWhite(std::uint32_t pixel) {
  return red(pixel) > 200 && green(pixel) > 200 && blue(pixel) > 200;
}
bool isDarkBlue(std::uint32_t pixel) {
  return blue(pixel) >= 80 && blue(pixel) <= 200 && red(pixel) < 64 && green(pixel) < 64;
}

// Empty when the image is a dark-blue disc with a white rim on black: the
// corners black, the rim white where it meets the middle of each edge, at
// least half of the disc's inner part (within 6 pixels of the middle) dark
// blue, and no dark-blue pixel touching black or the edge, the rim between.
std::string rimmedDiscFault(const BitmapImage& image) {
  const Pixels pixels{image};
  const std::int32_t w = image.width, h = image.height;
  for (std::int32_t x : {0, w - 1})
    for (std::int32_t y : {0, h - 1})
      if (!isBlack(pixels.at(x, y))) return "a corner that is not black";
  for (const auto& [x, y] : {std::pair<std::int32_t, std::int32_t>{w / 2, 0},
                             {w / 2, h - 1},
                             {0, h / 2},
                             {w - 1, h / 2}})
    if (!isWhite(pixels.at(x, y))) return "no white rim at the middle of an edge";
  int inner = 0, innerBlue = 0;
  for (std::int32_t y = 0; y < h; ++y)
    for (std::int32_t x = 0; x < w; ++x) {
      const double dx = x - (w - 1) / 2.0, dy = y - (h - 1) / 2.0;
      if (dx * dx + dy * dy <= 36.0) {
        ++inner;
        innerBlue += isDarkBlue(pixels.at(x, y)) ? 1 : 0;
      }
      if (!isDarkBlue(pixels.at(x, y))) continue;
      for (const auto& [nx, ny] : {std::pair<std::int32_t, std::int32_t>{x - 1, y},
                                   {x + 1, y},
                                   {x, y - 1},
                                   {x, y + 1}})
        if (!pixels.inside(nx, ny) || isBlack(pixels.at(nx, ny)))
          return "a dark-blue pixel at " + std::to_string(x) + ", " + std::to_string(y) +
                 " with no rim between it and the background";
    }
  if (2 * innerBlue < inner)
    return std::to_string(innerBlue) + " of the " + std::to_string(inner) +
           " pixels of the disc's inner part dark blue";
  return "";
}

// Empty when the image is a white-outlined warning triangle on black: no
// colour but black and white, black the most of it, and the white rows
// widening from a narrow point in the middle of the top to a base across at
// least four fifths of the width.
std::string warningTriangleFault(const BitmapImage& image) {
  const Pixels pixels{image};
  const std::int32_t w = image.width, h = image.height;
  int black = 0;
  std::int32_t lastSpan = 0, firstSpan = -1;
  for (std::int32_t y = 0; y < h; ++y) {
    std::int32_t left = w, right = -1;
    for (std::int32_t x = 0; x < w; ++x) {
      const std::uint32_t pixel = pixels.at(x, y);
      if (isBlack(pixel)) {
        ++black;
      } else if (isWhite(pixel)) {
        left = std::min(left, x);
        right = std::max(right, x);
      } else {
        return "a pixel neither black nor white at " + std::to_string(x) + ", " +
               std::to_string(y);
      }
    }
    if (right < 0) continue;
    const std::int32_t span = right - left + 1;
    if (std::abs(left + right - (w - 1)) > 2)
      return "white pixels off the middle in row " + std::to_string(y);
    if (span < lastSpan) return "white rows narrowing at row " + std::to_string(y);
    if (firstSpan < 0) firstSpan = span;
    lastSpan = span;
  }
  if (2 * black <= w * h) return "less than half of it black";
  if (firstSpan < 0 || firstSpan > 3) return "no narrow point at the top";
  if (5 * lastSpan < 4 * w) return "no base across the bottom";
  return "";
}

bool samePixels(const BitmapImage& a, const BitmapImage& b) {
  return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

// The three statuses, in the order they are registered, and what each
// bitmap shows.
struct Status {
  const char* text;
  const char* bitmapCheck;
  const char* shows;
  std::string (*fault)(const BitmapImage& image);  // empty when it shows that
};
const Status statuses[] = {
    {"Information: Machine is muted. Unmute for sound.", "muted-bitmap",
     "a dark-blue disc with a white rim on black", &rimmedDiscFault},
    {"Warning: Machine has DC offset.", "dc-offset-bitmap",
     "a white-outlined warning triangle on black", &warningTriangleFault},
    {"Information: Machine is DC filter corrected. UnDC to remove filter.",
     "dc-filter-bitmap", "a dark-blue disc with a white rim on black", &rimmedDiscFault},
};
constexpr std::size_t statusCount = sizeof statuses / sizeof statuses[0];
static_assert(statusCount == link_abi::statusCount, "the contract's statuses");

void checkStatuses(LinkHandlerFactory factory, const CheckSettings&, CheckSink& sink) {
  Verdicts verdicts("statuses", sink);
  LinkHandler* handler = handlerFrom(factory, verdicts);
  if (handler == nullptr) return;
  AudioLink* link = handler->CreateLink();
  if (link == nullptr) {
    verdicts.that("create-link", false, "a link", "null");
    return;
  }
  handler->RunLinkMenuItem(link, 0);
  handler->RunLinkMenuItem(link, 1);
  verdicts.equal("ids-before-initialize", "[0, 0]", idsText(statusIds(link)));

  RecordingHostServices services;
  handler->Initialize(&services);
  std::string order;
  for (const auto& registration : services.registrations)
    order += (order.empty() ? "" : ", ") + quoted(registration.text);
  std::string expectedOrder;
  for (const Status& status : statuses)
    expectedOrder += (expectedOrder.empty() ? "" : ", ") + quoted(status.text);
  verdicts.equal("registered-in-order", expectedOrder, order);
  std::string forms;
  bool formsOk = services.registrations.size() == statusCount;
  for (const auto& registration : services.registrations) {
    const std::string form = bitmapForm(registration.bitmap);
    formsOk = formsOk && form == "17 x 17";
    forms += (forms.empty() ? "" : ", ") + form;
  }
  verdicts.that("status-bitmaps", formsOk, "three 17 x 17 bitmaps", forms);
  std::vector<BitmapImage> images(statusCount);
  for (std::size_t i = 0; i < statusCount; ++i) {
    const bool read = i < services.registrations.size() &&
                      readBitmap(services.registrations[i].bitmap, images[i]) &&
                      images[i].width == 17 && images[i].height == 17;
    const std::string fault = read ? statuses[i].fault(images[i]) : "no 17 x 17 bitmap";
    verdicts.that(statuses[i].bitmapCheck, fault.empty(), statuses[i].shows, fault);
  }
  std::string alike;
  for (std::size_t i = 0; i < statusCount; ++i)
    for (std::size_t k = i + 1; k < statusCount; ++k)
      if (images[i].width > 0 && samePixels(images[i], images[k]))
        alike += (alike.empty() ? "" : ", ") + std::string(statuses[i].bitmapCheck) +
                 " and " + statuses[k].bitmapCheck;
  verdicts.that("bitmaps-differ", alike.empty(), "three bitmaps that differ",
                "the same pixels in " + alike);

  verdicts.equal("muted-and-filtered", "[100, 102]", idsText(statusIds(link)));
  handler->RunLinkMenuItem(link, 1);
  verdicts.equal("muted", "[100]", idsText(statusIds(link)));
  handler->RunLinkMenuItem(link, 0);
  handler->RunLinkMenuItem(link, 1);
  verdicts.equal("filtered", "[102]", idsText(statusIds(link)));

  handler->Initialize(&services);
  verdicts.equal("initialize-again", 6,
                 static_cast<long long>(services.registrations.size()));
  verdicts.equal("ids-after-second-initialize", "[105]", idsText(statusIds(link)));
}

// ---- menus

// The boxes shown since the last take, as "caption: text" and how the box
// differs from a plain one, joined by " | ".
struct MessageBoxes {
  MessageBoxCapture capture;
  std::string take() {
    std::string all;
    for (const ShownBox& box : capture.take())
      all += (all.empty() ? "" : " | ") + box.caption + ": " + box.text + box.form;
    return all.empty() ? "no message box" : all;
  }
};

std::string menuText(void (*get)(LinkHandler*, void*, std::int32_t, char*),
                     LinkHandler* handler, void* context, std::int32_t index) {
  char dest[64];
  std::memset(dest, 'Z', sizeof dest);
  dest[sizeof dest - 1] = '\0';
  get(handler, context, index, dest);
  return dest;
}

void handlerText(LinkHandler* handler, void* context, std::int32_t index, char* dest) {
  handler->GetHandlerMenuText(context, index, dest);
}
void linkText(LinkHandler* handler, void* link, std::int32_t index, char* dest) {
  handler->GetLinkMenuText(static_cast<AudioLink*>(link), index, dest);
}

void checkMenus(LinkHandlerFactory factory, const CheckSettings&, CheckSink& sink) {
  Verdicts verdicts("menus", sink);
  LinkHandler* handler = handlerFrom(factory, verdicts);
  if (handler == nullptr) return;
  MessageBoxes boxes;
  int context = 0;
  const std::string untouched(63, 'Z');

  verdicts.equal("handler-count", 2, handler->GetHandlerMenuCount(&context));
  verdicts.equal("handler-text-0", "Set Properties...",
                 menuText(handlerText, handler, &context, 0));
  verdicts.equal("handler-text-1", "Signal Analysis...",
                 menuText(handlerText, handler, &context, 1));
  const bool othersUntouched = menuText(handlerText, handler, &context, 2) == untouched &&
                               menuText(handlerText, handler, &context, -1) == untouched;
  verdicts.that("handler-text-other", othersUntouched,
                "2 and -1 leave the text untouched", "a text written");

  std::int32_t counter = 5;
  std::string shown;
  for (int run = 0; run < 3; ++run) {
    handler->RunHandlerMenuItem(&counter, 0);
    shown += (shown.empty() ? "" : " | ") + boxes.take();
  }
  verdicts.equal("item-0-counts",
                 "Selected: Selected this item 6 times | Selected: Selected "
                 "this item 7 times | Selected: Selected this item 8 times",
                 shown);
  verdicts.equal("item-0-counter", 8, counter);
  counter = INT_MAX;
  handler->RunHandlerMenuItem(&counter, 0);
  verdicts.equal("item-0-wraps", "Selected: Selected this item -2147483648 times",
                 boxes.take());
  counter = 3;
  handler->RunHandlerMenuItem(&counter, 1);
  verdicts.equal("item-1", "Selected: Selected Signal Analysis", boxes.take());
  handler->RunHandlerMenuItem(&counter, 2);
  handler->RunHandlerMenuItem(&counter, -1);
  const std::string otherBoxes = boxes.take();
  verdicts.that("item-other", counter == 3 && otherBoxes == "no message box",
                "counter 3 and no message box",
                "counter " + std::to_string(counter) + ", " + otherBoxes);

  AudioLink* link = handler->CreateLink();
  if (link == nullptr) {
    verdicts.that("create-link", false, "a link", "null");
    return;
  }
  verdicts.equal("link-count", 2, handler->GetLinkMenuCount(link));
  auto texts = [&] {
    return menuText(linkText, handler, link, 0) + " / " +
           menuText(linkText, handler, link, 1);
  };
  verdicts.equal("link-texts-new", "Mute Audio / Apply DC Filter", texts());
  handler->RunLinkMenuItem(link, 0);
  verdicts.equal("link-mute", "Unmute Audio / Apply DC Filter", texts());
  handler->RunLinkMenuItem(link, 1);
  verdicts.equal("link-filter", "Unmute Audio / Unapply DC Filter", texts());
  handler->RunLinkMenuItem(link, 2);
  handler->RunLinkMenuItem(link, -1);
  verdicts.equal("link-run-other", "Unmute Audio / Unapply DC Filter", texts());
  const bool linkOthers = menuText(linkText, handler, link, 2) == untouched &&
                          menuText(linkText, handler, link, -1) == untouched;
  verdicts.that("link-text-other", linkOthers, "2 and -1 leave the text untouched",
                "a text written");
  handler->RunLinkMenuItem(link, 0);
  handler->RunLinkMenuItem(link, 1);
  verdicts.equal("link-switched-back", "Mute Audio / Apply DC Filter", texts());
}

// ---- the block cycle

// The host's side of one link: its frame-count variable and its routine,
// which sees the block, may write a new one, and may scribble on the
// descriptor as a careless host would.
struct LinkHost {
  std::int32_t frames = 0;
  std::vector<double> write;  // what the routine leaves in the block; empty: nothing
  std::vector<double> seen;   // the block as the routine found it
  BlockDescriptor seenDescriptor{};
  std::int32_t seenChannels = 0;
  int calls = 0;
  bool scribble = false;

  static void ZELM_HOST_MEMBER_CALL routine(void* context, BlockDescriptor* block) {
    auto* host = static_cast<LinkHost*>(context);
    ++host->calls;
    host->seenDescriptor = *block;
    host->seenChannels = block->channelCounts != nullptr ? block->channelCounts[0] : -1;
    double* samples = block->buffers != nullptr ? block->buffers[0] : nullptr;
    host->seen.assign(samples, samples + blockSamples);
    for (std::size_t i = 0; i < host->write.size() && i < std::size_t(blockSamples); ++i)
      samples[i] = host->write[i];
    if (host->scribble) {
      block->frames = 100000;
      block->bufferCount = 7;
      block->channelCounts[0] = 9;
      block->buffers = nullptr;
    }
  }
};

struct HostedLink {
  AudioLink* link = nullptr;
  LinkHost host;

  explicit HostedLink(LinkHandler* handler, std::int32_t frames) {
    host.frames = frames;
    link = handler->CreateLink();
    if (link == nullptr) return;
    link->AttachFrameCount(&host.frames);
    link->SetCallback(&host, 0, &LinkHost::routine);
  }
  // The block copied out, with what landed past frames × 2 samples.
  std::vector<double> copy() {
    std::vector<double> dest(blockSamples + 16, guardValue);
    link->RouteOutput(nullptr, 0, 0, dest.data());
    return dest;
  }
};

std::vector<double> ramp(std::int32_t count, double start, double step) {
  std::vector<double> values(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) values[std::size_t(i)] = start + step * i;
  return values;
}

// Empty when `dest` holds `expected` then only guard values; else where not.
std::string copyMismatch(const std::vector<double>& expected,
                         const std::vector<double>& dest) {
  for (std::size_t i = 0; i < dest.size(); ++i) {
    const double want = i < expected.size() ? expected[i] : guardValue;
    if (!sameBits(want, dest[i]))
      return "sample " + std::to_string(i) + " " + doubleText(dest[i]) + " where " +
             (i < expected.size() ? doubleText(want) : "nothing was to be written");
  }
  return "";
}

void copyIs(Verdicts& verdicts, const char* check, const std::vector<double>& expected,
            const std::vector<double>& dest) {
  const std::string mismatch = copyMismatch(expected, dest);
  verdicts.that(
      check, mismatch.empty(),
      std::to_string(expected.size()) + " samples as computed and nothing past them",
      mismatch);
}

void checkBlockCycle(LinkHandlerFactory factory, const CheckSettings&, CheckSink& sink) {
  Verdicts verdicts("block", sink);
  LinkHandler* handler = handlerFrom(factory, verdicts);
  if (handler == nullptr) return;
  constexpr std::int32_t frames = 4;
  HostedLink a(handler, frames), b(handler, frames), mix(handler, frames);
  if (a.link == nullptr || b.link == nullptr || mix.link == nullptr) {
    verdicts.that("create-link", false, "links", "null");
    return;
  }
  a.link->RouteOutput(mix.link, 0, 0, nullptr);
  b.link->RouteOutput(mix.link, 0, 0, nullptr);
  a.host.write = ramp(frames * channels, 1.0, 1.0);
  b.host.write = ramp(frames * channels, 0.25, 0.5);

  a.link->Process();
  mix.link->MixInput(0, 0, 0);
  b.link->Process();
  mix.link->MixInput(0, 0, 0);
  mix.link->Process();
  std::vector<double> sum(std::size_t(frames * channels));
  for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = a.host.write[i] + b.host.write[i];
  std::vector<double> seenSum(mix.host.seen.begin(),
                              mix.host.seen.begin() + frames * channels);
  verdicts.that("inputs-summed", seenSum == sum, "the routine to see a + b",
                "another block");
  const BlockDescriptor& seen = mix.host.seenDescriptor;
  verdicts.that(
      "descriptor",
      seen.frames == frames && seen.bufferCount == 1 && mix.host.seenChannels == channels,
      "4 frames, 1 buffer of 2 channels",
      std::to_string(seen.frames) + " frames, " + std::to_string(seen.bufferCount) +
          " buffers of " + std::to_string(mix.host.seenChannels) + " channels");
  copyIs(verdicts, "route-output-count", sum, mix.copy());

  a.host.write = ramp(frames * channels, -3.0, 0.125);
  a.link->Process();
  mix.link->MixInput(0, 0, 0);
  mix.link->Process();
  copyIs(verdicts, "clear-at-block-start", a.host.write, mix.copy());

  mix.link->Process();
  bool zero = mix.host.seen.size() == std::size_t(blockSamples);
  for (double sample : mix.host.seen) zero = zero && sameBits(sample, 0.0);
  verdicts.that("process-twice-clears", zero, "a zero block at the second Process",
                "samples left over");

  // No routine: the block goes on as it was mixed, unfiltered.
  HostedLink plain(handler, frames), after(handler, frames);
  plain.link->SetCallback(nullptr, 0, nullptr);
  handler->RunLinkMenuItem(plain.link, 1);
  plain.link->RouteOutput(after.link, 0, 0, nullptr);
  a.link->RouteOutput(plain.link, 0, 0, nullptr);
  a.link->Process();
  plain.link->MixInput(0, 0, 0);
  plain.link->Process();
  copyIs(verdicts, "no-callback-no-treatment", a.host.write, plain.copy());
  after.host.write.clear();
  after.link->MixInput(0, 0, 0);
  after.link->Process();
  copyIs(verdicts, "no-callback-hands-on", a.host.write, after.copy());

  // next stays after a copy, and ForwardOutput hands the same samples on.
  plain.copy();
  after.link->Process();  // ends after's block, so its next MixInput starts one
  plain.link->ForwardOutput();
  after.link->MixInput(0, 0, 0);
  after.link->Process();
  copyIs(verdicts, "next-kept", a.host.write, after.copy());

  // A full block, then the host's frame count halved between blocks.
  HostedLink full(handler, maxFrames);
  full.host.write = ramp(blockSamples, 0.5, 0.001);
  full.link->Process();
  copyIs(verdicts, "full-block", full.host.write, full.copy());
  full.host.frames = 128;
  full.host.write = ramp(256, -0.5, 0.002);
  full.link->Process();
  const bool halved = full.host.seenDescriptor.frames == 128;
  verdicts.that("frame-count-change-descriptor", halved, "128 frames",
                std::to_string(full.host.seenDescriptor.frames));
  copyIs(verdicts, "frame-count-change", full.host.write, full.copy());
}

// ---- mute and the DC filter, against the formula

// The formula with the mends a link holds to: no subnormal out, infinity
// held at the largest finite value, a poisoned state restarted from zero.
using FilterModel = ReferenceFilter;

// Runs `blocks` blocks of `signal` through a filtered (and maybe muted) link
// and the model; empty when every sample matched bit for bit.
std::string filterMismatch(HostedLink& link, FilterModel& model, std::int32_t frames,
                           int blocks, bool muted, std::mt19937& random, double scale) {
  std::uniform_real_distribution<double> sample(-1.0, 1.0);
  for (int block = 0; block < blocks; ++block) {
    link.host.write.assign(std::size_t(frames * channels), 0.0);
    for (double& value : link.host.write) value = scale * sample(random);
    link.link->Process();
    std::vector<double> expected =
        muted ? std::vector<double>(link.host.write.size(), 0.0) : link.host.write;
    model.run(expected, frames);
    const std::string mismatch = copyMismatch(expected, link.copy());
    if (!mismatch.empty())
      return "block " + std::to_string(block + 1) + " of " + std::to_string(frames) +
             " frames: " + mismatch;
  }
  return "";
}

// The frame counts the filter is run at bit for bit.
constexpr std::int32_t bitExactFrames[] = {1, 2, 17, 64, 128, 255, 256};

std::string bitExactCheck(std::int32_t frames) {
  return "bit-exact-" + std::to_string(frames);
}

void checkFilter(LinkHandlerFactory factory, const CheckSettings& settings,
                 CheckSink& sink) {
  Verdicts verdicts("filter", sink);
  LinkHandler* handler = handlerFrom(factory, verdicts);
  if (handler == nullptr) return;
  std::mt19937 random(settings.seed);
  for (std::int32_t frames : bitExactFrames) {
    HostedLink link(handler, frames);
    handler->RunLinkMenuItem(link.link, 1);
    FilterModel model;
    const int blocks = frames < 64 ? 64 : 16;
    const std::string check = bitExactCheck(frames);
    const std::string mismatch =
        filterMismatch(link, model, frames, blocks, false, random, 1.0);
    verdicts.that(check.c_str(), mismatch.empty(),
                  "the formula's output over " + std::to_string(blocks) + " blocks",
                  mismatch);
  }

  HostedLink link(handler, 64);
  handler->RunLinkMenuItem(link.link, 1);
  FilterModel model;
  filterMismatch(link, model, 64, 4, false, random, 1.0);
  handler->RunLinkMenuItem(link.link, 1);
  handler->RunLinkMenuItem(link.link, 1);
  FilterModel restarted;
  const std::string restart = filterMismatch(link, restarted, 64, 4, false, random, 1.0);
  verdicts.that("restart-cleared", restart.empty(), "a filter restarted from 0", restart);

  // Muted and filtered: the block is zeroed and the filter's state decays.
  handler->RunLinkMenuItem(link.link, 0);
  const std::string decay = filterMismatch(link, restarted, 64, 8, true, random, 1.0);
  verdicts.that("muted-filtered-decay", decay.empty(), "the decay of the filter's state",
                decay);

  HostedLink muted(handler, maxFrames);
  handler->RunLinkMenuItem(muted.link, 0);
  muted.host.write = ramp(blockSamples, 1.0, 1.0);
  muted.link->Process();
  copyIs(verdicts, "mute", std::vector<double>(blockSamples, 0.0), muted.copy());

  // A muted link sums nothing: its routine sees silence, the block's first
  // input included. Its first block ends before the one that is seen.
  HostedLink upstream(handler, maxFrames), other(handler, maxFrames),
      silent(handler, maxFrames);
  handler->RunLinkMenuItem(silent.link, 0);
  silent.link->Process();
  silent.host.calls = 0;
  upstream.link->RouteOutput(silent.link, 0, 0, nullptr);
  other.link->RouteOutput(silent.link, 0, 0, nullptr);
  upstream.host.write = ramp(blockSamples, 1.0, 1.0);
  other.host.write = ramp(blockSamples, -0.5, 0.25);
  upstream.link->Process();
  silent.link->MixInput(0, 0, 0);
  other.link->Process();
  silent.link->MixInput(0, 0, 0);
  silent.link->Process();
  std::string heard;
  for (std::size_t i = 0; i < silent.host.seen.size() && heard.empty(); ++i)
    if (!sameBits(silent.host.seen[i], 0.0))
      heard = "sample " + std::to_string(i) + " " + doubleText(silent.host.seen[i]);
  if (silent.host.calls != 1) heard = std::to_string(silent.host.calls) + " calls";
  verdicts.that("muted-routine-hears-silence", heard.empty(),
                "a zero block in the routine of a muted link with two inputs", heard);
}

// ---- the mends a host may count on

bool allFinite(const std::vector<double>& block, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (!std::isfinite(block[i])) return false;
  return true;
}

// Empty when no sample of the first `count` is subnormal; else the first.
std::string firstSubnormal(const std::vector<double>& block, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (std::fpclassify(block[i]) == FP_SUBNORMAL)
      return "sample " + std::to_string(i) + " " + doubleText(block[i]);
  return "";
}

// Frame counts out of a block's range, and the sample values no filter
// output may keep.
struct FrameCount {
  const char* check;
  std::int32_t frames;
  std::int32_t used;  // what the link is to make of it
};
const FrameCount clampedFrameCounts[] = {{"frames-minus-1", -1, 0},
                                         {"frames-0", 0, 0},
                                         {"frames-257", 257, 256},
                                         {"frames-int-max", INT_MAX, 256}};
struct Poison {
  const char* check;
  double value;
};
const Poison poisons[] = {{"finite-after-nan", std::nan("")},
                          {"finite-after-infinity", HUGE_VAL},
                          {"finite-after-minus-infinity", -HUGE_VAL}};

void checkMends(LinkHandlerFactory factory, const CheckSettings&, CheckSink& sink) {
  Verdicts verdicts("mends", sink);
  LinkHandler* handler = handlerFrom(factory, verdicts);
  if (handler == nullptr) return;
  for (const FrameCount& count : clampedFrameCounts) {
    HostedLink upstream(handler, maxFrames), link(handler, count.frames);
    upstream.host.write = ramp(blockSamples, 1.0, 1.0);
    upstream.link->RouteOutput(link.link, 0, 0, nullptr);
    upstream.link->Process();
    link.link->MixInput(0, 0, 0);
    link.link->Process();
    std::vector<double> expected(upstream.host.write.begin(),
                                 upstream.host.write.begin() + count.used * channels);
    const std::string mismatch = copyMismatch(expected, link.copy());
    const bool clamped = link.host.seenDescriptor.frames == count.used;
    verdicts.that(count.check, clamped && mismatch.empty(),
                  std::to_string(count.used) + " frames mixed, handed over and copied",
                  clamped ? mismatch
                          : std::to_string(link.host.seenDescriptor.frames) +
                                " frames in the descriptor");
  }

  // A routine that rewrites the descriptor and the channel table: the copy
  // stays within the block and the next block is whole again.
  HostedLink careless(handler, 4);
  careless.host.write = ramp(8, 1.0, 1.0);
  careless.host.scribble = true;
  careless.link->Process();
  const std::vector<double> scribbled = careless.copy();
  bool within = true;
  for (std::size_t i = blockSamples; i < scribbled.size(); ++i)
    within = within && sameBits(scribbled[i], guardValue);
  verdicts.that("rewrites-copy-within-block", within,
                "nothing past the block's 512 samples", "samples written past it");
  careless.host.scribble = false;
  careless.link->Process();
  const BlockDescriptor& again = careless.host.seenDescriptor;
  const bool whole = again.frames == 4 && again.bufferCount == 1 &&
                     careless.host.seenChannels == channels && again.buffers != nullptr;
  verdicts.that("rewrites-next-block", whole, "4 frames, 1 buffer of 2 channels again",
                std::to_string(again.frames) + " frames, " +
                    std::to_string(again.bufferCount) + " buffers of " +
                    std::to_string(careless.host.seenChannels) + " channels");
  copyIs(verdicts, "rewrites-next-copy", careless.host.write, careless.copy());

  // Non-finite input: the filter's output is finite again at the next
  // finite block.
  for (const Poison& poison : poisons) {
    HostedLink link(handler, 64);
    handler->RunLinkMenuItem(link.link, 1);
    link.host.write = ramp(128, 0.1, 0.001);
    link.host.write[7] = poison.value;
    link.link->Process();
    link.host.write = ramp(128, -0.2, 0.002);
    link.link->Process();
    const std::vector<double> output = link.copy();
    verdicts.that(poison.check, allFinite(output, 128),
                  "finite samples in the next block", "a non-finite sample");
  }

  // Subnormal input, then silence: no subnormal ever comes out, and the
  // decay ends in exact zeros.
  HostedLink tiny(handler, maxFrames);
  handler->RunLinkMenuItem(tiny.link, 1);
  tiny.host.write = ramp(blockSamples, 1e-310, 1e-312);
  tiny.link->Process();
  std::string subnormal = firstSubnormal(tiny.copy(), blockSamples);
  verdicts.that("no-subnormal-from-subnormal-input", subnormal.empty(),
                "zero or normal samples", subnormal);

  HostedLink decaying(handler, maxFrames);
  handler->RunLinkMenuItem(decaying.link, 1);
  decaying.host.write.assign(blockSamples, 0.5);
  decaying.link->Process();
  decaying.host.write.assign(blockSamples, 0.0);
  subnormal.clear();
  std::vector<double> last;
  for (int block = 0; block < 400 && subnormal.empty(); ++block) {
    decaying.link->Process();
    last = decaying.copy();
    subnormal = firstSubnormal(last, blockSamples);
    if (!subnormal.empty())
      subnormal = "block " + std::to_string(block + 2) + ": " + subnormal;
  }
  verdicts.that("no-subnormal-in-decay", subnormal.empty(), "zero or normal samples",
                subnormal);
  copyIs(verdicts, "exact-zero-after-silence", std::vector<double>(blockSamples, 0.0),
         last);
}

// ---- switches flipped from another thread

// Empty when the frames of one channel of `block` show one treatment from
// start to end, given a constant input of 1.0: untouched (all 1.0), or the
// filter's decay, which never rises and holds 1.0 at most at its first frame.
std::string tornChannel(const std::vector<double>& block, std::int32_t channel) {
  bool allOne = true;
  for (std::int32_t frame = 0; frame < blockSamples / channels; ++frame)
    allOne = allOne && block[std::size_t(frame * channels + channel)] == 1.0;
  if (allOne) return "";
  for (std::int32_t frame = 1; frame < blockSamples / channels; ++frame) {
    const double before = block[std::size_t((frame - 1) * channels + channel)];
    const double now = block[std::size_t(frame * channels + channel)];
    if (now > before || (now == 1.0 && frame > 0 && before == 1.0))
      return "channel " + std::to_string(channel) + " changes treatment at frame " +
             std::to_string(frame) + ": " + doubleText(before) + " then " +
             doubleText(now);
  }
  return "";
}

constexpr const char* filterStartCheck = "filter-on-from-cleared-state";

// Blocks of 2 frames of a constant 1.0: a block the filter treats right
// after one it left untouched starts from a cleared state, so its first
// frame is 1.0. A switch seen on before its reset is asked for lets that
// block start from the state the filter was left in; a reset taken a block
// late starts the next block from a cleared state again, where the decay
// goes on (checked where no other switch comes between two filtered
// blocks, `decayGoesOn`).
struct FilterStarts {
  bool decayGoesOn = false;
  bool lastUntouched = false;
  bool lastFiltered = false;
  double lastFrame[channels] = {};
  long starts = 0;  // blocks filtered after an untouched one
  std::string stale;

  void see(const double* block, long index) {
    const bool untouched =
        block[0] == 1.0 && block[1] == 1.0 && block[2] == 1.0 && block[3] == 1.0;
    if (lastUntouched && !untouched) {
      ++starts;
      if ((block[0] != 1.0 || block[1] != 1.0) && stale.empty())
        stale = "block " + std::to_string(index) +
                ", the first the filter treated after an untouched one, starts at " +
                doubleText(block[0]) + " and " + doubleText(block[1]);
    } else if (decayGoesOn && lastFiltered && !untouched && stale.empty()) {
      // With a constant input the filter's output only decays: y = c·y'.
      const double left = lastFrame[0] * referenceCoefficient;
      const double right = lastFrame[1] * referenceCoefficient;
      if (!sameBits(block[0], left) || !sameBits(block[1], right))
        stale = "block " + std::to_string(index) +
                ", filtered after a filtered block, starts at " + doubleText(block[0]) +
                " and " + doubleText(block[1]) + " where the decay goes on at " +
                doubleText(left) + " and " + doubleText(right);
    }
    lastFiltered = !untouched;
    lastUntouched = untouched;
    lastFrame[0] = block[2];
    lastFrame[1] = block[3];
  }
};

// The audio thread runs a block each time the UI thread asks, and the UI
// thread waits for it: asked after every instruction of the switch, each
// block sees the link as the switch has left it so far.
struct BlocksOnAsk {
  LinkHandler* handler;
  HostedLink link;
  FilterStarts starts;  // the audio thread's, read after it ends
  long blocks = 0;
  std::atomic<long> asked{0}, run{0};
  std::atomic<bool> done{false}, waited{false};

  explicit BlocksOnAsk(LinkHandler* handler) : handler(handler), link(handler, 2) {
    link.host.write.assign(4, 1.0);
  }
  void serve() {
    double dest[blockSamples];
    while (!done.load()) {
      if (run.load() == asked.load()) continue;
      link.link->Process();
      link.link->RouteOutput(nullptr, 0, 0, dest);
      starts.see(dest, ++blocks);
      run.fetch_add(1);
    }
  }
  // False when the block took over a second: it waits for the switch.
  static bool block(void* self) {
    auto* blocks = static_cast<BlocksOnAsk*>(self);
    const long wanted = blocks->asked.fetch_add(1) + 1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (blocks->run.load() < wanted)
      if (std::chrono::steady_clock::now() > until) {
        blocks->waited = true;
        return false;
      }
    return true;
  }
  static void switchFilter(void* self) {
    auto* blocks = static_cast<BlocksOnAsk*>(self);
    blocks->handler->RunLinkMenuItem(blocks->link.link, 1);
  }
};

void checkFilterStartsClearedStepped(LinkHandler* handler, Verdicts& verdicts) {
  BlocksOnAsk blocks(handler);
  blocks.starts.decayGoesOn = true;
  std::thread audio([&] { blocks.serve(); });
  constexpr int rounds = 3;
  long steps = 0;
  bool stepped = true;
  for (int round = 0; round < rounds && !blocks.waited; ++round) {
    // The filter is left with a state of its own, then switched off.
    BlocksOnAsk::switchFilter(&blocks);
    for (int block = 0; block < 4; ++block) BlocksOnAsk::block(&blocks);
    BlocksOnAsk::switchFilter(&blocks);
    BlocksOnAsk::block(&blocks);
    const long before = blocks.asked.load();
    stepped = runInstructionByInstruction(&BlocksOnAsk::switchFilter, &blocks,
                                          &BlocksOnAsk::block, &blocks) &&
              stepped;
    steps += blocks.asked.load() - before;
    BlocksOnAsk::block(&blocks);
    BlocksOnAsk::switchFilter(&blocks);
    BlocksOnAsk::block(&blocks);
  }
  blocks.done = true;
  audio.join();
  if (!blocks.starts.stale.empty())
    verdicts.that(filterStartCheck, false,
                  "1.0 at the first frame of both channels after an untouched block, "
                  "the decay going on after a filtered one",
                  blocks.starts.stale);
  else if (!stepped)
    verdicts.skip(filterStartCheck, "the trap after every instruction could not be set");
  else
    verdicts.pass(filterStartCheck,
                  std::to_string(rounds) + " switches on, a block run after each of " +
                      std::to_string(steps) + " instructions stepped" +
                      (blocks.waited ? "; a block waited for the switch to end" : ""));
}

// Where the switch cannot be stepped: the filter switched on and off from a
// UI thread as fast as it goes, while blocks run, which shows the fault
// only when a block falls between the switch's stores.
[[maybe_unused]] void checkFilterStartsClearedRacing(LinkHandler* handler,
                                                     Verdicts& verdicts,
                                                     const std::string& whyNotStepped) {
  HostedLink link(handler, 2);
  link.host.write.assign(4, 1.0);
  std::atomic<bool> done{false};
  std::atomic<long> flips{0};
  std::thread ui([&] {
    while (!done.load(std::memory_order_relaxed)) {
      handler->RunLinkMenuItem(link.link, 1);
      flips.fetch_add(1, std::memory_order_relaxed);
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  FilterStarts starts;
  long blocks = 0;
  double dest[blockSamples];
  while (starts.stale.empty() && (blocks < 200000 || flips.load() < 1000) &&
         blocks < 4000000) {
    if (blocks % 4096 == 0 && std::chrono::steady_clock::now() > until) break;
    link.link->Process();
    link.link->RouteOutput(nullptr, 0, 0, dest);
    starts.see(dest, ++blocks);
  }
  done = true;
  ui.join();
  if (!starts.stale.empty())
    verdicts.that(filterStartCheck, false, "1.0 at the first frame of both channels",
                  starts.stale);
  else
    verdicts.pass(filterStartCheck,
                  std::to_string(blocks) + " blocks, " + std::to_string(flips.load()) +
                      " switches, " + std::to_string(starts.starts) +
                      " blocks filtered after an untouched one, racing (" +
                      whyNotStepped + ")");
}

// Stepped where it can be, raced in the Windows helper; elsewhere (under
// ThreadSanitizer, which slows a race past the group's time) skipped.
void checkFilterStartsCleared(LinkHandler* handler, Verdicts& verdicts) {
  const std::string whyNotStepped = whyInstructionsCannotBeStepped();
  if (whyNotStepped.empty()) checkFilterStartsClearedStepped(handler, verdicts);
#ifdef _WIN32
  else
    checkFilterStartsClearedRacing(handler, verdicts, whyNotStepped);
#else
  else
    verdicts.skip(filterStartCheck, whyNotStepped);
#endif
}

struct Switch {
  const char* check;
  std::int32_t item;
};
const Switch switchesFlipped[] = {{"mute-from-ui-thread", 0},
                                  {"filter-from-ui-thread", 1}};

void checkThreads(LinkHandlerFactory factory, const CheckSettings&, CheckSink& sink) {
  Verdicts verdicts("threads", sink);
  LinkHandler* handler = handlerFrom(factory, verdicts);
  if (handler == nullptr) return;
  for (const Switch& flipped : switchesFlipped) {
    HostedLink link(handler, maxFrames);
    link.host.write.assign(blockSamples, 1.0);
    std::atomic<bool> done{false};
    std::atomic<long> flips{0};
    std::thread ui([&] {
      std::int32_t ids[8];
      while (!done.load()) {
        handler->RunLinkMenuItem(link.link, flipped.item);
        StatusList list{0, ids};
        link.link->GetStatus(&list);
        flips.fetch_add(1);
        std::this_thread::yield();
      }
    });
    // At least 4000 blocks, and on until the UI thread, which may start late,
    // has switched a hundred times; bounded, as the group's time is.
    std::string torn;
    int blocks = 0;
    for (; (blocks < 4000 || flips.load() < 100) && blocks < 1000000 && torn.empty();
         ++blocks) {
      link.link->Process();
      const std::vector<double> block = link.copy();
      if (flipped.item == 0) {
        bool allOne = true, allZero = true;
        for (std::int32_t i = 0; i < blockSamples; ++i) {
          allOne = allOne && block[std::size_t(i)] == 1.0;
          allZero = allZero && block[std::size_t(i)] == 0.0;
        }
        if (!allOne && !allZero) torn = "part muted";
      } else {
        for (std::int32_t channel = 0; channel < channels && torn.empty(); ++channel)
          torn = tornChannel(block, channel);
      }
      if (!torn.empty()) torn = "block " + std::to_string(blocks + 1) + ": " + torn;
    }
    done = true;
    ui.join();
    if (torn.empty())
      verdicts.pass(flipped.check, std::to_string(blocks) + " blocks, " +
                                       std::to_string(flips.load()) + " switches");
    else
      verdicts.that(flipped.check, false, "every block treated one way", torn);
  }
  checkFilterStartsCleared(handler, verdicts);
}

// ---- speed

// The block sizes whose every block is timed, and the rates whose budgets
// (frames ÷ rate) they are held to: a block's time does not depend on the
// rate, which the module is never told, only its budget does.
const std::int32_t timedFrames[] = {maxFrames};
const int budgetRates[] = {44100, 48000, 96000};

std::string blockTimeCheck(std::int32_t frames, int rate) {
  return "block-time-" + std::to_string(frames) + "-frames-" + std::to_string(rate) +
         "-hz";
}

// Each block of one size timed alone, 10000 of them after a warm-up, as a
// host's audio thread runs them; a module too slow for that many in 2 s
// has fewer timed. A single block over the budget is what a busy machine
// does to any module now and then (a preemption, an interrupt, a page
// fault) as much as what a slow module does, so a block over it is re-run
// alone, 7 times after a warm-up, and only when the fastest of those is
// still over the budget is the module too slow: a one-off stall, the
// machine's or the module's, is reported, not failed.
struct WorstCaseTiming {
  static constexpr int warmUpBlocks = 100;
  static constexpr int timedBlocks = 10000;
  static constexpr int reruns = 7;
  static constexpr std::chrono::seconds timedLimit{2};
};

template <typename Run>
std::int64_t nanosecondsOf(Run run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now() - start)
      .count();
}

void checkBlockTimes(HostedLink& link, std::int32_t frames, Verdicts& verdicts) {
  std::vector<double> dest(blockSamples);
  const auto block = [&] {
    link.link->Process();
    link.link->RouteOutput(nullptr, 0, 0, dest.data());
  };
  link.host.frames = frames;
  for (int i = 0; i < WorstCaseTiming::warmUpBlocks; ++i) block();
  // Filled in place: nothing is allocated while blocks are timed.
  std::vector<std::int64_t> times(WorstCaseTiming::timedBlocks);
  std::size_t timed = 0;
  std::int64_t spent = 0;
  const std::int64_t limit =
      std::chrono::nanoseconds(WorstCaseTiming::timedLimit).count();
  for (; timed < times.size() && spent < limit; ++timed) {
    times[timed] = nanosecondsOf(block);
    spent += times[timed];
  }
  times.resize(timed);
  const BlockTimeSpread spread = spreadOf(times);
  // The re-runs, when the worst block was over the tightest budget.
  std::int64_t rerun = -1;
  std::int64_t tightest = budgetNanoseconds(frames, budgetRates[0]);
  for (const int rate : budgetRates)
    tightest = std::min(tightest, budgetNanoseconds(frames, rate));
  if (spread.max > tightest) {
    block();
    for (int i = 0; i < WorstCaseTiming::reruns; ++i) {
      const std::int64_t took = nanosecondsOf(block);
      rerun = rerun < 0 ? took : std::min(rerun, took);
    }
  }
  for (const int rate : budgetRates) {
    const std::int64_t budget = budgetNanoseconds(frames, rate);
    const auto share = [&](std::int64_t time) {
      return " (" + percentText(double(time) / double(budget)) + " %)";
    };
    std::string text =
        "median " + microsecondsText(double(spread.median)) + " µs" +
        share(spread.median) + ", p99 " + microsecondsText(double(spread.p99)) + " µs" +
        share(spread.p99) + ", p99.9 " + microsecondsText(double(spread.p999)) + " µs" +
        share(spread.p999) + ", max " + microsecondsText(double(spread.max)) + " µs" +
        share(spread.max) + " of a " + microsecondsText(double(budget)) + " µs budget (" +
        std::to_string(frames) + " frames at " + std::to_string(rate) + " Hz), over " +
        std::to_string(spread.blocks) + " blocks" +
        (spread.blocks < WorstCaseTiming::timedBlocks
             ? " (all that ran in " +
                   std::to_string(WorstCaseTiming::timedLimit.count()) + " s)"
             : "");
    Measurements measurements = {{"frames", frames},
                                 {"rate_hz", rate},
                                 {"blocks", double(spread.blocks)},
                                 {"median_ns", double(spread.median)},
                                 {"p99_ns", double(spread.p99)},
                                 {"p999_ns", double(spread.p999)},
                                 {"max_ns", double(spread.max)},
                                 {"budget_ns", double(budget)}};
    const std::string check = blockTimeCheck(frames, rate);
    if (spread.max <= budget) {
      verdicts.pass(check.c_str(), text, measurements);
      continue;
    }
    measurements.emplace_back("rerun_fastest_ns", double(rerun));
    text += "; the worst block, re-run alone " + std::to_string(WorstCaseTiming::reruns) +
            " times after a warm-up, took " + microsecondsText(double(rerun)) +
            " µs at the fastest";
    if (rerun <= budget)
      verdicts.pass(check.c_str(), text + ", within the budget: a one-off stall",
                    measurements);
    else
      verdicts.that(check.c_str(), false,
                    "every block within its budget, the worst when re-run alone", text,
                    measurements);
  }
}

// Nanoseconds per call of `run`, over `blocks` calls or as many as end
// within `limit`.
template <typename Run>
double nanosecondsPerBlock(int blocks, std::chrono::milliseconds limit, Run run,
                           int& ran) {
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + limit;
  ran = 0;
  for (auto now = start; ran < blocks && now < until;
       now = std::chrono::steady_clock::now()) {
    run();
    ++ran;
  }
  const std::chrono::duration<double, std::nano> took =
      std::chrono::steady_clock::now() - start;
  return took.count() / ran;
}

// A filtered link's blocks, as a host runs them, timed one by one against
// the budget at each rate (above); then its block of 256 frames against the
// formula run plainly over the same samples in this process. The two are
// timed in turn, seven runs of 2000 blocks each (or as many as a run of the
// module does in 250 ms, which only a module far slower than real time
// needs), and each keeps its fastest run: a busy machine slows both alike,
// and the fastest run is the least disturbed. The ratio is reported from
// strictness 5; from 8 a link slower than four times the formula fails.
void checkSpeed(LinkHandlerFactory factory, const CheckSettings& settings,
                CheckSink& sink) {
  Verdicts verdicts("speed", sink);
  LinkHandler* handler = handlerFrom(factory, verdicts);
  if (handler == nullptr) return;
  std::mt19937 random(settings.seed);
  std::uniform_real_distribution<double> sample(-1.0, 1.0);
  HostedLink link(handler, maxFrames);
  handler->RunLinkMenuItem(link.link, 1);
  link.host.write.resize(blockSamples);
  for (double& value : link.host.write) value = sample(random);
  for (const std::int32_t frames : timedFrames) checkBlockTimes(link, frames, verdicts);
  link.host.frames = maxFrames;

  std::vector<double> dest(blockSamples);
  FilterModel model;
  std::vector<double> block(blockSamples);
  constexpr int blocks = 2000;
  constexpr std::chrono::milliseconds runLimit{250};
  constexpr int runs = 7;
  constexpr double limit = 4.0;
  const auto moduleBlock = [&] {
    link.link->Process();
    link.link->RouteOutput(nullptr, 0, 0, dest.data());
  };
  const auto formulaBlock = [&] {
    std::memcpy(block.data(), link.host.write.data(), sizeof(double) * blockSamples);
    model.run(block, maxFrames);
    std::memcpy(dest.data(), block.data(), sizeof(double) * blockSamples);
  };
  double module = 1e300, formula = 1e300;
  int moduleBlocks = blocks, formulaBlocks = blocks;
  for (int run = 0; run < runs; ++run) {
    int ran = 0;
    module = std::min(module, nanosecondsPerBlock(blocks, runLimit, moduleBlock, ran));
    moduleBlocks = std::min(moduleBlocks, ran);
    formula = std::min(formula, nanosecondsPerBlock(blocks, runLimit, formulaBlock, ran));
    formulaBlocks = std::min(formulaBlocks, ran);
  }
  const bool judged = settings.strictness >= 8;
  const std::string runLength =
      std::to_string(runs) + " runs of " +
      (std::min(moduleBlocks, formulaBlocks) == blocks
           ? std::to_string(blocks) + " blocks each"
           : "at most " + std::to_string(blocks) + " blocks each, the module's cut to " +
                 std::to_string(moduleBlocks) + " by " +
                 std::to_string(runLimit.count()) + " ms a run");
  char text[400];
  std::snprintf(text, sizeof text,
                "%.2f times the formula's time: %.0f ns per filtered block of 256 "
                "frames, where the formula run plainly in this process takes %.0f ns "
                "(the fastest of %s); %s",
                module / formula, module, formula, runLength.c_str(),
                judged ? "at most 4 times is allowed" : "judged from strictness 8");
  if (!judged || module <= limit * formula)
    verdicts.pass("filtered-block", text);
  else
    verdicts.that("filtered-block", false, "at most 4 times the formula's time", text);
}

// ---- the module file

void checkElf(const CheckSettings& settings, Verdicts& verdicts) {
  ElfExports exports;
  std::string error;
  const bool read = readElfExports(settings.modulePath, exports, error);
  verdicts.that("elf-tables", read, "an ELF shared object with a dynamic symbol table",
                error);
  if (!read) return;
  verdicts.that("word-size", exports.is64 == (sizeof(void*) == 8),
                std::to_string(sizeof(void*) * 8) + "-bit, as linkhost",
                exports.is64 ? "64-bit" : "32-bit");
  std::vector<std::string> own;
  for (std::string& name : exports.names)
    if (!isToolchainSymbol(name)) own.push_back(std::move(name));
  verdicts.equal("only-the-factory-exported", link_abi::factoryName, listedNames(own));
}

void checkPe(const CheckSettings& settings, Verdicts& verdicts) {
  PeTables tables;
  std::string error;
  const bool read = readPeTables(settings.modulePath, tables, error);
  verdicts.that("pe-tables", read, "a PE image whose tables lie within the file", error);
  if (!read) return;
  char machine[16];
  std::snprintf(machine, sizeof machine, "0x%x", tables.machine);
  const bool i386 = tables.machine == 0x14c && !tables.isPe32Plus && tables.isDll;
  verdicts.that("i386-dll", i386, "a 32-bit i386 DLL (machine 0x14c)",
                std::string("machine ") + machine + (tables.isPe32Plus ? ", PE32+" : "") +
                    (tables.isDll ? "" : ", not a DLL"));
  const bool one = tables.exportedFunctions == 1 && tables.exportNames.size() == 1 &&
                   tables.exportNames[0] == link_abi::factoryName;
  verdicts.that("one-undecorated-export", one,
                std::string("exactly one export, ") + link_abi::factoryName,
                std::to_string(tables.exportedFunctions) +
                    " exported: " + listedNames(tables.exportNames));
  std::vector<std::string> others;
  for (const std::string& dll : tables.importedDlls)
    if (!isSystemDll(dll)) others.push_back(dll);
  verdicts.that("system-imports-only", others.empty(), "imports from system DLLs only",
                "imports from " + listedNames(others));
}

// What each form of module file is checked for; the other form's checks
// are reported skipped.
const char* const elfChecks[] = {"elf-tables", "word-size", "only-the-factory-exported"};
const char* const peChecks[] = {"pe-tables", "i386-dll", "one-undecorated-export",
                                "system-imports-only"};

// Reads the file only: a module need not load for these.
void checkBinary(LinkHandlerFactory, const CheckSettings& settings, CheckSink& sink) {
  Verdicts verdicts("binary", sink);
  const std::string& path = settings.modulePath;
  const bool dll = path.size() > 4 && (path.compare(path.size() - 4, 4, ".dll") == 0 ||
                                       path.compare(path.size() - 4, 4, ".DLL") == 0);
  if (dll) {
    for (const char* check : elfChecks)
      verdicts.skip(check, "a Windows DLL has no ELF tables: its PE tables are read");
    checkPe(settings, verdicts);
  } else {
    checkElf(settings, verdicts);
    for (const char* check : peChecks)
      verdicts.skip(check, "a native module has no PE tables: its ELF tables are read");
  }
}

template <typename Names>
std::vector<std::string> namesOf(const Names& names) {
  std::vector<std::string> list;
  for (const auto& name : names) list.push_back(name);
  return list;
}

template <typename Entries>
std::vector<std::string> checksOf(const Entries& entries) {
  std::vector<std::string> list;
  for (const auto& entry : entries) list.push_back(entry.check);
  return list;
}

std::vector<std::string> joined(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> list;
  for (const std::vector<std::string>& part : parts)
    list.insert(list.end(), part.begin(), part.end());
  return list;
}

std::vector<std::string> binaryChecks() {
  return joined({namesOf(elfChecks), namesOf(peChecks)});
}

std::vector<std::string> handlerChecks() {
  return joined(
      {{"factory", "factory-new-each-call", "query-a", "query-b", "test-a", "test-b",
        "test-c", "colour", "fill-a", "notifications", "type-name", "version-text"},
       checksOf(ports),
       {"create-link", "link-query-a", "link-tests", "link-notifications",
        "new-link-status"}});
}

std::vector<std::string> statusChecks() {
  std::vector<std::string> bitmaps;
  for (const Status& status : statuses) bitmaps.push_back(status.bitmapCheck);
  return joined({{"ids-before-initialize", "registered-in-order", "status-bitmaps"},
                 bitmaps,
                 {"bitmaps-differ", "muted-and-filtered", "muted", "filtered",
                  "initialize-again", "ids-after-second-initialize"}});
}

std::vector<std::string> filterChecks() {
  std::vector<std::string> bitExact;
  for (std::int32_t frames : bitExactFrames) bitExact.push_back(bitExactCheck(frames));
  return joined({bitExact,
                 {"restart-cleared", "muted-filtered-decay", "mute",
                  "muted-routine-hears-silence"}});
}

std::vector<std::string> mendChecks() {
  return joined(
      {checksOf(clampedFrameCounts),
       {"rewrites-copy-within-block", "rewrites-next-block", "rewrites-next-copy"},
       checksOf(poisons),
       {"no-subnormal-from-subnormal-input", "no-subnormal-in-decay",
        "exact-zero-after-silence"}});
}

std::vector<std::string> speedChecks() {
  std::vector<std::string> list;
  for (const std::int32_t frames : timedFrames)
    for (const int rate : budgetRates) list.push_back(blockTimeCheck(frames, rate));
  list.push_back("filtered-block");
  return list;
}

}  // namespace

std::string doubleText(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  char text[64];
  std::snprintf(text, sizeof text, "%.17g (0x%016llx)", value,
                static_cast<unsigned long long>(bits));
  return text;
}

const std::vector<CheckGroup>& checkGroups() {
  static const std::vector<CheckGroup> groups = {
      {"binary", 1, false, &checkBinary, false, binaryChecks()},
      {"calls", 1, true, &checkCalls, false, callChecks()},
      {"handler", 1, true, &checkHandler, false, handlerChecks()},
      {"statuses", 1, true, &checkStatuses, false, statusChecks()},
      {"menus",
       1,
       true,
       &checkMenus,
       false,
       {"handler-count", "handler-text-0", "handler-text-1", "handler-text-other",
        "item-0-counts", "item-0-counter", "item-0-wraps", "item-1", "item-other",
        "link-count", "link-texts-new", "link-mute", "link-filter", "link-run-other",
        "link-text-other", "link-switched-back"}},
      {"block",
       2,
       true,
       &checkBlockCycle,
       false,
       {"inputs-summed", "descriptor", "route-output-count", "clear-at-block-start",
        "process-twice-clears", "no-callback-no-treatment", "no-callback-hands-on",
        "next-kept", "full-block", "frame-count-change-descriptor",
        "frame-count-change"}},
      {"filter", 2, true, &checkFilter, false, filterChecks()},
      {"mends", 2, true, &checkMends, false, mendChecks()},
      {"realtime", 2, true, &checkRealtime, false, realtimeChecks()},
      {"threads", 5, true, &checkThreads, false,
       joined({checksOf(switchesFlipped), {filterStartCheck}})},
      {"speed", 5, true, &checkSpeed, false, speedChecks()},
      {"sequences", 10, true, &checkSequences, true, {"played"}},
      {"soak", 10, true, &checkSoak, true, {"bit-exact", "finite"}},
  };
  return groups;
}
