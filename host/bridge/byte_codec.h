// Little-endian fields in a byte buffer, for the messages between linkhost
// and the Windows helper. Both ends run on x86, so doubles travel as their
// own eight bytes, bit for bit.
#ifndef ZELM_HOST_BRIDGE_BYTE_CODEC_H
#define ZELM_HOST_BRIDGE_BYTE_CODEC_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class ByteWriter {
 public:
  void u32(std::uint32_t value) { put(&value, sizeof value); }
  void i32(std::int32_t value) { put(&value, sizeof value); }
  void text(const std::string& value) {
    u32(static_cast<std::uint32_t>(value.size()));
    put(value.data(), value.size());
  }
  void put(const void* data, std::size_t size) {
    const auto* first = static_cast<const unsigned char*>(data);
    bytes.insert(bytes.end(), first, first + size);
  }
  const std::vector<unsigned char>& data() const { return bytes; }

 private:
  std::vector<unsigned char> bytes;
};

// Reads fields until the bytes run out; from then on every read fails.
class ByteReader {
 public:
  ByteReader(const unsigned char* data, std::size_t size) : data(data), size(size) {}
  bool u32(std::uint32_t& value) { return take(&value, sizeof value); }
  bool i32(std::int32_t& value) { return take(&value, sizeof value); }
  bool text(std::string& value) {
    std::uint32_t length = 0;
    if (!u32(length) || length > size - position) return false;
    value.assign(reinterpret_cast<const char*>(data + position), length);
    position += length;
    return true;
  }
  bool take(void* out, std::size_t count) {
    if (count > size - position) return false;
    std::memcpy(out, data + position, count);
    position += count;
    return true;
  }
  bool atEnd() const { return position == size; }

 private:
  const unsigned char* data;
  std::size_t size;
  std::size_t position = 0;
};

#endif
