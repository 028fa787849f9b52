// The texts of the exception types: what() of the framework exception with
// its location and stack trace, and the hook-built texts of the
// KELMExceptionBase family.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>

#include "core/Exception.hh"
#include "core/KELMExceptionBase.hh"
#include "core/NullInputException.hh"
#include "services/SciFiGeometryHelper.hh"

namespace KELM {
namespace {

using ::testing::HasSubstr;

TEST(ExceptionTest, WhatIsTheMessageFollowedByTheLocation) {
  const Exceptions::Exception exc(Exceptions::recoverable, "Failed to import ROOT", "MapBase::process_pyobj");
  EXPECT_STREQ(exc.what(), "Failed to import ROOT (at MapBase::process_pyobj)");
  EXPECT_EQ(exc.GetMessage(), "Failed to import ROOT");
  EXPECT_EQ(exc.GetLocation(), "MapBase::process_pyobj");
  EXPECT_EQ(exc.GetErrorLevel(), 0);
}

TEST(ExceptionTest, WhatGivesTheSameBufferOnEveryCall) {
  const Exceptions::Exception exc(Exceptions::recoverable, "m", "A::b");
  EXPECT_EQ(exc.what(), exc.what());
}

// Thrown exceptions are copied; each copy needs a buffer of its own.
TEST(ExceptionTest, CopiesKeepTheirTextsAfterTheOriginalIsGone) {
  auto original = std::make_unique<Exceptions::Exception>(Exceptions::recoverable, "first", "A::first");
  const Exceptions::Exception copy(*original);
  Exceptions::Exception assigned(Exceptions::recoverable, "second", "B::second");
  assigned = *original;
  const std::string trace = original->GetStackTrace();
  original.reset();
  for (const Exceptions::Exception* exc : {&copy, const_cast<const Exceptions::Exception*>(&assigned)}) {
    EXPECT_STREQ(exc->what(), "first (at A::first)");
    EXPECT_EQ(exc->GetLocation(), "A::first");
    EXPECT_EQ(exc->GetStackTrace(), trace);
  }
}

// Every frame of a trace starts on a new line of its own.
std::string first_frame(const std::string& trace) {
  if (trace.empty() || trace[0] != '\n') return "(trace does not start with a new line: " + trace + ")";
  return trace.substr(1, trace.find('\n', 1) - 1);
}

// The trace starts at the function that built the exception, whichever
// module it is in: the frames inside the constructor are left out.
TEST(ExceptionTest, StackTraceStartsAtTheRaisingFunction) {
  const Exceptions::Exception here(Exceptions::recoverable, "m", "A::b");
  EXPECT_THAT(first_frame(here.GetStackTrace()), HasSubstr("core_exception_test"));
  const SciFiGeometryHelper geometry({}, {});
  try {
    geometry.GetSeedDistance(2);
    FAIL() << "no exception";
  } catch (const Exceptions::Exception& exc) {
    EXPECT_THAT(first_frame(exc.GetStackTrace()), HasSubstr("libKELMServices.so"));
  }
}

// Builds an exception from inside the standard library's stream code, whose
// frames carry exported C++ symbols.
class RaisingBuffer : public std::streambuf {
 public:
  std::unique_ptr<Exceptions::Exception> raised;

 protected:
  int_type overflow(int_type c) override {
    if (!raised) raised = std::make_unique<Exceptions::Exception>(Exceptions::recoverable, "m", "A::b");
    return c;
  }
};

TEST(ExceptionTest, StackTraceNamesFramesWithDemangledNames) {
  RaisingBuffer buffer;
  std::ostream out(&buffer);
  out << "text";
  ASSERT_NE(buffer.raised, nullptr);
  EXPECT_THAT(buffer.raised->GetStackTrace(),
              HasSubstr("std::basic_streambuf<char, std::char_traits<char> >::xsputn(char const*, long)"));
}

// A text of the KELMExceptionBase family and the exception that gives it.
struct HookText {
  const char* name;
  std::function<std::unique_ptr<std::exception>()> make;
  const char* text;
};

void PrintTo(const HookText& hook, std::ostream* out) { *out << hook.name; }

const HookText kHookTexts[] = {
    {"NullInputWithConverterName", [] { return std::make_unique<NullInputException>("StringDataConverter"); },
     "The input to 'StringDataConverter' was a null pointer"},
    {"NullInputWithEmptyName", [] { return std::make_unique<NullInputException>(""); },
     "The input to '' was a null pointer"},
    {"BaseWithOneLetterName", [] { return std::make_unique<KELMExceptionBase>("x"); },
     "A KELMException was thrown by 'x'"},
    {"BaseWithEmptyName", [] { return std::make_unique<KELMExceptionBase>(""); }, "A KELMException was thrown by ''"},
};

class ExceptionHookText : public ::testing::TestWithParam<HookText> {};

// Through std::exception, as catchers see them: what() dispatches to the
// most derived hook.
TEST_P(ExceptionHookText, IsWhatThroughStdException) {
  const std::unique_ptr<std::exception> exc = GetParam().make();
  EXPECT_STREQ(exc->what(), GetParam().text);
  EXPECT_STREQ(exc->what(), GetParam().text) << "a second call";
}

INSTANTIATE_TEST_SUITE_P(Texts, ExceptionHookText, ::testing::ValuesIn(kHookTexts),
                         [](const ::testing::TestParamInfo<HookText>& hook) { return std::string(hook.param.name); });

// The processing entry point prints a stack trace for the framework
// exception only; the other family must reach its std::exception handler.
TEST(ExceptionFamilies, NullInputPassesAHandlerOfTheFrameworkException) {
  std::string caught_by;
  try {
    try {
      throw NullInputException("DataDataConverter");
    } catch (const Exceptions::Exception&) {
      caught_by = "Exceptions::Exception";
    }
  } catch (const std::exception& exc) {
    caught_by = exc.what();
  }
  EXPECT_EQ(caught_by, "The input to 'DataDataConverter' was a null pointer");
}

}  // namespace
}  // namespace KELM
