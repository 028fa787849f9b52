// The framework globals made from the configuration text: the tracker
// geometry with its defaults, explicit trackers, the choice of helical
// Jacobian, bad configuration, typos and other modules' keys, and deleting
// and making the globals again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/Exception.hh"
#include "services/Globals.hh"
#include "services/Squeak.hh"

namespace KELM {
namespace {

using ::testing::DoubleEq;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

// Location that refusals by InitialiseGlobals carry, whether for a bad value or a mistyped key.
// The tests feed configuration text to GlobalsManager and read the outcome back through Globals,
// the geometry and the log. As the globals are one per process and are not replaced while they
// exist, the fixture deletes them around each test.
const char* const kLocation = "GlobalsManager::InitialiseGlobals";
// The known top-level keys as the warning on another module's key lists them.
const char* const kKnownKeysText = "'trackers', 'helical_jacobian', 'helical_covariance', 'covariance_inflation'";

class GlobalsTest : public ::testing::Test {
 protected:
  // InitialiseGlobals refuses to run over existing globals, so a test must start with none;
  // deleting when there are none is harmless.
  void SetUp() override { GlobalsManager::DeleteGlobals(); }
  void TearDown() override { GlobalsManager::DeleteGlobals(); }

  // The reference points into the current globals. Call this again after they are deleted and
  // remade instead of keeping the result. Without globals it throws, which fails the one test,
  // where following the null pointer could end the whole run.
  static const SciFiGeometryHelper& geometry() {
    const SciFiGeometryHelper* helper = Globals::GetSciFiGeometryHelper();
    if (!helper) throw std::logic_error("the globals hold no geometry");
    return *helper;
  }

  // Tracker number -> stored axial field.
  static std::map<int, double> fields() {
    std::map<int, double> result;
    for (const auto& record : geometry().GetTrackerRecords()) result[record.first] = record.second.axial_field;
    return result;
  }
};

// The defaults are trackers 0 and 1 with a configured field of 3.0, stored as 3.0 * 0.001 = 0.003.
// DoubleEq allows for the rounding of that product; the distances are stored unscaled and compared
// exactly. The unrelated key shows that it is the absence of "trackers" that brings the defaults,
// not an empty configuration.
TEST_F(GlobalsTest, WithoutTrackersTwoDefaultTrackersAreMade) {
  GlobalsManager::InitialiseGlobals(R"({"some_other_key": 1})");
  ASSERT_TRUE(Globals::HasInstance());
  EXPECT_THAT(fields(), ElementsAre(Pair(0, DoubleEq(0.003)), Pair(1, DoubleEq(0.003))));
  EXPECT_EQ(geometry().GetSeedDistance(0), 1100.0);
  EXPECT_EQ(geometry().GetSeedDistance(1), 1100.0);
}

TEST_F(GlobalsTest, ExplicitTrackersReplaceTheDefaultsWithTheFieldInItsStoredUnit) {
  GlobalsManager::InitialiseGlobals(R"({"trackers": [
      {"tracker_number": 3, "seed_distance": 950.5, "axial_field": -2},
      {"tracker_number": 0, "seed_distance": 1200, "axial_field": 4.0}]})");
  // Tracker 3 is configured first but comes second here. The sign of the field survives the
  // scaling: -2 is stored as -0.002.
  EXPECT_THAT(fields(), ElementsAre(Pair(0, DoubleEq(0.004)), Pair(3, DoubleEq(-0.002))));
  EXPECT_EQ(geometry().GetSeedDistance(3), 950.5);
  EXPECT_EQ(geometry().GetSeedDistance(0), 1200.0);
  // Tracker 1 is one of the defaults; it must be gone, since a given list replaces them instead of
  // adding to them.
  EXPECT_THROW(geometry().GetSeedDistance(1), Exceptions::Exception);
}

