/*
 * Plays an input against the module and a plain model side by side, and returns the first mismatch
 * and the digest. Each step reads an operation byte and runs the method it stands for, which calls
 * the real handler or link and, where state changes, updates the ModelLink. The links it touched
 * are then compared with their models, and Process calls back into runRoutine, which plays the
 * host's part. Links and models share one index. The reader's position decides what comes next, so
 * an operation has to read its whole argument list.
 */
#include "host/validate/sequences/operation_player.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "contract/audio_link_fields.h"
#include "contract/link_type_abi.h"
#include "host/hosting/recording_host_services.h"
#include "host/validate/sequences/operation_checks.h"
#include "host/validate/sequences/operation_encoding.h"
#include "host/validate/sequences/operation_model.h"
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include "platform/user32.h"
#endif

namespace {

constexpr int blockSamples = link_abi::blockSamples;
constexpr int tableEntries = link_abi::AudioLinkFields::tableEntries;
constexpr int maxLinks = 6;
constexpr int routineSlots = 3;
constexpr int frameVariables = 2;
constexpr double sentinelSample = -1234.5;

static_assert(blockSamples == modelBlockSamples && link_abi::maxFrames == modelMaxFrames,
              "the model's block is the link's");
static_assert(tableEntries == ReferenceFilter::maxChannels,
              "the reference filter has a state for every table entry");

class Player;

// The context given to SetCallback. The callback is a static function, so the back pointer is how
// it finds its player. Two links can use the same slot and then share its configuration.
struct RoutineSlot {
  Player* player = nullptr;
  RoutineConfig config;
};

// A Player has to stay at one address while its links are in use: the slots point back to it, and
// the links hold pointers to its slots, its frame variables and the host buffer it owns.
class Player {
 public:
  Player(LinkHandlerFactory factory, const PlayOptions& options)
      : factory(factory), options(options), record(options.digest) {}

  // A failed check ends the loop before the next step, and a failed setUp keeps it from starting,
  // so a step can count on two handlers and at least three links. The message hook holds this
  // object's address and is taken off before play returns.
  PlayResult play(Reader& reader) {
#ifndef _WIN32
    if (options.runMessageBoxItems) SetMessageBoxHook(&Player::captureMessage, this);
#endif
    setUp();
    while (record.ok() && !reader.atEnd()) {
      // -1 means no link. An operation that works on a handler alone leaves both entries so, and
      // no link is compared after it unless a full check is due.
      touched[0] = touched[1] = -1;
      step(reader);
      // The links an operation works on at every step, all of them now and
      // then: a stray write into another link shows up within a few steps.
      for (int index : touched)
        if (index >= 0 && record.ok()) checkLink(index);
      if (record.result.steps % 16 == 15 && record.ok()) checkLinks();
      ++record.result.steps;
    }
    // Finds a stray write made since the last full check in the loop.
    if (record.ok()) checkLinks();
#ifndef _WIN32
    if (options.runMessageBoxItems) SetMessageBoxHook(nullptr, nullptr);
#endif
    tearDown();
    return record.result;
  }

  // The routine of every slot: checks what the link hands over, then writes
  // the block and rewrites what its configuration says.
  static void ZELM_HOST_MEMBER_CALL routine(void* context, BlockDescriptor* block) {
    auto* slot = static_cast<RoutineSlot*>(context);
    slot->player->runRoutine(*slot, block);
  }

