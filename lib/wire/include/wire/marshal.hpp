#pragma once
// Binary record encoding: the SSH data types (boolean, uint32, uint64, string, mpint)
// extended with lists, nested records and per-field options. No names, tags or headers
// travel on the wire; a record is its fields in table order.
//
// A record type publishes its fields through a static member function:
//
//   struct Reply {
//     std::uint32_t Version = 0;
//     std::string ID;
//     static constexpr auto fieldTable() {
//       return std::tuple{wire::field(&Reply::Version), wire::field(&Reply::ID)};
//     }
//   };
//
// The kind of each field follows from its C++ type (see kindOf). Kinds the encoding does
// not support still compile, so that any record can be declared; encoding or decoding
// such a field fails at run time with "Marshal: value <kind> not implemented yet".
// A secret::Bytes field is a string on the wire; it is decoded straight into its own
// storage, so that a password never passes through an ordinary string.

#include <any>
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "secret/bytes.hpp"

namespace wire {

// ---- Value types of their own kind --------------------------------------------------

// Native-width integers: 64-bit in memory, only their low 32 bits travel.
struct Int {
  std::int64_t value = 0;
  bool operator==(const Int&) const = default;
};
struct Uint {
  std::uint64_t value = 0;
  bool operator==(const Uint&) const = default;
};
// An address-sized integer; the encoding refuses it.
struct Uintptr {
  std::uintptr_t value = 0;
  bool operator==(const Uintptr&) const = default;
};

// Arbitrary-precision integer: a sign and a big-endian magnitude without leading zeros.
// Only the magnitude travels; fields hold it by reference (std::unique_ptr<BigInt>).
struct BigInt {
  bool negative = false;
  std::vector<std::uint8_t> magnitude;

  static BigInt FromInt64(std::int64_t value);
  static BigInt FromMagnitude(std::span<const std::uint8_t> bigEndian, bool negative = false);
  bool operator==(const BigInt&) const = default;
};

// ---- Field table ---------------------------------------------------------------------

enum class Option { none, ignore, ignoreUnmarshall, optionalUnmarshall };

enum class Kind {
  Bool, Int, Int8, Int16, Int32, Int64, Uint, Uint8, Uint16, Uint32, Uint64, Uintptr,
  Float32, Float64, Complex64, Complex128, Array, Chan, Func, Interface, Map, Ptr, Slice,
  String, Struct, UnsafePointer,
};

std::string_view KindName(Kind kind);

template <class T>
concept Record = requires { T::fieldTable(); };

namespace detail {
template <class T, template <class...> class Template>
inline constexpr bool isInstance = false;
template <class... A, template <class...> class Template>
inline constexpr bool isInstance<Template<A...>, Template> = true;

template <class T>
inline constexpr bool isStdArray = false;
template <class T, std::size_t N>
inline constexpr bool isStdArray<std::array<T, N>> = true;

template <class T>
inline constexpr bool dependentFalse = false;
}  // namespace detail

template <class T>
constexpr Kind kindOf() {
  using detail::isInstance;
  if constexpr (std::is_same_v<T, bool>) return Kind::Bool;
  else if constexpr (std::is_same_v<T, Int>) return Kind::Int;
  else if constexpr (std::is_same_v<T, Uint>) return Kind::Uint;
  else if constexpr (std::is_same_v<T, Uintptr>) return Kind::Uintptr;
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) == 1) return Kind::Int8;
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) == 2) return Kind::Int16;
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) == 4) return Kind::Int32;
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) == 8) return Kind::Int64;
  else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) == 1) return Kind::Uint8;
  else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) == 2) return Kind::Uint16;
  else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) == 4) return Kind::Uint32;
  else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) == 8) return Kind::Uint64;
  else if constexpr (std::is_same_v<T, float>) return Kind::Float32;
  else if constexpr (std::is_floating_point_v<T>) return Kind::Float64;
  else if constexpr (std::is_same_v<T, std::complex<float>>) return Kind::Complex64;
  else if constexpr (isInstance<T, std::complex>) return Kind::Complex128;
  else if constexpr (std::is_array_v<T> || detail::isStdArray<T>) return Kind::Array;
  else if constexpr (isInstance<T, std::queue>) return Kind::Chan;
  else if constexpr (isInstance<T, std::function> || std::is_function_v<std::remove_pointer_t<T>>) return Kind::Func;
  else if constexpr (std::is_same_v<T, std::any>) return Kind::Interface;
  else if constexpr (isInstance<T, std::map> || isInstance<T, std::unordered_map> || isInstance<T, std::multimap>) return Kind::Map;
  else if constexpr (isInstance<T, std::unique_ptr> || isInstance<T, std::shared_ptr>) return Kind::Ptr;
  else if constexpr (isInstance<T, std::vector>) return Kind::Slice;
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, secret::Bytes>) return Kind::String;
  else if constexpr (Record<T>) return Kind::Struct;
  else if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) return Kind::UnsafePointer;
  else static_assert(detail::dependentFalse<T>, "type has no record encoding kind");
}

