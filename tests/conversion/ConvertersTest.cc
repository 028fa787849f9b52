// The native converters: deep copy, text to document to spill, and the
// refused record types.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "conversion/ConverterFactory.hh"
#include "conversion/DataDataConverter.hh"
#include "conversion/DisallowedConverter.hh"
#include "conversion/JsonCppSpillConverter.hh"
#include "conversion/StringDataConverter.hh"
#include "conversion/StringJsonConverter.hh"
#include "core/Exception.hh"
#include "json/JsonWrapper.hh"
#include "tests/conversion/SampleSpill.hh"
#include "tests/conversion/Thrown.hh"

namespace KELM {
namespace {

using testing::DocumentOf;
using testing::MakeSampleData;
using testing::TextOf;
using testing::Thrown;

// The ASSERT leaves only this helper when there was no exception, which keeps the dereferences
// below it valid; the calling test goes on. Message and location are compared, the error level is
// not.
void ExpectSameFailure(const Exceptions::Exception& expected, const std::optional<Exceptions::Exception>& actual) {
  ASSERT_TRUE(actual.has_value());
  EXPECT_EQ(actual->GetMessage(), expected.GetMessage());
  EXPECT_EQ(actual->GetLocation(), expected.GetLocation());
}

TEST(DataDataConverterTest, CopyOutlivesChangesToItsInputAndItsDeletion) {
  std::unique_ptr<Data> input = MakeSampleData();
  const Json::Value original = DocumentOf(*input);

  const std::unique_ptr<Data> copy(DataDataConverter().convert(input.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy.get(), input.get());
  // Equal documents alone would also hold for a copy that shares the spill, so the two spill
  // pointers must differ as well.
  EXPECT_NE(copy->GetSpill(), input->GetSpill());
  EXPECT_EQ(DocumentOf(*copy), original);

  // A copy that shared the spill would now report run 99 instead of 7 and have no recon events.
  // Destroying the input afterwards also exposes pointers the copy might still hold into it.
  input->GetSpill()->SetRunNumber(99);
  input->GetSpill()->SetReconEvents(nullptr);
  input.reset();

  ASSERT_NE(copy->GetSpill(), nullptr);
  EXPECT_EQ(copy->GetSpill()->GetRunNumber(), 7);
  ASSERT_NE(copy->GetSpill()->GetReconEvents(), nullptr);
  EXPECT_EQ(copy->GetSpill()->GetReconEvents()->size(), 2u);
  EXPECT_EQ(DocumentOf(*copy), original);
}

TEST(StringJsonConverterTest, GivesTheDocumentOfTheText) {
  const std::string text = R"({"a": [1, 2.5, "x"], "b": null})";
  const std::unique_ptr<Json::Value> document(StringJsonConverter().convert(&text));
  ASSERT_NE(document, nullptr);
  EXPECT_EQ((*document)["a"][2].asString(), "x");
  EXPECT_EQ(*document, JsonWrapper::StringToJson(text));
}

TEST(StringDataConverterTest, GivesTheSpillOfTheText) {
  const std::unique_ptr<Data> sample = MakeSampleData();
  const std::string text = TextOf(*sample);
  // The sample is already alive here and so part of the count; the one instance added below is the
  // returned spill, with nothing extra left over from the chain.
  const long live_before = Data::LiveInstances();

  const std::unique_ptr<Data> data(StringDataConverter().convert(&text));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(Data::LiveInstances(), live_before + 1);
  EXPECT_EQ(DocumentOf(*data), DocumentOf(*sample));
}

// Text the parser rejects: its exception reaches the caller of every link
// and of the factory unchanged, and no spill is left behind.
class RejectedTextTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RejectedTextTest, ParserFailureReachesTheCallerUnchanged) {
  const std::string text = GetParam();
  // The parser's own exception serves as the reference, so the test needs no copy of its message
  // or location and follows the parser if they change.
  const std::optional<Exceptions::Exception> parser_failure =
      Thrown<Exceptions::Exception>([&] { JsonWrapper::StringToJson(text); });
  ASSERT_TRUE(parser_failure.has_value());
  const long live_before = Data::LiveInstances();