 private:
  // The tables here and those in the encoding are expanded from the same operations.def, so one
  // number selects the method, its name and its argument count. Byte 0 stands for linkQueryA,
  // because operationOfByte adds that operation's number before taking the remainder.
  void step(Reader& reader) {
    using Play = void (Player::*)(Reader&);
    // The operations, in the encoding's numbering.
    static constexpr Play operations[operationCount] = {
#define ZELM_OPERATION(name, argumentBytes) &Player::name,
#include "host/validate/sequences/operations.def"
#undef ZELM_OPERATION
    };
    static constexpr const char* names[operationCount] = {
#define ZELM_OPERATION(name, argumentBytes) #name,
#include "host/validate/sequences/operations.def"
#undef ZELM_OPERATION
    };
    const Operation operation = operationOfByte(reader.byte());
    record.operationName = names[int(operation)];
    record.mixInt(std::int64_t(operation));
    const std::size_t argumentsStart = reader.bytesRead();
    (this->*operations[int(operation)])(reader);
    // The encoding's table says what make_seeds.py writes after each byte.
    const std::size_t argumentsRead = reader.bytesRead() - argumentsStart;
    // Past the end the reader gives zeros without moving, so the count can fall short on the last
    // operation and is not compared there.
    if (!reader.atEnd() && argumentsRead != operationArgumentBytes[int(operation)])
      record.fail(
          "an operation read other argument bytes than the encoding's table says");
  }

  void setUp() {
    links.reserve(maxLinks);
    for (link_abi::LinkHandler*& handler : handlers) {
      handler = factory();
      if (handler == nullptr) record.fail("CreateZelmLinkHandler gave null");
    }
    if (!record.ok()) return;
    // The status ids are module-wide. They are registered once per process
    // and put back after any input that registers them anew, so that every
    // input starts from the same ids (and the bitmaps are not decoded anew
    // for each input).
    static bool registered = false;
    if (!registered) initialize(0, 0);
    registered = true;
    // Needed when initialize was skipped above: statusIds belongs to this Player and starts as
    // zeros, while the module still holds ids 1, 2 and 3 from the first registration.
    for (int i = 0; i < link_abi::statusCount; ++i) statusIds[i] = i + 1;
    // Links 0 and 2 come from handler 0, link 1 from handler 1.
    for (int i = 0; i < 3; ++i) createLink(i % 2);
    for (int i = 0; i < routineSlots; ++i) slots[i].player = this;
    frameVariablesOfHost[0] = link_abi::maxFrames;
    frameVariablesOfHost[1] = 128;
    hostBuffer.reset(new double[blockSamples]);
    for (int i = 0; i < blockSamples; ++i) hostBuffer[i] = 0.001 * i;
  }

  // The registration is put back first, while handler 0 still exists. Base 0 gives ids 1 to 3
  // again, the ones setUp assumes for the next input. A check that fails here still counts, since
  // play copies the result afterwards.
  void tearDown() {
    if (registeredAnew && handlers[0] != nullptr) initialize(0, 0);
    if (!options.releaseObjects) return;
    // Neither table has a destructor: the objects go back to the allocator
    // as the module's operator new got them.
    for (link_abi::AudioLink* link : links) ::operator delete(static_cast<void*>(link));
    for (link_abi::LinkHandler* handler : handlers)
      if (handler != nullptr) ::operator delete(static_cast<void*>(handler));
    links.clear();
  }

  link_abi::LinkHandler* handler(Reader& reader) { return handlers[reader.byte() % 2]; }
  // The link an operation works on; it and its next are checked after it.
  int linkIndex(Reader& reader) {
    // The remainder is defined because setUp made three links or failed the record. The next link
    // is noted before the operation runs, so after linkRouteOutput it is the former target that is
    // compared, and the new one waits for a later check.
    const int index = int(reader.byte() % links.size());
    touched[0] = index;
    touched[1] = models[index].next;
    return index;
  }

  // Ids base+1, base+2, base+3 for the three registrations of one
  // Initialize; the bitmaps go back as a host releases them.
  void initialize(int handlerIndex, std::int32_t base) {
    // For example, an argument byte of 4 in handlerInitialize gives base 12: the host hands out
    // ids from 13 on, and statusIds becomes 13, 14, 15. Later GetStatus calls are held to these.
    RecordingHostServices host(base + 1);
    handlers[handlerIndex]->Initialize(&host);
    record.expect(host.registrations.size() == std::size_t(link_abi::statusCount),
                  "Initialize registers three statuses");
    bool bitmapsMissing = false;
    for (std::size_t i = 0; i < host.registrations.size(); ++i) {
      // A wrong number of registrations has been recorded above; the bound keeps a surplus one
      // from reading past expectedStatusTexts.
      if (i < std::size_t(link_abi::statusCount))
        record.expect(host.registrations[i].text == expectedStatusTexts[i],
                      "a status text differs");
      bitmapsMissing |= host.registrations[i].bitmap == nullptr;
    }
    record.expect(!bitmapsMissing, "a status bitmap did not load");
    for (int i = 0; i < link_abi::statusCount; ++i) statusIds[i] = base + i + 1;
  }

