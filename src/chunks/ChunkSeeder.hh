#ifndef KELM_CHUNKS_CHUNKSEEDER_HH
#define KELM_CHUNKS_CHUNKSEEDER_HH

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "chunks/JsonLines.hh"
#include "chunks/SpillNumbers.hh"
#include "event/Data.hh"
#include "services/SciFiGeometryHelper.hh"

namespace KELM {

/** What begins the note, under the tool's own module name, of where a
 *  spill with an error record was read: "read from FILE:LINE". */
inline constexpr char kOriginNote[] = "read from ";

/** One spill as kelm-seed seeded it. */
struct SeededSpill {
  std::unique_ptr<Data> data;
  /** False when the spill's run and spill numbers are not known: text
   *  that is not a spill and does not give both, an entry that could not
   *  be read. */
  bool numbers_known = true;
};

/** Seeds spills one by one as kelm-seed does, each as the seeding map's
 *  `process` would (and with its error records, made by the same
 *  handling: RecordFailure under kSeedingModule, the stack trace of a
 *  framework exception to the log), and records under the tool's own
 *  module name what the map cannot know:
 *
 *  - every spill that comes out with an error record gets the note of
 *    where it was read (kOriginNote and the origin, "FILE:LINE" or "FILE
 *    entry N");
 *  - a line that cannot be read as a spill is handed on as its text; its
 *    spill then gets the run and spill numbers that the line gives (0
 *    where it gives none);
 *  - a line above the maximum spill size, a line holding a NUL character
 *    (the map would take the text before it for all of it), and an entry
 *    of a file that cannot be read become spills with an error record and
 *    nothing else.
 *
 *  While a spill is seeded, the framework log's origin on this thread
 *  (Squeak::setOrigin) is the spill's: its place and, when known, its run
 *  and spill numbers.
 *
 *  The geometry is shared: deleting the framework globals meanwhile leaves
 *  it to this seeder. */
class ChunkSeeder {
 public:
  /** Seeds with `geometry` (null: no framework globals, and a helical
   *  track cannot be seeded), noting what it notes under `tool`. */
  ChunkSeeder(std::shared_ptr<const SciFiGeometryHelper> geometry, std::string tool);

  /** One spill of a JSON lines input, read at `origin`. */
  SeededSpill SeedLine(const JsonLine& line, const std::string& origin) const;
  /** A copy of `entry`, a spill read from a file at `origin`. */
  SeededSpill SeedEntry(const Data& entry, const std::string& origin) const;
  /** The spill of an entry at `origin` that could not be read, and why. */
  SeededSpill SeedUnreadableEntry(const std::string& reason, const std::string& origin) const;

 private:
  // The map's process of the spill `read` gives (its failure is the spill's
  // failure): seeded, or with the error record.
  std::unique_ptr<Data> seed_as_map(const std::function<Data*()>& read) const;
  // A spill holding only an error record of the tool's.
  SeededSpill tool_error_spill(std::optional<int> run, std::optional<int> spill, const std::string& message) const;
  // `data` with the origin note if it carries an error record, and the
  // numbers of text that was not a spill.
  SeededSpill noted(std::unique_ptr<Data> data, const std::string& origin, const SpillNumberScanner* numbers) const;

  std::shared_ptr<const SciFiGeometryHelper> _geometry;
  std::string _tool;
};

}  // namespace KELM

#endif
