// The dictionary converters against the embedded interpreter: which objects
// are accepted, the text json.dumps gives, every failure of the json step,
// and the reference counts and Python error state each leaves behind.
#include <Python.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "conversion/ConverterFactory.hh"
#include "conversion/JsonCppSpillConverter.hh"
#include "conversion/PyDictDataConverter.hh"
#include "conversion/PyDictStringConverter.hh"
#include "conversion/PyReference.hh"
#include "core/Exception.hh"
#include "json/JsonWrapper.hh"
#include "tests/conversion/SampleSpill.hh"
#include "tests/conversion/Thrown.hh"
#include "tests/support/EmbeddedPython.hh"

namespace KELM {
namespace {

using testing::DocumentOf;
using testing::MakeSampleData;
using testing::TextOf;
using testing::Thrown;

// Every test ends with no Python error set: a converter that left one
// behind would make the next return to Python fail.
class PythonTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(PyErr_Occurred(), nullptr) << "a Python error was left set";
    PyErr_Clear();
  }

  static PyReference Eval(const std::string& expression) { return PyReference(testing::PyEval(expression)); }

  // A comparison that raises gives -1 and counts as unequal here; the Python error it sets is then
  // reported by TearDown.
  static bool Equal(PyObject* left, PyObject* right) { return PyObject_RichCompareBool(left, right, Py_EQ) == 1; }

  // The location is fixed because the failures checked with this helper arise in the text link,
  // also when the call came through the factory.
  static void ExpectFailure(const char* message, const std::optional<Exceptions::Exception>& failure) {
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->GetMessage(), message);
    EXPECT_EQ(failure->GetLocation(), "PyDictStringConverter::_convert");
    EXPECT_EQ(failure->GetErrorLevel(), Exceptions::recoverable);
  }

  static std::optional<Exceptions::Exception> TextFailure(PyObject* object) {
    return Thrown<Exceptions::Exception>([&] { delete PyDictStringConverter().convert(object); });
  }

  static std::optional<Exceptions::Exception> FactoryFailure(PyObject* object) {
    return Thrown<Exceptions::Exception>([&] { delete ConverterFactory().convert<PyObject, Data>(object); });
  }
};

// Several suites below are aliases of the same PythonParamTest instantiation; the alias name used
// in TEST_P keeps their tests and parameters apart.
template <typename Param>
class PythonParamTest : public PythonTest, public ::testing::WithParamInterface<Param> {};

using NotADictTest = PythonParamTest<const char*>;

TEST_P(NotADictTest, IsRefusedByTheTextLinkAndTheFactory) {
  const PyReference object = Eval(GetParam());
  ASSERT_TRUE(object);
  // Only the change matters, not the number itself: objects such as None and 42 are shared across
  // the interpreter and have references elsewhere.
  const Py_ssize_t references = Py_REFCNT(object.get());

  ExpectFailure("PyDict was NULL", TextFailure(object.get()));
  ExpectFailure("PyDict was NULL", FactoryFailure(object.get()));
  EXPECT_EQ(Py_REFCNT(object.get()), references);
}

// None here is the Python object, not a null pointer, and is refused with the same message. The
// tuple of pairs could be used to build a dict and the mapping proxy reads like one, but neither
// is a dict instance.
INSTANTIATE_TEST_SUITE_P(Objects, NotADictTest,
                         ::testing::Values("[1, 2]", "'{}'", "b'{}'", "42", "None", "(('a', 1),)", "{1, 2}",
                                           "__import__('types').MappingProxyType({'a': 1})"));

struct SerialisableCase {
  const char* expression;
  const char* text;
};

void PrintTo(const SerialisableCase& row, std::ostream* out) { *out << row.expression; }

using SerialisableDictTest = PythonParamTest<SerialisableCase>;

TEST_P(SerialisableDictTest, GivesTheDumpsTextAndLeavesTheDictAsItWas) {
  const PyReference dict = Eval(GetParam().expression);
  ASSERT_TRUE(dict);
  // The snapshot is an independent object, so a change made inside the dict cannot alter both
  // sides of the later comparison. The temporary holding deepcopy lives until the call has
  // finished.
  const PyReference snapshot(PyObject_CallFunction(Eval("__import__('copy').deepcopy").get(), "O", dict.get()));
  ASSERT_TRUE(snapshot);
  const Py_ssize_t references = Py_REFCNT(dict.get());

  const std::unique_ptr<std::string> text(PyDictStringConverter().convert(dict.get()));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text, GetParam().text);
  EXPECT_EQ(Py_REFCNT(dict.get()), references);
  // This holds for the NaN row too, although NaN differs from itself: deepcopy returns the same
  // float object, and dict comparison takes identical values as equal.
  EXPECT_TRUE(Equal(dict.get(), snapshot.get()));
}

