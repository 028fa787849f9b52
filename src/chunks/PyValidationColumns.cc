/*
 * Reads tracks and seeds into C++ vectors and returns them to Python as bytearrays of raw numbers.
 * truth_columns parses lines that Python already holds and stops at the first one refused;
 * seed_columns reads a byte range of a file, appends the spills it can parse to a SeedTable and
 * goes on past those it cannot. In both, the arguments are unpacked first, the reading runs in a
 * lambda that makes no Python call of its own, and the Python results are built after it.
 */
#include "chunks/PyValidationColumns.hh"

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chunks/JsonLines.hh"
#include "chunks/PyNativeCall.hh"
#include "conversion/PyReference.hh"
#include "core/Exception.hh"
#include "event/Data.hh"
#include "json/SpillJsonText.hh"
#include "json/TruthTrackColumns.hh"
#include "rootio/SeedTable.hh"
#include "services/Globals.hh"

namespace KELM {
namespace PyChunks {
namespace {

// A column as a new bytearray of its values, for numpy.frombuffer; null
// with the error set.
template <typename Value>
PyObject* column_of(const std::vector<Value>& values) {
  // The values are copied in the machine's own byte order, so the reader must name the matching
  // type: three int64 values give 24 bytes. An empty vector gives an empty bytearray.
  return PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                       static_cast<Py_ssize_t>(values.size() * sizeof(Value)));
}

// A new tuple of one bytearray (column_of) per entry of `columns`;
// null with the error set.
template <typename Column>
PyObject* tuple_of(std::initializer_list<const Column*> columns) {
  PyReference tuple(PyTuple_New(static_cast<Py_ssize_t>(columns.size())));
  if (!tuple) return nullptr;
  Py_ssize_t i = 0;
  for (const Column* column : columns) {
    PyObject* item = column_of(*column);
    // The slots not yet filled are null, which a tuple's deallocation allows, so it can be dropped
    // halfway.
    if (!item) return nullptr;
    // The tuple takes over the reference to the item, so nothing releases it here.
    PyTuple_SET_ITEM(tuple.get(), i++, item);
  }
  return tuple.release();
}

// The (number, bytes) items of `lines`, as views into the bytes that the
// returned tuple holds; null with the error set.
PyReference numbered_texts(PyObject* lines, std::vector<std::pair<long, std::string_view>>* texts) {
  // A list could be changed by other Python code during the parsing; this tuple keeps the items,
  // and so their bytes, alive whatever happens to the list.
  PyReference tuple(PySequence_Tuple(lines));
  if (!tuple) return tuple;
  texts->resize(static_cast<std::size_t>(PyTuple_GET_SIZE(tuple.get())));
  for (std::size_t i = 0; i < texts->size(); ++i) {
    long number = 0;
    PyObject* text = nullptr;
    // The S format accepts a bytes object only and lends its reference, which the item goes on
    // holding. An item that is not a (number, bytes) tuple ends the whole call with the error set.
    if (!PyArg_ParseTuple(PyTuple_GET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i)), "lS:line", &number, &text)) {
      return PyReference();
    }
    (*texts)[i] = {number, std::string_view(PyBytes_AS_STRING(text), static_cast<std::size_t>(PyBytes_GET_SIZE(text)))};
  }
  return tuple;
}

}  // namespace

const char kTruthColumnsDoc[] =
    "truth_columns(lines) -> (refused, columns)\n\n"
    "The track lines of a truth file read as columns: `lines` holds (line number, bytes) of each. `columns`\n"
    "is a tuple of bytearrays: line, run, spill, event, track_list, track_index, tracker and charge (int64),\n"
    "state and fit (five float64 per track), as KELM.validation.compare.TruthColumns holds them; None when\n"
    "a line is refused, and then `refused` is its position in `lines` (else None). Only plainly good track\n"
    "records are taken: a refused line is for KELM.validation.truth to read, which says what is wrong with\n"
    "it or reads what this reader does not.";

