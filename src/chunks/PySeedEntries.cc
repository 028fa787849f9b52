/*
 * Turns lines already split, a block of text, a byte range of a file or spills in memory into
 * seeded spills, one chunk a call. Each entry first converts its arguments to C++ values, then
 * gives ChunkWork::Run a callback that seeds the spills in input order and passes each with its
 * origin through ChunkDigest::Add to an output. A failed run returns null; otherwise
 * ChunkWork::Result makes the tuple returned. The callback must not touch Python objects, as the
 * interpreter lock is released meanwhile, and whatever it points into must outlive the run. The
 * file entry can also write a part file itself.
 */
#include "chunks/PySeedEntries.hh"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chunks/ChunkSeeder.hh"
#include "chunks/JsonLines.hh"
#include "chunks/PyChunkWork.hh"
#include "chunks/PyNativeCall.hh"
#include "chunks/PyRunFiles.hh"
#include "conversion/PyReference.hh"
#include "rootio/RunFileWriter.hh"

namespace KELM {
namespace PyChunks {
namespace {

// "SOURCE:LINE", the origin of a line.
std::string line_origin(const std::string& source, long number) { return source + ":" + std::to_string(number); }

// Seeds `line` of the input named `source` into `digest` and `output`.
void seed_line(const ChunkSeeder& seeder, const std::string& source, const JsonLine& line, ChunkDigest& digest,
               SeededSpillOutput& output) {
  const std::string origin = line_origin(source, line.number);
  digest.Add(origin, seeder.SeedLine(line, origin), output);
}

// `text` (a str) in the file system's encoding, as the name of a file is
// given to the system; false with the error set.
bool file_name(PyObject* text, std::string* name) {
  // The encoded bytes object lives only in this function, so its content is copied into `name`.
  // Names of sources go through here too, which gives origins and paths one encoding.
  const PyReference bytes(PyUnicode_EncodeFSDefault(text));
  if (!bytes) return false;
  name->assign(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  return true;
}

// The items of `sequence` read by `read` into `items`, and the tuple of
// them that holds what the items point into while the lock is released;
// null with the error set.
template <typename Item>
PyReference items_of(PyObject* sequence, bool (*read)(PyObject*, Item*), std::vector<Item>* items) {
  // A list is copied into a tuple, so a caller that changes the list during the run cannot free an
  // item in use. Any iterable will do, and an empty one gives an empty chunk.
  PyReference tuple(PySequence_Tuple(sequence));
  if (!tuple) return tuple;
  items->resize(static_cast<std::size_t>(PyTuple_GET_SIZE(tuple.get())));
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (!read(PyTuple_GET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i)), &(*items)[i])) return PyReference();
  }
  return tuple;
}

// A line of the lines form: (number, bytes) or (number, an object with the
// attributes length, limit, run_number and spill_number: a line not read).
bool lines_form_line(PyObject* item, JsonLine* line) {
  long number = 0;
  PyObject* spill = nullptr;
  if (!PyArg_ParseTuple(item, "lO:line", &number, &spill)) return false;
  line->number = number;
  if (PyBytes_Check(spill)) {
    // A view, not a copy: it stays valid while the tuple from items_of, through this item, holds
    // the bytes object, which is immutable.
    line->text = std::string_view(PyBytes_AS_STRING(spill), static_cast<std::size_t>(PyBytes_GET_SIZE(spill)));
    return true;
  }
  line->oversized = true;
  const auto size_of = [&](const char* name, std::size_t* size) {
    const PyReference value(PyObject_GetAttrString(spill, name));
    if (!value) return false;
    *size = PyLong_AsSize_t(value.get());
    // The value alone cannot show a failure, as the one returned for an error is also a possible
    // size; the Python error can.
    return !PyErr_Occurred();
  };
  const auto number_of = [&](const char* name, std::optional<int>* known) {
    const PyReference value(PyObject_GetAttrString(spill, name));
    if (!value) return false;
    if (value.get() == Py_None) return true;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    if (PyErr_Occurred()) return false;
    // A number that does not fit an int, such as 2147483648, is left unknown like None and is no
    // error. The overflow flag covers values beyond long long, for which Python sets no exception.
    if (!overflow && n >= INT32_MIN && n <= INT32_MAX) *known = static_cast<int>(n);
    return true;
  };
  return size_of("length", &line->length) && size_of("limit", &line->limit) &&
         number_of("run_number", &line->run_number) && number_of("spill_number", &line->spill_number);
}

}  // namespace

