// MapBase<Data>::HandleException with a scripted error handler: where the
// error record ends up, when the spill's content survives, and what a
// breakdown of the handling leaves behind.
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "conversion/JsonCppSpillConverter.hh"
#include "core/Exception.hh"
#include "event/Spill.hh"
#include "framework/MapBase.hh"
#include "services/CppErrorHandler.hh"
#include "tests/conversion/SampleSpill.hh"

namespace KELM {
namespace {

using testing::DocumentOf;
using testing::MakeSampleData;

// Serves both as the map's constructor argument and as the class name given to HandleException,
// and is the key under which the expected error record is looked for.
const char kMapName[] = "ErrorTestMap";

/** The smallest map: HandleException made callable from the tests. */
class ErrorTestMap : public MapBase<Data> {
 public:
  ErrorTestMap() : MapBase<Data>(kMapName) {}
  using MapBase<Data>::HandleException;

 protected:
  void _birth(const std::string&) override {}
  void _death() override {}
  void _process(Data*) const override {}
};

/** What the scripted handler does on one call. */
enum class Step {
  kRecord,          // records the error as the host handler does
  kThrow,           // throws an Exceptions::Exception
  kThrowNonStd,     // throws an int
  kGiveUnreadable,  // returns a document the spill reader refuses
};

// Turns a caught failure into comparable text by rethrowing it and letting its type choose the
// handler; a thrown 2 gives "int 2". Exceptions::Exception is tried first so that its location is
// included even where std::exception would match too. The pointer must not be null, and a failure
// of another type leaves this function as an exception.
std::string Describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Exceptions::Exception& exc) {
    return "Exception: " + exc.GetMessage() + " at " + exc.GetLocation();
  } catch (const std::exception& exc) {
    return std::string(typeid(exc).name()) + ": " + exc.what();
  } catch (int value) {
    return "int " + std::to_string(value);
  }
}

/** An error handler that follows a script, one step per call, records how
 *  it was called and describes the failure its latest step caused. */
class ScriptedErrorHandler : public CppErrorHandler {
 public:
  struct Call {
    Json::Value document;
    const std::exception* exc;
    std::string class_name;
  };

  explicit ScriptedErrorHandler(std::vector<Step> script) : _script(std::move(script)) {}

  Json::Value HandleStdExc(Json::Value doc, std::exception& exc, std::string class_name) override {
    // Recorded before the step runs, so document is what the handler was given, without the error
    // the step may add, and calls.size() is the number of this call, counted from 1.
    calls.push_back(Call{doc, &exc, class_name});
    // A call beyond the script fails the test and throws, which also keeps the index below within
    // range: call 2 reads _script[1].
    if (calls.size() > _script.size()) {
      ADD_FAILURE() << "error handler called " << calls.size() << " times";
      throw std::logic_error("unscripted call");
    }
    const int number = static_cast<int>(calls.size());
    switch (_script[calls.size() - 1]) {
      case Step::kRecord:
        return CppErrorHandler::HandleStdExc(doc, exc, class_name);
      case Step::kThrow:
        // Thrown and caught on the spot so that Describe can note the failure before the same
        // exception goes on to the caller. The call number in the message tells the first failure
        // from the second.
        try {
          throw Exceptions::Exception(Exceptions::recoverable, "handler failure " + std::to_string(number),
                                      "ScriptedErrorHandler::HandleStdExc");
        } catch (...) {
          latest_failure = Describe(std::current_exception());
          throw;
        }
      case Step::kThrowNonStd:
        latest_failure = "int " + std::to_string(number);
        throw int{number};
      case Step::kGiveUnreadable:
        // The reader is run on the same document first, to learn which failure the caller should
        // meet when it reads the returned value.
        latest_failure = ReaderFailure(kUnreadable);
        return kUnreadable;
    }
    throw std::logic_error("unknown step");
  }

  std::vector<Call> calls;
  std::string latest_failure;

 private:
  static inline const Json::Value kUnreadable{"not a spill"};

  static std::string ReaderFailure(const Json::Value& document) {
    try {
      delete JsonCppSpillConverter().convert(&document);
    } catch (...) {
      return Describe(std::current_exception());
    }
    ADD_FAILURE() << "the spill reader accepted " << document;
    return "accepted";
  }

  std::vector<Step> _script;
};

// A Data holding an empty spill carrying `errors`.
std::unique_ptr<Data> EmptySpillWith(const Spill::ErrorMap& errors) {
  auto data = std::make_unique<Data>();
  data->SetSpill(new Spill());
  data->GetSpill()->SetErrors(errors);
  return data;
}

struct Script {
  const char* what;
  bool with_spill;  // false: *data is null on entry
  std::vector<Step> steps;
};

void PrintTo(const Script& row, std::ostream* out) { *out << row.what; }

class HandleExceptionTest : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so the installed pointer is replaced while
  // the scripted handler still exists.
  void TearDown() override { CppErrorHandler::SetInstanceForTesting(_previous_handler); }

  // Meant to be called once per test: a second call would destroy the handler still installed and
  // overwrite the saved one, and TearDown could no longer restore it.
  ScriptedErrorHandler& InstallHandler(const std::vector<Step>& steps) {
    _handler = std::make_unique<ScriptedErrorHandler>(steps);
    _previous_handler = CppErrorHandler::SetInstanceForTesting(_handler.get());
    return *_handler;
  }

  const ErrorTestMap map;
  std::runtime_error failure{"seeding failed"};

 private:
  std::unique_ptr<ScriptedErrorHandler> _handler;
  CppErrorHandler* _previous_handler = nullptr;
};

