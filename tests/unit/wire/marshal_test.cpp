/*
 * Values are encoded to a byte string, compared with literal bytes, and decoded into fresh or
 * already filled objects. Each record type here carries a fieldTable listing its members, and the
 * codec follows it in both directions, so table order is wire order. Integers are big-endian, and
 * text, lists and big integers start with a four-byte count. Unmarshal bounds that count by the
 * input's length, while UnmarshalReaderWithCondition takes the limit from the caller.
 */
#include "wire/marshal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace wire {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

struct VersionAndText {
  std::uint32_t Version = 0;
  std::string Text;
  bool operator==(const VersionAndText&) const = default;
  static constexpr auto fieldTable() {
    return std::tuple{field(&VersionAndText::Version), field(&VersionAndText::Text)};
  }
};

// Holds the kinds the round trip covers. A new member has to go into both fieldTable and the
// std::tie lists: one missing from the comparison could be lost in decoding without failing the
// test.
struct Numbers {
  bool Flag = false;
  std::int8_t I8 = 0;
  std::uint8_t U8 = 0;
  std::int16_t I16 = 0;
  std::uint16_t U16 = 0;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  std::uint64_t U64 = 0;
  Int Native;
  Uint NativeU;
  std::vector<std::uint8_t> Raw;
  std::vector<VersionAndText> Items;
  std::unique_ptr<BigInt> Big;
  bool operator==(const Numbers& o) const {
    // Comparing the pointers would compare addresses, which differ between the original and the
    // decoded number. Comparing values makes a null pointer equal to zero, which matches the wire,
    // where both are a zero count.
    auto big = [](const std::unique_ptr<BigInt>& b) { return b ? *b : BigInt{}; };
    return std::tie(Flag, I8, U8, I16, U16, I32, I64, U64, Native, NativeU, Raw, Items) ==
               std::tie(o.Flag, o.I8, o.U8, o.I16, o.U16, o.I32, o.I64, o.U64, o.Native, o.NativeU, o.Raw, o.Items) &&
           big(Big) == big(o.Big);
  }
  static constexpr auto fieldTable() {
    using N = Numbers;
    return std::tuple{field(&N::Flag), field(&N::I8),     field(&N::U8),      field(&N::I16), field(&N::U16),
                      field(&N::I32),  field(&N::I64),    field(&N::U64),     field(&N::Native),
                      field(&N::NativeU), field(&N::Raw), field(&N::Items),   field(&N::Big)};
  }
};

// Encodes a value that is expected to succeed. A failure is recorded with its message and yields
// an empty string, so the calling test runs on instead of dereferencing an error.
template <class T>
std::string encoded(const T& value) {
  auto out = MarshalWithCondition(value);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message);
  return out.ok() ? *out : std::string();
}