const char kSeedLinesDoc[] =
    "seed_lines(source, lines, *, tool, keep=None, non_finite='bare') -> (origins, kept, digest, bare_non_finite)\n\n"
    "Seeds the spills of a chunk of JSON lines as kelm-seed does (see KELM.execution.seeding): `lines` holds\n"
    "(line number, bytes) for a spill's text and (line number, OversizedLine) for a line not read, of the\n"
    "input named `source`; notes of the tool go under the module name `tool`. `keep` says what comes back\n"
    "of the seeded spills: None nothing, 'text' bytes of JSON lines (non-finite numbers as `non_finite`\n"
    "says), 'buffer' the same lines in a TextBuffer (not copied), 'spills' a SpillBatch for RunFile.write.\n"
    "`origins` are \"SOURCE:LINE\"; `digest` maps the names of KELM.execution.columns.ChunkDigest to\n"
    "memoryviews of numbers (daq_event_type, errors and numbers_known to lists); `bare_non_finite` counts the\n"
    "spills written as JSON lines that hold a number written as a bare NaN, Infinity or -Infinity.";

PyObject* seed_lines(PyObject*, PyObject* args, PyObject* kwds) {
  static const char* keywords[] = {"source", "lines", "tool", "keep", "non_finite", nullptr};
  PyObject* source = nullptr;
  PyObject* lines = nullptr;
  const char* tool = nullptr;
  PyObject* keep = Py_None;
  const char* non_finite = "bare";
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "UO|$sOs:seed_lines", const_cast<char**>(keywords), &source, &lines,
                                   &tool, &keep, &non_finite)) {
    return nullptr;
  }
  ChunkOptions options;
  std::string name;
  if (!chunk_options("seed_lines", tool, keep, non_finite, &options) || !file_name(source, &name)) return nullptr;
  std::vector<JsonLine> chunk;
  // Not used again after the check below, yet it must live until the run is over, because the
  // texts in `chunk` point into the bytes objects it holds.
  const PyReference items(items_of(lines, lines_form_line, &chunk));
  if (!items) return nullptr;
  ChunkWork work(options);
  const bool seeded = work.Run([&](const ChunkSeeder& seeder, ChunkDigest& digest, SeededSpillOutput& output) {
    for (const JsonLine& line : chunk) seed_line(seeder, name, line, digest, output);
  });
  return seeded ? work.Result() : nullptr;
}

const char kSeedTextDoc[] =
    "seed_text(source, text, first_line, max_spill_size, *, tool, keep=None, non_finite='bare')\n"
    "    -> (origins, kept, digest, bare_non_finite)\n\n"
    "As seed_lines, for `text` (bytes): consecutive lines of the input named `source`, the first of them\n"
    "its line `first_line`. Blank lines are skipped; a line above `max_spill_size` bytes (its end of line\n"
    "not counted) becomes a spill with an error record, as kelm-seed's reader makes of it. For inputs that\n"
    "cannot be read by byte range (standard input, a compressed file).";

