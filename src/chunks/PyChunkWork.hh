#ifndef KELM_CHUNKS_PYCHUNKWORK_HH
#define KELM_CHUNKS_PYCHUNKWORK_HH

// A chunk seeded by a seeding entry of KELM._chunks, and what comes back of
// it to Python.
#include <Python.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chunks/ChunkSeeder.hh"
#include "chunks/SeededChunk.hh"
#include "json/JsonNonFinite.hh"

namespace KELM {
namespace PyChunks {

/** What a chunk keeps of its seeded spills: nothing, JSON lines as bytes,
 *  JSON lines as a TextBuffer (no copy), native spills. */
enum class Keep { kNothing, kText, kTextBuffer, kSpills };

/** The options every seeding entry takes. */
struct ChunkOptions {
  std::string tool;
  Keep keep = Keep::kNothing;
  JsonNonFinite non_finite = JsonNonFinite::bare;
};

/** The options given to the seeding entry `entry` as `tool` (required:
 *  null when it was not given), `keep` (None, "text", "buffer" or "spills") and
 *  `non_finite` ("bare", "null" or "string"); false with the error set. */
bool chunk_options(const char* entry, const char* tool, PyObject* keep, const char* non_finite, ChunkOptions* options);

/** A chunk seeded without the interpreter lock: its digest and its output. */
class ChunkWork {
 public:
  explicit ChunkWork(const ChunkOptions& options);

  /** Runs `seed` with a seeder of the framework's geometry, the interpreter
   *  lock released; false with the Python error set if it threw. */
  bool Run(const std::function<void(const ChunkSeeder&, ChunkDigest&, SeededSpillOutput&)>& seed);

  /** (origins, kept, digest, bare_non_finite): the origins as a list of
   *  str, what is kept of the spills as `keep` says (JSON lines as bytes or
   *  a TextBuffer, a SpillBatch or None), the digest as a dict of columns, and the number of
   *  spills written as JSON lines (kept, or into a part) that hold a bare
   *  non-finite number; null with the error set. A SpillBatch takes the
   *  seed table with it, and a TextBuffer the text: call once. */
  PyObject* Result() { return Result(_options.keep); }
  PyObject* Result(Keep keep);

  /** Counts the lines of a JSON lines part written that hold a bare
   *  non-finite number. */
  void CountPart(const JsonLinesFile& part) { _part_bare_non_finite = part.BareNonFiniteLines(); }

  /** The seed table of the spills seeded, in their order. */
  const SeedTable& Rows() const { return _digest.table; }

  /** The spills kept, when they are. */
  using KeptSpillList = std::vector<std::unique_ptr<Data>>;
  const KeptSpillList& Spills() const { return static_cast<KeptSpills&>(*_output).spills; }

  /** Hands the spills kept and their seed table to `write`, then deletes
   *  the spills, both as run_locked runs them (ROOT files and the event
   *  model's objects are made and deleted under the native lock); false
   *  with the Python error (OSError) set if `write` threw. None are kept
   *  afterwards either way. */
  bool WriteAndDropSpills(const std::function<void(const KeptSpillList&, const SeedTable&)>& write);

 private:
  PyObject* kept(Keep keep);
  PyObject* digest_columns() const;

  ChunkOptions _options;
  ChunkDigest _digest;
  std::unique_ptr<SeededSpillOutput> _output;
  std::size_t _part_bare_non_finite = 0;
};

}  // namespace PyChunks
}  // namespace KELM

#endif
