/*
 * Builds one fixed spill and turns a Data into its document or text, so that converter tests can
 * compare whole spills by value. TextOf goes through DocumentOf, which goes through
 * CppJsonSpillConverter, so a comparison sees just what that converter writes. The sample is built
 * afresh on each call, so a test may change or destroy its own.
 */
#include "tests/conversion/SampleSpill.hh"

#include <vector>

#include "conversion/CppJsonSpillConverter.hh"
#include "event/ReconEvent.hh"
#include "event/SciFiEvent.hh"
#include "event/Spill.hh"
#include "json/JsonWrapper.hh"

namespace KELM {
namespace testing {

namespace {

SciFiEvent* MakeTrackerEvent() {
  auto* helical = new SciFiHelicalPRTrack();
  helical->set_tracker_number(1);
  helical->set_charge(-1);
  helical->set_position(ThreeVector(12.5, -3.25, 1100.));
  helical->set_momentum(ThreeVector(20., 35., 210.));
  helical->set_radius(81.5);
  helical->set_sz_slope(0.125);
  helical->set_sz_intercept(-4.);
  helical->set_fit_covariance(std::vector<double>(13, 0.5));
  auto* straight = new SciFiStraightPRTrack();
  straight->set_tracker_number(0);
  straight->set_position(ThreeVector(1., 2., -1100.));
  straight->set_momentum(ThreeVector(0., 0., 200.));
  straight->set_fit_covariance(std::vector<double>(8, 0.25));
  auto* event = new SciFiEvent();
  event->add_helical_track(helical);
  event->add_straight_track(straight);
  return event;
}

}  // namespace

// Tests rely on particular values here: run number 7, two recon events and an existing error
// entry. Changing one means changing those expectations.
std::unique_ptr<Data> MakeSampleData() {
  auto* spill = new Spill();
  spill->SetDaqEventType("physics_event");
  spill->SetRunNumber(7);
  spill->SetSpillNumber(3);
  spill->SetErrors({{"EarlierMap", {"an earlier failure"}}});
  auto* events = new std::vector<ReconEvent*>{new ReconEvent(), new ReconEvent()};
  spill->SetReconEvents(events);
  (*events)[0]->SetSciFiEvent(MakeTrackerEvent());
  auto data = std::make_unique<Data>();
  data->SetSpill(spill);
  return data;
}

Json::Value DocumentOf(const Data& data) {
  // The converter's result is owned here and freed on return, after its value has been copied out.
  const std::unique_ptr<Json::Value> document(CppJsonSpillConverter().convert(&data));
  return *document;
}

std::string TextOf(const Data& data) { return JsonWrapper::JsonToString(DocumentOf(data)); }

}  // namespace testing
}  // namespace KELM