// One entry of a record's field table.
template <class R, class T>
struct Field {
  using RecordType = R;
  using ValueType = T;
  static constexpr Kind kind = kindOf<T>();

  T R::*member;
  Option option = Option::none;
  // Non-empty: the field is handled only when the caller's condition answers true.
  std::string_view condition = {};
};

template <class R, class T>
constexpr Field<R, T> field(T R::*member, Option option = Option::none, std::string_view condition = {}) {
  return Field<R, T>{member, option, condition};
}

template <class R, class T>
constexpr Field<R, T> field(T R::*member, std::string_view condition) {
  return Field<R, T>{member, Option::none, condition};
}

// ---- Condition -----------------------------------------------------------------------

// A record handed to a condition: callers recover their own record type with As<T>().
class RecordRef {
 public:
  template <Record T>
  explicit RecordRef(const T& record) : record_(&record), tag_(&typeTag<T>) {}

  template <Record T>
  const T* As() const {
    return tag_ == &typeTag<T> ? static_cast<const T*>(record_) : nullptr;
  }

 private:
  // One distinct address per record type; identifies the type without RTTI.
  template <class T>
  static constexpr char typeTag = 0;

  const void* record_;
  const void* tag_;
};

using Condition = std::function<bool(const RecordRef& record, std::string_view name)>;

// ---- Byte sources --------------------------------------------------------------------

inline constexpr std::string_view kEOF = "EOF";
inline constexpr std::string_view kUnexpectedEOF = "unexpected EOF";
inline constexpr std::string_view kTruncatedInput = "Truncated input";

// True for the plain end-of-input error: a read that found no byte at all.
bool IsEOF(const common::Error& error);

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to into.size() bytes; 0 means the source is exhausted.
  virtual common::Result<std::size_t> Read(std::span<std::uint8_t> into) = 0;
};

// A reader over bytes held in memory; the bytes must outlive it.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::string_view bytes) : rest_(bytes) {}
  explicit BytesReader(std::string&&) = delete;  // would view a temporary
  common::Result<std::size_t> Read(std::span<std::uint8_t> into) override;

 private:
  std::string_view rest_;
};

// Fills the whole buffer: "EOF" when no byte was left, "unexpected EOF" when some were.
common::Result<void> ReadFull(Reader& reader, std::span<std::uint8_t> buffer);

// Fill the buffer (1, 2, 4 or 8 bytes) and return it as a big-endian unsigned number;
// ReadInt returns the same number in a signed type, without sign extension.
common::Result<std::int64_t> ReadInt(Reader& reader, std::span<std::uint8_t> buffer);
common::Result<std::uint64_t> ReadUint(Reader& reader, std::span<std::uint8_t> buffer);

// ---- Encoder and decoder -------------------------------------------------------------

namespace detail {

common::Error marshalNotImplemented(Kind kind);
common::Error unmarshalNotImplemented(Kind kind);

class Encoder {
 public:
  explicit Encoder(const Condition* condition) : condition_(condition) {}