  void createLink(int handlerIndex) {
    link_abi::AudioLink* link = handlers[handlerIndex]->CreateLink();
    if (link == nullptr) return record.fail("CreateLink gave null");
    // At the limit CreateLink has still been called and its answer checked for null, but a seventh
    // link is not kept: models has six entries, and the two must not get out of step.
    if (int(links.size()) >= maxLinks) {
      if (options.releaseObjects) ::operator delete(static_cast<void*>(link));
      return;
    }
    links.push_back(link);
    models[links.size() - 1] = ModelLink{};
    checkLink(int(links.size()) - 1);
  }

  const double* modelInput(const ModelLink& m) {
    switch (m.inputKind) {
      case ModelLink::InputKind::link:
        return models[m.inputLink].samples;
      case ModelLink::InputKind::hostBuffer:
        return hostBuffer.get();
      default:
        return nullptr;
    }
  }

  // Only the source's index is kept, no samples. A later mix therefore reads what the source's
  // model holds at that moment, as a link reading through a pointer would.
  void handTo(int from, int to) {
    models[to].inputKind = ModelLink::InputKind::link;
    models[to].inputLink = from;
  }

  // The handler's table.

  void handlerInitialize(Reader& reader) {
    const int which = reader.byte() % 2;
    initialize(which, std::int32_t(reader.byte()) * 3);
    registeredAnew = true;
  }
  void handlerQueryA(Reader& reader) {
    record.expect(handler(reader)->QueryA() == 0, "handler QueryA gives 0");
  }
  void handlerGetTypeName(Reader& reader) {
    TextBuffer text;
    handler(reader)->GetTypeName(text.bytes);
    record.expect(text.holdsExactly(expectedTypeName),
                  "GetTypeName writes \"audio\" and its NUL only");
  }
  void handlerGetInputBitmap(Reader& reader) {
    portBitmap(handler(reader)->GetInputBitmap());
  }
  void handlerGetOutputBitmap(Reader& reader) {
    portBitmap(handler(reader)->GetOutputBitmap());
  }
  void portBitmap(HBITMAP bitmap) {
    record.expect(bitmap != nullptr, "a port bitmap did not load");
    if (bitmap != nullptr) DeleteObject(bitmap);
  }
  void handlerGetLinkColour(Reader& reader) {
    record.expect(handler(reader)->GetLinkColour() == expectedLinkColour,
                  "the link colour is dark blue");
  }
  void handlerCreateLink(Reader& reader) { createLink(reader.byte() % 2); }
  void handlerNotifyA(Reader& reader) { handler(reader)->NotifyA(); }
  void handlerNotifyB(Reader& reader) { handler(reader)->NotifyB(); }
  void handlerQueryB(Reader& reader) {
    record.expect(handler(reader)->QueryB() == expectedHandlerQueryB,
                  "handler QueryB gives 8");
  }
  void handlerFillA(Reader& reader) {
    // The outer cells show a store that is too wide or lands beside its argument.
    std::int32_t cell[3] = {-1, -1, -1};
    std::int32_t* returned = handler(reader)->FillA(&cell[1]);
    record.expect(returned == &cell[1] && cell[0] == -1 && cell[1] == 0 && cell[2] == -1,
                  "FillA stores 0 at its argument only and returns it");
  }
  void handlerNotifyC(Reader& reader) {
    link_abi::LinkHandler* h = handler(reader);
    // Separate declarators are evaluated in order. Read as arguments of the call itself, the four
    // values could come from the bytes in an order of the compiler's choosing, and an input would
    // not replay alike everywhere.
    const std::int32_t a = reader.int32(), b = reader.int32(), c = reader.int32(),
                       d = reader.int32();
    h->NotifyC(a, b, c, d);
  }
  void handlerNotifyD(Reader& reader) {
    link_abi::LinkHandler* h = handler(reader);
    const std::int32_t a = reader.int32(), b = reader.int32(), c = reader.int32(),
                       d = reader.int32();
    h->NotifyD(a, b, c, d);
  }
  void handlerNotifyE(Reader& reader) {
    link_abi::LinkHandler* h = handler(reader);
    const std::int32_t a = reader.int32(), b = reader.int32(), c = reader.int32();
    h->NotifyE(a, b, c);
  }
  void handlerGetHandlerMenuCount(Reader& reader) {
    link_abi::LinkHandler* h = handler(reader);
    // The pointer is made from input bits and need not point at anything, so the count has to come
    // without following it.
    record.expect(h->GetHandlerMenuCount(reinterpret_cast<void*>(
                      std::uintptr_t(reader.int32()))) == expectedMenuItems,
                  "the handler menu has 2 items");
  }
  void handlerGetHandlerMenuText(Reader& reader) {
    link_abi::LinkHandler* h = handler(reader);
    const std::int32_t index = reader.pick(menuIndices);
    TextBuffer text;
    h->GetHandlerMenuText(nullptr, index, text.bytes);
    if (const char* expected = expectedHandlerMenuText(index))
      record.expect(text.holdsExactly(expected), "a handler item's text differs");
    else
      record.expect(text.untouched(), "a handler menu text for no item wrote to dest");
  }
  void handlerRunHandlerMenuItem(Reader& reader) {
    link_abi::LinkHandler* h = handler(reader);
    std::int32_t counter = reader.pick(counterStarts);
    // Kept because the item writes through the counter's address. From INT_MAX the expected value
    // is INT_MIN; the sum below is unsigned because a signed one would be undefined there.
    const std::int32_t start = counter;
    const std::int32_t index = reader.pick(menuIndices);
    // Left out unless the option allows message boxes. The arguments have been read by now, which
    // keeps the count in step right even on this early return.
    if ((index == setPropertiesItem || index == signalAnalysisItem) &&
        !options.runMessageBoxItems)
      return;
    messages.clear();
    h->RunHandlerMenuItem(&counter, index);
    // Set Properties counts its runs, wrapping; Signal Analysis and no item leave
    // the counter.
    const std::int32_t expectedCounter =
        index == setPropertiesItem ? std::int32_t(std::uint32_t(start) + 1u) : start;
    record.expect(counter == expectedCounter,
                  "a handler item changed the counter otherwise");
    char buffer[64];
    const char* message =
        expectedHandlerMenuMessage(index, expectedCounter, buffer, sizeof buffer);
    if (message != nullptr)
      record.expect(messages.size() == 1 && messages[0] == message,
                    "a handler item's message differs");
    else
      record.expect(messages.empty(), "no item: nothing happens");
  }
  void handlerGetLinkMenuCount(Reader& reader) {
    link_abi::LinkHandler* h = handler(reader);
    record.expect(h->GetLinkMenuCount(links[linkIndex(reader)]) == expectedMenuItems,
                  "the link menu has 2 items");
  }
  void handlerGetLinkMenuText(Reader& reader) {
    const int index = linkIndex(reader);
    const std::int32_t item = reader.pick(menuIndices);
    TextBuffer text;
    handlers[0]->GetLinkMenuText(links[index], item, text.bytes);
    const char* expected = expectedLinkMenuText(models[index], item);
    if (expected == nullptr) {
      record.expect(text.untouched(), "a link menu text for no item wrote to dest");
    } else {
      record.expect(text.holdsExactly(expected), "a link menu text differs");
      record.mix(expected, std::strlen(expected));
    }
  }
  void handlerRunLinkMenuItem(Reader& reader) {
    link_abi::LinkHandler* h = handler(reader);
    const int index = linkIndex(reader);
    const std::int32_t item = reader.pick(menuIndices);
    ModelLink& m = models[index];
    // The model switches first, and the comparison in play shows whether the link did the same.
    // Another index changes neither flag, so the link's fields must then stay as they were.
    if (item == muteItem) m.muted = !m.muted;
    if (item == dcFilterItem) switchFilter(m);
    h->RunLinkMenuItem(links[index], item);
  }
  void handlerTestA(Reader& reader) {
    record.expect(handler(reader)->TestA(), "handler TestA gives true");
  }
  void handlerTestB(Reader& reader) {
    record.expect(!handler(reader)->TestB(), "handler TestB gives false");
  }
  void handlerTestC(Reader& reader) {
    record.expect(!handler(reader)->TestC(), "handler TestC gives false");
  }
  void handlerGetVersionText(Reader& reader) {
    const char* text = handler(reader)->GetVersionText();
    if (options.ourVersionText) {
      record.expect(text != nullptr && std::strcmp(text, expectedVersionText) == 0,
                    "the version text differs");
      return;
    }
    record.expect(text != nullptr, "GetVersionText gave null");
    if (text == nullptr) return;
    // With a version text of its own the module is held only to repeating it. The text is copied
    // into a string, so a buffer rewritten between calls is noticed as well as a different pointer
    // to other text.
    if (!versionTextSeen) firstVersionText = text;
    versionTextSeen = true;
    record.expect(firstVersionText == text, "the version text changed between calls");
  }

#ifndef _WIN32
  // Stored as caption, colon and text, the form expectedHandlerMenuMessage builds, and compared
  // once RunHandlerMenuItem has returned.
  static void captureMessage(void* user, HWND owner, const char* text,
                             const char* caption, UINT type) {
    auto* player = static_cast<Player*>(user);
    player->record.expect(owner == nullptr && type == MB_OK,
                          "a message box with an owner or style");
    player->messages.push_back(std::string(caption) + ": " + text);
  }
#endif

