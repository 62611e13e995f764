/*
 * Writes and reads a binary stream in which numbers are big-endian and a big number is preceded by
 * a four-byte count. The encoder builds each number in a scratch array and appends it to its
 * output; the decoder pulls bytes from a Reader through ReadFull and checks a count against its
 * limit before the bytes it promises are read. Failures come back as values, and ReadFull marks
 * only an end met before the first byte with the kind that IsEOF looks for.
 */
#include "wire/marshal.hpp"

#include <algorithm>
#include <cstring>

namespace wire {
namespace {

// The one kind of this library's errors that callers act on: a read that found no byte.
const std::error_code& endOfInput() {
  static const common::ErrorKinds kinds("wire input");
  // An error_code refers to its category by address, so the category has to outlive every copy of
  // this code.
  static const std::error_code kind(1, kinds);
  return kind;
}

}  // namespace

// Lays the magnitude out as eight big-endian bytes and leaves the trimming to FromMagnitude: -300
// ends up as the bytes 01 2C with the negative flag set.
BigInt BigInt::FromInt64(std::int64_t value) {
  // Magnitude of the most negative value does not fit a signed 64-bit number.
  std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::array<std::uint8_t, 8> bytes{};
  for (int i = 7; i >= 0; --i, magnitude >>= 8) bytes[i] = static_cast<std::uint8_t>(magnitude);
  return FromMagnitude(bytes, value < 0);
}

// Leading zero bytes are dropped, so a value has one representation; empty or all-zero input
// becomes zero, with no bytes at all.
BigInt BigInt::FromMagnitude(std::span<const std::uint8_t> bigEndian, bool negative) {
  auto first = std::find_if(bigEndian.begin(), bigEndian.end(), [](std::uint8_t b) { return b != 0; });
  BigInt result;
  result.magnitude.assign(first, bigEndian.end());
  result.negative = negative && !result.magnitude.empty();  // there is no negative zero
  return result;
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Int8: return "int8";
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Uint: return "uint";
    case Kind::Uint8: return "uint8";
    case Kind::Uint16: return "uint16";
    case Kind::Uint32: return "uint32";
    case Kind::Uint64: return "uint64";
    case Kind::Uintptr: return "uintptr";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::Complex64: return "complex64";
    case Kind::Complex128: return "complex128";
    case Kind::Array: return "array";
    case Kind::Chan: return "chan";
    case Kind::Func: return "func";
    case Kind::Interface: return "interface";
    case Kind::Map: return "map";
    case Kind::Ptr: return "ptr";
    case Kind::Slice: return "slice";
    case Kind::String: return "string";
    case Kind::Struct: return "struct";
    case Kind::UnsafePointer: return "unsafe.Pointer";
  }
  return "invalid";
}

bool IsEOF(const common::Error& error) { return error.kind == endOfInput(); }

common::Result<std::size_t> BytesReader::Read(std::span<std::uint8_t> into) {
  std::size_t n = std::min(into.size(), rest_.size());
  // memcpy requires valid pointers even for a length of zero, and an empty span may hold null.
  if (n != 0) std::memcpy(into.data(), rest_.data(), n);
  rest_.remove_prefix(n);
  return n;
}

// Loops because a reader may deliver less than asked, and takes a read of zero bytes as the end.
// For a four-byte buffer, a source with no bytes gives EOF and one with two bytes gives unexpected
// EOF. An empty buffer succeeds without touching the reader.
common::Result<void> ReadFull(Reader& reader, std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto n = reader.Read(buffer.subspan(got));
    if (!n) return n.error();
    if (*n == 0 && got == 0) return common::Error{std::string(kEOF), endOfInput()};
    if (*n == 0) return common::Error{std::string(kUnexpectedEOF)};
    got += *n;
  }
  return {};
}

common::Result<std::uint64_t> ReadUint(Reader& reader, std::span<std::uint8_t> buffer) {
  if (auto r = ReadFull(reader, buffer); !r) return r.error();
  std::uint64_t value = 0;
  for (std::uint8_t b : buffer) value = (value << 8) | b;
  return value;
}