TEST_F(GlobalsTest, SeedDistanceOfAnUnknownTrackerNamesTheTracker) {
  // An empty configuration makes trackers 0 and 1 only, so 7 is unknown.
  GlobalsManager::InitialiseGlobals("{}");
  try {
    geometry().GetSeedDistance(7);
    FAIL() << "no exception";
  } catch (const Exceptions::Exception& exc) {
    EXPECT_EQ(exc.GetMessage(), "No seed distance is known for tracker 7");
    EXPECT_EQ(exc.GetLocation(), "SciFiGeometryHelper::GetSeedDistance");
    EXPECT_EQ(exc.GetErrorLevel(), Exceptions::recoverable);
  }
}

TEST_F(GlobalsTest, DeletedGlobalsAreGoneAndCanBeMadeAgainFromANewConfiguration) {
  GlobalsManager::InitialiseGlobals("{}");
  GlobalsManager::DeleteGlobals();
  EXPECT_FALSE(Globals::HasInstance());
  // With no globals the geometry is a null pointer, not an exception; geometry() above relies on
  // this.
  EXPECT_EQ(Globals::GetSciFiGeometryHelper(), nullptr);
  GlobalsManager::InitialiseGlobals(R"({"trackers": [{"tracker_number": 5, "seed_distance": 1, "axial_field": 1}]})");
  // Only tracker 5 is there: the default trackers of the first globals have not been carried over.
  EXPECT_THAT(fields(), ElementsAre(Pair(5, DoubleEq(0.001))));
}

// SetUp has already deleted the globals, so this call meets none.
TEST_F(GlobalsTest, DeletingWhenThereAreNoGlobalsDoesNothing) {
  GlobalsManager::DeleteGlobals();
  EXPECT_FALSE(Globals::HasInstance());
}

// Making the globals twice would silently drop the first configuration.
TEST_F(GlobalsTest, InitialisingExistingGlobalsIsRefusedAndKeepsThem) {
  GlobalsManager::InitialiseGlobals(R"({"trackers": [{"tracker_number": 5, "seed_distance": 1, "axial_field": 1}]})");
  EXPECT_THROW(GlobalsManager::InitialiseGlobals("{}"), Exceptions::Exception);
  // Had the second call taken effect, "{}" would have left the default trackers 0 and 1 here.
  EXPECT_THAT(fields(), ElementsAre(Pair(5, DoubleEq(0.001))));
}

// "helical_jacobian" chooses how helical seeds are made; without it, the
// seed convention. The resolved configuration names it either way.
struct JacobianChoice {
  const char* name;
  const char* config;
  HelicalJacobian jacobian;
  const char* resolved;
};

void PrintTo(const JacobianChoice& choice, std::ostream* out) { *out << choice.name; }

// The end of a resolved configuration, from "trackers" to the brace that closes the whole object.
// The resolved text has its keys in alphabetical order, no spaces, and whole numbers with ".0".
// The field is in the unit of the configuration, 3.0, not in the stored one, 0.003.
const char* const kDefaultTrackersText = R"("trackers":[{"axial_field":3.0,"seed_distance":1100.0,"tracker_number":0},)"
                                         R"({"axial_field":3.0,"seed_distance":1100.0,"tracker_number":1}]})";

const JacobianChoice kJacobianChoices[] = {
    {"Absent", "{}", HelicalJacobian::kConvention, "convention"},
    {"Convention", R"({"helical_jacobian": "convention"})", HelicalJacobian::kConvention, "convention"},
    {"Derivative", R"({"helical_jacobian": "derivative"})", HelicalJacobian::kDerivative, "derivative"},
};

class GlobalsJacobianChoice : public GlobalsTest, public ::testing::WithParamInterface<JacobianChoice> {};

