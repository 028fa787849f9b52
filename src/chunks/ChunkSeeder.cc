/*
 * Turns a spill, given as JSON text, as an object in memory or as a reason why it could not be
 * read, into a seeded spill with its error records. Text and objects pass through seed_as_map,
 * which seeds them or records the failure, and then through noted, which adds the origin and
 * settles the numbers. Input refused beforehand goes to tool_error_spill instead and is not
 * seeded. The log's origin is set before seeding and cleared when the call returns, so messages
 * logged meanwhile can be traced to their spill.
 */
#include "chunks/ChunkSeeder.hh"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <json/value.h>

#include "core/Exception.hh"
#include "json/SpillJsonReader.hh"
#include "json/SpillJsonText.hh"
#include "seeding/SpillSeeding.hh"
#include "services/SpillFailureRecord.hh"
#include "services/Squeak.hh"

namespace KELM {

namespace {

bool has_errors(const Data& data) { return data.GetSpill() && !data.GetSpill()->GetErrors().empty(); }

// The framework log's origin on this thread while it lives: `place`, with
// the run and spill numbers when both are known.
class LogOrigin {
 public:
  LogOrigin(const std::string& place, std::optional<int> run, std::optional<int> spill) {
    if (run && spill) {
      Squeak::setOrigin(place, *run, *spill);
    } else {
      Squeak::setOrigin(place);
    }
  }
  LogOrigin(const std::string& place, const Data& data)
      : LogOrigin(place, data.GetSpill() ? std::optional<int>(data.GetSpill()->GetRunNumber()) : std::nullopt,
                  data.GetSpill() ? std::optional<int>(data.GetSpill()->GetSpillNumber()) : std::nullopt) {}
  ~LogOrigin() { Squeak::clearOrigin(); }
  // A copy's destructor would clear the thread's origin while the first object still needs it.
  LogOrigin(const LogOrigin&) = delete;
  LogOrigin& operator=(const LogOrigin&) = delete;
};

}  // namespace

ChunkSeeder::ChunkSeeder(std::shared_ptr<const SciFiGeometryHelper> geometry, std::string tool)
    : _geometry(std::move(geometry)), _tool(std::move(tool)) {}

std::unique_ptr<Data> ChunkSeeder::seed_as_map(const std::function<Data*()>& read) const {
  std::unique_ptr<Data> data;
  try {
    data.reset(read());
    SeedSpill(data.get(), _geometry.get());
  } catch (std::exception&) {
    RecordCaughtFailure([&](std::exception& exc) {
      // RecordFailure takes the address of the pointer and so can replace the spill; ownership is
      // given up before the call and whatever the pointer then holds is owned again. It starts as
      // null when `read` itself threw.
      Data* spill = data.release();
      RecordFailure(&spill, &exc, kSeedingModule, SpillDocuments());
      data.reset(spill);
    });
  }
  return data;
}

SeededSpill ChunkSeeder::SeedLine(const JsonLine& line, const std::string& origin) const {
  // Tested first because the text of an oversized line is empty and would otherwise be parsed as a
  // spill.
  if (line.oversized) {
    return tool_error_spill(line.run_number, line.spill_number,
                            origin + ": a line of " + std::to_string(line.length) +
                                " bytes, above the maximum spill size of " + std::to_string(line.limit) +
                                " bytes (--max-spill-size): not read");
  }
  const std::size_t nul = line.text.find('\0');
  if (nul != std::string_view::npos) {
    SpillNumberScanner numbers;
    numbers.Scan(line.text);
    // The position is counted from 1: a NUL at index 4 is reported as byte 5.
    return tool_error_spill(numbers.RunNumber(), numbers.SpillNumber(),
                            origin + ": a NUL character at byte " + std::to_string(nul + 1) + " of the line: not read");
  }
  const std::string text(line.text);
  std::unique_ptr<Data> read;
  std::exception_ptr failure;
  try {
    read.reset(DataFromJsonText(text));
  } catch (const Exceptions::Exception&) {
    // Kept rather than handled here, so that seed_as_map can throw it again and record it as it
    // records a failure of the seeding.
    failure = std::current_exception();
  }
  if (read) {
    const LogOrigin log_origin(origin, *read);
    return noted(seed_as_map([&] { return read.release(); }), origin, nullptr);
  }
  SpillNumberScanner numbers;
  numbers.Scan(line.text);
  const LogOrigin log_origin(origin, numbers.RunNumber(), numbers.SpillNumber());
  // The map would read the same text and fail the same way.
  return noted(seed_as_map([&]() -> Data* { std::rethrow_exception(failure); }), origin, &numbers);
}

SeededSpill ChunkSeeder::SeedEntry(const Data& entry, const std::string& origin) const {
  const LogOrigin log_origin(origin, entry);
  return noted(seed_as_map([&] { return new Data(entry); }), origin, nullptr);
}

SeededSpill ChunkSeeder::SeedUnreadableEntry(const std::string& reason, const std::string& origin) const {
  SeededSpill spill = tool_error_spill(std::nullopt, std::nullopt, origin + ": " + reason);
  spill.numbers_known = false;
  return spill;
}

SeededSpill ChunkSeeder::tool_error_spill(std::optional<int> run, std::optional<int> spill,
                                          const std::string& message) const {
  // Read from the document that says it, as every spill is.
  Json::Value document(Json::objectValue);
  document["daq_event_type"] = "";
  document["run_number"] = run.value_or(0);
  document["spill_number"] = spill.value_or(0);
  document["recon_events"] = Json::Value();
  document["errors"][_tool].append(message);
  // A line giving run 7 and no spill number yields 7 and 0, with numbers_known false, so that 0 is
  // not taken for a number that was read.
  return {ReadSpillDocument(document), run.has_value() && spill.has_value()};
}

SeededSpill ChunkSeeder::noted(std::unique_ptr<Data> data, const std::string& origin,
                               const SpillNumberScanner* numbers) const {
  // A spill without errors goes back unchanged; with `numbers` set, the text was not a spill and
  // the steps below are needed anyway.
  if (!numbers && !has_errors(*data)) return {std::move(data), true};
  Spill* spill = data->GetSpill();
  if (!spill) return {std::move(data), false};
  // The map is copied, extended and set again as a whole, which keeps the records already there.
  Spill::ErrorMap errors = spill->GetErrors();
  errors[_tool].push_back(kOriginNote + origin);
  spill->SetErrors(errors);
  if (!numbers) return {std::move(data), true};
  const std::optional<int> run = numbers->RunNumber();
  const std::optional<int> number = numbers->SpillNumber();
  spill->SetRunNumber(run.value_or(0));
  spill->SetSpillNumber(number.value_or(0));
  return {std::move(data), run.has_value() && number.has_value()};
}

}  // namespace KELM
