// Resolution of JSON addresses to native objects: the typed pointer tables
// of the reference manager, the TRefArray resolver with its range and
// lookup failures, and the index text of its messages.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

#include "TNamed.h"
#include "TObject.h"
#include "TRefArray.h"

#include "core/Exception.hh"
#include "core/STLUtils.hh"
#include "json/RefManager.hh"
#include "json/ReferenceResolverJsonToCpp.hh"

namespace KELM {
namespace {

using ReferenceResolver::JsonToCpp::RefManager;
using ReferenceResolver::JsonToCpp::TRefArrayResolver;

// Ends in an index on purpose: with a "0" appended it becomes the address of element 10, a
// different object, which matching by prefix would confuse with this one.
const std::string kAddress = "#/recon_events/0/sci_fi_event/helical_tracks/1";

// Records its own destruction, so that a test can tell that a table left
// the objects it pointed to alone.
class Tracked : public TObject {
 public:
  // Keeps a reference to the flag, so the flag must be declared before the object and outlive it.
  explicit Tracked(bool& destroyed) : _destroyed(destroyed) {}
  ~Tracked() override { _destroyed = true; }

 private:
  bool& _destroyed;
};

// The tables are process-wide; every test starts and ends with them empty.
class References : public ::testing::Test {
 protected:
  void SetUp() override { refs.ClearAllTables(); }
  // Objects local to a test body are already gone when this runs, so clearing may only drop the
  // stored pointers and must not follow them.
  void TearDown() override { refs.ClearAllTables(); }

  // Counts the TObject table alone; entries made for TNamed do not show here.
  std::size_t entries() { return refs.GetTypedPointerValueTable<TObject>()->pointer_by_address.size(); }

  RefManager& refs = RefManager::GetInstance();
  TObject target;
};

// A module loaded as Python loads an extension module (RTLD_LOCAL) that
// registers and looks up through its own instantiation of the table
// templates: its entries must be the ones the library's resolver reads and
// its clearing empties, else a second copy of a table lives in the module.
class ReferencesOfALoadedModule : public References {
 protected:
  using Register = void (*)(const char*, TObject*);
  using Lookup = TObject* (*)(const char*);