  void WriteUint(std::uint64_t value, std::size_t width);
  void WriteBytes(std::string_view bytes) { out_.append(bytes); }
  void WriteBigInt(const BigInt* value);
  const Condition* condition() const { return condition_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
  std::array<std::uint8_t, 128> scratch_{};
  const Condition* condition_;
};

class Decoder {
 public:
  Decoder(Reader& reader, std::uint64_t limit, const Condition* condition)
      : reader_(reader), limit_(limit), condition_(condition) {}

  common::Result<std::uint64_t> ReadUint(std::size_t width);
  common::Result<std::int64_t> ReadInt(std::size_t width);
  // A 4-byte count that must be below the input limit.
  common::Result<std::uint64_t> ReadCount();
  // Exactly count bytes; memory grows with the bytes actually present, not with count.
  common::Result<void> ReadBytes(std::uint64_t count, std::string& out);
  common::Result<void> ReadBytes(std::uint64_t count, std::vector<std::uint8_t>& out);
  common::Result<void> ReadBytes(std::uint64_t count, secret::Bytes& out);
  common::Result<std::unique_ptr<BigInt>> ReadBigInt();
  const Condition* condition() const { return condition_; }

 private:
  template <class Buffer>
  common::Result<void> readInto(std::uint64_t count, Buffer& out);