INSTANTIATE_TEST_SUITE_P(
    Dicts, SerialisableDictTest,
    ::testing::Values(SerialisableCase{"{}", "{}"},
                      SerialisableCase{"{'run': 7, 'events': [1, 2.5, None, True], 'type': 'physics_event'}",
                                       R"({"run": 7, "events": [1, 2.5, null, true], "type": "physics_event"})"},
                      SerialisableCase{"{'name': 'Zo\\u00eb \\u2713'}", R"({"name": "Zo\u00eb \u2713"})"},
                      SerialisableCase{"{'x': float('nan')}", R"({"x": NaN})"},
                      SerialisableCase{"__import__('collections').OrderedDict([('b', 1), ('a', 2)])",
                                       R"({"b": 1, "a": 2})"},
                      SerialisableCase{"type('SpillDict', (dict,), {})(spill=3)", R"({"spill": 3})"}));

using UnserialisableDictTest = PythonParamTest<const char*>;

TEST_P(UnserialisableDictTest, FailsAndLeavesTheDictAsItWas) {
  const PyReference dict = Eval(GetParam());
  ASSERT_TRUE(dict);
  const Py_ssize_t references = Py_REFCNT(dict.get());

  ExpectFailure("Failed to extract string from dumps output", TextFailure(dict.get()));
  // Looked at before the second conversion, because an error left by the first could be cleared or
  // hidden by it.
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  ExpectFailure("Failed to extract string from dumps output", FactoryFailure(dict.get()));
  EXPECT_EQ(Py_REFCNT(dict.get()), references);
}

// dumps refuses each of these: an arbitrary object, a set, a tuple as key, bytes, and a dict that
// contains itself. The lambda stores d under 'self' and picks d from the resulting pair.
INSTANTIATE_TEST_SUITE_P(Dicts, UnserialisableDictTest,
                         ::testing::Values("{'a': object()}", "{'a': {1, 2}}", "{(1, 2): 'tuple key'}",
                                           "{'a': b'bytes'}", "(lambda d: (d.__setitem__('self', d), d)[1])({})"));

// The json step itself misbehaving. Each case replaces parts of the json
// module and lists in WATCHED the objects the converter must hand back with
// their reference counts unchanged.
struct JsonStepCase {
  const char* what;
  const char* setup;
  const char* failure;  // null: the conversion succeeds and gives `text`
  const char* text;
};

void PrintTo(const JsonStepCase& row, std::ostream* out) { *out << row.what; }

class JsonStepTest : public PythonParamTest<JsonStepCase> {
 protected:
  // Keeps the real module and its dumps in Python globals before a case replaces them. The empty
  // WATCHED lets a case that lists nothing still be read back, as no counts.
  void SetUp() override {
    ASSERT_TRUE(
        testing::PyRun("import sys\n_real_json = __import__('json')\n_real_dumps = _real_json.dumps\n"
                       "WATCHED = []\nD = {'k': 1}\n"));
  }
  void TearDown() override {
    // The base check comes first, so that it sees the error state left by the converter and not
    // that of the restoring script.
    PythonTest::TearDown();
    // Puts back both the module entry and dumps, whichever the case changed; otherwise later tests
    // would go on using the replacement.
    EXPECT_TRUE(
        testing::PyRun("sys.modules['json'] = _real_json\n_real_json.dumps = _real_dumps\n"
                       "del WATCHED, D\n"));
  }

  static std::vector<Py_ssize_t> WatchedReferenceCounts() {
    const PyReference watched = Eval("WATCHED");
    std::vector<Py_ssize_t> counts;
    // PyList_GetItem gives a borrowed reference, so reading an element does not raise the count
    // being measured.
    for (Py_ssize_t i = 0; i < PyList_Size(watched.get()); ++i)
      counts.push_back(Py_REFCNT(PyList_GetItem(watched.get(), i)));
    return counts;
  }
};

