// The error handler's record in a spill document: one message per failure
// under the module's name, earlier errors kept, the result still a spill.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "chunks/ChunkSeeder.hh"
#include "chunks/JsonLines.hh"
#include "conversion/CppJsonSpillConverter.hh"
#include "conversion/JsonCppSpillConverter.hh"
#include "core/Exception.hh"
#include "core/NullInputException.hh"
#include "json/JsonWrapper.hh"
#include "services/CppErrorHandler.hh"
#include "tests/support/RichSpill.hh"

namespace KELM {
namespace {

// Name the tests record under, and so the key they look up below "errors". Each case hands a
// document and an exception to the process's handler through handle() and compares the whole
// returned document, so a stray change elsewhere in it shows too. The JSON texts below spell the
// name out, so they must change with it.
const char* const kMap = "MapCppTrackerPRFullSeed";

// HandleStdExc takes its document by value, so `doc` stays as it was and a test can still build
// its expectation from it. The call goes through getInstance(), which makes an installed handler
// the one used.
Json::Value handle(const Json::Value& doc, std::exception& exc, const std::string& module = kMap) {
  return CppErrorHandler::getInstance()->HandleStdExc(doc, exc, module);
}

// Notes each call, then records as the built-in handler does.
class NotingHandler : public CppErrorHandler {
 public:
  Json::Value HandleStdExc(Json::Value doc, std::exception& exc, std::string class_name) override {
    // Must come before the return, which moves class_name away. An entry reads "module: message".
    calls.push_back(class_name + ": " + exc.what());
    // The qualified name calls the base version directly; an unqualified call would dispatch back
    // here without end.
    return CppErrorHandler::HandleStdExc(std::move(doc), exc, std::move(class_name));
  }

  std::vector<std::string> calls;
};

// Makes `handler` the process's while it lives.
class InstalledHandler {
 public:
  // Keeps what SetInstanceForTesting returns so that the destructor can hand it back. The handler
  // is not owned and must outlive this object.
  explicit InstalledHandler(CppErrorHandler* handler) : _previous(CppErrorHandler::SetInstanceForTesting(handler)) {}
  ~InstalledHandler() { CppErrorHandler::SetInstanceForTesting(_previous); }
  // A copy would put the previous handler back a second time, perhaps over one installed since.
  InstalledHandler(const InstalledHandler&) = delete;
  InstalledHandler& operator=(const InstalledHandler&) = delete;

 private:
  CppErrorHandler* _previous;
};

// The handler is the process's: the one installed here is the one through
// which code of another library (kelm-seed's chunk seeder) records the
// failure of a spill, and it goes back when uninstalled.
TEST(CppErrorHandlerTest, IsTheOneCodeOfEveryLibraryRecordsThrough) {
  // Declared outside the inner block, so it outlives its installation and its calls can be read
  // afterwards.
  NotingHandler noting;
  JsonLine line;
  line.number = 1;
  // An object that is never closed: reading the line fails, which gives the seeder a failure to
  // record.
  line.text = "{";
  const ChunkSeeder seeder(nullptr, "kelm-seed");
  SeededSpill seeded;
  {
    // Uninstalled at the end of this block, before the checks that the process no longer uses
    // `noting`.
    const InstalledHandler installed(&noting);
    EXPECT_EQ(CppErrorHandler::getInstance(), &noting);
    seeded = seeder.SeedLine(line, "in.jsonl:1");
  }
  ASSERT_EQ(noting.calls.size(), 1u);
  ASSERT_NE(seeded.data->GetSpill(), nullptr);
  // at() throws when nothing was recorded under the name, which fails the test instead of adding
  // an empty entry.
  const std::vector<std::string> recorded = seeded.data->GetSpill()->GetErrors().at(kMap);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(noting.calls[0], kMap + (": " + recorded[0]));

  EXPECT_NE(CppErrorHandler::getInstance(), &noting);
  // The same failure again, now through the restored handler: the count below stays at 1.
  seeder.SeedLine(line, "in.jsonl:1");
  EXPECT_EQ(noting.calls.size(), 1u);
}

// Every exception type the map may catch, and its what().
struct Failure {
  const char* name;
  // Makes the exception afresh for each test. Returning a pointer keeps the derived type, and so
  // its what(), and leaves Failure copyable as a parameter.
  std::function<std::unique_ptr<std::exception>()> make;
};

void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name; }

const Failure kFailures[] = {
    {"FrameworkException",
     [] { return std::make_unique<Exceptions::Exception>(Exceptions::recoverable, "No recon", "A::b"); }},
    {"NullInput", [] { return std::make_unique<NullInputException>("StringDataConverter"); }},
    {"StandardLibrary", [] { return std::make_unique<std::out_of_range>("vector::at"); }},
};

class CppErrorHandlerRecord : public ::testing::TestWithParam<Failure> {};

TEST_P(CppErrorHandlerRecord, IsAListOfTheOneMessageUnderTheModuleName) {
  const std::unique_ptr<std::exception> exc = GetParam().make();
  Json::Value doc(Json::objectValue);
  doc["run_number"] = 7;
  const Json::Value result = handle(doc, *exc);
  Json::Value expected = doc;
  // Indexing creates the missing members and append() turns the null into a list, giving
  // {"errors": {"MapCppTrackerPRFullSeed": [what()]}, "run_number": 7}.
  expected["errors"][kMap].append(exc->what());
  EXPECT_EQ(result, expected);
}

INSTANTIATE_TEST_SUITE_P(Failures, CppErrorHandlerRecord, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<Failure>& failure) {
                           return std::string(failure.param.name);
                         });

