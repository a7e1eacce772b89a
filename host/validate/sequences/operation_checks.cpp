/*
 * Holds a real link against the model of it that a played sequence keeps, and records the first
 * difference with the step it came at. The check functions compare fields, handed-over descriptor,
 * filter state and copied samples, and report through a PlayRecord. The same record can gather a
 * digest of the bytes it is given, in order. The functions at the end give the menu texts to
 * expect, with a null pointer for an index that has none.
 */
#include "host/validate/sequences/operation_checks.h"

#include <cstdio>
#include <cstring>

PlayRecord::PlayRecord(bool digesting) : digesting(digesting) {
  // The starting value of 64-bit FNV-1a. From 0 instead, leading zero bytes would leave the digest
  // unchanged.
  result.digest = 0xCBF29CE484222325ull;
}

void PlayRecord::fail(const std::string& what) {
  // Only the first failure is kept, so later differences that follow from it cannot overwrite its
  // step and text.
  if (!result.ok) return;
  result.ok = false;
  // While the record is still setting up, no operation is to blame, so failedStep keeps the value
  // it had.
  if (std::strcmp(operationName, "setting up") != 0)
    result.failedStep = long(result.steps);
  char where[80];
  // An overlong operation name is cut to fit the array; `what` is appended as a string and stays
  // whole.
  std::snprintf(where, sizeof where, "step %zu (%s): ", result.steps, operationName);
  result.failure = where + what;
}

void PlayRecord::mix(const void* bytes, std::size_t count) {
  if (!digesting) return;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  for (std::size_t i = 0; i < count; ++i) {
    // Exclusive-or before multiplying is the FNV-1a order; the other way round gives different
    // digests.
    result.digest ^= p[i];
    result.digest *= 0x100000001B3ull;
  }
}

void PlayRecord::mixSamples(const double* samples, int count) {
  if (!digesting) return;
  for (int i = 0; i < count; ++i) {
    // NaNs can differ in sign and payload bits. All are mixed in as one pattern, so such a
    // difference does not change the digest, while 0.0 and -0.0 still count as different.
    const double canonical = std::isnan(samples[i]) ? NAN : samples[i];
    mix(&canonical, sizeof canonical);
  }
}

void checkLink(PlayRecord& record, int index, const link_abi::AudioLinkFields& link,
               const ModelLink& m, const LinkExpectation& expected) {
  record.expect(link.next == expected.next, "next differs");
  record.expect(link.frameSource == expected.frameSource, "frameSource differs");
  record.expect(link.frames == m.frames, "frames differs");
  record.expect(link.channelCounts[0] == m.channels, "channel entry 0 differs");
  record.expect(link.blockDone == m.blockDone, "blockDone differs");
  record.expect(link.muted.load(std::memory_order_acquire) == m.muted &&
                    link.filterOn.load(std::memory_order_acquire) == m.filterOn,
                "a switch differs");
  record.expect(!link.dcOffset, "nothing sets the DC-offset warning");
  // With no callback expected, the context is not compared.
  record.expect(expected.callback != nullptr
                    ? link.callback == expected.callback &&
                          link.callbackContext == expected.callbackContext
                    : link.callback == nullptr,
                "the callback differs");
  // While the model has no input, the link's input field is left unchecked.
  if (m.inputKind != ModelLink::InputKind::none)
    record.expect(link.input == expected.input, "input differs");
  // Entry 0 is in use: its channel count is compared above, and its buffer pointer in
  // checkHandover.
  for (int i = 1; i < link_abi::AudioLinkFields::tableEntries; ++i)
    record.expect(link.channelCounts[i] == 0 && link.bufferPointers[i] == nullptr,
                  "an unused table entry was written");
  // Equal bytes settle the common case quickly. Differing bytes are not yet a failure: sameSample
  // decides for each sample, and the loop may end without finding one.
  if (std::memcmp(link.samples, m.samples, sizeof m.samples) == 0) return;
  for (int i = 0; i < link_abi::blockSamples; ++i) {
    if (!sameSample(link.samples[i], m.samples[i])) {
      char text[120];
      // 17 significant digits tell any two different finite doubles apart.
      std::snprintf(text, sizeof text, "link %d sample %d: %.17g, expected %.17g", index,
                    i, link.samples[i], m.samples[i]);
      return record.fail(text);
    }
  }
}