PyObject* truth_columns(PyObject*, PyObject* args) {
  PyObject* lines = nullptr;
  if (!PyArg_ParseTuple(args, "O:truth_columns", &lines)) return nullptr;
  std::vector<std::pair<long, std::string_view>> texts;
  // Must live as long as `texts` is read, since the views point into the bytes it holds.
  const PyReference held(numbered_texts(lines, &texts));
  if (!held) return nullptr;
  TruthTrackColumns columns;
  std::optional<std::size_t> refused;
  if (!run_unlocked([&] {
        for (std::size_t i = 0; i < texts.size() && !refused; ++i) {
          if (!columns.Append(texts[i].first, texts[i].second)) refused = i;
        }
      })) {
    return nullptr;
  }
  if (refused) return Py_BuildValue("(nO)", static_cast<Py_ssize_t>(*refused), Py_None);
  PyReference integers(tuple_of<std::vector<std::int64_t>>({&columns.line, &columns.run, &columns.spill, &columns.event,
                                                            &columns.track_list, &columns.track_index, &columns.tracker,
                                                            &columns.charge}));
  if (!integers) return nullptr;
  PyReference numbers(tuple_of<std::vector<double>>({&columns.state, &columns.fit}));
  if (!numbers) return nullptr;
  // tuple_of takes one column type per call, so the eight integer and two float columns are made
  // apart and joined here into one flat tuple of ten.
  PyReference all(PySequence_Concat(integers.get(), numbers.get()));
  if (!all) return nullptr;
  // The O format adds a reference of its own, so `all` still releases the one it holds.
  return Py_BuildValue("(OO)", Py_None, all.get());
}

const char kSeedColumnsDoc[] =
    "seed_columns(path, begin, end, first_line, max_spill_size, *, source, configuration=None)\n"
    "    -> (columns, spills, unreadable, error_spills)\n\n"
    "The seeds of the spills of the lines of the file `path` that start in the byte range [begin, end), read\n"
    "as KELM.validation.compare.read_piece reads them through a KELM::SeedTable whose zero-field flag reads\n"
    "the trackers of `configuration` (JSON text; None: none); `first_line` is the number of the line byte\n"
    "`begin` is in. `columns` is a tuple of bytearrays of the table's seed columns: run, spill, track event,\n"
    "track list, track index, tracker, model (int32), state, sigma (five float64), covariance (25), flags\n"
    "(int32), track fit (five) and track fit covariance (19, NaN-padded). `spills` counts the spills (lines\n"
    "not blank), `unreadable` lists the numbers of the lines that are no spill (above `max_spill_size`\n"
    "bytes, or no spill document), `error_spills` counts the spills with an error record. ValueError for a\n"
    "configuration that is not valid; OSError (\"cannot read SOURCE: CAUSE\") when the file cannot be read.";

namespace {

// The tracker fields of `configuration`, made once for each configuration
// text in a row: a worker reads every piece of its run with one.
const SciFiGeometryHelper& geometry_of(const std::string& configuration) {
  // A single entry shared by all calls in the process; seed_columns comes here holding
  // chunk_mutex().
  static std::optional<std::pair<std::string, SciFiGeometryHelper>> last;
  if (!last || last->first != configuration) {
    // The old fields are freed before the new ones are made. If GeometryOf throws, no entry is
    // left and the next call builds one.
    last.reset();
    last.emplace(configuration, GlobalsManager::GeometryOf(configuration));
  }
  return last->second;
}

// The spills of a seed_columns call, appended to its table.
struct SeededLines {
  std::unique_ptr<SeedTable> table;
  long spills = 0;
  std::vector<long> unreadable;
};

// Appends the spill of `line` to `read`, or counts the line as unreadable.
void append_line(const JsonLine& line, SeededLines* read) {
  // Counted before any check, so unreadable lines are among the spills: ten lines, two of them
  // unreadable, give 10 spills and 2 line numbers.
  ++read->spills;
  if (line.oversized) {
    read->unreadable.push_back(line.number);
    return;
  }
  // A spill's text ends at its first NUL character, as data_from_json reads it.
  const std::string text(line.text.substr(0, line.text.find('\0')));
  std::unique_ptr<Data> data;
  // Only an Exceptions::Exception marks the line as unreadable; an exception of another type
  // passes out of this function.
  try {
    data.reset(DataFromJsonText(text));
  } catch (const Exceptions::Exception&) {
    read->unreadable.push_back(line.number);
    return;
  }
  read->table->Append(*data);
}

// `message` with its "cannot read PATH" naming the file as `source`.
std::string named_as(std::string message, const std::string& path, const std::string& source) {
  // For path /tmp/p and source a.json, "cannot read /tmp/p: CAUSE" becomes "cannot read a.json:
  // CAUSE". A message that starts otherwise is returned as it is.
  const std::string said = "cannot read " + path;
  if (message.compare(0, said.size(), said) == 0) message.replace(0, said.size(), "cannot read " + source);
  return message;
}

// The columns go out as a tuple of four tuples, not flat as in truth_columns: seven integer
// columns, three float, one integer (the flags) and two float. When a step fails, null is returned
// with the error set and the references made before it release themselves.
PyObject* seed_columns_result(const SeededLines& read) {
  const SeedTable& table = *read.table;
  PyReference integers(tuple_of<std::vector<int>>(
      {&table.SeedRunNumber(), &table.SeedSpillNumber(), &table.SeedTrackEvent(), &table.SeedTrackList(),
       &table.SeedTrackIndex(), &table.SeedTracker(), &table.SeedTrackModel()}));
  if (!integers) return nullptr;
  PyReference numbers(tuple_of<std::vector<double>>({&table.SeedState(), &table.SeedSigma(), &table.SeedCovariance()}));
  if (!numbers) return nullptr;
  PyReference flags(tuple_of<std::vector<int>>({&table.SeedFlags()}));
  if (!flags) return nullptr;
  PyReference fits(tuple_of<std::vector<double>>({&table.SeedTrackFit(), &table.SeedTrackFitCovariance()}));
  if (!fits) return nullptr;
  PyReference columns(PyTuple_Pack(4, integers.get(), numbers.get(), flags.get(), fits.get()));
  if (!columns) return nullptr;
  PyReference unreadable(PyList_New(static_cast<Py_ssize_t>(read.unreadable.size())));
  if (!unreadable) return nullptr;
  for (std::size_t i = 0; i < read.unreadable.size(); ++i) {
    PyObject* number = PyLong_FromLong(read.unreadable[i]);
    if (!number) return nullptr;
    PyList_SET_ITEM(unreadable.get(), static_cast<Py_ssize_t>(i), number);
  }
  Py_ssize_t error_spills = 0;
  // Counts spills, not error records: lists of 2, 0 and 1 errors add up to 2.
  for (const std::vector<std::string>& errors : table.SpillErrors()) error_spills += errors.empty() ? 0 : 1;
  return Py_BuildValue("(OlOn)", columns.get(), read.spills, unreadable.get(), error_spills);
}

}  // namespace

