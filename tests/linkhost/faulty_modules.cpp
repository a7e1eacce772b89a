// Modules that fail in the ways a host must survive, one per build of this
// file (FAULT names the way):
//   null_factory   the factory exists and returns no handler;
//   no_factory     a module that exports something else;
//   crashing_link  the handler works, and each link's Process faults on its
//                  third block;
//   hanging_link   the same, but Process never returns from its third block
//                  (off Windows it first leaves a file "stuck-in-the-module"
//                  in the working directory, so a test knows it is there);
//   slow_link      the same, but every Process takes 20 ms, so a render of
//                  the demo lasts seconds whatever the machine;
//   hanging_factory  the factory never returns.
#include <cstdint>

#include "contract/link_type_abi.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#ifdef _WIN32
#define ZELM_MODULE_EXPORT extern "C" __declspec(dllexport)
#else
#define ZELM_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#if FAULT_null_factory

ZELM_MODULE_EXPORT void* CreateZelmLinkHandler() { return nullptr; }

#elif FAULT_no_factory

ZELM_MODULE_EXPORT int SomethingElse() { return 0; }

#elif FAULT_hanging_factory

ZELM_MODULE_EXPORT void* CreateZelmLinkHandler() {
#ifdef _WIN32
  for (;;) Sleep(INFINITE);
#else
  for (;;) pause();
#endif
}

#elif FAULT_crashing_link || FAULT_hanging_link || FAULT_slow_link

namespace {

// What Process does at the given block, counted from 1.
void misbehaveAt(int block) {
#if FAULT_crashing_link
  static int* volatile null = nullptr;
  if (block == 3) *null = 1;
#elif FAULT_hanging_link
  if (block != 3) return;
#ifdef _WIN32
  for (;;) Sleep(INFINITE);
#else
  close(open("stuck-in-the-module", O_WRONLY | O_CREAT, 0644));
  for (;;) pause();
#endif
#else
  static_cast<void>(block);
#ifdef _WIN32
  Sleep(20);
#else
  usleep(20000);
#endif
#endif
}

// The two tables as a host calls them, declared here on their own so the
// module needs nothing of the real one.
class FaultyLink {
 public:
  virtual std::int32_t QueryA() { return 0; }
  virtual void MixInput(std::int32_t, std::int32_t, std::int32_t) {}
  virtual void Process() {
    misbehaveAt(++blocks);
    if (next != nullptr) next->input = samples;
  }
  virtual void ForwardOutput() {}
  virtual void NotifyA(std::int32_t, std::int32_t) {}
  virtual bool TestA(std::int32_t, std::int32_t) { return false; }
  virtual bool TestB(std::int32_t, std::int32_t) { return false; }
  virtual bool TestC(std::int32_t, std::int32_t) { return false; }
  virtual void NotifyB() {}
  virtual void NotifyC() {}
  virtual void AttachFrameCount(std::int32_t* frameCount) { frames = frameCount; }
  virtual void RouteOutput(FaultyLink* target, std::int32_t, std::int32_t, double* dest) {
    if (target != nullptr) {
      next = target;
      return;
    }
    for (std::int32_t i = 0; i < *frames * 2; ++i) dest[i] = 0.0;
  }
  virtual StatusList* GetStatus(StatusList* list) { return list; }
  virtual void SetCallback(void*, std::int32_t, BlockCallback) {}

 private:
  FaultyLink* next = nullptr;
  std::int32_t* frames = nullptr;
  double* input = nullptr;
  double samples[link_abi::blockSamples] = {};
  int blocks = 0;
};

class FaultyHandler {
 public:
  virtual void Initialize(HostServices*) {}
  virtual std::int32_t QueryA() { return 0; }
  virtual void GetTypeName(char* dest) {
    const char name[] = "audio";
    for (char c : name) *dest++ = c;
  }
  virtual HBITMAP GetInputBitmap() { return nullptr; }
  virtual HBITMAP GetOutputBitmap() { return nullptr; }
  virtual COLORREF GetLinkColour() { return 0; }
  // From a pool: a host never releases a link, and a leak checker is not to
  // blame the host for that.
  virtual FaultyLink* CreateLink() {
    static FaultyLink links[16];
    static int used = 0;
    return used < 16 ? &links[used++] : nullptr;
  }
  virtual void NotifyA() {}
  virtual void NotifyB() {}
  virtual std::int32_t QueryB() { return 8; }
  virtual std::int32_t* FillA(std::int32_t* out) { return out; }
  virtual void NotifyC(std::int32_t, std::int32_t, std::int32_t, std::int32_t) {}
  virtual void NotifyD(std::int32_t, std::int32_t, std::int32_t, std::int32_t) {}
  virtual void NotifyE(std::int32_t, std::int32_t, std::int32_t) {}
  virtual std::int32_t GetHandlerMenuCount(void*) { return 0; }
  virtual void GetHandlerMenuText(void*, std::int32_t, char*) {}
  virtual void RunHandlerMenuItem(std::int32_t*, std::int32_t) {}
  virtual std::int32_t GetLinkMenuCount(FaultyLink*) { return 0; }
  virtual void GetLinkMenuText(FaultyLink*, std::int32_t, char*) {}
  virtual void RunLinkMenuItem(FaultyLink*, std::int32_t) {}
  virtual bool TestA() { return true; }
  virtual bool TestB() { return false; }
  virtual bool TestC() { return false; }
  virtual const char* GetVersionText() { return "faulty"; }
};

}  // namespace

ZELM_MODULE_EXPORT void* CreateZelmLinkHandler() { return new FaultyHandler; }

#else
#error "FAULT names the way this module fails"
#endif