TEST(Marshal, WritesTheDocumentedBytes) {
  EXPECT_EQ(encoded(VersionAndText{100001, "0001"}),
            bytes({0x00, 0x01, 0x86, 0xA1, 0x00, 0x00, 0x00, 0x04, 0x30, 0x30, 0x30, 0x31}));
  EXPECT_EQ(encoded(std::string()), bytes({0, 0, 0, 0}));
  EXPECT_EQ(encoded(std::vector<VersionAndText>()), bytes({0, 0, 0, 0}));
  EXPECT_EQ(encoded(true), bytes({0x01}));
  EXPECT_EQ(encoded(Int{-1}), bytes({0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(encoded(std::int16_t{-2}), bytes({0xFF, 0xFE}));
  EXPECT_EQ(encoded(std::vector<std::uint8_t>{7, 8}), bytes({0, 0, 0, 2, 7, 8}));
}

// A zero byte goes in front when the top bit of the first magnitude byte is set: 128 is 0x80 and
// becomes 00 80, while 0x7F01 needs none. INT64_MIN has the magnitude 2^63, eight bytes starting
// with 0x80, so its count is 9. Zero has no magnitude bytes at all.
TEST(Marshal, WritesBigIntegersAsMagnitudeWithGuardByte) {
  struct Case {
    std::int64_t value;
    std::string wire;
  } cases[] = {
      {128, bytes({0, 0, 0, 2, 0x00, 0x80})},
      {0, bytes({0, 0, 0, 0})},
      {-128, bytes({0, 0, 0, 2, 0x00, 0x80})},  // the sign is not written
      {0x7F01, bytes({0, 0, 0, 2, 0x7F, 0x01})},
      {INT64_MIN, bytes({0, 0, 0, 9, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoded(std::make_unique<BigInt>(BigInt::FromInt64(c.value))), c.wire) << c.value;
    // Starts out null: decoding allocates the number itself, unlike a null reference to a record,
    // which is skipped.
    std::unique_ptr<BigInt> back;
    ASSERT_TRUE(Unmarshal(c.wire, back).ok());
    ASSERT_NE(back, nullptr);
    BigInt magnitude = BigInt::FromInt64(c.value);
    magnitude.negative = false;  // decoding never yields a negative number
    EXPECT_EQ(*back, magnitude) << c.value;
  }
  // A null reference is written as zero so the stream stays decodable.
  EXPECT_EQ(encoded(std::unique_ptr<BigInt>()), bytes({0, 0, 0, 0}));
}

// Negative and high-bit values make a wrong width or sign show up in the comparison. Native stays
// positive because a negative one would not come back equal: -1 is read as 4294967295.
TEST(Unmarshal, ReadsEveryKindBack) {
  Numbers in;
  in.Flag = true;
  in.I8 = -5;
  in.U8 = 250;
  in.I16 = -300;
  in.U16 = 65000;
  in.I32 = -70000;
  in.I64 = INT64_MIN;
  in.U64 = UINT64_MAX;
  in.Native = Int{1234};
  in.NativeU = Uint{4000000000};
  in.Raw = {0, 1, 255};
  in.Items = {{1, "a"}, {2, ""}};
  in.Big = std::make_unique<BigInt>(BigInt::FromInt64(0x123456));
  Numbers out;
  ASSERT_TRUE(Unmarshal(encoded(in), out).ok());
  EXPECT_EQ(out, in);
}

TEST(Unmarshal, ReadsLeniently) {
  bool flag = false;
  ASSERT_TRUE(Unmarshal(bytes({0x02}), flag).ok());
  EXPECT_TRUE(flag);

  // Native width loses the sign: no sign extension on reading.
  Int native{7};
  ASSERT_TRUE(Unmarshal(encoded(Int{-1}), native).ok());
  EXPECT_EQ(native.value, 4294967295);

  std::int8_t small = 0;
  ASSERT_TRUE(Unmarshal(bytes({0xFF}), small).ok());
  EXPECT_EQ(small, -1);

  VersionAndText record;
  // Bytes left over after the last field are ignored, not reported.
  ASSERT_TRUE(Unmarshal(encoded(VersionAndText{9, "x"}) + "trailing", record).ok());
  EXPECT_EQ(record, (VersionAndText{9, "x"}));

  std::vector<VersionAndText> list{{1, "old"}};
  ASSERT_TRUE(Unmarshal(bytes({0, 0, 0, 0}), list).ok());
  EXPECT_TRUE(list.empty());
}

struct TextFirst {
  std::string Text;
  std::uint32_t After = 0;
  static constexpr auto fieldTable() { return std::tuple{field(&TextFirst::Text), field(&TextFirst::After)}; }
};

// A count is refused once it reaches the length of the whole input, count bytes included: 12 in a
// 12-byte input is truncated, while 6 in an 8-byte input passes that check and then finds only
// four bytes. Input that ends before the first byte of a needed item gives "EOF"; input that ends
// partway through one gives "unexpected EOF".
TEST(Unmarshal, ReportsTruncatedAndShortInput) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;
  } cases[] = {
      {"count at the limit", bytes({0, 0, 0, 12, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}), "Truncated input"},
      {"count beyond the rest", bytes({0, 0, 0, 6, 'a', 'b', 'c', 'd'}), "unexpected EOF"},
      {"content missing", bytes({0, 0, 0, 1}), "EOF"},
      {"empty input", "", "EOF"},
      {"count cut short", bytes({0, 0}), "unexpected EOF"},
      {"next field missing", bytes({0, 0, 0, 1, 'a'}), "EOF"},
  };
  for (const auto& c : cases) {
    TextFirst record;
    auto r = Unmarshal(c.input, record);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
    EXPECT_EQ(IsEOF(r.error()), c.error == "EOF") << c.name;
  }
  // The end of input is told by its kind, not its text.
  EXPECT_FALSE(IsEOF(common::Error{"EOF"}));
}

TEST(Unmarshal, BoundsEveryCountByTheInputLength) {
  std::vector<VersionAndText> list;
  EXPECT_EQ(Unmarshal(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}), list).error().message, "Truncated input");
  std::vector<std::uint8_t> raw;
  EXPECT_EQ(Unmarshal(bytes({0, 0, 0, 8, 1, 2, 3, 4}), raw).error().message, "Truncated input");
  std::unique_ptr<BigInt> big;
  EXPECT_EQ(Unmarshal(bytes({0x7F, 0xFF, 0xFF, 0xFF, 1}), big).error().message, "Truncated input");
}

TEST(Unmarshal, HugeCountsUnderAGenerousLimitFailOnTheMissingBytes) {
  // Memory must follow the bytes present, not the count the input claims.
  std::string listInput = bytes({0xFF, 0xFF, 0xFF, 0xFF});
  // With UINT64_MAX as the limit the count 0xFFFFFFFF passes the bound, so only the absent bytes
  // can stop the read: none present gives "EOF", one present gives "unexpected EOF".
  BytesReader listReader(listInput);
  std::vector<VersionAndText> list;
  EXPECT_EQ(UnmarshalReaderWithCondition(listReader, UINT64_MAX, list).error().message, "EOF");

  std::string textInput = bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a'});
  BytesReader textReader(textInput);
  std::string text;
  EXPECT_EQ(UnmarshalReaderWithCondition(textReader, UINT64_MAX, text).error().message, "unexpected EOF");
}

// A failed decode is not rolled back as a whole. Version is already 3 when the second element
// breaks off after two bytes, but the list is replaced only once it is complete, so Items still
// holds the old element.
TEST(Unmarshal, LeavesPartlyFilledRecordAndOldListOnFailure) {
  struct Holder {
    std::uint32_t Version = 0;
    std::vector<VersionAndText> Items;
    static constexpr auto fieldTable() { return std::tuple{field(&Holder::Version), field(&Holder::Items)}; }
  } holder;
  holder.Items = {{5, "kept"}};
  // Version 3, then a list of two elements of which only the first is complete.
  std::string input = bytes({0, 0, 0, 3, 0, 0, 0, 2}) + encoded(VersionAndText{1, "a"}) + bytes({0, 0});
  auto r = Unmarshal(input, holder);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "unexpected EOF");
  EXPECT_EQ(holder.Version, 3u);
  EXPECT_EQ(holder.Items, (std::vector<VersionAndText>{{5, "kept"}}));
}