  // The link's table.

  void linkQueryA(Reader& reader) {
    record.expect(links[linkIndex(reader)]->QueryA() == 0, "link QueryA gives 0");
  }

  void linkMixInput(Reader& reader) {
    const int index = linkIndex(reader);
    ModelLink& m = models[index];
    // A processed block is finished, so the next MixInput or Process starts a new one, cleared and
    // with the frame variable read again. Mixes that come before Process add up in the same block.
    if (m.blockDone) beginBlock(m, frameVariablesOfHost);
    // Taken after beginBlock, since a link routed to itself is its own input: in a new block it
    // then adds zeros, not the samples of the last one.
    const double* in = modelInput(m);
    if (!m.muted && in != nullptr) {
      const std::int32_t count = blockSampleCount(m.frames, m.channels);
      // Added even when the block is still clear. A copy would keep an input of -0.0, while -0.0 +
      // 0.0 gives 0.0, and sameSample tells the two apart.
      for (std::int32_t i = 0; i < count; ++i) m.samples[i] = in[i] + m.samples[i];
    }
    links[index]->MixInput(0, 0, 0);
    record.mixSamples(link_abi::fieldsOf(links[index]).samples, blockSamples);
  }

  // The model goes through routine and treatment before the module runs. When runRoutine is
  // entered, the model therefore already holds the finished block and perhaps a tampered channel
  // count. Without a routine the model's samples stay as mixed: neither muting nor the filter is
  // applied.
  void linkProcess(Reader& reader) {
    const int index = linkIndex(reader);
    ModelLink& m = models[index];
    if (m.blockDone) beginBlock(m, frameVariablesOfHost);
    m.blockDone = true;
    bool finiteBeforeTreatment = true;
    if (m.routine >= 0) {
      applyRoutine(slots[m.routine].config, m);
      // Looked at between the routine and treatBlock, because muting would clear a NaN or infinity
      // and the filter would already have taken it into its state.
      for (double sample : m.samples) finiteBeforeTreatment &= std::isfinite(sample);
      treatBlock(m);
    }
    if (m.next >= 0) handTo(index, m.next);

    // Tells runRoutine whose handover to check. Back at -1, a callback that arrives at another
    // time is recorded as a failure.
    processing = index;
    routineCalls = 0;
    links[index]->Process();
    processing = -1;
    record.expect(routineCalls == (m.routine >= 0 ? 1 : 0),
                  "Process calls the routine once");
    record.mixSamples(link_abi::fieldsOf(links[index]).samples, blockSamples);
    giveOut(index, link_abi::fieldsOf(links[index]).samples, blockSamples);
    if (m.routine < 0 || !m.filterOn) return;

    checkFilteredBlock(record, link_abi::fieldsOf(links[index]), m,
                       finiteBeforeTreatment);
  }