void checkHandover(PlayRecord& record, const link_abi::AudioLinkFields& link,
                   const ModelLink& m, const BlockDescriptor* block) {
  record.expect(block == &link.descriptor, "the routine is handed the link's descriptor");
  record.expect(block->buffers == link.bufferPointers && block->bufferCount == 1 &&
                    block->channelCounts == link.channelCounts,
                "the descriptor names the link's tables and one buffer");
  record.expect(link.bufferPointers[0] == link.samples, "buffer 0 is the link's samples");
  // Compared with a fixed 2, not with m.channels as in checkLink.
  record.expect(link.channelCounts[0] == 2, "the routine is handed 2 channels");
  record.expect(block->frames == m.frames,
                "the routine is handed the block's frame count");
}

void checkFilteredBlock(PlayRecord& record, const link_abi::AudioLinkFields& link,
                        const ModelLink& m, bool finiteBeforeTreatment) {
  // A block that already held a non-finite sample may keep it; the filter state below must be
  // finite in either case.
  if (finiteBeforeTreatment)
    for (double sample : link.samples)
      record.expect(std::isfinite(sample),
                    "a finite block came out with a non-finite sample");
  for (int channel = 0; channel < link_abi::AudioLinkFields::tableEntries; ++channel) {
    const double in = link.filterIn[channel], out = link.filterOut[channel];
    // The recurrence is compared last, so a NaN or subnormal state is reported as such and not as
    // a mere mismatch.
    record.expect(std::isfinite(in) && std::isfinite(out),
                  "the filter left a non-finite state");
    record.expect(!isSubnormal(in) && !isSubnormal(out),
                  "the filter left a subnormal state");
    record.expect(sameSample(in, m.filter.previousInput[channel]) &&
                      sameSample(out, m.filter.previousOutput[channel]),
                  "the filter state differs from the recurrence");
  }
}

void checkCopyOut(PlayRecord& record, const double* dest, const ModelLink& m,
                  double sentinel) {
  // The caller must fill all blockSamples entries of `dest` with `sentinel` before the copy. With
  // a count of 4, entries 0 to 3 must match the model and the rest must still hold the sentinel,
  // which cannot be NaN because == compares it.
  const std::int32_t count = blockSampleCount(m.frames, m.channels);
  for (std::int32_t i = 0; i < link_abi::blockSamples; ++i) {
    if (i < count) {
      record.expect(sameSample(dest[i], m.samples[i]),
                    "RouteOutput copied other samples");
    } else {
      record.expect(dest[i] == sentinel, "RouteOutput wrote past the block");
    }
  }
}

const char* expectedHandlerMenuText(std::int32_t index) {
  if (index == setPropertiesItem) return "Set Properties...";
  if (index == signalAnalysisItem) return "Signal Analysis...";
  return nullptr;
}

const char* expectedLinkMenuText(const ModelLink& m, std::int32_t index) {
  // The text names what choosing the item would do, not the present state: a muted link offers
  // "Unmute Audio". The model must therefore be at the state in which the menu was asked for.
  if (index == muteItem) return m.muted ? "Unmute Audio" : "Mute Audio";
  if (index == dcFilterItem) return m.filterOn ? "Unapply DC Filter" : "Apply DC Filter";
  return nullptr;
}

const char* expectedHandlerMenuMessage(std::int32_t index, std::int32_t counter,
                                       char* buffer, std::size_t size) {
  // Only this item uses the buffer and the counter: 7 gives "Selected: Selected this item 7
  // times". The result then points into `buffer`, which must outlive its use; the other text is a
  // literal.
  if (index == setPropertiesItem) {
    std::snprintf(buffer, size, "Selected: Selected this item %d times", int(counter));
    return buffer;
  }
  if (index == signalAnalysisItem) return "Selected: Selected Signal Analysis";
  return nullptr;
}
