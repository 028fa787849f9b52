// PyObjectWrapper against real Python objects and ROOT proxies: which slot
// each representation fills, that it receives an independent copy, that
// reference counts stay put and no Python error is left behind, and the
// failures of unwrapping and wrapping.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <ostream>
#include <string>

#include <json/value.h>

#include "conversion/PyObjectWrapper.hh"
#include "conversion/PyReference.hh"
#include "core/Exception.hh"
#include "event/Spill.hh"
#include "tests/conversion/SampleSpill.hh"
#include "tests/conversion/Thrown.hh"
#include "tests/python/PythonObjects.hh"
#include "tests/support/CaseName.hh"

namespace KELM {
namespace {

using testing::DataProxy;
using testing::Evaluate;
using testing::JsonCapsule;
using testing::MakeSampleData;
using testing::TakePendingPythonErrors;
using testing::Thrown;

/** The nine out-slots, owning what lazy_unwrap puts into them. */
struct Slots {
  PyObject* dict = nullptr;
  std::string* text = nullptr;
  Json::Value* json = nullptr;
  Data* data = nullptr;
  JobHeaderData* job_header = nullptr;
  JobFooterData* job_footer = nullptr;
  RunHeaderData* run_header = nullptr;
  RunFooterData* run_footer = nullptr;
  ImageData* image = nullptr;

  // The destructor frees what the slots hold, so a copy would free it a second time.
  Slots() = default;
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;
  // Both Py_XDECREF and delete accept null, so slots that were not filled need no check. The dict
  // is a Python object and gives back a reference; the others are plain C++ objects.
  ~Slots() {
    Py_XDECREF(dict);
    delete text;
    delete json;
    delete data;
    delete job_header;
    delete job_footer;
    delete run_header;
    delete run_footer;
    delete image;
  }

  // The slots must all be null here, or lazy_unwrap throws; a Slots that has been filled cannot be
  // used for a second call.
  void Unwrap(PyObject* py_object) {
    PyObjectWrapper::lazy_unwrap(py_object, &dict, &text, &json, &data, &job_header, &job_footer, &run_header,
                                 &run_footer, &image);
  }

  /** Which slots hold something, in parameter order. */
  std::array<bool, 9> Filled() const {
    // The order must be that of the enum Slot, whose values OnlySlot uses as indices into the same
    // kind of array.
    return {dict != nullptr,       text != nullptr,       json != nullptr,       data != nullptr, job_header != nullptr,
            job_footer != nullptr, run_header != nullptr, run_footer != nullptr, image != nullptr};
  }
};

// The first nine values are array indices from 0 to 8. kNone is 9, one past the end, and must not
// be used as an index.
enum Slot { kDict, kText, kJson, kData, kJobHeader, kJobFooter, kRunHeader, kRunFooter, kImage, kNone };

std::array<bool, 9> OnlySlot(Slot slot) {
  // The braces set all nine to false, which is already the answer for kNone.
  std::array<bool, 9> filled{};
  if (slot != kNone) filled[slot] = true;
  return filled;
}

// Base of all the fixtures here: it provides the Python helpers and checks after each test that no
// Python error is pending.
class PyObjectWrapperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // googletest runs this once for each suite derived from the fixture, and running it again
    // merely redefines the helpers. counting() keeps its count on the class, where a test can read
    // it as Asked.calls. answering() calls its argument at each question, so a lambda can give a
    // value of any type; fail is a def because a lambda cannot contain a raise statement.
    testing::Run(
        "import cppyy\n"
        "class Text(str): pass\n"
        "class Bytes(bytes): pass\n"
        "class Dict(dict): pass\n"
        "def counting(base):\n"
        "    class Counting(base):\n"
        "        calls = 0\n"
        "        def Class_Name(self):\n"
        "            type(self).calls += 1\n"
        "            return base.Class_Name()\n"
        "    return Counting\n"
        "def answering(base, answer):\n"
        "    class Answering(base):\n"
        "        def Class_Name(self):\n"
        "            return answer()\n"
        "    return Answering\n"
        "def fail():\n"
        "    raise RuntimeError('no name today')\n");
  }

  // A pending error would otherwise surface in some later, unrelated Python call. Because the
  // check is here, the tests for failing calls need not repeat it.
  void TearDown() override { EXPECT_EQ(TakePendingPythonErrors(), 0) << "a Python error was left pending"; }
};

// ---- which slot ---------------------------------------------------------------