// The globals, ResolvedConfiguration and GeometryOf each start from the same text and must agree.
// If they drifted apart, the resolved text would describe another geometry than the one in use.
TEST_P(GlobalsJacobianChoice, IsHeldByTheGeometryAndNamedInTheResolvedConfiguration) {
  const std::string resolved =
      std::string(R"({"helical_jacobian":")") + GetParam().resolved + R"(",)" + kDefaultTrackersText;
  GlobalsManager::InitialiseGlobals(GetParam().config);
  EXPECT_EQ(geometry().GetHelicalJacobian(), GetParam().jacobian);
  EXPECT_EQ(Globals::GetConfiguration(), resolved);
  EXPECT_EQ(GlobalsManager::ResolvedConfiguration(GetParam().config), resolved);
  EXPECT_EQ(GlobalsManager::GeometryOf(GetParam().config).GetHelicalJacobian(), GetParam().jacobian);
}

INSTANTIATE_TEST_SUITE_P(Cases, GlobalsJacobianChoice, ::testing::ValuesIn(kJacobianChoices),
                         [](const ::testing::TestParamInfo<JacobianChoice>& choice) {
                           return std::string(choice.param.name);
                         });

// "helical_covariance" and "covariance_inflation" are held by the geometry;
// the resolved configuration names them only when they are not the
// defaults, so that a configuration without them resolves as it always did.
TEST_F(GlobalsTest, SeedCovarianceSettingsAreHeldAndNamedInTheResolvedConfigurationWhenGiven) {
  // "second_order" is accepted only together with the "derivative" Jacobian, so both are given.
  // The empty list means no trackers at all, which is not the same as leaving the key out: that
  // brings the two defaults.
  const std::string config = R"({"helical_jacobian": "derivative", "helical_covariance": "second_order",
      "covariance_inflation": {"helical": [1, 2.5, 1, 4, 1]}, "trackers": []})";
  GlobalsManager::InitialiseGlobals(config);
  const SeedCovariance& settings = geometry().GetSeedCovariance();
  EXPECT_EQ(settings.helical, HelicalCovariance::kSecondOrder);
  EXPECT_THAT(settings.helical_inflation, ElementsAre(1.0, 2.5, 1.0, 4.0, 1.0));
  // A track model without factors in the configuration has an empty list, not a list of ones.
  EXPECT_TRUE(settings.straight_inflation.empty());
  const char* const resolved = R"({"covariance_inflation":{"helical":[1.0,2.5,1.0,4.0,1.0]},)"
                               R"("helical_covariance":"second_order","helical_jacobian":"derivative","trackers":[]})";
  EXPECT_EQ(Globals::GetConfiguration(), resolved);
  // Resolving a resolved text must give it back unchanged, so that a stored one can be used as a
  // configuration again.
  EXPECT_EQ(GlobalsManager::ResolvedConfiguration(resolved), resolved);

  // "linear" is the default, so it is missing from the resolved text below although it is given
  // here. The factors are written back as numbers with a fraction: 2 becomes 2.0.
  const char* const linear = R"({"helical_jacobian": "derivative", "helical_covariance": "linear",
      "covariance_inflation": {"straight": [2, 2, 3, 3]}, "trackers": []})";
  // The globals made above still exist; GeometryOf works from its own text and neither needs nor
  // changes them.
  const SciFiGeometryHelper made = GlobalsManager::GeometryOf(linear);
  EXPECT_EQ(made.GetSeedCovariance().helical, HelicalCovariance::kLinear);
  EXPECT_THAT(made.GetSeedCovariance().straight_inflation, ElementsAre(2.0, 2.0, 3.0, 3.0));
  EXPECT_EQ(GlobalsManager::ResolvedConfiguration(linear),
            R"({"covariance_inflation":{"straight":[2.0,2.0,3.0,3.0]},"helical_jacobian":"derivative","trackers":[]})");
}

// The geometry of a configuration, without the globals: the same trackers
// and fields as the globals made from it hold.
TEST_F(GlobalsTest, GeometryOfAConfigurationIsTheGlobalsGeometryWithoutMakingThem) {
  const char* const config = R"({"trackers": [{"tracker_number": 3, "seed_distance": 950.5, "axial_field": -2}]})";
  const SciFiGeometryHelper made = GlobalsManager::GeometryOf(config);
  // Checked before anything else is made: GeometryOf must not create the globals as a side effect.
  EXPECT_FALSE(Globals::HasInstance());
  EXPECT_EQ(made.GetSeedDistance(3), 950.5);
  // The whole record list is compared, so no default tracker may appear beside tracker 3. Its
  // field is scaled as in the globals: -2 becomes -0.002.
  EXPECT_THAT(made.GetTrackerRecords(),
              ElementsAre(Pair(3, ::testing::Field(&TrackerRecord::axial_field, DoubleEq(-0.002)))));
  // The checks of the configuration also apply on this route, not only when globals are made.
  EXPECT_THROW(GlobalsManager::GeometryOf(R"({"trackers": 3})"), Exceptions::Exception);
}

