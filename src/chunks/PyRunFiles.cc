/*
 * Wraps the native writer and merger of ROOT run files as two Python types that share
 * construction, closing, spill count and deallocation through templates over the native class. A
 * Python object owns one native file on the heap. Its methods fetch that file with open_file,
 * convert their arguments while they still have the interpreter lock, and do the file work in
 * run_locked, which turns an exception into a Python error. Only stopping a merger stays outside
 * that mutex, to reach a merge in progress. Closing does not delete the native object, which goes
 * with its Python object or at a second __init__.
 */
#include "chunks/PyRunFiles.hh"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "chunks/PyNativeCall.hh"
#include "chunks/PySpillBatch.hh"
#include "chunks/PyStaticType.hh"
#include "json/SpillJsonText.hh"
#include "rootio/RunFileMerger.hh"

namespace KELM {
namespace PyChunks {
namespace {

// A run file of Python: a RunFileWriter or a RunFileMerger, both made of
// (path, configuration, trees='all', compression=DEFAULT), closed once,
// counting their spills.
template <class File>
struct RunFileObject {
  // Has to come first: the casts between PyObject* and this struct rely on both starting at the
  // same address.
  PyObject_HEAD
  File* file;
};

// What the Python type of each says of itself.
template <class File>
struct RunFileTraits;
template <>
struct RunFileTraits<RunFileWriter> {
  // Two required strings, then an optional string and int, in the order of the keywords in
  // run_file_init; Python puts the name after the colon in its argument errors.
  static constexpr const char* kArguments = "ss|si:RunFile";
  static constexpr const char* kUninitialised = "the RunFile is not initialised";
};
template <>
struct RunFileTraits<RunFileMerger> {
  static constexpr const char* kArguments = "ss|si:RunFileMerger";
  static constexpr const char* kUninitialised = "the RunFileMerger is not initialised";
};

}  // namespace

bool trees_named(const char* name, RunFileWriter::Trees* trees) {
  // `name` must not be null. The comparison is exact, so 'All' is refused, and `trees` then keeps
  // its value.
  const std::string_view text(name);
  if (text != "all" && text != "flat") {
    PyErr_Format(PyExc_ValueError, "trees: expected 'all' or 'flat', not '%s'", name);
    return false;
  }
  *trees = text == "all" ? RunFileWriter::Trees::all : RunFileWriter::Trees::flat;
  return true;
}

namespace {

// The native file of `self`, still owned by it, or null with a ValueError set, as after an
// __init__ that failed to open its file. A closed file still passes, since only the pointer is
// looked at.
template <class File>
File* open_file(PyObject* self) {
  File* file = reinterpret_cast<RunFileObject<File>*>(self)->file;
  if (!file) PyErr_SetString(PyExc_ValueError, RunFileTraits<File>::kUninitialised);
  return file;
}

// Parses everything before it touches the object, so a bad argument in a second __init__ leaves
// the file of the first in place. Past that point the old file is gone whether or not the new one
// opens.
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
  File* old = object->file;
  // Cleared before the interpreter lock is released: a method called from another thread meanwhile
  // finds null and raises ValueError instead of picking up a file that is being deleted.
  object->file = nullptr;
  const std::string path_text(path), configuration_text(configuration);
  File* made = nullptr;
  const bool opened = run_locked([&] {
    // The old file goes first, in the same locked section, so that it is finished before the new
    // one opens, perhaps at the same path. If the constructor throws, `made` stays null and the
    // object is left without a file.
    delete old;
    made = new File(path_text, configuration_text, trees, compression);
  });
  object->file = made;
  return opened ? 0 : -1;
}

template <class File>
void run_file_dealloc(PyObject* self) {
  // A file not closed is closed now, and a failure logged.
  File* file = reinterpret_cast<RunFileObject<File>*>(self)->file;
  // The deletion needs the mutex like other work on ROOT's files. The object's own memory is freed
  // only after it, with the interpreter lock held again.
  if (file) run_locked([file] { delete file; });
  Py_TYPE(self)->tp_free(self);
}

// `file` stays set after closing, so the spill count can still be read; the merger's count is
// meant to be read then.
template <class File>
PyObject* run_file_close(PyObject* self, PyObject*) {
  File* file = open_file<File>(self);
  if (!file) return nullptr;
  // Writing the trees, or merging the parts, takes a while: other threads
  // run meanwhile.
  if (!run_locked([file] { file->Close(); })) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

template <class File>
PyObject* run_file_spills(PyObject* self, void*) {
  File* file = open_file<File>(self);
  return file ? PyLong_FromLong(file->GetSpillCount()) : nullptr;
}

// A static type of a run file with its methods and attributes.
template <class File>
PyTypeObject run_file_type_of(const char* name, PyMethodDef* methods, PyGetSetDef* getset, const char* doc) {
  return constructible_type(name, sizeof(RunFileObject<File>), run_file_dealloc<File>, doc, methods, getset,
                            run_file_init<File>);
}

// ---- the ROOT file of a run -----------------------------------------------------

PyObject* run_file_write(PyObject* self, PyObject* batch) {
  RunFileWriter* writer = open_file<RunFileWriter>(self);
  if (!writer) return nullptr;
  if (!PyObject_TypeCheck(batch, &spill_batch_type)) {
    PyErr_SetString(PyExc_TypeError, "RunFile.write takes a SpillBatch");
    return nullptr;
  }
  const SpillBatchObject& spills = *reinterpret_cast<SpillBatchObject*>(batch);
  if (!run_locked([writer, &spills] {
        // With a seed table the batch is written in one call from the rows already made. Without
        // one its spills go singly, and those before a failure have already been handed to the
        // writer.
        if (spills.rows) {
          writer->Write(*spills.spills, *spills.rows);
        } else {
          for (const std::unique_ptr<Data>& data : *spills.spills) writer->Write(*data);
        }
      })) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* run_file_write_json_lines(PyObject* self, PyObject* text) {
  RunFileWriter* writer = open_file<RunFileWriter>(self);
  if (!writer) return nullptr;
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(text, &bytes, &size) < 0) return nullptr;
  // The bytes object is held by the caller for the whole call.
  if (!run_locked([writer, bytes, size] {
        std::string_view lines(bytes, static_cast<std::size_t>(size));
        // Takes one line per round: of "a\nb" first "a", dropping 2 bytes, then "b", for which
        // find gives npos and the rest is dropped. A final line feed thus adds no empty line, but
        // a blank line in the middle reaches the JSON reader as empty text. Lines before a failing
        // one have already gone to the writer.
        while (!lines.empty()) {
          const std::size_t feed = lines.find('\n');
          const std::unique_ptr<Data> data(DataFromJsonText(std::string(lines.substr(0, feed))));
          writer->Write(*data);
          lines.remove_prefix(feed == std::string_view::npos ? lines.size() : feed + 1);
        }
      })) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* run_file_record_provenance(PyObject* self, PyObject* args) {
  RunFileWriter* writer = open_file<RunFileWriter>(self);
  const char* text = nullptr;
  // The missing file is tested first, so that parsing does not run with its ValueError already
  // set.
  if (!writer || !PyArg_ParseTuple(args, "s:record_provenance", &text)) return nullptr;
  const std::string provenance(text);
  if (!run_locked([writer, &provenance] { writer->RecordProvenance(provenance); })) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef run_file_methods[] = {
    {"write", run_file_write, METH_O, "Appends the spills of a SpillBatch. OSError, one line, on failure."},
    {"write_json_lines", run_file_write_json_lines, METH_O,
     "Appends the spills of JSON lines text (bytes), each read into a spill first."},
    {"record_provenance", run_file_record_provenance, METH_VARARGS,
     "record_provenance(text): the TNamed 'provenance' with the title `text` written into the open file (as "
     "KELM._chunks.record_provenance adds it to a closed one)."},
    {"close", run_file_close<RunFileWriter>, METH_NOARGS,
     "Writes the trees and closes the file; nothing after a first call."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef run_file_getset[] = {
    {"spills", run_file_spills<RunFileWriter>, nullptr, "The number of spills written so far.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

PyTypeObject run_file_type = run_file_type_of<RunFileWriter>(
    "KELM._chunks.RunFile", run_file_methods, run_file_getset,
    "RunFile(path, configuration, trees='all', compression=DEFAULT): the ROOT file of seeded spills that "
    "KELM::RunFileWriter writes (see KELM.rootfile; trees='flat' leaves out the kelm tree; compression is ROOT's "
    "setting, algorithm * 100 + level, DEFAULT being KELM::kDefaultRunFileCompression), fed with SpillBatches or JSON "
    "lines in this process. "
    "Every failure is OSError with one line, \"cannot write PATH: CAUSE\".");

namespace {

// ---- the merger of a run's parts ---------------------------------------------------

PyObject* run_file_merger_append(PyObject* self, PyObject* args) {
  RunFileMerger* merger = open_file<RunFileMerger>(self);
  const char* part = nullptr;
  if (!merger || !PyArg_ParseTuple(args, "s:append", &part)) return nullptr;
  // Copying a part's trees takes a while: other threads run meanwhile.
  const std::string path(part);
  if (!run_locked([merger, &path] { merger->Append(path); })) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* run_file_merger_stop(PyObject* self, PyObject*) {
  RunFileMerger* merger = open_file<RunFileMerger>(self);
  if (!merger) return nullptr;
  // Called directly, without run_locked: an append or close under way holds chunk_mutex() until it
  // ends, so waiting for the mutex here would make the stop come too late to break anything off.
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

}  // namespace

PyTypeObject run_file_merger_type = run_file_type_of<RunFileMerger>(
    "KELM._chunks.RunFileMerger", run_file_merger_methods, run_file_merger_getset,
    "RunFileMerger(path, configuration, trees='all', compression=DEFAULT): the ROOT file that KELM::RunFileMerger "
    "assembles from the run files of a run's parts, their baskets copied as they are, in the order they are appended "
    "(see KELM.rootfile.RootMerger, "
    "the same through ROOT's Python bridge). Every failure is OSError with one line, \"cannot write PATH: CAUSE\".");

}  // namespace PyChunks
}  // namespace KELM