TEST(CppErrorHandlerTest, KeepsEarlierErrorsOfTheModuleAndOfOthers) {
  const Json::Value doc = JsonWrapper::StringToJson(
      R"({"errors": {"MapCppTrackerPRFullSeed": ["first"], "OtherMap": ["other"]}, "spill_number": 2})");
  std::runtime_error second("second");
  std::runtime_error third("third");
  // The first result is the second call's input, so "third" must land behind both "first" and
  // "second", with OtherMap's list unchanged.
  const Json::Value result = handle(handle(doc, second), third);
  EXPECT_EQ(result, JsonWrapper::StringToJson(R"({"errors": {"MapCppTrackerPRFullSeed": ["first", "second", "third"],
      "OtherMap": ["other"]}, "spill_number": 2})"));
}

// Null counts as absent at both levels, unlike the values of a wrong type in kUnrecordable, which
// are refused.
TEST(CppErrorHandlerTest, RecordsIntoAnEmptyOrNullErrorRecordAndANullDocument) {
  std::runtime_error exc("failed");
  const Json::Value expected = JsonWrapper::StringToJson(R"({"errors": {"M": ["failed"]}})");
  EXPECT_EQ(handle(JsonWrapper::StringToJson(R"({"errors": {}})"), exc, "M"), expected);
  EXPECT_EQ(handle(JsonWrapper::StringToJson(R"({"errors": null})"), exc, "M"), expected);
  EXPECT_EQ(handle(Json::Value(), exc, "M"), expected);
}

// The map turns the result back into a spill; the record must survive that.
TEST(CppErrorHandlerTest, ResultReadsBackAsTheSpillWithTheFailureRecorded) {
  const std::unique_ptr<Data> data = testing::MakeRichData();
  const std::unique_ptr<Json::Value> doc(CppJsonSpillConverter().convert(data.get()));
  std::runtime_error exc("seeding failed");
  const Json::Value result = handle(*doc, exc);
  const std::unique_ptr<Data> read(JsonCppSpillConverter().convert(&result));
  // A copy of the original errors with the one new message added: the read spill must hold exactly
  // these.
  Spill::ErrorMap errors = data->GetSpill()->GetErrors();
  errors[kMap].push_back("seeding failed");
  EXPECT_EQ(read->GetSpill()->GetErrors(), errors);
  // Takes the new message out again, once it has been checked, so that the comparison of
  // everything else is not upset by the one intended difference.
  read->GetSpill()->SetErrors(data->GetSpill()->GetErrors());
  testing::ExpectSameData(*data, *read);
}

// Appending to something that is not a record would destroy data.
struct UnrecordableDocument {
  const char* name;
  const char* doc;
  const char* message;
};

void PrintTo(const UnrecordableDocument& bad, std::ostream* out) { *out << bad.name; }

// One row for each level the handler descends through: the document, its "errors", and the
// module's list. The message names the level that has the wrong type.
const UnrecordableDocument kUnrecordable[] = {
    {"DocumentAList", "[1]", "Cannot record the error: the document is not an object"},
    {"ErrorsAList", R"({"errors": ["x"]})", "Cannot record the error: errors is not an object"},
    {"ModuleErrorsAText", R"({"errors": {"MapCppTrackerPRFullSeed": "x"}})",
     "Cannot record the error: errors/MapCppTrackerPRFullSeed is not a list"},
};

class CppErrorHandlerUnrecordable : public ::testing::TestWithParam<UnrecordableDocument> {};

TEST_P(CppErrorHandlerUnrecordable, IsRefusedWithAFrameworkException) {
  std::runtime_error exc("failed");
  try {
    handle(JsonWrapper::StringToJson(GetParam().doc), exc);
    FAIL() << "no exception";
  } catch (const Exceptions::Exception& refused) {
    EXPECT_EQ(refused.GetMessage(), GetParam().message);
    // Ties the refusal to the handler: an exception raised while the text is parsed would not
    // carry this location.
    EXPECT_EQ(refused.GetLocation(), "CppErrorHandler::HandleStdExc");
  }
}

INSTANTIATE_TEST_SUITE_P(Documents, CppErrorHandlerUnrecordable, ::testing::ValuesIn(kUnrecordable),
                         [](const ::testing::TestParamInfo<UnrecordableDocument>& bad) {
                           return std::string(bad.param.name);
                         });

}  // namespace
}  // namespace KELM