struct Representation {
  const char* name;
  const char* expression;
  // The one slot expected to be filled, or kNone if all stay null. RejectedObjectTest reuses the
  // struct and does not read this field.
  Slot slot;
};

void PrintTo(const Representation& c, std::ostream* os) { *os << c.name; }

// WithParamInterface instead of TestWithParam, because the fixture already derives from
// ::testing::Test and must not get a second such base.
class RepresentationTest : public PyObjectWrapperTest, public ::testing::WithParamInterface<Representation> {};

TEST_P(RepresentationTest, FillsOnlyItsSlotAndLeavesTheReferenceCount) {
  PyReference object = Evaluate(GetParam().expression);
  // Stops here if the expression itself failed, since Py_REFCNT below would read through a null
  // pointer.
  ASSERT_TRUE(object);
  const Py_ssize_t references = Py_REFCNT(object.get());
  Slots slots;
  slots.Unwrap(object.get());
  EXPECT_EQ(slots.Filled(), OnlySlot(GetParam().slot));
  // Compared while the slots are still filled, so a copy that kept a reference to its source would
  // show up as well.
  EXPECT_EQ(Py_REFCNT(object.get()), references);
}

// A proxy that matches no class is not an error: all slots stay null and nothing is thrown. The
// same goes for a null proxy and for a Class_Name that raises or returns something other than a
// str. The name alone is not enough either: a TVector3 that answers KELM::Data fills nothing, nor
// does a Data that answers KELM::ImageData, while a Python subclass of Data that answers
// truthfully is accepted.
INSTANTIATE_TEST_SUITE_P(
    Objects, RepresentationTest,
    ::testing::Values(
        Representation{"DataProxy", "ROOT.KELM.Data()", kData},
        Representation{"JobHeaderProxy", "ROOT.KELM.JobHeaderData()", kJobHeader},
        Representation{"JobFooterProxy", "ROOT.KELM.JobFooterData()", kJobFooter},
        Representation{"RunHeaderProxy", "ROOT.KELM.RunHeaderData()", kRunHeader},
        Representation{"RunFooterProxy", "ROOT.KELM.RunFooterData()", kRunFooter},
        Representation{"ImageProxy", "ROOT.KELM.ImageData()", kImage},
        Representation{"Str", "'{\"spill_number\": 1}'", kText},
        Representation{"Bytes", "b'{\"spill_number\": 1}'", kText}, Representation{"StrSubclass", "Text('{}')", kText},
        Representation{"BytesSubclass", "Bytes(b'{}')", kText}, Representation{"Dict", "{'spill_number': 1}", kDict},
        Representation{"DictSubclass", "Dict(spill_number=1)", kDict},
        Representation{"OtherRootClass", "ROOT.TVector3(1, 2, 3)", kNone},
        Representation{"NullDataProxy", "ROOT.bind_object(ROOT.nullptr, 'KELM::Data')", kNone},
        Representation{"FailingClassName", "answering(ROOT.KELM.Data, fail)()", kNone},
        Representation{"ClassNameNotText", "answering(ROOT.KELM.Data, lambda: 5)()", kNone},
        Representation{"ClassNameBytes", "answering(ROOT.KELM.Data, lambda: b'KELM::Data')()", kNone},
        Representation{"PythonSubclassOfData", "answering(ROOT.KELM.Data, lambda: 'KELM::Data')()", kData},
        Representation{"OtherClassClaimingData", "answering(ROOT.TVector3, lambda: 'KELM::Data')(1, 2, 3)", kNone},
        Representation{"DataClaimingImageData", "answering(ROOT.KELM.Data, lambda: 'KELM::ImageData')()", kNone}),
    testing::CaseName<Representation>);

TEST_F(PyObjectWrapperTest, JsonCapsuleFillsTheDocumentSlotWithACopy) {
  Json::Value document(Json::objectValue);
  document["spill_number"] = 4;
  PyReference capsule = JsonCapsule(document);
  // PyCapsule_GetPointer compares the name and returns null if it differs. The pointer is borrowed
  // from the capsule and valid as long as that lives.
  const auto* held = static_cast<Json::Value*>(PyCapsule_GetPointer(capsule.get(), "JsonCpp"));
  Slots slots;
  slots.Unwrap(capsule.get());
  ASSERT_EQ(slots.Filled(), OnlySlot(kJson));
  EXPECT_NE(slots.json, held);
  // Equal content at another address; the change to the copy that follows must then leave the 4 in
  // the capsule alone.
  EXPECT_EQ(*slots.json, document);
  (*slots.json)["spill_number"] = 5;
  EXPECT_EQ((*held)["spill_number"].asInt(), 4);
}

