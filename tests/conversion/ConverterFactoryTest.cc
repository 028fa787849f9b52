// The factory: the converter each pair uses (seen in its null-input name)
// and the spill that every representation of the same spill gives.
#include <Python.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "conversion/ConverterFactory.hh"
#include "conversion/PyDictStringConverter.hh"
#include "conversion/PyReference.hh"
#include "conversion/StringJsonConverter.hh"
#include "core/NullInputException.hh"
#include "tests/conversion/SampleSpill.hh"
#include "tests/conversion/Thrown.hh"
#include "tests/support/EmbeddedPython.hh"

namespace KELM {
namespace {

using testing::DocumentOf;
using testing::MakeSampleData;
using testing::TextOf;
using testing::Thrown;

// A conversion to be run on a null input, and the converter name that its exception message must
// contain.
struct NullInputCase {
  const char* conversion;
  const char* converter_name;
  std::function<void()> convert_null;
};

void PrintTo(const NullInputCase& row, std::ostream* out) { *out << row.conversion; }

class NullInputTest : public ::testing::TestWithParam<NullInputCase> {};

// The name in the message shows which converter the factory picked without looking inside it: null
// Data to Json::Value must give "The input to 'CppJsonSpillConverter' was a null pointer".
TEST_P(NullInputTest, IsReportedUnderTheConverterName) {
  const std::optional<NullInputException> failure = Thrown<NullInputException>(GetParam().convert_null);
  // Must stop the test here, because the next check dereferences `failure`.
  ASSERT_TRUE(failure.has_value());
  EXPECT_STREQ(failure->what(),
               (std::string("The input to '") + GetParam().converter_name + "' was a null pointer").c_str());
}

// Returns a callable rather than converting at once, so the exception is thrown inside the test
// and not while the cases are being registered. The delete frees the result should a conversion
// return one instead of throwing.
template <typename In, typename Out>
std::function<void()> FactoryWithNull() {
  return [] { delete ConverterFactory().convert<In, Out>(nullptr); };
}

// Calls the converter directly, without the factory, for the two string converters tested by
// themselves.
template <typename Converter>
std::function<void()> ConverterWithNull() {
  return [] { delete Converter().convert(nullptr); };
}

// The job, run and image types expect DisallowedConverter: the factory accepts these pairs at
// compile time, and the null check still comes under that converter's name.
INSTANTIATE_TEST_SUITE_P(
    Conversions, NullInputTest,
    ::testing::Values(
        NullInputCase{"PyObject to Data", "PyDictDataConverter", FactoryWithNull<PyObject, Data>()},
        NullInputCase{"string to Data", "StringDataConverter", FactoryWithNull<std::string, Data>()},
        NullInputCase{"Json::Value to Data", "JsonCppConverter", FactoryWithNull<Json::Value, Data>()},
        NullInputCase{"Data to Data", "DataDataConverter", FactoryWithNull<Data, Data>()},
        NullInputCase{"JobHeaderData to Data", "DisallowedConverter", FactoryWithNull<JobHeaderData, Data>()},
        NullInputCase{"JobFooterData to Data", "DisallowedConverter", FactoryWithNull<JobFooterData, Data>()},
        NullInputCase{"RunHeaderData to Data", "DisallowedConverter", FactoryWithNull<RunHeaderData, Data>()},
        NullInputCase{"RunFooterData to Data", "DisallowedConverter", FactoryWithNull<RunFooterData, Data>()},
        NullInputCase{"ImageData to Data", "DisallowedConverter", FactoryWithNull<ImageData, Data>()},
        NullInputCase{"Data to Json::Value", "CppJsonSpillConverter", FactoryWithNull<Data, Json::Value>()},
        NullInputCase{"PyDictStringConverter", "PyDictStringConverter", ConverterWithNull<PyDictStringConverter>()},
        NullInputCase{"StringJsonConverter", "StringJsonConverter", ConverterWithNull<StringJsonConverter>()}));

// One spill, handed to the factory in each representation it accepts.
struct RepresentationCase {
  const char* representation;
  // Returns a new Data that the caller must delete.
  std::function<Data*(const Data& sample)> convert;
};

void PrintTo(const RepresentationCase& row, std::ostream* out) { *out << row.representation; }

class RepresentationTest : public ::testing::TestWithParam<RepresentationCase> {};

// Both documents are compared with one taken before the conversion, so a converter that altered
// its input would fail as well as one that lost content.
TEST_P(RepresentationTest, GivesANewSpillWithTheSameContent) {
  const std::unique_ptr<Data> sample = MakeSampleData();
  const Json::Value expected = DocumentOf(*sample);
  // Counted once the sample exists, so a total of one more means that the conversion left exactly
  // one new Data and no stray temporaries.
  const long live_before = Data::LiveInstances();

  std::unique_ptr<Data> result(GetParam().convert(*sample));
  ASSERT_NE(result, nullptr);
  // Were both pointers the same object, the two unique_ptrs would delete it twice.
  EXPECT_NE(result.get(), sample.get());
  EXPECT_EQ(Data::LiveInstances(), live_before + 1);
  EXPECT_EQ(DocumentOf(*result), expected);
  EXPECT_EQ(DocumentOf(*sample), expected);
}

// Goes through Python's own json.loads, so the dict holds what a Python caller would pass. The
// interpreter must be running.
Data* FromDict(const Data& sample) {
  const PyReference loads(testing::PyEval("__import__('json').loads"));
  const PyReference dict(PyObject_CallFunction(loads.get(), "s", TextOf(sample).c_str()));
  // ASSERT_NE cannot be used in a function that returns a value. A null dict therefore goes on to
  // the converter, which reports it as a null input.
  EXPECT_NE(dict.get(), nullptr);
  return ConverterFactory().convert<PyObject, Data>(dict.get());
}

// `text` is gone by the time the test compares the result, so the new Data must not refer to it.
Data* FromText(const Data& sample) {
  const std::string text = TextOf(sample);
  return ConverterFactory().convert<std::string, Data>(&text);
}

// As with the text, the document ends with this call and the result has to stand without it.
Data* FromDocument(const Data& sample) {
  const Json::Value document = DocumentOf(sample);
  return ConverterFactory().convert<Json::Value, Data>(&document);
}

// Same type in and out: this must be a deep enough copy to outlive and differ in address from the
// sample.
Data* FromData(const Data& sample) { return ConverterFactory().convert<Data, Data>(&sample); }

INSTANTIATE_TEST_SUITE_P(Representations, RepresentationTest,
                         ::testing::Values(RepresentationCase{"dict", FromDict}, RepresentationCase{"text", FromText},
                                           RepresentationCase{"document", FromDocument},
                                           RepresentationCase{"data", FromData}));

}  // namespace
}  // namespace KELM
