// The extension module KELM._chunks: kelm-seed's native road. A chunk of
// spills is read, seeded and written here in one call, with the interpreter
// lock released, and only what the run needs comes back to Python. The
// module links neither ROOT's Python bridge nor anything that starts ROOT's
// interpreter before a ROOT file is written.
#include <Python.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chunks/ChunkSeeder.hh"
#include "chunks/JsonLines.hh"
#include "chunks/SeededChunk.hh"
#include "chunks/SpillNumbers.hh"
#include "conversion/PyReference.hh"
#include "core/Exception.hh"
#include "json/JsonNonFinite.hh"
#include "json/SpillJsonText.hh"
#include "rootio/ProvenanceRecord.hh"
#include "rootio/RunFileMerger.hh"
#include "rootio/RunFileWriter.hh"
#include "services/Globals.hh"
#include "services/Squeak.hh"

namespace KELM {
namespace {

// ---- errors -------------------------------------------------------------------

// Inside a handler: sets the Python error for the C++ exception caught, a
// framework exception as `type` with its message (its what(), location and
// all, when `with_location`); returns null.
PyObject* raise_caught(PyObject* type, bool with_location = false) {
  try {
    throw;
  } catch (const Exceptions::Exception& exc) {
    PyErr_SetString(type, with_location ? exc.what() : exc.GetMessage().c_str());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& exc) {
    PyErr_SetString(PyExc_RuntimeError, exc.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "the native seeding threw an unknown exception");
  }
  return nullptr;
}

// Runs `work` with the interpreter lock released; false with the Python
// error set (an OSError for a framework exception) if it threw.
bool run_unlocked(const std::function<void()>& work) {
  std::exception_ptr failure;
  Py_BEGIN_ALLOW_THREADS;
  try {
    work();
  } catch (...) {
    failure = std::current_exception();
  }
  Py_END_ALLOW_THREADS;
  if (!failure) return true;
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    raise_caught(PyExc_OSError);
  }
  return false;
}

// ---- the framework globals and the log ---------------------------------------

PyObject* configure(PyObject*, PyObject* args) {
  const char* configuration = nullptr;
  if (!PyArg_ParseTuple(args, "s:configure", &configuration)) return nullptr;
  try {
    // As the seeding map's birth: the first configuration makes the globals.
    if (!Globals::HasInstance()) GlobalsManager::InitialiseGlobals(configuration);
  } catch (...) {
    return raise_caught(PyExc_ValueError, true);
  }
  Py_RETURN_NONE;
}

PyObject* configuration(PyObject*, PyObject*) {
  const std::string text = Globals::GetConfiguration();
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// ---- the provenance of a run file ------------------------------------------

PyObject* record_provenance(PyObject*, PyObject* args) {
  const char* path = nullptr;
  const char* text = nullptr;
  if (!PyArg_ParseTuple(args, "ss:record_provenance", &path, &text)) return nullptr;
  try {
    RecordProvenance(path, text);
  } catch (...) {
    return raise_caught(PyExc_OSError);
  }
  Py_RETURN_NONE;
}

PyObject* root_version(PyObject*, PyObject*) {
  const std::string version = RootVersion();
  return PyUnicode_FromStringAndSize(version.data(), static_cast<Py_ssize_t>(version.size()));
}

PyObject* reset_configuration(PyObject*, PyObject*) {
  GlobalsManager::DeleteGlobals();
  Py_RETURN_NONE;
}

PyObject* resolved_configuration(PyObject*, PyObject* args) {
  const char* configuration = nullptr;
  if (!PyArg_ParseTuple(args, "s:resolved_configuration", &configuration)) return nullptr;
  std::string text;
  try {
    text = GlobalsManager::ResolvedConfiguration(configuration);
  } catch (...) {
    return raise_caught(PyExc_ValueError);
  }
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* set_log_level(PyObject*, PyObject* args) {
  int level = 0;
  if (!PyArg_ParseTuple(args, "i:set_log_level", &level)) return nullptr;
  if (level < Squeak::debug || level > Squeak::fatal) {
    PyErr_Format(PyExc_ValueError, "log level %d is not one of %d to %d", level, Squeak::debug, Squeak::fatal);
    return nullptr;
  }
  Squeak::setThreshold(static_cast<Squeak::errorLevel>(level));
  Py_RETURN_NONE;
}

PyObject* log_level(PyObject*, PyObject*) { return PyLong_FromLong(Squeak::threshold()); }

PyObject* set_log_file(PyObject*, PyObject* args) {
  const char* path = nullptr;
  if (!PyArg_ParseTuple(args, "s:set_log_file", &path)) return nullptr;
  try {
    Squeak::setOutputFile(path);
  } catch (...) {
    return raise_caught(PyExc_OSError);
  }
  Py_RETURN_NONE;
}

PyObject* flush_log(PyObject*, PyObject*) { return PyBool_FromLong(Squeak::flushOutput() ? 1 : 0); }

PyObject* divert_standard_output(PyObject*, PyObject* args) {
  int divert = 0;
  if (!PyArg_ParseTuple(args, "p:divert_standard_output", &divert)) return nullptr;
  Squeak::divertStandardOutput(divert != 0);
  Py_RETURN_NONE;
}

// ---- seeded spills kept for a writer -------------------------------------------

struct SpillBatchObject {
  PyObject_HEAD
  std::vector<std::unique_ptr<Data>>* spills;
};

void spill_batch_dealloc(PyObject* self) {
  delete reinterpret_cast<SpillBatchObject*>(self)->spills;
  Py_TYPE(self)->tp_free(self);
}

Py_ssize_t spill_batch_length(PyObject* self) {
  return static_cast<Py_ssize_t>(reinterpret_cast<SpillBatchObject*>(self)->spills->size());
}

PySequenceMethods spill_batch_sequence = [] {
  PySequenceMethods methods{};
  methods.sq_length = spill_batch_length;
  return methods;
}();

// A static type, holding one reference to itself so that it is never
// deallocated; the caller fills in the rest.
PyTypeObject static_type(const char* name, Py_ssize_t size, destructor dealloc, const char* doc) {
  PyTypeObject type{};
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
  type.tp_name = name;
  type.tp_basicsize = size;
  type.tp_dealloc = dealloc;
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_doc = doc;
  return type;
}

PyTypeObject spill_batch_type = [] {
  PyTypeObject type = static_type("KELM._chunks.SpillBatch", sizeof(SpillBatchObject), spill_batch_dealloc,
                                  "The seeded spills of a chunk, kept in this process for RunFile.write.");
  type.tp_as_sequence = &spill_batch_sequence;
  return type;
}();

// A new SpillBatch of `spills`; null with the error set.
PyObject* new_spill_batch(std::vector<std::unique_ptr<Data>> spills) {
  auto* batch = PyObject_New(SpillBatchObject, &spill_batch_type);
  if (!batch) return nullptr;
  batch->spills = new (std::nothrow) std::vector<std::unique_ptr<Data>>(std::move(spills));
  if (!batch->spills) {
    Py_DECREF(batch);
    return PyErr_NoMemory();
  }
  return reinterpret_cast<PyObject*>(batch);
}

// ---- the ROOT files of a run ------------------------------------------------------

// Only one chunk is seeded, and one run file closed, at a time in a
// process: the readers, the seeding, the event model and ROOT's files
// share process-wide state.
std::mutex& chunk_mutex() {
  static std::mutex mutex;
  return mutex;
}

// A run file of Python: a RunFileWriter or a RunFileMerger, both made of
// (path, configuration, trees='all', compression=DEFAULT), closed once,
// counting their spills.
template <class File>
struct RunFileObject {
  PyObject_HEAD
  File* file;
};

// What the Python type of each says of itself.
template <class File>
struct RunFileTraits;
template <>
struct RunFileTraits<RunFileWriter> {
  static constexpr const char* kArguments = "ss|si:RunFile";
  static constexpr const char* kUninitialised = "the RunFile is not initialised";
};
template <>
struct RunFileTraits<RunFileMerger> {
  static constexpr const char* kArguments = "ss|si:RunFileMerger";
  static constexpr const char* kUninitialised = "the RunFileMerger is not initialised";
};

// The trees of a run file named `name` ('all' or 'flat') into `trees`;
// false with the error set for another name.
bool trees_named(const char* name, RunFileWriter::Trees* trees) {
  const std::string_view text(name);
  if (text != "all" && text != "flat") {
    PyErr_Format(PyExc_ValueError, "trees: expected 'all' or 'flat', not '%s'", name);
    return false;
  }
  *trees = text == "all" ? RunFileWriter::Trees::all : RunFileWriter::Trees::flat;
  return true;
}

template <class File>
File* open_file(PyObject* self) {
  File* file = reinterpret_cast<RunFileObject<File>*>(self)->file;
  if (!file) PyErr_SetString(PyExc_ValueError, RunFileTraits<File>::kUninitialised);
  return file;
}

template <class File>
int run_file_init(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* keywords[] = {"path", "configuration", "trees", "compression", nullptr};
  const char* path = nullptr;
  const char* configuration = nullptr;
  const char* trees_name = "all";
  int compression = kDefaultRunFileCompression;
  RunFileWriter::Trees trees = RunFileWriter::Trees::all;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, RunFileTraits<File>::kArguments, const_cast<char**>(keywords), &path,
                                   &configuration, &trees_name, &compression) ||
      !trees_named(trees_name, &trees)) {
    return -1;
  }
  auto* object = reinterpret_cast<RunFileObject<File>*>(self);
  delete object->file;
  object->file = nullptr;
  try {
    object->file = new File(path, configuration, trees, compression);
  } catch (...) {
    raise_caught(PyExc_OSError);
    return -1;
  }
  return 0;
}

template <class File>
void run_file_dealloc(PyObject* self) {
  // A file not closed is closed now, and a failure logged.
  delete reinterpret_cast<RunFileObject<File>*>(self)->file;
  Py_TYPE(self)->tp_free(self);
}

template <class File>
PyObject* run_file_close(PyObject* self, PyObject*) {
  File* file = open_file<File>(self);
  if (!file) return nullptr;
  // Writing the trees, or merging the parts, takes a while: other threads
  // run meanwhile.
  if (!run_unlocked([file] {
        const std::lock_guard<std::mutex> lock(chunk_mutex());
        file->Close();
      })) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

template <class File>
PyObject* run_file_spills(PyObject* self, void*) {
  File* file = open_file<File>(self);
  return file ? PyLong_FromLong(file->GetSpillCount()) : nullptr;
}

// A static type of a run file; the caller adds its other methods.
template <class File>
PyTypeObject run_file_type_of(const char* name, PyMethodDef* methods, PyGetSetDef* getset, const char* doc) {
  PyTypeObject type = static_type(name, sizeof(RunFileObject<File>), run_file_dealloc<File>, doc);
  type.tp_methods = methods;
  type.tp_getset = getset;
  type.tp_init = run_file_init<File>;
  type.tp_new = PyType_GenericNew;
  return type;
}

// ---- the ROOT file of a run -----------------------------------------------------

PyObject* run_file_write(PyObject* self, PyObject* batch) {
  RunFileWriter* writer = open_file<RunFileWriter>(self);
  if (!writer) return nullptr;
  if (!PyObject_TypeCheck(batch, &spill_batch_type)) {
    PyErr_SetString(PyExc_TypeError, "RunFile.write takes a SpillBatch");
    return nullptr;
  }
  try {
    for (const std::unique_ptr<Data>& data : *reinterpret_cast<SpillBatchObject*>(batch)->spills) writer->Write(*data);
  } catch (...) {
    return raise_caught(PyExc_OSError);
  }
  Py_RETURN_NONE;
}

PyObject* run_file_write_json_lines(PyObject* self, PyObject* text) {
  RunFileWriter* writer = open_file<RunFileWriter>(self);
  if (!writer) return nullptr;
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(text, &bytes, &size) < 0) return nullptr;
  try {
    std::string_view lines(bytes, static_cast<std::size_t>(size));
    while (!lines.empty()) {
      const std::size_t feed = lines.find('\n');
      const std::unique_ptr<Data> data(DataFromJsonText(std::string(lines.substr(0, feed))));
      writer->Write(*data);
      lines.remove_prefix(feed == std::string_view::npos ? lines.size() : feed + 1);
    }
  } catch (...) {
    return raise_caught(PyExc_OSError);
  }
  Py_RETURN_NONE;
}

PyMethodDef run_file_methods[] = {
    {"write", run_file_write, METH_O, "Appends the spills of a SpillBatch. OSError, one line, on failure."},
    {"write_json_lines", run_file_write_json_lines, METH_O,
     "Appends the spills of JSON lines text (bytes), each read into a spill first."},
    {"close", run_file_close<RunFileWriter>, METH_NOARGS,
     "Writes the trees and closes the file; nothing after a first call."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef run_file_getset[] = {
    {"spills", run_file_spills<RunFileWriter>, nullptr, "The number of spills written so far.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject run_file_type = run_file_type_of<RunFileWriter>(
    "KELM._chunks.RunFile", run_file_methods, run_file_getset,
    "RunFile(path, configuration, trees='all', compression=DEFAULT): the ROOT file of seeded spills that "
    "KELM::RunFileWriter writes (see KELM.rootfile; trees='flat' leaves out the kelm tree; compression is ROOT's "
    "setting, algorithm * 100 + level, DEFAULT being KELM::kDefaultRunFileCompression), fed with SpillBatches or JSON "
    "lines in this process. "
    "Every failure is OSError with one line, \"cannot write PATH: CAUSE\".");

// ---- the merger of a run's parts ---------------------------------------------------

PyObject* run_file_merger_append(PyObject* self, PyObject* args) {
  RunFileMerger* merger = open_file<RunFileMerger>(self);
  const char* part = nullptr;
  if (!merger || !PyArg_ParseTuple(args, "s:append", &part)) return nullptr;
  // Copying a part's trees takes a while: other threads run meanwhile.
  const std::string path(part);
  if (!run_unlocked([merger, &path] {
        const std::lock_guard<std::mutex> lock(chunk_mutex());
        merger->Append(path);
      })) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* run_file_merger_stop(PyObject* self, PyObject*) {
  RunFileMerger* merger = open_file<RunFileMerger>(self);
  if (!merger) return nullptr;
  merger->Stop();
  Py_RETURN_NONE;
}

PyMethodDef run_file_merger_methods[] = {
    {"append", run_file_merger_append, METH_VARARGS,
     "append(part): copies the trees of the run file `part` after the parts appended before (the part can go "
     "then)."},
    {"close", run_file_close<RunFileMerger>, METH_NOARGS,
     "Writes the merged trees and closes the file; nothing after a first call."},
    {"stop", run_file_merger_stop, METH_NOARGS,
     "Breaks off the append or close under way in another thread (or the next one) at its next write: it then "
     "raises OSError, and the file is left for the caller to remove."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef run_file_merger_getset[] = {
    {"spills", run_file_spills<RunFileMerger>, nullptr, "The number of spills merged, once closed.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject run_file_merger_type = run_file_type_of<RunFileMerger>(
    "KELM._chunks.RunFileMerger", run_file_merger_methods, run_file_merger_getset,
    "RunFileMerger(path, configuration, trees='all', compression=DEFAULT): the ROOT file that KELM::RunFileMerger "
    "assembles from the run files of a run's parts, their baskets copied as they are, in the order they are appended "
    "(see KELM.rootfile.RootMerger, "
    "the same through ROOT's Python bridge). Every failure is OSError with one line, \"cannot write PATH: CAUSE\".");

// ---- seeding a chunk --------------------------------------------------------------

// What a chunk keeps of its seeded spills.
enum class Keep { kNothing, kText, kSpills };

struct ChunkOptions {
  std::string tool;
  Keep keep = Keep::kNothing;
  JsonNonFinite non_finite = JsonNonFinite::bare;
};

// The options given as `tool`, `keep` (None, "text" or "spills") and
// `non_finite` ("bare", "null" or "string"); false with the error set.
bool chunk_options(const char* tool, PyObject* keep, const char* non_finite, ChunkOptions* options) {
  options->tool = tool;
  const std::string_view form(non_finite);
  if (form == "bare") {
    options->non_finite = JsonNonFinite::bare;
  } else if (form == "null") {
    options->non_finite = JsonNonFinite::null;
  } else if (form == "string") {
    options->non_finite = JsonNonFinite::string;
  } else {
    PyErr_Format(PyExc_ValueError, "non_finite must be one of bare, null, string, not '%s'", non_finite);
    return false;
  }
  if (keep == Py_None) {
    options->keep = Keep::kNothing;
    return true;
  }
  const char* name = PyUnicode_Check(keep) ? PyUnicode_AsUTF8(keep) : nullptr;
  if (name && std::string_view(name) == "text") {
    options->keep = Keep::kText;
  } else if (name && std::string_view(name) == "spills") {
    options->keep = Keep::kSpills;
  } else {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "keep must be None, 'text' or 'spills'");
    return false;
  }
  return true;
}

// A chunk seeded without the interpreter lock: its digest and its output.
class ChunkWork {
 public:
  explicit ChunkWork(const ChunkOptions& options) : _options(options) {
    switch (options.keep) {
      case Keep::kText:
        _output = std::make_unique<JsonLinesText>(options.non_finite);
        break;
      case Keep::kSpills:
        _output = std::make_unique<KeptSpills>();
        break;
      case Keep::kNothing:
        _output = std::make_unique<DroppedSpills>();
        break;
    }
  }

  // Runs `seed` with a seeder of the framework's geometry, the interpreter
  // lock released; false with the Python error set if it threw.
  bool Run(const std::function<void(const ChunkSeeder&, ChunkDigest&, SeededSpillOutput&)>& seed) {
    return run_unlocked([&] {
      const std::lock_guard<std::mutex> lock(chunk_mutex());
      const ChunkSeeder seeder(Globals::ShareSciFiGeometryHelper(), _options.tool);
      seed(seeder, _digest, *_output);
    });
  }

  // (origins, kept, digest, bare_non_finite): the origins as a list of
  // str, what is kept of the spills as `keep` says (bytes of JSON lines, a
  // SpillBatch or None), the digest as a dict of columns, and the number of
  // spills written as JSON lines (kept, or into a part) that hold a bare
  // non-finite number; null with the error set.
  PyObject* Result() { return Result(_options.keep); }
  PyObject* Result(Keep keep);

  // Counts the lines of a JSON lines part written that hold a bare
  // non-finite number.
  void CountPart(const JsonLinesFile& part) { _part_bare_non_finite = part.BareNonFiniteLines(); }

  // The spills kept, when they are.
  const std::vector<std::unique_ptr<Data>>& Spills() const { return static_cast<KeptSpills&>(*_output).spills; }

 private:
  PyObject* kept(Keep keep);
  PyObject* digest_columns() const;

  ChunkOptions _options;
  ChunkDigest _digest;
  std::unique_ptr<SeededSpillOutput> _output;
  std::size_t _part_bare_non_finite = 0;
};

// A column of the digest: `values` as a memoryview of format `format`.
template <typename T>
PyObject* column(const std::vector<T>& values, const char* format) {
  const PyReference bytes(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                                    static_cast<Py_ssize_t>(values.size() * sizeof(T))));
  if (!bytes) return nullptr;
  const PyReference view(PyMemoryView_FromObject(bytes.get()));
  if (!view) return nullptr;
  return PyObject_CallMethod(view.get(), "cast", "s", format);
}

PyObject* int_column(const std::vector<int>& values) { return column(values, "i"); }
// A column of 0 and 1 as one of booleans.
PyObject* flag_column(const std::vector<int>& values) {
  const std::vector<char> flags(values.begin(), values.end());
  return column(flags, "?");
}
PyObject* index_column(const std::vector<std::size_t>& values) { return column(values, "N"); }
PyObject* double_column(const std::vector<double>& values) { return column(values, "d"); }

// A text of the event model (UTF-8, damaged bytes replaced) as a str.
PyObject* text_of(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// The numeric columns of the digest: name, and the column made of a table.
struct DigestColumn {
  const char* name;
  PyObject* (*make)(const SeedTable& table);
};

const DigestColumn kDigestColumns[] = {
    {"spill_run", [](const SeedTable& t) { return int_column(t.SpillRunNumber()); }},
    {"spill_number", [](const SeedTable& t) { return int_column(t.SpillNumber()); }},
    {"spill_has_events", [](const SeedTable& t) { return flag_column(t.SpillHasEventList()); }},
    {"spill_first_event", [](const SeedTable& t) { return index_column(t.SpillFirstEvent()); }},
    {"spill_first_seed", [](const SeedTable& t) { return index_column(t.SpillFirstSeed()); }},
    {"event_has_tracker", [](const SeedTable& t) { return flag_column(t.EventHasTracker()); }},
    {"event_helical", [](const SeedTable& t) { return int_column(t.EventHelicalTracks()); }},
    {"event_straight", [](const SeedTable& t) { return int_column(t.EventStraightTracks()); }},
    {"seed_event", [](const SeedTable& t) { return int_column(t.SeedEvent()); }},
    {"seed_tracker", [](const SeedTable& t) { return int_column(t.SeedTracker()); }},
    {"seed_model", [](const SeedTable& t) { return int_column(t.SeedTrackModel()); }},
    {"seed_state_size", [](const SeedTable& t) { return int_column(t.SeedStateSize()); }},
    {"seed_state", [](const SeedTable& t) { return double_column(t.SeedState()); }},
    {"seed_sigma", [](const SeedTable& t) { return double_column(t.SeedSigma()); }},
    {"seed_flags", [](const SeedTable& t) { return int_column(t.SeedFlags()); }},
};

// Sets `dict[name]` to `value`, a new reference it releases; false on failure.
bool set_item(PyObject* dict, const char* name, PyObject* value) {
  const PyReference owned(value);
  return owned && PyDict_SetItemString(dict, name, owned.get()) == 0;
}

// A list of str made of `texts` by `convert`.
template <typename Texts, typename Convert>
PyObject* list_of(const Texts& texts, Convert convert) {
  PyReference list(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& text : texts) {
    PyObject* item = convert(text);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), i++, item);
  }
  return list.release();
}

PyObject* ChunkWork::digest_columns() const {
  const SeedTable& table = _digest.table;
  PyReference columns(PyDict_New());
  if (!columns) return nullptr;
  for (const DigestColumn& each : kDigestColumns) {
    if (!set_item(columns.get(), each.name, each.make(table))) return nullptr;
  }
  if (!set_item(columns.get(), "daq_event_type", list_of(table.SpillDaqEventType(), text_of))) return nullptr;
  const auto messages = [](const std::vector<std::string>& spill) { return list_of(spill, text_of); };
  if (!set_item(columns.get(), "errors", list_of(table.SpillErrors(), messages))) return nullptr;
  const auto flag = [](bool known) { return PyBool_FromLong(known); };
  if (!set_item(columns.get(), "numbers_known", list_of(_digest.numbers_known, flag))) return nullptr;
  return columns.release();
}

PyObject* ChunkWork::kept(Keep keep) {
  switch (keep) {
    case Keep::kText: {
      const std::string& text = static_cast<JsonLinesText&>(*_output).text;
      return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    }
    case Keep::kSpills:
      return new_spill_batch(std::move(static_cast<KeptSpills&>(*_output).spills));
    case Keep::kNothing:
      break;
  }
  Py_RETURN_NONE;
}

PyObject* ChunkWork::Result(Keep keep) {
  const auto origin = [](const std::string& text) {
    return PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  };
  const PyReference origins(list_of(_digest.origins, origin));
  if (!origins) return nullptr;
  const PyReference spills(kept(keep));
  if (!spills) return nullptr;
  const PyReference columns(digest_columns());
  if (!columns) return nullptr;
  std::size_t bare_non_finite = _part_bare_non_finite;
  if (_options.keep == Keep::kText) bare_non_finite += static_cast<JsonLinesText&>(*_output).BareNonFiniteLines();
  const PyReference bare(PyLong_FromSize_t(bare_non_finite));
  if (!bare) return nullptr;
  return PyTuple_Pack(4, origins.get(), spills.get(), columns.get(), bare.get());
}

// "SOURCE:LINE", the origin of a line.
std::string line_origin(const std::string& source, long number) { return source + ":" + std::to_string(number); }

// `text` (a str) in the file system's encoding, as the name of a file is
// given to the system; false with the error set.
bool file_name(PyObject* text, std::string* name) {
  const PyReference bytes(PyUnicode_EncodeFSDefault(text));
  if (!bytes) return false;
  name->assign(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  return true;
}

// A line of the lines form: (number, bytes) or (number, an object with the
// attributes length, limit, run_number and spill_number: a line not read).
bool lines_form_line(PyObject* item, JsonLine* line) {
  long number = 0;
  PyObject* spill = nullptr;
  if (!PyArg_ParseTuple(item, "lO:line", &number, &spill)) return false;
  line->number = number;
  if (PyBytes_Check(spill)) {
    line->text = std::string_view(PyBytes_AS_STRING(spill), static_cast<std::size_t>(PyBytes_GET_SIZE(spill)));
    return true;
  }
  line->oversized = true;
  const auto size_of = [&](const char* name, std::size_t* size) {
    const PyReference value(PyObject_GetAttrString(spill, name));
    if (!value) return false;
    *size = PyLong_AsSize_t(value.get());
    return !PyErr_Occurred();
  };
  const auto number_of = [&](const char* name, std::optional<int>* known) {
    const PyReference value(PyObject_GetAttrString(spill, name));
    if (!value) return false;
    if (value.get() == Py_None) return true;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    if (PyErr_Occurred()) return false;
    if (!overflow && n >= INT32_MIN && n <= INT32_MAX) *known = static_cast<int>(n);
    return true;
  };
  return size_of("length", &line->length) && size_of("limit", &line->limit) &&
         number_of("run_number", &line->run_number) && number_of("spill_number", &line->spill_number);
}

const char kSeedLinesDoc[] =
    "seed_lines(source, lines, *, tool, keep=None, non_finite='bare') -> (origins, kept, digest, bare_non_finite)\n\n"
    "Seeds the spills of a chunk of JSON lines as kelm-seed does (see KELM.execution.seeding): `lines` holds\n"
    "(line number, bytes) for a spill's text and (line number, OversizedLine) for a line not read, of the\n"
    "input named `source`; notes of the tool go under the module name `tool`. `keep` says what comes back\n"
    "of the seeded spills: None nothing, 'text' bytes of JSON lines (non-finite numbers as `non_finite`\n"
    "says), 'spills' a SpillBatch for RunFile.write. `origins` are \"SOURCE:LINE\"; `digest` maps the\n"
    "names of KELM.execution.columns.ChunkDigest to memoryviews of numbers (daq_event_type, errors and\n"
    "numbers_known to lists); `bare_non_finite` counts the spills written as JSON lines that hold a number\n"
    "written as a bare NaN, Infinity or -Infinity.";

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
  if (!tool) {
    PyErr_SetString(PyExc_TypeError, "seed_lines needs the keyword argument tool");
    return nullptr;
  }
  if (!chunk_options(tool, keep, non_finite, &options) || !file_name(source, &name)) return nullptr;
  // A tuple of its own holds the texts while the lock is released.
  const PyReference items(PySequence_Tuple(lines));
  if (!items) return nullptr;
  std::vector<JsonLine> chunk(static_cast<std::size_t>(PyTuple_GET_SIZE(items.get())));
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    if (!lines_form_line(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)), &chunk[i])) return nullptr;
  }
  ChunkWork work(options);
  const bool seeded = work.Run([&](const ChunkSeeder& seeder, ChunkDigest& digest, SeededSpillOutput& output) {
    for (const JsonLine& line : chunk) {
      const std::string origin = line_origin(name, line.number);
      digest.Add(origin, seeder.SeedLine(line, origin), output);
    }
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
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "Uy*ln|$sOs:seed_text", const_cast<char**>(keywords), &source, &text,
                                   &first_line, &max_spill_size, &tool, &keep, &non_finite)) {
    return nullptr;
  }
  // The buffer is held (and released) by the view.
  const std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> view(&text, PyBuffer_Release);
  ChunkOptions options;
  std::string name;
  if (!tool) {
    PyErr_SetString(PyExc_TypeError, "seed_text needs the keyword argument tool");
    return nullptr;
  }
  if (!chunk_options(tool, keep, non_finite, &options) || !file_name(source, &name)) return nullptr;
  ChunkWork work(options);
  const std::string_view lines(static_cast<const char*>(text.buf), static_cast<std::size_t>(text.len));
  const bool seeded = work.Run([&](const ChunkSeeder& seeder, ChunkDigest& digest, SeededSpillOutput& output) {
    ReadJsonLines(lines, first_line, static_cast<std::size_t>(max_spill_size), [&](const JsonLine& line) {
      const std::string origin = line_origin(name, line.number);
      digest.Add(origin, seeder.SeedLine(line, origin), output);
    });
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

constexpr std::string_view kRootSuffix = ".root";

bool is_root_file_name(std::string_view name) {
  return name.size() >= kRootSuffix.size() && name.substr(name.size() - kRootSuffix.size()) == kRootSuffix;
}

// Writes `spills` to a new ROOT file `path` of `trees`, compressed as
// `compression` says, recording `configuration`; false with the error set.
bool write_run_file(const std::string& path, const std::string& configuration, RunFileWriter::Trees trees,
                    int compression, const std::vector<std::unique_ptr<Data>>& spills) {
  try {
    RunFileWriter writer(path, configuration, trees, compression);
    for (const std::unique_ptr<Data>& data : spills) writer.Write(*data);
    writer.Close();
  } catch (...) {
    raise_caught(PyExc_OSError);
    return false;
  }
  return true;
}

PyObject* seed_file(PyObject*, PyObject* args, PyObject* kwds) {
  static const char* keywords[] = {"path",          "begin", "end",         "first_line", "max_spill_size",
                                   "tool",          "keep",  "non_finite",  "source",     "part",
                                   "configuration", "trees", "compression", nullptr};
  PyObject* path_text = nullptr;
  unsigned long long begin = 0;
  unsigned long long end = 0;
  long first_line = 1;
  Py_ssize_t max_spill_size = 0;
  const char* tool = nullptr;
  PyObject* keep = Py_None;
  const char* non_finite = "bare";
  PyObject* source = nullptr;
  PyObject* part_text = nullptr;
  const char* configuration = nullptr;
  const char* trees_name = "all";
  int compression = kDefaultRunFileCompression;
  RunFileWriter::Trees trees = RunFileWriter::Trees::all;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "UKKln|$sOsUUssi:seed_file", const_cast<char**>(keywords), &path_text,
                                   &begin, &end, &first_line, &max_spill_size, &tool, &keep, &non_finite, &source,
                                   &part_text, &configuration, &trees_name, &compression) ||
      !trees_named(trees_name, &trees)) {
    return nullptr;
  }
  ChunkOptions options;
  std::string path;
  std::string name;
  std::string part;
  if (!tool) {
    PyErr_SetString(PyExc_TypeError, "seed_file needs the keyword argument tool");
    return nullptr;
  }
  if (!chunk_options(tool, keep, non_finite, &options) || !file_name(path_text, &path) ||
      !file_name(source ? source : path_text, &name) || (part_text && !file_name(part_text, &part))) {
    return nullptr;
  }
  const bool root_part = part_text && is_root_file_name(part);
  if (part_text && options.keep != Keep::kNothing) {
    PyErr_SetString(PyExc_ValueError, "seed_file writes a part file or keeps the spills, not both");
    return nullptr;
  }
  if (root_part && !configuration) {
    PyErr_SetString(PyExc_ValueError, "a ROOT part file records the configuration: give it");
    return nullptr;
  }
  // A ROOT part is written once the spills are seeded, with the lock held.
  if (root_part) options.keep = Keep::kSpills;
  ChunkWork work(options);
  const bool seeded = work.Run([&](const ChunkSeeder& seeder, ChunkDigest& digest, SeededSpillOutput& output) {
    std::unique_ptr<JsonLinesFile> json_part;
    if (part_text && !root_part) json_part = std::make_unique<JsonLinesFile>(part, options.non_finite);
    SeededSpillOutput& into = json_part ? *json_part : output;
    ReadJsonLinesOfFile(path, begin, end, first_line, static_cast<std::size_t>(max_spill_size),
                        [&](const JsonLine& line) {
                          const std::string origin = line_origin(name, line.number);
                          digest.Add(origin, seeder.SeedLine(line, origin), into);
                        });
    if (json_part) {
      json_part->Close();
      work.CountPart(*json_part);
    }
  });
  if (!seeded) return nullptr;
  if (root_part && !write_run_file(part, configuration, trees, compression, work.Spills())) return nullptr;
  return work.Result(root_part ? Keep::kNothing : options.keep);
}

const char kSeedEntriesDoc[] =
    "seed_entries(entries, *, tool, keep=None, non_finite='bare') -> (origins, kept, digest, bare_non_finite)\n\n"
    "As seed_lines, for spills read from a file: `entries` holds (origin, address) for a spill, the\n"
    "address (an int) of a KELM::Data that stays alive and unchanged during the call, and (origin,\n"
    "reason) for an entry that could not be read. Each spill is seeded as a copy, as the map seeds one.";

// An entry of seed_entries: a spill to copy, or why there is none.
struct Entry {
  std::string origin;
  const Data* data = nullptr;
  std::string reason;
};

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
  if (!entry->data && !PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "a spill's address cannot be 0");
  return entry->data != nullptr;
}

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
  if (!tool) {
    PyErr_SetString(PyExc_TypeError, "seed_entries needs the keyword argument tool");
    return nullptr;
  }
  if (!chunk_options(tool, keep, non_finite, &options)) return nullptr;
  const PyReference items(PySequence_Tuple(entries));
  if (!items) return nullptr;
  std::vector<Entry> chunk(static_cast<std::size_t>(PyTuple_GET_SIZE(items.get())));
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    if (!entry_of(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)), &chunk[i])) return nullptr;
  }
  ChunkWork work(options);
  const bool seeded = work.Run([&](const ChunkSeeder& seeder, ChunkDigest& digest, SeededSpillOutput& output) {
    for (const Entry& entry : chunk) {
      digest.Add(entry.origin,
                 entry.data ? seeder.SeedEntry(*entry.data, entry.origin)
                            : seeder.SeedUnreadableEntry(entry.reason, entry.origin),
                 output);
    }
  });
  return seeded ? work.Result() : nullptr;
}

