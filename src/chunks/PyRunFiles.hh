#ifndef KELM_CHUNKS_PYRUNFILES_HH
#define KELM_CHUNKS_PYRUNFILES_HH

// KELM._chunks.RunFile and KELM._chunks.RunFileMerger: the ROOT files of a
// run, written in this process or merged from a run's parts.
#include <Python.h>

#include "rootio/RunFileWriter.hh"

namespace KELM {
namespace PyChunks {

/** The type RunFile, over a RunFileWriter. */
extern PyTypeObject run_file_type;

/** The type RunFileMerger, over a RunFileMerger. */
extern PyTypeObject run_file_merger_type;

/** The trees of a run file named `name` ('all' or 'flat') into `trees`;
 *  false with the error set for another name. */
bool trees_named(const char* name, RunFileWriter::Trees* trees);

}  // namespace PyChunks
}  // namespace KELM

#endif