  Reader& reader_;
  std::uint64_t limit_;
  const Condition* condition_;
  std::array<std::uint8_t, 128> scratch_{};
};

template <class T>
common::Result<void> encode(Encoder& enc, const T& value);
template <class T>
common::Result<void> decode(Decoder& dec, T& value);

template <class R>
bool conditionAllows(const Condition* condition, const R& record, std::string_view name) {
  if (condition == nullptr || !*condition || name.empty()) return true;
  return (*condition)(RecordRef(record), name);
}

template <Record R>
common::Result<void> encodeRecord(Encoder& enc, const R& record) {
  common::Result<void> result;
  std::apply(
      [&](const auto&... fields) {
        auto one = [&](const auto& f) {
          if (f.option == Option::ignore) return true;
          if (!conditionAllows(enc.condition(), record, f.condition)) return true;
          result = encode(enc, record.*(f.member));
          return result.ok();
        };
        (one(fields) && ...);
      },
      R::fieldTable());
  return result;
}

template <Record R>
common::Result<void> decodeRecord(Decoder& dec, R& record) {
  common::Result<void> result;
  std::apply(
      [&](const auto&... fields) {
        auto one = [&](const auto& f) {
          if (f.option == Option::ignore || f.option == Option::ignoreUnmarshall) return true;
          if (!conditionAllows(dec.condition(), record, f.condition)) return true;
          result = decode(dec, record.*(f.member));
          if (!result.ok() && f.option == Option::optionalUnmarshall && IsEOF(result.error()))
            result = {};
          return result.ok();
        };
        (one(fields) && ...);
      },
      R::fieldTable());
  return result;
}

template <class T>
common::Result<void> encode(Encoder& enc, const T& value) {
  constexpr Kind kind = kindOf<T>();
  if constexpr (kind == Kind::Bool) {
    enc.WriteUint(value ? 1 : 0, 1);
  } else if constexpr (kind == Kind::Int || kind == Kind::Uint) {
    enc.WriteUint(static_cast<std::uint32_t>(value.value), 4);
  } else if constexpr (std::is_integral_v<T>) {
    enc.WriteUint(static_cast<std::make_unsigned_t<T>>(value), sizeof(T));
  } else if constexpr (kind == Kind::String) {
    enc.WriteUint(static_cast<std::uint32_t>(value.size()), 4);
    enc.WriteBytes(value);
  } else if constexpr (kind == Kind::Slice) {
    enc.WriteUint(static_cast<std::uint32_t>(value.size()), 4);
    if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      enc.WriteBytes({reinterpret_cast<const char*>(value.data()), value.size()});
    } else {
      for (const auto& element : value)
        if (auto r = encode(enc, element); !r) return r;
    }
  } else if constexpr (kind == Kind::Ptr) {
    if constexpr (std::is_same_v<typename T::element_type, BigInt>) {
      enc.WriteBigInt(value.get());
    } else if (value) {
      return encode(enc, *value);
    }
    // A null reference writes nothing, just as reading one consumes nothing.
  } else if constexpr (kind == Kind::Struct) {
    return encodeRecord(enc, value);
  } else {
    return marshalNotImplemented(kind);
  }
  return {};
}

template <class T>
common::Result<void> decode(Decoder& dec, T& value) {
  constexpr Kind kind = kindOf<T>();
  if constexpr (kind == Kind::Bool) {
    auto v = dec.ReadUint(1);
    if (!v) return v.error();
    value = *v != 0;
  } else if constexpr (kind == Kind::Int || kind == Kind::Uint) {
    // The 4 bytes are stored as an unsigned number: no sign extension.
    auto v = dec.ReadUint(4);
    if (!v) return v.error();
    value.value = static_cast<decltype(value.value)>(*v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto v = dec.ReadInt(sizeof(T));
    if (!v) return v.error();
    value = static_cast<T>(*v);  // the field's width restores the sign
  } else if constexpr (std::is_integral_v<T>) {
    auto v = dec.ReadUint(sizeof(T));
    if (!v) return v.error();
    value = static_cast<T>(*v);
  } else if constexpr (kind == Kind::String) {
    auto count = dec.ReadCount();
    if (!count) return count.error();
    if constexpr (std::is_same_v<T, secret::Bytes>) {
      // Read in place: a password goes from the input straight into wiped storage.
      if (auto r = dec.ReadBytes(*count, value); !r) return r;
    } else {
      std::string bytes;
      if (auto r = dec.ReadBytes(*count, bytes); !r) return r;
      value = std::move(bytes);
    }
  } else if constexpr (kind == Kind::Slice) {
    auto count = dec.ReadCount();
    if (!count) return count.error();
    T fresh;
    if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      if (auto r = dec.ReadBytes(*count, fresh); !r) return r;
    } else {
      // Grown element by element: a count is only bounded by the input length, and an
      // element can be far larger in memory than on the wire.
      for (std::uint64_t i = 0; i < *count; ++i) {
        typename T::value_type element{};
        if (auto r = decode(dec, element); !r) return r;
        fresh.push_back(std::move(element));
      }
    }
    value = std::move(fresh);  // replaced only once every element was read
  } else if constexpr (kind == Kind::Ptr) {
    if constexpr (std::is_same_v<typename T::element_type, BigInt>) {
      auto v = dec.ReadBigInt();
      if (!v) return v.error();
      value = std::move(*v);
    } else if (value) {
      return decode(dec, *value);
    }
  } else if constexpr (kind == Kind::Struct) {
    return decodeRecord(dec, value);
  } else {
    return unmarshalNotImplemented(kind);
  }
  return {};
}

}  // namespace detail

// Encodes a record (or any supported value); fields with a condition name are written
// only when the condition, if given, answers true.
template <class T>
common::Result<std::string> MarshalWithCondition(const T& value, const Condition& condition = {}) {
  detail::Encoder enc(&condition);
  if (auto r = detail::encode(enc, value); !r) return r.error();
  return enc.Take();
}

// Decodes from any byte source; every length prefix must be below limit. On failure the
// target is left partly filled: the fields before the failing one are set.
template <class T>
common::Result<void> UnmarshalReaderWithCondition(Reader& reader, std::uint64_t limit, T& target,
                                                  const Condition& condition = {}) {
  detail::Decoder dec(reader, limit, &condition);
  return detail::decode(dec, target);
}

// Decodes bytes into target; the limit is the length of the whole input. Bytes left over
// after the last field are ignored.
template <class T>
common::Result<void> Unmarshal(std::string_view bytes, T& target) {
  BytesReader reader(bytes);
  return UnmarshalReaderWithCondition(reader, bytes.size(), target);
}

}  // namespace wire