// A bad configuration and the piece of text its message must carry: the
// offending key (as a path into the configuration) and what is wrong.
struct BadConfiguration {
  const char* name;
  const char* config;
  const char* message_part;
};

void PrintTo(const BadConfiguration& bad, std::ostream* out) { *out << bad.name; }

// Paths count from 0, so "trackers/1" is the second entry, and a duplicate is reported where it
// recurs: trackers 0, 1, 0 fail at entry 2. For unreadable text the position is checked: in "{}
// {}" column 4 is the second brace. NaN and Infinity do get through the parser, so they are
// refused later, by key. A row about one field gives valid values for the others, so that no
// earlier check can answer in its place.
const BadConfiguration kBadConfigurations[] = {
    {"NotJson", "{trackers: []}", "Line 1, Column 2"},
    {"TrailingText", "{} {}", "Line 1, Column 4"},
    {"AList", "[]", "expected a JSON object"},
    {"AText", R"("trackers")", "expected a JSON object"},
    {"Null", "null", "expected a JSON object"},
    {"TrackersAnObject", R"({"trackers": {"tracker_number": 0}})", "trackers: expected a list"},
    {"TrackerANumber", R"({"trackers": [0]})", "trackers/0: expected an object"},
    {"TrackerNumberMissing", R"({"trackers": [{"seed_distance": 1100, "axial_field": 3}]})",
     "trackers/0/tracker_number: missing"},
    {"TrackerNumberAsText", R"({"trackers": [{"tracker_number": "0", "seed_distance": 1, "axial_field": 3}]})",
     "trackers/0/tracker_number: expected an integer"},
    {"TrackerNumberFractional", R"({"trackers": [{"tracker_number": 0.5, "seed_distance": 1, "axial_field": 3}]})",
     "trackers/0/tracker_number: expected an integer"},
    {"SeedDistanceAsText", R"({"trackers": [{"tracker_number": 0, "seed_distance": "far", "axial_field": 3}]})",
     "trackers/0/seed_distance: expected a finite number"},
    {"SeedDistanceInfinite", R"({"trackers": [{"tracker_number": 0, "seed_distance": Infinity, "axial_field": 3}]})",
     "trackers/0/seed_distance: expected a finite number"},
    {"SeedDistanceNaN", R"({"trackers": [{"tracker_number": 0, "seed_distance": NaN, "axial_field": 3}]})",
     "trackers/0/seed_distance: expected a finite number"},
    {"SeedDistanceZero", R"({"trackers": [{"tracker_number": 0, "seed_distance": 0, "axial_field": 3}]})",
     "trackers/0/seed_distance: expected a positive number"},
    {"SeedDistanceNegativeInSecondTracker",
     R"({"trackers": [{"tracker_number": 0, "seed_distance": 1, "axial_field": 3},
                      {"tracker_number": 1, "seed_distance": -1100, "axial_field": 3}]})",
     "trackers/1/seed_distance: expected a positive number"},
    {"AxialFieldInfinite", R"({"trackers": [{"tracker_number": 0, "seed_distance": 1, "axial_field": -Infinity}]})",
     "trackers/0/axial_field: expected a finite number"},
    {"MisspeltTrackerKey",
     R"({"trackers": [{"tracker_number": 0, "seed_distance": 1100, "axial_feild": 3, "axial_field": 3}]})",
     "trackers/0: unknown key 'axial_feild' (did you mean 'axial_field'?); an entry of trackers holds only "
     "'tracker_number', 'seed_distance', 'axial_field'"},
    {"ForeignTrackerKeyInSecondTracker",
     R"({"trackers": [{"tracker_number": 0, "seed_distance": 1, "axial_field": 3},
                      {"tracker_number": 1, "seed_distance": 1, "axial_field": 3, "colour": "red"}]})",
     "trackers/1: unknown key 'colour'; an entry of trackers holds only "
     "'tracker_number', 'seed_distance', 'axial_field'"},
    {"AxialFieldMissing", R"({"trackers": [{"tracker_number": 0, "seed_distance": 1100}]})",
     "trackers/0/axial_field: missing"},
    {"AxialFieldNaNInSecondTracker",
     R"({"trackers": [{"tracker_number": 0, "seed_distance": 1, "axial_field": 3},
                      {"tracker_number": 1, "seed_distance": 1, "axial_field": NaN}]})",
     "trackers/1/axial_field: expected a finite number"},
    {"DuplicateTracker",
     R"({"trackers": [{"tracker_number": 0, "seed_distance": 1, "axial_field": 3},
                      {"tracker_number": 1, "seed_distance": 1, "axial_field": 3},
                      {"tracker_number": 0, "seed_distance": 2, "axial_field": 3}]})",
     "trackers/2/tracker_number: tracker 0 is given twice"},
    {"HelicalJacobianMisspelt", R"({"helical_jacobian": "Derivative"})",
     R"(helical_jacobian: expected "convention" or "derivative", not "Derivative")"},
    {"HelicalJacobianNotText", R"({"helical_jacobian": 1})",
     R"(helical_jacobian: expected "convention" or "derivative")"},
    {"HelicalJacobianNull", R"({"helical_jacobian": null})",
     R"(helical_jacobian: expected "convention" or "derivative")"},
    {"HelicalCovarianceMisspelt", R"({"helical_jacobian": "derivative", "helical_covariance": "second order"})",
     R"(helical_covariance: expected "linear" or "second_order", not "second order")"},
    {"HelicalCovarianceNotText", R"({"helical_jacobian": "derivative", "helical_covariance": 2})",
     R"(helical_covariance: expected "linear" or "second_order")"},
    {"SecondOrderWithTheDefaultJacobian", R"({"helical_covariance": "second_order"})",
     R"(helical_covariance: "second_order" needs "helical_jacobian": "derivative", not "convention")"},
    {"SecondOrderWithTheConvention", R"({"helical_jacobian": "convention", "helical_covariance": "second_order"})",
     R"(helical_covariance: "second_order" needs "helical_jacobian": "derivative", not "convention")"},
    {"InflationAList", R"({"covariance_inflation": [1, 1, 1, 1, 1]})", "covariance_inflation: expected an object"},
    {"InflationUnknownKey", R"({"covariance_inflation": {"helicals": [1, 1, 1, 1, 1]}})",
     "covariance_inflation: unknown key 'helicals' (did you mean 'helical'?); covariance_inflation holds only "
     "'helical', 'straight'"},
    {"InflationTooFewHelical", R"({"covariance_inflation": {"helical": [1, 1, 1, 1]}})",
     "covariance_inflation/helical: expected a list of 5 positive numbers"},
    {"InflationTooManyStraight", R"({"covariance_inflation": {"straight": [1, 1, 1, 1, 1]}})",
     "covariance_inflation/straight: expected a list of 4 positive numbers"},
    {"InflationANumber", R"({"covariance_inflation": {"straight": 2}})",
     "covariance_inflation/straight: expected a list of 4 positive numbers"},
    {"InflationZero", R"({"covariance_inflation": {"helical": [1, 1, 0, 1, 1]}})",
     "covariance_inflation/helical/2: expected a positive number"},
    {"InflationNegative", R"({"covariance_inflation": {"straight": [1, 1, 1, -2]}})",
     "covariance_inflation/straight/3: expected a positive number"},
    {"InflationNaN", R"({"covariance_inflation": {"helical": [NaN, 1, 1, 1, 1]}})",
     "covariance_inflation/helical/0: expected a finite number"},
    {"InflationInfinite", R"({"covariance_inflation": {"helical": [1, Infinity, 1, 1, 1]}})",
     "covariance_inflation/helical/1: expected a finite number"},
    {"InflationText", R"({"covariance_inflation": {"straight": [1, "2", 1, 1]}})",
     "covariance_inflation/straight/1: expected a finite number"},
};