  void linkForwardOutput(Reader& reader) {
    const int index = linkIndex(reader);
    // With no next link the model does not change, and the call must leave the link's fields
    // alone.
    if (models[index].next >= 0) handTo(index, models[index].next);
    links[index]->ForwardOutput();
  }
  void linkNotifyA(Reader& reader) {
    link_abi::AudioLink* link = links[linkIndex(reader)];
    const std::int32_t a = reader.int32(), b = reader.int32();
    link->NotifyA(a, b);
  }
  void linkTestA(Reader& reader) { linkTest(reader, &link_abi::AudioLink::TestA); }
  void linkTestB(Reader& reader) { linkTest(reader, &link_abi::AudioLink::TestB); }
  void linkTestC(Reader& reader) { linkTest(reader, &link_abi::AudioLink::TestC); }
  template <typename Test>
  void linkTest(Reader& reader, Test test) {
    link_abi::AudioLink* link = links[linkIndex(reader)];
    const std::int32_t a = reader.int32(), b = reader.int32();
    record.expect(!(link->*test)(a, b), "link tests give false");
  }
  void linkNotifyB(Reader& reader) { links[linkIndex(reader)]->NotifyB(); }
  void linkNotifyC(Reader& reader) { links[linkIndex(reader)]->NotifyC(); }
  void linkAttachFrameCount(Reader& reader) {
    const int index = linkIndex(reader);
    const int variable = reader.byte() % frameVariables;
    ModelLink& m = models[index];
    // Attaching reads the variable at once, even in the middle of a block, and sets two channels
    // again. Samples and blockDone stay, so a RouteOutput straight after it copies the old samples
    // with the new count.
    m.frameVariable = variable;
    m.frames = clampFrames(frameVariablesOfHost[variable]);
    m.channels = 2;
    links[index]->AttachFrameCount(&frameVariablesOfHost[variable]);
  }