// ---- the numbers of a line not read -------------------------------------------------

struct SpillNumbersObject {
  PyObject_HEAD
  SpillNumberScanner* scanner;
};

int spill_numbers_init(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* keywords[] = {nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwds, ":SpillNumbers", const_cast<char**>(keywords))) return -1;
  auto* numbers = reinterpret_cast<SpillNumbersObject*>(self);
  delete numbers->scanner;
  numbers->scanner = new (std::nothrow) SpillNumberScanner();
  if (!numbers->scanner) {
    PyErr_NoMemory();
    return -1;
  }
  return 0;
}

void spill_numbers_dealloc(PyObject* self) {
  delete reinterpret_cast<SpillNumbersObject*>(self)->scanner;
  Py_TYPE(self)->tp_free(self);
}

SpillNumberScanner* scanner_of(PyObject* self) {
  SpillNumberScanner* scanner = reinterpret_cast<SpillNumbersObject*>(self)->scanner;
  if (!scanner) PyErr_SetString(PyExc_ValueError, "the SpillNumbers is not initialised");
  return scanner;
}

PyObject* spill_numbers_scan(PyObject* self, PyObject* piece) {
  SpillNumberScanner* scanner = scanner_of(self);
  if (!scanner) return nullptr;
  Py_buffer view;
  if (PyObject_GetBuffer(piece, &view, PyBUF_SIMPLE) < 0) return nullptr;
  scanner->Scan(std::string_view(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len)));
  PyBuffer_Release(&view);
  Py_RETURN_NONE;
}