class GlobalsBadConfiguration : public GlobalsTest, public ::testing::WithParamInterface<BadConfiguration> {};

TEST_P(GlobalsBadConfiguration, IsRefusedNamingTheKeyAndLeavesNoGlobals) {
  try {
    GlobalsManager::InitialiseGlobals(GetParam().config);
    FAIL() << "no exception";
  } catch (const Exceptions::Exception& exc) {
    // This prefix marks a known key with a bad value, or text that cannot be read. A mistyped
    // top-level key gets a different message, tested with kTopLevelKeys.
    EXPECT_THAT(exc.GetMessage(), StartsWith("Bad configuration: "));
    EXPECT_THAT(exc.GetMessage(), HasSubstr(GetParam().message_part));
    EXPECT_EQ(exc.GetLocation(), kLocation);
  }
  // A refusal must not leave half-made globals behind: they would block the next attempt, as
  // existing globals are not replaced.
  EXPECT_FALSE(Globals::HasInstance());
}

INSTANTIATE_TEST_SUITE_P(Cases, GlobalsBadConfiguration, ::testing::ValuesIn(kBadConfigurations),
                         [](const ::testing::TestParamInfo<BadConfiguration>& bad) {
                           return std::string(bad.param.name);
                         });

// A zero field is a magnet switched off, a real state of the trackers.
TEST_F(GlobalsTest, AZeroFieldIsAccepted) {
  // Unlike "seed_distance", which must be positive, the field has no forbidden sign or zero; it
  // only has to be finite.
  GlobalsManager::InitialiseGlobals(R"({"trackers": [{"tracker_number": 0, "seed_distance": 1, "axial_field": 0}]})");
  EXPECT_THAT(fields(), ElementsAre(Pair(0, DoubleEq(0.0))));
}