  void linkRouteOutput(Reader& reader) {
    const int index = linkIndex(reader);
    // The two extra choices both mean no target. With three links, 0 to 2 name a link, possibly
    // this one itself, and 3 and 4 ask for the copy into dest.
    const int choice = reader.byte() % (links.size() + 2);
    const std::int32_t second = reader.int32(), third = reader.int32();
    ModelLink& m = models[index];
    if (choice < int(links.size())) {
      double untouched[blockSamples];
      std::fill(untouched, untouched + blockSamples, sentinelSample);
      links[index]->RouteOutput(links[choice], second, third, untouched);
      for (double sample : untouched)
        record.expect(sample == sentinelSample,
                      "RouteOutput with a target wrote to dest");
      // Routing sets the target and nothing more in the model; the target's input changes when
      // Process or ForwardOutput hands the samples on.
      m.next = choice;
      record.mixInt(choice);
      return;
    }
    // A destination of exactly 512 doubles on the heap: a write past it is
    // the sanitizer's to see, a write past the block's samples is ours.
    std::fill(dest.get(), dest.get() + blockSamples, sentinelSample);
    links[index]->RouteOutput(nullptr, second, third, dest.get());
    checkCopyOut(record, dest.get(), m, sentinelSample);
    // The count follows what a routine left in the channel entry: 256 frames with 3 channels make
    // 768, cut to 512, and with -5 channels the count is 0 and nothing may be written.
    const std::int32_t count = blockSampleCount(m.frames, m.channels);
    record.mixInt(count);
    record.mixSamples(dest.get(), count);
    giveOut(index, dest.get(), count);
  }