TEST_P(JsonStepTest, FailsWithItsMessageAndReleasesEveryReference) {
  ASSERT_TRUE(testing::PyRun(GetParam().setup));
  const PyReference dict = Eval("D");
  const Py_ssize_t references = Py_REFCNT(dict.get());
  // Counted after the setup has run and D is held, so that the conversion is what lies between the
  // two readings.
  const std::vector<Py_ssize_t> watched = WatchedReferenceCounts();

  if (GetParam().failure) {
    ExpectFailure(GetParam().failure, TextFailure(dict.get()));
  } else {
    const std::unique_ptr<std::string> text(PyDictStringConverter().convert(dict.get()));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(*text, GetParam().text);
  }
  EXPECT_EQ(Py_REFCNT(dict.get()), references);
  EXPECT_EQ(WatchedReferenceCounts(), watched);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonStepTest,
    ::testing::Values(
        JsonStepCase{"json cannot be imported", "sys.modules['json'] = None", "Failed to import json", nullptr},
        JsonStepCase{"dumps is missing", "del _real_json.dumps\nWATCHED = [_real_json]", "Failed to get dumps function",
                     nullptr},
        JsonStepCase{"dumps is not callable",
                     "NOT_CALLABLE = object()\n_real_json.dumps = NOT_CALLABLE\nWATCHED = [_real_json, NOT_CALLABLE]",
                     "Failed to get dumps function", nullptr},
        JsonStepCase{"dumps raises",
                     "def raising(d):\n    raise RuntimeError('refused')\n"
                     "_real_json.dumps = raising\nWATCHED = [_real_json, raising]",
                     "Failed to extract string from dumps output", nullptr},
        JsonStepCase{"dumps gives no text",
                     "RESULT = object()\nfake = lambda d: RESULT\n"
                     "_real_json.dumps = fake\nWATCHED = [_real_json, fake, RESULT]",
                     "Failed to extract string from dumps output", nullptr},
        JsonStepCase{"dumps gives text that is not UTF-8",
                     "RESULT = '\\ud800'\nfake = lambda d: RESULT\n"
                     "_real_json.dumps = fake\nWATCHED = [_real_json, fake, RESULT]",
                     "Failed to extract string from dumps output", nullptr},
        JsonStepCase{"dumps gives bytes, called with the dict alone",
                     "RESULT = b'{\"k\": 1}'\nfake = lambda *args, **kwargs: RESULT if (len(args), kwargs) == (1, {}) "
                     "and args[0] is D else None\n_real_json.dumps = fake\nWATCHED = [_real_json, fake, RESULT]",
                     nullptr, R"({"k": 1})"}));

// A spill written as a dict becomes the same spill.
TEST_F(PythonTest, SpillDictBecomesTheSpillAndIsLeftAsItWas) {
  const std::unique_ptr<Data> sample = MakeSampleData();
  const PyReference loads = Eval("__import__('json').loads");
  const PyReference dict(PyObject_CallFunction(loads.get(), "s", TextOf(*sample).c_str()));
  const PyReference snapshot(PyObject_CallFunction(loads.get(), "s", TextOf(*sample).c_str()));
  ASSERT_TRUE(dict && snapshot);
  const Py_ssize_t references = Py_REFCNT(dict.get());
  const long live_before = Data::LiveInstances();

  const std::unique_ptr<Data> data(PyDictDataConverter().convert(dict.get()));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(Data::LiveInstances(), live_before + 1);
  EXPECT_EQ(DocumentOf(*data), DocumentOf(*sample));
  EXPECT_EQ(Py_REFCNT(dict.get()), references);
  EXPECT_TRUE(Equal(dict.get(), snapshot.get()));
}

// A dict that serialises but whose spill the host reader judges: the chain
// gives exactly what the reader gives for the same text, and keeps nothing.
using HostJudgedDictTest = PythonParamTest<const char*>;

// Reduces a conversion to text, so that a spill and a refusal can be compared in one step. The
// spill is destroyed before the function returns, which is why the live count can be expected to
// be unchanged. Exceptions of other types are not caught.
std::string OutcomeOf(const std::function<Data*()>& convert) {
  try {
    const std::unique_ptr<Data> data(convert());
    return "spill " + TextOf(*data);
  } catch (const Exceptions::Exception& failure) {
    return "failure " + failure.GetMessage() + " at " + failure.GetLocation();
  }
}

TEST_P(HostJudgedDictTest, GivesWhatTheReaderGivesForItsText) {
  const PyReference dict = Eval(GetParam());
  ASSERT_TRUE(dict);
  const std::unique_ptr<std::string> text(PyDictStringConverter().convert(dict.get()));
  const Py_ssize_t references = Py_REFCNT(dict.get());
  const long live_before = Data::LiveInstances();

  // Parser and reader are run separately on the text the dict gives, so the expected outcome comes
  // from the reader itself and the rows need not say whether it accepts them.
  const std::string expected = OutcomeOf([&] {
    const Json::Value document = JsonWrapper::StringToJson(*text);
    return JsonCppSpillConverter().convert(&document);
  });
  EXPECT_EQ(OutcomeOf([&] { return PyDictDataConverter().convert(dict.get()); }), expected);
  EXPECT_EQ(Data::LiveInstances(), live_before);
  EXPECT_EQ(Py_REFCNT(dict.get()), references);
}

INSTANTIATE_TEST_SUITE_P(Dicts, HostJudgedDictTest,
                         ::testing::Values("{}", "{'spill_number': 'three'}", "{'recon_events': 5}"));

}  // namespace
}  // namespace KELM
