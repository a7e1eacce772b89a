// The reference host: loads a module of the "audio" link type and shows what
// a host sees of it.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/module_loader.h"
#include "platform/user32.h"
#include "plugin/link_handler.h"

namespace {

// Answers the module's status registrations with ids counting up from 1 and keeps each bitmap,
// text and id, which describe later prints. The bitmaps are not freed here: describe deletes each
// one after drawing it. The reserved operations do nothing.
class PrintingHostServices : public HostServices {
 public:
  void Reserved01() override {}
  void Reserved02() override {}
  void Reserved03() override {}
  void Reserved04() override {}
  void Reserved05() override {}
  void Reserved06() override {}
  void Reserved07() override {}
  void Reserved08() override {}
  void Reserved09() override {}
  void Reserved10() override {}
  void Reserved11() override {}
  void Reserved12() override {}
  void Reserved13() override {}
  void Reserved14() override {}
  void Reserved15() override {}
  void Reserved16() override {}
  void Reserved17() override {}
  void Reserved18() override {}
  void Reserved19() override {}
  void Reserved20() override {}
  void Reserved21() override {}
  void Reserved22() override {}
  void Reserved23() override {}
  void Reserved24() override {}
  void Reserved25() override {}
  std::int32_t RegisterStatus(HBITMAP bitmap, const char* text) override {
    statuses.push_back({bitmap, text, nextId});
    return nextId++;
  }
  struct Status {
    HBITMAP bitmap;
    std::string text;
    std::int32_t id;
  };
  std::vector<Status> statuses;
  std::int32_t nextId = 1;
};

// Draws a bitmap with one character pair per pixel: in colour on a
// terminal, as letters keyed to a colour legend otherwise.
void drawBitmap(const char* title, HBITMAP bitmap, bool colour) {
  NativeBitmapInfo info{};
  if (!GetNativeBitmapInfo(bitmap, &info)) {
    std::printf("  %s: (no bitmap)\n", title);
    return;
  }
  std::printf("  %s: %d x %d\n", title, info.width, info.height);
  // Letters are given in the order colours first appear, but the map is sorted by colour, so the
  // legend line may not run a, b, c.
  std::map<std::uint32_t, char> legend;
  for (int y = 0; y < info.height; ++y) {
    std::printf("    ");
    for (int x = 0; x < info.width; ++x) {
      // Rows lie one after another with no padding. Red is in the high byte here, the reverse of a
      // COLORREF: 0xFF8000 is red 255, green 128, blue 0.
      const std::uint32_t rgb = info.pixels[y * info.width + x];
      if (colour) {
        std::printf("\x1b[48;2;%u;%u;%um  ", (rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF,
                    rgb & 0xFF);
      } else {
        auto found = legend.find(rgb);
        if (found == legend.end())
          found = legend.emplace(rgb, static_cast<char>('a' + legend.size())).first;
        std::printf("%c%c", found->second, found->second);
      }
    }
    // The reset at the end of each row keeps the last pixel's background from running on into the
    // following text.
    std::printf(colour ? "\x1b[0m\n" : "\n");
  }
  if (!colour) {
    std::printf("    legend:");
    for (const auto& [rgb, key] : legend)
      std::printf(" %c=#%06X", key, static_cast<unsigned>(rgb));
    std::printf("\n");
  }
}

// The callback that feeds the link: it writes the same tone to each channel of the first buffer,
// interleaved. The context is the block's starting sample, which is read but not advanced, so a
// second call with the same context gives the same samples.
void HOST_MEMBER_CALL builtInSignal(void* context, BlockDescriptor* block) {
  const int start = *static_cast<int*>(context);
  const std::int32_t channels = block->channelCounts[0];
  for (std::int32_t frame = 0; frame < block->frames; ++frame) {
    // 441 Hz at 44100 samples a second is one cycle per 100 frames: with start 0, frame 0 gives a
    // tone of 0 and frame 25 would give the peak of 0.5, stored as 0.75 with the offset.
    const double tone = 0.5 * std::sin(2.0 * M_PI * 441.0 * (start + frame) / 44100.0);
    for (std::int32_t channel = 0; channel < channels; ++channel)
      block->buffers[0][frame * channels + channel] = 0.25 + tone;  // a DC offset of 0.25
  }
}

// Prints the module's description section by section, then runs one block through a new link.
// Returns the program's exit status: 1 when the library, handler or link cannot be had, otherwise
// 0.
int describe(const std::string& path) {
  LoadedModule module;
  std::string error;
  if (!loadModule(path, module, error)) {
    std::fprintf(stderr, "linkhost: %s\n", error.c_str());
    return 1;
  }
  LinkHandler* handler = module.factory();
  if (handler == nullptr) {
    std::fprintf(stderr, "linkhost: %s: the factory returned no handler\n", path.c_str());
    return 1;
  }
  // Escape codes go only to a terminal; output sent to a file or pipe gets letters and a legend.
  const bool colour = isatty(STDOUT_FILENO) != 0;
  PrintingHostServices host;
  // The statuses printed further down are those registered with this object, so Initialize has to
  // run before that loop.
  handler->Initialize(&host);
  char name[64] = {};
  handler->GetTypeName(name);
  const COLORREF linkColour = handler->GetLinkColour();
  std::printf("module:   %s\n", path.c_str());
  std::printf("type:     %s\n", name);
  std::printf("version:  %s\n", handler->GetVersionText());
  // A COLORREF keeps red in the low byte: 0x00FF8000 prints as red 0, green 128, blue 255.
  std::printf("colour:   0x%08X (red %u, green %u, blue %u)\n", linkColour,
              linkColour & 0xFF, (linkColour >> 8) & 0xFF, (linkColour >> 16) & 0xFF);
  std::printf("ports:\n");
  HBITMAP input = handler->GetInputBitmap();
  HBITMAP output = handler->GetOutputBitmap();
  drawBitmap("input", input, colour);
  drawBitmap("output", output, colour);
  DeleteObject(input);
  DeleteObject(output);
  std::printf("statuses:\n");
  for (const auto& status : host.statuses) {
    std::printf("  id %d: %s\n", status.id, status.text.c_str());
    drawBitmap("icon", status.bitmap, colour);
    DeleteObject(status.bitmap);
  }
  std::printf("handler menu:\n");
  for (std::int32_t i = 0; i < handler->GetHandlerMenuCount(nullptr); ++i) {
    char text[64] = {};
    handler->GetHandlerMenuText(nullptr, i, text);
    std::printf("  %d. %s\n", i, text);
  }
  AudioLink* link = handler->CreateLink();
  if (link == nullptr) {
    std::fprintf(stderr, "linkhost: the module could not create a link\n");
    return 1;
  }
  std::printf("link menu:\n");
  for (std::int32_t i = 0; i < handler->GetLinkMenuCount(link); ++i) {
    char text[64] = {};
    handler->GetLinkMenuText(link, i, text);
    std::printf("  %d. %s\n", i, text);
  }

  std::int32_t frames = 8;
  int position = 0;
  // The link is handed the addresses of frames and position, so both must outlive its processing;
  // as locals of this function they do.
  link->AttachFrameCount(&frames);
  link->SetCallback(&position, 0, &builtInSignal);
  // Item 1 is the DC filter. It is switched before Process, so that the one block shown has been
  // through the filter.
  handler->RunLinkMenuItem(link, 1);
  link->Process();
  // Room for 8 stereo frames, 8 * 2 = 16 samples. The input array in the loop below has the same
  // size, so a larger frame count needs both enlarged.
  double block[16];
  link->RouteOutput(nullptr, 0, 0, block);
  std::printf("one block of 8 frames, a tone with a DC offset of 0.25, DC filter on:\n");
  std::printf("  frame     in left      out left     in right     out right\n");
  for (int frame = 0; frame < frames; ++frame) {
    BlockDescriptor plain{};
    double in[16];
    double* buffers[1] = {in};
    std::int32_t channels[1] = {2};
    plain = {buffers, frames, channels, 1};
    // Rebuilds the unfiltered input to print beside the output. It matches what the callback
    // supplies for position 0, because position is still 0. The whole block is computed again for
    // each row, and only that row's two samples are used.
    builtInSignal(&position, &plain);
    std::printf("  %5d  %11.6f  %11.6f  %11.6f  %11.6f\n", frame, in[2 * frame],
                block[2 * frame], in[2 * frame + 1], block[2 * frame + 1]);
  }
  std::int32_t items[3];
  // The list starts with a count of 0 and room for three ids; the loop below prints as many as the
  // count says after GetStatus.
  StatusList list{0, items};
  link->GetStatus(&list);
  std::printf("statuses shown on the link:");
  for (std::int32_t i = 0; i < list.count; ++i) std::printf(" %d", items[i]);
  std::printf("\n");
  return 0;
}

void usage(FILE* out) {
  std::fprintf(out,
               "usage: linkhost info [MODULE]\n"
               "  Loads MODULE (default: the module beside linkhost) as a host does and\n"
               "  prints what a host sees of it.\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Help is tested first, so it succeeds even with further arguments after it.
  if (argc >= 2 &&
      (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    usage(stdout);
    return 0;
  }
  // The count is tested before the comparison, so argv[1] is not read when no argument was given.
  // Wrong usage exits with 2, which tells it apart from the 1 of a module that failed.
  if (argc < 2 || std::strcmp(argv[1], "info") != 0 || argc > 3) {
    usage(stderr);
    return 2;
  }
  return describe(argc == 3 ? argv[2] : defaultModulePath());
}