  void SetUp() override {
    References::SetUp();
    _module = dlopen(KELM_REFERENCE_REGISTRAR, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(_module, nullptr) << dlerror();
    register_reference = reinterpret_cast<Register>(dlsym(_module, "kelm_test_register_reference"));
    registered_reference = reinterpret_cast<Lookup>(dlsym(_module, "kelm_test_registered_reference"));
    ASSERT_NE(register_reference, nullptr);
    ASSERT_NE(registered_reference, nullptr);
  }
  void TearDown() override {
    References::TearDown();
    if (_module) dlclose(_module);
  }

  Register register_reference = nullptr;
  Lookup registered_reference = nullptr;

 private:
  void* _module = nullptr;
};

TEST_F(ReferencesOfALoadedModule, ShareTheTablesWithTheLibrary) {
  register_reference(kAddress.c_str(), &target);
  TRefArray array(1);
  ASSERT_NO_THROW(TRefArrayResolver(kAddress, &array, 0).ResolveReferences());
  EXPECT_EQ(array.At(0), &target);

  TObject other;
  refs.SetPointerAsValue<TObject>(kAddress + "/0", &other);
  EXPECT_EQ(registered_reference((kAddress + "/0").c_str()), &other);
  refs.ClearAllTables();
  EXPECT_EQ(registered_reference(kAddress.c_str()), nullptr);
}

TEST_F(References, EachPointeeTypeHasOneTableRegisteredOnce) {
  RefManager::TypedPointerValueTable<TObject>* table = refs.GetTypedPointerValueTable<TObject>();
  EXPECT_EQ(refs.GetTypedPointerValueTable<TObject>(), table);
  EXPECT_EQ(refs.registered_tables.count(table), 1u);
  RefManager::PointerValueTable* named = refs.GetTypedPointerValueTable<TNamed>();
  // The two table types are different instantiations, so they are compared through their common
  // base.
  EXPECT_NE(named, static_cast<RefManager::PointerValueTable*>(table));
  EXPECT_EQ(refs.registered_tables.count(named), 1u);
}

TEST_F(References, LookupGivesTheObjectRegisteredUnderTheAddressInItsTypesTable) {
  TNamed named("n", "t");
  refs.SetPointerAsValue<TObject>(kAddress, &target);
  refs.SetPointerAsValue<TNamed>(kAddress, &named);
  EXPECT_EQ(refs.GetPointerAsValue<TObject>(kAddress), &target);
  EXPECT_EQ(refs.GetPointerAsValue<TNamed>(kAddress), &named);
  TObject other;
  // Registering an address again must replace the pointer; a plain map insert would keep the old
  // one.
  refs.SetPointerAsValue<TObject>(kAddress, &other);
  EXPECT_EQ(refs.GetPointerAsValue<TObject>(kAddress), &other);
}

// Addresses match only as whole texts.
TEST_F(References, FailedLookupGivesNullAndAddsNoEntry) {
  refs.SetPointerAsValue<TObject>(kAddress, &target);
  EXPECT_EQ(refs.GetPointerAsValue<TObject>(kAddress + "0"), nullptr);
  EXPECT_EQ(refs.GetPointerAsValue<TObject>(kAddress.substr(0, kAddress.size() - 1)), nullptr);
  EXPECT_EQ(refs.GetPointerAsValue<TNamed>(kAddress), nullptr);
  // A lookup that inserted a null entry for a missing address, as operator[] of a map does, would
  // raise this count.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(References, ClearingForgetsTheEntriesButNotTheObjectsOrTheTable) {
  bool destroyed = false;
  Tracked tracked(destroyed);
  RefManager::TypedPointerValueTable<TObject>* table = refs.GetTypedPointerValueTable<TObject>();
  refs.SetPointerAsValue<TObject>(kAddress, &tracked);
  table->ClearData();
  EXPECT_EQ(refs.GetPointerAsValue<TObject>(kAddress), nullptr);
  EXPECT_FALSE(destroyed);
  // The table must stay registered, or ClearAllTables would no longer reach it and entries added
  // later would survive from one test into the next.
  EXPECT_EQ(refs.registered_tables.count(table), 1u);
  refs.SetPointerAsValue<TObject>(kAddress, &tracked);
  EXPECT_EQ(refs.GetPointerAsValue<TObject>(kAddress), &tracked);
}

TEST_F(References, ClearingAllTablesEmptiesTheTablesOfEveryType) {
  TNamed named("n", "t");
  refs.SetPointerAsValue<TObject>(kAddress, &target);
  refs.SetPointerAsValue<TNamed>(kAddress, &named);
  refs.ClearAllTables();
  EXPECT_EQ(refs.GetPointerAsValue<TObject>(kAddress), nullptr);
  EXPECT_EQ(refs.GetPointerAsValue<TNamed>(kAddress), nullptr);
}

TEST_F(References, ResolverWithoutArrayDoesNothingEvenForAnUnknownAddress) {
  // The address is registered nowhere, so a lookup would end in an exception. No throw shows that
  // the null array is enough to make the call do nothing.
  TRefArrayResolver resolver("#/nowhere", nullptr, 3);
  EXPECT_NO_THROW(resolver.ResolveReferences());
  EXPECT_EQ(entries(), 0u);
}

// A resolution that succeeds: the array's size, the index, and the array's
// last index afterwards.
struct StoredCase {
  const char* name;
  int size;
  std::size_t index;
  // The highest filled index, as GetLast gives it, not a count.
  int last;
};

void PrintTo(const StoredCase& stored, std::ostream* out) { *out << stored.name; }

// Uses WithParamInterface because References already derives from Test; TestWithParam would bring
// in a second Test base.
class ReferencesStored : public References, public ::testing::WithParamInterface<StoredCase> {};

// Running a resolver again stores the same pointer again.
TEST_P(ReferencesStored, PutsTheTargetAtTheIndex) {
  TRefArray array(GetParam().size);
  refs.SetPointerAsValue<TObject>(kAddress, &target);
  TRefArrayResolver resolver(kAddress, &array, GetParam().index);
  // The second run starts with the slot filled. If the resolver appended instead of storing at its
  // index, GetEntries would give 2.
  for (int run = 0; run < 2; ++run) {
    resolver.ResolveReferences();
    // ROOT indexes with a signed Int_t; the indexes in the cases are small enough for the cast to
    // keep their value.
    const Int_t at = static_cast<Int_t>(GetParam().index);
    EXPECT_EQ(array.At(at), &target) << "run " << run;
    EXPECT_EQ(array.GetEntries(), 1) << "run " << run;
    EXPECT_EQ(array.GetLast(), GetParam().last) << "run " << run;
  }
}

// An index equal to the size appends: storing must not drop it and report
// success.
const StoredCase kStoredCases[] = {
    {"WithinTheArray", 4, 2, 2},
    {"IndexEqualToTheSizeAppends", 4, 4, 4},
    {"EmptyArrayIndexZeroAppends", 0, 0, 0},
};

// GoogleTest builds the test's name from this text, so case names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ReferencesStored, ::testing::ValuesIn(kStoredCases),
                         [](const ::testing::TestParamInfo<StoredCase>& stored) {
                           return std::string(stored.param.name);
                         });

// With null, the table has an entry whose pointer is null, while with none it has no entry. The
// message must be the same for both.
enum class Registration { none, object, null };

// A resolution that fails, and the message it must give.
struct FailureCase {
  const char* name;
  int size;
  // Unsigned and wide so that a case can hold SIZE_MAX: narrowed to Int_t it becomes -1, which a
  // signed comparison with the size would let through.
  std::size_t index;
  Registration registration;
  // The address given to the resolver. Registration is done under kAddress whatever stands here,
  // so the two can differ on purpose.
  std::string address;
  std::string message;
};

void PrintTo(const FailureCase& failure, std::ostream* out) { *out << failure.name; }

class ReferencesFailure : public References, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ReferencesFailure, RaisesItsMessageAndLeavesArrayAndTableAlone) {
  const FailureCase& failure = GetParam();
  TRefArray array(failure.size);
  if (failure.registration != Registration::none) {
    refs.SetPointerAsValue<TObject>(kAddress, failure.registration == Registration::object ? &target : nullptr);
  }
  // Taken after the registration, so the comparison at the end sees only what the failed
  // resolution did.
  const std::size_t entries_before = entries();
  TRefArrayResolver resolver(failure.address, &array, failure.index);
  try {
    resolver.ResolveReferences();
    // Reached only when nothing was thrown; it also leaves the test, so the checks after the try
    // block are skipped.
    FAIL() << "no exception";
  } catch (const Exceptions::Exception& exc) {
    EXPECT_EQ(exc.GetMessage(), failure.message);
    EXPECT_EQ(exc.GetLocation(), "ReferenceResolver::TRefArrayResolver::ResolveReferences");
    EXPECT_EQ(exc.GetErrorLevel(), 0);
  }
  EXPECT_EQ(array.GetEntries(), 0);
  // An index equal to the size may enlarge the array only once the lookup has succeeded. With size
  // 4, index 4 and no registration, the size must still be 4.
  EXPECT_EQ(array.GetSize(), failure.size);
  EXPECT_EQ(entries(), entries_before);
}

// These pieces and kAddress must be defined above the table that joins them, because objects at
// namespace scope in one source file are initialised in the order of their definitions.
const std::string kOutOfRange = "Index out of range while resolving pointer to array ";
const std::string kUnresolved = "Failed to resolve reference at ";
const std::string kElement = " on TRefArray element ";

// The range test comes first, so a registered address does not save an
// index above the size.
const FailureCase kFailureCases[] = {
    {"IndexAboveTheSizeThoughRegistered", 4, 5, Registration::object, kAddress, kOutOfRange + kAddress},
    {"IndexThatWouldWrapToNegative", 4, SIZE_MAX, Registration::object, kAddress, kOutOfRange + kAddress},
    {"IndexAboveTheSizeOfAnEmptyArray", 0, 1, Registration::none, kAddress, kOutOfRange + kAddress},
    {"UnregisteredAddress", 4, 3, Registration::none, kAddress, kUnresolved + kAddress + kElement + "3"},
    {"IndexEqualToTheSizeGoesOnToTheLookup", 4, 4, Registration::none, kAddress,
     kUnresolved + kAddress + kElement + "4"},
    {"AddressRegisteredAsNull", 4, 3, Registration::null, kAddress, kUnresolved + kAddress + kElement + "3"},
    {"AddressWithOneMoreCharacter", 4, 0, Registration::object, kAddress + "0",
     kUnresolved + kAddress + "0" + kElement + "0"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReferencesFailure, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& failure) {
                           return std::string(failure.param.name);
                         });

struct DecimalCase {
  unsigned long value;
  const char* text;
};

class STLUtilsToString : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(STLUtilsToString, WritesPlainDecimalDigits) {
  EXPECT_EQ(STLUtils::ToString<unsigned long>(GetParam().value), GetParam().text);
}

// One million would show digit grouping or an exponent. The text for ULONG_MAX is 2^64 - 1, so
// this case expects a platform where unsigned long has 64 bits.
INSTANTIATE_TEST_SUITE_P(Values, STLUtilsToString,
                         ::testing::Values(DecimalCase{0, "0"}, DecimalCase{3, "3"}, DecimalCase{1000000, "1000000"},
                                           DecimalCase{ULONG_MAX, "18446744073709551615"}));

}  // namespace
}  // namespace KELM
