/*
 * Writes seeded spills as JSON lines, to memory or to a file, and keeps a digest of them.
 * JsonLinesFile gathers lines in a JsonLinesText of its own and writes them in blocks of whole
 * lines, and Close writes the rest. The text's memory circulates within a thread: a JsonLinesText
 * takes it when made and offers it back when destroyed.
 */
#include "chunks/SeededChunk.hh"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "core/Exception.hh"
#include "json/SpillJsonWriter.hh"

namespace KELM {

namespace {

const char* const kLocation = "JsonLinesFile";
// The lines are written to the file once they hold this much.
constexpr std::size_t kWriteBlock = std::size_t(1) << 20;
// The most memory a thread keeps of its last JSON lines text.
constexpr std::size_t kRetainedTextCapacity = std::size_t(32) << 20;

// The memory of the last JSON lines text written on this thread.
std::string& thread_text() {
  thread_local std::string text;
  return text;
}

}  // namespace

JsonLinesText::JsonLinesText(JsonNonFinite non_finite) : text(std::move(thread_text())), _non_finite(non_finite) {
  text.clear();
}

JsonLinesText::~JsonLinesText() { RecycleJsonLinesText(std::move(text)); }

void RecycleJsonLinesText(std::string text) {
  std::string& retained = thread_text();
  // With 4 MiB retained, a text of 8 MiB capacity replaces it, while one of 40 MiB is over the
  // limit and is freed.
  if (text.capacity() <= kRetainedTextCapacity && text.capacity() > retained.capacity()) retained = std::move(text);
}

void JsonLinesText::Take(std::unique_ptr<Data> data) {
  if (AppendSpillText(*data, _non_finite, text)) ++_bare_non_finite_lines;
  text += '\n';
}

JsonLinesFile::JsonLinesFile(const std::string& path, JsonNonFinite non_finite)
    : _path(path), _lines(non_finite), _file(std::fopen(path.c_str(), "wb")) {
  if (!_file) fail(errno);
}

JsonLinesFile::~JsonLinesFile() {
  // Closes only: lines still gathered in `_lines` are not written without Close.
  if (_file) std::fclose(_file);
}

void JsonLinesFile::Take(std::unique_ptr<Data> data) {
  if (!_file) fail(EBADF);
  _lines.Take(std::move(data));
  if (_lines.text.size() >= kWriteBlock) write_block();
}

void JsonLinesFile::write_block() {
  std::string& block = _lines.text;
  if (std::fwrite(block.data(), 1, block.size(), _file) != block.size()) fail(errno);
  block.clear();
}

void JsonLinesFile::Close() {
  if (!_file) return;
  write_block();
  // Cleared before the flush and close can fail, so that the destructor does not close the file a
  // second time.
  std::FILE* file = std::exchange(_file, nullptr);
  const bool flushed = std::fflush(file) == 0;
  // Saved because fclose may overwrite errno; when both fail, the flush's error is the one
  // reported.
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
  // Reads the data, so it must come before the move that gives it to `output`.
  table.Append(*spill.data);
  output.Take(std::move(spill.data));
}

}  // namespace KELM