// There is no sign extension: four bytes FF FF FF FF give 4294967295, which turns into -1 only
// when cast to a 32-bit type.
common::Result<std::int64_t> ReadInt(Reader& reader, std::span<std::uint8_t> buffer) {
  auto value = ReadUint(reader, buffer);
  if (!value) return value.error();
  return static_cast<std::int64_t>(*value);
}

namespace detail {

common::Error marshalNotImplemented(Kind kind) {
  return common::fail("Marshal: value {} not implemented yet", KindName(kind));
}

common::Error unmarshalNotImplemented(Kind kind) {
  return common::fail("Unmarshal: value {} not implemented yet", KindName(kind));
}

// Fills the scratch array from its last byte backwards, so 300 at width 4 goes out as 00 00 01 2C.
// Higher bytes that do not fit the width are dropped.
void Encoder::WriteUint(std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    scratch_[width - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  out_.append(reinterpret_cast<const char*>(scratch_.data()), width);
}

void Encoder::WriteBigInt(const BigInt* value) {
  // A null reference travels as zero so that the stream stays decodable.
  static const BigInt zero;
  const BigInt& v = value ? *value : zero;
  auto first = std::find_if(v.magnitude.begin(), v.magnitude.end(), [](std::uint8_t b) { return b != 0; });
  std::size_t size = static_cast<std::size_t>(v.magnitude.end() - first);
  bool guard = size != 0 && (*first & 0x80) != 0;  // keeps the number from reading as negative
  // The count includes the guard byte: 128 is written as 00 00 00 02 00 80, but 127 as 00 00 00 01
  // 7F. Zero is a count of 0 and nothing after it.
  WriteUint(size + (guard ? 1 : 0), 4);
  if (guard) WriteUint(0, 1);
  out_.append(reinterpret_cast<const char*>(v.magnitude.data()) + (v.magnitude.size() - size), size);
}

common::Result<std::uint64_t> Decoder::ReadUint(std::size_t width) {
  return wire::ReadUint(reader_, std::span(scratch_.data(), width));
}

common::Result<std::int64_t> Decoder::ReadInt(std::size_t width) {
  return wire::ReadInt(reader_, std::span(scratch_.data(), width));
}

common::Result<std::uint64_t> Decoder::ReadCount() {
  auto count = ReadUint(4);
  if (!count) return count;
  // The limit is exclusive: a count equal to it is refused too.
  if (*count >= limit_) return common::Error{std::string(kTruncatedInput)};
  return count;
}

template <class Buffer>
common::Result<void> Decoder::readInto(std::uint64_t count, Buffer& out) {
  // Read in bounded chunks: the count comes from the input and may promise more bytes
  // than the source holds.
  constexpr std::uint64_t kChunk = 64 * 1024;
  out.clear();
  while (out.size() < count) {
    std::size_t before = out.size();
    // A count of 150000 is read as 65536, 65536 and 18928 bytes.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count - before, kChunk));
    out.resize(before + n);
    auto r = ReadFull(reader_, std::span(reinterpret_cast<std::uint8_t*>(out.data()) + before, n));
    if (!r) {
      // ReadFull sees one chunk at a time, so an end that falls exactly between chunks looks to it
      // like a plain EOF. Bytes of this value have already arrived, so it must be reported as a
      // cut.
      if (before != 0 && IsEOF(r.error())) return common::Error{std::string(kUnexpectedEOF)};
      return r;
    }
  }
  return {};
}

common::Result<void> Decoder::ReadBytes(std::uint64_t count, std::string& out) { return readInto(count, out); }

common::Result<void> Decoder::ReadBytes(std::uint64_t count, std::vector<std::uint8_t>& out) {
  return readInto(count, out);
}

common::Result<void> Decoder::ReadBytes(std::uint64_t count, secret::Bytes& out) { return readInto(count, out); }

common::Result<std::unique_ptr<BigInt>> Decoder::ReadBigInt() {
  // Bounded by the input limit like every other count.
  auto count = ReadCount();
  if (!count) return count.error();
  std::vector<std::uint8_t> bytes;
  if (auto r = ReadBytes(*count, bytes); !r) return r.error();
  // FromMagnitude also strips the guard byte, so 00 80 comes back as 128.
  return std::make_unique<BigInt>(BigInt::FromMagnitude(bytes));
}

}  // namespace detail
}  // namespace wire
