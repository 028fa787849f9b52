/*
 * Turns a caller's options into a chunk's work, and the finished work into Python objects.
 * chunk_options fills a ChunkOptions, the constructor picks the output object by `keep`, Run fills
 * the digest and that output, and Result builds a tuple from both with the interpreter lock held.
 * The casts of _output are unchecked and rest on the constructor's choice, so a new Keep value
 * needs handling there, in kept and in Result. Result can move the table, the text or the spills
 * away, so Rows and Spills are to be used before it.
 */
#include "chunks/PyChunkWork.hh"

#include <mutex>
#include <string_view>
#include <utility>

#include "chunks/PyNativeCall.hh"
#include "chunks/PySpillBatch.hh"
#include "chunks/PyTextBuffer.hh"
#include "conversion/PyReference.hh"
#include "services/Globals.hh"

namespace KELM {
namespace PyChunks {

bool chunk_options(const char* entry, const char* tool, PyObject* keep, const char* non_finite, ChunkOptions* options) {
  if (!tool) {
    PyErr_Format(PyExc_TypeError, "%s needs the keyword argument tool", entry);
    return false;
  }
  options->tool = tool;
  // Must not be null: a string_view cannot be made from a null pointer.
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
  } else if (name && std::string_view(name) == "buffer") {
    options->keep = Keep::kTextBuffer;
  } else if (name && std::string_view(name) == "spills") {
    options->keep = Keep::kSpills;
  } else {
    // A str that cannot be encoded, such as one with a lone surrogate, has already set its own
    // error, which is kept. Another type or an unknown word has set none and gets this one.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "keep must be None, 'text', 'buffer' or 'spills'");
    return false;
  }
  return true;
}

// Both text modes fill the same JsonLinesText and part ways in kept, which copies the text for one
// and moves it out for the other.
ChunkWork::ChunkWork(const ChunkOptions& options) : _options(options) {
  switch (options.keep) {
    case Keep::kText:
    case Keep::kTextBuffer:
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

bool ChunkWork::Run(const std::function<void(const ChunkSeeder&, ChunkDigest&, SeededSpillOutput&)>& seed) {
  return run_locked([&] {
    // Made inside the locked call, so that a throw while fetching the geometry helper becomes a
    // Python error just as one from `seed` does. If `seed` throws midway, what it has already put
    // in _digest and _output stays there.
    const ChunkSeeder seeder(Globals::ShareSciFiGeometryHelper(), _options.tool);
    seed(seeder, _digest, *_output);
  });
}

bool ChunkWork::WriteAndDropSpills(const std::function<void(const KeptSpillList&, const SeedTable&)>& write) {
  // Holds for a chunk made with Keep::kSpills; another output is not a KeptSpills.
  KeptSpillList& kept = static_cast<KeptSpills&>(*_output).spills;
  return run_locked([&] {
    // Moved into a local so that the spills are deleted as this function ends or unwinds, while
    // run_locked still holds the mutex. The table stays in _digest, so the digest's columns can
    // still be made afterwards.
    const KeptSpillList spills = std::move(kept);
    write(spills, _digest.table);
  });
}

namespace {

// A column of the digest: `values` as a memoryview of format `format`.
template <typename T>
PyObject* column(const std::vector<T>& values, const char* format) {
  const PyReference bytes(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                                    static_cast<Py_ssize_t>(values.size() * sizeof(T))));
  if (!bytes) return nullptr;
  const PyReference view(PyMemoryView_FromObject(bytes.get()));
  if (!view) return nullptr;
  // `format` must name T's own native type, as the cast divides the bytes by its size: three
  // 4-byte ints are 12 bytes, and "i" makes them 3 items again. The view returned keeps the bytes
  // object alive after the references here are dropped.
  return PyObject_CallMethod(view.get(), "cast", "s", format);
}

PyObject* int_column(const std::vector<int>& values) { return column(values, "i"); }
// A column of 0 and 1 as one of booleans.
PyObject* flag_column(const std::vector<int>& values) {
  // "?" items are one byte wide, so the ints are narrowed first: 1, 0, 1 becomes three bytes. A
  // vector of bool would not do, having no array of bytes to copy.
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

// The lambdas capture nothing, which lets them turn into the plain function pointers of `make`.
// The dict gets its keys in this order.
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
  // A null `value` counts as a failure whose error its maker has set, so a maker's result can be
  // passed in unchecked. The dict takes its own reference, hence the release of this one.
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
    // The list may be dropped half filled, its remaining slots being null. Once stored, an item
    // belongs to the list, since PyList_SET_ITEM takes over the reference.
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), i++, item);
  }
  return list.release();
}

}  // namespace

PyObject* ChunkWork::digest_columns() const {
  const SeedTable& table = _digest.table;
  PyReference columns(PyDict_New());
  if (!columns) return nullptr;
  for (const DigestColumn& each : kDigestColumns) {
    if (!set_item(columns.get(), each.name, each.make(table))) return nullptr;
  }
  if (!set_item(columns.get(), "daq_event_type", list_of(table.SpillDaqEventType(), text_of))) return nullptr;
  // Makes a list per spill: two spills with the messages a, b and none give [["a", "b"], []].
  const auto messages = [](const std::vector<std::string>& spill) { return list_of(spill, text_of); };
  if (!set_item(columns.get(), "errors", list_of(table.SpillErrors(), messages))) return nullptr;
  const auto flag = [](bool known) { return PyBool_FromLong(known); };
  if (!set_item(columns.get(), "numbers_known", list_of(_digest.numbers_known, flag))) return nullptr;
  return columns.release();
}

// `keep` must be the chunk's own option or kNothing, which gives None whatever the output is.
PyObject* ChunkWork::kept(Keep keep) {
  switch (keep) {
    case Keep::kText: {
      const std::string& text = static_cast<JsonLinesText&>(*_output).text;
      return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    }
    case Keep::kTextBuffer:
      return new_text_buffer(std::move(static_cast<JsonLinesText&>(*_output).text));
    case Keep::kSpills:
      // The digest's columns are made: its table goes with the spills.
      return new_spill_batch(std::move(static_cast<KeptSpills&>(*_output).spills),
                             std::make_unique<SeedTable>(std::move(_digest.table)));
    case Keep::kNothing:
      break;
  }
  Py_RETURN_NONE;
}

PyObject* ChunkWork::Result(Keep keep) {
  const auto origin = [](const std::string& text) {
    // Undecodable bytes are kept as the file system encoding's error handler has them, so
    // os.fsencode gives the same bytes back.
    return PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  };
  const PyReference origins(list_of(_digest.origins, origin));
  if (!origins) return nullptr;
  // Has to come before kept, which may move the table away; the columns are copies and outlive it.
  const PyReference columns(digest_columns());
  if (!columns) return nullptr;
  const PyReference spills(kept(keep));
  if (!spills) return nullptr;
  std::size_t bare_non_finite = _part_bare_non_finite;
  // Tests the chunk's own option, not the argument `keep`, because it is the option that settled
  // the type of _output. With 2 such lines in a part and 3 in the text, the count is 5.
  if (_options.keep == Keep::kText || _options.keep == Keep::kTextBuffer)
    bare_non_finite += static_cast<JsonLinesText&>(*_output).BareNonFiniteLines();
  const PyReference bare(PyLong_FromSize_t(bare_non_finite));
  if (!bare) return nullptr;
  return PyTuple_Pack(4, origins.get(), spills.get(), columns.get(), bare.get());
}

}  // namespace PyChunks
}  // namespace KELM
