#ifndef KELM_TESTS_CONVERSION_SAMPLESPILL_HH
#define KELM_TESTS_CONVERSION_SAMPLESPILL_HH

#include <memory>
#include <string>

#include <json/value.h>
#include <json/writer.h>  // prints documents in failure messages

#include "event/Data.hh"

namespace KELM {
namespace testing {

/** A physics spill (run 7, spill 3) with two reconstructed events, the
 *  first holding a tracker event with one helical and one straight track,
 *  and an earlier error record. */
std::unique_ptr<Data> MakeSampleData();

/** The JSON document of `data`, as the host writes it. */
Json::Value DocumentOf(const Data& data);

/** The JSON text of `data`, as the host writes it. */
std::string TextOf(const Data& data);

}  // namespace testing
}  // namespace KELM

#endif