// The framework log at level warning, captured while it lives; text()
// gives its records without the time that begins each header.
class CapturedLog {
 public:
  // The old threshold is read in the initialiser list, before the body changes it, so that the
  // destructor can restore it.
  CapturedLog() : _threshold(Squeak::threshold()) {
    Squeak::setThreshold(Squeak::warning);
    Squeak::setOutput(&_text);
  }
  ~CapturedLog() {
    // Squeak holds a pointer to _text, so it has to be detached before the member is destroyed.
    Squeak::setOutput(nullptr);
    Squeak::setThreshold(_threshold);
  }
  // Gives everything captured so far and clears nothing; a later call repeats the earlier records.
  std::string text() const {
    // With multiline, ^ matches at the start of each line, so the time is cut from every record
    // and not just the first. What is left begins with the level, as in "warning: ...", and can be
    // compared exactly. Static, so the pattern is compiled once.
    static const std::regex time(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{4} )", std::regex::multiline);
    return std::regex_replace(_text.str(), time, "");
  }

 private:
  Squeak::errorLevel _threshold;
  std::ostringstream _text;
};

// A top-level key and the known key it is taken for a typo of (the
// message naming both), or null for another module's key (a warning
// naming it).
struct TopLevelKey {
  const char* key;
  // Also selects the branch of the test: null means that the globals are made in spite of the key.
  const char* meant;
};

void PrintTo(const TopLevelKey& key, std::ostream* out) { *out << key.key; }

// The rows mark out how near is near. Letter case does not matter (TRACKERS), and one letter more
// or less or two neighbours swapped is a typo (tracker, trackerss, trakcers). Two letters dropped
// from "trackers" is not (tracks), though "helical-jacobians", with one character changed and one
// added, still counts for the longer key. A known key inside a longer name is foreign:
// helical_jacobian_of.
const TopLevelKey kTopLevelKeys[] = {
    {"tracker", "trackers"},
    {"trackerss", "trackers"},
    {"Trackers", "trackers"},
    {"TRACKERS", "trackers"},
    {"trakcers", "trackers"},
    {"trackres", "trackers"},
    {"trackers ", "trackers"},
    {"helical_jacobean", "helical_jacobian"},
    {"Helical_Jacobian", "helical_jacobian"},
    {"helicaljacobian", "helical_jacobian"},
    {"helical-jacobians", "helical_jacobian"},
    {"tracks", nullptr},
    {"geometry_file", nullptr},
    {"track", nullptr},
    {"verbose_level", nullptr},
    {"jacobian", nullptr},
    {"helical_jacobian_of", nullptr},
};