class HandleExceptionScriptTest : public HandleExceptionTest, public ::testing::WithParamInterface<Script> {
 protected:
  // The raw pointer gives up ownership on purpose: from here on HandleException, or the test
  // through the pointer it gets back, must free the data.
  Data* Input() const { return GetParam().with_spill ? MakeSampleData().release() : nullptr; }
  // The input counts as one live instance only in rows with a spill, so 1 becomes 0 there and a
  // row without one stays at its count.
  long LiveAfterInputGoes(long live_with_input) const { return live_with_input - (GetParam().with_spill ? 1 : 0); }

  void ExpectEveryCallWithTheSameFailureAndName(const ScriptedErrorHandler& handler) const {
    ASSERT_EQ(handler.calls.size(), GetParam().steps.size());
    for (const ScriptedErrorHandler::Call& call : handler.calls) {
      EXPECT_EQ(call.exc, &failure);
      EXPECT_EQ(call.class_name, kMapName);
    }
  }
};

using RecoveryTest = HandleExceptionScriptTest;

TEST_P(RecoveryTest, RecordsTheErrorSilently) {
  const ScriptedErrorHandler& handler = InstallHandler(GetParam().steps);
  Data* data = Input();
  const long live_with_input = Data::LiveInstances();
  // The spill's content is expected to survive only when the first handler call succeeds. The
  // script kThrow, kRecord has two steps, so its result is an empty spill with the new record
  // alone.
  const bool content_kept = GetParam().with_spill && GetParam().steps.size() == 1;

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  map.HandleException(&data, &failure, kMapName);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  const std::unique_ptr<Data> result(data);
  ASSERT_NE(result, nullptr);
  // One instance remains whether the input was kept or replaced: starting from 1 with a spill, 1 -
  // 1 + 1; starting from 0 without, 0 - 0 + 1.
  EXPECT_EQ(Data::LiveInstances(), LiveAfterInputGoes(live_with_input) + 1);
  ExpectEveryCallWithTheSameFailureAndName(handler);

  const Spill::ErrorMap::value_type record{kMapName, {"seeding failed"}};
  std::unique_ptr<Data> expected;
  if (content_kept) {
    expected = MakeSampleData();
    Spill::ErrorMap errors = expected->GetSpill()->GetErrors();
    errors.insert(record);
    expected->GetSpill()->SetErrors(errors);
  } else {
    expected = EmptySpillWith({record});
  }
  EXPECT_EQ(DocumentOf(*result), DocumentOf(*expected));
  // The last call must have seen the spill before the error was recorded: the sample as built, or
  // an empty spill without errors after a failed step or a null input.
  EXPECT_EQ(handler.calls.back().document, DocumentOf(*(content_kept ? MakeSampleData() : EmptySpillWith({}))));
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, RecoveryTest,
    ::testing::Values(Script{"record added to the spill", true, {Step::kRecord}},
                      Script{"no spill: record in an empty spill", false, {Step::kRecord}},
                      Script{"handler throws once", true, {Step::kThrow, Step::kRecord}},
                      Script{"handler throws a non-std value once", true, {Step::kThrowNonStd, Step::kRecord}},
                      Script{"handler result unreadable once", true, {Step::kGiveUnreadable, Step::kRecord}},
                      Script{"no spill and handler throws once", false, {Step::kThrow, Step::kRecord}}));

using BreakdownTest = HandleExceptionScriptTest;

TEST_P(BreakdownTest, ReportsOnceAndRethrowsTheSecondFailure) {
  const ScriptedErrorHandler& handler = InstallHandler(GetParam().steps);
  Data* data = Input();
  const long live_with_input = Data::LiveInstances();

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::exception_ptr rethrown;
  try {
    map.HandleException(&data, &failure, kMapName);
  } catch (...) {
    rethrown = std::current_exception();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unhandled exception\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  ASSERT_TRUE(rethrown) << "HandleException returned";
  // latest_failure is overwritten on each failing step, so after two kThrow steps it holds
  // "handler failure 2", and rethrowing the first failure would not match.
  EXPECT_EQ(Describe(rethrown), handler.latest_failure);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(Data::LiveInstances(), LiveAfterInputGoes(live_with_input));
  ExpectEveryCallWithTheSameFailureAndName(handler);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, BreakdownTest,
    ::testing::Values(
        Script{"handler throws twice", true, {Step::kThrow, Step::kThrow}},
        Script{"no spill and handler throws twice", false, {Step::kThrow, Step::kThrow}},
        Script{"handler throws non-std values twice", true, {Step::kThrowNonStd, Step::kThrowNonStd}},
        Script{"handler throws, then its result is unreadable", true, {Step::kThrow, Step::kGiveUnreadable}}));

TEST_F(HandleExceptionTest, NullDataThrowsAPlainExceptionWithoutCallingTheHandler) {
  const ScriptedErrorHandler& handler = InstallHandler({});
  ::testing::internal::CaptureStderr();
  std::exception_ptr thrown;
  try {
    map.HandleException(nullptr, &failure, kMapName);
  } catch (...) {
    thrown = std::current_exception();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(thrown);
  // Describe includes the dynamic type's name, so an exception of a class derived from
  // std::exception would not match.
  EXPECT_EQ(Describe(thrown), Describe(std::make_exception_ptr(std::exception())));
  EXPECT_TRUE(handler.calls.empty());
}

}  // namespace
}  // namespace KELM