  void linkGetStatus(Reader& reader) {
    const int index = linkIndex(reader);
    const std::int32_t start = reader.byte() % 3;
    // Room for exactly three more ids, at the end of a heap block.
    std::int32_t* items = statusItems.get() + (2 - start);
    for (std::int32_t i = 0; i < start + link_abi::statusCount; ++i) items[i] = -77;
    StatusList list{start, items};
    StatusList* returned = links[index]->GetStatus(&list);
    record.expect(returned == &list, "GetStatus returns the list it was given");
    const ModelLink& m = models[index];
    // Muted comes before the filter, and a link with both flags adds two ids. The id of the DC
    // offset status is not expected in either state. The filler -77 cannot pass for an id, as
    // those start at 1.
    std::int32_t expected[link_abi::statusCount], added = 0;
    if (m.muted) expected[added++] = statusIds[link_abi::mutedStatus];
    if (m.filterOn) expected[added++] = statusIds[link_abi::dcFilterStatus];
    record.expect(list.count == start + added, "GetStatus counts its ids");
    for (std::int32_t i = 0; i < start + link_abi::statusCount; ++i) {
      const std::int32_t want =
          i >= start && i < start + added ? expected[i - start] : -77;
      record.expect(items[i] == want, "GetStatus wrote other ids or other entries");
    }
    record.mixInt(list.count);
    for (std::int32_t i = 0; i < added; ++i) record.mixInt(expected[i]);
  }

  void linkSetCallback(Reader& reader) {
    const int index = linkIndex(reader);
    // One choice more than there are slots: 0 to 2 install that slot, 3 removes the callback.
    const int choice = reader.byte() % (routineSlots + 1);
    const std::int32_t ignored = reader.int32();
    models[index].routine = choice < routineSlots ? choice : -1;
    if (choice < routineSlots)
      links[index]->SetCallback(&slots[choice], ignored, &Player::routine);
    else
      links[index]->SetCallback(nullptr, ignored, nullptr);
  }

  // What the host does between calls.

  void hostSetFrameCount(Reader& reader) {
    const int variable = reader.byte() % frameVariables;
    // Changes the host's variable and no model, since a link takes the value when its next block
    // begins or when it is attached. Byte 6 stores INT_MAX, which clampFrames later turns into
    // 256; byte 217 stores 17.
    frameVariablesOfHost[variable] = frameCountOfByte(reader.byte());
  }
  void hostConfigureRoutine(Reader& reader) {
    // Changed in place, so a link that already uses this slot follows the new configuration at its
    // next Process without another SetCallback.
    RoutineConfig& config = slots[reader.byte() % routineSlots].config;
    config = readRoutineConfig(reader);
  }
  void hostHandInOwnBuffer(Reader& reader) {
    // The host's own block of exactly 512 doubles: a read past it is the
    // sanitizer's to see.
    const int index = linkIndex(reader);
    RoutineConfig fill;
    fill.pattern = reader.byte() % 20;
    fill.seed = reader.byte() + 7;
    // The buffer is shared: refilling it also changes the input of other links it was handed to.
    // Their models read the same memory through modelInput and so stay in agreement.
    fillPattern(fill, hostBuffer.get(), blockSamples);
    link_abi::fieldsOf(links[index]).input = hostBuffer.get();
    models[index].inputKind = ModelLink::InputKind::hostBuffer;
  }