class GlobalsTopLevelKey : public GlobalsTest, public ::testing::WithParamInterface<TopLevelKey> {
 protected:
  // {"KEY": [tracker 5]}
  static std::string configuration() {
    // The key goes into the JSON unescaped, so a row's key must not contain a quote or a
    // backslash. Tracker 5 is not a default, so it would give the key away if its value were read.
    return std::string(R"({")") + GetParam().key +
           R"(": [{"tracker_number": 5, "seed_distance": 1, "axial_field": 1}]})";
  }
};

TEST_P(GlobalsTopLevelKey, NearAKnownKeyIsRefusedAsATypoAndOtherwiseIgnoredWithAWarning) {
  // In place before the globals are made, so that a warning written on the way is caught.
  CapturedLog log;
  // Stays empty when nothing is thrown, so one variable serves both outcomes: the refusal's text
  // or no refusal.
  std::string message;
  try {
    GlobalsManager::InitialiseGlobals(configuration());
  } catch (const Exceptions::Exception& exc) {
    message = exc.GetMessage();
    EXPECT_EQ(exc.GetLocation(), kLocation);
  }
  const std::string key = GetParam().key;
  if (GetParam().meant) {
    EXPECT_EQ(message, "unknown configuration key '" + key + "': did you mean '" + GetParam().meant + "'?");
    EXPECT_FALSE(Globals::HasInstance());
    // A typo is reported by the exception alone, not also by a warning.
    EXPECT_EQ(log.text(), "");
  } else {
    EXPECT_EQ(message, "");
    // The key is not read: the default trackers are made.
    EXPECT_THAT(fields(), ElementsAre(Pair(0, DoubleEq(0.003)), Pair(1, DoubleEq(0.003))));
    // Compares the whole log, not a part, so a second record would fail the test.
    EXPECT_EQ(log.text(), "warning: ignoring unknown configuration key '" + key +
                              "' (another module's? known: " + kKnownKeysText + ")\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GlobalsTopLevelKey, ::testing::ValuesIn(kTopLevelKeys),
                         [](const ::testing::TestParamInfo<TopLevelKey>& key) {
                           std::string name;
                           // Test names may hold only letters, digits and underscores, so other
                           // characters are replaced: "trackers " becomes "trackers__Typo". Two
                           // keys that differ only in such characters would give the same name,
                           // which GoogleTest rejects.
                           for (const char c : std::string(key.param.key)) name += std::isalnum(c) ? c : '_';
                           return name + (key.param.meant ? "_Typo" : "_Foreign");
                         });

TEST_F(GlobalsTest, SeveralForeignKeysGetOneWarningLineAndResolvingGivesNone) {
  // The foreign keys stand here in the reverse of the order the warning lists them in, which is
  // alphabetical. "trackers" between them is known and must not be listed.
  const std::string config = R"({"verbose_level": 1, "trackers": [], "geometry_file": "g.dat"})";
  CapturedLog log;
  const std::string resolved = GlobalsManager::ResolvedConfiguration(config);
  // Taken now because the log only grows: after the next call the text would hold the warning, and
  // silence while resolving could no longer be shown.
  const std::string after_resolving = log.text();
  GlobalsManager::InitialiseGlobals(config);
  // Foreign keys are left out of the resolved text, and the Jacobian is named although it was not
  // given.
  EXPECT_EQ(resolved, R"({"helical_jacobian":"convention","trackers":[]})");
  EXPECT_EQ(after_resolving, "");
  EXPECT_EQ(log.text(),
            "warning: ignoring unknown configuration keys 'geometry_file', 'verbose_level' (another module's? known: " +
                std::string(kKnownKeysText) + ")\n");
}

// A key given twice in one object: the last one counts, and the log says so
// naming it, once the globals are made from the text (not when it is only
// resolved).
struct DuplicateKeyCase {
  const char* name;
  const char* config;
  const char* key;
  double field;  // tesla, of tracker 5
};

void PrintTo(const DuplicateKeyCase& c, std::ostream* out) { *out << c.name; }

// The duplicates are sought at the top level and inside an entry of a list: field 2 wins over 1,
// and 4 over 1. In the last row the repeated key is the Jacobian, so tracker 5 simply keeps its
// 1.0; the NaN under another key must not prevent the duplicate from being found.
const DuplicateKeyCase kDuplicateKeyCases[] = {
    {"TopLevel",
     R"({"trackers": [{"tracker_number": 5, "seed_distance": 1, "axial_field": 1}],
         "trackers": [{"tracker_number": 5, "seed_distance": 1, "axial_field": 2}]})",
     "trackers", 2.0},
    {"InATrackerEntry",
     R"({"trackers": [{"tracker_number": 5, "seed_distance": 1, "axial_field": 1, "axial_field": 4}]})", "axial_field",
     4.0},
    {"BesideNaNText",
     R"({"helical_jacobian": "derivative", "helical_jacobian": "convention", "other": NaN,
         "trackers": [{"tracker_number": 5, "seed_distance": 1, "axial_field": 1}]})",
     "helical_jacobian", 1.0},
};