PyObject* seed_columns(PyObject*, PyObject* args, PyObject* kwds) {
  static const char* keywords[] = {"path",           "begin",  "end",           "first_line",
                                   "max_spill_size", "source", "configuration", nullptr};
  PyObject* path_bytes = nullptr;
  unsigned long long begin = 0;
  unsigned long long end = 0;
  long first_line = 1;
  Py_ssize_t max_spill_size = 0;
  PyObject* source_bytes = nullptr;
  const char* configuration = nullptr;
  // The $ makes the names after it keyword-only and has to follow the |, which makes them optional
  // to the parser; hence the separate check for `source` below. Each O& converter stores a new
  // bytes reference that this function must release.
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&KKln|$O&z:seed_columns", const_cast<char**>(keywords),
                                   PyUnicode_FSConverter, &path_bytes, &begin, &end, &first_line, &max_spill_size,
                                   PyUnicode_FSConverter, &source_bytes, &configuration)) {
    Py_XDECREF(path_bytes);
    return nullptr;
  }
  // Both names in the file system's encoding, held until the call returns.
  const PyReference path_held(path_bytes);
  const PyReference source_held(source_bytes);
  if (!source_bytes) {
    PyErr_SetString(PyExc_TypeError, "seed_columns() needs the keyword argument 'source'");
    return nullptr;
  }
  // Copied into C++ strings so that the read below needs no Python object.
  const std::string path(PyBytes_AS_STRING(path_bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(path_bytes)));
  const std::string source(PyBytes_AS_STRING(source_bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(source_bytes)));
  SeededLines read;
  try {
    // Covers the shared entry of geometry_of and the making of the table from it; the lock ends
    // with this block, before run_locked is called.
    const std::lock_guard<std::mutex> lock(chunk_mutex());
    read.table = std::make_unique<SeedTable>(configuration ? &geometry_of(configuration) : nullptr);
  } catch (...) {
    return raise_caught(PyExc_ValueError);
  }
  std::string unread;
  const bool done = run_locked([&] {
    try {
      ReadJsonLinesOfFile(path, begin, end, first_line, static_cast<std::size_t>(max_spill_size),
                          [&](const JsonLine& line) { append_line(line, &read); });
    } catch (const Exceptions::Exception& error) {
      // Only the message is kept here; the OSError is set once run_locked has returned. Exceptions
      // of other types leave the lambda for run_locked to deal with.
      unread = named_as(error.GetMessage(), path, source);
    }
  });
  if (!done) return nullptr;
  if (!unread.empty()) {
    PyErr_SetString(PyExc_OSError, unread.c_str());
    return nullptr;
  }
  return seed_columns_result(read);
}

}  // namespace PyChunks
}  // namespace KELM