PyObject* seed_text(PyObject*, PyObject* args, PyObject* kwds) {
  static const char* keywords[] = {"source", "text", "first_line", "max_spill_size",
                                   "tool",   "keep", "non_finite", nullptr};
  PyObject* source = nullptr;
  Py_buffer text;
  long first_line = 1;
  Py_ssize_t max_spill_size = 0;
  const char* tool = nullptr;
  PyObject* keep = Py_None;
  const char* non_finite = "bare";
  // A failed parse releases a buffer it has already filled, so the view that releases it is made
  // only after success; from there on each return goes through the view. While the buffer is held,
  // a bytearray given as `text` cannot be resized under the run.
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "Uy*ln|$sOs:seed_text", const_cast<char**>(keywords), &source, &text,
                                   &first_line, &max_spill_size, &tool, &keep, &non_finite)) {
    return nullptr;
  }
  // The buffer is held (and released) by the view.
  const std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> view(&text, PyBuffer_Release);
  ChunkOptions options;
  std::string name;
  if (!chunk_options("seed_text", tool, keep, non_finite, &options) || !file_name(source, &name)) return nullptr;
  ChunkWork work(options);
  const std::string_view lines(static_cast<const char*>(text.buf), static_cast<std::size_t>(text.len));
  const bool seeded = work.Run([&](const ChunkSeeder& seeder, ChunkDigest& digest, SeededSpillOutput& output) {
    ReadJsonLines(lines, first_line, static_cast<std::size_t>(max_spill_size),
                  [&](const JsonLine& line) { seed_line(seeder, name, line, digest, output); });
  });
  return seeded ? work.Result() : nullptr;
}

const char kSeedFileDoc[] =
    "seed_file(path, begin, end, first_line, max_spill_size, *, tool, keep=None, non_finite='bare',\n"
    "          source=None, part=None, configuration=None, trees='all', compression=DEFAULT) -> (origins, kept, "
    "digest, "
    "bare_non_finite)\n\n"
    "As seed_text, for the lines of the file `path` that start in the byte range [begin, end): the range\n"
    "is aligned to line starts here (a line that starts in it is read to its end; one that starts before\n"
    "it belongs to the range before), and `first_line` is the number of the line byte `begin` is in, one\n"
    "more than the line feeds before it. Lines above `max_spill_size` are not read into memory. Origins\n"
    "name the file as `source` (default: `path`).\n\n"
    "With `part`, the seeded spills are written to the new file `part` instead of coming back (`keep`\n"
    "must be None): JSON lines, or, for a name ending in .root, the ROOT file of KELM::RunFileWriter that\n"
    "records `configuration` (the configuration in use, KELM.configuration()), of `trees` and `compression` as\n"
    "RunFile's.\n"
    "Only the origins, the digest and the count of bare non-finite lines come back. The file is complete when the call "
    "returns; on failure\n"
    "(OSError) it may be left incomplete, for the caller to remove. A worker that seeds its own byte\n"
    "range into its own part file calls this, and its parent only joins the parts.";

