/*
 * Turns seeded spills into JSON lines, in memory or in a file, and gathers the digest of a chunk.
 * ChunkDigest::Add records a spill, then passes its data on to the output. The file needs Close at
 * the end, since the destructor closes it without reporting an error.
 */
#include "chunks/SeededChunk.hh"

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/Exception.hh"
#include "json/SpillJsonText.hh"

namespace KELM {

namespace {

const char* const kLocation = "JsonLinesFile";

}  // namespace

void JsonLinesText::Take(std::unique_ptr<Data> data) {
  text += DataToJsonText(*data, _non_finite);
  text += '\n';
}

JsonLinesFile::JsonLinesFile(const std::string& path, JsonNonFinite non_finite)
    : _path(path), _non_finite(non_finite), _file(std::fopen(path.c_str(), "wb")) {
  if (!_file) fail(errno);
}

JsonLinesFile::~JsonLinesFile() {
  if (_file) std::fclose(_file);
}

void JsonLinesFile::Take(std::unique_ptr<Data> data) {
  std::string line = DataToJsonText(*data, _non_finite);
  line += '\n';
  if (!_file) fail(EBADF);
  if (std::fwrite(line.data(), 1, line.size(), _file) != line.size()) fail(errno);
}

void JsonLinesFile::Close() {
  if (!_file) return;
  // Cleared first, so that a throw below leaves the destructor nothing to close twice.
  std::FILE* file = std::exchange(_file, nullptr);
  const bool flushed = std::fflush(file) == 0;
  // Saved because fclose may change errno before the flush error is reported.
  const int error = errno;
  if (std::fclose(file) != 0 || !flushed) fail(flushed ? errno : error);
}

void JsonLinesFile::fail(int error) const {
  throw Exceptions::Exception(Exceptions::recoverable, "cannot write " + _path + ": " + std::strerror(error),
                              kLocation);
}

void ChunkDigest::Add(const std::string& origin, SeededSpill spill, SeededSpillOutput& output) {
  origins.push_back(origin);
  numbers_known.push_back(spill.numbers_known);
  // Must come before the move, which leaves spill.data null.
  table.Append(*spill.data);
  output.Take(std::move(spill.data));
}

}  // namespace KELM