  // The delete matters only if convert returns instead of throwing: the unexpected result is then
  // freed.
  ExpectSameFailure(*parser_failure,
                    Thrown<Exceptions::Exception>([&] { delete StringJsonConverter().convert(&text); }));
  ExpectSameFailure(*parser_failure,
                    Thrown<Exceptions::Exception>([&] { delete StringDataConverter().convert(&text); }));
  ExpectSameFailure(*parser_failure, Thrown<Exceptions::Exception>(
                                         [&] { delete ConverterFactory().convert<std::string, Data>(&text); }));
  EXPECT_EQ(Data::LiveInstances(), live_before);
}

// These cover empty text, an unclosed object and array, bare words, text after a complete object,
// and single quotes in place of double ones.
INSTANTIATE_TEST_SUITE_P(Texts, RejectedTextTest,
                         ::testing::Values("", "{", "not json", R"({"a": 1} trailing)", "[1, 2", R"({'a': 1})"));

// A document the spill reader refuses: its exception passes through the
// text chain unchanged, and no spill is left behind.
TEST(StringDataConverterTest, SpillReaderFailureReachesTheCallerUnchanged) {
  // An array is valid JSON, so the parser accepts it and the failure comes from the reader that
  // follows.
  const std::string text = "[1, 2]";
  const Json::Value document = JsonWrapper::StringToJson(text);
  // Calling the reader directly on the parsed document yields the exception that the text chain
  // has to pass on.
  const std::optional<Exceptions::Exception> reader_failure =
      Thrown<Exceptions::Exception>([&] { delete JsonCppSpillConverter().convert(&document); });
  ASSERT_TRUE(reader_failure.has_value());
  const long live_before = Data::LiveInstances();

  ExpectSameFailure(*reader_failure,
                    Thrown<Exceptions::Exception>([&] { delete StringDataConverter().convert(&text); }));
  EXPECT_EQ(Data::LiveInstances(), live_before);
}

// The record types that must never become a spill.
template <typename Record>
class DisallowedConversionTest : public ::testing::Test {
 protected:
  static void ExpectRefusal(const std::optional<Exceptions::Exception>& refusal) {
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->GetMessage(), "Attempt to make disallowed conversion between types");
    EXPECT_EQ(refusal->GetLocation(), "DisallowedConverter::convert");
    EXPECT_EQ(refusal->GetErrorLevel(), Exceptions::recoverable);
  }
};

using RecordTypes = ::testing::Types<JobHeaderData, JobFooterData, RunHeaderData, RunFooterData, ImageData>;
// The test body below runs once for each listed type, with TypeParam standing for it. A further
// refused type needs an entry in the list and the three setters and getters the body uses.
TYPED_TEST_SUITE(DisallowedConversionTest, RecordTypes);

TYPED_TEST(DisallowedConversionTest, ValidRecordIsRefusedAndLeftUntouched) {
  TypeParam record;
  record.SetRunNumber(12);
  record.SetTimeStamp(1700000000);
  record.SetDescription("calibration");
  const long live_before = Data::LiveInstances();

  // The base class depends on TypeParam, so the inherited helper is found only through this->.
  this->ExpectRefusal(
      Thrown<Exceptions::Exception>([&] { delete DisallowedConverter<TypeParam, Data>().convert(&record); }));
  this->ExpectRefusal(
      Thrown<Exceptions::Exception>([&] { delete ConverterFactory().convert<TypeParam, Data>(&record); }));

  EXPECT_EQ(record.GetRunNumber(), 12);
  EXPECT_EQ(record.GetTimeStamp(), 1700000000);
  EXPECT_EQ(record.GetDescription(), "calibration");
  EXPECT_EQ(Data::LiveInstances(), live_before);
}

}  // namespace
}  // namespace KELM