// ---- how often the proxy is asked ---------------------------------------------

struct NameQuestions {
  const char* name;
  const char* base;
  // How often Class_Name is called until a class matches or all have been tried.
  int calls;
  Slot slot;
};

void PrintTo(const NameQuestions& c, std::ostream* os) { *os << c.name; }

class NameQuestionTest : public PyObjectWrapperTest, public ::testing::WithParamInterface<NameQuestions> {};

TEST_P(NameQuestionTest, AsksForTheClassNameOncePerClassTried) {
  // Creates a new counting class for each parameter, so its calls start at 0 whatever ran before.
  testing::Run(std::string("Asked = counting(") + GetParam().base + ")\nasked = Asked()\n");
  PyReference proxy = Evaluate("asked");
  Slots slots;
  slots.Unwrap(proxy.get());
  EXPECT_EQ(slots.Filled(), OnlySlot(GetParam().slot));
  PyReference calls = Evaluate("Asked.calls");
  EXPECT_EQ(PyLong_AsLong(calls.get()), GetParam().calls);
}

// The counts show the order of the attempts: Data comes first and needs one call, RunFooterData is
// fifth and ImageData sixth. A class that matches none costs the full six. A change in the order
// of lazy_unwrap changes these numbers.
INSTANTIATE_TEST_SUITE_P(Proxies, NameQuestionTest,
                         ::testing::Values(NameQuestions{"Data", "ROOT.KELM.Data", 1, kData},
                                           NameQuestions{"RunFooter", "ROOT.KELM.RunFooterData", 5, kRunFooter},
                                           NameQuestions{"Image", "ROOT.KELM.ImageData", 6, kImage},
                                           NameQuestions{"OtherClass", "ROOT.TVector3", 6, kNone}),
                         testing::CaseName<NameQuestions>);

// ---- independent copies --------------------------------------------------------

TEST_F(PyObjectWrapperTest, DataSlotGetsADeepCopyOfTheProxysSpill) {
  std::unique_ptr<Data> original = MakeSampleData();
  // Kept for looking only. After release() the object belongs to the proxy, which outlives the
  // uses of this pointer.
  Data* held = original.get();
  PyReference proxy = DataProxy(original.release());
  Slots slots;
  slots.Unwrap(proxy.get());
  ASSERT_EQ(slots.Filled(), OnlySlot(kData));
  ASSERT_NE(slots.data, held);
  // A shallow copy would pass the check before this one but share the spill; the change of run
  // number from 7 to 8 below would then reach the original.
  ASSERT_NE(slots.data->GetSpill(), held->GetSpill());
  EXPECT_EQ(slots.data->GetSpill()->GetRunNumber(), 7);
  slots.data->GetSpill()->SetRunNumber(8);
  EXPECT_EQ(held->GetSpill()->GetRunNumber(), 7);
}

/** A record class, its name, and its slot. */
template <typename T>
struct Record;
// The general template is declared but not defined, so a type in RecordTypes without a
// specialisation fails to compile. Each one pairs the Python name of the class with the slot it
// must arrive in.
template <>
struct Record<JobHeaderData> {
  static constexpr const char* kClass = "ROOT.KELM.JobHeaderData";
  static JobHeaderData* Of(const Slots& s) { return s.job_header; }
};
template <>
struct Record<JobFooterData> {
  static constexpr const char* kClass = "ROOT.KELM.JobFooterData";
  static JobFooterData* Of(const Slots& s) { return s.job_footer; }
};
template <>
struct Record<RunHeaderData> {
  static constexpr const char* kClass = "ROOT.KELM.RunHeaderData";
  static RunHeaderData* Of(const Slots& s) { return s.run_header; }
};
template <>
struct Record<RunFooterData> {
  static constexpr const char* kClass = "ROOT.KELM.RunFooterData";
  static RunFooterData* Of(const Slots& s) { return s.run_footer; }
};
template <>
struct Record<ImageData> {
  static constexpr const char* kClass = "ROOT.KELM.ImageData";
  static ImageData* Of(const Slots& s) { return s.image; }
};

template <typename T>
class RecordCopyTest : public PyObjectWrapperTest {};

using RecordTypes = ::testing::Types<JobHeaderData, JobFooterData, RunHeaderData, RunFooterData, ImageData>;
TYPED_TEST_SUITE(RecordCopyTest, RecordTypes);