TEST(Unmarshal, ReadsThroughANullReferenceNothing) {
  struct WithRef {
    std::unique_ptr<VersionAndText> Ref;
    std::uint32_t After = 0;
    static constexpr auto fieldTable() { return std::tuple{field(&WithRef::Ref), field(&WithRef::After)}; }
  } record;
  // Ref is null, so it takes no bytes and all four go to After. The caller chooses whether the
  // record is read by allocating Ref beforehand, as below.
  ASSERT_TRUE(Unmarshal(bytes({0, 0, 0, 9}), record).ok());
  EXPECT_EQ(record.Ref, nullptr);
  EXPECT_EQ(record.After, 9u);

  record.Ref = std::make_unique<VersionAndText>();
  ASSERT_TRUE(Unmarshal(encoded(VersionAndText{4, "in"}) + bytes({0, 0, 0, 1}), record).ok());
  EXPECT_EQ(*record.Ref, (VersionAndText{4, "in"}));
  EXPECT_EQ(record.After, 1u);
}

// A byte source that hands out one byte per read.
class TrickleReader final : public Reader {
 public:
  explicit TrickleReader(std::string bytes) : bytes_(std::move(bytes)) {}
  common::Result<std::size_t> Read(std::span<std::uint8_t> into) override {
    // Zero bytes means the end of input. An empty span also gives zero, because into[0] would be
    // out of range.
    if (pos_ == bytes_.size() || into.empty()) return std::size_t{0};
    into[0] = static_cast<std::uint8_t>(bytes_[pos_++]);
    return std::size_t{1};
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

TEST(Unmarshal, FillsValuesFromASlowReader) {
  TrickleReader reader(encoded(VersionAndText{100001, "slow text"}));
  VersionAndText record;
  ASSERT_TRUE(UnmarshalReaderWithCondition(reader, 1000, record).ok());
  EXPECT_EQ(record, (VersionAndText{100001, "slow text"}));

  // The buffer's size sets the integer's width, three bytes here: two available bytes are a
  // cut-off value, and FF FF FE reads as 16777214.
  std::uint8_t buffer[3];
  TrickleReader two(bytes({0x01, 0x02}));
  EXPECT_EQ(ReadUint(two, buffer).error().message, "unexpected EOF");
  TrickleReader three(bytes({0xFF, 0xFF, 0xFE}));
  EXPECT_EQ(*ReadInt(three, buffer), 0xFFFFFE);  // no sign extension
}

// A secret field is a string on the wire, read the same way: the same bytes in both
// directions, large values read in chunks, short input refused.
struct PlainPair {
  std::string Name;
  std::string Value;
  static constexpr auto fieldTable() { return std::tuple{field(&PlainPair::Name), field(&PlainPair::Value)}; }
};
struct SecretPair {
  std::string Name;
  secret::Bytes Value;
  static constexpr auto fieldTable() { return std::tuple{field(&SecretPair::Name), field(&SecretPair::Value)}; }
};

TEST(Unmarshal, ReadsSecretBytesLikeAString) {
  // Covers an empty value, a short one and one of 70003 bytes. Dropping the last byte of either
  // non-empty value leaves part of it in place, hence "unexpected EOF"; a one-byte value would
  // give "EOF" instead.
  for (const std::string& value : {std::string(), std::string("pa$$ word"), std::string(70'000, 'x') + "end"}) {
    const std::string wire = encoded(PlainPair{"n", value});
    EXPECT_EQ(encoded(SecretPair{"n", secret::Bytes(value)}), wire) << value.size();
    SecretPair back;
    ASSERT_TRUE(Unmarshal(wire, back).ok()) << value.size();
    EXPECT_EQ(back.Name, "n");
    EXPECT_EQ(back.Value, value) << value.size();
    SecretPair cut;
    if (!value.empty()) {
      EXPECT_EQ(Unmarshal(wire.substr(0, wire.size() - 1), cut).error().message, "unexpected EOF");
    }
  }
}

struct Refused {
  std::uint32_t Before = 1;
  double Ratio = 0.5;
  static constexpr auto fieldTable() { return std::tuple{field(&Refused::Before), field(&Refused::Ratio)}; }
};

TEST(Marshal, RefusesUnsupportedKindsAtRunTime) {
  auto out = MarshalWithCondition(Refused{});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message, "Marshal: value float64 not implemented yet");

  Refused in;
  // All eight bytes of Ratio are present, so the failure comes from its type and not from short
  // input. Before has been overwritten by then and stays 2.
  auto r = Unmarshal(bytes({0, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8}), in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Unmarshal: value float64 not implemented yet");
  EXPECT_EQ(in.Before, 2u);

  EXPECT_EQ(MarshalWithCondition(std::map<std::string, int>{}).error().message,
            "Marshal: value map not implemented yet");
  EXPECT_EQ(MarshalWithCondition(Uintptr{}).error().message, "Marshal: value uintptr not implemented yet");
  EXPECT_EQ(MarshalWithCondition(std::array<int, 2>{}).error().message, "Marshal: value array not implemented yet");
}

struct WithOptions {
  std::uint8_t Skipped = 0;
  std::uint8_t WriteOnly = 0;
  std::uint8_t Kind = 0;
  std::uint8_t OnlyForKindOne = 0;
  std::uint32_t Optional = 0;
  static constexpr auto fieldTable() {
    using W = WithOptions;
    // Skipped is neither written nor read, WriteOnly is written but not read, and the text
    // "kindOne" is a name handed to the condition, which decides on that field at run time.
    return std::tuple{field(&W::Skipped, Option::ignore), field(&W::WriteOnly, Option::ignoreUnmarshall),
                      field(&W::Kind), field(&W::OnlyForKindOne, "kindOne"),
                      field(&W::Optional, Option::optionalUnmarshall)};
  }
};

// A null record or a name other than "kindOne" gives false, and false leaves the field out.
const Condition kindOne = [](const RecordRef& record, std::string_view name) {
  const WithOptions* r = record.As<WithOptions>();
  return r != nullptr && name == "kindOne" && r->Kind == 1;
};

TEST(Options, ControlWhatIsWrittenAndRead) {
  WithOptions in{.Skipped = 9, .WriteOnly = 8, .Kind = 1, .OnlyForKindOne = 7, .Optional = 6};
  // Without a condition the named field is written: 9 is missing, then come 8, 1, 7 and the four
  // bytes of 6. With kindOne and Kind 2 the 7 drops out too.
  EXPECT_EQ(*MarshalWithCondition(in), bytes({8, 1, 7, 0, 0, 0, 6}));
  in.Kind = 2;
  EXPECT_EQ(*MarshalWithCondition(in, kindOne), bytes({8, 2, 0, 0, 0, 6}));

  // The condition sees the fields read before it: Kind decides whether the next byte is read.
  WithOptions out{.Skipped = 1, .WriteOnly = 2};
  std::string first = bytes({1, 5, 0, 0, 0, 3});
  BytesReader reader(first);
  ASSERT_TRUE(UnmarshalReaderWithCondition(reader, 100, out, kindOne).ok());
  EXPECT_EQ(out.Skipped, 1);
  EXPECT_EQ(out.WriteOnly, 2);
  EXPECT_EQ(out.OnlyForKindOne, 5);
  EXPECT_EQ(out.Optional, 3u);

  WithOptions other;
  // Kind is 2, so no byte is taken for OnlyForKindOne and the next four make up Optional.
  std::string input = bytes({2, 0, 0, 0, 4});
  BytesReader second(input);
  ASSERT_TRUE(UnmarshalReaderWithCondition(second, 100, other, kindOne).ok());
  EXPECT_EQ(other.OnlyForKindOne, 0);
  EXPECT_EQ(other.Optional, 4u);
}

TEST(Options, OptionalFieldToleratesOnlyAPlainEnd) {
  WithOptions out{.Optional = 42};
  // Kind and OnlyForKindOne use up both bytes, so Optional meets a plain end and keeps 42. A third
  // byte starts Optional without completing it, and that is an error.
  ASSERT_TRUE(Unmarshal(bytes({1, 5}), out).ok());
  EXPECT_EQ(out.Optional, 42u);
  auto cut = Unmarshal(bytes({1, 5, 0}), out);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message, "unexpected EOF");
}

}  // namespace
}  // namespace wire