namespace {

constexpr std::string_view kRootSuffix = ".root";

bool is_root_file_name(std::string_view name) {
  // The size is tested first, since for a shorter name the subtraction would wrap round and substr
  // would throw. For "run.root" it gives 8 - 5 = 3, and the rest from there is ".root". Case
  // counts: "run.ROOT" is taken for a JSON lines part.
  return name.size() >= kRootSuffix.size() && name.substr(name.size() - kRootSuffix.size()) == kRootSuffix;
}

// What a seed_file call asks for, read once from its arguments.
struct SeedFileOptions {
  /** The file read and the name its origins give it, both in the file
   *  system's encoding. */
  std::string path;
  std::string name;
  /** The byte range [begin, end) read, the number of the line byte `begin`
   *  is in, and the largest spill read into memory. */
  unsigned long long begin = 0;
  unsigned long long end = 0;
  long first_line = 1;
  std::size_t max_spill_size = 0;
  ChunkOptions chunk;
  /** The part file written instead of keeping the spills, if any. */
  std::optional<std::string> part;
  /** Of a ROOT part: the configuration it records, its trees and its
   *  compression. */
  bool root_part = false;
  std::string configuration;
  RunFileWriter::Trees trees = RunFileWriter::Trees::all;
  int compression = kDefaultRunFileCompression;
};

// The options of seed_file given as (path, begin, end, first_line,
// max_spill_size, *, tool, keep, non_finite, source, part, configuration,
// trees, compression); false with the error set.
bool seed_file_options(PyObject* args, PyObject* kwds, SeedFileOptions* options) {
  // The format string below has one code per keyword, in this order: five required ones, then
  // eight that are keyword-only after the `$`. Both have to change together.
  static const char* keywords[] = {"path",          "begin", "end",         "first_line", "max_spill_size",
                                   "tool",          "keep",  "non_finite",  "source",     "part",
                                   "configuration", "trees", "compression", nullptr};
  PyObject* path_text = nullptr;
  Py_ssize_t max_spill_size = 0;
  const char* tool = nullptr;
  PyObject* keep = Py_None;
  const char* non_finite = "bare";
  PyObject* source = nullptr;
  PyObject* part_text = nullptr;
  const char* configuration = nullptr;
  const char* trees_name = "all";
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "UKKln|$sOsUUssi:seed_file", const_cast<char**>(keywords), &path_text,
                                   &options->begin, &options->end, &options->first_line, &max_spill_size, &tool, &keep,
                                   &non_finite, &source, &part_text, &configuration, &trees_name,
                                   &options->compression) ||
      !trees_named(trees_name, &options->trees)) {
    return false;
  }
  options->max_spill_size = static_cast<std::size_t>(max_spill_size);
  std::string part;
  if (!chunk_options("seed_file", tool, keep, non_finite, &options->chunk) || !file_name(path_text, &options->path) ||
      !file_name(source ? source : path_text, &options->name) || (part_text && !file_name(part_text, &part))) {
    return false;
  }
  if (part_text) options->part = part;
  options->root_part = part_text && is_root_file_name(part);
  // Tested before any work starts, so this mistake leaves no part file behind. seed_file also
  // relies on it: for a JSON lines part it passes `chunk.keep` to the result, which is then surely
  // kNothing.
  if (part_text && options->chunk.keep != Keep::kNothing) {
    PyErr_SetString(PyExc_ValueError, "seed_file writes a part file or keeps the spills, not both");
    return false;
  }
  if (options->root_part && !configuration) {
    PyErr_SetString(PyExc_ValueError, "a ROOT part file records the configuration: give it");
    return false;
  }
  if (configuration) options->configuration = configuration;
  return true;
}

}  // namespace

// Takes one of three routes. With no part, the spills go to `output` and come back as `keep` says.
// A JSON lines part is filled during the run, spill by spill, through a file that takes the place
// of `output`. A ROOT part is written after the run, from spills held in memory, the whole chunk
// at once.
PyObject* seed_file(PyObject*, PyObject* args, PyObject* kwds) {
  SeedFileOptions options;
  if (!seed_file_options(args, kwds, &options)) return nullptr;
  // A ROOT part is written once the spills are seeded, with the lock held.
  ChunkOptions chunk = options.chunk;
  // The caller's `keep` is kNothing here, but the ROOT writer needs the spills and their seed
  // table, so the copy asks for them; `options.chunk` is not changed.
  if (options.root_part) chunk.keep = Keep::kSpills;
  ChunkWork work(chunk);
  const bool seeded = work.Run([&](const ChunkSeeder& seeder, ChunkDigest& digest, SeededSpillOutput& output) {
    std::unique_ptr<JsonLinesFile> json_part;
    if (options.part && !options.root_part)
      json_part = std::make_unique<JsonLinesFile>(*options.part, chunk.non_finite);
    SeededSpillOutput& into = json_part ? *json_part : output;
    ReadJsonLinesOfFile(options.path, options.begin, options.end, options.first_line, options.max_spill_size,
                        [&](const JsonLine& line) { seed_line(seeder, options.name, line, digest, into); });
    if (json_part) {
      // Closed before its counts are taken over, and still inside the run, so the part is finished
      // once the run has succeeded. `output` received nothing on this route, so what the part
      // counted has to be passed on by CountPart.
      json_part->Close();
      work.CountPart(*json_part);
    }
  });
  if (!seeded) return nullptr;
  // A second step after the run, whose failure fails the call even though the seeding went well.
  // The other routes stop at the test of root_part and write nothing here.
  if (options.root_part && !work.WriteAndDropSpills([&options](const auto& spills, const SeedTable& rows) {
        RunFileWriter writer(*options.part, options.configuration, options.trees, options.compression);
        writer.Write(spills, rows);
        writer.Close();
      })) {
    return nullptr;
  }
  // `chunk.keep` was raised to kSpills for a ROOT part, whose spills are dropped by now, so
  // kNothing is asked for instead; the other routes get what the caller chose.
  return work.Result(options.root_part ? Keep::kNothing : chunk.keep);
}