TYPED_TEST(RecordCopyTest, SlotGetsAnIndependentCopy) {
  // The record is made and filled in Python, so the copy is compared with values that came in
  // through the proxy.
  testing::Run(std::string("record = ") + Record<TypeParam>::kClass +
               "()\nrecord.SetRunNumber(7)\nrecord.SetDescription('first light')\n");
  PyReference proxy = Evaluate("record");
  Slots slots;
  slots.Unwrap(proxy.get());
  TypeParam* copy = Record<TypeParam>::Of(slots);
  ASSERT_NE(copy, nullptr);
  // Compared as an untyped address, so that the same line serves each record type.
  EXPECT_NE(static_cast<void*>(copy), PyObjectWrapper::root_object_proxy_address(proxy.get()));
  EXPECT_EQ(copy->GetRunNumber(), 7);
  EXPECT_EQ(copy->GetDescription(), "first light");
  copy->SetRunNumber(8);
  // The original is read back through Python: it must still say 7 after the copy was set to 8.
  PyReference run = Evaluate("record.GetRunNumber()");
  EXPECT_EQ(PyLong_AsLong(run.get()), 7);
}

TEST_F(PyObjectWrapperTest, DictSlotGetsAPlainShallowCopy) {
  // Starts from a dict subclass, to show that the slot gets a plain dict and not another Dict.
  testing::Run("inner = [1, 2]\nspill = Dict(spill_number=1, events=inner)\n");
  PyReference spill = Evaluate("spill");
  Slots slots;
  slots.Unwrap(spill.get());
  ASSERT_EQ(slots.Filled(), OnlySlot(kDict));
  EXPECT_NE(slots.dict, spill.get());
  // PyDict_CheckExact refuses subclasses, which PyDict_Check would let through.
  EXPECT_TRUE(PyDict_CheckExact(slots.dict));
  // The call gives 1 for equal, 0 for unequal and -1 for an error, so comparing with 1 also
  // catches a failed comparison.
  EXPECT_EQ(PyObject_RichCompareBool(slots.dict, spill.get(), Py_EQ), 1);
  // Shallow: the values are the caller's own objects.
  PyReference inner = Evaluate("inner");
  // PyDict_GetItemString returns a borrowed reference, so the result must not go into a
  // PyReference, which would release it.
  EXPECT_EQ(PyDict_GetItemString(slots.dict, "events"), inner.get());
  // PyDict_SetItemString takes its own reference to the value, so Py_None needs no extra care.
  // Only the copy changes; the 1 in the source is checked next.
  PyDict_SetItemString(slots.dict, "spill_number", Py_None);
  PyReference number = Evaluate("spill['spill_number']");
  EXPECT_EQ(PyLong_AsLong(number.get()), 1);
}

struct TextWithNul {
  const char* name;
  const char* expression;
};

void PrintTo(const TextWithNul& c, std::ostream* os) { *os << c.name; }

class TextWithNulTest : public PyObjectWrapperTest, public ::testing::WithParamInterface<TextWithNul> {};

TEST_P(TextWithNulTest, TextEndsAtTheFirstNul) {
  PyReference text = Evaluate(GetParam().expression);
  Slots slots;
  slots.Unwrap(text.get());
  ASSERT_EQ(slots.Filled(), OnlySlot(kText));
  // What follows the NUL is dropped without an error, even though it would be an object of its
  // own.
  EXPECT_EQ(*slots.text, "{\"a\": 1}");
}

// The doubled backslash leaves the escape to Python. A real NUL in the C++ literal would end the
// expression before Python saw the rest.
INSTANTIATE_TEST_SUITE_P(Texts, TextWithNulTest,
                         ::testing::Values(TextWithNul{"Str", "'{\"a\": 1}\\x00{\"b\": 2}'"},
                                           TextWithNul{"Bytes", "b'{\"a\": 1}\\x00{\"b\": 2}'"}),
                         testing::CaseName<TextWithNul>);

// ---- refusals -------------------------------------------------------------------