class GlobalsDuplicateKey : public GlobalsTest, public ::testing::WithParamInterface<DuplicateKeyCase> {};

TEST_P(GlobalsDuplicateKey, TakesTheLastWithAWarningNamingIt) {
  CapturedLog log;
  GlobalsManager::ResolvedConfiguration(GetParam().config);
  // Resolving the same text first must leave the log empty, so the warning checked below comes
  // from making the globals.
  EXPECT_EQ(log.text(), "");
  GlobalsManager::InitialiseGlobals(GetParam().config);
  // The row holds the configured value, which is scaled here as the globals do it: 4.0 becomes
  // 0.004.
  EXPECT_THAT(fields(), ElementsAre(Pair(5, DoubleEq(GetParam().field * 0.001))));
  // Telling only for the row that repeats this key, where "derivative" comes first and
  // "convention" last; in the others it is the default.
  EXPECT_EQ(geometry().GetHelicalJacobian(), HelicalJacobian::kConvention);
  // A part is enough here: the row with the key "other" also gets the warning about a foreign key.
  EXPECT_THAT(log.text(), HasSubstr("warning: configuration key '" + std::string(GetParam().key) +
                                    "' is given more than once; the last one is used\n"));
}

INSTANTIATE_TEST_SUITE_P(Cases, GlobalsDuplicateKey, ::testing::ValuesIn(kDuplicateKeyCases),
                         [](const ::testing::TestParamInfo<DuplicateKeyCase>& c) { return std::string(c.param.name); });

// A control character in a key is written escaped: the message neither ends
// at a NUL nor breaks its line.
TEST_F(GlobalsTest, AKeyWithANulOrANewlineIsQuotedEscapedInTheMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"track\u0000ers": 1})", R"(unknown configuration key 'track\u0000ers': did you mean 'trackers'?)"},
      {R"({"trackers": [{"tracker_number": 0, "seed_distance": 1, "axial_field": 1, "col\nour\u0000x": 1}]})",
       R"(unknown key 'col\u000aour\u0000x'; an entry of trackers holds only)"},
  };
  for (const auto& [config, message] : cases) {
    try {
      GlobalsManager::InitialiseGlobals(config);
      // Unlike FAIL(), this does not return, so the second case still runs when the first one
      // fails.
      ADD_FAILURE() << "no exception for " << config;
    } catch (const Exceptions::Exception& exc) {
      EXPECT_THAT(exc.GetMessage(), HasSubstr(message));
      // Searches the whole string: a raw NUL would cut the message short wherever it is handled as
      // a C string.
      EXPECT_EQ(exc.GetMessage().find('\0'), std::string::npos);
    }
  }
  CapturedLog log;
  // Possible without deleting anything first, since both configurations above were refused and
  // left no globals. This key is foreign, so the log has to escape it as the exceptions do.
  GlobalsManager::InitialiseGlobals(R"({"other\u0000module": 1})");
  // Not a raw string: the doubled backslash stands for the single one in the log.
  EXPECT_THAT(log.text(), HasSubstr("ignoring unknown configuration key 'other\\u0000module'"));
}

}  // namespace
}  // namespace KELM
