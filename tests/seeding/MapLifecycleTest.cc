// The map's lifecycle, reached through each class of the map tree.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "MapCppTrackerPRFullSeed/MapCppTrackerPRFullSeed.hh"
#include "core/Exception.hh"
#include "core/IModule.hh"
#include "framework/IMap.hh"
#include "framework/MapBase.hh"
#include "services/ModuleBase.hh"
#include "tests/seeding/SeedingFixtures.hh"
#include "tests/support/CaseName.hh"

namespace KELM {
namespace {

// The parameterised tests run once for each entry of kRoutes, so the same expectations hold
// whether the map is called directly or through a reference to one of its bases. birth creates the
// framework globals from a JSON string, process needs them to seed a helical track, and death
// leaves them in place. The globals are shared by the whole test program, so the fixture deletes
// them around each test, and a test that seeds has to call birth first.
const char kTrackerFiveConfig[] =
    R"({"trackers": [{"tracker_number": 5, "seed_distance": 700.0, "axial_field": 1.5}]})";

// One way of holding the map: the interface through which birth, process
// and death are called.
struct Route {
  const char* name;
  std::function<void(MapCppTrackerPRFullSeed&, const std::string&)> birth;
  std::function<void(const MapCppTrackerPRFullSeed&, Data*)> process;
  std::function<void(MapCppTrackerPRFullSeed&)> death;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the name in its messages,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const Route& r, std::ostream* os) { *os << r.name; }

// The casts make each call resolve against what the base class declares, so an entry stops
// compiling if that base no longer offers the call.
const Route kRoutes[] = {
    {"OwnType", [](MapCppTrackerPRFullSeed& m, const std::string& c) { m.birth(c); },
     [](const MapCppTrackerPRFullSeed& m, Data* d) { m.process(d); }, [](MapCppTrackerPRFullSeed& m) { m.death(); }},
    {"IModuleAndIMap", [](MapCppTrackerPRFullSeed& m, const std::string& c) { static_cast<IModule&>(m).birth(c); },
     [](const MapCppTrackerPRFullSeed& m, Data* d) { static_cast<const IMap<Data>&>(m).process(d); },
     [](MapCppTrackerPRFullSeed& m) { static_cast<IModule&>(m).death(); }},
    {"IMap", [](MapCppTrackerPRFullSeed& m, const std::string& c) { static_cast<IMap<Data>&>(m).birth(c); },
     [](const MapCppTrackerPRFullSeed& m, Data* d) { static_cast<const IMap<Data>&>(m).process(d); },
     [](MapCppTrackerPRFullSeed& m) { static_cast<IMap<Data>&>(m).death(); }},
    {"ModuleBaseAndMapBase",
     [](MapCppTrackerPRFullSeed& m, const std::string& c) { static_cast<ModuleBase&>(m).birth(c); },
     [](const MapCppTrackerPRFullSeed& m, Data* d) { static_cast<const MapBase<Data>&>(m).process(d); },
     [](MapCppTrackerPRFullSeed& m) { static_cast<ModuleBase&>(m).death(); }},
};

std::unique_ptr<Data> SpillWithOneHelicalTrack(int tracker) {
  auto event = std::make_unique<SciFiEvent>();
  event->add_helical_track(testing::NewTypicalHelicalTrack(tracker, 1).release());
  // The list is filled by push_back because a unique_ptr cannot be copied out of an initializer
  // list.
  std::vector<std::unique_ptr<SciFiEvent>> events;
  events.push_back(std::move(event));
  return testing::NewSpill("physics_event", std::move(events));
}

class MapLifecycleTest : public ::testing::TestWithParam<Route> {
 protected:
  // Globals left over from another test would make birth ignore the configuration it is given
  // here.
  void SetUp() override { GlobalsManager::DeleteGlobals(); }
  void TearDown() override { GlobalsManager::DeleteGlobals(); }
  MapCppTrackerPRFullSeed map;
};

TEST_P(MapLifecycleTest, BirthMakesTheGlobalsProcessSeedsDeathKeepsTheGlobals) {
  GetParam().birth(map, kTrackerFiveConfig);
  ASSERT_TRUE(Globals::HasInstance());
  EXPECT_EQ(Globals::GetSciFiGeometryHelper()->GetSeedDistance(5), 700.0);

  auto data = SpillWithOneHelicalTrack(5);
  GetParam().process(map, data.get());
  const SciFiEvent* event = testing::TrackerEventAt(*data, 0);
  ASSERT_EQ(event->seeds().size(), 1u);
  EXPECT_EQ(event->seeds()[0]->getPRTrack(), event->helical_tracks()[0]);

  GetParam().death(map);
  EXPECT_TRUE(Globals::HasInstance());
}

TEST_P(MapLifecycleTest, BirthIgnoresItsArgumentOnceTheGlobalsExist) {
  GetParam().birth(map, kTrackerFiveConfig);
  const SciFiGeometryHelper* geometry = Globals::GetSciFiGeometryHelper();
  MapCppTrackerPRFullSeed second_map;
  // This text makes birth throw when no globals exist, so a quiet return shows that it was not
  // parsed. Using a second map shows that the existing globals decide this, not a flag inside one
  // map.
  GetParam().birth(second_map, "this is not a configuration");
  GetParam().birth(map, testing::kTwoTrackerConfig);
  EXPECT_EQ(Globals::GetSciFiGeometryHelper(), geometry);
  EXPECT_EQ(geometry->GetSeedDistance(5), 700.0);
  // kTwoTrackerConfig defines tracker 0, so the throw shows that it was neither loaded nor merged
  // into the first geometry.
  EXPECT_THROW(geometry->GetSeedDistance(0), Exceptions::Exception);
}

TEST_P(MapLifecycleTest, BirthPassesOnAFailureOfTheGlobals) {
  EXPECT_THROW(GetParam().birth(map, "this is not a configuration"), Exceptions::Exception);
  EXPECT_FALSE(Globals::HasInstance());
}

TEST_P(MapLifecycleTest, ProcessLetsTheFailureOfTheSeedingThroughUnchanged) {
  GetParam().birth(map, kTrackerFiveConfig);
  Data without_spill;
  try {
    GetParam().process(map, &without_spill);
    // Reached only if process returns normally; an exception of an unrelated type passes the
    // handler below and is reported by GoogleTest itself.
    ADD_FAILURE() << "no exception was thrown";
  } catch (const Exceptions::Exception& exc) {
    EXPECT_EQ(exc.GetLocation(), "MapCppTrackerPRFullSeed::_process");
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, MapLifecycleTest, ::testing::ValuesIn(kRoutes), testing::CaseName<Route>);

TEST(MapNameTest, IsTheClassName) {
  const MapCppTrackerPRFullSeed map;
  EXPECT_EQ(map.GetClassName(), "MapCppTrackerPRFullSeed");
}

}  // namespace
}  // namespace KELM