const char kSeedEntriesDoc[] =
    "seed_entries(entries, *, tool, keep=None, non_finite='bare') -> (origins, kept, digest, bare_non_finite)\n\n"
    "As seed_lines, for spills read from a file: `entries` holds (origin, address) for a spill, the\n"
    "address (an int) of a KELM::Data that stays alive and unchanged during the call, and (origin,\n"
    "reason) for an entry that could not be read. Each spill is seeded as a copy, as the map seeds one.";

namespace {

// An entry of seed_entries: a spill to copy, or why there is none.
struct Entry {
  std::string origin;
  // Null marks an entry that could not be read, and only then is `reason` used. The spill belongs
  // to the caller.
  const Data* data = nullptr;
  std::string reason;
};

// Reads one item, copying the origin and the reason. The type of the second value decides: a str
// is a reason, anything else is taken as an address. The int is only a number, so holding it does
// not keep the spill alive.
bool entry_of(PyObject* item, Entry* entry) {
  PyObject* origin = nullptr;
  PyObject* spill = nullptr;
  if (!PyArg_ParseTuple(item, "UO:entry", &origin, &spill) || !file_name(origin, &entry->origin)) return false;
  if (PyUnicode_Check(spill)) {
    const char* reason = PyUnicode_AsUTF8(spill);
    if (!reason) return false;
    entry->reason = reason;
    return true;
  }
  entry->data = static_cast<const Data*>(PyLong_AsVoidPtr(spill));
  // PyLong_AsVoidPtr gives null both for 0 and for a value it cannot convert. Only for 0 is there
  // no error yet, so one that Python has set is left as it is.
  if (!entry->data && !PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "a spill's address cannot be 0");
  return entry->data != nullptr;
}

}  // namespace

PyObject* seed_entries(PyObject*, PyObject* args, PyObject* kwds) {
  static const char* keywords[] = {"entries", "tool", "keep", "non_finite", nullptr};
  PyObject* entries = nullptr;
  const char* tool = nullptr;
  PyObject* keep = Py_None;
  const char* non_finite = "bare";
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|$sOs:seed_entries", const_cast<char**>(keywords), &entries, &tool,
                                   &keep, &non_finite)) {
    return nullptr;
  }
  ChunkOptions options;
  if (!chunk_options("seed_entries", tool, keep, non_finite, &options)) return nullptr;
  std::vector<Entry> chunk;
  const PyReference items(items_of(entries, entry_of, &chunk));
  if (!items) return nullptr;
  ChunkWork work(options);
  const bool seeded = work.Run([&](const ChunkSeeder& seeder, ChunkDigest& digest, SeededSpillOutput& output) {
    // Unreadable entries pass through the digest as well, so each entry is added with its origin,
    // in the order given.
    for (const Entry& entry : chunk) {
      digest.Add(entry.origin,
                 entry.data ? seeder.SeedEntry(*entry.data, entry.origin)
                            : seeder.SeedUnreadableEntry(entry.reason, entry.origin),
                 output);
    }
  });
  return seeded ? work.Result() : nullptr;
}

}  // namespace PyChunks
}  // namespace KELM