PyObject* known_number(std::optional<int> number) {
  if (!number) Py_RETURN_NONE;
  return PyLong_FromLong(*number);
}

PyObject* spill_numbers_run(PyObject* self, void*) {
  SpillNumberScanner* scanner = scanner_of(self);
  return scanner ? known_number(scanner->RunNumber()) : nullptr;
}

PyObject* spill_numbers_spill(PyObject* self, void*) {
  SpillNumberScanner* scanner = scanner_of(self);
  return scanner ? known_number(scanner->SpillNumber()) : nullptr;
}

PyMethodDef spill_numbers_methods[] = {
    {"scan", spill_numbers_scan, METH_O, "Scans the next piece (bytes) of the text."}, {nullptr, nullptr, 0, nullptr}};

PyGetSetDef spill_numbers_getset[] = {
    {"run_number", spill_numbers_run, nullptr, "The run number the text gives, or None (see the class).", nullptr},
    {"spill_number", spill_numbers_spill, nullptr, "The spill number the text gives, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject spill_numbers_type = [] {
  PyTypeObject type = static_type(
      "KELM._chunks.SpillNumbers", sizeof(SpillNumbersObject), spill_numbers_dealloc,
      "SpillNumbers(): the run and spill numbers of a spill's JSON text, scanned piece by piece as kelm-seed "
      "finds them in a line it does not read: the first member \"run_number\" and the first \"spill_number\" "
      "whose value is an integer, each None unless it fits 32 bits.");
  type.tp_methods = spill_numbers_methods;
  type.tp_getset = spill_numbers_getset;
  type.tp_init = spill_numbers_init;
  type.tp_new = PyType_GenericNew;
  return type;
}();

// ---- the module ---------------------------------------------------------------------

// A function taking keywords as a method table holds it: Python calls it
// with the signature its flags announce.
PyCFunction with_keywords(PyCFunctionWithKeywords function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef module_methods[] = {
    {"configure", configure, METH_VARARGS,
     "configure(configuration): makes the framework globals from the JSON configuration text unless they "
     "exist, as the seeding map's birth does; ValueError for a bad configuration."},
    {"configuration", configuration, METH_NOARGS,
     "The configuration the framework globals were made from, every default filled in; '' without globals."},
    {"reset_configuration", reset_configuration, METH_NOARGS, "Deletes the framework globals, if any."},
    {"record_provenance", record_provenance, METH_VARARGS,
     "record_provenance(path, text): the TNamed 'provenance' with the title `text` added to the closed ROOT file "
     "`path`; OSError, one line, if it cannot be."},
    {"root_version", root_version, METH_NOARGS, "The version of ROOT the native side was built against."},
    {"resolved_configuration", resolved_configuration, METH_VARARGS,
     "resolved_configuration(configuration): what a configuration text configures, every default filled in; "
     "ValueError naming the offending key."},
    {"set_log_level", set_log_level, METH_VARARGS, "set_log_level(level): the lowest level the log writes (0-4)."},
    {"log_level", log_level, METH_NOARGS, "The lowest level the log writes (0 debug to 4 fatal)."},
    {"flush_log", flush_log, METH_NOARGS,
     "flush_log(): writes out what the log holds; False once writing it has failed since its output was set."},
    {"set_log_file", set_log_file, METH_VARARGS,
     "set_log_file(path): the log appended to the file; '' for standard error. OSError if it cannot be opened."},
    {"divert_standard_output", divert_standard_output, METH_VARARGS,
     "divert_standard_output(divert): what the native side writes to standard output goes to the log at level "
     "info while `divert` is true."},
    {"seed_lines", with_keywords(seed_lines), METH_VARARGS | METH_KEYWORDS, kSeedLinesDoc},
    {"seed_text", with_keywords(seed_text), METH_VARARGS | METH_KEYWORDS, kSeedTextDoc},
    {"seed_file", with_keywords(seed_file), METH_VARARGS | METH_KEYWORDS, kSeedFileDoc},
    {"seed_entries", with_keywords(seed_entries), METH_VARARGS | METH_KEYWORDS, kSeedEntriesDoc},
    {nullptr, nullptr, 0, nullptr}};

int exec_module(PyObject* module) {
  for (PyTypeObject* type : {&spill_batch_type, &run_file_type, &run_file_merger_type, &spill_numbers_type}) {
    if (PyType_Ready(type) < 0) return -1;
  }
  if (PyModule_AddObjectRef(module, "SpillBatch", reinterpret_cast<PyObject*>(&spill_batch_type)) < 0 ||
      PyModule_AddObjectRef(module, "RunFile", reinterpret_cast<PyObject*>(&run_file_type)) < 0 ||
      PyModule_AddObjectRef(module, "RunFileMerger", reinterpret_cast<PyObject*>(&run_file_merger_type)) < 0 ||
      PyModule_AddObjectRef(module, "SpillNumbers", reinterpret_cast<PyObject*>(&spill_numbers_type)) < 0) {
    return -1;
  }
  return PyModule_AddStringConstant(module, "ORIGIN_NOTE", kOriginNote);
}

PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "KELM._chunks",
                          "kelm-seed's native road: chunks of spills read, seeded and written in one call each, "
                          "without ROOT's Python bridge (see KELM.execution.seeding).",
                          0,
                          module_methods,
                          module_slots,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace
}  // namespace KELM

/** Module init, run at `import KELM._chunks`: multi-phase, the module made
 *  by exec_module. The name is the one Python looks for. */
PyMODINIT_FUNC PyInit__chunks() {  // NOLINT(bugprone-reserved-identifier)
  return PyModuleDef_Init(&KELM::module_def);
}