void ExpectUnwrapFailure(PyObject* object, const std::string& message) {
  // The slots are local, so anything a failed call had put in them would still be freed. The last
  // check demands that there is nothing.
  Slots slots;
  auto failure = Thrown<Exceptions::Exception>([&] { slots.Unwrap(object); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->GetMessage(), message);
  EXPECT_EQ(failure->GetLocation(), "PyObjectWrapper::lazy_unwrap");
  EXPECT_EQ(slots.Filled(), OnlySlot(kNone));
}

// These objects make lazy_unwrap throw, unlike the proxies of unknown classes above, which leave
// the slots empty in silence.
class RejectedObjectTest : public PyObjectWrapperTest, public ::testing::WithParamInterface<Representation> {};

TEST_P(RejectedObjectTest, IsNotAValidDataType) {
  PyReference object = Evaluate(GetParam().expression);
  ASSERT_TRUE(object);
  ExpectUnwrapFailure(object.get(), "Could not parse PyObject as a valid data type");
}

INSTANTIATE_TEST_SUITE_P(Objects, RejectedObjectTest,
                         ::testing::Values(Representation{"Int", "42", kNone},
                                           Representation{"List", "[{'spill_number': 1}]", kNone},
                                           Representation{"None", "None", kNone},
                                           Representation{"Tuple", "({}, )", kNone},
                                           Representation{"UnencodableStr", "'{\"a\": \"\\udcff\"}'", kNone},
                                           Representation{"ProxyClass", "ROOT.KELM.Data", kNone}),
                         testing::CaseName<Representation>);

TEST_F(PyObjectWrapperTest, CapsuleWithAnotherNameIsNotAValidDataType) {
  // The content would be acceptable; only the name of the capsule differs from JsonCpp.
  PyReference capsule = JsonCapsule(Json::Value(Json::objectValue), "NotJsonCpp");
  ExpectUnwrapFailure(capsule.get(), "Could not parse PyObject as a valid data type");
}

TEST_F(PyObjectWrapperTest, NullInputIsRefused) { ExpectUnwrapFailure(nullptr, "py_cpp was NULL"); }

// Takes the slot itself as parameter, so the same test runs once for each of the nine.
class FilledSlotTest : public PyObjectWrapperTest, public ::testing::WithParamInterface<Slot> {};

/** Puts `value` (not owned) into `slot`. */
void Occupy(Slots& slots, Slot slot, void* value) {
  // The casts only store the address under another type and touch nothing behind it. A null value
  // empties the slot again.
  switch (slot) {
    case kDict:
      slots.dict = static_cast<PyObject*>(value);
      break;
    case kText:
      slots.text = static_cast<std::string*>(value);
      break;
    case kJson:
      slots.json = static_cast<Json::Value*>(value);
      break;
    case kData:
      slots.data = static_cast<Data*>(value);
      break;
    case kJobHeader:
      slots.job_header = static_cast<JobHeaderData*>(value);
      break;
    case kJobFooter:
      slots.job_footer = static_cast<JobFooterData*>(value);
      break;
    case kRunHeader:
      slots.run_header = static_cast<RunHeaderData*>(value);
      break;
    case kRunFooter:
      slots.run_footer = static_cast<RunFooterData*>(value);
      break;
    case kImage:
      slots.image = static_cast<ImageData*>(value);
      break;
    // There is no slot to fill; the case is listed so that the switch names all values of the
    // enum.
    case kNone:
      break;
  }
}

TEST_P(FilledSlotTest, SlotNotNullOnEntryWinsOverANullInput) {
  Slots slots;
  // Never dereferenced, and taken out again before the slots are cleaned up.
  int placeholder = 0;
  Occupy(slots, GetParam(), &placeholder);
  // Two things are wrong at once, a filled slot and a null object. The message tells which check
  // comes first.
  auto failure = Thrown<Exceptions::Exception>([&] { slots.Unwrap(nullptr); });
  EXPECT_EQ(slots.Filled(), OnlySlot(GetParam()));
  // This must come before the ASSERT below. A failed ASSERT returns at once, and the destructor of
  // slots would then free the address of a local int.
  Occupy(slots, GetParam(), nullptr);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->GetMessage(), "return values not initialised to NULL");
}

// kNone is left out: with all slots empty, the null object would be what is reported, as in
// NullInputIsRefused.
INSTANTIATE_TEST_SUITE_P(EachSlot, FilledSlotTest,
                         ::testing::Values(kDict, kText, kJson, kData, kJobHeader, kJobFooter, kRunHeader, kRunFooter,
                                           kImage));

// ---- one proxy class --------------------------------------------------------------

struct NameFailure {
  const char* name;
  const char* expression;
  const char* message;
};

void PrintTo(const NameFailure& c, std::ostream* os) { *os << c.name; }

class ClassNameFailureTest : public PyObjectWrapperTest, public ::testing::WithParamInterface<NameFailure> {};