  // The host's side of a routine, while Process runs.
  void runRoutine(RoutineSlot& slot, BlockDescriptor* block) {
    ++routineCalls;
    if (processing < 0) return record.fail("a routine ran outside Process");
    checkHandover(record, link_abi::fieldsOf(links[processing]), models[processing],
                  block);
    // The writes below go through the descriptor, so they wait until the handover has passed its
    // checks.
    if (!record.ok()) return;

    const RoutineConfig& config = slot.config;
    double* samples = block->buffers[0];
    switch (config.kind) {
      case RoutineKind::leaveAsIs:
        break;
      case RoutineKind::writeWholeBlock:
        fillPattern(config, samples, blockSamples);
        break;
      default:
        // Has to come to the same number of samples as applyRoutine writes in the model, frames
        // times 2.
        fillPattern(config, samples, block->frames * block->channelCounts[0]);
        break;
    }
    switch (config.kind) {
      case RoutineKind::tamperChannels:
        block->channelCounts[0] = config.channelTamper;
        break;
      // The model ignores these writes, so the link must finish the block and reach its next one
      // without relying on what is left in the descriptor.
      case RoutineKind::tamperDescriptor:
        block->frames = INT_MAX;
        block->buffers = nullptr;
        block->channelCounts = nullptr;
        block->bufferCount = -1;
        break;
      case RoutineKind::dropBuffer:
        block->buffers[0] = nullptr;
        break;
      case RoutineKind::tamperEverything:
        // The entries are changed through the descriptor's pointers, so buffers[0] is cleared
        // before buffers itself is. Of these changes the model follows the channel count alone.
        block->channelCounts[0] = config.channelTamper;
        block->buffers[0] = nullptr;
        block->frames = INT_MAX;
        block->buffers = nullptr;
        block->bufferCount = INT_MIN;
        break;
      default:
        break;
    }
  }

  // The samples are the link's own or those of dest, and later steps overwrite both, so a receiver
  // has to copy what it wants to keep.
  void giveOut(int index, const double* samples, int count) {
    if (!options.output) return;
    OutputBlock block;
    block.step = record.result.steps;
    block.operation = record.operationName;
    block.link = index;
    block.samples = samples;
    block.count = count;
    options.output(block);
  }

  // Every field a host can see, against the model.
  void checkLink(int index) {
    const ModelLink& m = models[index];
    LinkExpectation expected;
    expected.next = m.next >= 0 ? links[m.next] : nullptr;
    expected.frameSource =
        m.frameVariable >= 0 ? &frameVariablesOfHost[m.frameVariable] : nullptr;
    if (m.routine >= 0) {
      expected.callback = &Player::routine;
      expected.callbackContext = &slots[m.routine];
    }
    // The field must hold the address of the source link's real samples. For a link input
    // modelInput gives the model's array instead, which is right for predicting values but is a
    // different address.
    expected.input = m.inputKind == ModelLink::InputKind::link
                         ? link_abi::fieldsOf(links[m.inputLink]).samples
                         : modelInput(m);
    ::checkLink(record, index, link_abi::fieldsOf(links[index]), m, expected);
  }

  void checkLinks() {
    for (int i = 0; i < int(links.size()) && record.ok(); ++i) checkLink(i);
  }

  LinkHandlerFactory factory;
  PlayOptions options;
  PlayRecord record;
  link_abi::LinkHandler* handlers[2] = {nullptr, nullptr};
  // Entry i belongs to models[i]. The models are an array of fixed size, so createLink keeps this
  // list to maxLinks.
  std::vector<link_abi::AudioLink*> links;
  ModelLink models[maxLinks];
  RoutineSlot slots[routineSlots];
  // Links keep the addresses of these entries, and checkLink compares them.
  std::int32_t frameVariablesOfHost[frameVariables] = {link_abi::maxFrames, 128};
  std::unique_ptr<double[]> hostBuffer;
  std::int32_t statusIds[link_abi::statusCount] = {};
  std::vector<std::string> messages;
  int processing = -1;
  int routineCalls = 0;
  int touched[2] = {-1, -1};
  bool registeredAnew = false;
  std::string firstVersionText;
  bool versionTextSeen = false;
  std::unique_ptr<double[]> dest{new double[blockSamples]};
  // Five entries: up to two ids already present and three new ones.
  std::unique_ptr<std::int32_t[]> statusItems{new std::int32_t[5]};
};

}  // namespace

// Each input gets its own Player, so models, slots and buffers start afresh. What carries over is
// the module's own state and the flag in setUp that says the statuses are registered.
PlayResult playOperations(LinkHandlerFactory factory, const std::uint8_t* data,
                          std::size_t size, const PlayOptions& options) {
  Reader reader(data, size);
  Player player(factory, options);
  return player.play(reader);
}