// The same two proxies are among the Representation cases, where lazy_unwrap throws nothing and
// leaves the slots empty. Called directly, unwrap_root_object_proxy passes the failure on.
TEST_P(ClassNameFailureTest, ReachesTheDirectCallerWithTheErrorCleared) {
  PyReference proxy = Evaluate(GetParam().expression);
  Data* slot = nullptr;
  auto failure = Thrown<Exceptions::Exception>(
      [&] { PyObjectWrapper::unwrap_root_object_proxy<Data>(proxy.get(), &slot, "KELM::Data"); });
  EXPECT_EQ(slot, nullptr);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->GetMessage(), GetParam().message);
  // The location names lazy_unwrap although the exception comes from the direct call.
  EXPECT_EQ(failure->GetLocation(), "PyObjectWrapper::lazy_unwrap");
}

INSTANTIATE_TEST_SUITE_P(Proxies, ClassNameFailureTest,
                         ::testing::Values(NameFailure{"Raises", "answering(ROOT.KELM.Data, fail)()",
                                                       "Class_Name method could not be called on ObjectProxy"},
                                           NameFailure{"GivesAnInt", "answering(ROOT.KELM.Data, lambda: 5)()",
                                                       "Class_Name method did not return a string"}),
                         testing::CaseName<NameFailure>);

TEST_F(PyObjectWrapperTest, OtherClassNameLeavesTheSlotAsItWas) {
  PyReference proxy = Evaluate("ROOT.KELM.Data()");
  // A filled slot is no error for this function. The sentinel shows that a mismatch of names
  // neither replaces the pointer nor sets it to null, and does not throw.
  Data sentinel;
  Data* slot = &sentinel;
  PyObjectWrapper::unwrap_root_object_proxy<Data>(proxy.get(), &slot, "KELM::ImageData");
  EXPECT_EQ(slot, &sentinel);
}

// ---- wrapping ------------------------------------------------------------------------

TEST_F(PyObjectWrapperTest, WrappedProxyOwnsTheObject) {
  // Counted relative to the start, as other Data objects may be alive at this point.
  const long before = Data::LiveInstances();
  // Released because the proxy takes over the object; a smart pointer kept here would delete it a
  // second time.
  Data* data = MakeSampleData().release();
  PyReference proxy(PyObjectWrapper::wrap_root_object_proxy<Data>(data, "KELM::Data"));
  ASSERT_TRUE(proxy);
  EXPECT_EQ(PyObjectWrapper::root_object_proxy_address(proxy.get()), data);
  EXPECT_TRUE(PyObjectWrapper::has_class_name(proxy.get(), "KELM::Data"));
  // One more, not two: the proxy holds this very object and made no copy.
  EXPECT_EQ(Data::LiveInstances(), before + 1);
  // Drops the last reference to the proxy, which deletes the Data with it; the count goes back to
  // where it was.
  proxy.reset();
  EXPECT_EQ(Data::LiveInstances(), before);
}

TEST_F(PyObjectWrapperTest, WrappingNothingFails) {
  auto failure =
      Thrown<Exceptions::Exception>([] { PyObjectWrapper::wrap_root_object_proxy<Data>(nullptr, "KELM::Data"); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->GetMessage(), "Cpp data was NULL");
  // The location includes the class name that was passed in, so it differs from class to class.
  EXPECT_EQ(failure->GetLocation(), "PyObjectWrapper::wrap_root_object_proxy<KELM::Data>");
}

TEST_F(PyObjectWrapperTest, UnknownClassFailsAndLeavesTheObjectToTheCaller) {
  const long before = Data::LiveInstances();
  // Stays in the unique_ptr, and only get() is handed over, because the failed call does not take
  // ownership.
  std::unique_ptr<Data> data = MakeSampleData();
  auto failure = Thrown<Exceptions::Exception>(
      [&] { PyObjectWrapper::wrap_root_object_proxy<Data>(data.get(), "KELM::NoSuchClass"); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->GetMessage(), "Could not convert KELM::NoSuchClass to PyRoot");
  EXPECT_EQ(failure->GetLocation(), "PyObjectWrapper::wrap_root_object_proxy<KELM::NoSuchClass>");
  // The object was neither deleted nor copied by the failed call; reading the run number below
  // shows that it is still usable.
  EXPECT_EQ(Data::LiveInstances(), before + 1);
  EXPECT_EQ(data->GetSpill()->GetRunNumber(), 7);
}

}  // namespace
}  // namespace KELM
